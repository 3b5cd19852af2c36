#include "kestro/controlplane/connection/tls.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "kestro/core/encoding.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/net/tls.hpp"

namespace kestro::controlplane::connection {

namespace {

// Closes the descriptor on every path out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string errno_text(int error) { return std::generic_category().message(error); }

// Reads everything through an 8 KiB buffer; the errno of a failed read otherwise.
core::Result<std::string, int> read_all(int fd) {
  std::string out;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::unexpected(errno);
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

core::Result<std::string> ClientTlsConfig::root_pems() const {
  return net::trusted_root_pems(additional_ca_pems, with_native_roots);
}

ClientTlsConfig client_tls_config(const std::optional<std::string>& path) {
  ClientTlsConfig config;
  if (!path) return config;
  FileDescriptor file(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) core::fatal("Error reading key at " + *path);
  auto text = read_all(file.get());
  if (!text || !core::is_valid_utf8(*text)) core::fatal("Could not read " + *path);
  config.additional_ca_pems.push_back(std::move(*text));
  return config;
}

core::Result<PemRootCertificate> load_pem_file(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return core::fail(errno_text(errno));
  auto bytes = read_all(file.get());
  if (!bytes) return core::fail("Failed to read file: " + errno_text(bytes.error()));
  // The bytes are kept as they are; the HTTPS client parses them when it is built with them.
  return PemRootCertificate{std::move(*bytes)};
}

}  // namespace kestro::controlplane::connection
