// Answer parsers of the file and key selections (both applets); no exchange, no logging, so that the
// answers fuzz target builds this file alone.
#include "applet/mvk_parse.h"

#include <cstring>

#include "token/cardfs.h"
#include "tool/rc.h"

// Moves *pos past the bytes it reads, even when it then returns false, so a caller has to drop its
// position on failure. The bytes 82 01 00 give a length of 256.
bool berReadLength(const uint8_t* data, int32_t end, int32_t* pos, int32_t* length) {
  if (*pos >= end) return false;
  uint8_t first = data[(*pos)++];
  if (first < 0x80) {
    *length = first;
  } else {
    int32_t bytes = first & 0x7F;
    // A first byte of 80 announces no length bytes and is refused here; the last test keeps the
    // loop below from reading beyond end.
    if (bytes < 1 || bytes > 4 || end - *pos < bytes) return false;
    uint32_t v = 0;
    for (int32_t i = 0; i < bytes; ++i) v = v << 8 | data[(*pos)++];
    // Four bytes can hold up to FFFFFFFF, which would turn negative in the int32_t result.
    if (v > uint32_t(INT32_MAX)) return false;
    *length = int32_t(v);
  }
  // Compares against the room left because *pos + *length could overflow.
  return *length <= end - *pos;
}

int32_t berTlvFind(const uint8_t* data, int32_t length, uint8_t tag, const uint8_t** value, int32_t* valueLength) {
  if (!value || !valueLength || length < 0 || (!data && length > 0)) return RC_BAD_ARGUMENT;
  int32_t pos = 0;
  while (pos < length) {
    uint8_t t = data[pos++];
    int32_t len = 0;
    // Without a valid length the start of the next TLV is unknown, so the search can't go on.
    if (!berReadLength(data, length, &pos, &len)) return RC_NOT_FOUND;
    if (t == tag) {
      *value = data + pos;
      *valueLength = len;
      return RC_OK;
    }
    pos += len;
  }
  return RC_NOT_FOUND;
}

int32_t mvkParseSelectAnswer(const uint8_t* answer, int32_t length, uint16_t id, MvkFileInfo* info) {
  if (!info || length < 0 || (!answer && length > 0)) return RC_BAD_ARGUMENT;
  // Filled locally and copied out at the end, so a refused answer leaves *info untouched.
  MvkFileInfo got;
  std::memset(&got, 0, sizeof got);
  std::memset(got.ac, 0xFF, sizeof got.ac);
  got.id = id;
  if (length < 2) return RC_GENERAL;
  const uint8_t* fcp = answer + 2;
  int32_t fcpLength = length - 2;
  const uint8_t* v = nullptr;
  int32_t n = 0;
  // The length of TLV 86 both bounds the copy and decides the type below, so an answer without it
  // has no usable type.
  if (berTlvFind(fcp, fcpLength, 0x86, &v, &n) != RC_OK || n > 16) return RC_GENERAL;
  std::memcpy(got.ac, v, size_t(n));
  if (n == 8)
    got.type = MVK_TYPE_FILE;
  else if (n == 12)
    got.type = MVK_TYPE_DIR;
  else if (n == 14)
    got.type = MVK_TYPE_OBJECT;
  else
    return RC_GENERAL;
  if (got.type != MVK_TYPE_DIR && berTlvFind(fcp, fcpLength, 0x80, &v, &n) == RC_OK && n == 2)
    got.size = uint16_t(v[0] << 8 | v[1]);
  if (got.type == MVK_TYPE_OBJECT && berTlvFind(fcp, fcpLength, 0x85, &v, &n) == RC_OK) {
    // Each byte packs two counters, high nibble first: 35 gives 3 and 5. Counters whose byte is
    // absent stay 0.
    if (n > 4) {
      got.counter[0] = v[4] >> 4;
      got.counter[1] = v[4] & 0x0F;
    }
    if (n > 5) {
      got.counter[2] = v[5] >> 4;
      got.counter[3] = v[5] & 0x0F;
    }
  }
  *info = got;
  return RC_OK;
}

int32_t mvkParseRsaPublicKey(const uint8_t* answer, int32_t length, uint32_t* exponent, uint8_t* modulus,
                             int32_t* bits) {
  if (!exponent || !modulus || !bits || length < 0 || (!answer && length > 0)) return RC_BAD_ARGUMENT;
  // The outer header is two tag bytes plus the length, taken as two bytes (81 L) up to 256 bytes
  // in total and as three (82 L L) above. The header itself isn't compared.
  int32_t skip = length <= 256 ? 4 : 5;
  if (length < skip) return RC_GENERAL;
  const uint8_t* body = answer + skip;
  int32_t bodyLength = length - skip;
  const uint8_t* v = nullptr;
  int32_t n = 0;
  if (berTlvFind(body, bodyLength, 0x81, &v, &n) != RC_OK || (n != 256 && n != 128)) return RC_GENERAL;
  // The exponent search reuses v and n, so the modulus position and length are kept aside.
  const uint8_t* n81 = v;
  int32_t modulusLength = n;
  if (berTlvFind(body, bodyLength, 0x82, &v, &n) != RC_OK || n < 1) return RC_GENERAL;
  // Leading zero bytes are allowed; the value itself must fit 32 bits.
  uint32_t value = 0;
  for (int32_t i = 0; i < n; ++i) {
    // Tested before the shift, which would otherwise push set bits out of the top; 01 00 01 gives
    // 65537.
    if (value > 0x00FFFFFF) return RC_GENERAL;
    value = value << 8 | v[i];
  }
  std::memcpy(modulus, n81, size_t(modulusLength));
  *exponent = value;
  *bits = modulusLength * 8;
  return RC_OK;
}

// Unlike berTlvFind, returns 1 when found and 0 otherwise, and reads FF as the mark of a two-byte
// length: FF 01 00 is 256.
int32_t kvjApduFindTag(const KvjApdu* apdu, uint8_t tag, int32_t requiredLength, const uint8_t** value,
                       int32_t* length) {
  if (!apdu || apdu->le <= 0) return 0;
  int32_t remaining = apdu->le > APDU_MAX_RESPONSE ? APDU_MAX_RESPONSE : apdu->le;
  const uint8_t* p = apdu->buffer;
  while (remaining >= 2) {
    int32_t header = 2;
    int32_t len = p[1];
    if (len == 0xFF) {
      if (remaining < 4) break;
      len = p[2] << 8 | p[3];
      header = 4;
    }
    if (len > remaining - header) break;
    if (p[0] == tag) {
      // The first match decides: with the wrong length, a later TLV of the same tag isn't tried.
      if (requiredLength && len != requiredLength) return 0;
      if (value) *value = p + header;
      if (length) *length = len;
      return 1;
    }
    p += header + len;
    remaining -= header + len;
  }
  return 0;
}

void kvjParseSelectAnswer(const KvjApdu* apdu, KvjFileInfo* info) {
  if (!apdu || !info) return;
  const uint8_t* v = nullptr;
  int32_t l = 0;
  if (kvjApduFindTag(apdu, 0x01, 1, &v, &l)) info->type = v[0];
  if (kvjApduFindTag(apdu, 0x02, 2, &v, &l)) info->id = static_cast<uint16_t>(v[0] << 8 | v[1]);
  if (kvjApduFindTag(apdu, 0x03, 2, &v, &l)) info->size = static_cast<uint16_t>(v[0] << 8 | v[1]);
  // A list shorter than 8 bytes leaves the remaining conditions as the caller had them.
  if (kvjApduFindTag(apdu, 0x04, 0, &v, &l)) std::memcpy(info->ac, v, l < 8 ? l : 8);
}

void mvkToCardFileInfo(const MvkFileInfo* in, CardFileInfo* out) {
  if (!in || !out) return;
  std::memset(out, 0, sizeof *out);
  out->id = in->id;
  out->size = in->size;
  out->type = in->type == MVK_TYPE_DIR ? 1 : 2;
  std::memset(out->ac, 0xFF, sizeof out->ac);
  if (in->type == MVK_TYPE_FILE) {
    out->ac[0] = in->ac[1];
    out->ac[1] = in->ac[7];
    out->ac[2] = in->ac[3];
  }
  if (in->type == MVK_TYPE_OBJECT) {
    out->retry = in->counter[0];
    out->retryMax = in->counter[1];
    out->unlock = in->counter[2];
    out->unlockMax = in->counter[3];
  }
  // mvkParseSelectAnswer leaves this mark at zero, so it must be set after parsing to show up
  // here.
  out->deactivated = in->type == MVK_TYPE_DIR && in->deactivated ? 1 : 0;
}
