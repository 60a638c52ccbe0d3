/*
 * Builds token format requests for a fixed set of named presets and opens token contexts to work
 * on. fillPreset looks a name up in the table, then writes the label, the PINs and the attributes
 * into the templates of a Request, which owns both the templates and the PIN text its raw
 * structure points to. A Rig is started by rigOpen or rigOpenRefreshed and must be ended by
 * rigClose, which also cleans up after a failed opening.
 */
#include "format_presets.h"

#include <cstring>

#include "kovra/kvcrypto.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "refresh.h"
#include "token/kvj_token.h"
#include "token/kvcache.h"
#include "token/token_ops.h"
#include "tool/protmem.h"

namespace kformat {

Request::Request() {
  std::memset(static_cast<void*>(&t_), 0, sizeof t_);
  for (AttrTemplate* tmpl : {&t_.tokenObject, &t_.reserved, &t_.pinPolicy, &t_.secondAuth, &t_.privateCaching,
                             &t_.currentKey, &t_.newKey, &t_.deviceKey})
    tmplInit(tmpl);
}

// The PIN strings are wiped here because std::string releases its memory without clearing it.
Request::~Request() {
  for (AttrTemplate* tmpl : {&t_.tokenObject, &t_.reserved, &t_.pinPolicy, &t_.secondAuth, &t_.privateCaching,
                             &t_.currentKey, &t_.newKey, &t_.deviceKey})
    tmplFree(tmpl);
  kvZeroMemory(user_.data(), static_cast<int32_t>(user_.size()));
  kvZeroMemory(so_.data(), static_cast<int32_t>(so_.size()));
}

// The structure points into `user_` instead of holding a copy, so the pointer and length must be
// set again whenever the string changes. The retry count is cut to 8 bits.
void Request::setUser(const std::string& pin, int retry) {
  user_ = pin;
  t_.userPin = reinterpret_cast<const uint8_t*>(user_.data());
  t_.userPinLength = static_cast<int32_t>(user_.size());
  t_.userRetry = static_cast<uint8_t>(retry);
}

void Request::setSo(const std::string& passphrase, int retry) {
  so_ = passphrase;
  t_.soPin = reinterpret_cast<const uint8_t*>(so_.data());
  t_.soPinLength = static_cast<int32_t>(so_.size());
  t_.soRetry = static_cast<uint8_t>(retry);
}

void addUlong(AttrTemplate& tmpl, uint32_t type, uint32_t value) { (void)tmplAddUlong(&tmpl, type, value, nullptr); }

// The node is cleared before its value is allocated. With length 0 nothing is copied, so `bytes`
// may then be null.
void addBytes(AttrTemplate& tmpl, uint32_t type, const void* bytes, int32_t length) {
  AttrNode* node = nullptr;
  if (tmplAdd(&tmpl, type, &node) != 0) return;
  attrClear(node);
  if (attrAllocValue(node, length) == 0 && length > 0) std::memcpy(node->value, bytes, static_cast<size_t>(length));
}

void addText(AttrTemplate& tmpl, uint32_t type, const std::string& text) {
  addBytes(tmpl, type, text.data(), static_cast<int32_t>(text.size()));
}

namespace {

// fillPreset branches on these names. A row without a branch of its own, such as "device-keys",
// gets both PINs and the plain policy, so a new row that needs more must be handled there as well.
const std::vector<Preset> kPresets = {
    {"sim", {}, "11000009", "sim"},
    {"plain", {}, "11000001", "plain"},
    {"one-factor", {}, "11000002", "one-factor"},
    {"fips", {"--identity", "v18"}, "11000003", "fips"},
    {"rsm", {}, "11000004", "rsm"},
    {"cc", {"--profile", "companion"}, "11000005", "cc"},
    {"cc-2ndauth", {"--profile", "companion"}, "11000006", "cc-2ndauth"},
    {"device-keys", {"--profile", "device-keys"}, "11000007", "device-keys"},
    {"erase-first", {"--profile", "erase-first"}, "11000008", "erase-first"},
};

// The two PINs of the presets with both roles.
void bothRoles(Request& request) {
  request.setUser("246810", 5);
  request.setSo("plain administrator phrase", 10);
}

void plainPolicy(Request& request) {
  addUlong(request.policy(), CKA_CLASS, CKO_HW_FEATURE);
  addUlong(request.policy(), CKA_HW_FEATURE_TYPE, KVCKH_PIN_POLICY);
  addUlong(request.policy(), CKA_MODIFIABLE, 1);
  // The user PIN from bothRoles has exactly six characters and just meets this minimum.
  addUlong(request.policy(), KVCKA_PIN_MIN_LEN, 6);
  addUlong(request.policy(), KVCKA_PIN_HISTORY_SIZE, 3);
}

}  // namespace

const std::vector<Preset>& presets() { return kPresets; }

// Compares the exact name and returns a pointer into the constant table, or null when the name is
// unknown.
const Preset* findPreset(const std::string& name) {
  for (const Preset& p : kPresets)
    if (p.name == name) return &p;
  return nullptr;
}

bool fillPreset(const std::string& name, Request& request) {
  const Preset* preset = findPreset(name);
  // An unknown name returns before the request is touched.
  if (!preset) return false;
  addText(request.token(), CKA_LABEL, preset->label);
  if (name == "sim") {
    uint8_t pin[256];
    int32_t length = 0;
    // Used only when the configured default PIN cannot be read. Either way the user and the
    // administrator get the same value, with 15 tries each.
    std::string value = "5839146207";
    if (formatConfigRead(FMT_SIM_DEFAULT_PIN, pin, &length) == 0) value.assign(reinterpret_cast<char*>(pin), length);
    // Wiped as soon as the value has been copied out of the buffer.
    kvZeroMemory(pin, sizeof pin);
    request.setUser(value, 15);
    request.setSo(value, 15);
    addUlong(request.token(), KVCKA_FIPS, 0);
    addUlong(request.policy(), CKA_CLASS, CKO_HW_FEATURE);
    addUlong(request.policy(), CKA_HW_FEATURE_TYPE, KVCKH_PIN_POLICY);
    addUlong(request.policy(), KVCKA_PIN_POLICY_TYPE, 1);
    addUlong(request.policy(), KVCKA_PIN_MIN_LEN, 4);
    for (uint32_t type : {KVCKA_PIN_MIX_CHARS, KVCKA_PIN_MAX_AGE, KVCKA_PIN_MIN_AGE, KVCKA_PIN_WARN_PERIOD,
                          KVCKA_PIN_HISTORY_SIZE, KVCKA_PIN_PROXY})
      addUlong(request.policy(), type, 0);
    return true;
  }
  // Returns before the PINs and the policy are set, so this request carries only the label and the
  // one-factor flag.
  if (name == "one-factor") {
    addUlong(request.token(), KVCKA_ONE_FACTOR, 1);
    return true;
  }
  // The administrator phrase set here has 26 bytes, too long for the limit below, so the two "cc"
  // presets replace it with one of 15.
  bothRoles(request);
  // PINs of a token in Common Criteria mode hold at most 16 bytes.
  if (name == "cc" || name == "cc-2ndauth") request.setSo("cc admin phrase", 10);
  plainPolicy(request);
  if (name == "fips") addUlong(request.token(), KVCKA_FIPS, 1);
  if (name == "rsm") addUlong(request.token(), KVCKA_RSM, 1);
  if (name == "cc" || name == "cc-2ndauth") {
    addUlong(request.token(), KVCKA_CC, 1);
    addUlong(request.token(), KVCKA_RESERVED_RSA_KEYS_2048, 3);
    addUlong(request.token(), KVCKA_RESERVED_RSA_KEYS_1024, 1);
    addText(request.token(), KVCKA_IMPORT_PIN, "13572468");
  }
  // The only difference between the two "cc" presets apart from their labels.
  if (name == "cc-2ndauth") addUlong(request.secondAuth(), KVCKA_2NDAUTH_CREATE, 2);
  return true;
}

namespace {
// A context on the slot with the main applet's primitives, initialised.
int32_t rigStart(Rig& rig, SlotDriver* driver, const TokenSlot* slot) {
  std::memset(static_cast<void*>(&rig.context), 0, sizeof rig.context);
  TokenContext& c = rig.context;
  c.driver = driver;
  // Without a slot the context keeps the zeroed one from the memset above.
  if (slot) c.slot = *slot;
  c.appletOps = &kvjAppletOps;
  c.currentPath.length = -1;
  return static_cast<int32_t>(kvjInit(&c));
}
}  // namespace

// Each step runs only if those before it succeeded, so `rc` is the first error. The order matters:
// the serial number must be read before the caches are initialised with it, and the volatile
// marker before their transactions begin.
int32_t rigOpen(Rig& rig, SlotDriver* driver, const TokenSlot* slot) {
  TokenContext& c = rig.context;
  int32_t rc = rigStart(rig, driver, slot);
  if (rc == 0) rc = static_cast<int32_t>(kvjLock(&c));
  char serial[16];
  // Bytes that kvjGetSN leaves unwritten stay blanks.
  std::memset(serial, ' ', sizeof serial);
  if (rc == 0) rc = static_cast<int32_t>(kvjGetSN(&c, serial));
  if (rc == 0) std::memcpy(c.serialNumber, serial, 16);
  uint8_t marker[16] = {};
  if (rc == 0) rc = kvjGetVolatileData(&c, marker);
  // Kept in the context because rigClose ends both transactions with it.
  if (rc == 0) std::memcpy(c.cacheMarker, marker, 16);
  if (rc == 0) rc = kvCacheInit(&c.pubCache, 0, c.serialNumber);
  if (rc == 0) rc = kvCacheInit(&c.prvCache, 0, c.serialNumber);
  if (rc == 0) rc = kvCacheBeginTransaction(&c.pubCache, marker);
  if (rc == 0) rc = kvCacheBeginTransaction(&c.prvCache, marker);
  // Set even after an error, so that rigClose still releases what the completed steps acquired.
  rig.open = true;
  return rc;
}

int32_t rigOpenRefreshed(Rig& rig, SlotDriver* driver, const TokenSlot* slot) {
  int32_t rc = rigStart(rig, driver, slot);
  if (rc == 0) rc = cachetest::refresh(&rig.context);
  rig.open = true;
  // Tells rigClose to end the refreshed call before it closes the caches.
  rig.refreshed = true;
  return rc;
}

// The `open` flag makes a second call do nothing. The transactions end before the caches they
// belong to are freed, and the freed pointers are set to null so the context keeps no stale ones.
void rigClose(Rig& rig) {
  if (!rig.open) return;
  TokenContext& c = rig.context;
  if (rig.refreshed) (void)cachetest::endCall(&c);
  (void)kvCacheEndTransaction(&c.prvCache, c.cacheMarker);
  (void)kvCacheEndTransaction(&c.pubCache, c.cacheMarker);
  kvCacheFree(&c.pubCache);
  kvCacheFree(&c.prvCache);
  for (ProtectedBuffer** secret : {&c.userSecret, &c.adminSecret, &c.secondAuthSecret}) {
    if (*secret) pbFree(*secret);
    *secret = nullptr;
  }
  if (c.recordedApdu) toolFree(c.recordedApdu);
  c.recordedApdu = nullptr;
  rig.open = false;
}

}  // namespace kformat
