// The Format5 tree that a format creates: the DFs, the PIN objects of both roles, the fixed files with
// their first contents, a new cache marker, and the access conditions of 5000, 6666 and the master file.
// The token-information file 000A is written by the pass last (format5CreateTokenInfo).
#include <cstring>

#include "applet/kvj.h"
#include "format5/format5.h"
#include "format5/format_init.h"
#include "kovra/kvcrypto.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "token/cardfs.h"
#include "token/kvj_token.h"
#include "token/token_log.h"
#include "token/token_ops.h"
#include "tool/services.h"
#include "tool/tool.h"

namespace {

constexpr const char* kModule = "JavaAppletToken";
// Operation kinds of the DF conditions that only a format sets.
enum : int32_t { KIND_CREATE = 8, KIND_CREATE_DF = 7, KIND_CREATE_OBJECT = 9, KIND_5 = 5 };

// Falls back to 1, as efType falls back to 2, when the context has no applet operations.
// format5CreateLayout refuses such a context, so within these two passes only efType's fallback
// can matter, through format5CreateTokenInfo, which does not check for them.
uint8_t dfType(const TokenContext* context) { return context->appletOps ? context->appletOps->dfType : 1; }
uint8_t efType(const TokenContext* context) { return context->appletOps ? context->appletOps->efType : 2; }

// Hands out a copy, so a caller may append to it or pass it on without changing the shared fixed
// path. format5InitPaths must have filled the table before.
CardPath pathOf(Format5PathId id) {
  CardPath path{};
  cardPathCopy(&path, format5Path(id));
  return path;
}

CardPath childOf(const CardPath* df, uint16_t id) {
  CardPath path{};
  cardPathCopy(&path, df);
  cardPathAppend(&path, id);
  return path;
}

int32_t createDf(TokenContext* context, Format5PathId id, const uint8_t ac[10]) {
  CardPath path = pathOf(id);
  return cardfs_createFile(context, &path, dfType(context), 0, ac, nullptr, nullptr);
}

void allOf(uint8_t ac[10], uint8_t value) { std::memset(ac, value, 10); }

// A DF whose creation kinds (8 and 7) are free.
void openForCreation(uint8_t ac[10]) {
  acSetNone(ac);
  acSet(ac, KIND_CREATE, AC_ANYONE);
  acSet(ac, KIND_CREATE_DF, AC_ANYONE);
}

int32_t selectPath(TokenContext* context, Format5PathId id) { return cardfs_select(context, format5Path(id)); }

// High byte first: day 20000 (0x4E20) is stored as 4E 20. Bits above the sixteenth are dropped.
void be16(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
}

// The bytes of a template node as a one-byte value (0 when absent).
uint8_t byteOf(const AttrTemplate* tmpl, uint32_t type) {
  // Keeps only the low byte, so a template value of 256 reads as 0, the same as an absent
  // attribute.
  return static_cast<uint8_t>(formatUlong(tmpl, type, 0));
}

int32_t newMarker(TokenContext* context) {
  uint8_t marker[16];
  int32_t rc = kvCryptoRandomGenerate(nullptr, marker, sizeof marker);
  // The set bit guarantees that a marker is never all zero, whatever the generator returned.
  marker[0] |= 0x01;
  if (rc == 0) rc = context->appletOps->putVolatileData(context, marker);
  // The local copies change only once the card has accepted the marker; otherwise this process
  // would hold a value that the card does not. A probing context writes the card's marker but
  // leaves its own copies and markerRenewed alone.
  if (rc == 0 && !context->probe) {
    std::memcpy(context->cacheMarker, marker, 16);
    std::memcpy(context->pubCache.marker, marker, 16);
    std::memcpy(context->prvCache.marker, marker, 16);
    context->markerRenewed = 1;
  }
  kvZeroMemory(marker, sizeof marker);
  return rc;
}

}  // namespace

// Creates file `id` under `df`, readable by anyone, with `writeValue` ruling both writing and kind
// 5; the other kinds stay as acSetNone leaves them. `size` is the file's size and also the length
// of `content`, which may be null to create the file without passing any bytes. A file that needs
// a restricted read, such as the PIN history, cannot be made through here.
int32_t format5CreateFileInDir(TokenContext* context, const CardPath* df, uint16_t id, const uint8_t* content,
                               int32_t size, uint8_t writeValue) {
  uint8_t ac[10];
  acSetNone(ac);
  acSet(ac, AC_KIND_READ, AC_ANYONE);
  acSet(ac, AC_KIND_WRITE, writeValue);
  acSet(ac, KIND_5, writeValue);
  CardPath path = childOf(df, id);
  return cardfs_createFile(context, &path, efType(context), size, ac, nullptr, content);
}

// Each step runs only while rc is 0, so the first failure skips all the rest and becomes the
// result; nothing created before it is removed here. Parents are created before their children,
// and the final conditions of 5000, 6666 and the master file are set only after the tree below
// them is built.
int32_t format5CreateLayout(TokenContext* context, const FormatOptions* options, const FormatRequest* request) {
  TokenCall call("format5CreateLayout", kModule);
  call.execute();
  if (!context || !options || !request || !context->appletOps) return call.leave(CKR_ARGUMENTS_BAD);
  const FormatTemplate& t = request->t;
  const bool oneFactor = request->oneFactor != 0;
  const int32_t iterations = request->iterations;
  const CardPath token = pathOf(F5P_TOKEN_DF);
  uint8_t ac[10];
  int32_t rc = 0;

  // 1-4: the roots and the PIN objects of both roles.
  allOf(ac, AC_ANYONE);
  // 6666 starts with all ten conditions at AC_ANYONE because the PIN objects, 5001 and 5000 still
  // have to be created below it. Step 16 replaces these conditions.
  rc = createDf(context, F5P_ROOT, ac);
  if (rc == 0 && request->soGiven)
    rc = format5CreatePinObjects(context, request->fips, request->cc, request->rsm, 1, t.soRetry, t.soPin,
                                 t.soPinLength, iterations);
  if (rc == 0) {
    allOf(ac, AC_NEVER);
    rc = createDf(context, F5P_PLACEHOLDER, ac);
  }
  if (rc == 0) rc = selectPath(context, F5P_ROOT);
  if (rc == 0) {
    allOf(ac, AC_ANYONE);
    rc = createDf(context, F5P_TOKEN_DF, ac);
  }
  // The user's PIN objects belong under 5000, so they have to wait for that DF, while the
  // administrator's could follow 6666 directly.
  if (rc == 0 && request->userGiven)
    rc = format5CreatePinObjects(context, request->fips, request->cc, request->rsm, 0, t.userRetry, t.userPin,
                                 t.userPinLength, iterations);
  // 5: a new cache marker, so that every other process drops its copy.
  if (rc == 0) rc = newMarker(context);
  // 6: the label.
  if (rc == 0) {
    const AttrNode* label = tFind(&t.tokenObject, CKA_LABEL);
    const uint8_t zero = 0;
    // An absent or empty label still gets a file: one zero byte, which reads back as a label of
    // length 0 because reading stops at the first zero.
    const bool some = label && label->value && label->length > 0;
    rc = format5CreateFileInDir(context, &token, 0x0002, some ? static_cast<const uint8_t*>(label->value) : &zero,
                                some ? label->length : 1, oneFactor ? AC_ANYONE : AC_USER);
  }
  // 7: policy, history, last change, must change, private caching.
  if (rc == 0 && !oneFactor) {
    // An empty policy template leaves out 0003 alone; 0004 to 0007 are still created.
    if (!tmplIsEmpty(&t.pinPolicy)) {
      uint8_t policy[30];
      format5BuildPinPolicy(&t.pinPolicy, policy);
      const uint8_t owner = formatOwnerRule(&t.pinPolicy);
      // This case passes the extra 16-byte block `sm`, for which format5CreateFileInDir has no
      // parameter, so the command is sent directly with the conditions as eight raw bytes.
      // kvj_CREATE_FILE takes an id and no path, hence the selection of 5000 first. The result of
      // the later select is dropped so that rc still tells whether the file was created.
      if (request->rsm && owner == AC_ADMIN) {
        rc = cardfs_select(context, &token);
        uint8_t raw[8] = {0x00, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        uint8_t sm[16] = {};
        sm[8] = 0x23;
        if (rc == 0) rc = kvj_CREATE_FILE(context, efType(context), 0x0003, 30, raw, sm, policy, 30);
        (void)cardfs_select(context, nullptr);
      } else {
        rc = format5CreateFileInDir(context, &token, 0x0003, policy, 30, owner);
      }
    }
    // Built by hand because reading is limited to the user too, and deletion is granted to the
    // user. The file starts with size 0.
    if (rc == 0) {
      acSetNone(ac);
      acSet(ac, AC_KIND_READ, AC_USER);
      acSet(ac, AC_KIND_WRITE, AC_USER);
      acSet(ac, KIND_5, AC_USER);
      acSet(ac, AC_KIND_DELETE, AC_USER);
      CardPath history = pathOf(F5P_PIN_HISTORY);
      rc = cardfs_createFile(context, &history, efType(context), 0, ac, nullptr, nullptr);
    }
    if (rc == 0) {
      uint8_t day[2];
      be16(day, static_cast<uint32_t>(toolDayNumber()));
      rc = format5CreateFileInDir(context, &token, 0x0005, day, 2, AC_USER);
    }
    if (rc == 0) {
      const uint8_t mustChange = t.userMustChange ? 1 : 0;
      rc = format5CreateFileInDir(context, &token, 0x0006, &mustChange, 1, AC_USER);
    }
    if (rc == 0) {
      const uint8_t caching = byteOf(&t.privateCaching, KVCKA_CACHE_PRIVATE);
      rc = format5CreateFileInDir(context, &token, 0x0007, &caching, 1, formatOwnerRule(&t.privateCaching));
    }
  }
  // 8, 9: default key containers, second-authentication mode.
  if (rc == 0) rc = format5CreateFileInDir(context, &token, 0x0008, nullptr, 6, oneFactor ? AC_ANYONE : AC_EITHER);
  if (rc == 0) {
    // The same template supplies both the mode byte and, through formatOwnerRule, who may change
    // it later.
    const uint8_t mode = byteOf(&t.secondAuth, KVCKA_2NDAUTH_CREATE);
    rc = format5CreateFileInDir(context, &token, 0x0009, &mode, 1, formatOwnerRule(&t.secondAuth));
  }
  // 10: the card module's root with its cardcf file.
  if (rc == 0) {
    openForCreation(ac);
    rc = createDf(context, F5P_CARDMOD_ROOT, ac);
  }
  if (rc == 0) {
    // Bytes 2-7 hold the name, 8-11 stay zero, and 12-15 take the low 16 bits of the two counters,
    // low byte first, unlike be16: a counter of 0x0102 is stored as 02 01.
    uint8_t cardcf[16] = {0x00, 0x06, 'c', 'a', 'r', 'd', 'c', 'f', 0, 0, 0, 0};
    cardcf[12] = static_cast<uint8_t>(options->counters[0]);
    cardcf[13] = static_cast<uint8_t>(options->counters[0] >> 8);
    cardcf[14] = static_cast<uint8_t>(options->counters[1]);
    cardcf[15] = static_cast<uint8_t>(options->counters[1] >> 8);
    const CardPath root = pathOf(F5P_CARDMOD_ROOT);
    rc = format5CreateFileInDir(context, &root, 0x0002, cardcf, sizeof cardcf, AC_ANYONE);
  }
  if (rc == 0) rc = selectPath(context, F5P_TOKEN_DF);
  // 11: the iteration count when it is not the default.
  if (rc == 0 && iterations != 999) {
    uint8_t count[4] = {static_cast<uint8_t>(iterations >> 24), static_cast<uint8_t>(iterations >> 16),
                        static_cast<uint8_t>(iterations >> 8), static_cast<uint8_t>(iterations)};
    rc = format5CreateFileInDir(context, &token, 0x000D, count, 4, AC_NEVER);
  }
  // 12: C000 on vendor-OTP applets, through the applet's own command.
  if (rc == 0 && options->vendorOtpApplet) {
    const uint8_t raw[8] = {0x00, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    rc = cardfs_beginWrite(context, &token);
    if (rc == 0) rc = kvj_CREATE_FILE(context, dfType(context), 0xC000, 0, raw, nullptr, nullptr, 0);
    (void)cardfs_select(context, nullptr);
    if (rc == 0) rc = selectPath(context, F5P_TOKEN_DF);
  }
  // 13: the object directory.
  if (rc == 0) {
    openForCreation(ac);
    rc = createDf(context, F5P_OBJECTS, ac);
  }
  // 14: the token DF's conditions.
  if (rc == 0) {
    // Kinds 8 and 7 stay open even with an administrator PIN, because format5CreateTokenInfo still
    // has to add 000A to this DF afterwards. Without that PIN, the write and object-creation kinds
    // keep what acSetNone gave them.
    openForCreation(ac);
    if (request->soGiven) {
      acSet(ac, AC_KIND_WRITE, AC_ADMIN);
      acSet(ac, KIND_CREATE_OBJECT, AC_ADMIN);
    }
    rc = selectPath(context, F5P_TOKEN_DF);
    if (rc == 0) rc = cardfs_setAC(context, &token, ac);
  }
  // 16: the format root's conditions.
  if (rc == 0) {
    openForCreation(ac);
    // Set by array position, not through acSet, and only after openForCreation, which would reset
    // it.
    if (formatGiven(&t.deviceKey, CKA_KEY_TYPE) || options->keepDeviceKeys) ac[7] = AC_ANYONE;
    const CardPath root = pathOf(F5P_ROOT);
    rc = selectPath(context, F5P_ROOT);
    if (rc == 0) rc = cardfs_setAC(context, &root, ac);
  }
  // 17: the master file's conditions, unless the device keys are kept.
  if (rc == 0 && !options->keepDeviceKeys) {
    openForCreation(ac);
    acSet(ac, AC_KIND_DELETE, AC_ANYONE);
    if (options->hidToken || request->cc) ac[1] = 0x34;
    CardPath mf{};
    // A path of length 0 stands for the master file.
    mf.length = 0;
    rc = cardfs_select(context, &mf);
    if (rc == 0) rc = cardfs_setAC(context, &mf, ac);
  }
  return call.leave(rc);
}

// Needs 5000 to exist, so it runs after format5CreateLayout has succeeded.
int32_t format5CreateTokenInfo(TokenContext* context, const FormatRequest* request) {
  TokenCall call("format5CreateTokenInfo", kModule);
  call.execute();
  if (!context || !request) return call.leave(CKR_ARGUMENTS_BAD);
  int major = 0, minor = 0;
  toolGetModuleVersion(&major, &minor, nullptr, nullptr);
  // The order is the file's format: format5CheckValidFormat looks for version 5,
  // format5IsSecureFormat tests byte 1, and format5GetColor takes byte 2 only up to 8, so a larger
  // colour reads back as -1. Byte 1 is the union of three modes, two of which are repeated in
  // bytes 6 and 7: a request with only `cc` set gives 1, 1 and 0 there.
  const uint8_t info[9] = {
      5,
      static_cast<uint8_t>(request->fips || request->cc || request->rsm ? 1 : 0),
      byteOf(&request->t.tokenObject, KVCKA_COLOR),
      static_cast<uint8_t>(request->hmac ? 1 : 0),
      static_cast<uint8_t>(major),
      static_cast<uint8_t>(minor),
      static_cast<uint8_t>(request->cc ? 1 : 0),
      static_cast<uint8_t>(request->rsm ? 1 : 0),
      0x57,
  };
  const CardPath token = pathOf(F5P_TOKEN_DF);
  return call.leave(format5CreateFileInDir(context, &token, 0x000A, info, sizeof info, AC_NEVER));
}
