// The card's and the containers' properties with the card module linked in, on simulated tokens behind a
// private pcscd ("files" for the card's properties, "f5-pki" for the containers): every name's answer,
// the buffer rules of the answers, the sets and their login rules, the values a context keeps (parent
// window, PIN context string), the card identifier a set leaves pending, and the containers' public keys
// against the fixture's keys.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mdhost.h"
#include "minidriver/cm_internal.h"
#include "platform/facts.h"
#include "platform/window.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Drives the card module's property entries in-process and compares return codes, lengths and
// bytes with fixed expectations. The constructor connects to the reader, builds the host's card
// record and acquires a context, and the fixture checks both outcomes before a test body uses
// them. Module entries run through call(), which brackets them with mdPcscBegin and mdPcscEnd;
// get() and set() build on it for the card's properties, while the container tests pass their
// entries to it directly. Login rules are tested by writing the role flags in the module's own
// context through roles(), with no PIN presented.
struct Card {
  MdPcsc pcsc{};
  CARD_DATA* card = nullptr;
  bool connected = false;
  // A failed connect returns with card still null and acquired at its initial value, so the object
  // can still be destroyed and the fixture can tell the failure.
  Card() {
    connected = mdPcscConnect(&pcsc, "Kovra VPCD 00 00") == 0;
    if (!connected) return;
    card = mdCardDataNew(7, pcsc.atr, pcsc.atrLength, "Kovra", pcsc.context, pcsc.card);
    acquired = call([&] { return CardAcquireContext(card, 0); });
  }
  // The order matters: the context is deleted while its card record and the connection still
  // exist, then the record is freed, then the reader is released. A null pvVendorSpecific means
  // there is no context to delete, as after a failed acquire.
  ~Card() {
    if (card != nullptr && card->pvVendorSpecific != nullptr) call([&] { return CardDeleteContext(card); });
    mdCardDataFree(card);
    if (connected) mdPcscDisconnect(&pcsc);
  }
  // The result is held in rc so that mdPcscEnd runs after the entry and before the caller sees the
  // answer.
  DWORD call(const std::function<DWORD()>& f) {
    mdPcscBegin(&pcsc);
    const DWORD rc = f();
    mdPcscEnd(&pcsc);
    return rc;
  }
  // Reaches the module's own state behind the host's record, which works because module and test
  // are linked into one program. Needs a successful acquire: before it there is no token to point
  // to.
  PkcsToken* token() const { return static_cast<PkcsToken*>(card->pvVendorSpecific); }
  // Both flags are written on each call, so roles(false, true) also takes away a user login set
  // earlier.
  void roles(bool user, bool admin) {
    token()->context.userLoggedIn = user ? 1 : 0;
    token()->context.adminLoggedIn = admin ? 1 : 0;
  }
  // Reads a property into a buffer prefilled with 0xEE, with the length starting at 0xDEAD so that
  // an entry that never writes it is noticed. The length is handed out on failure too, which the
  // short-buffer tests rely on; `out` changes only on success.
  DWORD get(const char16_t* name, Bytes* out, DWORD flags = 0, DWORD capacity = 64, DWORD* length = nullptr) {
    Bytes buffer(capacity == 0 ? 1 : capacity, 0xEE);
    DWORD n = 0xDEAD;
    // Capacity 0 becomes a length query with a null pointer; the one-byte buffer made for that
    // case is never passed.
    const DWORD rc =
        call([&] { return CardGetProperty(card, name, capacity ? buffer.data() : nullptr, capacity, &n, flags); });
    if (length != nullptr) *length = n;
    // After a length query n is the size needed, not bytes written, so the result is left empty
    // instead of being copied from the buffer.
    if (out != nullptr && rc == 0) out->assign(buffer.begin(), buffer.begin() + (capacity ? n : 0));
    return rc;
  }
  // The entry takes a non-const pointer, hence the cast. An empty vector gives length 0, which is
  // how the PIN context string is cleared.
  DWORD set(const char16_t* name, const Bytes& data, DWORD flags = 0) {
    return call([&] {
      return CardSetProperty(card, name, const_cast<uint8_t*>(data.data()), static_cast<DWORD>(data.size()), flags);
    });
  }
  // Starts as a nonzero value so that a constructor that stops before the acquire cannot pass for
  // a successful one.
  DWORD acquired = 0xFFFFFFFF;
};

// Used for failure messages: each UTF-16 unit is cut to one byte, which is enough for the ASCII
// property names in the tables.
std::string narrow(const char16_t* name) {
  std::string out;
  for (; *name; ++name) out.push_back(static_cast<char>(*name));
  return out;
}

// Little-endian bytes whatever the host's order: dword(1024), or 0x400, gives 00 04 00 00.
Bytes dword(DWORD v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// GoogleTest builds a new fixture for each test, so the context and the values it keeps start
// afresh every time.
class Properties : public ::testing::Test {
 protected:
  // The connection is asserted first so that a missing reader is reported as such and not as a
  // failed acquire. A failure here keeps the test body from running on a null card.
  void SetUp() override {
    ASSERT_TRUE(card.connected);
    ASSERT_EQ(card.acquired, 0u);
  }
  Card card;
};

TEST_F(Properties, CardAnswers) {
  struct Row {
    const char16_t* name;
    DWORD flags;
    LONG rc;
    Bytes value;  // checked when not empty
  };
  // The flags select what is asked for: a PIN for "PIN Strength Verify", a key spec for "Key
  // Sizes". Key specs 5 and 8 are recognized but unsupported, while 0 and 9 are invalid, so the
  // two refusals must stay distinct. Names are case-sensitive, as the lower-case row shows. "PIN
  // List" answers 7, the bits 1, 2 and 4 together.
  const Row rows[] = {
      {u"Read Only Mode", 0, 0, dword(0)},
      {u"Read Only Mode", 1, SCARD_E_INVALID_PARAMETER, {}},
      {u"read only mode", 0, SCARD_E_INVALID_PARAMETER, {}},
      {u"PIN List", 0, 0, dword(7)},
      {u"Capabilities", 0, 0, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
      {u"PIN Strength Verify", 1, 0, dword(1)},
      {u"PIN Strength Verify", 2, 0, dword(0)},
      {u"PIN Strength Verify", 0, SCARD_E_INVALID_PARAMETER, {}},
      {u"Cache Mode", 0, 0, dword(1)},
      {u"Key Import Support", 0, 0, dword(0)},
      {u"Authenticated State", 0, 0, dword(1)},
      {u"Authenticated State", 5, SCARD_E_INVALID_PARAMETER, {}},
      {u"Supports Windows x.509 Enrollment", 0, 0, dword(1)},
      {u"Free Space", 0, 0, {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {u"Key Sizes", 0, SCARD_E_INVALID_PARAMETER, {}},
      {u"Key Sizes", 9, SCARD_E_INVALID_PARAMETER, {}},
      {u"Key Sizes", 5, SCARD_E_UNSUPPORTED_FEATURE, {}},
      {u"Key Sizes", 8, SCARD_E_UNSUPPORTED_FEATURE, {}},
      {u"PIN Information", 0, SCARD_E_INVALID_PARAMETER, {}},
      {u"PIN Information", 3, SCARD_E_INVALID_PARAMETER, {}},
      {u"Card Serial Number", 0, SCARD_E_UNSUPPORTED_FEATURE, {}},
      {u"PIN Strength Change", 7, SCARD_E_UNSUPPORTED_FEATURE, {}},
      {u"PIN Strength Unblock", 0, SCARD_E_UNSUPPORTED_FEATURE, {}},
      {u"Algorithms", 0, SCARD_E_INVALID_PARAMETER, {}},
      {u"", 0, SCARD_E_INVALID_PARAMETER, {}},
  };
  for (const Row& r : rows) {
    Bytes got;
    // The flags go into the message because several rows share a name and differ only there.
    EXPECT_EQ(static_cast<LONG>(card.get(r.name, &got, r.flags)), r.rc) << narrow(r.name) << " " << r.flags;
    if (r.rc == 0 && !r.value.empty()) {
      EXPECT_EQ(got, r.value) << narrow(r.name);
    }
  }
}

TEST_F(Properties, AuthenticatedStateFollowsTheRoles) {
  struct Row {
    bool user, admin;
    DWORD state;
  };
  // The state is a bit mask: 1 is set in each case, the user adds 2 and the administrator 4. The
  // administrator alone gives 1 + 4 = 5, both together 1 + 2 + 4 = 7.
  for (const Row& r : {Row{false, false, 1}, Row{true, false, 3}, Row{false, true, 5}, Row{true, true, 7}}) {
    card.roles(r.user, r.admin);
    Bytes got;
    ASSERT_EQ(card.get(u"Authenticated State", &got), 0u);
    EXPECT_EQ(got, dword(r.state)) << r.user << r.admin;
  }
}

TEST_F(Properties, BufferRules) {
  // Length query, exact, one short: the needed length is answered every time.
  DWORD n = 0;
  // Twelve bytes are the three DWORDs of the capabilities record, so 12 is the exact fit and 11
  // the largest capacity that must fail.
  EXPECT_EQ(card.get(u"Capabilities", nullptr, 0, 0, &n), 0u);
  EXPECT_EQ(n, 12u);
  Bytes got;
  EXPECT_EQ(card.get(u"Capabilities", &got, 0, 12, &n), 0u);
  EXPECT_EQ(got.size(), 12u);
  EXPECT_EQ(card.get(u"Capabilities", &got, 0, 11, &n), static_cast<DWORD>(SCARD_E_INSUFFICIENT_BUFFER));
  EXPECT_EQ(n, 12u);
  // A null length pointer or a null buffer with a capacity are refused.
  EXPECT_EQ(card.call([&] { return CardGetProperty(card.card, u"PIN List", nullptr, 0, nullptr, 0); }),
            static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(card.call([&] { return CardGetProperty(card.card, u"PIN List", nullptr, 4, &n, 0); }),
            static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(card.call([&] { return CardGetProperty(card.card, nullptr, nullptr, 0, &n, 0); }),
            static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(card.call([&] { return CardGetProperty(nullptr, u"PIN List", nullptr, 0, &n, 0); }),
            static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
}

TEST_F(Properties, PinInformation) {
  // Nine little-endian DWORDs, 36 bytes. For the user PIN the fourth, 2, and the fifth, 4, are
  // permission masks with the same bits as the authenticated state: the user may change it, the
  // administrator may unblock it. The sixth, at offset 20, is the version of the nested cache
  // policy.
  const Bytes user = {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0,
                      0, 0, 0, 0, 0, 0, 0, 0};
  // The administrator's record differs in type, purpose and permissions: changing takes bit 4, the
  // administrator, and the unblock mask is 0 because no role may unblock it.
  const Bytes admin = {6, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0,
                       0, 0, 0, 0, 0, 0, 0, 0};
  for (DWORD pin : {1u, 2u}) {
    // The caller's record states version 6.
    Bytes buffer(36, 0);
    // The buffer is input as well as output: the entry reads the wanted version from its first
    // DWORD before it fills the record. This is why the test calls the entry directly, as get()
    // would send 0xEE bytes there.
    buffer[0] = 6;
    DWORD n = 0;
    ASSERT_EQ(card.call([&] { return CardGetProperty(card.card, u"PIN Information", buffer.data(), 36, &n, pin); }), 0u);
    EXPECT_EQ(n, 36u);
    EXPECT_EQ(buffer, pin == 1 ? user : admin);
    buffer.assign(36, 0);
    buffer[0] = 5;
    EXPECT_EQ(card.call([&] { return CardGetProperty(card.card, u"PIN Information", buffer.data(), 36, &n, pin); }),
              static_cast<DWORD>(ERROR_REVISION_MISMATCH));
    // Too short to hold a version: the length needed, nothing read past the buffer.
    for (DWORD capacity : {1u, 3u}) {
      // Filled with 6 so that the first byte looks like the right version; the answer must come
      // from the capacity, not from a partial version.
      Bytes small(capacity, 6);
      // Cleared because n still holds 36 from the call before, which would hide an entry that
      // leaves the length alone.
      n = 0;
      EXPECT_EQ(card.call([&] {
        return CardGetProperty(card.card, u"PIN Information", small.data(), capacity, &n, pin);
      }),
                static_cast<DWORD>(SCARD_E_INSUFFICIENT_BUFFER));
      EXPECT_EQ(n, 36u);
    }
    n = 0;
    // A length query brings no record, so no version is asked for and the call succeeds.
    EXPECT_EQ(card.call([&] { return CardGetProperty(card.card, u"PIN Information", nullptr, 0, &n, pin); }), 0u);
    EXPECT_EQ(n, 36u);
  }
}

TEST_F(Properties, KeySizesFromTheTokensLimits) {
  // The simulated token takes RSA 1024 to 2048 in steps of 1024 and both curves; the record is version,
  // minimum, default, maximum, increment.
  auto record = [](DWORD minimum, DWORD deflt, DWORD maximum, DWORD step) {
    // The record begins with its own version, 1, and the four limits bring it to 5 * 4 = 20 bytes.
    Bytes out = dword(1);
    for (DWORD v : {minimum, deflt, maximum, step}) {
      const Bytes b = dword(v);
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  };
  struct Row {
    DWORD spec;
    Bytes expect;
  };
  // Specs 1 and 2 are the RSA signature and exchange keys and share one record. Specs 3 and 6 are
  // P-256, 4 and 7 are P-384. A curve has a single size, so minimum, default and maximum agree,
  // and the step is 1, not 0.
  const Row rows[] = {{1, record(1024, 1024, 2048, 1024)}, {2, record(1024, 1024, 2048, 1024)},
                      {3, record(256, 256, 256, 1)},       {6, record(256, 256, 256, 1)},
                      {4, record(384, 384, 384, 1)},       {7, record(384, 384, 384, 1)}};
  for (const Row& r : rows) {
    Bytes got;
    ASSERT_EQ(card.get(u"Key Sizes", &got, r.spec), 0u) << r.spec;
    EXPECT_EQ(got, r.expect) << r.spec;
  }
}

TEST_F(Properties, SetsAndTheirLogins) {
  struct Row {
    const char16_t* name;
    Bytes data;
    DWORD flags;
    bool admin;
    LONG rc;
  };
  Bytes pinInfo(36, 0);
  pinInfo[0] = 6;
  // Offset 20 is the nested cache policy's version, checked apart from the record's own at offset
  // 0. The old variant differs only here and must be refused for its revision.
  pinInfo[20] = 6;
  Bytes pinInfoOld = pinInfo;
  pinInfoOld[20] = 5;
  // Pairs of rows fix the order of the checks. Without the administrator a valid set answers the
  // security violation even where the property cannot be set at all, as with "Card Serial Number";
  // with the administrator the real answer appears. "Parent Window" and "PIN Context String" ask
  // for no login, so their bad size or flags are refused as parameters straight away.
  const Row rows[] = {
      {u"Card Serial Number", {1, 2}, 0, false, SCARD_W_SECURITY_VIOLATION},
      {u"Card Serial Number", {1, 2}, 0, true, SCARD_E_UNSUPPORTED_FEATURE},
      {u"Card Serial Number", {1, 2}, 1, true, SCARD_E_INVALID_PARAMETER},
      {u"PIN Strength Verify", dword(1), 1, false, SCARD_W_SECURITY_VIOLATION},
      {u"PIN Strength Verify", dword(1), 1, true, 0},
      {u"PIN Strength Verify", dword(2), 2, true, 0},
      {u"PIN Strength Verify", dword(3), 1, true, SCARD_E_INVALID_PARAMETER},
      {u"PIN Strength Verify", dword(1), 0, true, SCARD_E_INVALID_PARAMETER},
      {u"PIN Strength Verify", {1, 0, 0}, 1, true, SCARD_E_INVALID_PARAMETER},
      {u"PIN Information", pinInfo, 1, false, SCARD_W_SECURITY_VIOLATION},
      {u"PIN Information", pinInfo, 1, true, SCARD_E_UNSUPPORTED_FEATURE},
      {u"PIN Information", pinInfoOld, 2, true, ERROR_REVISION_MISMATCH},
      {u"PIN Information", pinInfo, 0, true, SCARD_E_INVALID_PARAMETER},
      {u"PIN Information", Bytes(35, 6), 1, true, SCARD_E_INVALID_PARAMETER},
      {u"Cache Mode", dword(2), 0, false, SCARD_W_SECURITY_VIOLATION},
      {u"Cache Mode", dword(3), 0, true, SCARD_E_UNSUPPORTED_FEATURE},
      {u"Cache Mode", dword(4), 0, true, SCARD_E_INVALID_PARAMETER},
      {u"Cache Mode", dword(0), 0, true, SCARD_E_INVALID_PARAMETER},
      {u"Supports Windows x.509 Enrollment", dword(0), 0, false, SCARD_W_SECURITY_VIOLATION},
      {u"Supports Windows x.509 Enrollment", dword(1), 0, true, SCARD_E_UNSUPPORTED_FEATURE},
      {u"Supports Windows x.509 Enrollment", dword(2), 0, true, SCARD_E_INVALID_PARAMETER},
      {u"Card Identifier", Bytes(16, 1), 0, false, SCARD_W_SECURITY_VIOLATION},
      {u"Card Identifier", Bytes(15, 1), 0, true, SCARD_E_INVALID_PARAMETER},
      {u"Read Only Mode", dword(0), 0, true, SCARD_E_INVALID_PARAMETER},
      {u"Key Sizes", dword(0), 0, true, SCARD_E_INVALID_PARAMETER},
      {u"Parent Window", Bytes(4, 0), 0, false, SCARD_E_INVALID_PARAMETER},
      {u"PIN Context String", {'a'}, 1, false, SCARD_E_INVALID_PARAMETER},
  };
  for (const Row& r : rows) {
    // Set again for each row, since the roles stay in the context from one row to the next. The
    // user is never logged in here, so the sets that succeed do so on the administrator alone.
    card.roles(false, r.admin);
    EXPECT_EQ(static_cast<LONG>(card.set(r.name, r.data, r.flags)), r.rc) << narrow(r.name) << " flags " << r.flags
        << " admin " << r.admin;
  }
  // Null data with a length is refused before anything else.
  EXPECT_EQ(card.call([&] { return CardSetProperty(card.card, u"Cache Mode", nullptr, 4, 0); }),
            static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
}

TEST_F(Properties, ParentWindowIsKeptOnlyForAWindow) {
  Bytes got;
  // Nonzero flags are accepted for this property, and a fresh context answers eight zero bytes, a
  // null handle.
  ASSERT_EQ(card.get(u"Parent Window", &got, 3), 0u);
  EXPECT_EQ(got, Bytes(8, 0));
  HWND window = reinterpret_cast<HWND>(0x123456789ABCull);
  Bytes handle(8);
  // The property's value is the handle itself, eight bytes as they lie in memory, not a pointer to
  // it.
  std::memcpy(handle.data(), &window, 8);
  EXPECT_EQ(card.set(u"Parent Window", handle), static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE));
  // Reads back after the refusal: a handle that is not a window must not replace the value kept
  // before.
  ASSERT_EQ(card.get(u"Parent Window", &got), 0u);
  EXPECT_EQ(got, Bytes(8, 0));
  // From here the same handle counts as a window, so the set that was just refused is accepted.
  win::registerWindow(window);
  EXPECT_EQ(card.set(u"Parent Window", handle), 0u);
  ASSERT_EQ(card.get(u"Parent Window", &got), 0u);
  EXPECT_EQ(got, handle);
  win::unregisterWindow(window);
  // A null handle needs no registered window; it clears the value kept.
  EXPECT_EQ(card.set(u"Parent Window", Bytes(8, 0)), 0u);
  ASSERT_EQ(card.get(u"Parent Window", &got), 0u);
  EXPECT_EQ(got, Bytes(8, 0));
}

TEST_F(Properties, PinContextStringKeepsTheLastValue) {
  Bytes got;
  // Starts at 99 so that the 0 expected below must have been written by the entry.
  DWORD n = 99;
  ASSERT_EQ(card.get(u"PIN Context String", &got, 0, 64, &n), 0u);
  EXPECT_EQ(n, 0u);
  // The second value has a zero byte inside and no terminator: all 7 bytes must come back, which
  // shows that the value is kept by length and not as a C string.
  const Bytes first = {'s', 'i', 'g', 'n'}, second = {'l', 'o', 'g', 'o', 'n', 0, 'x'};
  ASSERT_EQ(card.set(u"PIN Context String", first), 0u);
  ASSERT_EQ(card.set(u"PIN Context String", second), 0u);
  ASSERT_EQ(card.get(u"PIN Context String", &got, 7), 0u);  // any flags
  EXPECT_EQ(got, second);
  // Six bytes are one short of the seven kept; the length needed is still answered.
  EXPECT_EQ(card.get(u"PIN Context String", &got, 0, 6, &n), static_cast<DWORD>(SCARD_E_INSUFFICIENT_BUFFER));
  EXPECT_EQ(n, 7u);
  ASSERT_EQ(card.set(u"PIN Context String", {}), 0u);
  ASSERT_EQ(card.get(u"PIN Context String", &got, 0, 64, &n), 0u);
  EXPECT_EQ(n, 0u);
}

TEST_F(Properties, CardIdentifierSetIsPendingOnlyInTheCertificationHost) {
  // The identifier the module makes itself is kept for comparison, as both later phases must fall
  // back to it.
  Bytes built;
  ASSERT_EQ(card.get(u"Card Identifier", &built), 0u);
  ASSERT_EQ(built.size(), 16u);
  const Bytes chosen(16, 0x5A);
  card.roles(false, true);
  // Another host: accepted without effect.
  ASSERT_EQ(card.set(u"Card Identifier", chosen), 0u);
  Bytes got;
  ASSERT_EQ(card.get(u"Card Identifier", &got), 0u);
  EXPECT_EQ(got, built);

  // The host is recognized by its process path. The context was acquired before this change, so
  // the module has to consult the facts after the acquire for the set below to become pending.
  win::Facts facts = win::facts();
  std::strcpy(facts.processPath, "/opt/tools/CMCK.exe");
  win::setFacts(facts);
  ASSERT_EQ(card.set(u"Card Identifier", chosen), 0u);
  // A size query and a short buffer leave it pending; the next full read takes it, once.
  DWORD n = 0;
  ASSERT_EQ(card.get(u"Card Identifier", nullptr, 0, 0, &n), 0u);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(card.get(u"Card Identifier", &got, 0, 8, &n), static_cast<DWORD>(SCARD_E_INSUFFICIENT_BUFFER));
  ASSERT_EQ(card.get(u"Card Identifier", &got), 0u);
  EXPECT_EQ(got, chosen);
  // The second full read gives the module's own identifier again: the chosen one was handed out
  // once and did not replace it.
  ASSERT_EQ(card.get(u"Card Identifier", &got), 0u);
  EXPECT_EQ(got, built);
  // The facts are set through free functions and do not belong to the fixture's card, so without
  // this later tests in the process would run as the certification host.
  win::resetFacts();
}

// ---- containers (f5-pki: 0 "N" with both kinds, 1 "M" exchange, 2 "E" P-256 exchange) ----------------

// The little-endian modulus of a PEM key of the fixtures at `bytes` width.
Bytes fixtureModulusLe(const char* file, size_t bytes) {
  const std::string path = std::string(KOVRA_FIXTURE_DIR) + "/rsa/" + file;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  BIGNUM* n = nullptr;
  Bytes out(bytes);
  // BN_bn2lebinpad pads with zeros at the high end and fails when the number does not fit, so a
  // key larger than `bytes` ends as an empty result, like an unreadable file. An empty result
  // cannot equal a key blob's modulus, so the comparison fails visibly.
  if (key == nullptr || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
      BN_bn2lebinpad(n, out.data(), static_cast<int>(bytes)) != static_cast<int>(bytes))
    out.clear();
  // OpenSSL's free functions accept null, so this cleanup serves the failed paths as well.
  BN_free(n);
  EVP_PKEY_free(key);
  return out;
}

// Takes 64 bytes, X then Y, each 32 bytes big-endian.
bool onP256(const uint8_t* xy) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  EC_POINT* point = EC_POINT_new(group);
  // The leading 4 marks an uncompressed point, giving 1 + 32 + 32 = 65 bytes.
  uint8_t encoded[65] = {4};
  std::memcpy(encoded + 1, xy, 64);
  const bool ok = EC_POINT_oct2point(group, point, encoded, sizeof encoded, nullptr) == 1 &&
                  EC_POINT_is_on_curve(group, point, nullptr) == 1;
  EC_POINT_free(point);
  EC_GROUP_free(group);
  return ok;
}

class Containers : public Properties {
 protected:
  // The record of a container through "Container Info"; the blobs are the host's and freed here.
  DWORD info(BYTE index, Bytes* exchange, Bytes* signature) {
    // The version goes in as 0 and is expected back as 1: through the property the record is
    // output only, whereas CardGetContainerInfo checks the version it is given.
    CONTAINER_INFO record{};
    DWORD n = 0;
    const DWORD rc = card.call([&] {
      return CardGetContainerProperty(card.card, index, u"Container Info", reinterpret_cast<BYTE*>(&record),
                                      sizeof record, &n, 0);
    });
    // On failure both outputs keep their old content, so callers look at the return code first.
    if (rc != 0) return rc;
    EXPECT_EQ(n, sizeof record);
    EXPECT_EQ(record.dwVersion, 1u);
    // Copied before the blobs are freed. A kind without a key has length 0, and assigning an empty
    // range also clears what an earlier call left in the vector.
    exchange->assign(record.pbKeyExPublicKey, record.pbKeyExPublicKey + record.cbKeyExPublicKey);
    signature->assign(record.pbSigPublicKey, record.pbSigPublicKey + record.cbSigPublicKey);
    mdFreeBlock(record.pbKeyExPublicKey);
    mdFreeBlock(record.pbSigPublicKey);
    return rc;
  }
};

// The 20 bytes before the modulus: 4 of type and version, then four DWORDs. 0x31415352 in
// little-endian order spells "RSA1", and the exponent is fixed at 65537, so a key with another
// exponent would not match.
Bytes rsaHeader(uint32_t algId, uint32_t bits) {
  Bytes h = {6, 2, 0, 0};
  for (DWORD v : {algId, 0x31415352u, bits, 65537u}) {
    const Bytes b = dword(v);
    h.insert(h.end(), b.begin(), b.end());
  }
  return h;
}

TEST_F(Containers, PublicKeysOfTheMappedKeys) {
  Bytes kx, sig;
  // N: the exchange key is the fixture's 2048-bit key; the signature key one of 2048 bits.
  ASSERT_EQ(info(0, &kx, &sig), 0u);
  ASSERT_EQ(kx.size(), 20u + 256);
  EXPECT_EQ(Bytes(kx.begin(), kx.begin() + 20), rsaHeader(0xA400, 2048));
  EXPECT_EQ(Bytes(kx.begin() + 20, kx.end()), fixtureModulusLe("rsa2048.pem", 256));
  ASSERT_EQ(sig.size(), 20u + 256);
  EXPECT_EQ(Bytes(sig.begin(), sig.begin() + 20), rsaHeader(0x2400, 2048));
  // M: exchange only, the fixture's 1024-bit key.
  ASSERT_EQ(info(1, &kx, &sig), 0u);
  // The modulus starts after the 20-byte header and is 1024 / 8 = 128 bytes wide.
  EXPECT_EQ(Bytes(kx.begin() + 20, kx.end()), fixtureModulusLe("rsa1024.pem", 128));
  EXPECT_TRUE(sig.empty());
  // E: a P-256 exchange key, X and Y on the curve.
  ASSERT_EQ(info(2, &kx, &sig), 0u);
  // Four magic bytes and a DWORD with the coordinate width, 32, then X and Y: 8 + 64 = 72 bytes.
  ASSERT_EQ(kx.size(), 8u + 64);
  EXPECT_EQ(Bytes(kx.begin(), kx.begin() + 8), (Bytes{'E', 'C', 'K', '1', 32, 0, 0, 0}));
  EXPECT_TRUE(onP256(kx.data() + 8));
  EXPECT_TRUE(sig.empty());
  // An index without keys.
  EXPECT_EQ(info(7, &kx, &sig), static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER));
}

TEST_F(Containers, ContainerInfoEntryMatchesTheProperty) {
  Bytes kx, sig;
  ASSERT_EQ(info(0, &kx, &sig), 0u);
  CONTAINER_INFO record{};
  // This entry reads the version from the caller's record, so it has to be set before the call.
  record.dwVersion = 1;
  ASSERT_EQ(card.call([&] { return CardGetContainerInfo(card.card, 0, 0, &record); }), 0u);
  EXPECT_EQ(Bytes(record.pbKeyExPublicKey, record.pbKeyExPublicKey + record.cbKeyExPublicKey), kx);
  EXPECT_EQ(Bytes(record.pbSigPublicKey, record.pbSigPublicKey + record.cbSigPublicKey), sig);
  // A successful call makes the host the owner of both blobs, so the test frees them.
  mdFreeBlock(record.pbKeyExPublicKey);
  mdFreeBlock(record.pbSigPublicKey);
  CONTAINER_INFO empty{};
  EXPECT_EQ(card.call([&] { return CardGetContainerInfo(card.card, 9, 0, &empty); }),
            static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER));
  // On failure no blob may be handed out, since a host does not free anything after an error.
  EXPECT_EQ(empty.pbKeyExPublicKey, nullptr);
  EXPECT_EQ(empty.pbSigPublicKey, nullptr);
  // Drops the pointers just freed, so that the refused calls below start from a clean record.
  record = CONTAINER_INFO{};
  record.dwVersion = 2;
  EXPECT_EQ(card.call([&] { return CardGetContainerInfo(card.card, 0, 0, &record); }),
            static_cast<DWORD>(ERROR_REVISION_MISMATCH));
  record.dwVersion = 1;
  EXPECT_EQ(card.call([&] { return CardGetContainerInfo(card.card, 0, 1, &record); }),
            static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
}

TEST_F(Containers, ContainerInfoLeavesNothingWithTheHostWhenNotHandedOut) {
  // Compared with a count taken here and not with zero, because the acquired context may hold host
  // blocks of its own.
  const long before = mdAllocOutstanding();
  DWORD n = 0;
  BYTE small[10];
  EXPECT_EQ(card.call([&] { return CardGetContainerProperty(card.card, 0, u"Container Info", small, 10, &n, 0); }),
            static_cast<DWORD>(SCARD_E_INSUFFICIENT_BUFFER));
  // On a 64-bit host the record is three DWORDs and 4 bytes of padding, a pointer, a DWORD with
  // padding, and a pointer: 16 + 8 + 8 + 8 = 40.
  EXPECT_EQ(n, 40u);
  EXPECT_EQ(card.call([&] { return CardGetContainerProperty(card.card, 0, u"Container Info", nullptr, 0, &n, 0); }),
            0u);
  EXPECT_EQ(n, 40u);
  // Neither call gave the caller a pointer to free, so blobs allocated on the way would be lost to
  // the host.
  EXPECT_EQ(mdAllocOutstanding(), before);
}

TEST_F(Containers, PinIdentifier) {
  Bytes got;
  DWORD n = 0;
  BYTE value[4];
  ASSERT_EQ(card.call([&] { return CardGetContainerProperty(card.card, 1, u"PIN Identifier", value, 4, &n, 0); }),
            0u);
  EXPECT_EQ(Bytes(value, value + 4), dword(1));
  EXPECT_EQ(card.call([&] { return CardGetContainerProperty(card.card, 9, u"PIN Identifier", value, 4, &n, 0); }),
            static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER));
  EXPECT_EQ(card.call([&] { return CardGetContainerProperty(card.card, 1, u"PIN Identifier", value, 4, &n, 1); }),
            static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(card.call([&] {
    return CardGetContainerProperty(card.card, 1, u"Associated ECDH Key", value, 4, &n, 0);
  }),
            static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));

  // `data` is taken by value because the entry wants a non-const pointer, which the const table
  // rows cannot give.
  auto setPin = [&](BYTE index, Bytes data) {
    return static_cast<LONG>(card.call([&] {
      return CardSetContainerProperty(card.card, index, u"PIN Identifier", data.data(),
                                      static_cast<DWORD>(data.size()), 0);
    }));
  };
  struct Row {
    BYTE index;
    Bytes data;
    bool user;
    LONG rc;
  };
  // PIN 1, the one already assigned, is the only value accepted, and only with the user logged in.
  // PIN 0 is answered as a security violation, PIN 2 as a bad parameter. The last row has a valid
  // PIN and a login, so only the empty container 9 can cause its refusal.
  const Row rows[] = {
      {1, dword(1), false, SCARD_W_SECURITY_VIOLATION}, {1, dword(1), true, 0},
      {1, dword(0), true, SCARD_W_SECURITY_VIOLATION},  {1, dword(2), true, SCARD_E_INVALID_PARAMETER},
      {1, {1, 0, 0}, true, SCARD_E_INVALID_PARAMETER},  {9, dword(1), true, SCARD_E_NO_KEY_CONTAINER},
  };
  for (const Row& r : rows) {
    card.roles(r.user, false);
    EXPECT_EQ(setPin(r.index, r.data), r.rc) << int(r.index) << " " << r.user;
  }
  // With the user logged in, the refusal below comes from the property's name and not from a
  // missing login.
  card.roles(true, false);
  Bytes other = dword(1);
  EXPECT_EQ(card.call([&] { return CardSetContainerProperty(card.card, 1, u"Container Info", other.data(), 4, 0); }),
            static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
}

}  // namespace
