#pragma once
// For fuzz targets whose only peer listens in their own process on 127.0.0.1: connect(2) is
// refused for every other address, so no input ever makes a target reach out (include this in one
// source file of the target; the definition replaces the C library's for that program).

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace kestro::fuzz {

// The peer's port in network byte order; 0 until the peer listens.
inline std::atomic<std::uint16_t> g_peer_port_be{0};

}  // namespace kestro::fuzz

// Every connection of this process goes to the peer or nowhere.
extern "C" int connect(int fd, const struct sockaddr* address, socklen_t length) {
  bool allowed = false;
  if (address != nullptr && length >= sizeof(sockaddr_in) && address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    const std::uint16_t port = kestro::fuzz::g_peer_port_be.load();
    allowed = port != 0 && in->sin_port == port && in->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  }
  if (!allowed) {
    errno = ECONNREFUSED;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_connect, fd, address, length));
}
