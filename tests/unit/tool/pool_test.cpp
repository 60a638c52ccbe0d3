/*
 * Checks an allocator that works inside a caller-supplied region and keeps its state there as a
 * chain of blocks. A block is a 4-byte header and its payload, and together they fill a multiple
 * of 16 bytes. The header holds the payload size, negative while the block is free. Allocation
 * takes the first block that fits and splits off the rest; freeing merges with free neighbours.
 * Callers must pass the same region and size to each call. The random test replays its operations
 * on a simple model and expects the same addresses.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "tool/tool.h"

namespace {
// Shadow model of the block chain: first fit, split, merge with both neighbours.
struct ModelBlock {
  size_t offset;  // of the header
  size_t span;    // header + payload
  bool used;
};

// Keeps the blocks in address order without gaps, so neighbours in the vector are neighbours in
// memory.
struct Model {
  std::vector<ModelBlock> blocks;
  explicit Model(size_t size) { blocks.push_back({0, size & ~size_t{15}, false}); }
  // Offset of the payload, or SIZE_MAX.
  size_t alloc(size_t n) {
    if (n == 0) return SIZE_MAX;
    // Adds the header and rounds up to 16: a request of 12 gives 16, and 13 gives 32.
    size_t span = (n + 4 + 15) & ~size_t{15};
    for (size_t i = 0; i < blocks.size(); ++i) {
      ModelBlock& b = blocks[i];
      if (b.used || b.span < span) continue;
      if (b.span > span) {
        // The insertion may move the vector's storage and leave b dangling, so the code uses
        // blocks[i] from here on.
        blocks.insert(blocks.begin() + static_cast<long>(i) + 1, {b.offset + span, b.span - span, false});
        blocks[i].span = span;
      }
      blocks[i].used = true;
      return blocks[i].offset + 4;
    }
    return SIZE_MAX;
  }
  bool free(size_t payload) {
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i].offset + 4 != payload) continue;
      if (!blocks[i].used) return false;
      blocks[i].used = false;
      // The following block is merged first, as erasing it leaves index i valid. The preceding
      // block then takes over the joined span.
      if (i + 1 < blocks.size() && !blocks[i + 1].used) {
        blocks[i].span += blocks[i + 1].span;
        blocks.erase(blocks.begin() + static_cast<long>(i) + 1);
      }
      if (i > 0 && !blocks[i - 1].used) {
        blocks[i - 1].span += blocks[i].span;
        blocks.erase(blocks.begin() + static_cast<long>(i));
      }
      return true;
    }
    return false;
  }
};

// Headers sit at multiples of 16 from the start, so this alignment keeps them aligned for a 4-byte
// integer; payloads begin 4 bytes later.
struct alignas(16) Region {
  unsigned char bytes[8192];
};
}  // namespace

TEST(Pool, FreshRegionIsOneFreeBlock) {
  Region r;
  poolInit(r.bytes, sizeof r.bytes);
  EXPECT_TRUE(poolIsEmpty(r.bytes, sizeof r.bytes));
  int32_t header;
  std::memcpy(&header, r.bytes, 4);
  EXPECT_EQ(header, -(8192 - 4));
  // The size is rounded down to a multiple of 16.
  poolInit(r.bytes, 1000);
  std::memcpy(&header, r.bytes, 4);
  // 1000 rounds down to 992, and the header leaves 988 bytes of payload.
  EXPECT_EQ(header, -(992 - 4));
  EXPECT_TRUE(poolIsEmpty(r.bytes, 1000));
}

TEST(Pool, EdgeCases) {
  Region r;
  poolInit(r.bytes, sizeof r.bytes);
  EXPECT_EQ(poolAlloc(r.bytes, sizeof r.bytes, 0), nullptr);
  // With its header this needs 8208 bytes after rounding, more than the whole region.
  EXPECT_EQ(poolAlloc(r.bytes, sizeof r.bytes, 8192), nullptr);
  // Freeing null counts as success, unlike the unknown pointers below, which give 0.
  EXPECT_EQ(poolFree(r.bytes, sizeof r.bytes, nullptr), 1);

  auto* a = static_cast<unsigned char*>(poolAlloc(r.bytes, sizeof r.bytes, 12));
  ASSERT_EQ(a, r.bytes + 4);  // 4 + 12 is one grain
  int32_t header;
  std::memcpy(&header, r.bytes, 4);
  EXPECT_EQ(header, 12);
  auto* b = static_cast<unsigned char*>(poolAlloc(r.bytes, sizeof r.bytes, 13));
  ASSERT_EQ(b, r.bytes + 16 + 4);  // 13 rounds up to a 28-byte payload
  std::memcpy(&header, r.bytes + 16, 4);
  EXPECT_EQ(header, 28);
  EXPECT_FALSE(poolIsEmpty(r.bytes, sizeof r.bytes));

  Region other;
  EXPECT_EQ(poolFree(r.bytes, sizeof r.bytes, other.bytes + 4), 0);  // outside the region
  EXPECT_EQ(poolFree(r.bytes, sizeof r.bytes, a + 1), 0);            // not the start of a block
  // The two blocks take 16 and 32 bytes, so the free rest has its header at 48. It is a real
  // block, but not one in use.
  EXPECT_EQ(poolFree(r.bytes, sizeof r.bytes, r.bytes + 48 + 4), 0);  // the start of the free rest
  EXPECT_EQ(poolFree(r.bytes, sizeof r.bytes, a), 1);
  EXPECT_EQ(poolFree(r.bytes, sizeof r.bytes, a), 0);  // already free
  EXPECT_EQ(poolFree(r.bytes, sizeof r.bytes, b), 1);
  EXPECT_TRUE(poolIsEmpty(r.bytes, sizeof r.bytes));
}

TEST(Pool, WholeRegionAndExactFit) {
  Region r;
  poolInit(r.bytes, sizeof r.bytes);
  // The largest possible request uses the region exactly and leaves no rest to split off, so even
  // one byte more is refused.
  void* all = poolAlloc(r.bytes, sizeof r.bytes, 8192 - 4);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(poolAlloc(r.bytes, sizeof r.bytes, 1), nullptr);
  EXPECT_EQ(poolFree(r.bytes, sizeof r.bytes, all), 1);
  EXPECT_TRUE(poolIsEmpty(r.bytes, sizeof r.bytes));
}

TEST(Pool, FreeMergesWithBothNeighbours) {
  Region r;
  poolInit(r.bytes, sizeof r.bytes);
  // Each request of 100 takes 112 bytes with header and rounding, so a, b and c together span 336
  // and can hold 332.
  void* a = poolAlloc(r.bytes, sizeof r.bytes, 100);
  void* b = poolAlloc(r.bytes, sizeof r.bytes, 100);
  void* c = poolAlloc(r.bytes, sizeof r.bytes, 100);
  void* d = poolAlloc(r.bytes, sizeof r.bytes, 100);
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(poolFree(r.bytes, sizeof r.bytes, a), 1);
  EXPECT_EQ(poolFree(r.bytes, sizeof r.bytes, c), 1);
  EXPECT_EQ(poolFree(r.bytes, sizeof r.bytes, b), 1);  // joins a, b and c
  // The joined block takes a request that none of the three alone could.
  void* big = poolAlloc(r.bytes, sizeof r.bytes, 300);
  // The free space behind d could also take 300 bytes, so it is the address that proves the merge:
  // first fit finds the joined block before it.
  EXPECT_EQ(big, a);
  EXPECT_EQ(poolFree(r.bytes, sizeof r.bytes, big), 1);
  EXPECT_EQ(poolFree(r.bytes, sizeof r.bytes, d), 1);
  EXPECT_TRUE(poolIsEmpty(r.bytes, sizeof r.bytes));
}

// Random allocations and frees checked against the shadow model: same addresses, no overlap, payloads
// intact, and an empty region once everything is freed.
TEST(Pool, ModelRandomOperations) {
  const unsigned seed = 7013u;
  std::mt19937 rng(seed);
  Region r;
  // 8187 bytes, of which the pool and the model both use 8176.
  const size_t size = sizeof r.bytes - 5;  // not a multiple of 16
  poolInit(r.bytes, size);
  Model model(size);
  struct Live {
    unsigned char* p;
    size_t n;
    unsigned char fill;
  };
  std::vector<Live> live;
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
    // Allocates in about 55 of 100 steps, so the region tends to fill up and refusals occur too.
    // With nothing live it must allocate, since the other branch takes a remainder by live.size().
    bool doAlloc = live.empty() || rng() % 100 < 55;
    if (doAlloc) {
      // A third of the requests are below 16 bytes, which exercises the rounding limit and the
      // refused size 0.
      size_t n = rng() % 3 == 0 ? rng() % 16 : rng() % 700;
      auto* p = static_cast<unsigned char*>(poolAlloc(r.bytes, size, n));
      size_t expected = model.alloc(n);
      if (expected == SIZE_MAX) {
        ASSERT_EQ(p, nullptr);
        continue;
      }
      ASSERT_EQ(p, r.bytes + expected);
      auto fill = static_cast<unsigned char>(rng());
      std::memset(p, fill, n);
      live.push_back({p, n, fill});
    } else {
      size_t i = rng() % live.size();
      // A changed byte would mean that a header or another payload had overlapped this one.
      for (size_t k = 0; k < live[i].n; ++k) ASSERT_EQ(live[i].p[k], live[i].fill);
      ASSERT_EQ(poolFree(r.bytes, size, live[i].p), 1);
      ASSERT_TRUE(model.free(static_cast<size_t>(live[i].p - r.bytes)));
      live.erase(live.begin() + static_cast<long>(i));
    }
  }
  for (auto& l : live) {
    for (size_t k = 0; k < l.n; ++k) ASSERT_EQ(l.p[k], l.fill) << "seed " << seed;
    ASSERT_EQ(poolFree(r.bytes, size, l.p), 1);
  }
  EXPECT_TRUE(poolIsEmpty(r.bytes, size)) << "seed " << seed;
}
