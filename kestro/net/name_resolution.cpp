#include "kestro/net/name_resolution.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace kestro::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Named, not built inside the co_await expression: GCC 12 destroys such a temporary twice.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The hosts file first, then DNS, whatever nsswitch.conf or host.conf say.
constexpr char kLookupOrder[] = "fb";

// A lookup whose c-ares gives no time for its next step is looked at again after this long.
constexpr auto kIdleCheck = std::chrono::seconds(1);

// How long a DNS server is waited for, and how often it is asked, as glibc reads them from the
// "options" of resolv.conf and RES_OPTIONS (c-ares 1.18 reads neither), with glibc's defaults and
// limits.
struct ServerWait {
  int timeout_seconds = 5;
  int attempts = 2;
};

void read_wait_options(std::string_view text, ServerWait& wait) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find_first_of(" \t\n", at), text.size());
    const std::string_view option = text.substr(at, end - at);
    at = end + 1;
    const auto value_of = [&](std::string_view name) -> std::optional<int> {
      if (option.substr(0, name.size()) != name) return std::nullopt;
      int value = 0;
      for (const char c : option.substr(name.size())) {
        if (c < '0' || c > '9') return std::nullopt;
        value = std::min(value * 10 + (c - '0'), 1000);
      }
      return value;
    };
    if (const auto timeout = value_of("timeout:"))
      wait.timeout_seconds = std::clamp(*timeout, 1, 30);
    if (const auto attempts = value_of("attempts:")) wait.attempts = std::clamp(*attempts, 1, 5);
  }
}

ServerWait server_wait() {
  ServerWait wait;
  if (FILE* file = std::fopen("/etc/resolv.conf", "re")) {
    char line[512];
    while (std::fgets(line, sizeof line, file) != nullptr) {
      const std::string_view text(line);
      if (text.substr(0, 8) == "options " || text.substr(0, 8) == "options\t") {
        read_wait_options(text.substr(8), wait);
      }
    }
    std::fclose(file);
  }
  if (const char* options = std::getenv("RES_OPTIONS")) read_wait_options(options, wait);
  return wait;
}

std::atomic<std::size_t> lookups_in_flight{0};
std::atomic<std::size_t> sockets_open{0};

// The port of `service` as getaddrinfo reads it with TCP hints; an error as Asio gives it.
std::uint16_t service_port(const std::string& service, NameLookupFlags flags, error_code& ec) {
  if (service.empty()) return 0;
  if (service.find_first_not_of("0123456789") == std::string::npos) {
    unsigned long value = 0;
    for (const char c : service) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) {
        ec = asio::error::service_not_found;
        return 0;
      }
    }
    return static_cast<std::uint16_t>(value);
  }
  // getaddrinfo's EAI_NONAME, which Asio gives as host_not_found.
  if (flags & asio::ip::resolver_base::numeric_service) {
    ec = asio::error::host_not_found;
    return 0;
  }
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> buffer{};
  if (::getservbyname_r(service.c_str(), "tcp", &entry, buffer.data(), buffer.size(), &found) !=
          0 ||
      found == nullptr) {
    ec = asio::error::service_not_found;
    return 0;
  }
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

// `host` when it is an address text as getaddrinfo takes one without a lookup: IPv4 in every form
// inet_aton reads ("127.1", "0x7f.0.0.1", with nothing after it) and IPv6 with an optional scope.
std::optional<asio::ip::address> address_text(const std::string& host) {
  if (!host.empty() && host.find_first_not_of("0123456789abcdefABCDEFxX.") == std::string::npos) {
    in_addr v4{};
    if (::inet_aton(host.c_str(), &v4) != 0) return asio::ip::address_v4(ntohl(v4.s_addr));
  }
  error_code ec;
  const auto v6 = asio::ip::make_address_v6(host, ec);
  if (!ec) return v6;
  return std::nullopt;
}

// c-ares' outcome as Asio's resolver gives getaddrinfo's.
error_code lookup_error(int status) {
  switch (status) {
    case ARES_SUCCESS:
      return {};
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
    case ARES_EBADNAME:
      return asio::error::host_not_found;
    case ARES_ETIMEOUT:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_ECONNREFUSED:
      return asio::error::host_not_found_try_again;
    case ARES_ENOMEM:
      return asio::error::no_memory;
    case ARES_EBADFAMILY:
      return asio::error::address_family_not_supported;
    case ARES_EBADFLAGS:
    case ARES_EBADHINTS:
      return asio::error::invalid_argument;
    case ARES_ESERVICE:
      return asio::error::service_not_found;
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      return asio::error::operation_aborted;
    default:
      return asio::error::no_recovery;
  }
}

// Posts the completion to the caller's executor, from where it goes to the handler's own; there
// the cancellation slot is let go (a slot is only touched where its signal is emitted) and the
// handler runs.
void post_completion(NameLookupHandler handler, asio::any_io_executor work, error_code ec,
                     NameLookupResults results) {
  const asio::any_io_executor target = work;
  asio::post(target, [handler = std::move(handler), work = std::move(work), ec,
                      results = std::move(results)]() mutable {
    const auto own = asio::get_associated_executor(handler, work);
    asio::dispatch(own, [handler = std::move(handler), ec, results = std::move(results)]() mutable {
      auto slot = handler.get_cancellation_slot();
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec, std::move(results));
    });
  });
}

struct AddrinfoDeleter {
  void operator()(ares_addrinfo* info) const { ares_freeaddrinfo(info); }
};

// One lookup: a c-ares channel of its own, its sockets and its timer, all on one strand of the
// caller's executor. The channel is made for the lookup and destroyed at its end, so that a
// lookup that is given up leaves no query behind (c-ares has no way to end one query of many).
// The pending waits of its sockets and timer own it: while it runs, its timer is always set.
class Lookup final : public std::enable_shared_from_this<Lookup> {
 public:
  Lookup(const asio::any_io_executor& executor, NameLookupHandler handler, std::string host,
         std::string service, std::uint16_t port, NameLookupFlags flags,
         NameLookupDeadline deadline)
      : strand_(asio::make_strand(executor)),
        timer_(strand_),
        work_(asio::prefer(executor, asio::execution::outstanding_work.tracked)),
        host_(std::move(host)),
        service_(std::move(service)),
        port_(port),
        flags_(flags),
        deadline_(deadline) {
    handler_.emplace(std::move(handler));
  }

  // Only when the caller's context is destroyed first does a lookup end here while it runs: its
  // handler is dropped with it.
  ~Lookup() {
    done_ = true;
    destroy_channel();
  }

  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  // On the strand, from here on.
  void begin() {
    if (done_) return;
    ares_options options{};
    options.lookups = const_cast<char*>(kLookupOrder);
    options.sock_state_cb = &Lookup::on_socket_state;
    options.sock_state_cb_data = this;
    const ServerWait wait = server_wait();
    options.timeout = wait.timeout_seconds * 1000;
    options.tries = wait.attempts;
    ares_channel channel = nullptr;
    const int status = ares_init_options(
        &channel, &options,
        ARES_OPT_LOOKUPS | ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
    if (status != ARES_SUCCESS) {
      if (channel != nullptr) ares_destroy(channel);
      finish(lookup_error(status), {});
      return;
    }
    channel_ = channel;
    lookups_in_flight.fetch_add(1, std::memory_order_relaxed);
    ares_set_socket_functions(channel_, &kSocketFunctions, this);

    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    if (flags_ & asio::ip::resolver_base::canonical_name) hints.ai_flags |= ARES_AI_CANONNAME;
    // The service is applied here: c-ares takes any text it cannot read as port 0.
    ares_getaddrinfo(channel_, host_.c_str(), nullptr, &hints, &Lookup::on_answer, this);
    step_done();
  }

  void abort(error_code ec) {
    if (done_) return;
    finish(ec, {});
    destroy_channel();
  }

 private:
  struct Socket {
    Socket(const asio::strand<asio::any_io_executor>& strand, ares_socket_t f, std::uint64_t s)
        : descriptor(strand), fd(f), serial(s) {}
    asio::posix::stream_descriptor descriptor;
    ares_socket_t fd;
    // Tells a wait that completes after its socket was closed (and its number reused) from one
    // for the socket now open.
    std::uint64_t serial;
    bool want_read = false;
    bool want_write = false;
    bool reading = false;
    bool writing = false;
  };

  // The sockets c-ares opens are made here: close-on-exec from the start (a process that forks
  // and runs another program hands it none) and known to the caller's event loop.
  static ares_socket_t open_socket(int domain, int type, int protocol, void* data) {
    auto& self = *static_cast<Lookup*>(data);
    const int fd = ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) return ARES_SOCKET_BAD;
    try {
      auto socket = std::make_unique<Socket>(self.strand_, fd, ++self.serials_);
      error_code ec;
      socket->descriptor.assign(fd, ec);
      if (ec) {
        ::close(fd);
        errno = ec.value();
        return ARES_SOCKET_BAD;
      }
      self.sockets_.push_back(std::move(socket));
    } catch (const std::bad_alloc&) {
      ::close(fd);
      errno = ENOMEM;
      return ARES_SOCKET_BAD;
    }
    sockets_open.fetch_add(1, std::memory_order_relaxed);
    return fd;
  }

  static int close_socket(ares_socket_t fd, void* data) {
    auto& self = *static_cast<Lookup*>(data);
    const auto it = std::find_if(self.sockets_.begin(), self.sockets_.end(),
                                 [fd](const auto& socket) { return socket->fd == fd; });
    if (it != self.sockets_.end()) {
      // Its pending waits complete with operation_aborted and find it gone.
      (*it)->descriptor.release();
      self.sockets_.erase(it);
      sockets_open.fetch_sub(1, std::memory_order_relaxed);
    }
    return ::close(fd);
  }

  static int connect_socket(ares_socket_t fd, const sockaddr* address, ares_socklen_t length,
                            void* /*data*/) {
    return ::connect(fd, address, length);
  }

  static ares_ssize_t receive_from(ares_socket_t fd, void* buffer, std::size_t length, int flags,
                                   sockaddr* from, ares_socklen_t* from_length, void* /*data*/) {
    return ::recvfrom(fd, buffer, length, flags, from, from_length);
  }

  static ares_ssize_t send_vector(ares_socket_t fd, const iovec* vector, int count,
                                  void* /*data*/) {
    return ::writev(fd, vector, count);
  }

  static constexpr ares_socket_functions kSocketFunctions = {
      &Lookup::open_socket, &Lookup::close_socket, &Lookup::connect_socket, &Lookup::receive_from,
      &Lookup::send_vector};

  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    auto& self = *static_cast<Lookup*>(data);
    for (const auto& socket : self.sockets_) {
      if (socket->fd != fd) continue;
      socket->want_read = readable != 0;
      socket->want_write = writable != 0;
      return;
    }
  }

  // Called by c-ares once, inside ares_getaddrinfo (an answer from the hosts file), inside
  // ares_process_fd, or inside ares_destroy.
  static void on_answer(void* data, int status, int /*timeouts*/, ares_addrinfo* answer) {
    const std::unique_ptr<ares_addrinfo, AddrinfoDeleter> owned(answer);
    auto& self = *static_cast<Lookup*>(data);
    if (self.done_) return;
    if (status != ARES_SUCCESS) {
      self.finish(lookup_error(status), {});
      return;
    }
    std::vector<tcp::endpoint> endpoints;
    try {
      for (const auto* node = answer != nullptr ? answer->nodes : nullptr; node != nullptr;
           node = node->ai_next) {
        if (node->ai_family == AF_INET &&
            node->ai_addrlen >= static_cast<ares_socklen_t>(sizeof(sockaddr_in))) {
          sockaddr_in v4{};
          std::memcpy(&v4, node->ai_addr, sizeof v4);
          endpoints.emplace_back(asio::ip::address_v4(ntohl(v4.sin_addr.s_addr)), self.port_);
        } else if (node->ai_family == AF_INET6 &&
                   node->ai_addrlen >= static_cast<ares_socklen_t>(sizeof(sockaddr_in6))) {
          sockaddr_in6 v6{};
          std::memcpy(&v6, node->ai_addr, sizeof v6);
          asio::ip::address_v6::bytes_type bytes;
          std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
          endpoints.emplace_back(asio::ip::address_v6(bytes, v6.sin6_scope_id), self.port_);
        }
      }
      if (endpoints.empty()) {
        self.finish(asio::error::host_not_found, {});
        return;
      }
      const bool canonical =
          (self.flags_ & asio::ip::resolver_base::canonical_name) != 0 && answer->name != nullptr;
      self.finish({}, NameLookupResults::create(endpoints.begin(), endpoints.end(),
                                                canonical ? std::string(answer->name) : self.host_,
                                                self.service_));
    } catch (const std::bad_alloc&) {
      self.finish(asio::error::no_memory, {});
    }
  }

  // After each call into c-ares: the channel goes once the lookup has ended, else the waits are
  // set for what c-ares waits for next.
  void step_done() {
    if (done_) {
      destroy_channel();
      return;
    }
    for (const auto& socket : sockets_) {
      if (socket->want_read && !socket->reading) {
        socket->reading = true;
        socket->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                      [self = shared_from_this(), serial = socket->serial](
                                          error_code ec) { self->on_ready(serial, false, ec); });
      }
      if (socket->want_write && !socket->writing) {
        socket->writing = true;
        socket->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                      [self = shared_from_this(), serial = socket->serial](
                                          error_code ec) { self->on_ready(serial, true, ec); });
      }
    }
    const auto now = SteadyClock::now();
    auto next = now + kIdleCheck;
    timeval wait{};
    if (ares_timeout(channel_, nullptr, &wait) != nullptr) {
      next = now + std::chrono::seconds(wait.tv_sec) + std::chrono::microseconds(wait.tv_usec);
    }
    if (deadline_ && *deadline_ < next) next = *deadline_;
    // Setting the time ends the previous wait, whose handler then does nothing.
    timer_.expires_at(next);
    timer_.async_wait([self = shared_from_this()](error_code ec) { self->on_timer(ec); });
  }

  void on_ready(std::uint64_t serial, bool write, error_code ec) {
    const auto it = std::find_if(sockets_.begin(), sockets_.end(),
                                 [serial](const auto& socket) { return socket->serial == serial; });
    if (it == sockets_.end()) return;
    (write ? (*it)->writing : (*it)->reading) = false;
    if (done_ || ec == asio::error::operation_aborted) return;
    const ares_socket_t fd = (*it)->fd;
    ares_process_fd(channel_, write ? ARES_SOCKET_BAD : fd, write ? fd : ARES_SOCKET_BAD);
    step_done();
  }

  void on_timer(error_code ec) {
    if (done_ || ec == asio::error::operation_aborted) return;
    if (deadline_ && SteadyClock::now() >= *deadline_) {
      abort(asio::error::timed_out);
      return;
    }
    ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    step_done();
  }

  void finish(error_code ec, NameLookupResults results) {
    done_ = true;
    if (!handler_) return;
    NameLookupHandler handler(std::move(*handler_));
    handler_.reset();
    post_completion(std::move(handler), std::move(work_), ec, std::move(results));
    work_ = nullptr;
  }

  // Closes the sockets (through close_socket); a query still under way reports to on_answer,
  // which ignores it.
  void destroy_channel() {
    if (channel_ == nullptr) return;
    ares_destroy(channel_);
    channel_ = nullptr;
    lookups_in_flight.fetch_sub(1, std::memory_order_relaxed);
    timer_.cancel();
  }

  const asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  // Boost 1.81's any_completion_handler cannot be move-assigned (the assignment recurses), so
  // it is only ever move-constructed, in place.
  std::optional<NameLookupHandler> handler_;
  // The caller's executor, counting the lookup as outstanding work of its context.
  asio::any_io_executor work_;
  const std::string host_;
  const std::string service_;
  const std::uint16_t port_;
  const NameLookupFlags flags_;
  const NameLookupDeadline deadline_;
  ares_channel channel_ = nullptr;
  std::vector<std::unique_ptr<Socket>> sockets_;
  std::uint64_t serials_ = 0;
  bool done_ = false;
};

// Installed in the caller's cancellation slot; it holds the lookup weakly, as the slot may keep
// it after the lookup has ended. The slot may be signalled from outside the lookup's strand.
struct CancelLookup {
  std::weak_ptr<Lookup> lookup;
  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    auto held = lookup.lock();
    if (!held) return;
    const auto strand = held->strand();
    asio::post(strand, [held = std::move(held)] { held->abort(asio::error::operation_aborted); });
  }
};

}  // namespace

NameResolution& NameResolution::process() {
  static NameResolution* const resolution = new NameResolution();
  return *resolution;
}

NameResolutionLoad NameResolution::load() const {
  return {lookups_in_flight.load(std::memory_order_relaxed),
          sockets_open.load(std::memory_order_relaxed)};
}

void NameResolution::start(NameLookupHandler handler, const asio::any_io_executor& executor,
                           std::string host, std::string service, NameLookupFlags flags,
                           NameLookupDeadline deadline) {
  // What needs no lookup completes at once (through the executor, never inside this call).
  error_code ec;
  const std::uint16_t port = service_port(service, flags, ec);
  std::vector<tcp::endpoint> endpoints;
  if (!ec) {
    if (host.empty()) {
      // getaddrinfo without a host: the wildcard addresses to listen on, else loopback.
      const bool passive = (flags & asio::ip::resolver_base::passive) != 0;
      endpoints.emplace_back(passive ? asio::ip::address(asio::ip::address_v6::any())
                                     : asio::ip::address(asio::ip::address_v6::loopback()),
                             port);
      endpoints.emplace_back(passive ? asio::ip::address(asio::ip::address_v4::any())
                                     : asio::ip::address(asio::ip::address_v4::loopback()),
                             port);
    } else if (const auto address = address_text(host)) {
      endpoints.emplace_back(*address, port);
    } else if (flags & asio::ip::resolver_base::numeric_host) {
      ec = asio::error::host_not_found;
    }
  }
  if (ec || !endpoints.empty()) {
    NameLookupResults results;
    if (!ec) results = NameLookupResults::create(endpoints.begin(), endpoints.end(), host, service);
    post_completion(std::move(handler),
                    asio::prefer(executor, asio::execution::outstanding_work.tracked), ec,
                    std::move(results));
    return;
  }

  auto slot = handler.get_cancellation_slot();
  const auto lookup = std::make_shared<Lookup>(executor, std::move(handler), std::move(host),
                                               std::move(service), port, flags, deadline);
  if (slot.is_connected()) slot.emplace<CancelLookup>(CancelLookup{lookup});
  asio::post(lookup->strand(), [lookup] { lookup->begin(); });
}

asio::awaitable<NameLookupOutcome> resolve_name(std::string_view host_text,
                                                std::string_view service_text,
                                                NameLookupFlags flags,
                                                NameLookupDeadline deadline) {
  std::string host(host_text);
  std::string service(service_text);
  const auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(kAsTuple), void(error_code, NameLookupResults)>(
      [](NameLookupHandler handler, const asio::any_io_executor& ex, std::string h, std::string s,
         NameLookupFlags f, NameLookupDeadline d) {
        NameResolution::start(std::move(handler), ex, std::move(h), std::move(s), f, d);
      },
      kAsTuple, executor, std::move(host), std::move(service), flags, deadline);
}

}  // namespace kestro::net
