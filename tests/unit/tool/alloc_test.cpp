/*
 * Checks that toolAlloc returns null for zero and negative lengths, and that a 100-byte
 * kvAllocateMemory block is writable throughout.
 */
#include <gtest/gtest.h>

#include "tool/tool.h"

TEST(Alloc, RefusesNonPositiveLengths) {
  EXPECT_EQ(toolAlloc(0), nullptr);
  EXPECT_EQ(toolAlloc(-5), nullptr);
  toolFree(nullptr);
}

TEST(Alloc, BlockIsUsableAndFreed) {
  auto* p = static_cast<unsigned char*>(kvAllocateMemory(100));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; ++i) p[i] = static_cast<unsigned char>(i);
  kvFreeMemory(p);
}
