// The patched per-thread recycling of Asio's handler, frame and cancellation blocks: a freed
// block is taken back only for a request of its own size, alignment is honoured, and what a
// thread keeps follows what it has out. A leak (a block dropped instead of kept or freed) shows
// under the sanitizers' leak check.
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

// What a thread keeps beyond what it has out (the header's floor), in blocks of the largest size
// it keeps.
constexpr std::size_t kSize = 4096;
constexpr std::size_t kFloorBlocks = (std::size_t{256} << 10) / kSize;

std::vector<void*> take_many(thread_info_base* thread, std::size_t count) {
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < count; ++i) blocks.push_back(take(thread, kSize));
  return blocks;
}
void give_all(thread_info_base* thread, const std::vector<void*>& blocks) {
  for (void* block : blocks) give(thread, block, kSize);
}
std::size_t count_reused(const std::vector<void*>& blocks, const std::set<void*>& before) {
  std::size_t reused = 0;
  for (void* block : blocks) reused += before.count(block);
  return reused;
}

// Blocks a thread gave to the heap come back from it at the same addresses, which would pass
// for kept ones: the test holds the heap's free blocks of that size while it counts.
class HeapHeld {
 public:
  explicit HeapHeld(std::size_t count) : blocks_(take_many(nullptr, count)) {}
  ~HeapHeld() { give_all(nullptr, blocks_); }
  HeapHeld(const HeapHeld&) = delete;
  HeapHeld& operator=(const HeapHeld&) = delete;

 private:
  std::vector<void*> blocks_;
};

TEST(ThreadRecycling, WhatAThreadKeepsFollowsWhatItHasOut) {
  thread_info_base thread;
  // Under load: with blocks out, a burst of as many again comes back and is all kept, which a
  // fixed bound of the floor would not.
  const std::vector<void*> held = take_many(&thread, 2 * kFloorBlocks);
  const std::vector<void*> burst = take_many(&thread, 2 * kFloorBlocks);
  give_all(&thread, burst);
  const std::vector<void*> burst_again = take_many(&thread, 2 * kFloorBlocks);
  EXPECT_EQ(count_reused(burst_again, std::set<void*>(burst.begin(), burst.end())),
            2 * kFloorBlocks);

  // Once everything is back, the thread keeps the floor and gives the rest to the heap.
  give_all(&thread, burst_again);
  give_all(&thread, held);
  std::set<void*> all(held.begin(), held.end());
  all.insert(burst_again.begin(), burst_again.end());
  const HeapHeld heap(4 * kFloorBlocks);
  const std::vector<void*> after = take_many(&thread, 4 * kFloorBlocks);
  EXPECT_EQ(count_reused(after, all), kFloorBlocks);
  give_all(&thread, after);
}

TEST(ThreadRecycling, BlocksGivenBackOnAnotherThreadAreKeptWithinTheFloor) {
  thread_info_base lender;
  thread_info_base other;
  // The other thread has lent nothing: what it is given beyond the floor goes to the heap.
  const std::vector<void*> blocks = take_many(&lender, 3 * kFloorBlocks);
  give_all(&other, blocks);
  const HeapHeld heap(3 * kFloorBlocks);
  const std::vector<void*> again = take_many(&other, 3 * kFloorBlocks);
  EXPECT_EQ(count_reused(again, std::set<void*>(blocks.begin(), blocks.end())), kFloorBlocks);
  give_all(&lender, again);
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
