// The test-side tree builder against the library: both record encoders give the same bytes, and the
// library's Format5 readers (records, token features, logins) accept every built state as the builder
// describes it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "card_session.h"
#include "f5tree.h"
#include "f5tree_keys.h"
#include "login.h"
#include "fixture.h"
#include "format5/format5.h"
#include "format5/record_codec.h"
#include "format5_test.h"
#include "inproc.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "refresh.h"
#include "test_env.h"
#include "token/cardfs.h"
#include "tool/tool.h"

namespace {

using f5tree::Bytes;

// ---- the two encoders ----

// A random template with every item of the kind's layout: the library's value list and the builder's.
struct RandomTemplate {
  // Owns the bytes that values points into; entry i belongs to attrs[i]. Moving the struct keeps
  // those pointers good, while a copy would still point into the source.
  std::vector<Bytes> storage;
  std::vector<Format5Value> values;
  f5tree::Attrs attrs;
};

// Draws each value once and files it twice, in the library's form and in the builder's, so that a
// difference between the two records can only come from the encoders. The item order follows the
// layout of the kind.
RandomTemplate randomTemplate(int kind, std::mt19937& rng) {
  RandomTemplate t;
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<f5tree::Item>& items = f5tree::layout(kind);
  t.storage.reserve(items.size() + 16);
  // The type argument is left unnamed because the final loop takes the type from attr; storage and
  // attrs must grow together or that loop would pair a value with the wrong type.
  auto add = [&](uint32_t, const Bytes& libraryValue, const f5tree::Attr& attr) {
    t.storage.push_back(libraryValue);
    t.attrs.push_back(attr);
  };
  // Numbers reach the library as four little-endian bytes, so 0x15 becomes 15 00 00 00.
  auto le32 = [](uint32_t v) {
    return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                 static_cast<uint8_t>(v >> 24)};
  };
  for (const f5tree::Item& item : items) {
    // The flag word is one layout item but carries several boolean attributes, so it is filled by
    // one attribute per flag rather than by a number.
    if (item.type == f5tree::attr::kFlags) {
      for (uint32_t type : {CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_SENSITIVE, CKA_ALWAYS_AUTHENTICATE,
                            static_cast<uint32_t>(KVCKA_CAPI_KEYSIGNATURE), CKA_LOCAL}) {
        // About a third of the flags are left out of both lists, so the encoders must also agree
        // on what an absent flag stores.
        if (pick(3) == 0) continue;
        const bool v = pick(2) != 0;
        add(type, {static_cast<uint8_t>(v)}, f5tree::flag(type, v));
      }
    } else if (item.type == CKA_START_DATE || item.type == CKA_END_DATE) {
      // Edges of the 16-bit day number: a leap day, the last day that fits, the first that does
      // not, day 0, the day before it, a text one digit short and an empty one.
      static const char* kDates[] = {"20000229", "21490605", "21490606", "19700101", "19691231", "2024013", ""};
      const std::string d = kDates[pick(7)];
      add(item.type, Bytes(d.begin(), d.end()), f5tree::text(item.type, d));
    } else if (item.size < 0) {
      // One item in four gets 255 to 554 bytes, which needs the three-byte length prefix; the
      // others get 0 to 39 and a one-byte prefix.
      const int length = pick(4) == 0 ? 255 + pick(300) : pick(40);
      Bytes v(static_cast<size_t>(length));
      for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
      // Cut to whole four-byte mechanisms, then half of the time one stray byte is added: 38
      // random bytes become 36 or 37. Both encoders must treat the odd tail alike.
      if (item.type == CKA_ALLOWED_MECHANISMS) v.resize(v.size() / 4 * 4 + static_cast<size_t>(pick(2)));
      add(item.type, v, f5tree::bin(item.type, v));
    } else {
      // Small numbers by default, so a yes/no item also meets 2, a value that is neither 0 nor 1.
      uint32_t v = static_cast<uint32_t>(rng() % 3);
      if (item.type == CKA_KEY_TYPE) {
        // Key types are drawn from a fixed list because a record stores a short code for them, not
        // the number itself.
        static const uint32_t kTypes[] = {0x1F, 0x12, 0x13, 0x14, 0x15, 0x10};
        v = kTypes[pick(6)];
      } else if (item.type == KVCKA_MORVEK_ID || item.type == KVCKA_DEVKEY_ID) {
        v = rng() & 0xFFFF;
      } else if (item.type == CKA_VALUE_LEN || item.type == CKA_JAVA_MIDP_SECURITY_DOMAIN) {
        // Up to 4095, more than the single byte these items have in a record, so the narrowing is
        // compared as well.
        v = rng() & 0xFFF;
      }
      add(item.type, le32(v), f5tree::num(item.type, v));
    }
  }
  // Pointers are taken once storage has stopped growing. The length goes along with each one,
  // since an empty item may have a null data pointer.
  for (size_t i = 0; i < t.attrs.size(); ++i)
    t.values.push_back({t.attrs[i].type, t.storage[i].data(), static_cast<int32_t>(t.storage[i].size())});
  return t;
}

TEST(F5treeCodec, BothEncodersAgree) {
  // A fixed seed makes the sequence the same in each run, so the kind and round named in a failure
  // can be reproduced.
  std::mt19937 rng(16);
  for (int kind = 0; kind < 8; ++kind) {
    for (int round = 0; round < 200; ++round) {
      SCOPED_TRACE(::testing::Message() << "kind " << kind << " round " << round);
      RandomTemplate t = randomTemplate(kind, rng);
      const Format5Values values{t.values.data(), static_cast<int32_t>(t.values.size())};
      int32_t size = 0;
      // The null old record with length 0 means a new record rather than an update, so the
      // template alone has to supply the items.
      ASSERT_EQ(format5RecordSize(kind, nullptr, 0, &values, &size), 0);
      Bytes library(static_cast<size_t>(size));
      int32_t length = 0;
      ASSERT_EQ(format5EncodeRecord(kind, nullptr, 0, &values, library.data(), &length), 0);
      // Compare what was written, not what was reserved: the length from the encoder decides where
      // the record ends.
      library.resize(static_cast<size_t>(length));
      EXPECT_EQ(f5tree::encodeRecord(kind, t.attrs), library);
    }
  }
}

TEST(F5treeCodec, OlderLayoutExpands) {
  for (int kind = 0; kind < 8; ++kind) {
    const size_t items = f5tree::layout(kind).size();
    // Tries each possible cut of the layout, from no items at all up to the full list, because a
    // record written under a shorter layout ends after some leading part of the present one. The
    // reader must fill in the rest.
    for (size_t n = 0; n <= items; ++n) {
      const Bytes old = f5tree::encodeRecord(kind, {f5tree::text(CKA_LABEL, "x")}, static_cast<int>(n));
      EXPECT_TRUE(format5RecordExpands(format5KindLayout(kind), old.data(), static_cast<int32_t>(old.size())))
          << "kind " << kind << " items " << n;
    }
  }
}

TEST(F5treeCodec, KindTables) {
  for (int kind = 0; kind < 8; ++kind) {
    int32_t cls = 0, keyType = 0, variant = 0;
    // The kind's class, key type, key-file property and guard offset are kept in two separate
    // tables, one in the library and one in the builder. A kind added to one of them alone would
    // show up here.
    format5KindInfo(kind, &cls, &keyType, &variant);
    const f5tree::KindInfo info = f5tree::kindInfo(kind);
    EXPECT_EQ(static_cast<uint32_t>(cls), info.cls) << kind;
    EXPECT_EQ(keyType, info.keyType) << kind;
    EXPECT_EQ(format5IsDfKind(kind), info.df) << kind;
    EXPECT_EQ(format5GuardOffset(kind), f5tree::firstPrefixOffset(kind)) << kind;
  }
}

// ---- the states on the simulated card ----

class F5treeState : public ::testing::Test {
 protected:
  // Shared by the helpers below; open() fills it, and the login flags in it decide what the
  // library believes about the session.
  TokenContext context{};
  // Set once the slot is up. TearDown() does nothing before that, because there would be no slot
  // to finish.
  bool opened = false;

  // Starts the in-process simulator on a named state and loads the cache. The assertions need a
  // void function and leave just this function, not the test that called it.
  void open(const std::string& name) {
    const std::string copy = kovratest::testEnv().tempDir + "/f5tree-" + name + ".state";
    // The simulator works on a copy, so that changes such as retry counters do not reach the built
    // state other tests start from. A copy left by an earlier run is overwritten.
    std::filesystem::copy_file(f5tree::statePath(name), copy, std::filesystem::copy_options::overwrite_existing);
    std::string error;
    SlotDriver* driver = ksim::inprocOpen({{"--state", copy}}, &error);
    ASSERT_NE(driver, nullptr) << error;
    ASSERT_EQ(driver->init(), 0u);
    context.driver = driver;
    ASSERT_EQ(driver->initSlot(&context.slot), 0u);
    // Set before the refresh, so that a failing refresh still gets its slot, driver and simulator
    // closed.
    opened = true;
    ASSERT_EQ(cachetest::refresh(&context), 0);
  }
  // Undoes open() in reverse: cache, slot, driver, then the simulator beneath them.
  // FixedFilesOfEveryState also calls it by hand between states.
  void TearDown() override {
    if (!opened) return;
    cachetest::release(&context);
    context.driver->finalSlot(&context.slot);
    context.driver->final();
    ksim::inprocClose();
  }
  // GET CHALLENGE and EXTERNAL AUTHENTICATE with a builder's key, then the role's flag.
  int32_t loginWithKey(bool admin, const f5tree::Key24& key) {
    // The keys live in different directories, the administrator's in the root and the user's in
    // the token's, so the right one must be selected before the key reference means anything.
    int32_t rc = cardfs_ensureSelected(&context, format5Path(admin ? F5P_ROOT : F5P_TOKEN_DF));
    uint8_t challenge[8], response[8];
    if (rc == 0) rc = kvj_GET_CHALLENGE(&context, 0, challenge, 8);
    // The response is the card's eight-byte challenge encrypted under the 24-byte key; the
    // challenge must therefore be fetched anew for each login.
    if (rc == 0) rc = format5Des3Encrypt8(key.data(), challenge, response);
    if (rc == 0) rc = kvj_EXTERNAL_AUTHENTICATE(&context, admin ? 0x21 : 0x11, response, 8);
    // The conditional selects the field itself, so the 1 lands in the flag of the role just
    // authenticated, and not at all if an earlier step failed.
    if (rc == 0) (admin ? context.adminLoggedIn : context.userLoggedIn) = 1;
    return rc;
  }
  std::string label() {
    // The text has no terminator to rely on; the returned count bounds it.
    uint8_t out[32];
    const int32_t n = format5ReadLabel(&context, out);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  }
  // Reads through the library's object dispatch. A failed call and an error on the node itself
  // both come back as "<error>", so a caller can compare a refusal like a normal text.
  std::string readText(uint32_t handle, uint32_t type) {
    AttrTemplate t;
    tmplInit(&t);
    AttrNode* n = nullptr;
    tmplAddBuffer(&t, type, 300, &n);
    n->done = 0;
    std::string out = "<error>";
    if (format5ReadObjectAttrs(&context, handle, &t) == 0 && n->error == 0)
      out.assign(static_cast<char*>(n->value), static_cast<size_t>(n->length));
    tmplFree(&t);
    return out;
  }
  // Straight from the record file (kinds 0, 2, 4, 5 and 7 are listed but not served by the dispatch).
  std::string recordText(uint16_t id, uint32_t type) {
    AttrNode n;
    attrInit(&n, type);
    uint8_t buffer[300];
    // The node borrows this stack buffer, so the text is copied into the result before returning
    // and the node is not part of a template that would be freed.
    n.value = buffer;
    n.length = sizeof buffer;
    n.done = 0;
    std::string out = "<error>";
    if (format5ReadAttr(&context, id, &n) == 0 && n.error == 0)
      out.assign(reinterpret_cast<char*>(buffer), static_cast<size_t>(n.length));
    return out;
  }
  std::vector<uint32_t> findAll() {
    uint32_t rc = 0;
    // A null template sets no filter, so all the objects the library lists come back.
    std::vector<uint32_t> out = f5test::findObjects(&context, nullptr, &rc);
    // EXPECT is used because ASSERT cannot appear in a function that returns a value.
    EXPECT_EQ(rc, 0u);
    return out;
  }
};

TEST_F(F5treeState, FixedFilesOfEveryState) {
  // One line per state. The booleans steer which checks apply: a role without a PIN must report a
  // retry count of -1 and is not logged in.
  struct Row {
    const char* name;
    bool secure, user, admin;
    const char* label;
    int policy;  // bytes read, 0: none
    int32_t iterations;
    uint16_t pkiVersion;
  } rows[] = {
      {"onefactor", false, false, false, "One Factor", 0, 999, 0x3A04},
      {"plain", false, true, true, "Plain Token", 14, 999, 0x3A04},
      {"secure", true, true, true, "Secure Token", 14, 1500, 0x3A04},
      {"legacy", false, true, true, "Legacy Token", 9, 999, 0x2003},
      {"full", false, true, true, "Full Token", 14, 999, 0x3A04},
      {"objects", false, true, true, "Objects Token", 14, 999, 0x3A04},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    open(r.name);
    EXPECT_EQ(format5CheckValidFormat(&context), 0);
    EXPECT_EQ(format5IsSecureFormat(&context), r.secure);
    EXPECT_EQ(label(), r.label);
    EXPECT_EQ(format5UserPinExists(&context), r.user ? 1 : 0);
    EXPECT_EQ(format5SoPinExists(&context), r.admin ? 1 : 0);
    EXPECT_EQ(format5GetRetry(&context, 0, 0), r.user ? 5 : -1);
    EXPECT_EQ(format5GetRetry(&context, 1, 1), r.admin ? 15 : -1);
    EXPECT_EQ(format5ReadPkiVersion(&context), r.pkiVersion);
    int32_t iterations = 0;
    EXPECT_EQ(format5UserIterations(&context, &iterations), 0);
    EXPECT_EQ(iterations, r.iterations);
    Format5PinPolicy policy{};
    const int32_t rc = format5ReadPinPolicy(&context, &policy);
    if (r.policy) {
      EXPECT_EQ(rc, 0);
      // The legacy state yields 9 bytes and the others 14, yet the age, length and history fields
      // checked next are expected in both forms.
      EXPECT_EQ(policy.length, r.policy);
      EXPECT_EQ(policy.maxAge, 90);
      EXPECT_EQ(policy.minLength, 4);
      EXPECT_EQ(policy.historySize, 3);
      uint8_t owner = 0;
      EXPECT_EQ(format5PinPolicyOwner(&context, &owner), 0);
      // The same reference loginWithKey() uses for the administrator's key: that role owns the
      // policy.
      EXPECT_EQ(owner, 0x21);
    } else {
      EXPECT_EQ(rc, RC_NOT_FOUND);
    }
    if (r.user) {
      // The states are built with the default Config, so a default-constructed one supplies the
      // matching keys.
      EXPECT_EQ(loginWithKey(false, f5tree::Config{}.userKey), 0);
      EXPECT_EQ(format5EnsureUserLogin(&context), 0);
    }
    if (r.admin) {
      EXPECT_EQ(loginWithKey(true, f5tree::Config{}.adminKey), 0);
    }
    // One fixture object serves all the rows, so the state is closed by hand before the next one
    // opens.
    TearDown();
    // Keeps the framework's own TearDown() from releasing the last state a second time.
    opened = false;
    // Clears the login flags and cached data, so the next state starts without a session.
    context = TokenContext{};
  }
}

TEST_F(F5treeState, FullDirectoryRefusesNewIds) {
  open("full");
  EXPECT_EQ(findAll().size(), 256u);
  uint16_t id = 0;
  // With 256 objects listed there is no room for another one, and the caller must learn this as an
  // out-of-memory result before anything is written.
  EXPECT_EQ(format5NewObjectId(&context, 0, &id), CKR_DEVICE_MEMORY);
}

TEST_F(F5treeState, ObjectsReadBack) {
  open("objects");
  // Everything below 0x8000, in listing order.
  EXPECT_EQ(findAll(), (std::vector<uint32_t>{0x0001, 0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000, 0x7000,
                                               0x3001, 0x5001, 0x0002}));
  // Public objects read without a login; private ones need it.
  EXPECT_EQ(recordText(0x0001, CKA_LABEL), "data");
  // The first hex digit of an id is the object's kind: 0x3001 is a second kind-3 object. Kinds 1,
  // 3 and 6 are read through the dispatch, the others straight from the record file.
  EXPECT_EQ(readText(0x1000, CKA_LABEL), "certificate");
  EXPECT_EQ(recordText(0x2000, CKA_LABEL), "rsa public");
  EXPECT_EQ(recordText(0x5000, CKA_LABEL), "ec public");
  EXPECT_EQ(recordText(0x4000, CKA_LABEL), "<error>");  // private: 0x101 without a login
  // From here on the private records can be read; the refusal just above had to be checked first,
  // while no user was logged in.
  ASSERT_EQ(loginWithKey(false, f5tree::Config{}.userKey), 0);
  EXPECT_EQ(readText(0x3000, CKA_LABEL), "rsa private");
  EXPECT_EQ(readText(0x3001, CKA_LABEL), "old layout");
  EXPECT_EQ(recordText(0x4000, CKA_LABEL), "aes");
  EXPECT_EQ(readText(0x6000, CKA_LABEL), "ec private");
  EXPECT_EQ(recordText(0x7000, CKA_LABEL), "des3");
  // Private keys' records are read free; other private records are guarded by the user.
  for (const auto& [id, expected] : std::vector<std::pair<uint16_t, int32_t>>{
           {0x0001, 0}, {0x4000, 1}, {0x7000, 1}, {0x3000, 0}, {0x5000, 0}}) {
    // Starts at -1, so the 0 expected below must have been written by the call.
    int32_t failure = -1;
    EXPECT_EQ(format5IsPrivate(&context, id, &failure), expected) << std::hex << id;
    EXPECT_EQ(failure, 0);
  }
  // The records expand but the broken kind-5 one; the empty file is no garbage.
  for (uint16_t id : {0x0001, 0x1000, 0x2000, 0x3000, 0x3001, 0x4000, 0x5000, 0x6000, 0x7000}) {
    EXPECT_EQ(format5RecordValid(&context, id), 1) << std::hex << id;
  }
  EXPECT_EQ(format5RecordValid(&context, 0x5001), 0);
  int32_t bytes = -1;
  EXPECT_EQ(format5GarbageCollection_Regular(&context, 0x0002, 0, &bytes), 0);
  EXPECT_EQ(bytes, 0);
  EXPECT_EQ(format5GarbageCollection_Regular(&context, 0x5001, 0, &bytes), 0);
  // The broken record is reported by its bytes, not by the return value, which stays 0 as for the
  // empty file.
  EXPECT_GT(bytes, 0);
  // 0008 names the kind-3 key's container.
  EXPECT_EQ(readText(F5H_DEFAULT_KEYS, KVCKA_CAPI_DEFAULT_KC), "container-3000");
}

}  // namespace

// ---- the login roles ----

namespace {

using logintest::CardSession;

struct LoginRow {
  const char* state;
  bool secure;
  int iterations;
};
// login-rsm and login-pending are secure yet keep 999 iterations, so the flag and the count are
// tested independently of each other.
const LoginRow kLoginStates[] = {
    {"login-plain", false, 999}, {"login-secure", true, 1500}, {"login-rsm", true, 999}, {"login-pending", true, 999}};

// Looks directly at the objects inside the simulated card and compares each key value with one
// derived from the PIN, without going through the library's login.
TEST(F5treeLogin, EveryPinObjectAsTheFormatMakesIt) {
  for (const LoginRow& row : kLoginStates) {
    SCOPED_TRACE(row.state);
    std::unique_ptr<f5tree::Token> token = f5tree::buildState(row.state);
    const bool pending = std::string(row.state) == "login-pending";
    for (bool admin : {false, true}) {
      SCOPED_TRACE(admin ? "administrator" : "user");
      const f5tree::Path df = admin ? f5tree::kRoot : f5tree::kTokenDf;
      // Each role has two sets of five ids. For the user they are 0x11 to 0x15 and 0x1A to 0x1E,
      // for the administrator 0x21 to 0x25 and 0x2A to 0x2E.
      const uint8_t base = admin ? 0x10 : 0x00, alt = static_cast<uint8_t>(base + 9);
      const Bytes pin = f5keys::bytesOf(admin ? f5tree::kAdminPin : f5tree::kUserPin);
      const std::vector<Bytes> current =
          f5keys::roleKeys(admin, row.secure, pin, f5tree::Token::salt(admin, false), row.iterations);
      // Derived for both roles but compared for the user alone, whose change is the pending one.
      const std::vector<Bytes> next = f5keys::roleKeys(admin, row.secure, f5keys::bytesOf(f5tree::kNewUserPin),
                                                       f5tree::Token::salt(admin, true), row.iterations);
      for (uint8_t set : {base, alt}) {
        for (uint8_t offset = 0x11; offset <= 0x15; ++offset) {
          const uint8_t id = static_cast<uint8_t>(set + offset);
          SCOPED_TRACE(static_cast<int>(id));
          const kovrasim::SimObject* o = token->applet().findObject(df, id);
          // Outside the secure format a role has a single object, the first id of its base set;
          // the other nine must be absent.
          if (!row.secure && (set == alt || offset != 0x11)) {
            EXPECT_EQ(o, nullptr);
            continue;
          }
          ASSERT_NE(o, nullptr);
          EXPECT_EQ(o->cls, offset == 0x11 ? 0 : 1);
          // The base set holds the current PIN's keys. The second set holds the new PIN's keys
          // while the user's change is pending, and otherwise a filler of 24 bytes 0x4B.
          const Bytes& expected = set == base ? current[offset - 0x11u]
                                  : pending && !admin ? next[offset - 0x11u]
                                                      : Bytes(24, 0x4B);
          EXPECT_EQ(o->value, expected);
        }
      }
      // This object belongs to the token directory and must not turn up in the root.
      EXPECT_EQ(token->applet().findObject(df, 0x63) != nullptr, !admin);
    }
  }
}

class F5treeLoginCard : public ::testing::TestWithParam<LoginRow> {
 protected:
  CardSession card;
};

TEST_P(F5treeLoginCard, RolesLogIn) {
  const LoginRow& row = GetParam();
  ASSERT_TRUE(card.openState(row.state));
  TokenContext* c = &card.context;
  EXPECT_EQ(format5IsSecureFormat(c), row.secure);
  EXPECT_EQ(logintest::loginUser(c, "0000"), static_cast<uint32_t>(CKR_PIN_INCORRECT));
  // The wrong PIN costs one of the five tries; the successful login further down must bring the
  // count back to 5.
  EXPECT_EQ(format5GetRetry(c, 0, 0), 4);
  const bool pending = std::string(row.state) == "login-pending";
  // A pending change is completed by the new PIN; the old one is refused from then on.
  EXPECT_EQ(logintest::loginUser(c, pending ? f5tree::kNewUserPin : f5tree::kUserPin), 0u);
  EXPECT_EQ(c->userLoggedIn, 1);
  EXPECT_EQ(format5GetRetry(c, 0, 0), 5);
  // A start value other than 0, so that the 0 expected in the secure states has to come from the
  // card. There the byte at offset 40 shows that no change is left open.
  uint8_t changing = 0xEE;
  const int32_t read = cardfs_read(c, format5Path(F5P_USER_PIN_INFO), 40, &changing, 1);
  if (row.secure) {
    ASSERT_EQ(read, 0);
    EXPECT_EQ(changing, 0);
  } else {
    EXPECT_NE(read, 0);  // a 20-byte file
  }
  // The history holds the two earlier PINs.
  EXPECT_EQ(format5CheckPinHistory(c, reinterpret_cast<const uint8_t*>("4321"), 4, 3), static_cast<uint32_t>(CKR_PIN_INVALID));
  EXPECT_EQ(format5CheckPinHistory(c, reinterpret_cast<const uint8_t*>("1111"), 4, 3), static_cast<uint32_t>(CKR_PIN_INVALID));
  // The last argument is how far back to look: "1111" is refused at a depth of 3 but accepted at
  // 1, which no longer reaches it.
  EXPECT_EQ(format5CheckPinHistory(c, reinterpret_cast<const uint8_t*>("1111"), 4, 1), 0u);
  EXPECT_EQ(logintest::loginAdmin(c, f5tree::kAdminPin), 0u);
  EXPECT_EQ(c->adminLoggedIn, 1);
  ASSERT_EQ(card.reopenContext(), 0);
  if (pending) {
    // The old PIN must stay refused after the context is reopened, not just in the session that
    // completed the change.
    EXPECT_EQ(logintest::loginUser(c, f5tree::kUserPin), static_cast<uint32_t>(CKR_PIN_INCORRECT));
  }
  EXPECT_EQ(logintest::loginAdminByResponse(c, f5tree::kAdminPin), 0u);
  EXPECT_EQ(c->adminLoggedIn, 1);
}

INSTANTIATE_TEST_SUITE_P(States, F5treeLoginCard, ::testing::ValuesIn(kLoginStates),
                         [](const ::testing::TestParamInfo<LoginRow>& info) {
                           std::string name = info.param.state;
                           // Test names may hold only letters, digits and underscores, so
                           // "login-plain" becomes "login_plain".
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

}  // namespace
