// The key and property entries of the loaded card module on a copy of the formatted "plain" token behind a
// private pcscd: refused arguments (the entry's code, no key command on the card, outputs untouched), each
// host allocation refused in turn, and the derivation rules that depend on the host's name. The same source
// runs as this program and under the certification tool's name ("cmck"). KOVRA_MD_MANIFEST names the
// state's manifest (the user PIN).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "../../integration/minidriver/cmck/cmck_counter_rows.h"
#include "../shared/loaded_host.h"
#include "ossl.h"

namespace {

using loaded::env;
using loaded::Host;
using loaded::module;
using Bytes = std::vector<uint8_t>;

// The codes are cast to DWORD, the type the entries return, so that the comparisons are between
// equal types.
const DWORD kInvalid = static_cast<DWORD>(SCARD_E_INVALID_PARAMETER);
const DWORD kUnsupported = static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE);
const DWORD kNoKey = static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER);
const DWORD kRevision = static_cast<DWORD>(ERROR_REVISION_MISMATCH);
const DWORD kNoMemory = static_cast<DWORD>(ERROR_OUTOFMEMORY);

// The containers this program makes: RSA-1024 exchange and signature keys, a P-256 signature key, a P-256
// exchange key; an index that nothing names.
constexpr BYTE kRsa = 0;
constexpr BYTE kEcSign = 1;
constexpr BYTE kEcExchange = 2;
constexpr BYTE kEmpty = 9;

// Gives the rest of the first line that starts with the key and "=". For "user-pin" that is what
// follows the first 9 characters. A missing file or key gives an empty string, which the login
// then passes on as a PIN of length 0.
std::string manifestValue(const std::string& key) {
  std::ifstream in(env("KOVRA_MD_MANIFEST"));
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
  return "";
}

// The kernel keeps a process name of at most 15 characters in this file, followed by a newline
// that getline removes. The result follows the name the program was started under, not a build
// option.
bool runningAsCmck() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name == "cmck";
}

// Commands of the card's log that use or change a key: key operations (sign, decrypt, ECDH), key-pair
// generation, object creation and data, object deletion.
int keyCommands() {
  // The count covers the whole log, so a caller takes it before and after a call and compares. The
  // mask ignores the low half of the class byte: 0x84 counts like 0x80, while 0x00 does not.
  int n = 0;
  for (const Bytes& c : loaded::loggedCommands())
    if (c.size() >= 2 && (c[0] & 0xF0) == 0x80 &&
        (c[1] == 0x0C || c[1] == 0x19 || c[1] == 0x06 || c[1] == 0x0F || c[1] == 0x12))
      ++n;
  return n;
}

// Bytes 01 00 01 00 give 0x00010001, which is 65537. Widening before the shift keeps a high top
// byte out of the sign bit of an int. The caller must make sure that four bytes exist from `at`.
uint32_t le32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
// Builds the CNG public key layout: four bytes of magic, the coordinate length as a little-endian
// DWORD, then X and Y. For P-256, xy has 64 bytes, so L is 32, the length bytes are 20 00 00 00
// and the blob has 72 bytes.
Bytes peerBlob(const char* magic, const Bytes& xy) {
  Bytes b(magic, magic + 4);
  const uint32_t L = static_cast<uint32_t>(xy.size() / 2);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(L >> (8 * i)));
  b.insert(b.end(), xy.begin(), xy.end());
  return b;
}
// The buffer holds the longest digest of the SHA-2 family, 64 bytes, and is then cut to the length
// OpenSSL reports, for example 20 for SHA1.
Bytes sha(const char* md, const Bytes& data) {
  Bytes out(64);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(md), nullptr);
  out.resize(n);
  return out;
}
// Puts a zero high byte behind each character, which is right for ASCII text alone. "SHA1" becomes
// 8 bytes without the terminator and 10 with it.
Bytes utf16(const char* text, bool terminated) {
  Bytes out;
  for (const char* p = text; *p != '\0'; ++p) out.insert(out.end(), {static_cast<uint8_t>(*p), 0});
  if (terminated) out.insert(out.end(), {0, 0});
  return out;
}

// A logged-in context of this process on the token, with the program's containers made once per run.
class KeyHost : public ::testing::Test {
 protected:
  // Runs before each test, but the keys live on the card, so a container is made just when reading
  // it fails. The order matters: the context must exist before the login, and the login comes
  // before key generation.
  void SetUp() override {
    ASSERT_NE(module(), nullptr);
    ASSERT_TRUE(host.connected) << env("KOVRA_MD_READER");
    ASSERT_EQ(host.acquire(), 0u);
    c = host.card;
    ASSERT_EQ(login(), 0u);
    Bytes kx, sig;
    // This container must hold both RSA keys. One that has just one of them, as after an
    // interrupted run, gets both generated again.
    if (blobs(kRsa, &kx, &sig) != 0 || kx.empty() || sig.empty()) {
      ASSERT_EQ(create(kRsa, AT_KEYEXCHANGE, 1024), 0u);
      ASSERT_EQ(create(kRsa, AT_SIGNATURE, 1024), 0u);
    }
    if (blobs(kEcSign, &kx, &sig) != 0) {
      ASSERT_EQ(create(kEcSign, AT_ECDSA_P256, 256), 0u);
    }
    if (blobs(kEcExchange, &kx, &sig) != 0) {
      // The bit length is given as 0 here, while the P-256 signature key above states 256; the
      // module has to take both forms.
      ASSERT_EQ(create(kEcExchange, AT_ECDHE_P256, 0), 0u);
    }
    // The rows for "an index without a key" depend on this. Another error code would not show that
    // the index is empty, so the exact code is asked for.
    ASSERT_EQ(blobs(kEmpty, &kx, &sig), kNoKey);
  }
  void TearDown() override {
    // gtest also calls this after a failed test, when an allocation may still be set to fail; that
    // is switched off before the context is released. The count of outstanding blocks is read
    // after the release, so blocks held by the context itself must be gone too.
    mdAllocFailAt(0);
    host.release();
    EXPECT_EQ(mdAllocOutstanding(), 0);
    EXPECT_EQ(mdDhCalls(), 0);
  }

  DWORD login() {
    const std::string pin = manifestValue("user-pin");
    // The PIN goes over as plain bytes with a separate length, without its terminator.
    return host.call([&] {
      return c->pfnCardAuthenticatePin(c, const_cast<LPWSTR>(u"user"), reinterpret_cast<PBYTE>(const_cast<char*>(pin.data())),
                                       static_cast<DWORD>(pin.size()), nullptr);
    });
  }
  DWORD create(BYTE index, DWORD keySpec, DWORD bits) {
    return host.call([&] { return c->pfnCardCreateContainer(c, index, CARD_CREATE_CONTAINER_KEY_GEN, keySpec, bits, nullptr); });
  }
  // Both public blobs of a container, the host's blocks freed.
  DWORD blobs(BYTE index, Bytes* kx, Bytes* sig) {
    // The record starts with null pointers and zero lengths, so a refusal that writes nothing
    // gives two empty results. A container with one key leaves the other blob empty with rc 0,
    // which is why callers look at the blobs as well as at the code.
    CONTAINER_INFO info{CONTAINER_INFO_CURRENT_VERSION, 0, 0, nullptr, 0, nullptr};
    const DWORD rc = host.call([&] { return c->pfnCardGetContainerInfo(c, index, 0, &info); });
    kx->assign(info.pbKeyExPublicKey, info.pbKeyExPublicKey + info.cbKeyExPublicKey);
    sig->assign(info.pbSigPublicKey, info.pbSigPublicKey + info.cbSigPublicKey);
    mdFreeBlock(info.pbKeyExPublicKey);
    mdFreeBlock(info.pbSigPublicKey);
    return rc;
  }
  // A signature over `data` with the host's pad (RSA: PKCS#1 v1.5 of SHA-256, little-endian out).
  DWORD sign(BYTE index, DWORD keySpec, const Bytes& data, Bytes* out, PBYTE* handedOut = nullptr) {
    // The record wants a pointer to writable data, so the entry gets a copy and the caller's bytes
    // stay out of its reach.
    Bytes in = data;
    CARD_SIGNING_INFO s{CARD_SIGNING_INFO_CURRENT_VERSION, index, keySpec, 0, CALG_SHA_256, in.data(),
                        static_cast<DWORD>(in.size()), nullptr, 0, nullptr, 0};
    const DWORD rc = host.call([&] { return c->pfnCardSignData(c, &s); });
    // Lets a caller see what a refused call left in the record. After a success the block is freed
    // two lines further on, so the pointer given out here must not be read or freed again.
    if (handedOut != nullptr) *handedOut = s.pbSignedData;
    if (rc == 0 && out != nullptr) out->assign(s.pbSignedData, s.pbSignedData + s.cbSignedData);
    if (rc == 0) mdFreeBlock(s.pbSignedData);
    return rc;
  }
  // An agreement of an exchange container with a fresh OpenSSL peer on P-256: its index and Z.
  DWORD agree(BYTE index, BYTE* agreement, Bytes* z) {
    Bytes kx, sig;
    // Z is computed by OpenSSL from the container's public key and a new peer key. The module
    // hands back just an index, so tests check a derived key against a digest of this Z.
    DWORD rc = blobs(index, &kx, &sig);
    if (rc != 0) return rc;
    Bytes peerXY;
    // 8 bytes of header and 32 each for X and Y. The 1 returned here stands for a failed
    // preparation in the test and is not a code of the module.
    if (kx.size() != 8 + 64 || !ossl::ecdhPeer("P-256", Bytes(kx.begin() + 8, kx.end()), peerXY, *z)) return 1;
    Bytes peer = peerBlob("ECK1", peerXY);
    CARD_DH_AGREEMENT_INFO a{CARD_DH_AGREEMENT_INFO_VERSION, index, 0, static_cast<DWORD>(peer.size()), peer.data(),
                             nullptr, 0, 0};
    rc = host.call([&] { return c->pfnCardConstructDHAgreement(c, &a); });
    *agreement = a.bSecretAgreementIndex;
    return rc;
  }
  DWORD derive(BYTE agreement, const char16_t* kdf, BCryptBufferDesc* list, Bytes* out, PBYTE* handedOut = nullptr) {
    // Zeroed first, so that flags are 0 and the output pointer is null unless the entry sets it.
    // As in sign(), a pointer passed out through handedOut is already freed when the call
    // succeeded.
    CARD_DERIVE_KEY d{};
    d.dwVersion = CARD_DERIVE_KEY_VERSION;
    d.pwszKDF = const_cast<LPWSTR>(reinterpret_cast<LPCWSTR>(kdf));
    d.bSecretAgreementIndex = agreement;
    d.pParameterList = list;
    const DWORD rc = host.call([&] { return c->pfnCardDeriveKey(c, &d); });
    if (handedOut != nullptr) *handedOut = d.pbDerivedKey;
    if (rc == 0 && out != nullptr) out->assign(d.pbDerivedKey, d.pbDerivedKey + d.cbDerivedKey);
    if (rc == 0) mdFreeBlock(d.pbDerivedKey);
    return rc;
  }

  Host host;
  // Borrowed from host in SetUp and valid until host.release(); the fixture does not free it.
  CARD_DATA* c = nullptr;
};

// ---- refused arguments ------------------------------------------------------------------------------

// What the rows hand the entries: every output starts as a value no entry would write.
PBYTE const kUntouched = reinterpret_cast<PBYTE>(0x77);
// One set of arguments and outputs serves the whole table. For each row reset() fills it with good
// values, the row's call changes the one thing under test, and expectUntouched() compares
// afterwards. The calls keep a pointer to this object, so it has to outlive them.
struct Outputs {
  Bytes digest;  // room past the 32 bytes the records name
  Bytes cipher;
  Bytes blob;  // an import blob (a public one), which must stay as given
  Bytes peer;
  Bytes in;  // set properties' input
  // The peer blob and the decryption length as a row handed them in.
  Bytes peerGiven;
  DWORD cbDataGiven = 0;
  uint8_t prop[64];
  DWORD propLength = 0;
  CARD_SIGNING_INFO sign{};
  CARD_RSA_DECRYPT_INFO decrypt{};
  CONTAINER_INFO info{};
  CARD_KEY_SIZES sizes{};
  CARD_DH_AGREEMENT_INFO agree{};
  CARD_DERIVE_KEY derive{};
  BCryptBufferDesc list{};
  BCryptBuffer buffer{};  // the list's one buffer, for the rows that give one
  // Heap copies of exactly a row's length, so that a read past them is caught by the address checker.
  std::vector<std::unique_ptr<uint8_t[]>> exact;
  // The block lives until the next reset(). Further copies may move the owning pointers inside the
  // vector, but not the blocks they own.
  uint8_t* exactCopy(const Bytes& bytes) {
    exact.emplace_back(new uint8_t[bytes.size()]);
    std::memcpy(exact.back().get(), bytes.data(), bytes.size());
    return exact.back().get();
  }

  static Bytes publicBlob() {
    // A header of 20 bytes with no modulus behind it. reset() and expectUntouched() both build it
    // here, so the comparison cannot drift from what was handed in.
    return {0x06, 0x02, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00, 'R', 'S', 'A', '2', 0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00};
  }
  // The records point into this object's buffers: it is filled in place, never copied.
  void reset(const Bytes& peerXY) {
    // The signing record names 32 of these 256 bytes. The row with 129 bytes of data therefore
    // still points at readable memory, and the refusal comes from the length.
    digest.assign(256, 0x5A);
    cipher.assign(128, 0x5C);
    blob = publicBlob();
    peer = peerBlob("ECK1", peerXY);
    peerGiven = peer;
    cbDataGiven = 128;
    in.assign(8, 0);
    std::memset(prop, 0x77, sizeof prop);
    propLength = 0x77;
    // Both output fields hold a marker instead of null and 0, so an entry that clears them on a
    // refusal is noticed just like one that fills them.
    sign = {CARD_SIGNING_INFO_CURRENT_VERSION, kRsa, AT_SIGNATURE, 0, CALG_SHA_256, digest.data(), 32, kUntouched,
            0x77, nullptr, 0};
    decrypt = {CARD_RSA_KEY_DECRYPT_INFO_CURRENT_VERSION, kRsa, AT_KEYEXCHANGE, cipher.data(), 128, nullptr,
               CARD_PADDING_PKCS1};
    info = {CONTAINER_INFO_CURRENT_VERSION, 0, 0x77, kUntouched, 0x77, kUntouched};
    sizes = {CARD_KEY_SIZES_CURRENT_VERSION, 0x77, 0x77, 0x77, 0x77};
    agree = {CARD_DH_AGREEMENT_INFO_VERSION, kEcExchange, 0, static_cast<DWORD>(peer.size()), peer.data(), nullptr, 0, 0x77};
    // A valid list without buffers names no hash; the derivation at the end of the test shows that
    // "HASH" then means SHA1.
    list = {BCRYPTBUFFER_VERSION, 0, nullptr};
    buffer = {0, KDF_HASH_ALGORITHM, nullptr};
    // Frees the exact copies of the row before. The records that could point to them were given
    // new pointers above.
    exact.clear();
    derive = CARD_DERIVE_KEY{};
    derive.dwVersion = CARD_DERIVE_KEY_VERSION;
    derive.pwszKDF = const_cast<LPWSTR>(reinterpret_cast<LPCWSTR>(u"HASH"));
    derive.bSecretAgreementIndex = 1;  // the agreement the test makes first
    derive.pParameterList = &list;
    derive.pbDerivedKey = kUntouched;
  }
  // The outputs and the caller's data as they were handed in (a refused container information may clear
  // its fields).
  void expectUntouched(bool infoCleared) const {
    EXPECT_EQ(sign.pbSignedData, kUntouched);
    EXPECT_EQ(sign.cbSignedData, 0x77u);
    EXPECT_EQ(digest, Bytes(256, 0x5A));
    EXPECT_EQ(cipher, Bytes(128, 0x5C));
    // Compared with the length the row passed, not with 128, since two rows pass 127 on purpose.
    EXPECT_EQ(decrypt.cbData, cbDataGiven);
    EXPECT_EQ(blob, publicBlob());
    EXPECT_EQ(peer, peerGiven);
    // A cleared record is checked for null pointers alone; its lengths are left open. The stricter
    // branch wants the markers back in both pointers and both lengths.
    if (infoCleared) {
      EXPECT_EQ(info.pbKeyExPublicKey, nullptr);
      EXPECT_EQ(info.pbSigPublicKey, nullptr);
    } else {
      EXPECT_EQ(info.pbKeyExPublicKey, kUntouched);
      EXPECT_EQ(info.cbKeyExPublicKey, 0x77u);
      EXPECT_EQ(info.pbSigPublicKey, kUntouched);
      EXPECT_EQ(info.cbSigPublicKey, 0x77u);
    }
    EXPECT_EQ(sizes.dwMinimumBitlen, 0x77u);
    EXPECT_EQ(sizes.dwDefaultBitlen, 0x77u);
    EXPECT_EQ(sizes.dwMaximumBitlen, 0x77u);
    EXPECT_EQ(sizes.dwIncrementalBitlen, 0x77u);
    EXPECT_EQ(agree.bSecretAgreementIndex, 0x77);
    EXPECT_EQ(derive.pbDerivedKey, kUntouched);
    EXPECT_EQ(propLength, 0x77u);
    EXPECT_EQ(Bytes(prop, prop + sizeof prop), Bytes(sizeof prop, 0x77));
  }
};

using Negative = KeyHost;

// Every key, agreement and property entry: without card data, on a deleted context, and with each argument
// the entry refuses. The entry's code, no command that uses or changes a key, no pad call, nothing handed
// out or left with the host, outputs as they were.
TEST_F(Negative, EveryEntryRefusesItsBadArgumentsBeforeAnyKeyCommand) {
  // The table is built first and run in one loop at the end. Its calls capture local variables by
  // reference or through `out`, so they must run before this function returns.
  Bytes kx, sig, z;
  ASSERT_EQ(blobs(kEcExchange, &kx, &sig), 0u);
  Bytes peerXY;
  ASSERT_TRUE(ossl::ecdhPeer("P-256", Bytes(kx.begin() + 8, kx.end()), peerXY, z));
  // Another context of this process, deleted: its record keeps the function table, not the token.
  Host other;
  ASSERT_TRUE(other.connected);
  ASSERT_EQ(other.acquire(), 0u);
  ASSERT_EQ(other.call([&] { return other.card->pfnCardDeleteContext(other.card); }), 0u);
  CARD_DATA* const gone = other.card;
  // The null field is what sets a deleted context apart from a live one here; the rows with target
  // Deleted pass this record.
  ASSERT_EQ(gone->pvVendorSpecific, nullptr);

  // The map has no record for the empty index (records of 86 bytes).
  Bytes cmapfile;
  ASSERT_EQ(host.read("mscp", "cmapfile", &cmapfile), 0u);
  // Record i starts at i * 86, so the record of index 9 would start at byte 774. A file of at most
  // 774 bytes ends before it.
  ASSERT_LE(cmapfile.size(), size_t{kEmpty} * 86);
  // Agreement 1 exists throughout, so that only the argument a row changes can refuse it.
  BYTE first = 0;
  // Kept until the end, where a derivation on agreement 1 must still match it after the refused
  // calls.
  Bytes z1;
  ASSERT_EQ(agree(kEcExchange, &first, &z1), 0u);
  // reset() writes the number 1 into the derivation record, so another index here would make the
  // later rows fail for the wrong reason.
  ASSERT_EQ(first, 1);
  Outputs o;
  Outputs* out = &o;
  enum Target { Own, Null, Deleted };
  using Call = std::function<DWORD(CARD_DATA*)>;
  // One refused call: which context it gets, the code it must return, and the two permitted side
  // effects, a cleared container record and calls of the host's pad. The defaults stand for no
  // side effect.
  struct Row {
    const char* entry;
    const char* what;
    Target target;
    Call call;
    DWORD rc;
    bool infoCleared = false;
    long padCalls = 0;  // calls of the host's pad the row makes
  };
  // A call each entry would carry out with good arguments (rows for the missing and the deleted context).
  const struct {
    const char* entry;
    Call call;
  } good[] = {
      {"CardCreateContainer", [&](CARD_DATA* d) { return c->pfnCardCreateContainer(d, 5, 1, AT_KEYEXCHANGE, 1024, nullptr); }},
      {"CardCreateContainerEx",
       [&](CARD_DATA* d) { return c->pfnCardCreateContainerEx(d, 5, 1, AT_ECDSA_P256, 256, nullptr, ROLE_USER); }},
      {"CardDeleteContainer", [&](CARD_DATA* d) { return c->pfnCardDeleteContainer(d, kRsa, 0); }},
      {"CardGetContainerInfo", [&](CARD_DATA* d) { return c->pfnCardGetContainerInfo(d, kRsa, 0, &out->info); }},
      {"CardQueryKeySizes", [&](CARD_DATA* d) { return c->pfnCardQueryKeySizes(d, AT_KEYEXCHANGE, 0, &out->sizes); }},
      {"CardRSADecrypt", [&](CARD_DATA* d) { return c->pfnCardRSADecrypt(d, &out->decrypt); }},
      {"CardSignData", [&](CARD_DATA* d) { return c->pfnCardSignData(d, &out->sign); }},
      {"CardConstructDHAgreement", [&](CARD_DATA* d) { return c->pfnCardConstructDHAgreement(d, &out->agree); }},
      {"CardDeriveKey", [&](CARD_DATA* d) { return c->pfnCardDeriveKey(d, &out->derive); }},
      {"CardDestroyDHAgreement", [&](CARD_DATA* d) { return c->pfnCardDestroyDHAgreement(d, 1, 0); }},
      {"CardGetProperty",
       [&](CARD_DATA* d) { return c->pfnCardGetProperty(d, CP_CARD_READ_ONLY, out->prop, 4, &out->propLength, 0); }},
      {"CardSetProperty",
       [&](CARD_DATA* d) { return c->pfnCardSetProperty(d, CP_PARENT_WINDOW, out->in.data(), 8, 0); }},
      {"CardGetContainerProperty",
       [&](CARD_DATA* d) {
         return c->pfnCardGetContainerProperty(d, kRsa, CCP_PIN_IDENTIFIER, out->prop, 4, &out->propLength, 0);
       }},
      {"CardSetContainerProperty",
       [&](CARD_DATA* d) {
         // The other bytes of `in` are zero after reset(), so the four bytes read as the DWORD 1.
         out->in[0] = 1;
         return c->pfnCardSetContainerProperty(d, kRsa, CCP_PIN_IDENTIFIER, out->in.data(), 4, 0);
       }},
  };
  std::vector<Row> rows;
  // Two rows for each of the 14 entries. The calls take the function from the live `c` and pass d
  // as the argument, so even a null d reaches the entry itself.
  for (const auto& g : good) {
    rows.push_back({g.entry, "no card data", Null, g.call, kInvalid});
    rows.push_back({g.entry, "a deleted context", Deleted, g.call, kInvalid});
  }
  // Adds a row on the live context. padCalls stays 0, so rows that expect a call of the pad are
  // pushed directly further down.
  auto own = [&](const char* entry, const char* what, Call call, DWORD rc, bool cleared = false) {
    rows.push_back({entry, what, Own, std::move(call), rc, cleared});
  };
  auto createEx = [&](DWORD flags, DWORD keySpec, DWORD bits, bool blob, DWORD pin) -> Call {
    // Captured by copy because the call runs long after createEx has returned and its parameters
    // are gone. Index 5 is none of the program's containers, so a create that wrongly went through
    // would leave those keys alone and show up as a key command.
    return [=, this](CARD_DATA* d) { return c->pfnCardCreateContainerEx(d, 5, flags, keySpec, bits, blob ? out->blob.data() : nullptr, pin); };
  };
  const char* create = "CardCreateContainerEx";
  own(create, "flags 0", createEx(0, AT_KEYEXCHANGE, 1024, false, ROLE_USER), kInvalid);
  own(create, "flags 3", createEx(3, AT_KEYEXCHANGE, 1024, false, ROLE_USER), kInvalid);
  own(create, "dwKeySpec 0", createEx(1, 0, 1024, false, ROLE_USER), kInvalid);
  // The two P-521 types are known but not offered and give the unsupported code. Values outside
  // the list, such as 9 and 255, are invalid arguments.
  own(create, "dwKeySpec 5", createEx(1, AT_ECDSA_P521, 0, false, ROLE_USER), kUnsupported);
  own(create, "dwKeySpec 8", createEx(1, AT_ECDHE_P521, 0, false, ROLE_USER), kUnsupported);
  own(create, "dwKeySpec 9", createEx(1, 9, 1024, false, ROLE_USER), kInvalid);
  own(create, "dwKeySpec 255", createEx(1, 255, 1024, false, ROLE_USER), kInvalid);
  own(create, "PIN 2", createEx(1, AT_KEYEXCHANGE, 1024, false, ROLE_ADMIN), kInvalid);
  own(create, "PIN 2 for an EC key", createEx(1, AT_ECDSA_P256, 256, false, ROLE_ADMIN), kInvalid);
  // The curve fixes the size, so a different bit length is refused; SetUp shows that 256 is taken
  // for this type.
  own(create, "P-256 with 384 bits", createEx(1, AT_ECDSA_P256, 384, false, ROLE_USER), kInvalid);
  own(create, "RSA import without a blob", createEx(2, 0, 0, false, ROLE_USER), kInvalid);
  own(create, "EC import without a blob", createEx(2, AT_ECDHE_P256, 0, false, ROLE_USER), kInvalid);
  // The flag 2 asks for an import, which needs a private key. The blob must also come back
  // unchanged, which expectUntouched() checks.
  own(create, "import of a public blob", createEx(2, 0, 0, true, ROLE_USER), kInvalid);
  own("CardCreateContainer", "dwKeySpec 9", [&](CARD_DATA* d) { return c->pfnCardCreateContainer(d, 5, 1, 9, 1024, nullptr); },
      kInvalid);

  own("CardDeleteContainer", "reserved 1", [&](CARD_DATA* d) { return c->pfnCardDeleteContainer(d, kRsa, 1); }, kInvalid);

  const char* info = "CardGetContainerInfo";
  own(info, "flags 1", [&](CARD_DATA* d) { return c->pfnCardGetContainerInfo(d, kRsa, 1, &out->info); }, kInvalid);
  own(info, "no record", [&](CARD_DATA* d) { return c->pfnCardGetContainerInfo(d, kRsa, 0, nullptr); }, kInvalid);
  own(info, "version 2", [&](CARD_DATA* d) {
        // Set inside the call because reset() restores the good version just before the row runs.
        out->info.dwVersion = 2;
        return c->pfnCardGetContainerInfo(d, kRsa, 0, &out->info);
      }, kRevision);
  // The one row with the cleared flag: here the entry has accepted the record and nulls its
  // pointers before it reports that there is no key.
  own(info, "an index without a key", [&](CARD_DATA* d) { return c->pfnCardGetContainerInfo(d, kEmpty, 0, &out->info); }, kNoKey,
      true);

  const char* sizes = "CardQueryKeySizes";
  auto querySizes = [&](DWORD keySpec, DWORD flags) -> Call {
    return [=, this](CARD_DATA* d) { return c->pfnCardQueryKeySizes(d, keySpec, flags, &out->sizes); };
  };
  own(sizes, "flags 1", querySizes(AT_KEYEXCHANGE, 1), kInvalid);
  own(sizes, "no record", [&](CARD_DATA* d) { return c->pfnCardQueryKeySizes(d, AT_KEYEXCHANGE, 0, nullptr); }, kInvalid);
  own(sizes, "version 2", [&](CARD_DATA* d) {
        out->sizes.dwVersion = 2;
        return c->pfnCardQueryKeySizes(d, AT_KEYEXCHANGE, 0, &out->sizes);
      }, kRevision);
  own(sizes, "dwKeySpec 0", querySizes(0, 0), kInvalid);
  own(sizes, "dwKeySpec 5", querySizes(AT_ECDSA_P521, 0), kUnsupported);
  own(sizes, "dwKeySpec 9", querySizes(9, 0), kInvalid);
  own(sizes, "dwKeySpec 255", querySizes(255, 0), kInvalid);

  const char* decrypt = "CardRSADecrypt";
  // The change is applied when the row runs, after reset(). The length is noted after the change
  // and before the call, so a length altered by the entry itself is caught.
  auto decryptWith = [&](std::function<void(CARD_RSA_DECRYPT_INFO&)> change) -> Call {
    return [=, this](CARD_DATA* d) {
      change(out->decrypt);
      out->cbDataGiven = out->decrypt.cbData;
      return c->pfnCardRSADecrypt(d, &out->decrypt);
    };
  };
  own(decrypt, "no record", [&](CARD_DATA* d) { return c->pfnCardRSADecrypt(d, nullptr); }, kInvalid);
  own(decrypt, "no data", decryptWith([](CARD_RSA_DECRYPT_INFO& i) { i.pbData = nullptr; }), kInvalid);
  for (const auto& [what, keySpec] : {std::pair{"dwKeySpec 0", 0u}, std::pair{"dwKeySpec 2", 2u}, std::pair{"dwKeySpec 5", 5u},
                                   std::pair{"dwKeySpec 9", 9u}, std::pair{"dwKeySpec 255", 255u}})
    own(decrypt, what, decryptWith([keySpec = keySpec](CARD_RSA_DECRYPT_INFO& i) { i.dwKeySpec = keySpec; }), kInvalid);
  own(decrypt, "version 3", decryptWith([](CARD_RSA_DECRYPT_INFO& i) { i.dwVersion = 3; }), kRevision);
  own(decrypt, "padding 4", decryptWith([](CARD_RSA_DECRYPT_INFO& i) { i.dwPaddingType = 4; }), kInvalid);
  own(decrypt, "padding 0", decryptWith([](CARD_RSA_DECRYPT_INFO& i) { i.dwPaddingType = 0; }), kInvalid);
  own(decrypt, "OAEP", decryptWith([](CARD_RSA_DECRYPT_INFO& i) { i.dwPaddingType = CARD_PADDING_OAEP; }), kUnsupported);
  // A 1024-bit key needs 128 bytes. The length says 127, while the buffer behind it still has 128.
  own(decrypt, "one byte short", decryptWith([](CARD_RSA_DECRYPT_INFO& i) { i.cbData = 127; }),
      static_cast<DWORD>(SCARD_E_INSUFFICIENT_BUFFER));
  // The same length with a block of exactly 127 bytes, so an entry that reads a full modulus
  // before it checks the length runs past the block.
  own(decrypt, "127 bytes of data", decryptWith([&](CARD_RSA_DECRYPT_INFO& i) {
        i.pbData = out->exactCopy(Bytes(127, 0x5C));
        i.cbData = 127;
      }), static_cast<DWORD>(SCARD_E_INSUFFICIENT_BUFFER));
  own(decrypt, "an index without a key", decryptWith([](CARD_RSA_DECRYPT_INFO& i) { i.bContainerIndex = kEmpty; }), kNoKey);

  const char* signing = "CardSignData";
  // Applies the row's change to the fresh record when the row runs. The change must leave the two
  // output fields alone, as these are compared with their markers.
  auto signWith = [&](std::function<void(CARD_SIGNING_INFO&)> change) -> Call {
    return [=, this](CARD_DATA* d) {
      change(out->sign);
      return c->pfnCardSignData(d, &out->sign);
    };
  };
  own(signing, "no record", [&](CARD_DATA* d) { return c->pfnCardSignData(d, nullptr); }, kInvalid);
  own(signing, "no data", signWith([](CARD_SIGNING_INFO& i) { i.pbData = nullptr; }), kInvalid);
  // The EC path gets its own rows for data, flags and a missing key, since a check made for RSA
  // says nothing about it.
  own(signing, "EC, no data", signWith([](CARD_SIGNING_INFO& i) {
        i.bContainerIndex = kEcSign;
        i.dwKeySpec = AT_ECDSA_P256;
        i.pbData = nullptr;
      }), kInvalid);
  for (const auto& [what, keySpec] : {std::pair{"dwKeySpec 0", 0u}, std::pair{"dwKeySpec 5", 5u}, std::pair{"dwKeySpec 8", 8u},
                                   std::pair{"dwKeySpec 9", 9u}, std::pair{"dwKeySpec 255", 255u}})
    own(signing, what, signWith([keySpec = keySpec](CARD_SIGNING_INFO& i) { i.dwKeySpec = keySpec; }), kInvalid);
  own(signing, "flags 0x8", signWith([](CARD_SIGNING_INFO& i) { i.dwSigningFlags = 0x8; }), kInvalid);
  own(signing, "flags 0x80000000", signWith([](CARD_SIGNING_INFO& i) { i.dwSigningFlags = 0x80000000u; }), kInvalid);
  own(signing, "EC, flags 0x2", signWith([](CARD_SIGNING_INFO& i) {
        i.bContainerIndex = kEcSign;
        i.dwKeySpec = AT_ECDSA_P256;
        i.dwSigningFlags = CRYPT_TYPE2_FORMAT;
      }), kInvalid);
  own(signing, "version 3", signWith([](CARD_SIGNING_INFO& i) { i.dwVersion = 3; }), kRevision);
  // One byte more than the 128 of the modulus. This row expects the internal error code, unlike
  // the rows for bad flags or a bad dwKeySpec.
  own(signing, "data longer than the modulus", signWith([](CARD_SIGNING_INFO& i) { i.cbData = 129; }),
      static_cast<DWORD>(SCARD_F_INTERNAL_ERROR));
  own(signing, "an index without a key", signWith([](CARD_SIGNING_INFO& i) { i.bContainerIndex = kEmpty; }), kNoKey);
  own(signing, "EC, an index without a key", signWith([](CARD_SIGNING_INFO& i) {
        i.bContainerIndex = kEmpty;
        i.dwKeySpec = AT_ECDSA_P256;
      }), kNoKey);
  // The host's pad refusing or answering wrongly: the aiHashAlg rule, and a pad's bad answer is refused;
  // nothing is sent. Without a pad callback the same rule answers with no call.
  struct PadRow {
    const char* what;
    int mode;  // MD_PAD_*; -1: no pad callback
    ALG_ID hash;
    DWORD rc;
  };
  // When the pad refuses, the code depends on the hash: 0, 0x8004 and 0x10000000 give unsupported,
  // 0x2203 gives invalid. When the pad hands out no block or a short one, the code is invalid even
  // for SHA-256.
  const PadRow padRows[] = {
      {"the pad refusing, hash 0", MD_PAD_REFUSE, 0, kUnsupported},
      {"the pad refusing, hash 0x8004", MD_PAD_REFUSE, CALG_SHA1, kUnsupported},
      {"the pad refusing, hash 0x10000000", MD_PAD_REFUSE, 0x10000000, kUnsupported},
      {"the pad refusing, hash 0x2203", MD_PAD_REFUSE, 0x2203, kInvalid},
      {"no pad callback, hash 0x800C", -1, CALG_SHA_256, kUnsupported},
      {"no pad callback, hash 0x2203", -1, 0x2203, kInvalid},
      {"the pad handing out no block", MD_PAD_NO_BLOCK, CALG_SHA_256, kInvalid},
      {"the pad one byte short", MD_PAD_SHORT, CALG_SHA_256, kInvalid},
  };
  for (const PadRow& p : padRows) {
    rows.push_back({signing, p.what, Own,
                    [&, p](CARD_DATA* d) {
                      // The row changes the live context that later rows share, so the callback
                      // and the pad mode are put back before it returns. Otherwise the signature
                      // at the end of the test would fail.
                      const auto pad = d->pfnCspPadData;
                      if (p.mode < 0) d->pfnCspPadData = nullptr;
                      else mdPadSetMode(p.mode);
                      // p is captured by copy, because the loop's reference ends before the row
                      // runs.
                      out->sign.aiHashAlg = p.hash;
                      const DWORD rc = c->pfnCardSignData(d, &out->sign);
                      d->pfnCspPadData = pad;
                      mdPadSetMode(MD_PAD_REAL);
                      return rc;
                    },
                    p.rc, false, p.mode < 0 ? 0 : 1});
  }

  const char* agreement = "CardConstructDHAgreement";
  // A change may edit the peer's bytes in place but must not resize them, as the record already
  // points into that buffer. The bytes are saved after the edit, so expectUntouched() compares
  // with what the entry received.
  auto agreeWith = [&](std::function<void(CARD_DH_AGREEMENT_INFO&, Bytes&)> change) -> Call {
    return [=, this](CARD_DATA* d) {
      change(out->agree, out->peer);
      out->peerGiven = out->peer;
      return c->pfnCardConstructDHAgreement(d, &out->agree);
    };
  };
  own(agreement, "no record", [&](CARD_DATA* d) { return c->pfnCardConstructDHAgreement(d, nullptr); }, kInvalid);
  own(agreement, "no peer key", agreeWith([](CARD_DH_AGREEMENT_INFO& a, Bytes&) { a.pbPublicKey = nullptr; }), kInvalid);
  own(agreement, "flags 1", agreeWith([](CARD_DH_AGREEMENT_INFO& a, Bytes&) { a.dwFlags = 1; }), kInvalid);
  own(agreement, "version 1", agreeWith([](CARD_DH_AGREEMENT_INFO& a, Bytes&) { a.dwVersion = 1; }), kRevision);
  own(agreement, "version 3", agreeWith([](CARD_DH_AGREEMENT_INFO& a, Bytes&) { a.dwVersion = 3; }), kRevision);
  // Turns the magic "ECK1" into "ECK5", the mark of a P-521 exchange key: a known curve, so the
  // answer is unsupported.
  own(agreement, "a peer of P-521", agreeWith([](CARD_DH_AGREEMENT_INFO&, Bytes& p) { p[3] = '5'; }), kUnsupported);
  // "ECS1" marks a P-256 signature key. The curve would fit, but the key is of the wrong kind, so
  // the argument is invalid.
  own(agreement, "a signature key's magic", agreeWith([](CARD_DH_AGREEMENT_INFO&, Bytes& p) { p[2] = 'S'; }), kInvalid);
  own(agreement, "a peer one byte short", agreeWith([](CARD_DH_AGREEMENT_INFO& a, Bytes&) { a.dwPublicKey = 8 + 64 - 1; }),
      kInvalid);
  // 71 is 8 + 2 * 32 - 1, a point that lacks its last byte; 7 cuts the length field, and 4 leaves
  // the magic alone. The exact blocks expose a read of a field that is not there.
  for (const auto& [what, size] : {std::pair{"a peer of 8 + 2L - 1 bytes", 71u}, std::pair{"a peer of 7 bytes", 7u},
                                   std::pair{"a peer of 4 bytes", 4u}})
    own(agreement, what, agreeWith([&, size = size](CARD_DH_AGREEMENT_INFO& a, Bytes& p) {
          a.pbPublicKey = out->exactCopy(Bytes(p.begin(), p.begin() + size));
          a.dwPublicKey = size;
        }), kInvalid);
  own(agreement, "a container with a signature key",
      agreeWith([](CARD_DH_AGREEMENT_INFO& a, Bytes&) { a.bContainerIndex = kEcSign; }), kInvalid);
  own(agreement, "an index without a key",
      agreeWith([](CARD_DH_AGREEMENT_INFO& a, Bytes&) { a.bContainerIndex = kEmpty; }), kNoKey);

  const char* derivation = "CardDeriveKey";
  // Some rows change the record, others the list or its buffer, which the record reaches through
  // pParameterList. Those leave the parameter unnamed and work on `out`.
  auto deriveWith = [&](std::function<void(CARD_DERIVE_KEY&)> change) -> Call {
    return [=, this](CARD_DATA* d) {
      change(out->derive);
      return c->pfnCardDeriveKey(d, &out->derive);
    };
  };
  own(derivation, "no record", [&](CARD_DATA* d) { return c->pfnCardDeriveKey(d, nullptr); }, kInvalid);
  own(derivation, "version 2", deriveWith([](CARD_DERIVE_KEY& k) { k.dwVersion = CARD_DERIVE_KEY_VERSION_TWO; }), kRevision);
  own(derivation, "no function name", deriveWith([](CARD_DERIVE_KEY& k) { k.pwszKDF = nullptr; }), kInvalid);
  own(derivation, "HASH with flags 1", deriveWith([](CARD_DERIVE_KEY& k) { k.dwFlags = 1; }), kInvalid);
  // Lower case on purpose: the function name is compared with regard to case, so "hash" is not
  // "HASH".
  own(derivation, "an unknown function",
      deriveWith([](CARD_DERIVE_KEY& k) { k.pwszKDF = const_cast<LPWSTR>(reinterpret_cast<LPCWSTR>(u"hash")); }), kInvalid);
  own(derivation, "a parameter list of version 1", deriveWith([&](CARD_DERIVE_KEY&) { out->list.ulVersion = 1; }), kInvalid);
  // The count says 1 while the array pointer is still null from reset(); the entry must look at
  // the pointer before it walks the array.
  own(derivation, "buffers without their array", deriveWith([&](CARD_DERIVE_KEY&) { out->list.cBuffers = 1; }), kInvalid);
  own(derivation, "an index without an agreement", deriveWith([](CARD_DERIVE_KEY& k) { k.bSecretAgreementIndex = 200; }),
      kInvalid);
  own(derivation, "a buffer without data", deriveWith([&](CARD_DERIVE_KEY&) {
        // The buffer claims 8 bytes and points nowhere. Its type is a valid one, so the missing
        // data is what gets refused.
        out->buffer = {8, KDF_HASH_ALGORITHM, nullptr};
        out->list = {BCRYPTBUFFER_VERSION, 1, &out->buffer};
      }), kInvalid);
  own(derivation, "a buffer of type 7", deriveWith([&](CARD_DERIVE_KEY&) {
        // Length and contents would serve as a hash name; the type 7 is the part refused.
        out->buffer = {8, 7, out->exactCopy(utf16("SHA1", false))};
        out->list = {BCRYPTBUFFER_VERSION, 1, &out->buffer};
      }), kInvalid);

  const char* destroy = "CardDestroyDHAgreement";
  // Agreement 1 exists, so the flags alone can be the reason. Had the call gone through, the
  // derivation at the end of the test would fail.
  own(destroy, "flags 1", [&](CARD_DATA* d) { return c->pfnCardDestroyDHAgreement(d, 1, 1); }, kInvalid);
  own(destroy, "an index without an agreement", [&](CARD_DATA* d) { return c->pfnCardDestroyDHAgreement(d, 200, 0); },
      kInvalid);

  const char* get = "CardGetProperty";
  // The two switches replace the buffer or the length pointer by null and leave the rest good, so
  // a row can test one missing pointer at a time.
  auto getProperty = [&](LPCWSTR name, DWORD size, DWORD flags, bool withBuffer = true, bool withLength = true) -> Call {
    return [=, this](CARD_DATA* d) {
      return c->pfnCardGetProperty(d, name, withBuffer ? out->prop : nullptr, size, withLength ? &out->propLength : nullptr,
                                   flags);
    };
  };
  own(get, "no name", getProperty(nullptr, 4, 0), kInvalid);
  own(get, "no length", getProperty(CP_CARD_READ_ONLY, 4, 0, true, false), kInvalid);
  own(get, "no buffer for 4 bytes", getProperty(CP_CARD_READ_ONLY, 4, 0, false), kInvalid);
  own(get, "\"Read Only Mode\" flags 1", getProperty(CP_CARD_READ_ONLY, 4, 1), kInvalid);
  own(get, "\"read only mode\"", getProperty(reinterpret_cast<LPCWSTR>(u"read only mode"), 4, 0), kInvalid);
  // For this property the flags carry the PIN's number: 0 and 3 are refused, and the version row
  // below passes ROLE_USER to get past this check.
  own(get, "\"PIN Information\" flags 0", getProperty(CP_CARD_PIN_INFO, 64, 0), kInvalid);
  own(get, "\"PIN Information\" flags 3", getProperty(CP_CARD_PIN_INFO, 64, 3), kInvalid);
  // Here the flags carry the key type, and the codes are the ones CardQueryKeySizes gives for the
  // same values.
  for (const auto& [what, keySpec, rc] : {std::tuple{"\"Key Sizes\" dwKeySpec 0", 0u, kInvalid},
                                       std::tuple{"\"Key Sizes\" dwKeySpec 5", 5u, kUnsupported},
                                       std::tuple{"\"Key Sizes\" dwKeySpec 9", 9u, kInvalid},
                                       std::tuple{"\"Key Sizes\" dwKeySpec 255", 255u, kInvalid}})
    own(get, what, getProperty(CP_CARD_KEYSIZES, 20, keySpec), rc);
  own(get, "\"Card Serial Number\"", getProperty(CP_CARD_SERIAL_NO, 64, 0), kUnsupported);
  own(get, "\"PIN Information\" of record version 5", [&](CARD_DATA* d) {
        // The caller states the record version in the first DWORD. This record is not part of
        // Outputs, so the row checks itself that all 8 bytes stay, the marker half included.
        uint8_t* record = out->exactCopy(Bytes{5, 0, 0, 0, 0x77, 0x77, 0x77, 0x77});
        const DWORD rc = c->pfnCardGetProperty(d, CP_CARD_PIN_INFO, record, 8, &out->propLength, ROLE_USER);
        EXPECT_EQ(Bytes(record, record + 8), (Bytes{5, 0, 0, 0, 0x77, 0x77, 0x77, 0x77}));
        return rc;
      }, kRevision);
  own(get, "\"PIN Strength Verify\" flags 0", getProperty(CP_CARD_PIN_STRENGTH_VERIFY, 4, 0), kInvalid);

  const char* set = "CardSetProperty";
  auto setProperty = [&](LPCWSTR name, DWORD size, DWORD flags, bool withData = true) -> Call {
    return [=, this](CARD_DATA* d) { return c->pfnCardSetProperty(d, name, withData ? out->in.data() : nullptr, size, flags); };
  };
  own(set, "no name", setProperty(nullptr, 8, 0), kInvalid);
  own(set, "no data for 8 bytes", setProperty(CP_PARENT_WINDOW, 8, 0, false), kInvalid);
  own(set, "\"Parent Window\" flags 1", setProperty(CP_PARENT_WINDOW, 8, 1), kInvalid);
  // The value is a window handle of 8 bytes, as the good row passes. Four bytes are tried twice:
  // with a larger buffer behind them and, in the next row, with nothing behind them.
  own(set, "\"Parent Window\" of 4 bytes", setProperty(CP_PARENT_WINDOW, 4, 0), kInvalid);
  own(set, "\"Parent Window\" of 4 bytes alone",
      [&](CARD_DATA* d) { return c->pfnCardSetProperty(d, CP_PARENT_WINDOW, out->exactCopy(Bytes(4, 0)), 4, 0); }, kInvalid);
  own(set, "an unknown name", setProperty(reinterpret_cast<LPCWSTR>(u"Parent window"), 8, 0), kInvalid);

  const char* getContainer = "CardGetContainerProperty";
  auto getContainerProperty = [&](BYTE index, LPCWSTR name, DWORD size, DWORD flags, bool withBuffer = true,
                                  bool withLength = true) -> Call {
    return [=, this](CARD_DATA* d) {
      return c->pfnCardGetContainerProperty(d, index, name, withBuffer ? out->prop : nullptr, size,
                                            withLength ? &out->propLength : nullptr, flags);
    };
  };
  own(getContainer, "flags 1", getContainerProperty(kRsa, CCP_CONTAINER_INFO, 64, 1), kInvalid);
  own(getContainer, "no name", getContainerProperty(kRsa, nullptr, 64, 0), kInvalid);
  own(getContainer, "no length", getContainerProperty(kRsa, CCP_CONTAINER_INFO, 64, 0, true, false), kInvalid);
  own(getContainer, "no buffer for 40 bytes", getContainerProperty(kRsa, CCP_CONTAINER_INFO, 40, 0, false), kInvalid);
  // A name that CardGetProperty knows is still unknown to the container entry.
  own(getContainer, "an unknown name", getContainerProperty(kRsa, CP_CARD_READ_ONLY, 64, 0), kInvalid);
  own(getContainer, "\"Associated ECDH Key\"", getContainerProperty(kEcExchange, CCP_ASSOCIATED_ECDH_KEY, 64, 0), kInvalid);
  // Reported as a missing key, not as a bad argument, since name, buffer and flags are in order.
  own(getContainer, "\"Container Info\" of an index without a key", getContainerProperty(kEmpty, CCP_CONTAINER_INFO, 64, 0),
      kNoKey);
  own(getContainer, "\"PIN Identifier\" of an index without a key", getContainerProperty(kEmpty, CCP_PIN_IDENTIFIER, 64, 0),
      kNoKey);

  const char* setContainer = "CardSetContainerProperty";
  auto setContainerProperty = [&](BYTE index, LPCWSTR name, DWORD size, DWORD flags, uint8_t value,
                                  bool withData = true) -> Call {
    return [=, this](CARD_DATA* d) {
      // The value goes into the lowest byte of a little-endian DWORD, so 2 becomes 02 00 00 00.
      // With a size of 3 the entry must refuse before it reads a fourth byte.
      out->in[0] = value;
      return c->pfnCardSetContainerProperty(d, index, name, withData ? out->in.data() : nullptr, size, flags);
    };
  };
  own(setContainer, "flags 1", setContainerProperty(kRsa, CCP_PIN_IDENTIFIER, 4, 1, 1), kInvalid);
  own(setContainer, "no name", setContainerProperty(kRsa, nullptr, 4, 0, 1), kInvalid);
  own(setContainer, "no data", setContainerProperty(kRsa, CCP_PIN_IDENTIFIER, 4, 0, 1, false), kInvalid);
  own(setContainer, "\"Container Info\"", setContainerProperty(kRsa, CCP_CONTAINER_INFO, 4, 0, 1), kInvalid);
  own(setContainer, "3 bytes", setContainerProperty(kRsa, CCP_PIN_IDENTIFIER, 3, 0, 1), kInvalid);
  own(setContainer, "3 bytes alone", [&](CARD_DATA* d) {
        return c->pfnCardSetContainerProperty(d, kRsa, CCP_PIN_IDENTIFIER, out->exactCopy(Bytes{1, 0, 0}), 3, 0);
      }, kInvalid);
  own(setContainer, "PIN 2", setContainerProperty(kRsa, CCP_PIN_IDENTIFIER, 4, 0, 2), kInvalid);
  own(setContainer, "an index without a key", setContainerProperty(kEmpty, CCP_PIN_IDENTIFIER, 4, 0, 1), kNoKey);

  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.entry) + ", " + row.what);
    // The order matters: fill the records first, then read the counters, then call. A row's change
    // made before reset() would be lost.
    o.reset(peerXY);
    const int keyBefore = keyCommands();
    const long pads = mdPadCalls();
    CARD_DATA* const target = row.target == Own ? c : row.target == Null ? nullptr : gone;
    // The table goes on after a mismatch, so one run reports the failing rows together; the trace
    // names the entry and the argument.
    EXPECT_EQ(host.call([&] { return row.call(target); }), row.rc);
    EXPECT_EQ(keyCommands(), keyBefore) << "a key command reached the card";
    EXPECT_EQ(mdPadCalls(), pads + row.padCalls);
    // Compared with 0 and not with an earlier count, since the helpers used so far freed what they
    // were handed. A block lost by one row would therefore fail the rows after it as well.
    EXPECT_EQ(mdAllocOutstanding(), 0);
    o.expectUntouched(row.infoCleared);
  }

  // The containers are as they were: the RSA signature key signs, the P-256 key agrees.
  Bytes signature;
  ASSERT_EQ(blobs(kRsa, &kx, &sig), 0u);
  const Bytes digest(32, 0x5A);
  const int keyBefore = keyCommands();
  ASSERT_EQ(sign(kRsa, AT_SIGNATURE, digest, &signature), 0u);
  // This also vouches for the rows above: if the log did not record key commands, their unchanged
  // counts would mean nothing.
  EXPECT_EQ(keyCommands(), keyBefore + 1) << "the card's log does not show the signature";
  // In the CryptoAPI public key blob the exponent is at offset 16 and the modulus follows at 20,
  // low byte first. Reading backwards and stopping 20 bytes before the front gives the 128 bytes
  // of the modulus in OpenSSL's order; the signature is turned round in the same way.
  EXPECT_TRUE(ossl::rsaVerifyPkcs1(Bytes(sig.rbegin(), sig.rend() - 20), le32(sig, 16), "SHA256", digest,
                                   Bytes(signature.rbegin(), signature.rend())));
  BCryptBufferDesc none{BCRYPTBUFFER_VERSION, 0, nullptr};
  Bytes key;
  ASSERT_EQ(derive(1, u"HASH", &none, &key), 0u);
  EXPECT_EQ(key, sha("SHA1", z1));
  BYTE index = 0;
  ASSERT_EQ(agree(kEcExchange, &index, &z), 0u);
  // The next index after 1: no refused call took an agreement slot or gave one up.
  EXPECT_EQ(index, 2);
  EXPECT_EQ(host.call([&] { return c->pfnCardDestroyDHAgreement(c, 1, 0); }), 0u);
  other.release();
}

// ---- the host's allocator refusing ------------------------------------------------------------------------

using OutOfMemory = KeyHost;

// Each allocation of the host's that an entry makes refused in turn, until the entry gets them all: the
// refusal's code, nothing handed out, nothing left with the host, and the next call works and is right.
TEST_F(OutOfMemory, EachHostAllocationRefusedInTurn) {
  BYTE agreement = 0;
  Bytes z;
  // The reference values are read while the allocator still works; the runs below are compared
  // with them.
  ASSERT_EQ(agree(kEcExchange, &agreement, &z), 0u);
  Bytes rsaKx, rsaSig, ecSig, none;
  ASSERT_EQ(blobs(kRsa, &rsaKx, &rsaSig), 0u);
  ASSERT_EQ(blobs(kEcSign, &none, &ecSig), 0u);
  const Bytes digest = sha("SHA256", Bytes{'k', 'o', 'v', 'r', 'a'});
  const Bytes n(rsaSig.rbegin(), rsaSig.rend() - 20);
  const uint32_t e = le32(rsaSig, 16);

  // An entry is split into a call and a check, because the same call runs both with a refused
  // allocation and without one, and the check applies to successful runs.
  struct Entry {
    const char* name;
    // Runs the entry; whatever it handed out goes to `handed` (then checked and freed here).
    std::function<DWORD(std::vector<PBYTE>* handed)> call;
    std::function<bool(const std::vector<Bytes>& outputs)> right;
    // Codes of the refusals by call number (past the list: ERROR_OUTOFMEMORY).
    std::vector<DWORD> refusals;
  };
  // Notes the pointer for the later check or release and copies the bytes. With a null pointer the
  // length is ignored, so a refused call that left a count behind does not lead to a read.
  auto take = [](PBYTE p, DWORD n, std::vector<PBYTE>* handed) { handed->push_back(p); return Bytes(p, p + (p ? n : 0)); };
  // Shared by the entries below and overwritten by each call, so the check has to follow its own
  // call before the next one runs.
  std::vector<Bytes> outputs;
  const Entry entries[] = {
      {"CardGetContainerInfo, two RSA keys",
       [&](std::vector<PBYTE>* handed) {
         CONTAINER_INFO i{CONTAINER_INFO_CURRENT_VERSION, 0, 0, nullptr, 0, nullptr};
         const DWORD rc = host.call([&] { return c->pfnCardGetContainerInfo(c, kRsa, 0, &i); });
         outputs = {take(i.pbKeyExPublicKey, i.cbKeyExPublicKey, handed), take(i.pbSigPublicKey, i.cbSigPublicKey, handed)};
         return rc;
       },
       [&](const std::vector<Bytes>& b) { return b[0] == rsaKx && b[1] == rsaSig; },
       {}},
      {"CardGetContainerInfo, an EC key",
       [&](std::vector<PBYTE>* handed) {
         CONTAINER_INFO i{CONTAINER_INFO_CURRENT_VERSION, 0, 0, nullptr, 0, nullptr};
         const DWORD rc = host.call([&] { return c->pfnCardGetContainerInfo(c, kEcSign, 0, &i); });
         outputs = {take(i.pbKeyExPublicKey, i.cbKeyExPublicKey, handed), take(i.pbSigPublicKey, i.cbSigPublicKey, handed)};
         return rc;
       },
       [&](const std::vector<Bytes>& b) { return b[0].empty() && b[1] == ecSig; },
       {}},
      {"\"Container Info\"",
       [&](std::vector<PBYTE>* handed) {
         CONTAINER_INFO i{};
         DWORD length = 0x77;
         const DWORD rc = host.call([&] {
           return c->pfnCardGetContainerProperty(c, kRsa, CCP_CONTAINER_INFO, reinterpret_cast<PBYTE>(&i), sizeof i, &length, 0);
         });
         outputs = {take(i.pbKeyExPublicKey, i.cbKeyExPublicKey, handed), take(i.pbSigPublicKey, i.cbSigPublicKey, handed)};
         if (rc != 0) {
           // The record goes in zeroed, version included, so a version other than 0 after a
           // refusal means that the entry had begun to write.
           EXPECT_EQ(i.dwVersion, 0u) << "a refused property wrote the record";
         }
         return rc;
       },
       [&](const std::vector<Bytes>& b) { return b[0] == rsaKx && b[1] == rsaSig; },
       {}},
      // The host's pad allocates its block first; it answers that refusal as its failure, which the entry
      // reports for a hash algorithm as SCARD_E_UNSUPPORTED_FEATURE.
      {"RSA CardSignData",
       [&](std::vector<PBYTE>* handed) {
         PBYTE p = kUntouched;
         Bytes sigOut;
         const DWORD rc = sign(kRsa, AT_SIGNATURE, digest, &sigOut, &p);
         // After a success sign() has already freed the block, so a null is noted in its place and
         // the loop does not free it twice. After a refusal the pointer itself is noted, to be
         // checked.
         handed->push_back(rc == 0 ? nullptr : p);
         outputs = {sigOut};
         return rc;
       },
       [&](const std::vector<Bytes>& b) {
         return ossl::rsaVerifyPkcs1(n, e, "SHA256", digest, Bytes(b[0].rbegin(), b[0].rend()));
       },
       {kUnsupported}},
      {"EC CardSignData",
       [&](std::vector<PBYTE>* handed) {
         PBYTE p = kUntouched;
         Bytes sigOut;
         const DWORD rc = sign(kEcSign, AT_ECDSA_P256, digest, &sigOut, &p);
         handed->push_back(rc == 0 ? nullptr : p);
         outputs = {sigOut};
         return rc;
       },
       [&](const std::vector<Bytes>& b) { return ossl::ecdsaVerify("P-256", Bytes(ecSig.begin() + 8, ecSig.end()), digest, b[0]); },
       {}},
      {"\"PIN Identifier\"",
       [&](std::vector<PBYTE>*) {
         // The value is written straight into the caller's variable, so there is no block to note.
         // The marker shows whether a refused call wrote to it.
         DWORD pin = 0x77, length = 0x77;
         const DWORD rc = host.call([&] {
           return c->pfnCardGetContainerProperty(c, kRsa, CCP_PIN_IDENTIFIER, reinterpret_cast<PBYTE>(&pin), 4, &length, 0);
         });
         outputs = {Bytes{static_cast<uint8_t>(pin)}};
         if (rc != 0) {
           EXPECT_EQ(pin, 0x77u) << "a refused property wrote its value";
         }
         return rc;
       },
       [&](const std::vector<Bytes>& b) { return b[0] == Bytes{1}; },
       {}},
      {"CardDeriveKey",
       [&](std::vector<PBYTE>* handed) {
         PBYTE p = kUntouched;
         Bytes key;
         BCryptBufferDesc none{BCRYPTBUFFER_VERSION, 0, nullptr};
         const DWORD rc = derive(agreement, u"HASH", &none, &key, &p);
         handed->push_back(rc == 0 ? nullptr : p);
         outputs = {key};
         return rc;
       },
       [&](const std::vector<Bytes>& b) { return b[0] == sha("SHA1", z); },
       {}},
  };
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.name);
    bool done = false;
    long refused = 0;
    // An entry with two allocations is refused at calls 1 and 2 and succeeds at 3, which ends the
    // loop. Up to 7 allocations fit; with 8 or more `done` stays false and the check behind the
    // loop reports it.
    for (long call = 1; call <= 8 && !done; ++call) {
      SCOPED_TRACE("allocation " + std::to_string(call) + " refused");
      std::vector<PBYTE> handed;
      mdAllocFailAt(call);
      const DWORD rc = entry.call(&handed);
      // The allocator is set back before the result is looked at, since the repeated call below
      // needs it.
      mdAllocFailAt(0);
      if (rc == 0) {
        done = true;
        EXPECT_TRUE(entry.right(outputs));
        for (PBYTE p : handed) mdFreeBlock(p);
      } else {
        ++refused;
        const size_t at = static_cast<size_t>(call - 1);
        // Call 1 looks at position 0 of the list. An empty list means that out of memory is
        // expected from the first refusal on.
        EXPECT_EQ(rc, at < entry.refusals.size() ? entry.refusals[at] : kNoMemory);
        for (PBYTE p : handed) EXPECT_TRUE(p == nullptr || p == kUntouched) << "an output was set";
        EXPECT_EQ(mdAllocOutstanding(), 0);
        // The next call, with the host's allocator willing, works.
        std::vector<PBYTE> again;
        // The same arguments again, to show that the refusal left no half-finished state in the
        // context.
        EXPECT_EQ(entry.call(&again), 0u);
        EXPECT_TRUE(entry.right(outputs));
        for (PBYTE p : again) mdFreeBlock(p);
      }
      EXPECT_EQ(mdAllocOutstanding(), 0);
    }
    EXPECT_TRUE(done);
    // Guards against an empty pass: an entry that made no allocation would succeed at once without
    // a refusal having been tried.
    EXPECT_GE(refused, 1) << "the entry made no host allocation";
  }
}

// ---- derivations by the host's name ----------------------------------------------------------------------

// Run as "cmck" and as another program: derivations on missing agreements 3 and then 95 make the next one on
// agreement 1 refused only in the certification tool's host; an unterminated "SHA1" hash name serves in
// both, the caller's list unchanged.
class Cmck : public KeyHost {
 protected:
  void SetUp() override {
    KeyHost::SetUp();
    // A failed ASSERT in the base SetUp leaves just that function, so it is asked for here before
    // the context is used.
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(agree(kEcExchange, &agreement, &z), 0u);
    // The refusal under test concerns agreement 1, so the tests need exactly this index.
    ASSERT_EQ(agreement, 1);
  }
  DWORD hash(BYTE index, Bytes* out = nullptr) {
    Bytes ignored;
    BCryptBufferDesc none{BCRYPTBUFFER_VERSION, 0, nullptr};
    return derive(index, u"HASH", &none, out != nullptr ? out : &ignored);
  }
  const bool cmck = runningAsCmck();
  BYTE agreement = 0;
  Bytes z;
};

TEST_F(Cmck, MissingThreeThenNinetyFiveRefusesAgreementOneOnlyInTheCertificationHost) {
  SCOPED_TRACE(cmck ? "cmck" : "another host");
  // Each row gives the missing indices to try in order and whether they lead to a refusal. The
  // rows run on one context, so a row starts from what the one before it left behind.
  for (const cmckrows::Row& row : cmckrows::counterRows()) {
    SCOPED_TRACE(::testing::Message() << row.missing.size() << " missing, refused in cmck " << row.refused);
    for (BYTE index : row.missing) EXPECT_EQ(hash(index), kInvalid);
    Bytes out;
    if (row.refused && cmck) {
      // In that host the refusal has the same code as a missing agreement, though agreement 1
      // exists. The output stays empty because derive() copies bytes on success alone.
      EXPECT_EQ(hash(agreement, &out), kInvalid);
      EXPECT_TRUE(out.empty());
    } else {
      ASSERT_EQ(hash(agreement, &out), 0u);
      EXPECT_EQ(out, sha("SHA1", z));
    }
  }
  // Another agreement is never refused; a missing index clears the counter for what follows.
  BYTE second = 0;
  Bytes z2, out;
  ASSERT_EQ(agree(kEcExchange, &second, &z2), 0u);
  EXPECT_EQ(second, 2);
  ASSERT_EQ(hash(second, &out), 0u);
  EXPECT_EQ(out, sha("SHA1", z2));
  // 200 has no agreement either, but it is not part of the sequence 3, 95. The derivation on
  // agreement 1 right after it must work in both hosts.
  EXPECT_EQ(hash(200), kInvalid);
  ASSERT_EQ(hash(agreement, &out), 0u);
  EXPECT_EQ(out, sha("SHA1", z));
}

TEST_F(Cmck, AnUnterminatedSha1HashNameServesAndTheListStays) {
  SCOPED_TRACE(cmck ? "cmck" : "another host");
  for (const char* name : {"SHA1", "SHA256"}) {
    SCOPED_TRACE(name);
    // The name in a heap block of exactly its length: a read past it is caught by the address checker.
    const Bytes before = utf16(name, false);
    std::unique_ptr<uint8_t[]> block(new uint8_t[before.size()]);
    std::memcpy(block.get(), before.data(), before.size());
    BCryptBuffer buffer{static_cast<ULONG>(before.size()), KDF_HASH_ALGORITHM, block.get()};
    BCryptBufferDesc list{BCRYPTBUFFER_VERSION, 1, &buffer};
    Bytes out;
    ASSERT_EQ(derive(agreement, u"HASH", &list, &out), 0u);
    // Z hashed under the requested name. For "SHA1" the default would give the same result, so it
    // is the SHA256 round that proves the name was read.
    EXPECT_EQ(out, sha(name, z));
    // The caller owns the list, so an entry that needs a terminated name must make its own copy:
    // the length, type, pointer, count and bytes are compared one by one.
    EXPECT_EQ(buffer.cbBuffer, before.size());
    EXPECT_EQ(buffer.BufferType, static_cast<ULONG>(KDF_HASH_ALGORITHM));
    EXPECT_EQ(buffer.pvBuffer, block.get());
    EXPECT_EQ(list.cBuffers, 1u);
    EXPECT_EQ(Bytes(block.get(), block.get() + before.size()), before);
  }
}

}  // namespace
