#include "kestro/testing/services/private_network.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace kestro::testing::services {

namespace {

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

core::Result<void> bring_up_loopback() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return core::fail(errno_text("socket"));
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  core::Result<void> outcome;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    outcome = core::fail(errno_text("reading the flags of lo"));
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
      outcome = core::fail(errno_text("bringing up lo"));
    }
  }
  ::close(fd);
  return outcome;
}

core::Result<void> replace_hosts_file(const HostEntries& hosts) {
  std::string text = "127.0.0.1 localhost\n::1 localhost\n";
  for (const auto& [name, address] : hosts) {
    text.append(address).append(" ").append(name).append("\n");
  }
  char path[] = "/tmp/kestro-hosts-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    return core::fail(errno_text("creating the hosts file"));
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::fchmod(fd, 0644);
  ::close(fd);
  core::Result<void> outcome;
  if (!written) {
    outcome = core::fail(errno_text("writing the hosts file"));
  } else if (::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    outcome = core::fail(errno_text("mounting the hosts file over /etc/hosts"));
  }
  // The mount keeps the file itself; its name is not needed any more.
  ::unlink(path);
  return outcome;
}

}  // namespace

core::Result<void> enter_private_network(const HostEntries& hosts) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    return core::fail(errno_text("unshare(CLONE_NEWNET | CLONE_NEWNS)"));
  }
  // Mounts made from here on stay in this namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return core::fail(errno_text("making the mounts private"));
  }
  KESTRO_RETURN_IF_ERROR(bring_up_loopback());
  return replace_hosts_file(hosts);
}

}  // namespace kestro::testing::services
