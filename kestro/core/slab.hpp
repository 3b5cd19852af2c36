#pragma once
// Blocks of one size for records that come and go in large numbers (a worker's connections), on
// pages of their own that go back to the system as soon as their last block is freed.
//
// Records of that kind, taken from the general heap, share its pages with long-lived blocks:
// after thousands of them have gone, nearly every page they used still holds something, and the
// process keeps the memory. Here a page only ever holds blocks of the slab.
#include <cstddef>
#include <memory>
#include <new>

namespace kestro::core {

// Not thread-safe: one owner uses it at a time (a worker's thread, or a strand). A block is freed
// through the slab that gave it.
class Slab {
 public:
  // Every page spans this many bytes, at an address that is a multiple of it.
  static constexpr std::size_t kPageBytes = 64 * 1024;
  // Every block starts at a multiple of this.
  static constexpr std::size_t kBlockAlign = alignof(std::max_align_t);

  Slab() = default;
  ~Slab();
  Slab(const Slab&) = delete;
  Slab& operator=(const Slab&) = delete;

  // Whether a block of `bytes` (aligned to `align`) comes from here: the first size asked for
  // fixes the slab's block size, and only that size (no larger than a page's room) fits.
  bool fits(std::size_t bytes, std::size_t align) const;
  // A block of the slab's size (fits() must hold). Throws std::bad_alloc when the system has no
  // page to give.
  void* allocate(std::size_t bytes);
  void deallocate(void* block) noexcept;

  // Pages held, including the one empty page kept for the next block.
  std::size_t pages() const { return pages_; }
  std::size_t blocks_in_use() const { return in_use_; }

 private:
  struct Page;
  Page* new_page();
  void release(Page* page) noexcept;
  void unlink(Page* page) noexcept;

  std::size_t block_bytes_ = 0;
  std::size_t blocks_per_page_ = 0;
  // Pages with a free block; full pages are on no list.
  Page* partial_ = nullptr;
  // A page whose blocks are all free, kept so that a count of blocks hovering at a page's edge
  // does not map and unmap a page each time.
  Page* spare_ = nullptr;
  std::size_t pages_ = 0;
  std::size_t in_use_ = 0;
};

// An allocator whose blocks of the slab's size come from the slab, and any other from the
// general heap: std::allocate_shared with it puts the record and its counts in one slab block.
// Its copies keep the slab alive, so a block outlives neither its slab nor the allocator in a
// shared record's control block.
template <class T>
class SlabAllocator {
 public:
  using value_type = T;

  explicit SlabAllocator(std::shared_ptr<Slab> slab) noexcept : slab_(std::move(slab)) {}
  template <class U>
  SlabAllocator(const SlabAllocator<U>& other) noexcept : slab_(other.slab()) {}

  T* allocate(std::size_t n) {
    if (slab_->fits(n * sizeof(T), alignof(T))) {
      return static_cast<T*>(slab_->allocate(n * sizeof(T)));
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (slab_->fits(n * sizeof(T), alignof(T))) {
      slab_->deallocate(p);
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }

  const std::shared_ptr<Slab>& slab() const noexcept { return slab_; }

  template <class U>
  bool operator==(const SlabAllocator<U>& other) const noexcept {
    return slab_ == other.slab();
  }

 private:
  std::shared_ptr<Slab> slab_;
};

}  // namespace kestro::core
