// Hosts sharing one token through the loaded card module, each keeping to the host's side of the
// interface (on kovra0): a PC/SC transaction around every sequence, cardcf read first, bumped after a
// change.
//  - HostProcesses: two processes recreate a container each, round after round (the first deleting its
//    own now and then); the second also signs with the first one's key whenever the map shows it.
//  - HostThreads: eight threads with contexts of their own sign, decrypt and agree on two shared
//    containers.
//  - ZulAgreements: four threads on the virtual reader's shared token make, use and destroy agreements
//    ("f5-pki", its user PIN from the fixture header).
// KOVRA_MD_LIB the library, KOVRA_MD_READER the reader, KOVRA_MD_MANIFEST the "plain" copy's manifest (its
// user PIN).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../shared/loaded_host.h"
#include "cardmod_fixtures.h"
#include "mdhost.h"
#include "ossl.h"

namespace {

using Bytes = std::vector<uint8_t>;
using loaded::env;
using loaded::Host;
using loaded::module;

constexpr size_t kRecord = sizeof(CONTAINER_MAP_RECORD);

Bytes reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}
uint32_t le32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
Bytes sha256(const Bytes& data) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}
std::string hex(const Bytes& b) {
  std::string out;
  char two[3];
  for (uint8_t v : b) {
    std::snprintf(two, sizeof two, "%02X", v);
    out += two;
  }
  return out;
}

std::string userPin() {
  std::ifstream in(env("KOVRA_MD_MANIFEST"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("user-pin=", 0) == 0) return line.substr(9);
  return "";
}

// A PUBLICKEYBLOB's modulus (big-endian) and exponent; false when the blob is not one.
struct RsaPublic {
  Bytes n;
  uint32_t e = 0;
};
bool rsaFromBlob(const Bytes& blob, RsaPublic* key) {
  if (blob.size() < 20 || blob[0] != 6 || blob[1] != 2 || le32(blob, 8) != 0x31415352U) return false;
  if (blob.size() != 20 + le32(blob, 12) / 8) return false;
  key->e = le32(blob, 16);
  key->n = reversed(Bytes(blob.begin() + 20, blob.end()));
  return true;
}
// X ‖ Y of an EC public blob of the magic and coordinate length; empty when the blob is not one.
Bytes pointFromBlob(const Bytes& blob, const char* magic, size_t L) {
  if (blob.size() != 8 + 2 * L || std::string(blob.begin(), blob.begin() + 4) != magic || le32(blob, 4) != L) return {};
  return Bytes(blob.begin() + 8, blob.end());
}
Bytes peerBlob(const Bytes& xy) {
  Bytes out(8 + xy.size(), 0);
  const char header[] = {'E', 'C', 'K', '1', 32};
  std::copy(header, header + sizeof header, out.begin());
  std::copy(xy.begin(), xy.end(), out.begin() + 8);
  return out;
}

// The host's side of the key entries, on one Host (in its transaction when it holds one).
struct Keys {
  Host& h;

  DWORD run(const std::function<DWORD()>& f) { return h.call(f); }

  // Both public blobs of a container (empty when absent).
  DWORD blobs(BYTE index, Bytes* kx, Bytes* sig) {
    CONTAINER_INFO info{};
    info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
    const DWORD rc = run([&] { return h.card->pfnCardGetContainerInfo(h.card, index, 0, &info); });
    kx->assign(info.pbKeyExPublicKey, info.pbKeyExPublicKey + (info.pbKeyExPublicKey ? info.cbKeyExPublicKey : 0));
    sig->assign(info.pbSigPublicKey, info.pbSigPublicKey + (info.pbSigPublicKey ? info.cbSigPublicKey : 0));
    mdFreeBlock(info.pbKeyExPublicKey);
    mdFreeBlock(info.pbSigPublicKey);
    return rc;
  }
  DWORD generate(BYTE index, DWORD keySpec, DWORD bits) {
    return run([&] { return h.card->pfnCardCreateContainer(h.card, index, CARD_CREATE_CONTAINER_KEY_GEN, keySpec, bits, nullptr); });
  }
  // A signature over a SHA-256 digest, in OpenSSL's byte order (RSA: PKCS#1 v1.5 by the host's pad; EC: r ‖ s).
  DWORD sign(BYTE index, DWORD keySpec, Bytes digest, Bytes* signature) {
    CARD_SIGNING_INFO info{};
    info.dwVersion = CARD_SIGNING_INFO_CURRENT_VERSION;
    info.bContainerIndex = index;
    info.dwKeySpec = keySpec;
    info.aiHashAlg = CALG_SHA_256;
    info.pbData = digest.data();
    info.cbData = static_cast<DWORD>(digest.size());
    const DWORD rc = run([&] { return h.card->pfnCardSignData(h.card, &info); });
    signature->clear();
    if (rc == 0) {
      signature->assign(info.pbSignedData, info.pbSignedData + info.cbSignedData);
      mdFreeBlock(info.pbSignedData);
      if (keySpec == AT_SIGNATURE || keySpec == AT_KEYEXCHANGE) *signature = reversed(*signature);
    }
    return rc;
  }
  // PKCS#1 v1.5 decryption of a ciphertext in OpenSSL's byte order.
  DWORD decrypt(BYTE index, const Bytes& ciphertext, Bytes* plain) {
    Bytes data = reversed(ciphertext);
    CARD_RSA_DECRYPT_INFO info{};
    info.dwVersion = 2;
    info.bContainerIndex = index;
    info.dwKeySpec = AT_KEYEXCHANGE;
    info.pbData = data.data();
    info.cbData = static_cast<DWORD>(data.size());
    info.dwPaddingType = CARD_PADDING_PKCS1;
    const DWORD rc = run([&] { return h.card->pfnCardRSADecrypt(h.card, &info); });
    plain->clear();
    if (rc == 0) *plain = reversed(Bytes(data.begin(), data.begin() + info.cbData));
    return rc;
  }
  DWORD agree(BYTE index, Bytes peer, BYTE* agreement) {
    CARD_DH_AGREEMENT_INFO info{};
    info.dwVersion = CARD_DH_AGREEMENT_INFO_VERSION;
    info.bContainerIndex = index;
    info.dwPublicKey = static_cast<DWORD>(peer.size());
    info.pbPublicKey = peer.data();
    const DWORD rc = run([&] { return h.card->pfnCardConstructDHAgreement(h.card, &info); });
    *agreement = info.bSecretAgreementIndex;
    return rc;
  }
  // "HASH" with SHA-256 over the agreement's secret.
  DWORD derive(BYTE agreement, Bytes* out) {
    Bytes name = {'S', 0, 'H', 0, 'A', 0, '2', 0, '5', 0, '6', 0, 0, 0};
    BCryptBuffer buffer{static_cast<ULONG>(name.size()), KDF_HASH_ALGORITHM, name.data()};
    BCryptBufferDesc list{BCRYPTBUFFER_VERSION, 1, &buffer};
    CARD_DERIVE_KEY info{};
    info.dwVersion = CARD_DERIVE_KEY_VERSION;
    info.pwszKDF = const_cast<LPWSTR>(u"HASH");
    info.bSecretAgreementIndex = agreement;
    info.pParameterList = &list;
    const DWORD rc = run([&] { return h.card->pfnCardDeriveKey(h.card, &info); });
    out->clear();
    if (rc == 0) {
      out->assign(info.pbDerivedKey, info.pbDerivedKey + info.cbDerivedKey);
      mdFreeBlock(info.pbDerivedKey);
    }
    return rc;
  }
  DWORD destroy(BYTE agreement) {
    return run([&] { return h.card->pfnCardDestroyDHAgreement(h.card, agreement, 0); });
  }
};

// cardcf after a change, as the Base CSP writes it: the containers and files counters one up.
Bytes bumped(Bytes cardcf) {
  for (size_t at = 2; at <= 4 && cardcf.size() >= 6; at += 2) {
    const unsigned v = (cardcf[at] | cardcf[at + 1] << 8) + 1u;
    cardcf[at] = static_cast<uint8_t>(v);
    cardcf[at + 1] = static_cast<uint8_t>(v >> 8);
  }
  return cardcf;
}

// A valid cmapfile record with a GUID text and the key sizes (the host's record of a container).
Bytes record(const std::string& guid, uint16_t sigBits, uint16_t kxBits) {
  Bytes r(kRecord, 0);
  for (size_t i = 0; i < guid.size() && i < 39; ++i) r[2 * i] = static_cast<uint8_t>(guid[i]);
  r[80] = CONTAINER_MAP_VALID_CONTAINER;
  r[82] = static_cast<uint8_t>(sigBits);
  r[83] = static_cast<uint8_t>(sigBits >> 8);
  r[84] = static_cast<uint8_t>(kxBits);
  r[85] = static_cast<uint8_t>(kxBits >> 8);
  return r;
}
Bytes recordAt(const Bytes& cmap, size_t index) {
  if (cmap.size() < (index + 1) * kRecord) return {};
  return Bytes(cmap.begin() + static_cast<long>(index * kRecord), cmap.begin() + static_cast<long>((index + 1) * kRecord));
}
Bytes withRecord(Bytes cmap, size_t index, const Bytes& r) {
  if (cmap.size() < (index + 1) * kRecord) cmap.resize((index + 1) * kRecord, 0);
  std::copy(r.begin(), r.end(), cmap.begin() + static_cast<long>(index * kRecord));
  return cmap;
}

// Sleeps 0 to `ms` milliseconds outside the transaction: pcsc-lite's waiting hosts ask again every 100 ms,
// so a host that began its next transaction at once would keep the card to itself.
void pause(std::mt19937& random, int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, ms)(random)));
}

// ---- two processes ------------------------------------------------------------------------------------

constexpr int kRounds = 100;
constexpr DWORD kRsaBits = 1024;

std::string guidOf(char host, int round) { return std::string("{host-") + host + "-round-" + std::to_string(round) + "}"; }

// Rounds in which host A deletes its container (record cleared) instead; the next round makes it again.
bool deletionRound(char role, int round) { return role == 'A' && round % 5 == 2; }

// One host's rounds: 'A' recreates container 1 (RSA signature key; every fifth round it deletes it), 'B'
// container 2 (P-256 ECDSA key) and signs with container 1 whenever the map shows it (when it does not,
// container 1 has no key). Every round is one transaction: cardcf first; the host's own record and key
// of its last round must still be there (the other host lost nothing of them); an unchanged cardcf means
// an unchanged cmapfile; then the host's record, the new key (or the deletion), cardcf bumped. The
// problems found, one a line; B's rounds with and without container 1 are counted.
std::string hostRounds(char role, int startSignal, int* signedRounds, int* absentRounds) {
  std::string problems;
  auto problem = [&](int round, const std::string& what) {
    problems += std::string("host ") + role + " round " + std::to_string(round) + ": " + what + "\n";
  };
  MdAcquire acquire = module();
  if (acquire == nullptr) return "no module\n";
  Host h;
  if (!h.connected) return "no connection\n";
  Keys keys{h};
  if (h.acquire() != 0) return "acquisition failed\n";
  if (h.login(userPin()) != 0) return "login failed\n";
  const size_t own = role == 'A' ? 1 : 2;
  const DWORD keySpec = role == 'A' ? AT_SIGNATURE : AT_ECDSA_P256;
  const DWORD bits = role == 'A' ? kRsaBits : 256;
  std::mt19937 random(role == 'A' ? 1u : 2u);
  Bytes lastCardcf, lastCmap, lastRecord, lastBlob, otherRecord;
  *signedRounds = 0;
  *absentRounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    if (h.begin() != 0) {
      problem(round, "no transaction");
      break;
    }
    Bytes cardcf, cmap, kx, sig;
    DWORD rc = h.read(nullptr, "cardcf", &cardcf);
    if (rc != 0 || cardcf.size() != 6) problem(round, "cardcf read " + std::to_string(rc));
    rc = h.read("mscp", "cmapfile", &cmap);
    if (rc != 0) problem(round, "cmapfile read " + std::to_string(rc));
    if (round > 0) {
      if (cardcf == lastCardcf && cmap != lastCmap) problem(round, "cmapfile changed under an unchanged cardcf");
      if (recordAt(cmap, own) != lastRecord) problem(round, "own record lost: " + hex(recordAt(cmap, own)));
      const DWORD expected = lastBlob.empty() ? static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER) : 0u;
      if (keys.blobs(static_cast<BYTE>(own), &kx, &sig) != expected || sig != lastBlob) problem(round, "own key lost");
    }
    // Once B's record was seen, it stays (B never removes its container).
    if (role == 'A') {
      const Bytes other = recordAt(cmap, 2);
      if (!otherRecord.empty() && (other.size() != kRecord || (other[80] & CONTAINER_MAP_VALID_CONTAINER) == 0))
        problem(round, "the other host's record is gone");
      if (other.size() == kRecord && (other[80] & CONTAINER_MAP_VALID_CONTAINER) != 0) otherRecord = other;
    }

    if (role == 'B') {
      const Bytes first = recordAt(cmap, 1);
      if (first.size() == kRecord && (first[80] & CONTAINER_MAP_VALID_CONTAINER) != 0) {
        RsaPublic key;
        if (keys.blobs(1, &kx, &sig) != 0 || !rsaFromBlob(sig, &key)) {
          problem(round, "container 1 is in the map without its key");
        } else if ((first[82] | first[83] << 8) != static_cast<int>(key.n.size() * 8)) {
          problem(round, "container 1's record and key differ in size");
        } else {
          const Bytes digest = sha256({uint8_t(round), 'B'});
          Bytes signature;
          rc = keys.sign(1, AT_SIGNATURE, digest, &signature);
          if (rc != 0)
            problem(round, "signature with container 1: " + std::to_string(rc));
          else if (!ossl::rsaVerifyPkcs1(key.n, key.e, "SHA256", digest, signature))
            problem(round, "container 1's signature does not verify with its blob");
          else
            ++*signedRounds;
        }
      } else {
        // A deleted it: no key of the old one may show.
        ++*absentRounds;
        if (keys.blobs(1, &kx, &sig) != static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER)) problem(round, "a deleted container 1 shows a key");
      }
    }

    Bytes mine(kRecord, 0);
    if (deletionRound(role, round)) {
      // As the Base CSP deletes: the container, then its record.
      rc = keys.run([&] { return h.card->pfnCardDeleteContainer(h.card, static_cast<BYTE>(own), 0); });
      if (rc != 0) problem(round, "deletion " + std::to_string(rc));
      cmap = withRecord(cmap, own, mine);
      rc = h.write("mscp", "cmapfile", cmap);
      if (rc != 0) problem(round, "cmapfile write " + std::to_string(rc));
      if (keys.blobs(static_cast<BYTE>(own), &kx, &sig) != static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER))
        problem(round, "the deleted container shows a key");
      sig.clear();
    } else {
      mine = record(guidOf(role, round), static_cast<uint16_t>(bits), 0);
      cmap = withRecord(cmap, own, mine);
      rc = h.write("mscp", "cmapfile", cmap);
      if (rc != 0) problem(round, "cmapfile write " + std::to_string(rc));
      rc = keys.generate(static_cast<BYTE>(own), keySpec, bits);
      if (rc != 0) problem(round, "creation " + std::to_string(rc));
      if (keys.blobs(static_cast<BYTE>(own), &kx, &sig) != 0 || sig.empty() || !kx.empty())
        problem(round, "the new key has no blob");
      if (role == 'B' && pointFromBlob(sig, "ECS1", 32).empty()) problem(round, "the new key is no P-256 key");
      if (role == 'A') {
        RsaPublic key;
        if (!rsaFromBlob(sig, &key) || key.n.size() * 8 != bits) problem(round, "the new key is no RSA key of its size");
      }
    }
    lastBlob = sig;
    lastRecord = mine;
    lastCmap = cmap;
    lastCardcf = bumped(cardcf);
    rc = h.write(nullptr, "cardcf", lastCardcf);
    if (rc != 0) problem(round, "cardcf write " + std::to_string(rc));
    h.end();
    if (round == 0 && startSignal >= 0) {
      const char go = 'g';
      if (::write(startSignal, &go, 1) != 1) problem(round, "no start signal");
    }
    pause(random, 120);
  }
  h.release();
  if (mdAllocOutstanding() != 0) problems += std::string("host ") + role + ": host blocks left\n";
  if (mdDhCalls() != 0) problems += std::string("host ") + role + ": the DH-agreement callback ran\n";
  return problems;
}

TEST(HostProcesses, TwoProcessesRecreateTheirContainersRoundAfterRound) {
  ASSERT_FALSE(userPin().empty()) << env("KOVRA_MD_MANIFEST");
  // The second process starts before this one loads the module or talks to pcscd: it shares nothing with
  // it but the card. It begins once the first host's container is there.
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::fflush(nullptr);
  const pid_t b = fork();
  ASSERT_GE(b, 0);
  if (b == 0) {
    close(start[1]);
    char go = 0;
    int signedRounds = 0, absentRounds = 0;
    std::string problems = ::read(start[0], &go, 1) == 1 ? hostRounds('B', -1, &signedRounds, &absentRounds) : "no start\n";
    // Every round either signed with container 1 or found it deleted.
    if (problems.empty() && (signedRounds + absentRounds != kRounds || signedRounds == 0))
      problems = "container 1 signed in " + std::to_string(signedRounds) + " rounds, absent in " +
                 std::to_string(absentRounds) + "\n";
    std::fprintf(stderr, "host B: container 1 signed in %d rounds, deleted in %d\n", signedRounds, absentRounds);
    std::fputs(problems.c_str(), stderr);
    std::fflush(nullptr);
    _exit(problems.empty() ? 0 : 1);
  }
  close(start[0]);
  int signedRounds = 0, absentRounds = 0;
  const std::string problems = hostRounds('A', start[1], &signedRounds, &absentRounds);
  close(start[1]);
  int status = 0;
  ASSERT_EQ(waitpid(b, &status, 0), b);
  EXPECT_TRUE(problems.empty()) << problems;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second host failed (its lines above)";

  // Afterwards a new host sees both last rounds.
  Host h;
  ASSERT_TRUE(h.connected);
  ASSERT_EQ(h.acquire(), 0u);
  Bytes cmap, kx, sig;
  ASSERT_EQ(h.read("mscp", "cmapfile", &cmap), 0u);
  EXPECT_EQ(recordAt(cmap, 1), record(guidOf('A', kRounds - 1), kRsaBits, 0));
  EXPECT_EQ(recordAt(cmap, 2), record(guidOf('B', kRounds - 1), 256, 0));
  Keys keys{h};
  RsaPublic key;
  ASSERT_EQ(keys.blobs(1, &kx, &sig), 0u);
  EXPECT_TRUE(rsaFromBlob(sig, &key));
  ASSERT_EQ(keys.blobs(2, &kx, &sig), 0u);
  EXPECT_FALSE(pointFromBlob(sig, "ECS1", 32).empty());
  h.release();
  EXPECT_EQ(mdAllocOutstanding(), 0);
}

// ---- threads on kovra0 -----------------------------------------------------------------------------

// Container 0 holds an RSA signature key and an RSA exchange key, container 1 a P-256 exchange key, made
// by one host. Then eight threads, each with a connection and a context of its own, run rounds of one
// transaction each: cardcf (unchanged: nobody changes the card), a signature, a decryption, an agreement
// with a fresh peer, its derivation and its end. Every result is checked with OpenSSL; the agreement index
// is 1 each time, since every context on this reader has a token (and its agreements) of its own.
TEST(HostThreads, EightContextsSignDecryptAndAgreeOnSharedContainers) {
  ASSERT_NE(module(), nullptr);
  const std::string pin = userPin();
  ASSERT_FALSE(pin.empty()) << env("KOVRA_MD_MANIFEST");
  Bytes cardcf;
  RsaPublic signer, decrypter;
  Bytes ecPoint;
  {
    Host h;
    ASSERT_TRUE(h.connected);
    Keys keys{h};
    ASSERT_EQ(h.acquire(), 0u);
    ASSERT_EQ(h.begin(), 0u);
    ASSERT_EQ(h.read(nullptr, "cardcf", &cardcf), 0u);
    ASSERT_EQ(h.login(pin), 0u);
    Bytes cmap;
    ASSERT_EQ(h.read("mscp", "cmapfile", &cmap), 0u);
    cmap = withRecord(cmap, 0, record("{threads-rsa}", kRsaBits, kRsaBits));
    cmap = withRecord(cmap, 1, record("{threads-ec}", 0, 256));
    ASSERT_EQ(h.write("mscp", "cmapfile", cmap), 0u);
    ASSERT_EQ(keys.generate(0, AT_SIGNATURE, kRsaBits), 0u);
    ASSERT_EQ(keys.generate(0, AT_KEYEXCHANGE, kRsaBits), 0u);
    ASSERT_EQ(keys.generate(1, AT_ECDHE_P256, 256), 0u);
    Bytes kx, sig;
    ASSERT_EQ(keys.blobs(0, &kx, &sig), 0u);
    ASSERT_TRUE(rsaFromBlob(sig, &signer));
    ASSERT_TRUE(rsaFromBlob(kx, &decrypter));
    ASSERT_EQ(keys.blobs(1, &kx, &sig), 0u);
    ecPoint = pointFromBlob(kx, "ECK1", 32);
    ASSERT_FALSE(ecPoint.empty());
    cardcf = bumped(cardcf);
    ASSERT_EQ(h.write(nullptr, "cardcf", cardcf), 0u);
    h.end();
  }

  constexpr int kThreads = 8, kThreadRounds = 6;
  std::mutex lock;
  std::vector<std::string> problems;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string mine;
      auto problem = [&](int round, const std::string& what) {
        mine += "thread " + std::to_string(t) + " round " + std::to_string(round) + ": " + what + "\n";
      };
      std::mt19937 random(static_cast<unsigned>(t));
      Host h;
      Keys keys{h};
      if (!h.connected || h.acquire() != 0) {
        problem(-1, "no context");
      } else {
        for (int round = 0; round < kThreadRounds; ++round) {
          const Bytes message = {uint8_t(t), uint8_t(round), 0x5A};
          const Bytes digest = sha256(message);
          const Bytes ciphertext = ossl::rsaEncryptPkcs1(decrypter.n, decrypter.e, message);
          Bytes peerXY, z;
          if (!ossl::ecdhPeer("P-256", ecPoint, peerXY, z)) {
            problem(round, "no peer");
            break;
          }
          Bytes seen, signature, plain, derived;
          BYTE agreement = 0;
          if (h.begin() != 0) {
            problem(round, "no transaction");
            break;
          }
          DWORD rc = h.read(nullptr, "cardcf", &seen);
          if (rc != 0 || seen != cardcf) problem(round, "cardcf " + std::to_string(rc) + " " + hex(seen));
          if (round == 0 && h.login(pin) != 0) problem(round, "login");
          rc = keys.sign(0, AT_SIGNATURE, digest, &signature);
          if (rc != 0) problem(round, "signature " + std::to_string(rc));
          rc = keys.decrypt(0, ciphertext, &plain);
          if (rc != 0) problem(round, "decryption " + std::to_string(rc));
          rc = keys.agree(1, peerBlob(peerXY), &agreement);
          if (rc != 0) problem(round, "agreement " + std::to_string(rc));
          if (rc == 0) {
            if (agreement != 1) problem(round, "agreement index " + std::to_string(agreement));
            rc = keys.derive(agreement, &derived);
            if (rc != 0) problem(round, "derivation " + std::to_string(rc));
            rc = keys.destroy(agreement);
            if (rc != 0) problem(round, "end of the agreement " + std::to_string(rc));
          }
          h.end();
          if (!signature.empty() && !ossl::rsaVerifyPkcs1(signer.n, signer.e, "SHA256", digest, signature))
            problem(round, "the signature does not verify");
          if (plain != message) problem(round, "decrypted " + hex(plain));
          if (derived != sha256(z)) problem(round, "derived " + hex(derived));
          pause(random, 30);
        }
      }
      h.release();
      std::lock_guard<std::mutex> guard(lock);
      if (!mine.empty()) problems.push_back(mine);
    });
  }
  for (std::thread& t : threads) t.join();
  std::string all;
  for (const std::string& p : problems) all += p;
  EXPECT_TRUE(all.empty()) << all;
  EXPECT_EQ(mdAllocOutstanding(), 0);
  EXPECT_EQ(mdDhCalls(), 0);
}

// ---- threads on the virtual reader ------------------------------------------------------------------

// "f5-pki" on zul: every context of the process shares the simulator's token, and with it one list of
// agreements. Four threads, each with its context, hold two agreements at a time with fresh peers on
// container 2 (the fixture's P-256 exchange key), derive from both and end them. The calls go without a
// host transaction, so that the threads meet in the module (the list's lock is what orders them): an index
// is never held by two live agreements (a derivation would also give another peer's secret), and once
// all are ended the next agreement is index 1 again and the ended indexes are unknown.
TEST(ZulAgreements, FourThreadsMakeUseAndEndAgreementsOnTheSharedToken) {
  ASSERT_NE(module(), nullptr);
  Bytes xy;
  {
    Host h;
    ASSERT_TRUE(h.connected);
    Keys keys{h};
    ASSERT_EQ(h.acquire(), 0u);
    Bytes kx, sig;
    ASSERT_EQ(keys.blobs(2, &kx, &sig), 0u);
    xy = pointFromBlob(kx, "ECK1", 32);
    ASSERT_FALSE(xy.empty());
  }
  constexpr int kThreads = 4, kThreadRounds = 25;
  std::mutex lock;
  std::set<int> live;
  std::set<int> used;
  std::vector<std::string> problems;
  std::vector<std::unique_ptr<Host>> hosts;
  for (int t = 0; t < kThreads; ++t) {
    hosts.push_back(std::make_unique<Host>());
    ASSERT_TRUE(hosts.back()->connected);
    ASSERT_EQ(hosts.back()->acquire(), 0u);
    ASSERT_EQ(hosts.back()->login(cardmodfx::kF5UserPin), 0u);
    hosts.back()->transactions = false;
  }
  EXPECT_EQ(hosts[0]->card->pvVendorSpecific, hosts[1]->card->pvVendorSpecific);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string mine;
      auto problem = [&](int round, const std::string& what) {
        mine += "thread " + std::to_string(t) + " round " + std::to_string(round) + ": " + what + "\n";
      };
      Keys keys{*hosts[static_cast<size_t>(t)]};
      for (int round = 0; round < kThreadRounds; ++round) {
        BYTE index[2] = {0, 0};
        Bytes secret[2];
        for (int k = 0; k < 2; ++k) {
          Bytes peerXY;
          if (!ossl::ecdhPeer("P-256", xy, peerXY, secret[k])) {
            problem(round, "no peer");
            continue;
          }
          const DWORD rc = keys.agree(2, peerBlob(peerXY), &index[k]);
          if (rc != 0) {
            problem(round, "agreement " + std::to_string(rc));
            index[k] = 0;
            continue;
          }
          std::lock_guard<std::mutex> guard(lock);
          if (!live.insert(index[k]).second) problem(round, "index " + std::to_string(index[k]) + " given twice");
          used.insert(index[k]);
        }
        for (int k = 0; k < 2; ++k) {
          if (index[k] == 0) continue;
          Bytes derived;
          const DWORD rc = keys.derive(index[k], &derived);
          if (rc != 0 || derived != sha256(secret[k])) problem(round, "derivation " + std::to_string(rc));
        }
        for (int k = 0; k < 2; ++k) {
          if (index[k] == 0) continue;
          {
            std::lock_guard<std::mutex> guard(lock);
            live.erase(index[k]);
          }
          const DWORD rc = keys.destroy(index[k]);
          if (rc != 0) problem(round, "end " + std::to_string(rc));
        }
      }
      std::lock_guard<std::mutex> guard(lock);
      if (!mine.empty()) problems.push_back(mine);
    });
  }
  for (std::thread& t : threads) t.join();
  std::string all;
  for (const std::string& p : problems) all += p;
  EXPECT_TRUE(all.empty()) << all;
  EXPECT_TRUE(live.empty());
  // Every agreement was ended: the indexes used are unknown, the next agreement is 1 again.
  Keys keys{*hosts[0]};
  for (int index : used) EXPECT_EQ(keys.destroy(static_cast<BYTE>(index)), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER)) << index;
  Bytes peerXY, z, derived;
  ASSERT_TRUE(ossl::ecdhPeer("P-256", xy, peerXY, z));
  BYTE again = 0;
  ASSERT_EQ(keys.agree(2, peerBlob(peerXY), &again), 0u);
  EXPECT_EQ(again, 1);
  ASSERT_EQ(keys.derive(again, &derived), 0u);
  EXPECT_EQ(derived, sha256(z));
  EXPECT_EQ(keys.destroy(again), 0u);
  hosts.clear();
  EXPECT_EQ(mdAllocOutstanding(), 0);
  EXPECT_EQ(mdDhCalls(), 0);
}

}  // namespace
