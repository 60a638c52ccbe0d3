/*
 * Checks the registry that ties a category name and a 32-bit handle to an object pointer, and the
 * generator of new handles. The generator returns a value not registered under "PkcsHandle" but
 * does not register it, so the caller has to do that. The registry is shared by the whole process,
 * which is why the tests unregister what they added.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "tool/services.h"
#include "tool/tool.h"

TEST(Handles, RegisterLookupUnregister) {
  int a = 1, b = 2;
  ASSERT_EQ(handleRegister("PkcsToken", 0x1234, &a), RC_OK);
  ASSERT_EQ(handleRegister("PkcsHandle", 0x1234, &b), RC_OK);  // categories are separate
  // A second registration is refused and the first object stays, as the next lookup shows.
  EXPECT_EQ(handleRegister("PkcsToken", 0x1234, &b), RC_EXISTS);
  EXPECT_EQ(handleLookup("PkcsToken", 0x1234), &a);
  EXPECT_EQ(handleLookup("PkcsHandle", 0x1234), &b);
  EXPECT_EQ(handleLookup("PkcsHandle", 0x1235), nullptr);
  // Handles with all 32 bits set format as eight hex digits.
  ASSERT_EQ(handleRegister("PkcsToken", 0xFFFFFFFFu, &b), RC_OK);
  EXPECT_EQ(handleLookup("PkcsToken", 0xFFFFFFFFu), &b);
  handleUnregister("PkcsToken", 0x1234);
  handleUnregister("PkcsHandle", 0x1234);
  handleUnregister("PkcsToken", 0xFFFFFFFFu);
  EXPECT_EQ(handleLookup("PkcsToken", 0x1234), nullptr);
  EXPECT_EQ(handleRegister(nullptr, 1, &a), RC_BAD_ARGUMENT);
}

TEST(Handles, NewHandlesAreUnregisteredAndNotSmall) {
  static int object;
  std::vector<uint32_t> made;
  for (int i = 0; i < 2000; ++i) {
    uint32_t h = handleNew();
    EXPECT_GE(h, 255u);
    EXPECT_EQ(handleLookup("PkcsHandle", h), nullptr);
    // Registering at once makes later rounds skip this handle; a repeated one would fail here with
    // RC_EXISTS.
    ASSERT_EQ(handleRegister("PkcsHandle", h, &object), RC_OK);
    made.push_back(h);
  }
  for (uint32_t h : made) handleUnregister("PkcsHandle", h);
}

// A process draws the same sequence: the first handle is 0x260001; a registered candidate is skipped.
TEST(HandlesDeath, FirstHandleOfAProcess) {
  // The threadsafe style starts the test program anew for the child, so handles drawn by earlier
  // tests do not shift the sequence.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(handleNew() == 0x260001u ? 0 : 1), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        static int object;
        handleRegister("PkcsHandle", 0x260001u, &object);
        uint32_t h = handleNew();
        std::exit(h == ((7719u << 16) | 2u) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}
