#include "kestro/proxy/protocols/http/spilled_body.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "kestro/core/runtime.hpp"

namespace kestro::proxy::protocols::http {

namespace {

// Pieces of this size go to the file in one write, so that a large body costs few trips to the
// blocking pool while memory stays small.
constexpr std::size_t kSpillChunk = 1024 * 1024;

std::string errno_text(int error) { return std::generic_category().message(error); }

}  // namespace

class SpillFile {
 public:
  explicit SpillFile(int fd) : fd_(fd) {}
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile() { ::close(fd_); }

  // A file without a name, readable and writable by this process alone. Blocking.
  static core::Result<std::shared_ptr<SpillFile>> create(const std::filesystem::path& directory) {
    int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      // File systems without unnamed files: make a name no one else can guess, and remove it at
      // once, so that the file is ours alone and vanishes with its descriptor.
      std::string name = (directory / "kestro-body-XXXXXX").string();
      fd = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd < 0) {
        return core::fail(fmt::format("cannot create a temporary file in {}: {}",
                                      directory.string(), errno_text(errno)));
      }
      const int unlinked = ::unlink(name.c_str());
      const int unlink_error = errno;
      if (unlinked != 0 || ::fchmod(fd, 0600) != 0) {
        const int error = unlinked != 0 ? unlink_error : errno;
        ::close(fd);
        if (unlinked != 0) ::unlink(name.c_str());
        return core::fail(fmt::format("cannot make a temporary file in {} private: {}",
                                      directory.string(), errno_text(error)));
      }
    }
    return std::make_shared<SpillFile>(fd);
  }

  // Blocking.
  core::Result<void> write_all(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::fail(
            fmt::format("writing the body to a temporary file failed: {}", errno_text(errno)));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Blocking.
  core::Result<std::size_t> read_at(char* out, std::size_t size, std::uint64_t offset) const {
    while (true) {
      const ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) {
        return core::fail(
            fmt::format("reading the body from its temporary file failed: {}", errno_text(errno)));
      }
    }
  }

  int fd() const { return fd_; }

 private:
  int fd_;
};

namespace {

// The first `file_size` bytes of a spill file, then bytes that never reached it, then whatever a
// body still holds: a body put back together after a spill, or after a spill that stopped half
// way.
class SpillFileSource final : public BodySource {
 public:
  SpillFileSource(std::shared_ptr<SpillFile> file, std::uint64_t file_size, std::string pending,
                  Body rest)
      : file_(std::move(file)),
        file_size_(file_size),
        pending_(std::move(pending)),
        rest_(std::move(rest)) {}

  asio::awaitable<core::Result<std::size_t>> read_some(asio::mutable_buffer out) override {
    if (offset_ < file_size_) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), file_size_ - offset_));
      char* data = static_cast<char*>(out.data());
      auto read = co_await core::spawn_blocking(
          [this, data, want] { return file_->read_at(data, want, offset_); });
      if (!read) co_return core::unexpected(std::move(read).error());
      if (*read == 0) co_return core::fail("the body's temporary file ended early");
      offset_ += *read;
      co_return *read;
    }
    if (pending_offset_ < pending_.size()) {
      const std::size_t n = std::min(out.size(), pending_.size() - pending_offset_);
      std::memcpy(out.data(), pending_.data() + pending_offset_, n);
      pending_offset_ += n;
      if (pending_offset_ == pending_.size()) {
        std::string().swap(pending_);
        pending_offset_ = 0;
      }
      co_return n;
    }
    co_return co_await rest_.read_some(out);
  }

  bool at_end() const override {
    return offset_ >= file_size_ && pending_offset_ >= pending_.size() && !rest_.is_streaming() &&
           rest_.bytes().empty();
  }

 private:
  std::shared_ptr<SpillFile> file_;
  std::uint64_t file_size_;
  std::uint64_t offset_ = 0;
  std::string pending_;
  std::size_t pending_offset_ = 0;
  Body rest_;
};

// The first bytes of a body that outgrew the spill's bound, read back from the file, then the
// failure on every read: what came after them was never kept, so the body must never look
// complete (it never reports its end). The file closes as soon as its bytes have been read.
class TruncatedSpillSource final : public BodySource {
 public:
  TruncatedSpillSource(std::shared_ptr<SpillFile> file, std::uint64_t size, core::Error failure)
      : file_(std::move(file)), size_(size), failure_(std::move(failure)) {}

  asio::awaitable<core::Result<std::size_t>> read_some(asio::mutable_buffer out) override {
    if (file_ && offset_ < size_) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset_));
      char* data = static_cast<char*>(out.data());
      // The source outlives the read: it is awaited by the body that owns it.
      auto read = co_await core::spawn_blocking(
          [this, data, want] { return file_->read_at(data, want, offset_); });
      if (!read) {
        file_.reset();
        co_return core::unexpected(std::move(read).error());
      }
      if (*read == 0) {
        file_.reset();
        co_return core::fail("the body's temporary file ended early");
      }
      offset_ += *read;
      if (offset_ == size_) file_.reset();
      co_return *read;
    }
    file_.reset();
    co_return core::unexpected(failure_);
  }

 private:
  std::shared_ptr<SpillFile> file_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
  core::Error failure_;
};

// Leaves `body` yielding the `written` bytes of the file and then failing; the body's own source
// is dropped unread.
core::Error truncate(Body& body, std::shared_ptr<SpillFile> file, std::uint64_t written,
                     std::uint64_t limit) {
  core::Error failure(fmt::format("the body is longer than {} bytes", limit));
  body = Body(std::make_unique<TruncatedSpillSource>(std::move(file), written, failure));
  return failure;
}

// Puts the body back together after a spill that stopped: the bytes already in the file, those
// in hand, then what the body has left.
void restore(Body& body, std::shared_ptr<SpillFile> file, std::uint64_t written,
             std::string pending) {
  auto source = std::make_unique<SpillFileSource>(std::move(file), written, std::move(pending),
                                                  std::move(body));
  body = Body(std::move(source));
}

}  // namespace

MappedBytes::MappedBytes(MappedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedBytes& MappedBytes::operator=(MappedBytes&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedBytes::~MappedBytes() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

asio::awaitable<core::Result<SpilledBody>> SpilledBody::spill(Body& body, std::uint64_t limit) {
  std::error_code ec;
  auto directory = std::filesystem::temp_directory_path(ec);
  if (ec) directory = "/tmp";
  co_return co_await spill(body, std::move(directory), limit);
}

asio::awaitable<core::Result<SpilledBody>> SpilledBody::spill(Body& body,
                                                              std::filesystem::path directory,
                                                              std::uint64_t limit) {
  auto created =
      co_await core::spawn_blocking([&directory] { return SpillFile::create(directory); });
  if (!created) co_return core::unexpected(std::move(created).error());
  std::shared_ptr<SpillFile> file = std::move(*created);

  // Hashed on the blocking pool with each write, so the request's workers never hash a large body.
  aws::Sha256 hash;
  std::uint64_t written = 0;
  const std::string_view in_memory = body.bytes();
  if (!in_memory.empty()) {
    const bool over = in_memory.size() > limit;
    const std::string_view kept =
        over ? in_memory.substr(0, static_cast<std::size_t>(limit)) : in_memory;
    // The body keeps these bytes until the file has them all.
    auto stored = co_await core::spawn_blocking([&] {
      hash.update(kept);
      return file->write_all(kept);
    });
    if (!stored) co_return core::unexpected(std::move(stored).error());
    if (over) co_return core::unexpected(truncate(body, std::move(file), kept.size(), limit));
    written = in_memory.size();
    body.consume(in_memory.size());
  }

  std::string chunk(kSpillChunk, '\0');
  bool ended = !body.is_streaming();
  while (!ended) {
    // One byte past the room left is enough to tell a body that does not fit; no more is read.
    const std::uint64_t room = limit - written;
    const std::size_t wanted =
        room >= chunk.size() ? chunk.size() : static_cast<std::size_t>(room) + 1;
    std::size_t filled = 0;
    while (filled < wanted) {
      auto n = co_await body.read_some(asio::buffer(chunk.data() + filled, wanted - filled));
      if (!n) {
        chunk.resize(filled);
        restore(body, std::move(file), written, std::move(chunk));
        co_return core::unexpected(std::move(n).error().context("reading the body failed"));
      }
      if (*n == 0) {
        ended = true;
        break;
      }
      filled += *n;
    }
    if (filled == 0) break;
    const bool over = filled > room;
    const std::string_view piece(chunk.data(), over ? static_cast<std::size_t>(room) : filled);
    auto stored = co_await core::spawn_blocking([&] {
      hash.update(piece);
      return file->write_all(piece);
    });
    if (!stored) {
      chunk.resize(filled);
      restore(body, std::move(file), written, std::move(chunk));
      co_return core::unexpected(std::move(stored).error());
    }
    written += piece.size();
    if (over) co_return core::unexpected(truncate(body, std::move(file), written, limit));
  }
  co_return SpilledBody(std::move(file), written, hash.finish());
}

core::Result<MappedBytes> SpilledBody::map() const {
  if (size_ == 0) return MappedBytes();
  void* data =
      ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_PRIVATE, file_->fd(), 0);
  if (data == MAP_FAILED) {
    return core::fail(
        fmt::format("mapping the body's temporary file failed: {}", errno_text(errno)));
  }
  ::madvise(data, static_cast<std::size_t>(size_), MADV_SEQUENTIAL);
  return MappedBytes(data, static_cast<std::size_t>(size_));
}

Body SpilledBody::body() const {
  if (!file_) return Body();
  return Body(std::make_unique<SpillFileSource>(file_, size_, std::string(), Body()));
}

}  // namespace kestro::proxy::protocols::http
