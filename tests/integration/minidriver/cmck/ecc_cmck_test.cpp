// The certification host's derivations: this program runs under the host's name ("cmck"), where
// derivations on missing agreements move a counter that a later derivation on agreement 1 answers to.
#include <gtest/gtest.h>

#include "../ecc_harness.h"
#include "cmck_counter_rows.h"

namespace {
using namespace ecctest;

class EccCmck : public EccCard {
 protected:
  void SetUp() override {
    EccCard::SetUp();
    ASSERT_TRUE(cmIsCmckHost());
    open("f5");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(login(), 0u);
    ASSERT_TRUE(exchangeKey(0, kP256));
    ASSERT_TRUE(agreeWithPeer(0, kP256, &agreement, &z));
    ASSERT_EQ(agreement, 1);
  }
  DWORD hash(BYTE index, Bytes* out = nullptr) {
    Params none;
    Bytes ignored;
    return derive(index, u"HASH", 0, none.get(), out != nullptr ? out : &ignored);
  }
  BYTE agreement = 0;
  Bytes z;
};

// Rows of missing indexes before the derivation on agreement 1, and whether it is then refused. Each row
// starts from the counter the previous one left: the rows run in order.
TEST_F(EccCmck, MissingThreeThenNinetyFiveRefusesAgreementOne) {
  for (const cmckrows::Row& row : cmckrows::counterRows()) {
    SCOPED_TRACE(testing::Message() << "row with " << row.missing.size() << " missing, refused " << row.refused);
    for (BYTE index : row.missing) EXPECT_EQ(hash(index), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
    Bytes out;
    if (row.refused) {
      EXPECT_EQ(hash(1, &out), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
    } else {
      ASSERT_EQ(hash(1, &out), 0u);
      EXPECT_EQ(out, digest("SHA1", z));
    }
  }
  // Another agreement is never refused; clear the counter for what follows.
  BYTE second = 0;
  Bytes z2;
  ASSERT_TRUE(agreeWithPeer(0, kP256, &second, &z2));
  Bytes out;
  ASSERT_EQ(hash(second, &out), 0u);
  EXPECT_EQ(out, digest("SHA1", z2));
  EXPECT_EQ(hash(200), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
}

// The certification host's unterminated "SHA1" serves as in any host; the list is not written.
TEST_F(EccCmck, AnUnterminatedHashNameServesAndIsNotRewritten) {
  Params params;
  params.add(KDF_HASH_ALGORITHM, utf16("SHA1", false));
  BCryptBufferDesc* list = params.get();
  Bytes derived;
  ASSERT_EQ(derive(agreement, u"HASH", 0, list, &derived), 0u);
  EXPECT_EQ(derived, digest("SHA1", z));
  EXPECT_EQ(list->pBuffers[0].cbBuffer, 8u);
  EXPECT_EQ(params.items[0].second, utf16("SHA1", false));
}

}  // namespace
