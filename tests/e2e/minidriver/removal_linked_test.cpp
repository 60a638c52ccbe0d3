// The card taken out while an entry's commands run, with the card module linked in, on a copy of
// "f5-pki" behind a private pcscd (kovra0). The card is pulled (SIGUSR1 to kovra-vcard) from inside the
// module's PC/SC transport, just before a chosen command of the entry goes to pcscd, and the command goes
// only once the reader shows the card gone: RSA-2048 generation, RSA signing and decryption, an ECDH
// agreement. Each answers SCARD_W_REMOVED_CARD with nothing left with the host; once the card is back
// (SIGUSR2, SCardReconnect) the next refreshing entry drops the login and the agreements, a login restores
// the keys, and the containers made before are as they were. That refresh itself is pulled at each of its
// commands too.
#include <signal.h>

#include "applet/pcsc.h"
#include "linked_host.h"

namespace {

using namespace linkedhost;

// The pull inside the transport: armed for the first command of the main applet with instruction `ins`
// (kAnyCommand: the entry's first command), it takes the card out before the `skip`-th command from that
// one (0: before it).
constexpr uint8_t kAnyCommand = 0;

struct Pull {
  static inline uint32_t (*send)(TokenSlot*, const uint8_t*, uint32_t, uint8_t*, uint32_t*) = nullptr;
  static inline bool armed = false;
  static inline uint8_t ins = 0;
  static inline int skip = 0;
  static inline int sent = 0;       // the entry's commands so far
  static inline int fromMatch = -1;  // commands since the matching one
  static inline int before = -1;    // the entry's commands before the pull (-1: none happened)
  static inline Bytes pulledAt;     // the command that met the missing card

  static uint32_t apdu(TokenSlot* slot, const uint8_t* command, uint32_t length, uint8_t* response,
                       uint32_t* responseLength) {
    if (armed) {
      if (fromMatch < 0 && (ins == kAnyCommand || (length >= 2 && (command[0] & 0xF0) == 0x80 && command[1] == ins)))
        fromMatch = 0;
      else if (fromMatch >= 0)
        ++fromMatch;
      if (fromMatch == skip) {
        armed = false;
        before = sent;
        pulledAt.assign(command, command + length);
        if (kill(cardPid(), SIGUSR1) != 0 || !waitPresence(false)) ADD_FAILURE() << "the card did not go";
      }
      ++sent;
    }
    return send(slot, command, length, response, responseLength);
  }
  static void arm(uint8_t instruction, int after) {
    ins = instruction;
    skip = after;
    sent = 0;
    fromMatch = -1;
    before = -1;
    pulledAt.clear();
    armed = true;
  }
  static void install() {
    if (send == nullptr) {
      send = pcscSlotDriver.apdu;
      pcscSlotDriver.apdu = &Pull::apdu;
    }
  }
};

constexpr uint8_t kGenerateKeyPair = 0x19;
constexpr uint8_t kKeyOperation = 0x0C;
// N (container 0): the fixture's two RSA-2048 keys; E (container 2): its P-256 exchange key; container 3
// gets a P-256 signature key the first time.
constexpr BYTE kRsa = 0, kEcdh = 2, kEcdsa = 3, kNew = 5;

class Removal : public ::testing::Test {
 protected:
  void SetUp() override {
    Pull::install();
    ASSERT_NE(cardPid(), 0);
    ASSERT_EQ(host.acquired, 0u);
    ASSERT_EQ(host.login(), 0u);
    sigN = host.modulus(kRsa, 1);
    kxN = host.modulus(kRsa, 0);
    ecdhXY = host.point(kEcdh, 0);
    ecdsaXY = host.point(kEcdsa, 1);
    if (ecdsaXY.empty()) {
      ASSERT_EQ(host.create(kEcdsa, CARD_CREATE_CONTAINER_KEY_GEN, AT_ECDSA_P256), 0u);
      ecdsaXY = host.point(kEcdsa, 1);
    }
    ASSERT_EQ(ecdsaXY.size(), 64u);
    ASSERT_EQ(sigN.size(), 256u);
    ASSERT_EQ(kxN.size(), 256u);
    ASSERT_EQ(ecdhXY.size(), 64u);
    ASSERT_TRUE(ossl::ecdhPeer("P-256", ecdhXY, peerXY, z));
    // An agreement of the card that will leave.
    ASSERT_EQ(host.agree(kEcdh, peer(), &agreement), 0u);
    BCryptBufferDesc none{BCRYPTBUFFER_VERSION, 0, nullptr};
    Bytes derived;
    ASSERT_EQ(host.derive(agreement, u"HASH", &none, &derived), 0u);
  }
  void TearDown() override {
    Pull::armed = false;
    EXPECT_EQ(mdAllocOutstanding(), 0);
    EXPECT_EQ(mdDhCalls(), 0);
  }
  Bytes peer() const { return blob("ECK1", 32, {peerXY}); }

  // Runs `entry` with the card pulled as armed: SCARD_W_REMOVED_CARD, the pull after at least one of the
  // entry's commands, nothing left with the host.
  void pulledDuring(uint8_t ins, int skip, const std::function<DWORD()>& entry) {
    Pull::arm(ins, skip);
    const DWORD rc = entry();
    Pull::armed = false;
    EXPECT_EQ(rc, static_cast<DWORD>(SCARD_W_REMOVED_CARD)) << std::hex << rc;
    ASSERT_GE(Pull::before, 0) << "the card was not pulled while the entry ran";
    EXPECT_EQ(mdAllocOutstanding(), 0);
    ASSERT_TRUE(insertAndReconnect(host));
    // Past the module's refresh interval, a refreshing entry sees the new card.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }

  // After the card came back: the first refreshing entry (the container information) drops the login and
  // the agreements; a login restores the keys, whose public keys are as before.
  void backAsBefore() {
    EXPECT_EQ(host.modulus(kRsa, 1), sigN);
    EXPECT_EQ(host.modulus(kRsa, 0), kxN);
    BCryptBufferDesc none{BCRYPTBUFFER_VERSION, 0, nullptr};
    Bytes derived;
    EXPECT_EQ(host.derive(agreement, u"HASH", &none, &derived), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
    bool ok = true;
    EXPECT_EQ(host.signRsa(kRsa, AT_SIGNATURE, sigN, &ok), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
    ASSERT_EQ(host.login(), 0u);
    EXPECT_EQ(host.call([&] { return CardDestroyDHAgreement(host.card, agreement, 0); }),
              static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
    ASSERT_EQ(host.signRsa(kRsa, AT_SIGNATURE, sigN, &ok), 0u);
    EXPECT_TRUE(ok);
    ASSERT_EQ(host.decryptRsa(kRsa, kxN, &ok), 0u);
    EXPECT_TRUE(ok);
    EXPECT_EQ(host.point(kEcdh, 0), ecdhXY);
    ASSERT_EQ(host.point(kEcdsa, 1), ecdsaXY);
    ASSERT_EQ(host.signP256(kEcdsa, sha256({'e', 'c'}), ecdsaXY, &ok), 0u);
    EXPECT_TRUE(ok);
    BYTE again = 0;
    ASSERT_EQ(host.agree(kEcdh, peer(), &again), 0u);
    EXPECT_EQ(again, 1);
    ASSERT_EQ(host.derive(again, u"HASH", &none, &derived), 0u);
    EXPECT_EQ(derived, sha1(z));
  }

  Host host;
  Bytes sigN, kxN, ecdhXY, ecdsaXY, peerXY, z;
  BYTE agreement = 0;
};

// Before the key-pair generation, and after it (before the command that follows it): the new container
// shows no key or one that signs; a generation there then works.
TEST_F(Removal, Rsa2048Generation) {
  for (int skip : {0, 1}) {
    SCOPED_TRACE(skip == 0 ? "pulled before the generation" : "pulled after the generation");
    pulledDuring(kGenerateKeyPair, skip,
                 [&] { return host.create(kNew, CARD_CREATE_CONTAINER_KEY_GEN, AT_SIGNATURE, {}, 2048); });
    ASSERT_FALSE(HasFatalFailure());
    if (skip == 0) {
      EXPECT_EQ(Pull::pulledAt.at(1), kGenerateKeyPair);
    }
    backAsBefore();
    ASSERT_FALSE(HasFatalFailure());
    bool ok = false;
    const Bytes shown = host.modulus(kNew, 1);
    if (!shown.empty()) {
      EXPECT_EQ(host.signRsa(kNew, AT_SIGNATURE, shown, &ok), 0u);
      EXPECT_TRUE(ok) << "the key shown does not sign";
    }
    ASSERT_EQ(host.create(kNew, CARD_CREATE_CONTAINER_KEY_GEN, AT_SIGNATURE, {}, 2048), 0u);
    const Bytes made = host.modulus(kNew, 1);
    ASSERT_EQ(made.size(), 256u);
    EXPECT_EQ(host.signRsa(kNew, AT_SIGNATURE, made, &ok), 0u);
    EXPECT_TRUE(ok);
    ASSERT_EQ(host.call([&] { return CardDeleteContainer(host.card, kNew, 0); }), 0u);
    // The next round starts with an agreement of this card.
    ASSERT_EQ(host.agree(kEcdh, peer(), &agreement), 0u);
  }
}

TEST_F(Removal, RsaSignature) {
  bool ok = false;
  pulledDuring(kKeyOperation, 0, [&] { return host.signRsa(kRsa, AT_SIGNATURE, sigN, &ok); });
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Pull::pulledAt.at(1), kKeyOperation);
  backAsBefore();
}

// With the state refresh due, the signature's first command is the refresh's.
TEST_F(Removal, RsaSignatureInItsRefresh) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  bool ok = false;
  pulledDuring(kAnyCommand, 0, [&] { return host.signRsa(kRsa, AT_SIGNATURE, sigN, &ok); });
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_NE(Pull::pulledAt.at(1), kKeyOperation);
  backAsBefore();
}

TEST_F(Removal, RsaDecryption) {
  bool ok = false;
  pulledDuring(kKeyOperation, 0, [&] { return host.decryptRsa(kRsa, kxN, &ok); });
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Pull::pulledAt.at(1), kKeyOperation);
  backAsBefore();
}

TEST_F(Removal, Agreement) {
  BYTE during = 0xEE;
  pulledDuring(kKeyOperation, 0, [&] { return host.agree(kEcdh, peer(), &during); });
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Pull::pulledAt.at(1), kKeyOperation);
  backAsBefore();
}

// The refresh that finds the card back (a new card to the module: the token's operations set up again,
// its serial, caches and map read anew) pulled at each of its commands in turn: each attempt answers the
// removal, and once one runs through, the card is as before.
TEST_F(Removal, TheRefreshThatSeesTheCardBack) {
  ASSERT_EQ(kill(cardPid(), SIGUSR1), 0);
  ASSERT_TRUE(waitPresence(false));
  ASSERT_TRUE(insertAndReconnect(host));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  int pulled = 0;
  for (int k = 0; k < 64; ++k) {
    SCOPED_TRACE("pulled at command " + std::to_string(k + 1) + " of the refresh");
    Pull::arm(kAnyCommand, k);
    CONTAINER_INFO info{};
    info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
    const DWORD rc = host.call([&] { return CardGetContainerInfo(host.card, kRsa, 0, &info); });
    Pull::armed = false;
    mdFreeBlock(info.pbKeyExPublicKey);
    mdFreeBlock(info.pbSigPublicKey);
    if (Pull::before < 0) {
      // Past the refresh's last command: it ran through.
      EXPECT_EQ(rc, 0u);
      break;
    }
    ++pulled;
    EXPECT_EQ(rc, static_cast<DWORD>(SCARD_W_REMOVED_CARD)) << std::hex << rc;
    EXPECT_EQ(mdAllocOutstanding(), 0);
    ASSERT_TRUE(insertAndReconnect(host));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  EXPECT_GE(pulled, 1) << "the refresh sent no command";
  // The one that ran through already refreshed: the rest of the checks as after any removal.
  backAsBefore();
}

}  // namespace
