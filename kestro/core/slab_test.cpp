#include "kestro/core/slab.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace kestro::core {
namespace {

struct Record {
  std::array<char, 600> bytes{};
  explicit Record(char fill) { bytes.fill(fill); }
};

// Blocks are distinct, aligned, hold what is written to them, and pages come and go with the
// blocks: a freed page is reused before a new one is mapped, and all but one empty page go back.
TEST(SlabTest, BlocksAreReusedAndEmptyPagesReturned) {
  Slab slab;
  constexpr std::size_t kBytes = 600;
  ASSERT_TRUE(slab.fits(kBytes, 8));
  std::vector<void*> blocks;
  for (int i = 0; i < 1000; ++i) {
    void* block = slab.allocate(kBytes);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % Slab::kBlockAlign, 0u);
    std::memset(block, static_cast<unsigned char>(i), kBytes);
    blocks.push_back(block);
  }
  EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(), blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto* bytes = static_cast<const unsigned char*>(blocks[i]);
    ASSERT_TRUE(std::all_of(bytes, bytes + kBytes,
                            [&](unsigned char b) { return b == static_cast<unsigned char>(i); }))
        << "block " << i << " was overwritten";
  }
  const std::size_t full = slab.pages();
  EXPECT_GT(full, 5u);
  EXPECT_EQ(slab.blocks_in_use(), 1000u);

  // Every other block freed: no page is empty, so none goes, and the freed blocks come back
  // before any new page is mapped.
  for (std::size_t i = 0; i < blocks.size(); i += 2) slab.deallocate(blocks[i]);
  EXPECT_EQ(slab.pages(), full);
  std::set<void*> freed;
  for (std::size_t i = 0; i < blocks.size(); i += 2) freed.insert(blocks[i]);
  for (std::size_t i = 0; i < blocks.size(); i += 2) {
    void* block = slab.allocate(kBytes);
    EXPECT_EQ(freed.count(block), 1u);
    blocks[i] = block;
  }
  EXPECT_EQ(slab.pages(), full);

  // All freed: one empty page is kept for the next block, the rest go back to the system.
  for (void* block : blocks) slab.deallocate(block);
  EXPECT_EQ(slab.blocks_in_use(), 0u);
  EXPECT_EQ(slab.pages(), 1u);
  void* again = slab.allocate(kBytes);
  EXPECT_EQ(slab.pages(), 1u);
  slab.deallocate(again);
}

// Only the size the slab started with fits; other sizes and over-aligned types do not.
TEST(SlabTest, OnlyItsOwnSizeFits) {
  Slab slab;
  EXPECT_FALSE(slab.fits(Slab::kPageBytes, 8));
  EXPECT_FALSE(slab.fits(64, Slab::kBlockAlign * 2));
  slab.deallocate(slab.allocate(100));
  EXPECT_TRUE(slab.fits(100, 8));
  EXPECT_FALSE(slab.fits(96, 8));
  EXPECT_FALSE(slab.fits(112, 8));
}

// A shared record made with the allocator lives in the slab with its counts, and its block goes
// back only when the last weak reference has gone; the slab outlives its owner's reference while
// a record still needs it.
TEST(SlabTest, SharedRecordsLiveInTheSlab) {
  auto slab = std::make_shared<Slab>();
  std::weak_ptr<Record> weak;
  {
    auto record = std::allocate_shared<Record>(SlabAllocator<Record>(slab), 'x');
    EXPECT_EQ(slab->blocks_in_use(), 1u);
    weak = record;
    auto other = std::allocate_shared<Record>(SlabAllocator<Record>(slab), 'y');
    EXPECT_EQ(slab->blocks_in_use(), 2u);
    EXPECT_EQ(record->bytes[0], 'x');
    EXPECT_EQ(other->bytes[599], 'y');
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(slab->blocks_in_use(), 1u);
  std::weak_ptr<Slab> watch_slab = slab;
  slab.reset();
  EXPECT_FALSE(watch_slab.expired());
  weak.reset();
  EXPECT_TRUE(watch_slab.expired());
}

#if defined(__SANITIZE_ADDRESS__)
// A record used after its block went back is reported, as on the heap.
TEST(SlabDeathTest, AFreedBlockCannotBeTouched) {
  Slab slab;
  auto* block = static_cast<volatile char*>(slab.allocate(64));
  block[8] = 1;
  slab.deallocate(const_cast<char*>(block));
  EXPECT_DEATH(block[8] = 2, "use-after-poison");
}
#endif

}  // namespace
}  // namespace kestro::core
