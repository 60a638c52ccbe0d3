// PIN quality: the policy rules a new or presented user PIN is checked against before the card sees it.
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <mutex>
#include <vector>

#include "pkcs11/object.h"
#include "pkcs11/token.h"
#include "token/token_ops.h"
#include "tool/log.h"

namespace {
// Checks a PIN against the token's policy and returns one flag per broken rule. The request mask
// chooses the rules; their values are read from the PIN-policy object, and a value that cannot be
// read arrives as 0, which turns its rule off. The PIN is first decoded from UTF-8 to code points,
// so lengths and repeats count characters, not bytes. The final flags are also stored for the
// calling thread.
constexpr const char* kModule = "PKCS11.object";
constexpr uint32_t kToBeChanged = 0x80000;

enum CharClass { kUpper, kLower, kDigit, kSpecial };

// One character-type locale for the whole process, never the process locale; none: every code point from
// 256 on counts as special.
locale_t characterLocale() {
  static locale_t loc = nullptr;
  static std::once_flag once;
  // Runs once per process. A failed creation is not retried, so the classification stays the same
  // for the life of the process.
  std::call_once(once, [] { loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr)); });
  return loc;
}

// Below 256 only ASCII letters and digits have a class of their own: 0xE4 is special although it
// is a letter, while 0x416 is upper case if the locale exists. Digits outside ASCII count as
// special.
CharClass classOf(uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return kUpper;
  if (cp >= 'a' && cp <= 'z') return kLower;
  if (cp >= '0' && cp <= '9') return kDigit;
  if (cp < 256) return kSpecial;
  locale_t loc = characterLocale();
  if (loc == nullptr) return kSpecial;
  if (iswupper_l(static_cast<wint_t>(cp), loc)) return kUpper;
  if (iswlower_l(static_cast<wint_t>(cp), loc)) return kLower;
  return kSpecial;
}

// Code points of UTF-8 bytes; a byte that starts no valid sequence counts as one code point of itself.
std::vector<uint32_t> codePoints(const uint8_t* s, int32_t n) {
  std::vector<uint32_t> out;
  for (int32_t i = 0; i < n;) {
    const uint8_t b = s[i];
    // The lead byte gives the number of continuation bytes, and the mask keeps its payload bits.
    // E2 82 AC: 2, then 0x82, then 0x20AC, one code point.
    const int32_t extra = b >= 0xC2 && b <= 0xDF ? 1 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xF0 && b <= 0xF4 ? 3 : 0;
    uint32_t cp = extra == 3 ? b & 0x07u : extra == 2 ? b & 0x0Fu : extra == 1 ? b & 0x1Fu : b;
    bool ok = i + extra < n;
    for (int32_t k = 1; ok && k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      else cp = cp << 6 | (s[i + k] & 0x3Fu);
    }
    if (!ok) {
      // Only the lead byte is consumed, so the bytes after it are examined anew. A PIN ending in
      // E2 82 yields two code points, 0xE2 and 0x82.
      out.push_back(b);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

// The 0 allowed / 1 forbidden / 2 required rules and the repeats; returns the flags.
uint32_t checkCharacters(void* log, const std::vector<uint32_t>& cps, uint32_t upper, uint32_t lower,
                         uint32_t special, uint32_t numbers, uint32_t maxRepeated, uint32_t mixLevel) {
  uint32_t flags = 0;
  bool seen[4] = {false, false, false, false};
  uint32_t run = 0;
  for (size_t i = 0; i < cps.size(); ++i) {
    // Length of the current run of equal code points. The maximum is the longest run allowed: with
    // 2, "aa" passes and "aaa" is flagged at its third character. The flag test limits the log to
    // the first offence.
    run = i > 0 && cps[i] == cps[i - 1] ? run + 1 : 1;
    if (maxRepeated != 0 && run > maxRepeated && (flags & KVCKF_PIN_MAX_REPEATED) == 0) {
      logNumber(log, "maxRepeated", maxRepeated);
      logNumber(log, "rep", run);
      logOutput(log, "KVCKF_PIN_MAX_REPEATED");
      flags |= KVCKF_PIN_MAX_REPEATED;
    }
    seen[classOf(cps[i])] = true;
  }
  // Number of classes present, 0 to 4. With mix level 3, "abc123" has two and is flagged.
  const uint32_t present = (seen[kUpper] ? 1 : 0) + (seen[kLower] ? 1 : 0) + (seen[kDigit] ? 1 : 0) + (seen[kSpecial] ? 1 : 0);
  if (mixLevel > 0 && mixLevel > present) {
    logNumber(log, "gUpper", seen[kUpper]);
    logNumber(log, "gLower", seen[kLower]);
    logNumber(log, "gNumbers", seen[kDigit]);
    logNumber(log, "gSpecial", seen[kSpecial]);
    logOutput(log, "KVCKF_PIN_MIX_CHARS");
    flags |= KVCKF_PIN_MIX_CHARS;
  }
  // A row fires when the policy value equals `wanted` and its condition holds; the rows for 2
  // therefore store the negated test. With numbers = 2, "abcd" gives KVCKF_PIN_ENFORCE_NUMBERS. An
  // empty PIN breaks every "required" rule.
  struct Rule {
    uint32_t value;
    uint32_t wanted;
    bool seen;
    uint32_t flag;
    const char* name;
  } rules[] = {
      {upper, 1, seen[kUpper], KVCKF_PIN_FORBIDDEN_UPPER_CASE, "KVCKF_PIN_FORBIDDEN_UPPER_CASE"},
      {lower, 1, seen[kLower], KVCKF_PIN_FORBIDDEN_LOWER_CASE, "KVCKF_PIN_FORBIDDEN_LOWER_CASE"},
      {numbers, 1, seen[kDigit], KVCKF_PIN_FORBIDDEN_NUMBERS, "KVCKF_PIN_FORBIDDEN_NUMBERS"},
      {special, 1, seen[kSpecial], KVCKF_PIN_FORBIDDEN_SPECIAL, "KVCKF_PIN_FORBIDDEN_SPECIAL"},
      {upper, 2, !seen[kUpper], KVCKF_PIN_ENFORCE_UPPER_CASE, "KVCKF_PIN_ENFORCE_UPPER_CASE"},
      {lower, 2, !seen[kLower], KVCKF_PIN_ENFORCE_LOWER_CASE, "KVCKF_PIN_ENFORCE_LOWER_CASE"},
      {numbers, 2, !seen[kDigit], KVCKF_PIN_ENFORCE_NUMBERS, "KVCKF_PIN_ENFORCE_NUMBERS"},
      {special, 2, !seen[kSpecial], KVCKF_PIN_ENFORCE_SPECIAL, "KVCKF_PIN_ENFORCE_SPECIAL"},
  };
  for (const Rule& r : rules) {
    if (r.value == r.wanted && r.seen) {
      logOutput(log, r.name);
      flags |= r.flag;
    }
  }
  return flags;
}
}  // namespace

uint32_t pinCheckQuality(PkcsToken* token, const uint8_t* pin, int32_t length, uint32_t request) {
  void* log = logEnterFunctionPlain(kModule, "pinCheckQuality");
  logNumberHex(log, "request", request);
  uint32_t flags = 0;
  // Unusable arguments return 0 before the thread's record is written, so that record keeps its
  // previous flags.
  if (token == nullptr || (pin == nullptr && length > 0) || length < 0) {
    logLeaveFunction(log, 0);
    return 0;
  }
  // Fetched even when not requested, because the minimum-age rule below depends on it. A missing
  // or failing query counts as no change due.
  uint32_t mustChange = 0;
  if (token->ops != nullptr && token->ops->getTokenFlag != nullptr &&
      token->ops->getTokenFlag(&token->context, kToBeChanged, &mustChange) != 0)
    mustChange = 0;
  if ((request & KVCKF_PIN_MUST_CHANGE) != 0 && mustChange != 0) flags |= KVCKF_PIN_MUST_CHANGE;
  // Each call looks the policy object up again, so the rules ask only for the values they need.
  auto value = [&](uint32_t type) { return cmGetPinPolicyValue(token, type); };
  const std::vector<uint32_t> cps = codePoints(pin, length);
  const uint32_t count = static_cast<uint32_t>(cps.size());
  if ((request & KVCKF_PIN_MIN_LEN) != 0 && count < value(KVCKA_PIN_MIN_LEN)) flags |= KVCKF_PIN_MIN_LEN;
  if ((request & KVCKF_PIN_MAX_LEN) != 0) {
    // A maximum that cannot be read (0) turns the rule off instead of refusing every PIN.
    const uint32_t maximum = value(KVCKA_PIN_MAX_LEN);
    if (maximum != 0 && count > maximum) flags |= KVCKF_PIN_MAX_LEN;
  }
  if ((request & KVCKF_PIN_MIX_CHARS) != 0) {
    // This one request bit covers all character rules, including repeats and forbidden or required
    // classes. The mix level counts only while the policy's own mix switch is on.
    const uint32_t mix = value(KVCKA_PIN_MIX_CHARS) != 0 ? value(KVCKA_PIN_MIX_LEVEL) : 0;
    flags |= checkCharacters(log, cps, value(KVCKA_PIN_UPPER_CASE), value(KVCKA_PIN_LOWER_CASE),
                             value(KVCKA_PIN_SPECIAL), value(KVCKA_PIN_NUMBERS), value(KVCKA_PIN_MAX_REPEATED), mix);
  }
  if ((request & (KVCKF_PIN_EXPIRED | KVCKF_PIN_MIN_AGE)) != 0) {
    const uint32_t age = tokenInfoGetUlong(token, KVCKA_USER_PIN_AGE);
    const uint32_t maxAge = value(KVCKA_PIN_MAX_AGE);
    const uint32_t minAge = value(KVCKA_PIN_MIN_AGE);
    // The bounds differ: at maximum age 90 a PIN of age 90 has expired, while at minimum age 5 a
    // PIN of age 5 may be changed and one of age 4 may not. A change that is due lifts the minimum
    // age.
    if ((request & KVCKF_PIN_EXPIRED) != 0 && maxAge != 0 && age >= maxAge) flags |= KVCKF_PIN_EXPIRED;
    if ((request & KVCKF_PIN_MIN_AGE) != 0 && mustChange == 0 && minAge != 0 && age < minAge)
      flags |= KVCKF_PIN_MIN_AGE;
  }
  // Written for an acceptable PIN too, so a 0 replaces the flags of an earlier check on this
  // thread.
  threadSetPinQuality(static_cast<int32_t>(flags));
  logNumberHex(log, "flags", flags);
  logLeaveFunction(log, 0);
  return flags;
}
