// The main applet's token-operations table: every slot holds its routine, or is empty, as laid out.
#include <gtest/gtest.h>

#include <cstring>

#include "format5/format5.h"
#include "format5/format_init.h"
#include "token/kvj_token.h"
#include "token/token_identity.h"

namespace {

// Treats the operations table as an array of pointer-sized words and copies out word number slot,
// so with 8-byte pointers slot 2 is read from byte 16. Copying the bytes avoids reading a
// function-pointer member through a pointer of another type. There is no bounds check: slot must
// lie within the table.
const void* slotOf(const TokenOps& ops, int slot) {
  const void* value;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(&ops) + slot * sizeof(void*), sizeof value);
  return value;
}

// Gives a routine of any signature the untyped form that slotOf returns, so that the two can be
// compared. The argument type is deduced from the routine's name, which spares the rows a cast for
// each signature.
template <typename F>
const void* fn(F f) {
  return reinterpret_cast<const void*>(f);
}

// Works in two passes: the listed slots must hold the listed value, then the slots without a row
// must be null. A routine added to the table therefore needs a row here, or the second pass fails.
TEST(TokenOpsTable, EverySlot) {
  struct Row {
    int slot;
    const void* value;
  };
  // The first two rows do not go through fn because they are not routines: slot 0 holds the plain
  // number 1 and slot 1 the address of a data object.
  const Row filled[] = {
      {0, reinterpret_cast<const void*>(uintptr_t{1})},
      {1, &kvjAppletOps},
      {kTokenOpsMatchAtr, fn(kvjMatchAtr)},
      {kTokenOpsInit, fn(kvjInit)},
      {kTokenOpsFinal, fn(kvjFinal)},
      {kTokenOpsLock, fn(kvjLock)},
      {kTokenOpsUnlock, fn(kvjUnlock)},
      {kTokenOpsCheckValidFormat, fn(kvjCheckValidFormat)},
      {kTokenOpsGetPinPresence, fn(kvjGetPinPresenceOp)},
      {kTokenOpsGetSN, fn(kvjGetSN)},
      {kTokenOpsGetVolatileData, fn(kvjGetVolatileDataOp)},
      {kTokenOpsPutVolatileData, fn(kvjPutVolatileDataOp)},
      {kTokenOpsGetTokenTotalMem, fn(kvjGetTokenTotalMem)},
      {kTokenOpsGetTokenFreeMem, fn(kvjGetTokenFreeMem)},
      {kTokenOpsGetTokenHW, fn(cardGetTokenHW)},
      {kTokenOpsGetTokenFW, fn(cardGetTokenFW)},
      {kTokenOpsGetKeyInfo, fn(kvjGetKeyInfo)},
      {kTokenOpsLogout, fn(kvjLogout)},
      {kTokenOpsSignInit, fn(kvjSignInit)},
      {kTokenOpsSignUpdate, fn(kvjSignUpdate)},
      {kTokenOpsSignFinal, fn(kvjSignFinal)},
      {kTokenOpsCryptFinal, fn(kvjCryptFinal)},
      {kTokenOpsUnwrapKey, fn(kvjUnwrapKey)},
      {kTokenOpsRsa2ndAuthLogout, fn(kvjRsa2ndAuthLogout)},
      {kTokenOpsGenerateRandom, fn(cardGenerateRandom)},
      {kTokenOpsGarbageCollection, fn(format5GarbageCollection)},
      {kTokenOpsGetTokenFlag, fn(format5GetTokenFlag)},
      {kTokenOpsDestroyObject, fn(format5DestroyObject)},
      {kTokenOpsReadObjectAttrs, fn(format5ReadObjectAttrs)},
      {kTokenOpsGetObjectSize, fn(format5GetObjectSize)},
      {kTokenOpsFindObjects, fn(format5FindObjects)},
      {kTokenOpsCreateObject, fn(format5CreateObject)},
      {kTokenOpsWriteObject, fn(format5WriteObject)},
      {kTokenOpsGenRsaKeyPair, fn(format5GenRsaKeyPair)},
      {kTokenOpsCheckBrokenPrvKey, fn(format5CheckBrokenPrvKey)},
      {kTokenOpsGenEccKeyPair, fn(format5GenEccKeyPair)},
      {kTokenOpsExecECDH, fn(format5ExecECDH)},
      {kTokenOpsInitPin, fn(format5InitPin)},
      {kTokenOpsSetSoPin, fn(format5SetSoPin)},
      {kTokenOpsSetSoKey, fn(format5SetSoKey)},
      {kTokenOpsSetUserPin, fn(format5SetUserPin)},
      {kTokenOpsLoginSo, fn(format5LoginSo)},
      {kTokenOpsLoginSoKey, fn(format5LoginSoKey)},
      {kTokenOpsLoginUser, fn(format5LoginUser)},
      {kTokenOpsEnsureUserLogin, fn(format5EnsureUserLoginOp)},
      {kTokenOpsEnsureSoLogin, fn(format5EnsureSoLoginOp)},
      {kTokenOpsCheckPinHistory, fn(format5CheckPinHistory)},
      {kTokenOpsSetMustChangePassword, fn(format5SetMustChangePassword)},
      {kTokenOpsLogin2ndAuthPin, fn(format5Login2ndAuthPin)},
      {kTokenOpsUnlockGetChallenge, fn(format5UnlockGetChallenge)},
      {kTokenOpsUnlockComplete, fn(format5UnlockComplete)},
      {kTokenOpsGetFormatCaps, fn(kvjGetFormatCaps)},
      {kTokenOpsInitToken, fn(kvjInitToken)},
  };
  bool seen[75] = {};
  for (const Row& row : filled) {
    // EXPECT rather than ASSERT lets the loop go on, so one run reports all the wrong slots by
    // number.
    EXPECT_EQ(slotOf(kvjTokenOps, row.slot), row.value) << "slot " << row.slot;
    seen[row.slot] = true;
  }
  // Every other slot is empty: either no operation, or one that a later layer provides.
  for (int slot = 0; slot < 75; ++slot) {
    if (!seen[slot]) {
      EXPECT_EQ(slotOf(kvjTokenOps, slot), nullptr) << "slot " << slot;
    }
  }
  // Ties the literal 75 above to the structure: 75 slots of 8 bytes make 600. A member added at
  // the end would escape both loops but changes this size.
  EXPECT_EQ(sizeof(TokenOps), 600u);
}

}  // namespace
