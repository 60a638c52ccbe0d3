// The fake minidriver's script and call log. They live in libkovra_fakemd_state.so, which both the
// fake (libkovra_fakemd.so) and the test link, so that the test writes the script before a host
// loads the fake and reads the log after the host unloaded it.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kovra/cardmod.h"

namespace fakemd {
struct File {
  std::string directory;  // "" for the root
  std::string name;
  DWORD accessCondition = EveryoneReadUserWriteAc;
  std::vector<uint8_t> content;
  DWORD infoResult = 0;  // CardGetFileInfo
  DWORD readResult = 0;  // CardReadFile
};

struct Container {
  std::vector<uint8_t> signatureKey;
  std::vector<uint8_t> exchangeKey;
  DWORD result = 0;
};

struct Script {
  // Versions CardAcquireContext accepts (bit n: version n); the default takes 4 to 7.
  uint32_t acceptedVersions = 0xF0;
  // Entries left null in the table ("CardGetProperty", "CardEnumFiles", ...).
  std::set<std::string> nullEntries;
  CARD_CAPABILITIES capabilities = {1, TRUE, TRUE};
  CARD_FREE_SPACE_INFO freeSpace = {1, 4096, 3, 4};
  std::vector<File> files;
  // CardEnumFiles with flags 1: the result and, on success, these directory names.
  DWORD enumDirectoriesResult = static_cast<DWORD>(SCARD_E_INVALID_PARAMETER);
  std::vector<std::string> directories;
  // CardEnumFiles of a directory: forced results (else: its files, or SCARD_E_FILE_NOT_FOUND when it
  // has none and is not listed in `directories`).
  std::map<std::string, DWORD> enumResults;
  std::map<unsigned, Container> containers;
  PIN_SET pinList = 0x06;
  DWORD pinListResult = 0;
  PIN_SET authenticatedState = 0;
  DWORD authenticatedStateResult = static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE);
  DWORD authenticatePinResult = 0;
  std::vector<uint8_t> challenge = {1, 2, 3, 4, 5, 6, 7, 8};
  DWORD challengeResult = 0;
  DWORD authenticateChallengeResult = 0;
  DWORD setPropertyResult = 0;
  // An entry that throws a C++ exception ("CardDeleteContext", ...).
  std::string throwingEntry;
  // Calls of the lent callbacks during CardAcquireContext: CspPadData (width 256, a 20-byte hash),
  // `cacheAdds` adds under "tag0", "tag1", ..., and one more add of "tag0" when `duplicateTag`.
  bool callPad = false;
  int cacheAdds = 0;
  bool duplicateTag = false;
};

struct Log {
  std::vector<std::string> calls;       // "Entry arg ..." in order
  std::vector<DWORD> offeredVersions;   // every CardAcquireContext
  int contextsAcquired = 0;
  int contextsDeleted = 0;
  std::vector<uint8_t> padded;          // the block CspPadData handed out
  DWORD padResult = 0xFFFFFFFFu;
  std::vector<DWORD> cacheResults;      // each lent cache call's result
  std::vector<uint8_t> lastResponse;    // CardAuthenticateChallenge's data
  std::vector<uint8_t> lastPin;         // CardAuthenticatePin's data
};

Script& script();
Log& log();
// A fresh script and an empty log.
void reset();
// The calls whose text starts with `prefix`.
int countCalls(const std::string& prefix);
}  // namespace fakemd
