// The patched per-thread recycling of Asio's handler, frame and cancellation blocks: a freed
// block is taken back only for a request of its own size, alignment is honoured, and what a
// thread keeps is bounded. A leak (a block dropped instead of kept or freed) shows under the
// sanitizers' leak check.
#include <gtest/gtest.h>

#include <boost/asio/detail/thread_info_base.hpp>
#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#if !defined(KESTRO_ASIO_PATCHED_THREAD_INFO_BASE)
#error "These tests are about the project's patched recycling allocator"
#endif

namespace {

using boost::asio::detail::thread_info_base;
using Tag = thread_info_base::default_tag;

void* take(thread_info_base* thread, std::size_t size,
           std::size_t align = alignof(std::max_align_t)) {
  return thread_info_base::allocate(Tag(), thread, size, align);
}
void give(thread_info_base* thread, void* block, std::size_t size) {
  thread_info_base::deallocate(Tag(), thread, block, size);
}

TEST(ThreadRecycling, BlockIsTakenBackForItsOwnSizeOnly) {
  thread_info_base thread;
  void* const large = take(&thread, 4000);
  void* const small = take(&thread, 40);
  give(&thread, large, 4000);
  give(&thread, small, 40);
  // A small, long-lived operation must not sit on a multi-KB block.
  void* const small_again = take(&thread, 33);  // the same 16-byte step as 40
  EXPECT_EQ(small_again, small);
  void* const other = take(&thread, 24);
  EXPECT_NE(other, large);
  void* const large_again = take(&thread, 3999);
  EXPECT_EQ(large_again, large);
  for (auto [block, size] : {std::pair{small_again, 33}, {other, 24}, {large_again, 3999}}) {
    give(&thread, block, static_cast<std::size_t>(size));
  }
}

TEST(ThreadRecycling, AlignmentIsHonouredAndOddSizesWork) {
  thread_info_base thread;
  std::vector<std::pair<void*, std::size_t>> held;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{17},
                           std::size_t{4096}, std::size_t{4097}, std::size_t{1} << 20}) {
    for (std::size_t align : {std::size_t{16}, std::size_t{64}, std::size_t{256}}) {
      for (int round = 0; round < 3; ++round) {
        void* const block = take(&thread, size, align);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % align, 0u) << size << " " << align;
        if (size > 0) static_cast<unsigned char*>(block)[size - 1] = 1;  // writable to the end
        if (round == 2) {
          held.emplace_back(block, size);
        } else {
          give(&thread, block, size);
        }
      }
    }
  }
  for (auto [block, size] : held) give(&thread, block, size);
}

TEST(ThreadRecycling, WhatAThreadKeepsIsBounded) {
  constexpr std::size_t kSize = 4096;
  constexpr std::size_t kKept = (std::size_t{1} << 20) / kSize;
  thread_info_base thread;
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < kKept + 100; ++i) blocks.push_back(take(&thread, kSize));
  const std::set<void*> first(blocks.begin(), blocks.end());
  for (void* block : blocks) give(&thread, block, kSize);
  // The kept blocks come back first, newest first; the rest went to the heap.
  std::vector<void*> again;
  for (std::size_t i = 0; i < kKept; ++i) again.push_back(take(&thread, kSize));
  std::size_t reused = 0;
  for (void* block : again) reused += first.count(block);
  EXPECT_EQ(reused, kKept);
  EXPECT_EQ(again.front(), blocks[kKept - 1]);
  for (void* block : again) give(&thread, block, kSize);
}

TEST(ThreadRecycling, NoThreadMeansTheHeap) {
  void* const block = take(nullptr, 64);
  give(nullptr, block, 64);
  thread_info_base thread;
  void* const kept = take(&thread, 64);
  give(&thread, kept, 64);
  EXPECT_EQ(take(&thread, 64), kept);
  give(&thread, kept, 64);
}

}  // namespace
