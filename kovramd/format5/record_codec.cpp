// Object records of the on-card format at the byte level (see record_codec.h).
#include "format5/record_codec.h"

#include <cstring>

namespace {
// Attribute numbers of the layouts (PKCS#11 and the vendor range).
enum : uint32_t {
  kLabel = 0x003,
  kApplication = 0x010,
  kValue = 0x011,
  kObjectId = 0x012,
  kCertCategory = 0x087,
  kMidpDomain = 0x088,
  kKeyType = 0x100,
  kSubject = 0x101,
  kId = 0x102,
  kSensitive = 0x103,
  kEncrypt = 0x104,
  kDecrypt = 0x105,
  kWrap = 0x106,
  kUnwrap = 0x107,
  kSign = 0x108,
  kSignRecover = 0x109,
  kVerify = 0x10A,
  kVerifyRecover = 0x10B,
  kDerive = 0x10C,
  kStartDate = 0x110,
  kEndDate = 0x111,
  kModulus = 0x120,
  kModulusBits = 0x121,
  kPublicExponent = 0x122,
  kValueLen = 0x161,
  kExtractable = 0x162,
  kLocal = 0x163,
  kNeverExtractable = 0x164,
  kAlwaysSensitive = 0x165,
  kEcParams = 0x180,
  kEcPoint = 0x181,
  kAlwaysAuthenticate = 0x202,
  kWrapWithTrusted = 0x210,
  kWrapTemplate = 0x40000211,
  kUnwrapTemplate = 0x40000212,
  kAllowedMechanisms = 0x40000600,
  kCertArchived = 0x8000000D,
  kCertFname = 0x8000000C,
  kCapiKeyContainer = 0x80001301,
  kCapiKeySignature = 0x80001302,
  kKsp = 0x80001304,
  kAlwaysLoginUser = 0x80001306,
  kMorvekId = 0xFFFF0001,
  kDevkeyId = 0xFFFF0003,
};
constexpr uint32_t kFlags = FORMAT5_FLAG_WORD;

// The order of items is the byte order in the file, and the codec finds an item only by walking
// those before it. Inserting or moving an item therefore changes how stored records read. An item
// appended at the end is filled in by expansion when a record lacks it.
constexpr Format5LayoutItem kKind0[] = {{-1, kLabel}, {-1, kApplication}, {-1, kValue}, {-1, kObjectId}, {0, 0}};
constexpr Format5LayoutItem kKind1[] = {{1, kCertCategory}, {-1, kLabel},      {-1, kId},         {1, kCertArchived},
                                        {-1, kCertFname},   {1, kMidpDomain}, {0, 0}};
constexpr Format5LayoutItem kKind2[] = {{2, kFlags},           {2, kStartDate}, {2, kEndDate},
                                        {-1, kModulus},        {-1, kPublicExponent}, {-1, kLabel},
                                        {-1, kSubject},        {-1, kId},       {-1, kAllowedMechanisms},
                                        {-1, kWrapTemplate},   {0, 0}};
constexpr Format5LayoutItem kKind3[] = {{2, kFlags},         {2, kStartDate},          {2, kEndDate},
                                        {-1, kLabel},        {-1, kSubject},           {-1, kId},
                                        {-1, kCapiKeyContainer}, {-1, kAllowedMechanisms}, {-1, kUnwrapTemplate},
                                        {1, kKsp},           {1, kAlwaysLoginUser},    {2, kMorvekId},
                                        {2, kDevkeyId},      {0, 0}};
constexpr Format5LayoutItem kKind4[] = {{2, kFlags},           {2, kStartDate},     {2, kEndDate},
                                        {1, kKeyType},         {-1, kValue},        {-1, kLabel},
                                        {-1, kId},             {1, kWrapWithTrusted}, {-1, kAllowedMechanisms},
                                        {-1, kWrapTemplate},   {-1, kUnwrapTemplate}, {0, 0}};
// The fixed items ahead of the first variable one also determine this kind's entry in
// format5GuardOffset: here 2 + 2 + 2 = 6. Change both together.
constexpr Format5LayoutItem kKind5[] = {{2, kFlags},          {2, kStartDate}, {2, kEndDate},  {-1, kEcParams},
                                        {-1, kEcPoint},       {-1, kLabel},    {-1, kSubject}, {-1, kId},
                                        {-1, kAllowedMechanisms}, {-1, kWrapTemplate}, {0, 0}};
constexpr Format5LayoutItem kKind6[] = {{2, kFlags},          {2, kStartDate},         {2, kEndDate},
                                        {-1, kEcParams},      {-1, kLabel},            {-1, kSubject},
                                        {-1, kId},            {-1, kAllowedMechanisms}, {-1, kUnwrapTemplate},
                                        {1, kAlwaysLoginUser}, {-1, kCapiKeyContainer}, {0, 0}};
constexpr Format5LayoutItem kKind7[] = {{2, kFlags},          {2, kStartDate},     {2, kEndDate},
                                        {1, kKeyType},        {1, kValueLen},      {-1, kLabel},
                                        {-1, kId},            {1, kWrapWithTrusted}, {-1, kAllowedMechanisms},
                                        {-1, kWrapTemplate},  {-1, kUnwrapTemplate}, {0, 0}};
constexpr const Format5LayoutItem* kLayouts[8] = {kKind0, kKind1, kKind2, kKind3, kKind4, kKind5, kKind6, kKind7};

struct FlagBit {
  uint32_t type;
  uint16_t bit;
};
// Each of the word's 16 bits belongs to one attribute, so the word has no room for another flag.
// No entry has bit 0, which lets format5FlagBit use 0 for "not a flag".
constexpr FlagBit kFlagBits[16] = {
    {kEncrypt, 0x0001},       {kDecrypt, 0x0002},          {kWrap, 0x0004},       {kUnwrap, 0x0008},
    {kSign, 0x0010},          {kVerify, 0x0020},           {kSignRecover, 0x0040}, {kVerifyRecover, 0x0080},
    {kSensitive, 0x0100},     {kAlwaysSensitive, 0x0200},  {kExtractable, 0x0400}, {kNeverExtractable, 0x0800},
    {kLocal, 0x1000},         {kDerive, 0x2000},           {kAlwaysAuthenticate, 0x4000},
    {kCapiKeySignature, 0x8000}};

// A null list or a null item array counts as an empty template. When a type occurs twice, the
// first entry wins.
const Format5Value* findValue(const Format5Values* values, uint32_t type) {
  if (values == nullptr || values->items == nullptr) return nullptr;
  for (int32_t i = 0; i < values->count; ++i) {
    if (values->items[i].type == type) return &values->items[i];
  }
  return nullptr;
}

uint32_t numberOf(const Format5Value* v) {
  if (v == nullptr || v->value == nullptr) return 0;
  if (v->length == 1) return v->value[0] != 0 ? 1 : 0;
  if (v->length == 4) {
    uint32_t n;
    // The value pointer may be unaligned, so the number is copied out rather than read through a
    // cast.
    std::memcpy(&n, v->value, 4);
    return n;
  }
  return 0;
}

// The item at `at` of an expanded record: its whole size (prefix included) and, for a variable item, the
// value's place. False when it does not fit.
bool itemAt(const Format5LayoutItem& item, const uint8_t* record, int32_t length, int32_t at, int32_t* whole,
            int32_t* valueAt, int32_t* valueLength) {
  // Every walk over a record goes through these bounds checks. The outputs are set only on
  // success, and `whole` is what the caller adds to its cursor.
  const int32_t left = length - at;
  if (left < 0) return false;
  if (item.size > 0) {
    if (left < item.size) return false;
    *whole = item.size;
    *valueAt = at;
    *valueLength = item.size;
    return true;
  }
  int32_t n = 0;
  const int32_t prefix = format5GetLength(record + at, left, &n);
  // Comparing with what is left after the prefix avoids adding a stored length to an offset. With
  // 10 bytes left and a one-byte prefix, a value may have at most 9 bytes.
  if (prefix < 0 || n > left - prefix) return false;
  *whole = prefix + n;
  *valueAt = at + prefix;
  *valueLength = n;
  return true;
}

// Stored length of a variable value taken from the template.
int32_t storedLength(uint32_t type, const Format5Value* v) {
  int32_t n = v->value == nullptr || v->length < 0 ? 0 : v->length;
  // Mechanisms are stored as whole 4-byte numbers, so a remainder is dropped: 10 bytes are stored
  // as 8.
  if (type == kAllowedMechanisms) n -= n % 4;
  return n;
}

// The three DES key types share the value 1, so the exact type is not in this byte;
// format5DecodeAttr recovers it from the key length. Types not listed become 0, which decodes as
// 0x10.
uint8_t keyTypeByte(uint32_t keyType) {
  switch (keyType) {
    case 0x1F: return 2;
    case 0x12: return 3;
    case 0x13: case 0x14: case 0x15: return 1;
    default: return 0;
  }
}

// Fixed item from the template.
void encodeFixed(const Format5LayoutItem& item, const Format5Value* v, uint8_t* out) {
  // A value of unusable length gives 0 here, so it is encoded as a zero or false item and not
  // reported as an error.
  const uint32_t n = numberOf(v);
  switch (item.type) {
    case kCertCategory: out[0] = n == 2 ? 2 : 0; return;
    case kMidpDomain: case kValueLen: out[0] = static_cast<uint8_t>(n); return;
    case kKeyType: out[0] = keyTypeByte(n); return;
    case kStartDate: case kEndDate: {
      // Text that is no valid date, an empty one included, is stored as 0xFFFF, which decodes back
      // to an empty date.
      const uint16_t day = format5DateToDay(v->value, v->length);
      out[0] = static_cast<uint8_t>(day >> 8);
      out[1] = static_cast<uint8_t>(day);
      return;
    }
    case kMorvekId: case kDevkeyId:
      out[0] = static_cast<uint8_t>(n >> 8);
      out[1] = static_cast<uint8_t>(n);
      return;
    default: out[0] = n != 0 ? 1 : 0; return;  // the one-byte booleans
  }
}

// Counts in years that start in March, so the leap day falls at the end, and in 400-year eras of
// 146097 days. The constant 719468 moves day 0 to 1970-01-01. For that date y becomes 1969, era is
// 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Encoding shared by the size and the byte routines: `out` null only counts.
int32_t encode(int32_t kind, const uint8_t* old, int32_t oldLength, const Format5Values* values, uint8_t* out,
               int32_t* size) {
  // Creation is signalled by a null `old` with length 0. A non-null `old` of length 0 is treated
  // as a record and fails at its first item, so an empty stored record must be expanded first.
  const Format5LayoutItem* layout = format5KindLayout(kind);
  if (layout == nullptr || size == nullptr || (old == nullptr && oldLength != 0) || oldLength < 0)
    return FORMAT5_DEVICE_ERROR;
  // `at` advances by the old item's size and `put` by the new one's, so the two drift apart as
  // soon as a value changes length.
  int32_t at = 0;     // cursor in the old record
  int64_t put = 0;    // bytes of the new record
  const Format5Value* valueOfValue = findValue(values, kValue);
  for (const Format5LayoutItem* item = layout; item->size != 0; ++item) {
    int32_t whole = 0, valueAt = 0, valueLength = 0;
    const bool haveOld = old != nullptr && itemAt(*item, old, oldLength, at, &whole, &valueAt, &valueLength);
    if (old != nullptr && !haveOld) return FORMAT5_DEVICE_ERROR;  // not expanded
    if (item->type == kFlags) {
      // Starting from the old word keeps the flags the template doesn't mention. On creation
      // unmentioned flags are 0, so the flag word is never the cause of
      // FORMAT5_TEMPLATE_INCOMPLETE.
      uint16_t word = haveOld ? static_cast<uint16_t>(old[at] << 8 | old[at + 1]) : 0;
      for (const FlagBit& f : kFlagBits) {
        const Format5Value* v = findValue(values, f.type);
        if (v == nullptr) continue;
        if (numberOf(v) != 0) word = static_cast<uint16_t>(word | f.bit);
        else word = static_cast<uint16_t>(word & ~f.bit);
      }
      if (out) {
        out[put] = static_cast<uint8_t>(word >> 8);
        out[put + 1] = static_cast<uint8_t>(word);
      }
      put += 2;
    } else {
      const Format5Value* v = findValue(values, item->type);
      if (item->size < 0) {
        if (v != nullptr) {
          const int32_t n = storedLength(item->type, v);
          // The counting pass calls this with a null buffer and gets the same prefix size, which
          // keeps the two passes in step. A value longer than 0xFFFF fails here.
          const int32_t prefix = format5PutLength(out ? out + put : nullptr, n);
          if (prefix < 0) return FORMAT5_DEVICE_ERROR;
          if (out) {
            if (item->type == kAllowedMechanisms) {
              for (int32_t i = 0; i < n; i += 4) {
                uint32_t m;
                std::memcpy(&m, v->value + i, 4);
                // The caller's numbers are in host order; writing them byte by byte makes the
                // stored form little-endian on any host.
                for (int b = 0; b < 4; ++b) out[put + prefix + i + b] = static_cast<uint8_t>(m >> (8 * b));
              }
            } else if (n > 0) {
              std::memcpy(out + put + prefix, v->value, static_cast<size_t>(n));
            }
          }
          put += prefix + n;
        } else if (haveOld) {
          // Prefix and value are copied as they stand, so a short value stored with a three-byte
          // prefix keeps that prefix and the size still matches.
          if (out) std::memcpy(out + put, old + at, static_cast<size_t>(whole));
          put += whole;
        } else {
          return FORMAT5_TEMPLATE_INCOMPLETE;
        }
      } else {
        if (v != nullptr) {
          if (out) encodeFixed(*item, v, out + put);
        } else if (haveOld) {
          if (out) std::memcpy(out + put, old + at, static_cast<size_t>(item->size));
        } else if (item->type == kValueLen) {
          // The length byte can be derived from CKA_VALUE, which is looked up separately because
          // the layout holding this item has no value item. A 32-byte value gives 0x20. With
          // neither attribute in the template, the call fails.
          if (out) out[put] = static_cast<uint8_t>(valueOfValue != nullptr ? storedLength(kValue, valueOfValue) : 0);
          if (valueOfValue == nullptr) return FORMAT5_TEMPLATE_INCOMPLETE;
        } else if (item->type == kMorvekId || item->type == kDevkeyId) {
          // The two references are optional on creation and default to zero, the same bytes
          // expansion gives a record that lacks them.
          if (out) std::memset(out + put, 0, static_cast<size_t>(item->size));
        } else {
          return FORMAT5_TEMPLATE_INCOMPLETE;
        }
        put += item->size;
      }
    }
    if (haveOld) at += whole;
    // The length fields and the file size are 16-bit. `put` is 64-bit, so the sum can't wrap
    // before this test, and testing after each item keeps it small.
    if (put > 0xFFFF) return FORMAT5_DEVICE_ERROR;
  }
  // Bytes after the last layout item are kept unchanged behind the new record, so rewriting a
  // record doesn't lose them.
  if (old != nullptr && at < oldLength) {
    if (out) std::memcpy(out + put, old + at, static_cast<size_t>(oldLength - at));
    put += oldLength - at;
  }
  if (put > 0xFFFF) return FORMAT5_DEVICE_ERROR;
  *size = static_cast<int32_t>(put);
  // `*size` is set only on success. After an error `out` may already hold part of a record.
  return FORMAT5_OK;
}
}  // namespace

// Read as a length prefix, these bytes announce a value of 0xFFFF bytes. Together with the prefix
// that exceeds the largest file the planner accepts, so itemAt refuses the record for as long as
// the guard is in place.
const uint8_t kFormat5Guard[3] = {0xFF, 0xFF, 0xFF};

const Format5LayoutItem* format5KindLayout(int32_t kind) {
  return kind >= 0 && kind < 8 ? kLayouts[kind] : nullptr;
}

int32_t format5PutLength(uint8_t* out, int32_t length) {
  if (length < 0 || length > 0xFFFF) return -1;
  // 0xFF marks the long form and can't serve as a length itself: 254 is stored as FE, 255 as FF 00
  // FF.
  if (length < 0xFF) {
    if (out) out[0] = static_cast<uint8_t>(length);
    return 1;
  }
  if (out) {
    out[0] = 0xFF;
    out[1] = static_cast<uint8_t>(length >> 8);
    out[2] = static_cast<uint8_t>(length);
  }
  return 3;
}

// Only the prefix is checked here; whether the value fits in the record is for the caller to test,
// as itemAt does. The long form is accepted for small lengths too: FF 00 05 gives 5.
int32_t format5GetLength(const uint8_t* bytes, int32_t available, int32_t* length) {
  if (bytes == nullptr || available < 1) return -1;
  if (bytes[0] != 0xFF) {
    if (length) *length = bytes[0];
    return 1;
  }
  if (available < 3) return -1;
  if (length) *length = bytes[1] << 8 | bytes[2];
  return 3;
}

// Claims three available bytes without knowing the real count, so the caller must guarantee them
// whenever the first byte is 0xFF.
int32_t format5GetLengthAny(const uint8_t* bytes, int32_t* length) { return format5GetLength(bytes, 3, length); }

int32_t format5ExpandedSize(const Format5LayoutItem* layout, const uint8_t* record, int32_t length,
                            int32_t* expandedLength) {
  if (layout == nullptr || length < 0 || (record == nullptr && length > 0)) return FORMAT5_DEVICE_ERROR;
  int32_t at = 0;
  int32_t added = 0;
  for (const Format5LayoutItem* item = layout; item->size != 0; ++item) {
    // The record ended exactly between two items, so this and all later items are missing. Each
    // counts as zeros: its full size if fixed, one byte (the prefix of an empty value) if
    // variable. A kind 3 record ending before kKsp grows by 1 + 1 + 2 + 2 = 6.
    if (at == length) {
      added += item->size > 0 ? item->size : 1;
      continue;
    }
    int32_t whole = 0, valueAt = 0, valueLength = 0;
    // A record that ends inside an item is an error, not a shorter older record. Bytes beyond the
    // last item are accepted and stay in the length.
    if (!itemAt(*item, record, length, at, &whole, &valueAt, &valueLength)) return FORMAT5_DEVICE_ERROR;
    at += whole;
  }
  if (expandedLength) *expandedLength = length + added;
  return FORMAT5_OK;
}

// Has no way to report failure: call format5ExpandedSize first, both to check the record and to
// size `out`. On a record that doesn't match, it stops with the expansion incomplete.
void format5ExpandInto(const Format5LayoutItem* layout, const uint8_t* record, int32_t length, uint8_t* out) {
  // memmove allows `record` and `out` to overlap.
  if (out != record && length > 0) std::memmove(out, record, static_cast<size_t>(length));
  int32_t at = 0;
  int32_t end = length;
  for (const Format5LayoutItem* item = layout; item->size != 0; ++item) {
    if (at >= end) {
      const int32_t n = item->size > 0 ? item->size : 1;
      std::memset(out + end, 0, static_cast<size_t>(n));
      end += n;
      // Keeping the cursor at the new end makes every following item take this branch as well.
      at = end;
      continue;
    }
    int32_t whole = 0, valueAt = 0, valueLength = 0;
    if (!itemAt(*item, out, end, at, &whole, &valueAt, &valueLength)) return;
    at += whole;
  }
}

bool format5RecordExpands(const Format5LayoutItem* layout, const uint8_t* record, int32_t length) {
  return format5ExpandedSize(layout, record, length, nullptr) == FORMAT5_OK;
}

int32_t format5RecordSize(int32_t kind, const uint8_t* old, int32_t oldLength, const Format5Values* values,
                          int32_t* size) {
  // Runs the same code as the encoding pass with no output buffer, so both calls agree on the size
  // if given the same arguments.
  return encode(kind, old, oldLength, values, nullptr, size);
}

// `out` must not overlap `old` or the template's values: they are still being read while the new
// record is written, and a longer value would overwrite old items not yet copied.
int32_t format5EncodeRecord(int32_t kind, const uint8_t* old, int32_t oldLength, const Format5Values* values,
                            uint8_t* out, int32_t* outLength) {
  if (out == nullptr) return FORMAT5_DEVICE_ERROR;
  return encode(kind, old, oldLength, values, out, outLength);
}

uint16_t format5FlagBit(uint32_t type) {
  for (const FlagBit& f : kFlagBits) {
    if (f.type == type) return f.bit;
  }
  return 0;
}

bool format5ReadFlagAttr(uint16_t flagWord, uint32_t type, bool* value) {
  const uint16_t bit = format5FlagBit(type);
  if (bit == 0) return false;
  if (value) *value = (flagWord & bit) != 0;
  return true;
}

// Walks the layout until the requested attribute turns up. Expand the record first: an attribute
// missing from the end of an older record otherwise gives FORMAT5_DEVICE_ERROR instead of its
// default.
int32_t format5DecodeAttr(int32_t kind, const uint8_t* record, int32_t length, uint32_t type, Format5Answer* answer) {
  const Format5LayoutItem* layout = format5KindLayout(kind);
  if (layout == nullptr || answer == nullptr || length < 0 || (record == nullptr && length > 0))
    return FORMAT5_DEVICE_ERROR;
  std::memset(answer, 0, sizeof *answer);
  int32_t at = 0;
  for (const Format5LayoutItem* item = layout; item->size != 0; ++item) {
    int32_t whole = 0, valueAt = 0, valueLength = 0;
    if (!itemAt(*item, record, length, at, &whole, &valueAt, &valueLength)) return FORMAT5_DEVICE_ERROR;
    const uint8_t* p = record + valueAt;
    if (item->type == kFlags) {
      bool set = false;
      // The flag word is the first item of kinds 2 to 7, so flags are answered in the first round.
      // Kinds 0 and 1 have none, and a flag asked of them ends as FORMAT5_TYPE_INVALID.
      if (format5ReadFlagAttr(static_cast<uint16_t>(p[0] << 8 | p[1]), type, &set)) {
        answer->kind = FORMAT5_ANSWER_BOOL;
        answer->ulong = set ? 1 : 0;
        return FORMAT5_OK;
      }
    } else if (kind == 2 && type == kModulusBits && item->type == kModulus) {
      answer->kind = FORMAT5_ANSWER_ULONG;
      // Computed from the stored byte count, not from the highest set bit: 256 bytes give 2048.
      answer->ulong = static_cast<uint32_t>(valueLength) * 8;
      return FORMAT5_OK;
    } else if (item->type == type) {
      if (item->size < 0) {
        answer->kind = type == kAllowedMechanisms ? FORMAT5_ANSWER_MECHANISMS : FORMAT5_ANSWER_BYTES;
        // Points into the caller's record, so the answer is usable only while that buffer exists
        // unchanged.
        answer->bytes = p;
        answer->length = type == kAllowedMechanisms ? valueLength - valueLength % 4 : valueLength;
        return FORMAT5_OK;
      }
      answer->kind = FORMAT5_ANSWER_ULONG;
      switch (type) {
        case kCertCategory: answer->ulong = p[0] == 2 ? 2 : 0; break;
        case kMidpDomain: case kValueLen: answer->ulong = p[0]; break;
        case kKeyType: {
          if (p[0] == 2) answer->ulong = 0x1F;
          else if (p[0] == 3) answer->ulong = 0x12;
          else if (p[0] != 1) answer->ulong = 0x10;
          else {
            // DES2 or DES3 by the next item: CKA_VALUE's length (kind 4) or the CKA_VALUE_LEN byte (kind 7).
            int32_t next = -1;
            const int32_t after = at + whole;
            // Looking one item ahead stays within the table, since every list has an end marker.
            // In kind 4 the next item is the value and its prefix gives the length; in kind 7 it
            // is the length byte itself.
            if (item[1].size < 0) {
              int32_t n = 0;
              if (format5GetLength(record + after, length - after, &n) > 0) next = n;
            } else if (item[1].size > 0 && after < length) {
              next = record[after];
            }
            // 16 bytes mean DES2 (0x14) and 24 mean DES3 (0x15); any other length reads as single
            // DES (0x13).
            answer->ulong = next == 16 ? 0x14 : next == 24 ? 0x15 : 0x13;
          }
          break;
        }
        case kStartDate: case kEndDate:
          answer->kind = FORMAT5_ANSWER_BYTES;
          // `bytes` points into this same answer, so a copy of the struct still refers to the
          // original's scratch.
          answer->bytes = answer->scratch;
          answer->length = format5DayToDate(static_cast<uint16_t>(p[0] << 8 | p[1]), answer->scratch) ? 8 : 0;
          break;
        case kMorvekId: case kDevkeyId: answer->ulong = static_cast<uint32_t>(p[0] << 8 | p[1]); break;
        default:
          answer->kind = FORMAT5_ANSWER_BOOL;
          answer->ulong = p[0] != 0 ? 1 : 0;
          break;
      }
      return FORMAT5_OK;
    }
    at += whole;
  }
  return FORMAT5_TYPE_INVALID;
}

uint16_t format5DateToDay(const uint8_t* text, int32_t length) {
  if (text == nullptr || length != 8) return 0xFFFF;
  int64_t f[3] = {0, 0, 0};
  const int widths[3] = {4, 2, 2};
  int32_t at = 0;
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < widths[i]; ++k, ++at) {
      if (text[at] < '0' || text[at] > '9') return 0xFFFF;
      f[i] = f[i] * 10 + (text[at] - '0');
    }
  }
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays.
  if (f[1] < 1 || f[1] > 12 || f[2] < 1) return 0xFFFF;
  const int64_t monthDays = kDays[f[1] - 1] + (f[1] == 2 && isLeap(f[0]) ? 1 : 0);
  if (f[2] > monthDays) return 0xFFFF;
  const int64_t day = daysFromCivil(f[0], f[1], f[2]);
  // 0xFFFF is reserved for "no date", so the last usable day is 0xFFFE; dates before 1970 are
  // negative and give the marker too.
  if (day < 0 || day > 0xFFFE) return 0xFFFF;
  return static_cast<uint16_t>(day);
}

// Reverses daysFromCivil. Day 0 gives z = 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10,
// hence 1970-01-01. For 0xFFFF `out` is left untouched.
bool format5DayToDate(uint16_t day, uint8_t out[8]) {
  if (day == 0xFFFF) return false;
  const int64_t z = static_cast<int64_t>(day) + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  // Removes the leap days before dividing by 365: one per 1460 days, less one per 36524, and one
  // for the last day of the era, which would otherwise count as year 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  const int64_t fields[3] = {y, m, d};
  const int widths[3] = {4, 2, 2};
  int32_t at = 0;
  for (int i = 0; i < 3; ++i) {
    int64_t v = fields[i];
    // Digits are filled from the right, which pads with zeros: month 6 becomes "06".
    for (int k = widths[i] - 1; k >= 0; --k) {
      out[at + k] = static_cast<uint8_t>('0' + v % 10);
      v /= 10;
    }
    at += widths[i];
  }
  return true;
}

int32_t format5GuardOffset(int32_t kind) {
  // Each entry is the sum of the fixed items before the first variable one, such as 2 + 2 + 2 + 1
  // + 1 = 8 for kind 7. A wrong offset would put the guard where it isn't read as a length.
  static const int32_t kOffsets[8] = {0, 1, 6, 6, 7, 6, 6, 8};
  return kind >= 0 && kind < 8 ? kOffsets[kind] : -1;
}

namespace {
// Writes next[from, to) on a file whose bytes (within `to`) are `base`: unguarded for a short span, else
// guard, the rest, and the guard's bytes last.
int32_t planSpan(int32_t kind, const uint8_t* next, int32_t from, int32_t to, Format5Step* steps, int32_t n) {
  if (to <= from) return n;
  const int32_t g = format5GuardOffset(kind);
  if (to - from <= FORMAT5_SPAN_MAX || g < 0 || g + 3 > to) {
    steps[n++] = {FORMAT5_STEP_WRITE, from, to - from, next + from};
    return n;
  }
  // The guard must go first and be removed last, so an interruption in between leaves a record
  // that doesn't parse rather than a mix of old and new. For kind 2 and span 0 to 300: guard at
  // 6-8, then 9-299, then 0-8.
  steps[n++] = {FORMAT5_STEP_WRITE, g, 3, kFormat5Guard};
  const int32_t restFrom = from > g + 3 ? from : g + 3;
  if (to > restFrom) steps[n++] = {FORMAT5_STEP_WRITE, restFrom, to - restFrom, next + restFrom};
  // Starts before the guard if the span does, so the leading fixed items change in the same write
  // that lifts the guard. If the span starts after the guard, this write just restores the
  // original three bytes.
  const int32_t lastFrom = from < g ? from : g;
  steps[n++] = {FORMAT5_STEP_WRITE, lastFrom, g + 3 - lastFrom, next + lastFrom};
  return n;
}

// First and one past the last differing byte of next[0, limit) against base (base is zero past baseLength).
bool differingSpan(const uint8_t* base, int32_t baseLength, const uint8_t* next, int32_t limit, int32_t* from,
                   int32_t* to) {
  // Treating bytes past the old end as zero matches what the resize step leaves there, so added
  // zeros don't count as differences.
  auto at = [&](int32_t i) -> uint8_t { return i < baseLength ? base[i] : 0; };
  int32_t a = 0;
  while (a < limit && next[a] == at(a)) ++a;
  if (a == limit) return false;
  int32_t b = limit;
  while (b > a && next[b - 1] == at(b - 1)) --b;
  *from = a;
  *to = b;
  return true;
}
}  // namespace

// The steps must run in order, and `next` must outlive them because they point into it. The
// longest plan is a resize, three guarded writes and a cut, which fills FORMAT5_PLAN_MAX.
int32_t format5PlanRewrite(int32_t kind, const uint8_t* old, int32_t oldLength, const uint8_t* next,
                           int32_t nextLength, Format5Step* steps) {
  if (steps == nullptr || oldLength < 0 || nextLength < 0 || nextLength > 0xFFFF || (old == nullptr && oldLength > 0) ||
      (next == nullptr && nextLength > 0) || format5GuardOffset(kind) < 0)
    return -1;
  int32_t n = 0;
  int32_t from = 0, to = 0;
  if (nextLength > oldLength) {
    // Growth: the old record plus zeros reads as the old one once the zeros reach the old record's
    // expanded length (a record of an older layout grown by less would end inside a fixed item).
    int32_t expandedOld = oldLength;
    if (format5ExpandedSize(format5KindLayout(kind), old, oldLength, &expandedOld) != FORMAT5_OK) expandedOld = oldLength;
    // An old record of 20 bytes that expands to 26 and is replaced by one of 23 grows to 26 first
    // and is cut to 23 at the end.
    const int32_t target = nextLength > expandedOld ? nextLength : expandedOld;
    if (target > 0xFFFF) return -1;
    steps[n++] = {FORMAT5_STEP_RESIZE, 0, target, nullptr};
    // If the new record is the old one plus zeros, nothing differs and the resize alone completes
    // the change. Otherwise the write extends to the end of the new record, trailing zeros
    // included.
    if (differingSpan(old, oldLength, next, nextLength, &from, &to)) n = planSpan(kind, next, from, nextLength, steps, n);
    // The zeros past the new record are trailing bytes until the cut.
    if (target > nextLength) steps[n++] = {FORMAT5_STEP_RESIZE, 0, nextLength, nullptr};
    return n;
  }
  // Same size or shrink: the span within the new length, then the cut (the old tail is trailing bytes).
  if (differingSpan(old, oldLength, next, nextLength, &from, &to)) n = planSpan(kind, next, from, to, steps, n);
  // The cut comes last: done earlier, it could leave the old record ending inside one of its
  // items.
  if (nextLength < oldLength) steps[n++] = {FORMAT5_STEP_RESIZE, 0, nextLength, nullptr};
  return n;
}

bool format5ApplyStep(uint8_t* file, int32_t* length, int32_t capacity, const Format5Step* step) {
  if (file == nullptr || length == nullptr || step == nullptr) return false;
  if (step->op == FORMAT5_STEP_RESIZE) {
    if (step->length < 0 || step->length > capacity) return false;
    // The planner relies on this zero fill, because differingSpan leaves out bytes it expects to
    // be zero already.
    if (step->length > *length) std::memset(file + *length, 0, static_cast<size_t>(step->length - *length));
    *length = step->length;
    return true;
  }
  // A write can't extend the file; growth needs a resize step first. A refused step changes
  // neither the bytes nor `*length`.
  if (step->op != FORMAT5_STEP_WRITE || step->offset < 0 || step->length < 0 ||
      step->offset + step->length > *length)
    return false;
  if (step->length > 0) std::memcpy(file + step->offset, step->data, static_cast<size_t>(step->length));
  return true;
}
