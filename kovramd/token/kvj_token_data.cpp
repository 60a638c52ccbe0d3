// The main applet's own data: GET DATA values (through the public cache), the configuration block, the
// capability block, the token-information file, and the attributes of the token-information object
// that the on-card format does not answer itself.
#include <cstdio>
#include <cstring>

#include "format5/format5.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "token/cardfs.h"
#include "token/kvj_token.h"
#include "token/mvk_token.h"
#include "token/token_identity.h"
#include "property/property.h"
#include "token/token_log.h"
#include "tool/tool.h"

namespace {

// A path of up to four identifiers.
CardPath pathOf(uint16_t a, uint16_t b = 0, uint16_t c = 0, uint16_t d = 0) {
  // The path is zeroed before it is set, and identifiers that the caller leaves out are passed on
  // as 0.
  CardPath path;
  std::memset(&path, 0, sizeof path);
  cardPathSet(&path, a, b, c, d);
  return path;
}

// The first byte of a GET DATA value, -1 when it cannot be read.
int32_t firstDataByte(TokenContext* context, uint8_t mode) {
  uint8_t value[64];
  int32_t length = sizeof value;
  // A failed read and an empty value both give -1, which keeps a real first byte of 0 apart from
  // them. A caller that asks only for a value above 0 treats all three as no.
  if (cardfs_getData(context, mode, value, &length) != 0 || length < 1) return -1;
  return value[0];
}

// A configuration item of exactly `wanted` bytes (any length when 0): its length, or -1.
int32_t cfgItem(TokenContext* context, uint8_t tag, uint8_t* out, int32_t capacity, int32_t wanted = 0) {
  // The length goes in as the capacity and comes back as the item's length. With `wanted` 0 an
  // empty item gives 0 and not -1, so callers that need a byte test for at least 1.
  int32_t length = capacity;
  if (cardfs_getCfgItem(context, tag, out, &length) != 0) return -1;
  if (wanted && length != wanted) return -1;
  return length;
}

}  // namespace

// ---- applet version and OS release ------------------------------------------------------------------

int32_t getAppletVersion(TokenContext* context, uint8_t* version, uint16_t* revision) {
  TokenCall call("getAppletVersion");
  call.execute();
  uint8_t value[32];
  int32_t length = sizeof value;
  // The result is a truth value and not an error code: 0 means no version. The outputs are then
  // left as they were, so callers either test the result or preset their variables.
  if (!context || cardfs_getData(context, 0x11, value, &length) != 0 || length < 4) return call.leave(0);
  if (version) {
    version[0] = value[0];
    version[1] = value[1];
    logNumber(call.log, "version->major", version[0]);
    logNumber(call.log, "version->minor", version[1]);
  }
  // The revision is stored high byte first, unlike the OS release and the init counters: bytes 00
  // 1A give 26.
  if (revision) {
    *revision = static_cast<uint16_t>(value[2] << 8 | value[3]);
    logNumber(call.log, "*revision", *revision);
  }
  return call.leave(1);
}

// Applet 1.8 gives 0x0801 and 2.0 gives 0x0002, so these words can be compared for equality but
// not for newer or older. Order has to be tested on the separate bytes, as kvjGetCapabilityTag
// does.
uint16_t kvjGetAppletMajorMinor(TokenContext* context) {
  uint8_t version[2];
  if (!getAppletVersion(context, version, nullptr)) return 0;
  return static_cast<uint16_t>(version[0] | version[1] << 8);
}

// The result 0 stands both for an unreadable version and for a real revision 0. Code that must
// tell them apart calls getAppletVersion itself.
uint16_t kvjGetAppletRevision(TokenContext* context) {
  uint16_t revision = 0;
  if (!getAppletVersion(context, nullptr, &revision)) return 0;
  return revision;
}

// The word has the minor number in its high byte, so 0x0801 is major 1, minor 8.
bool kvjIsApplet18(TokenContext* context) { return kvjGetAppletMajorMinor(context) == 0x0801; }
// This is also true when the version cannot be read, because the word is then 0.
bool kvjIsNotApplet18(TokenContext* context) { return !kvjIsApplet18(context); }

// The item must be exactly 2 bytes long. Bytes 07 02 give 0x0207, which kvjGetFipsText takes apart
// again into 7 and 2.
uint16_t kvjGetOsRelease(TokenContext* context) {
  uint8_t value[2];
  if (cfgItem(context, 13, value, sizeof value, 2) < 0) return 0;
  return static_cast<uint16_t>(value[0] | value[1] << 8);
}

void kvjReadVersions(TokenContext* context, uint16_t* appletVersion, uint16_t* osRelease) {
  if (appletVersion) *appletVersion = kvjGetAppletMajorMinor(context);
  if (osRelease) *osRelease = kvjGetOsRelease(context);
}

// ---- key kinds, capabilities, features --------------------------------------------------------------

bool kvjIsRsa2048Supported(TokenContext* context) { return firstDataByte(context, 0x17) > 0; }

// The value is searched as a plain list of bytes, so the position of the 9 does not matter. A
// failed read and an empty list both give false.
bool kvjSupportsPkcs1Keys(TokenContext* context) {
  uint8_t kinds[64];
  int32_t length = sizeof kinds;
  if (cardfs_getData(context, 0x12, kinds, &length) != 0) return false;
  return std::memchr(kinds, 9, static_cast<size_t>(length)) != nullptr;
}

// The token counts as formatted when the directory 6666 can be looked up; the information itself
// is dropped. Any failure of the lookup gives false, not just a missing directory.
bool kvjIsFormatted(TokenContext* context) {
  CardPath root = pathOf(0x6666);
  CardFileInfo info;
  return cardfs_getInfo(context, &root, &info) == 0;
}

int32_t kvjGetCapabilityTag(TokenContext* context, uint8_t tag, uint8_t* buffer, int32_t* length) {
  TokenCall call("kvjGetCapabilityTag");
  logNumber(call.log, "tag", tag);
  call.execute();
  // `length` is required even when the caller passes no buffer, because it carries the answer of a
  // length query.
  if (!context || !length) return call.leave(RC_BAD_ARGUMENT);
  // The block exists from applet 1.1 revision 26 on.
  uint8_t version[2];
  uint16_t revision = 0;
  if (!getAppletVersion(context, version, &revision)) return call.leave(CKR_DEVICE_ERROR);
  // The comparison goes major, minor, revision: 1.1.25 is refused, while 1.1.26, 1.2.0 and 2.0.0
  // pass.
  const bool recent = version[0] >= 2 || (version[0] == 1 && version[1] >= 2) ||
                      (version[0] == 1 && version[1] == 1 && revision >= 26);
  if (!recent) return call.leave(CKR_DEVICE_ERROR);
  uint8_t block[128];
  int32_t blockLength = sizeof block;
  int32_t rc = cardfs_getData(context, 0x35, block, &blockLength);
  if (rc) return call.leave(rc);
  // Items are a tag byte, a length byte and the value, one after the other. In the block 04 02 01
  // 41 05 01 03 a search for tag 5 skips 2 + 2 bytes from offset 0 and finds its item at offset 4
  // with the value 03. Fewer than 3 bytes left end the walk, so an empty item at the very end is
  // not looked at.
  for (int32_t at = 0; blockLength - at >= 3;) {
    const int32_t itemLength = block[at + 1];
    // An item that runs past the block ends the walk: nothing beyond the block is read.
    if (itemLength > blockLength - at - 2) break;
    if (block[at] == tag) {
      // The capacity is saved before the item's length overwrites it. The caller therefore learns
      // the needed length from a length query and also from a CKR_BUFFER_TOO_SMALL answer.
      const int32_t capacity = *length;
      *length = itemLength;
      if (!buffer) return call.leave(0);
      if (itemLength > capacity) return call.leave(CKR_BUFFER_TOO_SMALL);
      std::memcpy(buffer, block + at + 2, itemLength);
      return call.leave(0);
    }
    at += 2 + itemLength;
  }
  // An absent tag gives the same code as an applet too old for the block. kvjGetEcKeySize relies
  // on this code to decide whether to try its second tag.
  return call.leave(CKR_DEVICE_ERROR);
}

// The presence of the item is enough, whatever its value. Tag 3, which kvjGetEcKeySize also
// accepts, does not count here.
bool kvjIsEccSupported(TokenContext* context) {
  int32_t length = 0;
  return kvjGetCapabilityTag(context, 4, nullptr, &length) == 0;
}

int32_t kvjGetEcKeySize(TokenContext* context) {
  uint8_t value[64];
  int32_t length = sizeof value;
  int32_t rc = kvjGetCapabilityTag(context, 4, value, &length);
  // Tag 3 is tried when tag 4 is absent, and the length is set back to the full capacity for the
  // second call. Another failure, such as a value that does not fit, ends in 0 without a second
  // try.
  if (rc == CKR_DEVICE_ERROR) {
    length = sizeof value;
    rc = kvjGetCapabilityTag(context, 3, value, &length);
  }
  if (rc || length < 2) return 0;
  // The second byte is compared as a field size in bytes. 521 bits do not fit in 65 bytes (520
  // bits), so that size needs at least 66, while 48 bytes are 384 bits and 32 bytes are 256. A
  // value between two steps gives the smaller size: 65 gives 384.
  if (value[1] > 65) return 521;
  if (value[1] >= 48) return 384;
  if (value[1] >= 32) return 256;
  return 0;
}

// Just the two low bits of the item's first byte are kept, so a byte of 0x06 gives 2. An absent or
// empty item reads as no flags.
uint32_t ctxGetAppletFlags(TokenContext* context) {
  uint8_t value[64];
  int32_t length = sizeof value;
  if (kvjGetCapabilityTag(context, 5, value, &length) != 0 || length < 1) return 0;
  return value[0] & 3;
}

bool ctxAppletFlagsSet(TokenContext* context) { return ctxGetAppletFlags(context) != 0; }
bool ctxAppletFlag2(TokenContext* context) { return (ctxGetAppletFlags(context) & 2) != 0; }

bool ctxIsJavaCard(const TokenContext* context) {
  return context && context->appletOps && context->appletOps->kind == 2;
}

// The map counts only when it holds at least one byte. An empty item is treated like a missing
// one, here and in kvjHasFeature.
bool kvjHasFeatureMap(TokenContext* context) {
  uint8_t map[64];
  return ctxIsJavaCard(context) && cfgItem(context, 0x15, map, sizeof map) >= 1;
}

namespace {
// The reader is one of the tokens' own readers: its name is a product name, or begins with one and a
// blank (pcsc-lite adds " 00 00").
bool ownReaderName(const char* name) {
  static const char* const kProducts[] = {"Mirabor Token JC", "Orvanta Token JC"};
  for (const char* product : kProducts) {
    const size_t n = std::strlen(product);
    // The character after the prefix is checked as well, so a reader whose name runs straight on
    // after a product name, with a digit for instance, does not match.
    if (std::strncmp(name, product, n) == 0 && (name[n] == 0 || name[n] == ' ')) return true;
  }
  return false;
}

uint16_t firmwareWord(TokenContext* context) {
  // Both words start at 0, a value that none of the firmware comparisons below accepts. The
  // product word is fetched because the call gives both, and is then dropped.
  uint16_t product = 0, firmware = 0;
  tokenProductAndFirmware(context, &product, &firmware);
  return firmware;
}
}  // namespace

// Bits are counted from the lowest bit of the first byte: bit 11 is byte 1, mask 0x08, and bit 14
// is byte 1, mask 0x40.
bool kvjHasFeature(TokenContext* context, int32_t bit) {
  uint8_t map[64];
  if (!ctxIsJavaCard(context) || bit < 0) return false;
  const int32_t length = cfgItem(context, 0x15, map, sizeof map);
  if (length >= 1) {
    // Once a map exists it decides alone. A bit beyond its end is absent, and the fallbacks below
    // are not consulted: with a one-byte map, bit 11 is false whatever item 9 says.
    if (bit / 8 >= length) return false;
    return (map[bit / 8] >> (bit % 8)) & 1;
  }
  // No feature map: what the reader and the configuration tell.
  switch (bit) {
    case 3: {
      // The slot name is copied into a buffer one byte longer and ended there, because
      // ownReaderName needs a terminated string and the name may fill its field completely.
      char name[sizeof context->slot.name + 1];
      std::memcpy(name, context->slot.name, sizeof context->slot.name);
      name[sizeof context->slot.name] = 0;
      return ownReaderName(name) || firmwareWord(context) == 0x0620;
    }
    case 4: case 7: case 8: case 15:
      // These four bits share one fallback: the firmware word must be 0x0600 and the configuration
      // word must not be 0.
      return firmwareWord(context) == 0x0600 && tokenReadConfigWord(context) != 0;
    case 11: {
      uint8_t value[1];
      return cfgItem(context, 9, value, sizeof value, 1) == 1 && value[0] != 0;
    }
    // Bits without a fallback, such as 2, 12 and 14, are reported as absent when there is no map.
    default:
      return false;
  }
}

bool kvjIsHmacSha1Supported(TokenContext* context) { return kvjHasFeature(context, 2); }
bool kvjHasDrive(TokenContext* context) { return kvjHasFeature(context, 14); }
bool tokenHasMassStorage(TokenContext* context) { return kvjHasFeature(context, 11); }

// This reads its own configuration item and not the feature map, so it does not depend on the kind
// of applet table.
bool kvjHasCompanion(TokenContext* context) {
  uint8_t value[1];
  return cfgItem(context, 0x11, value, sizeof value, 1) == 1 && value[0] != 0;
}

// ---- FIPS certification -----------------------------------------------------------------------------

int32_t kvjGetFipsText(TokenContext* context, char* out) {
  uint8_t text[260];
  // The text in the configuration block takes precedence; the built-in text below is used only
  // when the item is missing or empty. A null `out` turns the call into a length query.
  const int32_t length = cfgItem(context, 19, text, sizeof text);
  if (length > 0) {
    if (out) std::memcpy(out, text, length);
    return length;
  }
  uint8_t version[2];
  uint16_t revision = 0;
  // The built-in text is limited to applet 1.1 revision 25. No other version gets past this line.
  if (!getAppletVersion(context, version, &revision) || version[0] != 1 || version[1] != 1 || revision != 25)
    return 0;
  const uint16_t release = kvjGetOsRelease(context);
  // The release word is split back into the item's two bytes. First bytes 0x00 and 0x08 pass with
  // any second byte, whereas 7 passes only with 2: 07 02 is accepted and 07 01 is not.
  const uint8_t releaseByte = static_cast<uint8_t>(release), mask = static_cast<uint8_t>(release >> 8);
  if (releaseByte != 0x00 && releaseByte != 0x08 && !(releaseByte == 7 && mask == 2)) return 0;
  static const char kFips[] = "FIPS 140-2";
  if (out) std::memcpy(out, kFips, sizeof kFips - 1);
  // The length is 10, without the terminating zero, just as the text from the configuration item
  // is returned by its bare length.
  return sizeof kFips - 1;
}

bool kvjIsFipsSupported(TokenContext* context) { return kvjGetFipsText(context, nullptr) > 0; }
// The level is not read from the card: it is 2 as soon as there is a certification text, else 0.
int32_t kvjGetFipsLevel(TokenContext* context) { return kvjIsFipsSupported(context) ? 2 : 0; }

// ---- token-information file -------------------------------------------------------------------------

namespace {
// A read failure counts as a byte of 0, so the mode tests built on this cannot tell "off" from
// "unreadable". Where that matters for CC mode, kvjReadCcMode returns the failure.
bool tokenInfoByte(TokenContext* context, int32_t offset) {
  CardPath path = pathOf(0x6666, 0x5000, 0x000A);
  uint8_t value = 0;
  return cardfs_read(context, &path, offset, &value, 1) == 0 && value != 0;
}
}  // namespace

int32_t kvjReadCcMode(TokenContext* context, bool* on) {
  *on = false;
  CardPath path = pathOf(0x6666, 0x5000, 0x000A);
  uint8_t value = 0;
  const int32_t rc = cardfs_read(context, &path, 6, &value, 1);
  // A token without the file (or with a shorter one) is not in CC mode.
  if (rc == RC_NOT_FOUND || rc == RC_BAD_LENGTH) return 0;
  if (rc == 0) *on = value != 0;
  return rc;
}

// This test and the two after it each look at one byte of the same file, at offsets 3, 6 and 7.
// Any value other than 0 means on.
bool kvjIsHmacSha1Enabled(TokenContext* context) { return tokenInfoByte(context, 3); }
bool kvjIsCcMode(TokenContext* context) { return tokenInfoByte(context, 6); }
bool kvjIsRsmMode(TokenContext* context) { return tokenInfoByte(context, 7); }

// ---- configuration-block readers --------------------------------------------------------------------

void tokenGetHwVersion(TokenContext* context, uint8_t out[4]) {
  // The item is read straight into the caller's buffer, so a failed read or a wrong length is
  // overwritten with zeros instead of leaving stray bytes there.
  if (cfgItem(context, 3, out, 4, 4) < 0) std::memset(out, 0, 4);
}

int32_t tokenGetCaseModel(TokenContext* context) {
  uint8_t value[2];
  // The one-byte item 22 has precedence over the two-byte item 6, which is read high byte first:
  // 01 02 gives 258. When neither has its exact length the model is 1.
  if (cfgItem(context, 22, value, 1, 1) == 1) return value[0];
  if (cfgItem(context, 6, value, 2, 2) == 2) return value[0] << 8 | value[1];
  return 1;
}

int32_t tokenGetProductName(TokenContext* context, char* out) {
  uint8_t name[256];
  int32_t length = sizeof name;
  if (cardfs_getCfgItem(context, 7, name, &length) != 0) return 0;
  // The stored name may or may not end with a zero, and the returned length counts exactly one in
  // both cases: five letters give 6 either way. An empty item gives 1, an unreadable one 0.
  const bool terminated = length > 0 && name[length - 1] == 0;
  const int32_t total = terminated ? length : length + 1;
  if (out) {
    // `out` must hold the returned length, which callers get by asking with a null pointer first.
    // The name is read again on the second call.
    std::memcpy(out, name, length);
    if (!terminated) out[length] = 0;
  }
  return total;
}

int32_t tokenGetTokenId(TokenContext* context, uint8_t* out) {
  uint8_t block[256];
  int32_t length = sizeof block;
  if (cardfs_getCfgItem(context, 0, block, &length) != 0) return 0;
  if (out) std::memcpy(out, block, length);
  return length;
}

int32_t tokenGetColor(TokenContext* context) {
  uint8_t value[16];
  // Colour 0 is a valid answer, so a missing colour is -1.
  return cfgItem(context, 5, value, sizeof value) >= 1 ? value[0] : -1;
}

void tokenGetProductionDate(TokenContext* context, uint8_t out[8]) {
  uint8_t value[16];
  std::memset(out, 0, 8);
  // Items longer than 4 bytes are accepted and their first four bytes used. On this and the later
  // early exits the caller keeps the eight zeros set above.
  if (cfgItem(context, 4, value, sizeof value) < 4) return;
  // The first byte is widened to unsigned before the shift, because a byte of 0x80 or more shifted
  // by 24 would not fit in a signed int.
  const uint32_t seconds = static_cast<uint32_t>(value[0]) << 24 | value[1] << 16 | value[2] << 8 | value[3];
  // All bits set is treated as no date and not as a point in time.
  if (seconds == 0xFFFFFFFFu) return;
  // The date is eight characters without a terminator. It is built in a local array so that a
  // failed conversion leaves `out` at zeros.
  char date[8];
  if (dateFromTime(date, static_cast<int64_t>(seconds))) std::memcpy(out, date, 8);
}

bool tokenHasLcd(TokenContext* context) {
  uint8_t value[1];
  return cfgItem(context, 8, value, 1, 1) == 1 && value[0] != 0;
}

// ---- card routines ----------------------------------------------------------------------------------

uint32_t cardGenerateRandom(TokenContext* context, uint8_t* buffer, int32_t length) {
  TokenCall call("cardGenerateRandom", "CardToken");
  logNumber(call.log, "length", static_cast<uint32_t>(length));
  call.execute();
  // Nothing to generate is a success, decided before the pointers are checked, so a null buffer is
  // accepted with length 0.
  if (length <= 0) return static_cast<uint32_t>(call.leave(0));
  if (!context || !buffer || !context->appletOps || !context->appletOps->opGetChallenge)
    return static_cast<uint32_t>(call.leave(RC_BAD_ARGUMENT));
  for (int32_t done = 0; done < length;) {
    // The card is asked for at most 32 bytes at a time: 70 bytes take requests of 32, 32 and 6. If
    // a later request fails, the earlier part of the buffer is already filled, so its content
    // counts only with result 0.
    const int32_t n = length - done < 32 ? length - done : 32;
    const int32_t rc = context->appletOps->opGetChallenge(context, buffer + done, n);
    if (rc) return static_cast<uint32_t>(call.leave(rc));
    done += n;
  }
  return static_cast<uint32_t>(call.leave(0));
}

int32_t cardReadInitCounters(TokenContext* context, uint16_t counters[2]) {
  TokenCall call("cardReadInitCounters", "CardToken");
  call.execute();
  if (!context || !counters) return call.leave(RC_BAD_ARGUMENT);
  // The counters are cleared before the read, so that a caller that goes on after a failure sees
  // zeros and not old values.
  counters[0] = counters[1] = 0;
  CardPath path = pathOf(0x6666, 0x5000, 0xB000, 0x0002);
  uint8_t file[16];
  const int32_t rc = cardfs_read(context, &path, 0, file, sizeof file);
  if (rc) return call.leave(rc);
  // The two counters sit at offsets 12 and 14 of the 16 bytes, low byte first: 09 00 becomes 10.
  // The cast keeps 16 bits, so a stored FF FF wraps round to 0.
  counters[0] = static_cast<uint16_t>((file[12] | file[13] << 8) + 1);
  counters[1] = static_cast<uint16_t>((file[14] | file[15] << 8) + 1);
  logNumber(call.log, "counters[0]", counters[0]);
  logNumber(call.log, "counters[1]", counters[1]);
  return call.leave(0);
}

uint32_t cardFindTokenObject(TokenContext* context, const TokenOps* ops) {
  if (!context || !ops || !ops->findObjects || !ops->readObjectAttrs) return 0;
  AttrTemplate find;
  tmplInit(&find);
  ToolListNode handles;
  listInit(&handles);
  uint32_t found = 0;
  // The list of handles is walked only when both search attributes were added and the search
  // succeeded. Any failure falls through to the clean-up and gives 0.
  if (tmplAddUlong(&find, CKA_CLASS, CKO_HW_FEATURE, nullptr) == 0 &&
      tmplAddUlong(&find, CKA_HW_FEATURE_TYPE, KVCKH_TOKEN_INFO, nullptr) == 0 &&
      ops->findObjects(context, &find, &handles) == 0) {
    for (ToolListNode* node = handles.next; node != &handles && !found; node = node->next) {
      // The list node's value field carries the handle itself, cast to a pointer, and must not be
      // dereferenced.
      const uint32_t handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(
          reinterpret_cast<ToolValueNode*>(node)->value));
      AttrTemplate query;
      tmplInit(&query);
      AttrNode* type = nullptr;
      // Each candidate's feature type is read back before it is accepted. The error mark and the
      // length of 4 are tested before the value is taken as a number. The first handle that passes
      // ends the loop.
      if (tmplAddBuffer(&query, CKA_HW_FEATURE_TYPE, 4, &type) == 0 &&
          ops->readObjectAttrs(context, handle, &query) == 0 && type->error == 0 && type->length == 4 &&
          attrGetUlong(type) == KVCKH_TOKEN_INFO)
        found = handle;
      tmplFree(&query);
    }
  }
  listFreeAll(&handles);
  tmplFree(&find);
  return found;
}

// The object is read only when `inheritSettings` or `rsmOff` is set and a handle is given. With
// object value 7, setting 5 and default 3, inheriting gives 7, `rsmOff` alone gives 5, and neither
// flag also gives 5. Without a setting, `rsmOff` alone gives 7 and neither flag gives 3.
uint32_t cardGetTemplateUlong(TokenContext* context, const TokenOps* ops, int32_t inheritSettings, int32_t rsmOff,
                              AttrTemplate* tmpl, uint32_t attribute, uint32_t handle, const char* setting,
                              uint32_t fallback) {
  AttrNode* given = tmpl ? tFind(tmpl, attribute) : nullptr;
  // A value already in the template wins over everything else and is returned unchanged. A node of
  // length 0 counts as not given and is filled in at the end.
  if (given && given->length > 0) return attrGetUlong(given);
  int configured = 0;
  // A setting counts only when the check reports it and it also reads as a number; otherwise it is
  // treated as not configured.
  const bool hasSetting = setting && kvPropCheckNoDefault(setting) == 0 && kvPropGetInt(setting, &configured) == 0;
  uint32_t value = fallback;
  bool chosen = false;
  if ((inheritSettings || rsmOff) && handle) {
    // Without inheritance a configured setting goes before the object's value. With inheritance
    // the object is asked first, and the setting serves as its substitute when the object gives
    // nothing.
    if (!inheritSettings && hasSetting) {
      value = static_cast<uint32_t>(configured);
      chosen = true;
    } else if (ops && ops->readObjectAttrs) {
      AttrTemplate query;
      tmplInit(&query);
      AttrNode* node = nullptr;
      if (tmplAddBuffer(&query, attribute, 4, &node) == 0 && ops->readObjectAttrs(context, handle, &query) == 0 &&
          node->error == 0 && node->length > 0) {
        value = attrGetUlong(node);
        chosen = true;
      }
      tmplFree(&query);
    }
  }
  if (!chosen && hasSetting) value = static_cast<uint32_t>(configured);
  if (tmpl) {
    // An empty node that is already there is filled in place, so the template does not get a
    // second entry for the same attribute.
    if (given) tmplSetUlong(tmpl, attribute, value);
    else (void)tmplAddUlong(tmpl, attribute, value, nullptr);
  }
  return value;
}

// ---- the token-information object's attributes ---------------------------------------------------

namespace {

// A value that a routine gives by length first (texts and the configuration block).
template <typename Get>
void answerSized(AttrNode* node, Get get) {
  // The getter is called once for the length and again for the bytes, so it must give the same
  // length both times. A length of 0 is still an answer and not an error.
  const int32_t length = get(nullptr);
  if (!node->value) {
    node->length = length;
    node->done = 1;
    return;
  }
  // The needed length is reported together with the error, so the caller can come back with a
  // larger buffer.
  if (node->length < length) {
    attrSetError(node, CKR_BUFFER_TOO_SMALL);
    node->length = length;
    return;
  }
  get(static_cast<uint8_t*>(node->value));
  node->length = length;
  node->done = 1;
}

}  // namespace

int32_t cardReadTokenObjAttr(TokenContext* context, AttrNode* node) {
  TokenCall call("cardReadTokenObjAttr", "CardToken");
  logNumberHex(call.log, "a->type", node ? node->type : 0);
  call.execute();
  if (!node) return call.leave(0);
  switch (node->type) {
    case CKA_CLASS: attrSetUlong(node, CKO_HW_FEATURE); break;
    case CKA_PRIVATE: attrSetUlong(node, 0); break;
    case CKA_MODIFIABLE: attrSetUlong(node, 1); break;
    case CKA_HW_FEATURE_TYPE: attrSetUlong(node, KVCKH_TOKEN_INFO); break;
    case KVCKA_PRODUCT_NAME:
      answerSized(node, [&](uint8_t* out) { return tokenGetProductName(context, reinterpret_cast<char*>(out)); });
      break;
    case KVCKA_MODEL:
      answerSized(node, [&](uint8_t* out) { return tokenGetModelString(context, reinterpret_cast<char*>(out)); });
      break;
    case KVCKA_HW_INTERNAL:
      answerSized(node, [&](uint8_t* out) { return tokenGetTokenId(context, out); });
      break;
    case KVCKA_PRODUCTION_DATE: {
      uint8_t date[8];
      tokenGetProductionDate(context, date);
      attrSetBytes(node, date, sizeof date);
      break;
    }
    case KVCKA_CASE_MODEL: attrSetUlong(node, static_cast<uint32_t>(tokenGetCaseModel(context))); break;
    case KVCKA_HAS_LCD: attrSetUlong(node, tokenHasLcd(context)); break;
    // This tells whether the configuration block holds a colour, not which one. KVCKA_COLOR gives
    // the colour and has a fallback of its own.
    case KVCKA_REAL_COLOR: attrSetUlong(node, tokenGetColor(context) != -1); break;
    case KVCKA_MAY_INIT: attrSetUlong(node, 1); break;
    case KVCKA_MASS_STORAGE_PRESENT: attrSetUlong(node, tokenHasMassStorage(context)); break;
    case KVCKA_KVV_TEMPORARY: attrSetUlong(node, 0); break;
    // The node is left untouched for a type not listed here, so that the caller can still answer
    // it.
    default: return call.leave(0);
  }
  return call.leave(1);
}

namespace {
// The node after an answer: its type, length and error, and the value (nothing of it is secret).
void logAnswer(void* log, const AttrNode* node) {
  logNumberHex(log, "a->type", node->type);
  logNumber(log, "a->length", static_cast<uint32_t>(node->length));
  logNumberHex(log, "a->error", node->error);
  if (node->value && node->error == 0 && node->length > 0) logHexBuffer(log, "a", node->value, node->length);
}
}  // namespace

int32_t kvjReadTokenObjAttr(TokenContext* context, AttrNode* node) {
  TokenCall call("kvjReadTokenObjAttr");
  if (node) {
    logNumberHex(call.log, "a->type", node->type);
    logNumber(call.log, "a->length", static_cast<uint32_t>(node->length));
  }
  call.execute();
  if (!node) return call.leave(0);
  // The common attributes are tried first, and an answer there ends the call, even if it was an
  // error mark such as a buffer too small. The switch below is reached just for types that the
  // common routine does not know.
  if (cardReadTokenObjAttr(context, node)) {
    logAnswer(call.log, node);
    return call.leave(0);
  }
  // CC mode is read from the card only for the attributes that depend on the companion applet, so
  // the others do not cost a file read.
  const bool cc = [&] {
    switch (node->type) {
      case KVCKA_RESERVED_RSA_KEYS_2048: case KVCKA_RESERVED_RSA_KEYS_1024: case KVCKA_UNLOCK_COUNT:
      case KVCKA_UNLOCK_MAX: case KVCKA_RETRY_IMPORT_PIN: case KVCKA_RETRY_IMPORT_PIN_MAX: case KVCKA_RETRY_PUK:
      case KVCKA_RETRY_PUK_MAX:
        return kvjIsCcMode(context);
      default:
        return false;
    }
  }();
  // A companion count that cannot be had gives the value of a token outside Common Criteria mode.
  auto companion = [&](int32_t value, int32_t otherwise) { return cc && value >= 0 ? value : otherwise; };
  // Both paths begin with FFFF, the mark of a companion-applet path that kvjIsCompanionPath tests
  // for.
  CardPath importPin = pathOf(0xFFFF, 0x0006), puk = pathOf(0xFFFF, 0x0002);
  switch (node->type) {
    case KVCKA_FW_REVISION: attrSetUlong(node, tokenCurrentFwBuild(context)); break;
    case KVCKA_TOKEN_ID: {
      // The same four-byte item serves this attribute and KVCKA_CARD_ID. Here it becomes a number,
      // high byte first, so 12 34 56 78 gives 0x12345678; there the raw bytes are returned, or
      // none when the item cannot be had.
      uint8_t id[4];
      attrSetUlong(node, cfgItem(context, 1, id, sizeof id, 4) == 4
                             ? static_cast<uint32_t>(id[0]) << 24 | id[1] << 16 | id[2] << 8 | id[3]
                             : 0);
      break;
    }
    case KVCKA_CARD_ID: {
      uint8_t id[4];
      // The item is read while the arguments are evaluated, so `id` is filled before attrSetBytes
      // runs. With length 0 its unset bytes are not part of the answer.
      attrSetBytes(node, id, cfgItem(context, 1, id, sizeof id, 4) == 4 ? 4 : 0);
      break;
    }
    case KVCKA_CARD_TYPE: attrSetUlong(node, 2); break;
    case KVCKA_CARD_VERSION: {
      uint8_t version[2] = {0, 0};
      if (!getAppletVersion(context, version, nullptr)) version[0] = version[1] = 0;
      attrSetBytes(node, version, 2);
      break;
    }
    case KVCKA_COLOR: {
      int32_t color = tokenGetColor(context);
      if (color == -1) color = format5GetColor(context);
      attrSetUlong(node, static_cast<uint32_t>(color));
      break;
    }
    case KVCKA_FIPS_SUPPORTED: attrSetUlong(node, kvjIsFipsSupported(context)); break;
    case KVCKA_RSA_2048_SUPPORTED: attrSetUlong(node, kvjIsRsa2048Supported(context)); break;
    case KVCKA_HMAC_SHA1: attrSetUlong(node, kvjIsHmacSha1Enabled(context)); break;
    case KVCKA_HMAC_SHA1_SUPPORTED: attrSetUlong(node, kvjIsHmacSha1Supported(context)); break;
    case KVCKA_FORMAT_VERSION: attrSetUlong(node, 5); break;
    case KVCKA_OS_NAME: {
      char name[30];
      uint8_t version[2];
      uint16_t revision = 0;
      // Without a readable version the answer is an empty text, which is just its terminating
      // zero.
      int32_t length = 1;
      name[0] = 0;
      if (getAppletVersion(context, version, &revision))
        length = toolFormat(name, sizeof name, "Kovra Java Applet %d.%d.%d", version[0], version[1], revision) + 1;
      // The text can outgrow the buffer: 18 characters of prefix, 13 for 255.255.65535 and the
      // zero make 32, against 30 bytes. The cap keeps attrSetBytes from reading past `name`.
      if (length > static_cast<int32_t>(sizeof name)) length = sizeof name;
      attrSetBytes(node, name, length);
      break;
    }
    case KVCKA_MINIDRIVER_COMPATIBLE: attrSetUlong(node, 0); break;
    case KVCKA_MASS_STORAGE_SECURED: attrSetUlong(node, kvjHasFeature(context, 12)); break;
    case KVCKA_CRYPTO_LOCK_MODE: attrSetUlong(node, 0); break;
    case KVCKA_CRYPTO_LOCK_STATE: attrSetUlong(node, 0); break;
    case KVCKA_OVERRIDE_RETRY_MAX: attrSetUlong(node, 0); break;
    case KVCKA_WAYFAR_VERSION: attrSetUshort(node, tokenReadConfigWord(context)); break;
    case KVCKA_OS_RELEASE_VERSION: attrSetUshort(node, kvjGetOsRelease(context)); break;
    case KVCKA_CARD_REVISION: attrSetUlong(node, kvjGetAppletRevision(context)); break;
    case KVCKA_PIN_TIMEOUT: attrSetUlong(node, 0xFFFFFFFFu); break;
    case KVCKA_FIPS_LEVEL: attrSetUlong(node, static_cast<uint32_t>(kvjGetFipsLevel(context))); break;
    case KVCKA_DERIVE_UNBLOCK_FROM_SO: attrSetUlong(node, 1); break;
    case KVCKA_UNBLOCK_SUPPORTED: attrSetUlong(node, 1); break;
    case KVCKA_FREE_MEMORY: {
      uint8_t value[255];
      int32_t length = sizeof value;
      uint32_t bytes = 0xFFFFFFFFu;
      // Free memory changes as files are written, so this value is fetched with kvj_GET_DATA and
      // not with cardfs_getData as the fixed values are. A failure or a length other than 4 gives
      // 0xFFFFFFFF.
      if (kvj_GET_DATA(context, 0x14, value, &length) == 0 && length == 4)
        bytes = static_cast<uint32_t>(value[0]) << 24 | value[1] << 16 | value[2] << 8 | value[3];
      attrSetUlong(node, bytes);
      break;
    }
    case KVCKA_RESET_PIN_SUPPORTED: attrSetUlong(node, 1); break;
    case KVCKA_CC: attrSetUlong(node, kvjIsCcMode(context)); break;
    case KVCKA_RESERVED_RSA_KEYS_2048:
      // The companion routine is not called outside CC mode. There, and when it returns a negative
      // count, the attribute is -1, that is 0xFFFFFFFF, whereas a count of 0 is passed on as 0.
      attrSetUlong(node, static_cast<uint32_t>(companion(cc ? mvkCountKeyDirs(context, 2048) : -1, -1)));
      break;
    case KVCKA_RESERVED_RSA_KEYS_1024:
      attrSetUlong(node, static_cast<uint32_t>(companion(cc ? mvkCountKeyDirs(context, 1024) : -1, -1)));
      break;
    case KVCKA_UNLOCK_COUNT:
      // The two unlock counts fall back to 0, unlike the key and retry counts around them, which
      // fall back to -1.
      attrSetUlong(node, static_cast<uint32_t>(companion(cc ? mvkGetUnlockCount(context, 0) : -1, 0)));
      break;
    case KVCKA_UNLOCK_MAX:
      attrSetUlong(node, static_cast<uint32_t>(companion(cc ? mvkGetUnlockCount(context, 1) : -1, 0)));
      break;
    case KVCKA_CC_CERTIFIED: {
      uint8_t text[260];
      const int32_t length = cfgItem(context, 20, text, sizeof text);
      attrSetBytes(node, text, length > 0 ? length : 0);
      break;
    }
    case KVCKA_RSM: attrSetUlong(node, kvjIsRsmMode(context)); break;
    case KVCKA_FIPS_CERTIFIED: {
      char text[260];
      // The text is written while the length argument is evaluated, before attrSetBytes runs. The
      // buffer has the 260 bytes that kvjGetFipsText may fill.
      attrSetBytes(node, text, kvjGetFipsText(context, text));
      break;
    }
    case KVCKA_SUPPORT_CCID: attrSetUlong(node, kvjHasFeature(context, 3)); break;
    case KVCKA_SUPPORT_HID: attrSetUlong(node, kvjHasFeature(context, 4)); break;
    case KVCKA_RETRY_IMPORT_PIN:
      attrSetUlong(node, static_cast<uint32_t>(companion(cc ? mvkGetRetryCount(context, &importPin, 0) : -1, -1)));
      break;
    case KVCKA_RETRY_IMPORT_PIN_MAX:
      attrSetUlong(node, static_cast<uint32_t>(companion(cc ? mvkGetRetryCount(context, &importPin, 1) : -1, -1)));
      break;
    case KVCKA_RETRY_PUK:
      attrSetUlong(node, static_cast<uint32_t>(companion(cc ? mvkGetRetryCount(context, &puk, 0) : -1, -1)));
      break;
    case KVCKA_RETRY_PUK_MAX:
      attrSetUlong(node, static_cast<uint32_t>(companion(cc ? mvkGetRetryCount(context, &puk, 1) : -1, -1)));
      break;
    // An unknown type is marked on the node alone. The routine still returns 0, so callers have to
    // look at the node's error and not at the result.
    default: attrSetError(node, CKR_ATTRIBUTE_TYPE_INVALID); break;
  }
  logAnswer(call.log, node);
  return call.leave(0);
}
