// The PIN entries of the card module in process: user login, the administrator's challenge and response,
// unblocking, PIN and key changes, logout as the card sees it, the policy answers, refused arguments,
// and a card pulled at every command of a login.
#include "pin_harness.h"

#include <algorithm>
#include <functional>

using pintest::Bytes;
using pintest::kAdminPass;
using pintest::kRetry;
using pintest::kUserPin;
using pintest::PinCard;
using pintest::str;
using pintest::TreeSpec;

namespace {

// Calls the card module's entries directly on the context that the PinCard harness opens, often
// from tables whose rows hold a case and its expected result. Clearing the tap's log before a call
// lets the command count tell a refusal by the module from one by the card, and a marker in the
// outputs shows whether they were written. The tries and verified PINs are read from the card's
// model, so the context's own login flags can be checked against it. Rows of a table mostly share
// one open card, so logins and spent tries carry over.
constexpr DWORD kInvalid = static_cast<DWORD>(SCARD_E_INVALID_PARAMETER);
constexpr DWORD kWrongChv = static_cast<DWORD>(SCARD_W_WRONG_CHV);
constexpr DWORD kBlocked = static_cast<DWORD>(SCARD_W_CHV_BLOCKED);
constexpr DWORD kUnsupported = static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE);
constexpr DWORD kExpired = ERROR_PASSWORD_EXPIRED;
constexpr DWORD kRestriction = ERROR_PASSWORD_RESTRICTION;
// Put into output parameters before a call. It differs from the values the entries are expected to
// write, which are a small count of tries left or 0xFFFFFFFF after a success.
constexpr DWORD kUntouched = 0xA5A5A5A5u;

// The first two bytes of the challenge command, used both to count it in the tap's log and to aim
// a fault at it.
const Bytes kGetChallenge = {0x80, 0x17};

class Pin : public PinCard {};

// ---- login ----

TEST_F(Pin, UserLogin) {
  open();
  struct Row {
    const char* name;
    const char16_t* user;
    Bytes pin;
    DWORD result;
    DWORD attempts;  // kUntouched: the counter is not written
  };
  // The order matters. The refused rows spend no try, so the wrong PIN finds the count full and
  // leaves kRetry - 1; the right PIN comes last and restores it, which the checks after the loop
  // rely on.
  const Row rows[] = {
      {"admin", u"admin", kUserPin, kInvalid, kUntouched},
      {"case", u"User", kUserPin, kInvalid, kUntouched},
      {"longer", u"users", kUserPin, kInvalid, kUntouched},
      {"none", nullptr, kUserPin, kInvalid, kUntouched},
      {"empty", u"user", {}, kInvalid, kUntouched},
      {"wrong", u"user", str("999999"), kWrongChv, kRetry - 1},
      {"right", u"user", kUserPin, 0, 0xFFFFFFFFu},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tap::log.clear();
    DWORD attempts = kUntouched;
    Bytes pin = row.pin;
    // The empty PIN goes in as a null pointer with length 0. The other mismatch, a null pointer
    // with length 6, is tried after the loop.
    const DWORD rc = CardAuthenticatePin(card, const_cast<LPWSTR>(row.user), pin.empty() ? nullptr : pin.data(),
                                         static_cast<DWORD>(pin.size()), &attempts);
    EXPECT_EQ(rc, row.result);
    EXPECT_EQ(attempts, row.attempts);
    // A bad argument must be refused before the card is asked; the wrong and the right PIN have to
    // reach it, so they are not held to this.
    if (row.result == kInvalid) {
      EXPECT_EQ(commands(), 0);
    }
  }
  EXPECT_TRUE(userIn());
  EXPECT_EQ(tries(false), kRetry);
  // A null PIN with a length: refused without a command.
  Tap::log.clear();
  EXPECT_EQ(CardAuthenticatePin(card, const_cast<LPWSTR>(u"user"), nullptr, 6, nullptr), kInvalid);
  EXPECT_EQ(CardAuthenticatePin(nullptr, const_cast<LPWSTR>(u"user"), nullptr, 6, nullptr), kInvalid);
  EXPECT_EQ(commands(), 0);
}

// The count falls by one per wrong PIN: the first leaves kRetry - 1, and the one that takes it to
// 0 already reports the block instead of a wrong PIN. After that even the right PIN is refused as
// blocked, with 0 attempts left.
TEST_F(Pin, BlockedUser) {
  open();
  DWORD attempts = 0;
  for (int i = 1; i <= kRetry; ++i) {
    EXPECT_EQ(loginUser(str("000000"), &attempts), i < kRetry ? kWrongChv : kBlocked);
    EXPECT_EQ(attempts, static_cast<DWORD>(kRetry - i));
  }
  EXPECT_EQ(loginUser(kUserPin, &attempts), kBlocked);
  EXPECT_EQ(attempts, 0u);
  EXPECT_FALSE(userIn());
}

// A user PIN marked for change gets the expired code although it is right, and the tries stay full
// because it is not presented to the card. The change entry still takes the old PIN, and the new
// one then logs in, so the change also lifts the mark.
TEST_F(Pin, MustChangeRefusesLoginWithoutATry) {
  TreeSpec spec;
  spec.mustChange = true;
  open(spec);
  DWORD attempts = kUntouched;
  Tap::log.clear();
  EXPECT_EQ(loginUser(kUserPin, &attempts), kExpired);
  EXPECT_EQ(tries(false), kRetry);
  EXPECT_EQ(commandsWith({0x80, 0x11}), 0);  // no EXTERNAL AUTHENTICATE
  EXPECT_EQ(changePin(u"user", kUserPin, str("135790")), 0u);
  EXPECT_EQ(loginUser(str("135790"), &attempts), 0u);
  EXPECT_EQ(attempts, 0xFFFFFFFFu);
}

TEST_F(Pin, AuthenticateExFlagsAndIds) {
  open();
  struct Row {
    const char* name;
    PIN_ID id;
    DWORD flags;
    Bytes data;
    DWORD result;
  };
  // A session PIN flag by itself is an unsupported feature, but joined with the silent flag it is
  // a bad argument. The two administrator rows have no challenge before them and so end as a wrong
  // PIN, whatever their length. The two successes stand last, which leaves the user logged in for
  // the check after the loop.
  const Row rows[] = {
      {"session pin", ROLE_USER, CARD_AUTHENTICATE_GENERATE_SESSION_PIN, kUserPin, kUnsupported},
      {"session pin use", ROLE_USER, CARD_AUTHENTICATE_SESSION_PIN, kUserPin, kUnsupported},
      {"session pin and silent", ROLE_USER, CARD_AUTHENTICATE_GENERATE_SESSION_PIN | CARD_PIN_SILENT_CONTEXT, kUserPin,
       kInvalid},
      {"other flag", ROLE_USER, 0x1, kUserPin, kInvalid},
      {"user without data", ROLE_USER, 0, {}, kInvalid},
      {"everyone", 0, 0, kUserPin, kInvalid},
      {"third role", 3, 0, kUserPin, kInvalid},
      {"administrator unpaired", ROLE_ADMIN, 0, Bytes(8, 0), kWrongChv},
      {"administrator short", ROLE_ADMIN, 0, Bytes(7, 0), kWrongChv},
      {"silent", ROLE_USER, CARD_PIN_SILENT_CONTEXT, kUserPin, 0},
      {"plain", ROLE_USER, 0, kUserPin, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tap::log.clear();
    Bytes data = row.data;
    // A non-null marker that must survive the call. The module makes no session PIN, so neither
    // session output may be written, not even by a successful login.
    PBYTE session = reinterpret_cast<PBYTE>(0x1);
    DWORD sessionLength = kUntouched;
    DWORD attempts = kUntouched;
    EXPECT_EQ(CardAuthenticateEx(card, row.id, row.flags, data.empty() ? nullptr : data.data(),
                                 static_cast<DWORD>(data.size()), &session, &sessionLength, &attempts),
              row.result);
    EXPECT_EQ(session, reinterpret_cast<PBYTE>(0x1));
    EXPECT_EQ(sessionLength, kUntouched);
    // This covers the two administrator rows as well: their wrong-PIN result comes from the
    // module, costs no try and leaves the counter unwritten.
    if (row.result != 0) {
      EXPECT_EQ(commands(), 0);
      EXPECT_EQ(attempts, kUntouched);
    } else {
      EXPECT_EQ(attempts, 0xFFFFFFFFu);
    }
  }
  EXPECT_TRUE(userIn());
}

// ---- challenge and response ----

TEST_F(Pin, ChallengePairing) {
  open();
  struct Row {
    const char* name;
    bool ex;                          // CardGetChallengeEx instead of CardGetChallenge
    std::function<void(PinCard&)> between;  // an entry between challenge and response
    int entry;                        // 0 CardAuthenticateChallenge, 1 CardAuthenticateEx
    bool wrongKey;
    DWORD result;
  };
  // The read matters as an entry made between challenge and response; its data does not. A block
  // it returns belongs to the host's allocator and is freed here, because closing the card expects
  // none outstanding.
  auto readFile = [](PinCard& p) {
    PBYTE data = nullptr;
    DWORD length = 0;
    if (CardReadFile(p.card, nullptr, const_cast<LPSTR>("cardid"), 0, &data, &length) == 0) mdFreeBlock(data);
  };
  // Another context on the shared token: its entry in between breaks the pairing too.
  CARD_DATA* other = static_cast<CARD_DATA*>(mdCardDataNew(7, card->pbAtr, card->cbAtr, "Kovra", 0, 2));
  ASSERT_NE(other, nullptr);
  // This pointer makes the second context share the token. The fixture keeps ownership of the
  // token; the test frees just the record.
  other->pvVendorSpecific = token;
  auto otherReads = [other](PinCard&) {
    PBYTE data = nullptr;
    DWORD length = 0;
    if (CardReadFile(other, nullptr, const_cast<LPSTR>("cardid"), 0, &data, &length) == 0) mdFreeBlock(data);
  };
  // A response to CardGetChallenge is taken by either entry, one to CardGetChallengeEx by
  // CardAuthenticateEx but not by CardAuthenticateChallenge. The rows that break the pairing still
  // send a response made with the right key, so their refusal comes from the pairing and not from
  // the key.
  const Row rows[] = {
      {"paired", false, nullptr, 0, false, 0},
      {"read in between", false, readFile, 0, false, kWrongChv},
      {"another context in between", false, otherReads, 0, false, kWrongChv},
      {"ex challenge, old response entry", true, nullptr, 0, false, kWrongChv},
      {"ex challenge, ex response", true, nullptr, 1, false, 0},
      {"challenge, ex response", false, nullptr, 1, false, 0},
      {"wrong key", false, nullptr, 0, true, kWrongChv},
  };
  // Counts the responses made with a wrong key. Those are the ones expected to cost the
  // administrator a try; a broken pairing is refused without one.
  int spent = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Drops the login flag of an earlier row, so that adminIn() below answers for this row. It
    // changes the context's record and sends nothing to the card.
    token->context.adminLoggedIn = 0;
    Bytes c;
    ASSERT_EQ(challenge(&c, row.ex), 0u);
    ASSERT_EQ(c.size(), 8u);
    if (row.between) row.between(*this);
    Bytes key = adminKey();
    // DES ignores the lowest bit of each key byte. 0x55 flips three higher bits as well, so the
    // key really differs and not just its parity.
    if (row.wrongKey) key[0] ^= 0x55;
    Bytes r = response(c, key);
    DWORD attempts = kUntouched;
    const DWORD rc = row.entry == 0 ? CardAuthenticateChallenge(card, r.data(), 8, &attempts)
                                    : CardAuthenticateEx(card, ROLE_ADMIN, 0, r.data(), 8, nullptr, nullptr, &attempts);
    EXPECT_EQ(rc, row.result);
    EXPECT_EQ(adminIn(), row.result == 0);
    if (row.wrongKey) ++spent;
    // Three outcomes: all ones after a success, the tries left after a wrong key (kRetry - 1 for
    // the first), and the marker still in place when the pairing was broken.
    const DWORD expected = row.result == 0 ? 0xFFFFFFFFu : row.wrongKey ? static_cast<DWORD>(kRetry - spent) : kUntouched;
    EXPECT_EQ(attempts, expected);
  }
  mdCardDataFree(other);
  // A successful login restores the administrator's tries.
  EXPECT_EQ(loginAdmin(), 0u);
  EXPECT_EQ(tries(true), kRetry);
}

TEST_F(Pin, ChallengeArguments) {
  open();
  PBYTE data = reinterpret_cast<PBYTE>(0x1);
  DWORD length = kUntouched;
  Tap::log.clear();
  EXPECT_EQ(CardGetChallenge(card, nullptr, &length), kInvalid);
  EXPECT_EQ(CardGetChallenge(card, &data, nullptr), kInvalid);
  EXPECT_EQ(CardGetChallenge(nullptr, &data, &length), kInvalid);
  EXPECT_EQ(CardGetChallengeEx(card, ROLE_USER, &data, &length, 0), kInvalid);
  EXPECT_EQ(CardGetChallengeEx(card, ROLE_ADMIN, &data, &length, 1), kInvalid);
  EXPECT_EQ(CardGetChallengeEx(card, ROLE_ADMIN, nullptr, &length, 0), kInvalid);
  EXPECT_EQ(CardAuthenticateChallenge(card, nullptr, 8, nullptr), kInvalid);
  // One byte more than a response has, so that the length of 9 passed below describes a real
  // buffer and the length alone is at fault.
  uint8_t r[9] = {};
  EXPECT_EQ(CardAuthenticateChallenge(card, r, 9, nullptr), kInvalid);
  EXPECT_EQ(commands(), 0);
  EXPECT_EQ(data, reinterpret_cast<PBYTE>(0x1));
  EXPECT_EQ(length, kUntouched);
  // The host's allocator refuses the buffer: no challenge is asked for, nothing is left with the host.
  mdAllocFailAt(1);
  EXPECT_EQ(CardGetChallenge(card, &data, &length), static_cast<DWORD>(ERROR_OUTOFMEMORY));
  mdAllocFailAt(0);
  // The buffer is allocated before the card is asked, so when the allocation fails no 80 17
  // appears in the log, and no challenge is made that nobody could receive.
  EXPECT_EQ(commandsWith(kGetChallenge), 0);
  EXPECT_EQ(mdAllocOutstanding(), 0);
  // A card that refuses the challenge: the buffer goes back to the host's allocator.
  Tap::faults.push_back({kGetChallenge, 1, 0x6A86, false});
  // The fault answers the first 80 17 with status 6A86 and leaves the card in the reader. The
  // buffer exists by then, so this is the path on which the module has to free it itself.
  EXPECT_NE(CardGetChallenge(card, &data, &length), 0u);
  EXPECT_EQ(mdAllocOutstanding(), 0);
  // The caller's pointer still holds the marker: the address of the freed buffer was not handed
  // out.
  EXPECT_EQ(data, reinterpret_cast<PBYTE>(0x1));
}

// ---- unblock ----

TEST_F(Pin, UnblockBothWays) {
  for (bool ex : {false, true}) {
    SCOPED_TRACE(ex ? "CardChangeAuthenticatorEx" : "CardUnblockPin");
    open();
    for (int i = 0; i < kRetry; ++i) loginUser(str("000000"));
    ASSERT_EQ(tries(false), 0);
    DWORD attempts = kUntouched;
    // Two characters are too few, which the unblock reports as a restriction, and the user PIN
    // must stay blocked. unblock() fetches a challenge of its own each time, so the next attempt
    // does not depend on this one.
    EXPECT_EQ(unblock(str("12"), &attempts, ex), kRestriction);
    EXPECT_EQ(tries(false), 0);
    EXPECT_EQ(unblock(str("135790"), &attempts, ex), 0u);
    // CardUnblockPin has no counter among its parameters, so the harness can pass attempts on in
    // the Ex case alone.
    if (ex) {
      EXPECT_EQ(attempts, 0xFFFFFFFFu);
    }
    // Read before the logins below, because the old PIN tried next spends one of the restored
    // tries.
    EXPECT_EQ(tries(false), kRetry);
    EXPECT_EQ(loginUser(kUserPin), kWrongChv);
    EXPECT_EQ(loginUser(str("135790")), 0u);
    // The second pass needs a fresh card that has the original PIN again. The harness closes the
    // card by itself just once, after the whole test, which serves the last pass.
    close();
  }
}

TEST_F(Pin, UnblockArguments) {
  open();
  Bytes r(8, 0), pin = str("135790");
  const LPWSTR user = const_cast<LPWSTR>(u"user");
  struct Row {
    const char* name;
    std::function<DWORD()> call;
    DWORD result;
  };
  // The last two numbers given to CardUnblockPin are the retry count and the flags, where 1 means
  // challenge and response and 2 means PIN by PIN. Most rows spoil one argument of an otherwise
  // valid call. The two unpaired rows have valid arguments and fail because no challenge came
  // before them, hence the wrong-PIN code.
  const Row rows[] = {
      {"retry count", [&] { return CardUnblockPin(card, user, r.data(), 8, pin.data(), 6, 1, 1); }, kInvalid},
      {"flags", [&] { return CardUnblockPin(card, user, r.data(), 8, pin.data(), 6, 0, 2); }, kInvalid},
      {"short response", [&] { return CardUnblockPin(card, user, r.data(), 7, pin.data(), 6, 0, 1); }, kInvalid},
      {"no response", [&] { return CardUnblockPin(card, user, nullptr, 8, pin.data(), 6, 0, 1); }, kInvalid},
      {"administrator", [&] { return CardUnblockPin(card, const_cast<LPWSTR>(u"admin"), r.data(), 8, pin.data(), 6, 0, 1); },
       kInvalid},
      {"empty pin", [&] { return CardUnblockPin(card, user, r.data(), 8, pin.data(), 0, 0, 1); }, kInvalid},
      {"unpaired", [&] { return CardUnblockPin(card, user, r.data(), 8, pin.data(), 6, 0, 1); }, kWrongChv},
      {"ex unpaired",
       [&] { return CardChangeAuthenticatorEx(card, PIN_CHANGE_FLAG_UNBLOCK, ROLE_ADMIN, r.data(), 8, ROLE_USER,
                                              pin.data(), 6, 0, nullptr); },
       kWrongChv},
      {"ex user unblocks",
       [&] { return CardChangeAuthenticatorEx(card, PIN_CHANGE_FLAG_UNBLOCK, ROLE_USER, r.data(), 8, ROLE_USER,
                                              pin.data(), 6, 0, nullptr); },
       kInvalid},
      {"ex empty target",
       [&] { return CardChangeAuthenticatorEx(card, PIN_CHANGE_FLAG_UNBLOCK, ROLE_ADMIN, r.data(), 8, ROLE_USER,
                                              pin.data(), 0, 0, nullptr); },
       kInvalid},
      {"ex retry count",
       [&] { return CardChangeAuthenticatorEx(card, PIN_CHANGE_FLAG_UNBLOCK, ROLE_ADMIN, r.data(), 8, ROLE_USER,
                                              pin.data(), 6, 3, nullptr); },
       kInvalid},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tap::log.clear();
    EXPECT_EQ(row.call(), row.result);
    // Holds for the unpaired rows too: the module knows by itself that no challenge is pending, so
    // the response is not sent and no administrator try is lost.
    EXPECT_EQ(commands(), 0);
  }
}

// A token without an administrator PIN answers like one whose administrator is blocked: the
// blocked code with 0 attempts. Unblock, login and change agree on this, and the user's login is
// not affected.
TEST_F(Pin, NoAdministrator) {
  TreeSpec spec;
  spec.admin = false;
  open(spec);
  DWORD attempts = kUntouched;
  EXPECT_EQ(unblock(str("135790"), &attempts, true), kBlocked);
  EXPECT_EQ(attempts, 0u);
  // Set back to the marker, or the 0 from the unblock would hide a login that writes nothing.
  attempts = kUntouched;
  EXPECT_EQ(loginAdmin(&attempts), kBlocked);
  // The 0 also shows that the challenge was given: loginAdmin returns early when it is not, and
  // hands the counter to the response entry alone.
  EXPECT_EQ(attempts, 0u);
  EXPECT_EQ(changePin(u"admin", kAdminPass, str("another phrase"), &attempts), kBlocked);
  EXPECT_EQ(loginUser(kUserPin), 0u);
}

// ---- changes ----

TEST_F(Pin, ChangeArguments) {
  open();
  Bytes o = kUserPin, n = str("135790"), r(8, 0), k(24, 0);
  const LPWSTR user = const_cast<LPWSTR>(u"user");
  const LPWSTR admin = const_cast<LPWSTR>(u"admin");
  struct Row {
    const char* name;
    std::function<DWORD(DWORD*)> call;
    DWORD result;
  };
  // In CardChangeAuthenticator the last number is the flags: 2 for PIN by PIN, 1 for challenge and
  // response, and 3, both at once, is refused. In the Ex entry the first number is the flags (2 is
  // a change, 3 adds the unblock), the roles are 1 for the user and 2 for the administrator, and
  // the number before the counter is the retry count, which has to be 0.
  const Row rows[] = {
      {"no card data", [&](DWORD* a) { return CardChangeAuthenticator(nullptr, user, o.data(), 6, n.data(), 6, 0, 2, a); },
       kInvalid},
      {"retry count", [&](DWORD* a) { return CardChangeAuthenticator(card, user, o.data(), 6, n.data(), 6, 1, 2, a); },
       kInvalid},
      {"current unreadable", [&](DWORD* a) { return CardChangeAuthenticator(card, user, nullptr, 6, n.data(), 6, 0, 2, a); },
       kInvalid},
      {"no name", [&](DWORD* a) { return CardChangeAuthenticator(card, nullptr, o.data(), 6, n.data(), 6, 0, 2, a); },
       kInvalid},
      {"new empty", [&](DWORD* a) { return CardChangeAuthenticator(card, user, o.data(), 6, n.data(), 0, 0, 2, a); },
       kInvalid},
      {"new unreadable", [&](DWORD* a) { return CardChangeAuthenticator(card, user, o.data(), 6, nullptr, 6, 0, 2, a); },
       kInvalid},
      {"other name", [&](DWORD* a) { return CardChangeAuthenticator(card, const_cast<LPWSTR>(u"Admin"), o.data(), 6,
                                                                     n.data(), 6, 0, 2, a); },
       kInvalid},
      {"key, short response", [&](DWORD* a) { return CardChangeAuthenticator(card, admin, r.data(), 7, k.data(), 24, 0, 1, a); },
       kInvalid},
      {"key for the user", [&](DWORD* a) { return CardChangeAuthenticator(card, user, r.data(), 8, k.data(), 24, 0, 1, a); },
       kInvalid},
      {"flags", [&](DWORD* a) { return CardChangeAuthenticator(card, user, o.data(), 6, n.data(), 6, 0, 3, a); },
       kInvalid},
      {"ex retry count", [&](DWORD* a) { return CardChangeAuthenticatorEx(card, 2, 1, o.data(), 6, 1, n.data(), 6, 2, a); },
       kInvalid},
      {"ex authenticating unreadable",
       [&](DWORD* a) { return CardChangeAuthenticatorEx(card, 2, 1, nullptr, 6, 1, n.data(), 6, 0, a); }, kInvalid},
      {"ex target empty", [&](DWORD* a) { return CardChangeAuthenticatorEx(card, 2, 1, o.data(), 6, 1, n.data(), 0, 0, a); },
       kInvalid},
      {"ex user for the administrator",
       [&](DWORD* a) { return CardChangeAuthenticatorEx(card, 2, 1, o.data(), 6, 2, n.data(), 6, 0, a); }, kInvalid},
      {"ex other flags", [&](DWORD* a) { return CardChangeAuthenticatorEx(card, 3, 1, o.data(), 6, 1, n.data(), 6, 0, a); },
       kInvalid},
      {"ex key unpaired", [&](DWORD* a) { return CardChangeAuthenticatorEx(card, 2, 2, r.data(), 8, 2, k.data(), 24, 0, a); },
       kWrongChv},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tap::log.clear();
    DWORD attempts = kUntouched;
    EXPECT_EQ(row.call(&attempts), row.result);
    // The counter stays unwritten even for the unpaired row, which ends as a wrong PIN: no try was
    // made, so there is no count to report.
    EXPECT_EQ(attempts, kUntouched);
    EXPECT_EQ(commands(), 0);
  }
  // After all the refusals the tries are still full and the original PIN is in force, so no row
  // got as far as presenting or changing a PIN.
  EXPECT_EQ(tries(false), kRetry);
  EXPECT_EQ(loginUser(kUserPin), 0u);
}

TEST_F(Pin, UserPinChange) {
  open();
  DWORD attempts = kUntouched;
  // The change presents the old PIN to the card, so a wrong one costs a try just as a login does.
  EXPECT_EQ(changePin(u"user", str("999999"), str("135790"), &attempts), kWrongChv);
  EXPECT_EQ(attempts, static_cast<DWORD>(kRetry - 1));
  // The old PIN is right here and the new one is at fault. A change reports that as a bad
  // argument, whereas the unblock calls a PIN that is too short a restriction.
  EXPECT_EQ(changePin(u"user", kUserPin, str("135"), &attempts), kInvalid);  // below the stored minimum
  EXPECT_EQ(changePin(u"user", kUserPin, str("135790"), &attempts), 0u);
  EXPECT_EQ(attempts, 0xFFFFFFFFu);
  EXPECT_EQ(loginUser(kUserPin), kWrongChv);
  EXPECT_EQ(loginUser(str("135790")), 0u);
  // The previous PIN is in the history.
  EXPECT_EQ(changePin(u"user", str("135790"), kUserPin), kInvalid);
  // The refused change left the current PIN in force.
  EXPECT_EQ(loginUser(str("135790")), 0u);
  // The version-6 entry changes it as well.
  Bytes o = str("135790"), n = str("975310");
  EXPECT_EQ(CardChangeAuthenticatorEx(card, PIN_CHANGE_FLAG_CHANGEPIN, ROLE_USER, o.data(), 6, ROLE_USER, n.data(), 6,
                                      0, &attempts),
            0u);
  EXPECT_EQ(loginUser(n), 0u);
  // Another name or flag.
  EXPECT_EQ(changePin(u"someone", n, kUserPin), kInvalid);
  // Flag 4 is neither challenge and response (1) nor PIN by PIN (2), so the call fails whatever
  // the PINs are.
  EXPECT_EQ(CardChangeAuthenticator(card, const_cast<LPWSTR>(u"user"), o.data(), 6, n.data(), 6, 0, 4, nullptr),
            kInvalid);
}

// The administrator's secret is replaced three times: by pass phrase, by key with the older entry,
// and by key with the Ex entry. adminPass has to follow after each success, because adminKey()
// derives the key from it and later responses would otherwise be made with the previous key.
TEST_F(Pin, AdministratorPinAndKey) {
  open();
  DWORD attempts = kUntouched;
  // The administrator PIN (the pass phrase the key is made from).
  EXPECT_EQ(changePin(u"admin", str("not the phrase"), str("a new phrase"), &attempts), kWrongChv);
  EXPECT_EQ(attempts, static_cast<DWORD>(kRetry - 1));
  EXPECT_EQ(changePin(u"admin", kAdminPass, str("a new phrase"), &attempts), 0u);
  adminPass = str("a new phrase");
  EXPECT_EQ(loginAdmin(&attempts), 0u);
  EXPECT_EQ(attempts, 0xFFFFFFFFu);
  // The key, with a response to a fresh challenge (this entry does not ask for the pairing).
  const Bytes newKey = loginoracle::adminKey(str("key phrase"));
  Bytes c;
  ASSERT_EQ(challenge(&c), 0u);
  Bytes r = response(c, adminKey());
  Bytes k = newKey;
  // The new key must be exactly 24 bytes, so 23 is refused. The buffer does hold 24, which leaves
  // the stated length as the one fault.
  EXPECT_EQ(CardChangeAuthenticator(card, const_cast<LPWSTR>(u"admin"), r.data(), 8, k.data(), 23, 0,
                                    CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE, nullptr),
            kInvalid);
  EXPECT_EQ(CardChangeAuthenticator(card, const_cast<LPWSTR>(u"user"), r.data(), 8, k.data(), 24, 0,
                                    CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE, nullptr),
            kInvalid);
  // The same response is used a third time and accepted: the two refusals above came before the
  // card saw it, so the challenge was still open.
  EXPECT_EQ(CardChangeAuthenticator(card, const_cast<LPWSTR>(u"admin"), r.data(), 8, k.data(), 24, 0,
                                    CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE, &attempts),
            0u);
  adminPass = str("key phrase");
  EXPECT_EQ(loginAdmin(), 0u);
  // And again with the version-6 entry, paired with CardGetChallengeEx.
  const Bytes third = loginoracle::adminKey(str("third phrase"));
  ASSERT_EQ(challenge(&c, true), 0u);
  r = response(c, adminKey());
  k = third;
  EXPECT_EQ(CardChangeAuthenticatorEx(card, PIN_CHANGE_FLAG_CHANGEPIN, ROLE_ADMIN, r.data(), 8, ROLE_ADMIN, k.data(),
                                      20, 0, nullptr),
            kInvalid);
  // A new challenge is needed here, since this entry wants its challenge immediately before it and
  // the refused call with 20 bytes came in between.
  ASSERT_EQ(challenge(&c, true), 0u);
  r = response(c, adminKey());
  EXPECT_EQ(CardChangeAuthenticatorEx(card, PIN_CHANGE_FLAG_CHANGEPIN, ROLE_ADMIN, r.data(), 8, ROLE_ADMIN, k.data(),
                                      24, 0, nullptr),
            0u);
  adminPass = str("third phrase");
  EXPECT_EQ(loginAdmin(), 0u);
  // Unpaired: refused before any command.
  Tap::log.clear();
  // The entry before this one was the login's response and not a challenge, so the pairing check
  // fails although the arguments are well formed.
  EXPECT_EQ(CardChangeAuthenticatorEx(card, PIN_CHANGE_FLAG_CHANGEPIN, ROLE_ADMIN, r.data(), 8, ROLE_ADMIN, k.data(),
                                      24, 0, nullptr),
            kWrongChv);
  EXPECT_EQ(commands(), 0);
}

// On a tree built with the secure option the administrator's key cannot be replaced by challenge
// and response: the call is an unsupported feature. The logins afterwards show that the old key
// still works and that the user's PIN can be changed as on other tokens.
TEST_F(Pin, SecureTokenKeepsItsKey) {
  TreeSpec spec;
  spec.secure = true;
  open(spec);
  Bytes c;
  ASSERT_EQ(challenge(&c), 0u);
  Bytes r = response(c, adminKey());
  Bytes k = loginoracle::adminKey(str("key phrase"));
  EXPECT_EQ(CardChangeAuthenticator(card, const_cast<LPWSTR>(u"admin"), r.data(), 8, k.data(), 24, 0,
                                    CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE, nullptr),
            kUnsupported);
  EXPECT_EQ(loginAdmin(), 0u);
  EXPECT_EQ(loginUser(kUserPin), 0u);
  EXPECT_EQ(changePin(u"user", kUserPin, str("135790")), 0u);
  EXPECT_EQ(loginUser(str("135790")), 0u);
}

// ---- logout ----

TEST_F(Pin, LogoutReachesTheCard) {
  open();
  struct Row {
    const char* name;
    PIN_SET set;       // 0: CardDeauthenticate
    DWORD result;
    bool userAfter, adminAfter;
  };
  // The set has one bit per role, 1 shifted by the role's number: 0x1 everyone, 0x2 the user, 0x4
  // the administrator, so 0x6 is both. Naming everyone alone is accepted and logs nobody out; an
  // empty set or a bit beyond the roles is refused and changes nothing.
  const Row rows[] = {
      {"all", 0, 0, false, false},
      {"user", 0x2, 0, false, true},
      {"administrator", 0x4, 0, true, false},
      {"both", 0x6, 0, false, false},
      {"everyone only", 0x1, 0, true, true},
      {"beyond", 0x100, kInvalid, true, true},
      {"none", 0x0, kInvalid, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The administrator first: selecting the administrator's folder ends the user's verification.
    ASSERT_EQ(loginAdmin(), 0u);
    ASSERT_EQ(loginUser(kUserPin), 0u);
    // Makes sure that both are verified on the card, so that an absence found after the call is
    // the work of the logout.
    ASSERT_EQ(verified().size(), 2u);
    // Lets the logout refresh the token state, which otherwise runs at most once a second and
    // might be skipped in so short a loop.
    ageState();
    // Two rows have the set 0, and the expected result tells them apart: with success it stands
    // for CardDeauthenticate, with a refusal it is passed to CardDeauthenticateEx as an empty set.
    const DWORD rc = row.set == 0 && row.result == 0 ? CardDeauthenticate(card, const_cast<LPWSTR>(u"user"), 0)
                                                     : CardDeauthenticateEx(card, row.set, 0);
    EXPECT_EQ(rc, row.result);
    EXPECT_EQ(userIn(), row.userAfter);
    EXPECT_EQ(adminIn(), row.adminAfter);
    // The flags checked above are the context's own record. The card's model is asked separately,
    // where 0x11 is the user's PIN and 0x21 the administrator's.
    const std::vector<uint8_t> ids = verified();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x11), row.userAfter ? 1 : 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x21), row.adminAfter ? 1 : 0);
  }
  EXPECT_EQ(CardDeauthenticate(card, nullptr, 1), kInvalid);
  EXPECT_EQ(CardDeauthenticateEx(card, 0x6, 1), kInvalid);
  EXPECT_EQ(CardDeauthenticate(nullptr, nullptr, 0), kInvalid);
}

TEST_F(Pin, LogoutThatTheCardRefuses) {
  open();
  // The header continues to the object's number, so a fault can be aimed at the reset of one PIN
  // without touching the other: 0x11 for the user, 0x21 for the administrator.
  const Bytes resetUser = {0x80, 0x09, 0x02, 0x11}, resetAdmin = {0x80, 0x09, 0x02, 0x21};
  struct Row {
    const char* name;
    bool failSelect;
    DWORD result;
  };
  const Row rows[] = {
      {"reset refused, the master file ends it", false, 0},
      {"reset and master file refused", true, static_cast<DWORD>(SCARD_F_INTERNAL_ERROR)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(loginAdmin(), 0u);
    ASSERT_EQ(loginUser(kUserPin), 0u);
    ASSERT_EQ(verified().size(), 2u);
    // Both resets fail once with status 6581. In the first row the logout falls back to selecting
    // the master file, which ends the verifications on the card, and so it still succeeds.
    Tap::faults.push_back({resetUser, 1, 0x6581, false});
    Tap::faults.push_back({resetAdmin, 1, 0x6581, false});
    // 00 A4 is SELECT. With the first one refused as well, the fallback fails too and the logout
    // has to report an error.
    if (row.failSelect) Tap::faults.push_back({{0x00, 0xA4}, 1, 0x6581, false});
    const DWORD rc = CardDeauthenticate(card, const_cast<LPWSTR>(u"user"), 0);
    // Any fault not yet used must go, or it would hit the repeated logout below or the logins of
    // the next row.
    Tap::faults.clear();
    if (row.result == 0) {
      EXPECT_EQ(rc, 0u);
      EXPECT_TRUE(verified().empty());
    } else {
      EXPECT_NE(rc, 0u);
      // The error is truthful: the card still holds a verification, which a reported success would
      // have hidden from the host.
      EXPECT_FALSE(verified().empty());
      // A logout that reaches the card ends it.
      EXPECT_EQ(CardDeauthenticate(card, nullptr, 0), 0u);
      EXPECT_TRUE(verified().empty());
    }
  }
}

// Logging out of a card that has been pulled counts as success, and the context's login flag is
// dropped without the card's answer.
TEST_F(Pin, LogoutOfAPulledCard) {
  open();
  ASSERT_EQ(loginUser(kUserPin), 0u);
  ksim::inprocRemove(0);
  EXPECT_EQ(CardDeauthenticate(card, nullptr, 0), 0u);
  EXPECT_FALSE(userIn());
  ksim::inprocInsert(0);
}

// ---- policy ----

TEST_F(Pin, PolicyProxyFromSettings) {
  ASSERT_TRUE(kovratest::setMachineHive(
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvanta\\Authentication\\Nexo\\PQ]\r\n\"pqMinLen\"=dword:00000002\r\n"
      "\"pqMaxLen\"=dword:00000000\r\n\"pqMixLevel\"=dword:00000001\r\n\"pqMixChars\"=dword:00000000\r\n\r\n"));
  win::resetFacts();
  // Guards the setup: the minimum of 2 must be visible here, or the 4 expected below could come
  // from a setting that was not read.
  ASSERT_EQ(propGetIntOrZero("pqMinLen"), 2);
  TreeSpec spec;
  spec.policy = false;
  open(spec);
  // With no policy stored on the token the answers start from the settings, but within bounds: the
  // minimum of 2 becomes 4, the maximum of 0 becomes 16 and the mix level of 1 becomes 3.
  EXPECT_EQ(cmGetPinPolicyValue(token, KVCKA_PIN_MIN_LEN), 4u);
  EXPECT_EQ(cmGetPinPolicyValue(token, KVCKA_PIN_MAX_LEN), 16u);
  EXPECT_EQ(cmGetPinPolicyValue(token, KVCKA_PIN_MIX_LEVEL), 3u);
  EXPECT_EQ(cmGetPinPolicyValue(token, KVCKA_PIN_PROXY), 1u);
  EXPECT_EQ(cmGetPinPolicyValue(token, KVCKA_OWNER), 0xFFFFFFFFu);
  EXPECT_EQ(cmGetPinPolicyValue(token, KVCKA_PIN_HISTORY_SIZE), 10u);
  // The unblock refuses a three-character PIN, takes four.
  for (int i = 0; i < kRetry; ++i) loginUser(str("000000"));
  EXPECT_EQ(unblock(str("135")), kRestriction);
  EXPECT_EQ(unblock(str("1357")), 0u);
  EXPECT_EQ(loginUser(str("1357")), 0u);
  // The settings live outside the card, so closing it would not undo them; they are put back here
  // for the tests that follow.
  ASSERT_TRUE(kovratest::resetHives());
  win::resetFacts();
}

// The floor also holds for a policy stored on the token: a stored minimum of 3 is answered as 4.
// The change uses the same bound, so the three characters of 135 are refused and the four of 1357
// are taken.
TEST_F(Pin, StoredPolicyBelowTheFloor) {
  TreeSpec spec;
  spec.minLength = 3;
  open(spec);
  EXPECT_EQ(cmGetPinPolicyValue(token, KVCKA_PIN_MIN_LEN), 4u);
  EXPECT_EQ(cmGetPinPolicyValue(token, KVCKA_PIN_MIX_LEVEL), 3u);
  EXPECT_EQ(changePin(u"user", kUserPin, str("135")), kInvalid);
  EXPECT_EQ(changePin(u"user", kUserPin, str("1357")), 0u);
}

// ---- a card pulled at every command of a login ----

TEST_F(Pin, RemovalAtEveryCommandOfALogin) {
  open();
  // The commands of a login as every round makes it: after a logout, with the state brought up to date.
  ASSERT_EQ(loginUser(kUserPin), 0u);
  ASSERT_EQ(CardDeauthenticate(card, nullptr, 0), 0u);
  ageState();
  // From here the log holds the measured login alone, without the first login and the logout that
  // brought the card to this state.
  Tap::log.clear();
  ASSERT_EQ(loginUser(kUserPin), 0u);
  const int total = commands();
  ASSERT_GT(total, 0);
  // Leaves the user logged out, so that the first round starts from the same state as the measured
  // login.
  ASSERT_EQ(CardDeauthenticate(card, nullptr, 0), 0u);
  for (int k = 1; k <= total; ++k) {
    SCOPED_TRACE(k);
    // The round must send the same commands as the measured login, state refresh included; with
    // fewer, the removal planned for the last ones would not happen.
    ageState();
    // An empty header matches any command, so the card is pulled at the k-th one sent from here
    // on.
    Tap::faults.push_back({{}, k, 0, true});
    const DWORD rc = loginUser(kUserPin);
    // An empty list proves that the removal took place and that the login did not end before
    // command k.
    EXPECT_TRUE(Tap::faults.empty());
    Tap::faults.clear();
    // The removal has to be reported as such at whichever command it falls, not as a wrong PIN or
    // a general error.
    EXPECT_EQ(rc, static_cast<DWORD>(SCARD_W_REMOVED_CARD));
    EXPECT_FALSE(userIn());
    ksim::inprocInsert(0);
    ageState();
    // The same context logs in again with no new attach, so it has to recover by itself from the
    // removal.
    EXPECT_EQ(loginUser(kUserPin), 0u);
    EXPECT_EQ(tries(false), kRetry);
    // The next round must begin logged out again, as the measured login did.
    ASSERT_EQ(CardDeauthenticate(card, nullptr, 0), 0u);
  }
}

}  // namespace
