// Crypto policy: the setting "Disable-Crypto" as a list of rules, read once at the start, and the key-size
// limits of a key type on a token.
#pragma once
#include <cstdint>

#include "token/token_ops.h"

struct PkcsObject;
struct PkcsToken;

struct CryptoPolicyRule {
  int32_t operations;
  int32_t algorithm;
  int32_t mode;
  int32_t hash;
  int32_t minSize;  // bits
};

enum : int32_t { POLICY_MAX_RULES = 64, POLICY_TEXT_CAPACITY = 260 };

// Policy algorithms.
enum : int32_t {
  POLICY_ALG_RSA = 1,
  POLICY_ALG_ECC = 2,
  POLICY_ALG_GENERIC_SECRET = 3,
  POLICY_ALG_DES = 4,
  POLICY_ALG_3DES = 5,
  POLICY_ALG_AES = 6,
  POLICY_ALG_RC4 = 7,
  POLICY_ALG_RC2 = 8,
};

void policyInit();
// Parse a policy text into the process's rule list (what policyInit does with the settings' text).
void policyParse(const char* text);
// The rule list.
const CryptoPolicyRule* policyRules(int32_t* count);
int32_t policyAlgFromKeyType(uint32_t keyType);
bool policyIsAlgAllowed(uint32_t keyType);
// Minimum size in bits that the policy sets for the key type's algorithm, 0 for none.
int32_t policyMinKeySize(uint32_t keyType);
// Sizes of the key type measured in bits (RSA, EC, generic secret, RC4); the others in bytes.
bool keySizeInBits(uint32_t keyType);

int32_t getKeySizeLimits(PkcsToken* token, PkcsObject* object, uint32_t keyType, KeyInfo* info);
int32_t tokenGetKeySizeLimits(PkcsToken* token, uint32_t keyType, KeyInfo* info);
int32_t objectGetKeySizeLimits(PkcsObject* object, KeyInfo* info);

// ---- test hooks ----
// Replaces the platform's EC check (null: cngEccAvailable).
void policyTestSetPlatformEcc(bool (*available)());
