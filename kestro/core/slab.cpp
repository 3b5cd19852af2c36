#include "kestro/core/slab.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <utility>

// Under AddressSanitizer the blocks that are not handed out are poisoned, so that a record used
// after it was freed is caught as it would be on the heap.
#if defined(__SANITIZE_ADDRESS__)
#define KESTRO_SLAB_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRO_SLAB_ASAN 1
#endif
#endif
#ifdef KESTRO_SLAB_ASAN
#include <sanitizer/asan_interface.h>
#define KESTRO_SLAB_POISON(at, bytes) ASAN_POISON_MEMORY_REGION(at, bytes)
#define KESTRO_SLAB_UNPOISON(at, bytes) ASAN_UNPOISON_MEMORY_REGION(at, bytes)
#else
#define KESTRO_SLAB_POISON(at, bytes) ((void)(at), (void)(bytes))
#define KESTRO_SLAB_UNPOISON(at, bytes) ((void)(at), (void)(bytes))
#endif

namespace kestro::core {

// At the start of its page, which the rest of the page's blocks follow.
struct Slab::Page {
  Page* prev = nullptr;
  Page* next = nullptr;
  // Freed blocks of the page, each holding the next; blocks past `untouched` have never been
  // handed out, so the system has not had to back them with memory yet.
  void* free = nullptr;
  std::size_t untouched = 0;
  std::size_t in_use = 0;
  bool listed = false;
};

namespace {

constexpr std::size_t kHeaderBytes =
    (sizeof(void*) * 3 + sizeof(std::size_t) * 2 + sizeof(bool) + Slab::kBlockAlign - 1) /
    Slab::kBlockAlign * Slab::kBlockAlign;

constexpr std::size_t round_up(std::size_t n) {
  return (n + Slab::kBlockAlign - 1) / Slab::kBlockAlign * Slab::kBlockAlign;
}

std::byte* block_at(void* page, std::size_t index, std::size_t stride) {
  return static_cast<std::byte*>(page) + kHeaderBytes + index * stride;
}

// kPageBytes at a multiple of kPageBytes: a block finds its page by rounding its address down.
void* map_aligned_page() {
  const std::size_t span = Slab::kPageBytes * 2;
  void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const auto aligned = (start + Slab::kPageBytes - 1) & ~(Slab::kPageBytes - 1);
  if (aligned > start) munmap(mapped, aligned - start);
  const auto end = start + span;
  if (end > aligned + Slab::kPageBytes) {
    munmap(reinterpret_cast<void*>(aligned + Slab::kPageBytes), end - aligned - Slab::kPageBytes);
  }
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

Slab::~Slab() {
  // Blocks still in use at this point belong to records that are never destroyed: their pages
  // stay with them.
  if (spare_) {
    KESTRO_SLAB_UNPOISON(spare_, kPageBytes);
    munmap(spare_, kPageBytes);
  }
}

bool Slab::fits(std::size_t bytes, std::size_t align) const {
  if (align > kBlockAlign || bytes == 0) return false;
  if (block_bytes_ != 0) return bytes == block_bytes_;
  return round_up(bytes) <= kPageBytes - kHeaderBytes;
}

void* Slab::allocate(std::size_t bytes) {
  if (block_bytes_ == 0) {
    block_bytes_ = bytes;
    blocks_per_page_ = (kPageBytes - kHeaderBytes) / round_up(bytes);
  }
  Page* page = partial_;
  if (!page) page = new_page();
  void* block;
  if (page->free) {
    block = page->free;
    KESTRO_SLAB_UNPOISON(block, round_up(block_bytes_));
    page->free = *static_cast<void**>(block);
  } else {
    block = block_at(page, page->untouched++, round_up(block_bytes_));
    KESTRO_SLAB_UNPOISON(block, round_up(block_bytes_));
  }
  ++page->in_use;
  ++in_use_;
  if (page->in_use == blocks_per_page_) unlink(page);
  return block;
}

void Slab::deallocate(void* block) noexcept {
  auto* page = reinterpret_cast<Page*>(reinterpret_cast<std::uintptr_t>(block) & ~(kPageBytes - 1));
  *static_cast<void**>(block) = page->free;
  page->free = block;
  KESTRO_SLAB_POISON(block, round_up(block_bytes_));
  --page->in_use;
  --in_use_;
  if (page->in_use == 0) {
    unlink(page);
    release(page);
    return;
  }
  if (!page->listed) {
    // It was full: it has room again, and is the first to be used, so that the pages that are
    // nearly empty have a chance to empty.
    page->listed = true;
    page->prev = nullptr;
    page->next = partial_;
    if (partial_) partial_->prev = page;
    partial_ = page;
  }
}

Slab::Page* Slab::new_page() {
  static_assert(sizeof(Page) <= kHeaderBytes);
  Page* page;
  if (spare_) {
    page = std::exchange(spare_, nullptr);
  } else {
    page = new (map_aligned_page()) Page();
    KESTRO_SLAB_POISON(reinterpret_cast<std::byte*>(page) + kHeaderBytes,
                       kPageBytes - kHeaderBytes);
    ++pages_;
  }
  page->listed = true;
  page->prev = nullptr;
  page->next = partial_;
  if (partial_) partial_->prev = page;
  partial_ = page;
  return page;
}

void Slab::unlink(Page* page) noexcept {
  if (!page->listed) return;
  (page->prev ? page->prev->next : partial_) = page->next;
  if (page->next) page->next->prev = page->prev;
  page->prev = page->next = nullptr;
  page->listed = false;
}

void Slab::release(Page* page) noexcept {
  if (!spare_) {
    // Its blocks start over from the page's beginning.
    *page = Page();
    KESTRO_SLAB_POISON(reinterpret_cast<std::byte*>(page) + kHeaderBytes,
                       kPageBytes - kHeaderBytes);
    spare_ = page;
    return;
  }
  KESTRO_SLAB_UNPOISON(page, kPageBytes);
  munmap(page, kPageBytes);
  --pages_;
}

}  // namespace kestro::core
