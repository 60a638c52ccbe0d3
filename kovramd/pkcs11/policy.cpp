// Crypto policy and key-size limits.
#include "pkcs11/policy.h"

#include <cstring>
#include <strings.h>

#include "crypto/ecc.h"
#include "pkcs11/ckdefs.h"
#include "pkcs11/object.h"
#include "pkcs11/token.h"
#include "property/property.h"
#include "tool/log.h"

namespace {

constexpr const char* kModule = "PKCS11.policy";
// Stands in for the setting value "Obsolete". Its items show the rule shapes: "DES" fills only the
// algorithm and so bans it, "RSA<1024" adds a minimum size, "ECB" fills only the mode, and
// "RSA-RAW" joins an algorithm and a mode in one rule.
constexpr const char* kObsolete = "MD5, RC2, DES, RSA<1024, GenericSecret<80, RC4<80, ECC<160, ECB, RSA-RAW";

enum Kind { KW_ALL, KW_NONE, KW_ALG, KW_HASH, KW_MODE, KW_OP };

struct Keyword {
  const char* word;
  Kind kind;
  int32_t value;
  int32_t impliedAlgorithm;  // modes that also name an algorithm
};

// The KW_ALG values must equal the POLICY_ALG_ numbers, because rules are compared with what
// policyAlgFromKeyType returns. The bound must match the rows: a row taken out without lowering 35
// would leave a null word for findKeyword to pass to strlen.
constexpr Keyword kKeywords[35] = {
    {"ALL", KW_ALL, 0, 0},         {"NONE", KW_NONE, 0, 0},       {"RSA", KW_ALG, 1, 0},
    {"ECC", KW_ALG, 2, 0},         {"GenericSecret", KW_ALG, 3, 0}, {"DES", KW_ALG, 4, 0},
    {"3DES", KW_ALG, 5, 0},        {"AES", KW_ALG, 6, 0},         {"RC4", KW_ALG, 7, 0},
    {"RC2", KW_ALG, 8, 0},         {"MD5", KW_HASH, 2, 0},        {"SHA1", KW_HASH, 3, 0},
    {"SHA2", KW_HASH, 4, 0},       {"ECB", KW_MODE, 1, 0},        {"CBC", KW_MODE, 2, 0},
    {"CTR", KW_MODE, 3, 0},        {"CCM", KW_MODE, 4, 0},        {"RAW", KW_MODE, 5, 1},
    {"PKCS", KW_MODE, 6, 1},       {"PSS", KW_MODE, 8, 1},        {"OAEP", KW_MODE, 7, 1},
    {"MAC", KW_MODE, 10, 0},       {"HMAC", KW_MODE, 9, 3},       {"ECDSA", KW_MODE, 12, 2},
    {"ECDH", KW_MODE, 11, 2},      {"ENCRYPT", KW_OP, 0x1, 0},    {"DECRYPT", KW_OP, 0x2, 0},
    {"SIGN", KW_OP, 0x4, 0},       {"VERIFY", KW_OP, 0x8, 0},     {"WRAP", KW_OP, 0x10, 0},
    {"UNWRAP", KW_OP, 0x20, 0},    {"DIGEST", KW_OP, 0x40, 0},    {"GENERATE", KW_OP, 0x80, 0},
    {"CREATE", KW_OP, 0x100, 0},   {"DERIVE", KW_OP, 0x200, 0},
};

struct Limits {
  uint32_t keyType;
  uint32_t minimum;
  uint32_t maximum;
};
// Units follow keySizeInBits: the RSA row means 512 to 2048 bits, the AES row 16 to 32 bytes.
constexpr Limits kBuiltIn[] = {
    {CKK_RSA, 512, 2048}, {CKK_EC, 256, 521}, {CKK_GENERIC_SECRET, 8, 2048}, {CKK_RC4, 8, 128}, {CKK_DES, 8, 8},
    {CKK_DES2, 16, 16},   {CKK_DES3, 24, 24}, {CKK_AES, 16, 32},             {CKK_HOTP, 20, 32},
};

// Built once by policyInit (under the start's lock), read-only afterwards.
CryptoPolicyRule g_rules[POLICY_MAX_RULES];
// Entries of g_rules at or past this count are not rules, even if an earlier parse left values in
// them.
int32_t g_count = 0;
bool (*g_platformEcc)() = nullptr;

bool isAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Cursor over a null-terminated text. The terminator is neither a space nor alphanumeric, so both
// loops stop on it.
struct Parser {
  const char* p;

  void skipSpaces() {
    while (*p == ' ') ++p;
  }
  // The next word (after spaces), or false without moving past anything but the spaces.
  bool word(const char** start, size_t* length) {
    skipSpaces();
    if (!isAlnum(*p)) return false;
    *start = p;
    while (isAlnum(*p)) ++p;
    *length = static_cast<size_t>(p - *start);
    return true;
  }
};

// The word is a slice of the policy text without its own terminator, so the length is compared
// first. That also rules out prefixes: "PKCS1" has five characters and does not match "PKCS",
// while "aes" matches "AES".
const Keyword* findKeyword(const char* start, size_t length) {
  for (const Keyword& k : kKeywords)
    if (std::strlen(k.word) == length && strncasecmp(k.word, start, length) == 0) return &k;
  return nullptr;
}

// Rules past the 64th are dropped silently; the parse goes on.
void keep(const CryptoPolicyRule& rule) {
  if (g_count < POLICY_MAX_RULES) g_rules[g_count++] = rule;
}

bool platformEcc() { return g_platformEcc != nullptr ? g_platformEcc() : cngEccAvailable(); }

}  // namespace

// Words joined by '-' build up one rule, a comma closes it. A later word of the same kind replaces
// the earlier one, so "AES-CBC-CTR" ends with mode 3. Null or empty text leaves no rules.
void policyParse(const char* text) {
  g_count = 0;
  std::memset(g_rules, 0, sizeof(g_rules));
  if (text == nullptr) return;
  Parser parser{text};
  const char* start;
  size_t length;
  if (!parser.word(&start, &length)) return;
  CryptoPolicyRule rule{};
  for (;;) {
    const Keyword* k = findKeyword(start, length);
    if (k == nullptr) {
      // No algorithm number is -1, so an item made only of an unknown word matches no key type
      // instead of turning into a rule of zeros.
      rule.operations = rule.algorithm = rule.mode = rule.hash = -1;
      rule.minSize = 0;
    } else if (k->kind == KW_NONE) {
      // NONE cancels the rules before it and ends the parse, so items after it are not read
      // either.
      g_count = 0;
      return;
    } else if (k->kind == KW_ALL) {
      // ALL also ends the parse: whatever was collected gives way to one rule with zero in every
      // field.
      std::memset(g_rules, 0, sizeof(g_rules));
      g_count = 1;
      return;
    } else if (k->kind == KW_OP) {
      rule.operations = k->value;
    } else if (k->kind == KW_ALG) {
      rule.algorithm = k->value;
    } else if (k->kind == KW_HASH) {
      rule.hash = k->value;
    } else {
      rule.mode = k->value;
      // "PSS" alone therefore gives the same rule as "RSA-PSS", and "HMAC" the same as
      // "GenericSecret-HMAC".
      if (k->impliedAlgorithm != 0) rule.algorithm = k->impliedAlgorithm;
    }
    parser.skipSpaces();
    if (*parser.p == '<') {
      ++parser.p;
      // The digits must follow '<' directly. Without them, or with a size of 0, the parse stops,
      // but the rule read so far is still kept after the loop.
      if (!isDigit(*parser.p)) break;
      // Decimal digits without bound: the value saturates at the largest 32-bit size.
      int64_t value = 0;
      while (isDigit(*parser.p)) {
        value = value * 10 + (*parser.p - '0');
        if (value > INT32_MAX) value = INT32_MAX;
        ++parser.p;
      }
      if (value == 0) break;
      rule.minSize = static_cast<int32_t>(value);
      parser.skipSpaces();
    }
    if (*parser.p == ',') {
      ++parser.p;
      keep(rule);
      rule = CryptoPolicyRule{};
      // After a trailing comma the fresh rule is still empty, so the function returns here rather
      // than keep a rule of zeros.
      if (!parser.word(&start, &length)) return;
    } else if (*parser.p == '-') {
      ++parser.p;
      if (!parser.word(&start, &length)) break;
    } else {
      break;
    }
  }
  keep(rule);
}

void policyInit() {
  void* log = logEnterFunction(kModule, "policyInit", LOG_CAT_DEFAULT);
  logEnterFunctionExecute(log);
  char text[POLICY_TEXT_CAPACITY];
  char setting[PROP_STRING_MAX];
  std::memset(text, 0, sizeof(text));
  std::memset(setting, 0, sizeof(setting));
  if (kvPropGetStr("Disable-Crypto", setting) == RC_OK) {
    setting[PROP_STRING_MAX - 1] = '\0';
    // The only bound on this copy is the setting's length, so PROP_STRING_MAX must not grow beyond
    // POLICY_TEXT_CAPACITY.
    std::memcpy(text, setting, std::strlen(setting) + 1);
  }
  if (strcasecmp(text, "Obsolete") == 0) toolFormat(text, sizeof(text), "%s", kObsolete);
  std::memset(setting, 0, sizeof(setting));
  if (kvPropGetStr("Key-Management-Security", setting) == RC_OK) {
    setting[PROP_STRING_MAX - 1] = '\0';
    if (strcasecmp(setting, "Optimized") == 0 || strcasecmp(setting, "Strict") == 0) {
      for (const char* item : {"unwrap-pkcs1", "unwrap-cbc"}) {
        size_t used = std::strlen(text);
        // The separator is left out for an empty text, since a leading comma would make
        // policyParse find no first word and keep no rules. With "RC4" set, the text becomes "RC4,
        // unwrap-pkcs1, unwrap-cbc".
        toolFormat(text + used, static_cast<int>(sizeof(text) - used), "%s%s", used != 0 ? ", " : "", item);
      }
    }
  }
  logString(log, "policy", text);
  policyParse(text);
  logNumber(log, "rules", static_cast<uint32_t>(g_count));
  logLeaveFunction(log, 0);
}

// Hands out the shared array itself, so a later policyParse changes what the caller sees.
const CryptoPolicyRule* policyRules(int32_t* count) {
  if (count != nullptr) *count = g_count;
  return g_rules;
}

// Both triple-DES key types share one policy algorithm. A result of 0 means the policy has no name
// for the type, and the callers then apply no restriction.
int32_t policyAlgFromKeyType(uint32_t keyType) {
  switch (keyType) {
    case CKK_RSA: return POLICY_ALG_RSA;
    case CKK_EC: return POLICY_ALG_ECC;
    case CKK_GENERIC_SECRET: return POLICY_ALG_GENERIC_SECRET;
    case CKK_RC2: return POLICY_ALG_RC2;
    case CKK_RC4: return POLICY_ALG_RC4;
    case CKK_DES: return POLICY_ALG_DES;
    case CKK_DES2:
    case CKK_DES3: return POLICY_ALG_3DES;
    case CKK_AES: return POLICY_ALG_AES;
    default: return 0;
  }
}

// Only a rule that names the algorithm and nothing else bans it. "DES" refuses CKK_DES here, while
// "RSA<1024" and "RSA-RAW" leave RSA allowed.
bool policyIsAlgAllowed(uint32_t keyType) {
  int32_t alg = policyAlgFromKeyType(keyType);
  if (alg == 0) return true;
  for (int32_t i = 0; i < g_count; ++i) {
    const CryptoPolicyRule& r = g_rules[i];
    if (r.algorithm == alg && r.operations == 0 && r.mode == 0 && r.hash == 0 && r.minSize == 0) return false;
  }
  return true;
}

// The first rule with a size wins, not the strictest: "RSA<1024, RSA<2048" gives 1024. Operation
// and mode of the rule are not considered.
int32_t policyMinKeySize(uint32_t keyType) {
  int32_t alg = policyAlgFromKeyType(keyType);
  if (alg == 0) return 0;
  for (int32_t i = 0; i < g_count; ++i)
    if (g_rules[i].algorithm == alg && g_rules[i].minSize != 0) return g_rules[i].minSize;
  return 0;
}

bool keySizeInBits(uint32_t keyType) {
  return keyType == CKK_RSA || keyType == CKK_EC || keyType == CKK_GENERIC_SECRET || keyType == CKK_RC4;
}

int32_t getKeySizeLimits(PkcsToken* token, PkcsObject* object, uint32_t keyType, KeyInfo* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  // Cleared before the policy check, so a banned key type returns with zero limits. It also leaves
  // step at 0 unless the token fills it in.
  std::memset(info, 0, sizeof(*info));
  if (!policyIsAlgAllowed(keyType)) return CKR_MECHANISM_INVALID;
  info->keyType = keyType;
  for (const Limits& l : kBuiltIn) {
    if (l.keyType == keyType) {
      info->minimum = l.minimum;
      info->maximum = l.maximum;
    }
  }
  // The token is asked unless it is the slotless token, the object has no engine handle, or the token
  // has no key-information operation.
  bool askToken = token != nullptr && !tokenIsSlotless(token) && token->ops != nullptr &&
                  token->ops->getKeyInfo != nullptr && (object == nullptr || object->engineHandle != 0);
  // Without a token to ask, EC depends on the platform's own support, so the built-in EC row alone
  // is not enough.
  if (keyType == CKK_EC && !askToken && !platformEcc()) return CKR_MECHANISM_INVALID;
  if (askToken) {
    uint32_t handle = object != nullptr ? object->engineHandle : 0;
    uint32_t rc = token->ops->getKeyInfo(&token->context, handle, info);
    if (rc != 0) return static_cast<int32_t>(rc);
  }

  int64_t policyMin = policyMinKeySize(keyType);
  // Policy sizes are in bits, so they are rounded up to bytes for the other types: "AES<192" gives
  // (192 + 7) / 8 = 24.
  if (!keySizeInBits(keyType)) policyMin = (policyMin + 7) / 8;
  if (policyMin > static_cast<int64_t>(info->minimum)) {
    int64_t minimum = policyMin;
    if (info->step > 0) {
      // The smallest size the token can make that reaches the policy's minimum.
      int64_t steps = (policyMin - info->minimum + info->step - 1) / info->step;
      minimum = static_cast<int64_t>(info->minimum) + steps * info->step;
    }
    // No permitted size is left. "AES<300" needs 38 bytes, above the built-in maximum of 32.
    if (minimum > static_cast<int64_t>(info->maximum)) return CKR_MECHANISM_INVALID;
    info->minimum = static_cast<uint32_t>(minimum);
  }
  return CKR_OK;
}

int32_t tokenGetKeySizeLimits(PkcsToken* token, uint32_t keyType, KeyInfo* info) {
  return getKeySizeLimits(token, nullptr, keyType, info);
}

// The key type is fixed to RSA whatever the object holds. A null object has no token either, so it
// gets the built-in RSA limits after the policy is applied.
int32_t objectGetKeySizeLimits(PkcsObject* object, KeyInfo* info) {
  return getKeySizeLimits(object != nullptr ? object->token : nullptr, object, CKK_RSA, info);
}

void policyTestSetPlatformEcc(bool (*available)()) { g_platformEcc = available; }
