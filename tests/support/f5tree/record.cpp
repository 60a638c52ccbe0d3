// The format's tables and the test-side record encoder.
#include <cstring>

#include "f5tree.h"

namespace f5tree {

using namespace attr;

Attr num(uint32_t type, uint64_t value) {
  Attr a;
  a.type = type;
  a.isNumber = true;
  a.number = value;
  return a;
}
Attr flag(uint32_t type, bool value) { return num(type, value ? 1 : 0); }
Attr bin(uint32_t type, const Bytes& value) {
  Attr a;
  a.type = type;
  a.bytes = value;
  return a;
}
Attr text(uint32_t type, const std::string& value) { return bin(type, Bytes(value.begin(), value.end())); }
// Each number goes out low byte first, so 0x1085 becomes 85 10 00 00. encodeRecord copies these
// bytes unchanged, so this is where their order is fixed.
Attr mechanisms(uint32_t type, const std::vector<uint32_t>& list) {
  Bytes b;
  for (uint32_t m : list)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(m >> (8 * i)));
  return bin(type, b);
}

// Kinds listed in one case share a condition byte, so 3, 8 and 11 cannot be given different
// conditions within one Ac.
int kindPosition(int kind) {
  switch (kind) {
    case 1: return 1;
    case 2: case 14: return 4;
    case 3: case 8: case 11: return 0;
    case 4: case 9: return 2;
    case 5: case 12: return 3;
    case 13: return 5;
    default: return -1;
  }
}

// Pairs are applied in order, so the last one wins where kinds share a byte, and kinds without a
// position are dropped silently. For example {3, 0x11} and {2, 0x21} give 11 FF FF FF 21 FF FF FF.
Ac conditions(std::initializer_list<std::pair<int, uint8_t>> kinds) {
  Ac ac;
  ac.fill(kNever);
  for (const auto& [kind, value] : kinds) {
    const int p = kindPosition(kind);
    if (p >= 0) ac[static_cast<size_t>(p)] = value;
  }
  return ac;
}

// The order of items is the byte order of the record: encodeRecord and firstPrefixOffset both walk
// these lists, so moving an entry changes both. The returned reference points to static storage
// and stays valid.
const std::vector<Item>& layout(int kind) {
  static const std::vector<Item> kLayouts[8] = {
      {{-1, kLabel}, {-1, kApplication}, {-1, kValue}, {-1, kObjectId}},
      {{1, kCertificateCategory}, {-1, kLabel}, {-1, kId}, {1, kCertificateArchived}, {-1, kCertificateFname},
       {1, kJavaMidp}},
      {{2, kFlags}, {2, kStartDate}, {2, kEndDate}, {-1, kModulus}, {-1, kPublicExponent}, {-1, kLabel},
       {-1, kSubject}, {-1, kId}, {-1, kAllowedMechanisms}, {-1, kWrapTemplate}},
      {{2, kFlags}, {2, kStartDate}, {2, kEndDate}, {-1, kLabel}, {-1, kSubject}, {-1, kId},
       {-1, kCapiKeyContainer}, {-1, kAllowedMechanisms}, {-1, kUnwrapTemplate}, {1, kKsp},
       {1, kAlwaysLoginUser}, {2, kMorvekId}, {2, kDevkeyId}},
      {{2, kFlags}, {2, kStartDate}, {2, kEndDate}, {1, kKeyType}, {-1, kValue}, {-1, kLabel}, {-1, kId},
       {1, kWrapWithTrusted}, {-1, kAllowedMechanisms}, {-1, kWrapTemplate}, {-1, kUnwrapTemplate}},
      {{2, kFlags}, {2, kStartDate}, {2, kEndDate}, {-1, kEcParams}, {-1, kEcPoint}, {-1, kLabel}, {-1, kSubject},
       {-1, kId}, {-1, kAllowedMechanisms}, {-1, kWrapTemplate}},
      {{2, kFlags}, {2, kStartDate}, {2, kEndDate}, {-1, kEcParams}, {-1, kLabel}, {-1, kSubject}, {-1, kId},
       {-1, kAllowedMechanisms}, {-1, kUnwrapTemplate}, {1, kAlwaysLoginUser}, {-1, kCapiKeyContainer}},
      {{2, kFlags}, {2, kStartDate}, {2, kEndDate}, {1, kKeyType}, {1, kValueLen}, {-1, kLabel}, {-1, kId},
       {1, kWrapWithTrusted}, {-1, kAllowedMechanisms}, {-1, kWrapTemplate}, {-1, kUnwrapTemplate}},
  };
  static const std::vector<Item> kNone;
  return kind >= 0 && kind < 8 ? kLayouts[kind] : kNone;
}

// Sums the fixed items ahead of the first variable one: 0 for kind 0, 1 for kind 1, 2+2+2 = 6 for
// kind 3, 6+1+1 = 8 for kind 7. An unknown kind has an empty layout and gives -1.
int firstPrefixOffset(int kind) {
  int offset = 0;
  for (const Item& item : layout(kind)) {
    if (item.size < 0) return offset;
    offset += item.size;
  }
  return -1;
}

// Unlike layout, this throws for an unknown kind. Kinds 4 and 7 report no key type because their
// records carry it in a byte of their own.
KindInfo kindInfo(int kind) {
  switch (kind) {
    case 0: return {0, -1, false};
    case 1: return {1, -1, true};
    case 2: return {2, 0, false};
    case 3: return {3, 0, true};
    case 4: return {4, -1, false};
    case 5: return {2, 3, false};
    case 6: return {3, 3, true};
    case 7: return {4, -1, true};
    default: throw Error("f5tree: no kind " + std::to_string(kind));
  }
}

// 0xFF announces a two-byte big-endian length, so 255 cannot use the short form: 254 is FE, 255 is
// FF 00 FF, 300 is FF 01 2C.
Bytes lengthPrefix(size_t length) {
  if (length > 0xFFFF) throw Error("f5tree: item longer than 65535 bytes");
  if (length <= 254) return {static_cast<uint8_t>(length)};
  return {0xFF, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count towards the previous year, so a leap day is the last day of the
  // shifted year and needs no special case in the month formula.
  y -= m <= 2;
  // Subtracting 399 first makes the division round down for negative years, which January of year
  // 0 reaches after the shift above.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the days in 400 years, 719468 those from 0000-03-01 to 1970-01-01. For 2000-03-01
  // era is 5 and doe 0, giving 730485 - 719468 = 11017.
  return era * 146097 + doe - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The sixteen flag attributes by bit.
struct FlagBit {
  uint32_t type;
  uint16_t bit;
};
constexpr FlagBit kFlagBits[] = {
    {kEncrypt, 0x0001},         {kDecrypt, 0x0002},       {kWrap, 0x0004},         {kUnwrap, 0x0008},
    {kSign, 0x0010},            {kVerify, 0x0020},        {kSignRecover, 0x0040},  {kVerifyRecover, 0x0080},
    {kSensitive, 0x0100},       {kAlwaysSensitive, 0x0200}, {kExtractable, 0x0400}, {kNeverExtractable, 0x0800},
    {kLocal, 0x1000},           {kDerive, 0x2000},        {kAlwaysAuthenticate, 0x4000},
    {kCapiKeySignature, 0x8000},
};

// The first match wins when a template holds an attribute twice. The pointer refers into `attrs`
// and lasts only as long as that vector is left unchanged.
const Attr* find(const Attrs& attrs, uint32_t type) {
  for (const Attr& a : attrs)
    if (a.type == type) return &a;
  return nullptr;
}

uint64_t numberOf(const Attr& a) {
  if (a.isNumber) return a.number;
  uint64_t v = 0;  // bytes given for a number: little-endian, as a host value lies in memory
  for (size_t i = 0; i < a.bytes.size() && i < 8; ++i) v |= static_cast<uint64_t>(a.bytes[i]) << (8 * i);
  return v;
}

// The DES variants share one code, so the exact key type cannot be read back from this byte.
uint8_t secretKeyTypeByte(uint64_t keyType) {
  switch (keyType) {
    case 0x1F: return 2;                       // AES
    case 0x12: return 3;                       // RC4
    case 0x13: case 0x14: case 0x15: return 1; // DES, DES2, DES3
    default: return 0;
  }
}

}  // namespace

// "20240229" gives 19782, while "20230229" fails the month-length check and gives 0xFFFF.
uint16_t dayNumber(const Bytes& date) {
  if (date.size() != 8) return 0xFFFF;
  int64_t v[8];
  for (int i = 0; i < 8; ++i) {
    if (date[static_cast<size_t>(i)] < '0' || date[static_cast<size_t>(i)] > '9') return 0xFFFF;
    v[i] = date[static_cast<size_t>(i)] - '0';
  }
  const int64_t y = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3], m = v[4] * 10 + v[5], d = v[6] * 10 + v[7];
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to be checked before it indexes kDays below.
  if (m < 1 || m > 12 || d < 1) return 0xFFFF;
  if (d > kDays[m - 1] + (m == 2 && leap(y) ? 1 : 0)) return 0xFFFF;
  const int64_t n = daysFromCivil(y, m, d);
  // Day 0xFFFF is refused as a real date because that value marks "no date"; dates before 1970 end
  // up there too.
  return n < 0 || n > 0xFFFE ? 0xFFFF : static_cast<uint16_t>(n);
}

// Walks the kind's layout and looks each item up in the template, so the template's order does not
// matter and attributes outside the layout are ignored.
Bytes encodeRecord(int kind, const Attrs& attrs, int items) {
  const std::vector<Item>& items_ = layout(kind);
  if (items_.empty()) throw Error("f5tree: no layout for kind " + std::to_string(kind));
  Bytes out;
  int count = 0;
  for (const Item& item : items_) {
    // A limit of 0 gives an empty record; 3 on kind 2 gives the six bytes of flags and dates.
    if (items >= 0 && count++ >= items) break;
    const Attr* a = find(attrs, item.type);
    // kFlags is no real attribute: the word is gathered from the separate boolean attributes and
    // stored high byte first, so kEncrypt with kSign gives 00 11.
    if (item.type == kFlags) {
      uint16_t word = 0;
      for (const FlagBit& f : kFlagBits) {
        const Attr* fa = find(attrs, f.type);
        if (fa && numberOf(*fa)) word |= f.bit;
      }
      out.push_back(static_cast<uint8_t>(word >> 8));
      out.push_back(static_cast<uint8_t>(word));
      continue;
    }
    if (item.size < 0) {
      const Bytes value = a ? a->bytes : Bytes{};
      Bytes stored = value;
      // Drops a trailing partial mechanism (10 bytes become 8). This must precede the prefix,
      // which counts the stored bytes.
      if (item.type == kAllowedMechanisms) stored.resize(value.size() / 4 * 4);
      const Bytes prefix = lengthPrefix(stored.size());
      out.insert(out.end(), prefix.begin(), prefix.end());
      out.insert(out.end(), stored.begin(), stored.end());
      continue;
    }
    switch (item.type) {
      case kStartDate:
      case kEndDate: {
        // An absent date is stored as 0, but one that is present and malformed or empty as 0xFFFF.
        const uint16_t day = a ? dayNumber(a->bytes) : 0;
        out.push_back(static_cast<uint8_t>(day >> 8));
        out.push_back(static_cast<uint8_t>(day));
        break;
      }
      case kMorvekId:
      case kDevkeyId: {
        const uint64_t v = a ? numberOf(*a) : 0;
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
        break;
      }
      case kCertificateCategory: out.push_back(a && numberOf(*a) == 2 ? 2 : 0); break;
      case kKeyType: out.push_back(a ? secretKeyTypeByte(numberOf(*a)) : 0); break;
      // An explicit length takes precedence over the size of the value; a 32-byte CKA_VALUE alone
      // gives 0x20.
      case kValueLen: {
        uint64_t v = 0;
        if (a) {
          v = numberOf(*a);
        } else if (const Attr* value = find(attrs, kValue)) {
          v = value->bytes.size();
        }
        out.push_back(static_cast<uint8_t>(v));
        break;
      }
      case kJavaMidp: out.push_back(a ? static_cast<uint8_t>(numberOf(*a)) : 0); break;
      // Item::size is not consulted here, so a new fixed item wider than one byte needs its own
      // case, or everything after it shifts.
      default: out.push_back(a && numberOf(*a) ? 1 : 0); break;  // the one-byte booleans
    }
  }
  return out;
}

// These vectors are filled during static initialization, so static objects in other source files
// must not rely on them while being constructed.
const Path kRoot = {0x6666};
const Path kTokenDf = {0x6666, 0x5000};
const Path kObjects = {0x6666, 0x5000, 0x0220};
const Path kCurves = {0x6666, 0x5000, 0x0ECC};

Path child(const Path& parent, uint16_t id) {
  Path p = parent;
  p.push_back(id);
  return p;
}

Path objectPath(uint16_t id) { return child(kObjects, id); }

// The id's top four bits are its kind: 0x3005 is a DF kind and leads to 6666/5000/0220/3005/0001,
// 0x2005 is the record file itself. Testing for 0x8000 first keeps foreign ids away from kindInfo,
// which would throw.
Path recordPath(uint16_t id) {
  if (id < 0x8000 && kindInfo(id >> 12).df) return child(objectPath(id), 0x0001);
  return objectPath(id);
}

}  // namespace f5tree
