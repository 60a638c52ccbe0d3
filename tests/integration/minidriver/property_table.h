// The card's and the containers' properties as tables: every name crossed with dwFlags (0, valid and
// invalid values), the caller's buffer (none, exact, one byte short, 1 to 3 bytes), the roles logged in
// (none, user, administrator, both) and the host process (any, or the certification tool's), each with its
// result, pdwDataLen and bytes. A `Host` runs the entries: linked in process on the simulated token, or
// through a private pcscd. The fixture is "f5-pki": container 0 with an RSA-2048 key of each kind, 1 with
// an RSA-1024 exchange key, 2 with a P-256 exchange key, 9 empty.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cardmod_fixtures.h"
#include "f5tree/f5tree_keys.h"
#include "kovra/cardmod.h"
#include "mdhost.h"
#include "ossl.h"

namespace proptable {

using Bytes = std::vector<uint8_t>;

struct Roles {
  bool user = false, admin = false;
};
inline const Roles kLogins[] = {{false, false}, {true, false}, {false, true}, {true, true}};
inline std::string rolesText(const Roles& r) {
  if (r.user && r.admin) return "both";
  return r.user ? "user" : r.admin ? "administrator" : "none";
}

class Host {
 public:
  virtual ~Host() = default;
  virtual DWORD get(const char16_t* name, BYTE* data, DWORD capacity, DWORD* length, DWORD flags) = 0;
  virtual DWORD set(const char16_t* name, BYTE* data, DWORD size, DWORD flags) = 0;
  virtual DWORD getContainer(BYTE index, const char16_t* name, BYTE* data, DWORD capacity, DWORD* length,
                             DWORD flags) = 0;
  virtual DWORD setContainer(BYTE index, const char16_t* name, BYTE* data, DWORD size, DWORD flags) = 0;
  // A new context with these roles logged in (real logins); false when that failed.
  virtual bool session(const Roles& roles) = 0;
  // The commands sent to the card since the last call; nullopt when the host cannot see them.
  virtual std::optional<std::vector<Bytes>> commands() = 0;
  // The certification tool's host ("cmck").
  virtual bool cmck() const = 0;
  // The identifier the token's data give (configuration items 1 and 2, then zeros).
  virtual Bytes cardId() = 0;
  // A window handle the process registered, or none when the module cannot see the registry.
  virtual std::optional<uint64_t> window() = 0;
};

inline Bytes dword(DWORD v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
inline Bytes qword(uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline std::string narrow(const char16_t* name) {
  std::string out;
  for (; *name; ++name) out.push_back(static_cast<char>(*name));
  return out;
}
inline std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

// The administrator's answer to a challenge of the card (its first 8 bytes) on an f5 state: triple DES with
// the key of the fixtures' pass phrase.
inline Bytes adminResponse(const uint8_t* challenge, size_t length) {
  if (length < 8) return {};
  const Bytes key = f5keys::adminKey(f5keys::bytesOf(cardmodfx::kF5AdminPassphrase));
  return ossl::des3Ecb(key, Bytes(challenge, challenge + 8));
}

// An answer: its result and, on success, its bytes.
struct Answer {
  LONG rc = 0;
  Bytes bytes;
};
inline Answer ok(Bytes b) { return {0, std::move(b)}; }
inline Answer fails(LONG rc) { return {rc, {}}; }

// ---- the card's properties ------------------------------------------------------------------------------

// The flags a name takes; any other value gives SCARD_E_INVALID_PARAMETER.
enum class Flags { Zero, Any, PinId };
inline bool flagsTaken(Flags rule, DWORD flags) {
  switch (rule) {
    case Flags::Zero:
      return flags == 0;
    case Flags::Any:
      return true;
    case Flags::PinId:
      return flags == ROLE_USER || flags == ROLE_ADMIN;
  }
  return false;
}
// The values the tables use: 0, both PIN identifiers, 3 (neither), the P-521 key specification 5 and 9
// (above every key specification).
inline const DWORD kFlagValues[] = {0, 1, 2, 3, 5, 9};

inline Bytes pinInfo(DWORD pin) {
  // dwVersion, PinType, PinPurpose, dwChangePermission, dwUnblockPermission, PinCachePolicy (version, type,
  // info), dwFlags.
  return pin == ROLE_USER
             ? cat({dword(6), dword(0), dword(0), dword(2), dword(4), dword(6), dword(0), dword(0), dword(0)})
             : cat({dword(6), dword(2), dword(4), dword(4), dword(0), dword(6), dword(0), dword(0), dword(0)});
}
inline Bytes keySizes(DWORD minimum, DWORD deflt, DWORD maximum, DWORD step) {
  return cat({dword(1), dword(minimum), dword(deflt), dword(maximum), dword(step)});
}

// The PIN context string each session of the get table starts with.
inline const Bytes kContextString = {'l', 'o', 'g', 'o', 'n'};

struct GetRow {
  const char16_t* name;
  Flags flags;
  std::function<Answer(DWORD flags, const Roles&, Host&)> answer;
};

inline std::vector<GetRow> getRows() {
  const LONG unsupported = SCARD_E_UNSUPPORTED_FEATURE, invalid = SCARD_E_INVALID_PARAMETER;
  auto fixed = [](Bytes b) { return [b](DWORD, const Roles&, Host&) { return ok(b); }; };
  auto refused = [](LONG rc) { return [rc](DWORD, const Roles&, Host&) { return fails(rc); }; };
  return {
      {u"Read Only Mode", Flags::Zero, fixed(dword(0))},
      {u"Parent Window", Flags::Any, fixed(Bytes(8, 0))},
      {u"PIN List", Flags::Zero, fixed(dword(7))},
      {u"Capabilities", Flags::Zero, fixed(cat({dword(1), dword(1), dword(1)}))},
      {u"PIN Information", Flags::PinId, [](DWORD f, const Roles&, Host&) { return ok(pinInfo(f)); }},
      {u"PIN Strength Verify", Flags::PinId, [](DWORD f, const Roles&, Host&) { return ok(dword(f == 1 ? 1 : 0)); }},
      // The simulated token: RSA 1024 to 2048 in steps of 1024, both curves.
      {u"Key Sizes", Flags::Any,
       [=](DWORD f, const Roles&, Host&) {
         if (f == 0 || f > 8) return fails(invalid);
         if (f == 5 || f == 8) return fails(unsupported);
         if (f <= 2) return ok(keySizes(1024, 1024, 2048, 1024));
         const DWORD bits = f == 3 || f == 6 ? 256 : 384;
         return ok(keySizes(bits, bits, bits, 1));
       }},
      {u"Cache Mode", Flags::Zero, fixed(dword(1))},
      {u"Key Import Support", Flags::Zero, fixed(dword(0))},
      {u"PIN Context String", Flags::Any, fixed(kContextString)},
      {u"Authenticated State", Flags::Zero,
       [](DWORD, const Roles& r, Host&) { return ok(dword(1 | (r.user ? 2 : 0) | (r.admin ? 4 : 0))); }},
      {u"Card Identifier", Flags::Zero, [](DWORD, const Roles&, Host& h) { return ok(h.cardId()); }},
      {u"Supports Windows x.509 Enrollment", Flags::Zero, fixed(dword(1))},
      {u"Free Space", Flags::Zero, fixed(cat({dword(1), Bytes(12, 0xFF)}))},
      {u"Card Serial Number", Flags::Any, refused(unsupported)},
      {u"PIN Strength Change", Flags::Any, refused(unsupported)},
      {u"PIN Strength Unblock", Flags::Any, refused(unsupported)},
      {u"read only mode", Flags::Any, refused(invalid)},
      {u"Associated ECDH Key", Flags::Any, refused(invalid)},
      {u"Parent Window ", Flags::Any, refused(invalid)},
      {u"", Flags::Any, refused(invalid)},
  };
}

// The buffers a get is asked with: none (a length query), exactly the answer's length, one byte short, and
// 1 to 3 bytes.
struct Buffer {
  const char* what;
  std::function<std::optional<DWORD>(size_t answer)> capacity;  // nullopt: not a distinct case here
};
inline const std::vector<Buffer>& buffers() {
  static const std::vector<Buffer> all = {
      {"none", [](size_t) { return std::optional<DWORD>(0); }},
      {"exact", [](size_t n) { return n == 0 ? std::nullopt : std::optional<DWORD>(static_cast<DWORD>(n)); }},
      {"one short", [](size_t n) { return n < 2 ? std::nullopt : std::optional<DWORD>(static_cast<DWORD>(n - 1)); }},
      {"1 byte", [](size_t) { return std::optional<DWORD>(1); }},
      {"2 bytes", [](size_t) { return std::optional<DWORD>(2); }},
      {"3 bytes", [](size_t) { return std::optional<DWORD>(3); }},
  };
  return all;
}

constexpr DWORD kUnset = 0xDEADBEEF;
constexpr size_t kGuard = 8;  // bytes past the capacity that must stay as they were

// What the caller's buffer holds before the call: "PIN Information" reads the record version the caller
// put first (6), everything else gets a pattern.
inline Bytes prefill(const char16_t* name, DWORD capacity) {
  Bytes b(capacity + kGuard, 0xEE);
  if (std::u16string(name) == u"PIN Information") {
    const Bytes v = dword(6);
    std::copy(v.begin(), v.begin() + std::min<size_t>(4, capacity), b.begin());
  }
  return b;
}

// Checks that a card property get sent nothing but GET DATA commands (each at most once per session: only
// a cold value is read).
inline void expectGetDataOnly(Host& host, std::set<Bytes>* seen, const std::string& where) {
  const std::optional<std::vector<Bytes>> sent = host.commands();
  if (!sent) return;
  for (const Bytes& c : *sent) {
    const bool getData = c.size() >= 4 && c[1] == 0xCA;
    EXPECT_TRUE(getData) << where << ": sent " << hex(c);
    if (getData) {
      EXPECT_TRUE(seen->insert(Bytes(c.begin(), c.begin() + 4)).second) << where << ": GET DATA again " << hex(c);
    }
  }
}

inline void runGetTable(Host& host) {
  const std::vector<GetRow> rows = getRows();
  for (const Roles& roles : kLogins) {
    ASSERT_TRUE(host.session(roles)) << rolesText(roles);
    Bytes context = kContextString;
    ASSERT_EQ(host.set(u"PIN Context String", context.data(), static_cast<DWORD>(context.size()), 0), 0u);
    (void)host.commands();
    std::set<Bytes> seen;
    for (const GetRow& row : rows) {
      for (DWORD flags : kFlagValues) {
        const Answer answer =
            flagsTaken(row.flags, flags) ? row.answer(flags, roles, host) : fails(SCARD_E_INVALID_PARAMETER);
        for (const Buffer& buffer : buffers()) {
          const std::optional<DWORD> capacity = buffer.capacity(answer.bytes.size());
          if (!capacity) continue;
          const std::string where = narrow(row.name) + " flags " + std::to_string(flags) + " buffer " + buffer.what +
                                    " login " + rolesText(roles) + (host.cmck() ? " (cmck)" : "");
          Bytes data = prefill(row.name, *capacity);
          const Bytes before = data;
          DWORD length = kUnset;
          const LONG rc =
              static_cast<LONG>(host.get(row.name, *capacity != 0 ? data.data() : nullptr, *capacity, &length, flags));
          expectGetDataOnly(host, &seen, where);
          const size_t n = answer.bytes.size();
          if (answer.rc != 0) {
            EXPECT_EQ(rc, answer.rc) << where;
            EXPECT_EQ(length, kUnset) << where;
            EXPECT_EQ(data, before) << where;
          } else if (*capacity != 0 && *capacity < n) {
            EXPECT_EQ(rc, static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER)) << where;
            EXPECT_EQ(length, n) << where;
            EXPECT_EQ(data, before) << where;
          } else {
            EXPECT_EQ(rc, 0) << where;
            EXPECT_EQ(length, n) << where;
            Bytes expect = before;
            if (*capacity != 0) std::copy(answer.bytes.begin(), answer.bytes.end(), expect.begin());
            EXPECT_EQ(hex(data), hex(expect)) << where;
          }
        }
      }
    }
  }
}

// ---- sets -----------------------------------------------------------------------------------------------

// One value of the size a name takes, and its result by roles once name, flags and size passed.
struct SetValue {
  const char* what;
  Bytes data;
  std::function<LONG(const Roles&)> rc;
};
struct SetRow {
  const char16_t* name;
  std::function<bool(DWORD flags, size_t size)> shape;  // flags and size taken; else INVALID_PARAMETER
  std::vector<SetValue> values;
};

inline std::vector<SetRow> setRows(Host& host) {
  const LONG unsupported = SCARD_E_UNSUPPORTED_FEATURE, invalid = SCARD_E_INVALID_PARAMETER,
             violation = SCARD_W_SECURITY_VIOLATION;
  auto always = [](LONG rc) { return [rc](const Roles&) { return rc; }; };
  auto adminOr = [](LONG forAdmin, LONG otherwise) {
    return [=](const Roles& r) { return r.admin ? forAdmin : otherwise; };
  };
  auto flagsZero = [](size_t want) { return [want](DWORD f, size_t n) { return f == 0 && n == want; }; };
  auto pinIdSized = [](size_t want) { return [want](DWORD f, size_t n) { return (f == 1 || f == 2) && n == want; }; };
  Bytes infoV6 = pinInfo(ROLE_USER), infoOld = pinInfo(ROLE_USER), cacheOld = pinInfo(ROLE_USER);
  infoOld[0] = 5;
  cacheOld[20] = 5;
  std::vector<SetValue> window = {{"no window", Bytes(8, 0), always(0)},
                                  {"not a window", qword(0x7E57000000000001ull), always(unsupported)}};
  if (const std::optional<uint64_t> w = host.window()) window.push_back({"a window", qword(*w), always(0)});
  return {
      {u"Parent Window", flagsZero(8), window},
      {u"PIN Context String",
       [](DWORD f, size_t) { return f == 0; },
       {{"text", {'s', 'i', 'g', 'n'}, always(0)}, {"bytes with a zero", {0, 1, 0, 2, 0}, always(0)}}},
      {u"Card Serial Number",
       [](DWORD f, size_t) { return f == 0; },
       {{"serial", {1, 2, 3, 4}, adminOr(unsupported, violation)}}},
      {u"PIN Strength Verify",
       pinIdSized(4),
       {{"1", dword(1), adminOr(0, violation)},
        {"2", dword(2), adminOr(0, violation)},
        {"3", dword(3), adminOr(invalid, violation)},
        {"0", dword(0), adminOr(invalid, violation)}}},
      {u"PIN Information",
       pinIdSized(36),
       {{"version 6", infoV6, adminOr(unsupported, violation)},
        {"version 5", infoOld, adminOr(ERROR_REVISION_MISMATCH, violation)},
        {"cache policy version 5", cacheOld, adminOr(ERROR_REVISION_MISMATCH, violation)}}},
      {u"Card Identifier", flagsZero(16), {{"identifier", Bytes(16, 0x5A), adminOr(0, violation)}}},
      {u"Cache Mode",
       flagsZero(4),
       {{"1", dword(1), adminOr(unsupported, violation)},
        {"3", dword(3), adminOr(unsupported, violation)},
        {"0", dword(0), always(invalid)},
        {"4", dword(4), always(invalid)}}},
      {u"Supports Windows x.509 Enrollment",
       flagsZero(4),
       {{"0", dword(0), adminOr(unsupported, violation)},
        {"1", dword(1), adminOr(unsupported, violation)},
        {"2", dword(2), always(invalid)}}},
      {u"Read Only Mode", [](DWORD, size_t) { return false; }, {{"0", dword(0), always(invalid)}}},
      {u"PIN List", [](DWORD, size_t) { return false; }, {{"7", dword(7), always(invalid)}}},
      {u"Key Sizes",
       [](DWORD, size_t) { return false; },
       {{"record", keySizes(1024, 1024, 2048, 1024), always(invalid)}}},
      {u"Authenticated State", [](DWORD, size_t) { return false; }, {{"7", dword(7), always(invalid)}}},
      {u"Free Space",
       [](DWORD, size_t) { return false; },
       {{"record", cat({dword(1), Bytes(12, 0xFF)}), always(invalid)}}},
      {u"PIN Strength Change", [](DWORD, size_t) { return false; }, {{"1", dword(1), always(invalid)}}},
      {u"parent window", [](DWORD, size_t) { return false; }, {{"no window", Bytes(8, 0), always(invalid)}}},
  };
}

// The sizes each value is also tried at: one byte short, one byte more, and its first 1 to 3 bytes.
inline std::vector<std::pair<std::string, Bytes>> resized(const Bytes& value) {
  std::vector<std::pair<std::string, Bytes>> out;
  if (!value.empty()) out.emplace_back("one short", Bytes(value.begin(), value.end() - 1));
  Bytes longer = value;
  longer.push_back(0);
  out.emplace_back("one more", longer);
  for (size_t n = 1; n <= 3 && n < value.size(); ++n)
    out.emplace_back(std::to_string(n) + " bytes", Bytes(value.begin(), value.begin() + n));
  return out;
}

// What a successful set leaves, read back: the window and the context string (always), and a card
// identifier that only the certification host keeps pending for the next get.
struct Kept {
  Bytes window = Bytes(8, 0);
  Bytes context;
};
inline void expectKept(Host& host, const Kept& kept, const std::string& where) {
  Bytes buffer(64, 0xEE);
  DWORD length = kUnset;
  ASSERT_EQ(host.get(u"Parent Window", buffer.data(), 64, &length, 0), 0u) << where;
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), kept.window) << where;
  length = kUnset;
  ASSERT_EQ(host.get(u"PIN Context String", buffer.data(), 64, &length, 0), 0u) << where;
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), kept.context) << where;
}

// A set changes nothing on the card.
inline void expectNothingWritten(Host& host, const std::string& where) {
  const std::optional<std::vector<Bytes>> sent = host.commands();
  if (!sent) return;
  for (const Bytes& c : *sent) {
    const bool changing = c.size() >= 2 && (c[0] & 0xF0) == 0x80 &&
                          (c[1] == 0x15 || c[1] == 0x16 || c[1] == 0x1A || c[1] == 0x0A || c[1] == 0x06 ||
                           c[1] == 0x12 || c[1] == 0x0F || c[1] == 0x04 || c[1] == 0x05);
    EXPECT_FALSE(changing || (c.size() >= 2 && c[1] == 0xE4)) << where << ": sent " << hex(c);
  }
}

inline void runSetTable(Host& host) {
  const std::vector<SetRow> rows = setRows(host);
  const DWORD flagValues[] = {0, 1, 2, 3};
  for (const Roles& roles : kLogins) {
    ASSERT_TRUE(host.session(roles)) << rolesText(roles);
    (void)host.commands();
    Kept kept;
    for (const SetRow& row : rows) {
      for (DWORD flags : flagValues) {
        std::vector<std::tuple<std::string, Bytes, std::function<LONG(const Roles&)>>> cases;
        for (const SetValue& v : row.values) cases.emplace_back(v.what, v.data, v.rc);
        for (auto& [what, data] : resized(row.values.front().data))
          cases.emplace_back(what, data, row.values.front().rc);
        for (auto& [what, data, rule] : cases) {
          const std::string where = "set " + narrow(row.name) + " " + what + " flags " + std::to_string(flags) +
                                    " login " + rolesText(roles) + (host.cmck() ? " (cmck)" : "");
          const LONG expected = row.shape(flags, data.size()) ? rule(roles) : SCARD_E_INVALID_PARAMETER;
          Bytes copy = data;
          const LONG rc = static_cast<LONG>(host.set(row.name, copy.data(), static_cast<DWORD>(copy.size()), flags));
          EXPECT_EQ(rc, expected) << where;
          EXPECT_EQ(copy, data) << where << ": the caller's data changed";
          // What a set keeps is its own copy.
          std::fill(copy.begin(), copy.end(), 0xCC);
          expectNothingWritten(host, where);
          const std::u16string name = row.name;
          if (rc == 0 && name == u"Parent Window") kept.window = data;
          if (rc == 0 && name == u"PIN Context String") kept.context = data;
          expectKept(host, kept, where);
          if (rc == 0 && name == u"Card Identifier") {
            // Pending only in the certification host, and then handed out once: a size query and a short
            // buffer before leave it pending.
            Bytes id(16, 0);
            DWORD length = kUnset;
            ASSERT_EQ(host.get(u"Card Identifier", nullptr, 0, &length, 0), 0u) << where;
            EXPECT_EQ(length, 16u) << where;
            EXPECT_EQ(static_cast<LONG>(host.get(u"Card Identifier", id.data(), 15, &length, 0)),
                      static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER))
                << where;
            EXPECT_EQ(id, Bytes(16, 0)) << where;
            ASSERT_EQ(host.get(u"Card Identifier", id.data(), 16, &length, 0), 0u) << where;
            EXPECT_EQ(id, host.cmck() ? data : host.cardId()) << where;
            ASSERT_EQ(host.get(u"Card Identifier", id.data(), 16, &length, 0), 0u) << where;
            EXPECT_EQ(id, host.cardId()) << where;
          }
          (void)host.commands();
        }
      }
    }
    // A set with data missing for its length is refused before anything else.
    for (const SetRow& row : rows) {
      EXPECT_EQ(static_cast<LONG>(host.set(row.name, nullptr, 4, 0)), static_cast<LONG>(SCARD_E_INVALID_PARAMETER))
          << narrow(row.name);
    }
    (void)host.commands();
  }
}

// ---- the containers' properties -------------------------------------------------------------------------

// The blobs "Container Info" hands out for each fixture container (exchange, signature): their sizes and
// first bytes (blob type, or the EC magic).
struct ContainerKeys {
  BYTE index;
  size_t exchange, signature;
  Bytes exchangeHead, signatureHead;
};
inline const std::vector<ContainerKeys>& fixtureContainers() {
  static const std::vector<ContainerKeys> all = {
      {0, 20 + 256, 20 + 256, {6, 2, 0, 0, 0, 0xA4}, {6, 2, 0, 0, 0, 0x24}},
      {1, 20 + 128, 0, {6, 2, 0, 0, 0, 0xA4}, {}},
      {2, 8 + 64, 0, {'E', 'C', 'K', '1', 32, 0}, {}},
  };
  return all;
}
constexpr BYTE kEmptyContainer = 9;

inline void runContainerGetTable(Host& host) {
  const char16_t* names[] = {u"Container Info", u"PIN Identifier", u"Associated ECDH Key", u"container info", u""};
  std::vector<BYTE> indexes = {kEmptyContainer};
  for (const ContainerKeys& k : fixtureContainers()) indexes.push_back(k.index);
  for (const Roles& roles : kLogins) {
    ASSERT_TRUE(host.session(roles)) << rolesText(roles);
    (void)host.commands();
    for (const char16_t* name : names) {
      const std::u16string n = name;
      for (BYTE index : indexes) {
        const ContainerKeys* keys = nullptr;
        for (const ContainerKeys& k : fixtureContainers())
          if (k.index == index) keys = &k;
        for (DWORD flags : {0u, 1u}) {
          size_t answer = 0;
          LONG expected = 0;
          if (flags != 0 || (n != u"Container Info" && n != u"PIN Identifier"))
            expected = SCARD_E_INVALID_PARAMETER;
          else if (keys == nullptr)
            expected = SCARD_E_NO_KEY_CONTAINER;
          else
            answer = n == u"Container Info" ? sizeof(CONTAINER_INFO) : 4;
          for (const Buffer& buffer : buffers()) {
            const std::optional<DWORD> capacity = buffer.capacity(expected == 0 ? answer : 4);
            if (!capacity) continue;
            const std::string where = narrow(name) + " of " + std::to_string(index) + " flags " +
                                      std::to_string(flags) + " buffer " + buffer.what + " login " + rolesText(roles) +
                                      (host.cmck() ? " (cmck)" : "");
            Bytes data(*capacity + kGuard, 0xEE);
            const Bytes before = data;
            DWORD length = kUnset;
            const long outstanding = mdAllocOutstanding();
            const LONG rc = static_cast<LONG>(
                host.getContainer(index, name, *capacity != 0 ? data.data() : nullptr, *capacity, &length, flags));
            expectNothingWritten(host, where);
            const bool handedOut = expected == 0 && *capacity >= answer;
            if (expected != 0) {
              EXPECT_EQ(rc, expected) << where;
              EXPECT_EQ(length, kUnset) << where;
            } else if (!handedOut && *capacity != 0) {
              EXPECT_EQ(rc, static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER)) << where;
              EXPECT_EQ(length, answer) << where;
            } else {
              EXPECT_EQ(rc, 0) << where;
              EXPECT_EQ(length, answer) << where;
            }
            if (rc != 0 || *capacity == 0) {
              EXPECT_EQ(data, before) << where;
            } else {
              EXPECT_TRUE(std::equal(data.begin() + answer, data.end(), before.begin() + answer))
                  << where << ": past the answer";
            }
            if (rc == 0 && *capacity != 0 && n == u"PIN Identifier") {
              EXPECT_EQ(Bytes(data.begin(), data.begin() + 4), dword(1)) << where;
            }
            if (rc == 0 && *capacity != 0 && n == u"Container Info") {
              // The record and its blobs are the host's now.
              CONTAINER_INFO info;
              std::memcpy(&info, data.data(), sizeof info);
              EXPECT_EQ(info.dwVersion, 1u) << where;
              EXPECT_EQ(info.cbKeyExPublicKey, keys->exchange) << where;
              EXPECT_EQ(info.cbSigPublicKey, keys->signature) << where;
              if (info.pbKeyExPublicKey != nullptr && keys->exchange != 0) {
                EXPECT_EQ(Bytes(info.pbKeyExPublicKey, info.pbKeyExPublicKey + 6), keys->exchangeHead) << where;
              }
              if (info.pbSigPublicKey != nullptr && keys->signature != 0) {
                EXPECT_EQ(Bytes(info.pbSigPublicKey, info.pbSigPublicKey + 6), keys->signatureHead) << where;
              }
              EXPECT_EQ(info.pbSigPublicKey == nullptr, keys->signature == 0) << where;
              mdFreeBlock(info.pbKeyExPublicKey);
              mdFreeBlock(info.pbSigPublicKey);
            }
            // Nothing stays with the host that it did not receive.
            EXPECT_EQ(mdAllocOutstanding(), outstanding) << where;
          }
        }
      }
    }
  }
}

inline void runContainerSetTable(Host& host) {
  struct Case {
    const char* what;
    Bytes data;
  };
  const Case cases[] = {
      {"1", dword(1)}, {"0", dword(0)}, {"2", dword(2)}, {"3 bytes", {1, 0, 0}}, {"5 bytes", {1, 0, 0, 0, 0}},
      {"1 byte", {1}}};
  const char16_t* names[] = {u"PIN Identifier", u"Container Info", u"Associated ECDH Key", u"pin identifier"};
  for (const Roles& roles : kLogins) {
    ASSERT_TRUE(host.session(roles)) << rolesText(roles);
    (void)host.commands();
    for (const char16_t* name : names) {
      for (BYTE index : {BYTE{1}, BYTE{2}, kEmptyContainer}) {
        for (DWORD flags : {0u, 1u}) {
          for (const Case& c : cases) {
            const std::string where = "set " + narrow(name) + " of " + std::to_string(index) + " " + c.what +
                                      " flags " + std::to_string(flags) + " login " + rolesText(roles);
            // Flags and name, then the container's key, then the size, the roles and the value.
            LONG expected = 0;
            if (flags != 0 || std::u16string(name) != u"PIN Identifier")
              expected = SCARD_E_INVALID_PARAMETER;
            else if (index == kEmptyContainer)
              expected = SCARD_E_NO_KEY_CONTAINER;
            else if (c.data.size() != 4)
              expected = SCARD_E_INVALID_PARAMETER;
            else if (!roles.user && !roles.admin)
              expected = SCARD_W_SECURITY_VIOLATION;
            else if (c.data == dword(1))
              expected = 0;
            else if (c.data == dword(0))
              expected = SCARD_W_SECURITY_VIOLATION;
            else
              expected = SCARD_E_INVALID_PARAMETER;
            Bytes copy = c.data;
            const long outstanding = mdAllocOutstanding();
            EXPECT_EQ(
                static_cast<LONG>(host.setContainer(index, name, copy.data(), static_cast<DWORD>(copy.size()), flags)),
                expected)
                << where;
            EXPECT_EQ(copy, c.data) << where;
            EXPECT_EQ(mdAllocOutstanding(), outstanding) << where;
            expectNothingWritten(host, where);
          }
        }
      }
    }
  }
}

}  // namespace proptable
