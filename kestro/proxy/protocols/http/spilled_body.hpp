#pragma once
// A body too long to hold in memory, kept whole in a temporary file that only this process can
// reach: the file has no name in the file system (O_TMPFILE, or a name removed the moment it was
// made), mode 0600, and goes away when its last handle closes, at the latest when the request
// ends. A filter that needs every byte of a large body (a signature covers the payload's hash)
// spills it here and forwards it from the file, so memory per request stays bounded.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "kestro/aws/crypto.hpp"
#include "kestro/core/result.hpp"
#include "kestro/proxy/protocols/http/body.hpp"

namespace kestro::proxy::protocols::http {

// An open file descriptor, closed with its last holder.
class SpillFile;

// A read-only mapping of a spilled body: its pages belong to the file, not to the process's own
// memory, and the kernel may drop and re-read them at will.
class MappedBytes {
 public:
  MappedBytes() = default;
  MappedBytes(void* data, std::size_t size) : data_(data), size_(size) {}
  MappedBytes(MappedBytes&& other) noexcept;
  MappedBytes& operator=(MappedBytes&& other) noexcept;
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  ~MappedBytes();

  std::string_view view() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// The most a spill keeps on disk: 5 GiB, the largest payload that one signed upload may carry.
// Without a bound, one endless upload would fill the disk.
inline constexpr std::uint64_t kSpillLimit = std::uint64_t{5} << 30;

class SpilledBody {
 public:
  // Nothing spilled: no file, no bytes.
  SpilledBody() = default;

  // Moves every byte of `body` (those in memory, then the rest of its source) into a new private
  // file in the system's temporary directory, hashing them on the way. On failure `body` still
  // yields every byte it would have yielded, in order (those already moved are read back from the
  // file first); only a failure of the body's own source loses what that source never gave.
  // A body longer than `limit` bytes fails too, but differently: the file keeps its first `limit`
  // bytes and nothing more is read from the source, so `body` then yields those bytes and after
  // them an error on every read. A request forwarded from it ends broken instead of complete, and
  // the file closes once its bytes have been read back or the body is gone.
  static asio::awaitable<core::Result<SpilledBody>> spill(Body& body,
                                                          std::uint64_t limit = kSpillLimit);
  // The same in `directory`.
  static asio::awaitable<core::Result<SpilledBody>> spill(Body& body,
                                                          std::filesystem::path directory,
                                                          std::uint64_t limit = kSpillLimit);

  std::uint64_t size() const { return size_; }
  // The SHA-256 of the content, computed while it was written: a signer needs no second pass.
  const aws::Digest& sha256() const { return sha256_; }
  // The whole content, mapped read-only.
  core::Result<MappedBytes> map() const;
  // A streaming body that reads the content from its start; the file stays open for as long as
  // this or any such body lives.
  Body body() const;

 private:
  SpilledBody(std::shared_ptr<SpillFile> file, std::uint64_t size, const aws::Digest& sha256)
      : file_(std::move(file)), size_(size), sha256_(sha256) {}

  std::shared_ptr<SpillFile> file_;
  std::uint64_t size_ = 0;
  // Of nothing, until something is spilled.
  aws::Digest sha256_ = aws::sha256("");
};

}  // namespace kestro::proxy::protocols::http
