// RSA containers on formatted token states in process: a PkiCard opened from a format fixture (its PIN and
// card options from the manifest), cmapfile records written as the Base CSP writes them before a creation,
// and the key entries with the host's records filled in and the host's blocks taken back.
#pragma once
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "minidriver/cm_pki_codec.h"
#include "ossl.h"
#include "pki_harness.h"

namespace rsatest {

using Bytes = std::vector<uint8_t>;

inline Bytes reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

inline std::string formatFixture(const std::string& preset, const char* suffix) {
  return std::string(KOVRA_BINARY_DIR) + "/tests/fixtures/format/" + preset + suffix;
}

// "user-pin=" and "sim-options=" of a format fixture's manifest.
struct Manifest {
  std::string userPin;
  std::vector<std::string> simOptions;
};
inline Manifest readManifest(const std::string& preset) {
  Manifest m;
  std::ifstream in(formatFixture(preset, ".manifest"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("user-pin=", 0) == 0) m.userPin = line.substr(9);
    if (line.rfind("sim-options=", 0) == 0) {
      std::istringstream words(line.substr(12));
      for (std::string w; words >> w;) m.simOptions.push_back(w);
    }
  }
  return m;
}

// Private-key operations sent so far: the main applet's RSA command (80/84 0C) and the companion applet's
// PERFORM SECURITY OPERATION (0x 2A).
inline int keyOperations() {
  int n = 0;
  for (const auto& [command, response] : Tap::log)
    if (command.size() >= 2 && (((command[0] & 0xF0) == 0x80 && command[1] == 0x0C) || command[1] == 0x2A)) ++n;
  return n;
}

// A PUBLICKEYBLOB taken apart.
struct PublicKey {
  uint32_t algId = 0, bits = 0, e = 0;
  Bytes n;  // big-endian
};
inline bool parsePublicBlob(const Bytes& blob, PublicKey* key) {
  auto le32 = [&](size_t at) {
    return uint32_t(blob[at]) | uint32_t(blob[at + 1]) << 8 | uint32_t(blob[at + 2]) << 16 | uint32_t(blob[at + 3]) << 24;
  };
  if (blob.size() < 20 || blob[0] != 6 || blob[1] != 2 || le32(8) != 0x31415352U) return false;
  key->algId = le32(4);
  key->bits = le32(12);
  key->e = le32(16);
  if (blob.size() != 20 + key->bits / 8) return false;
  key->n = reversed(Bytes(blob.begin() + 20, blob.end()));
  return true;
}

class RsaCard : public pkitest::PkiCard {
 protected:
  // Opens a copy of a format fixture ("plain", "fips", "cc", ...) with further card options.
  void openPreset(const std::string& preset, const std::vector<std::string>& extra = {}) {
    const Manifest m = readManifest(preset);
    ASSERT_FALSE(m.userPin.empty()) << preset;
    userPin = m.userPin;
    std::vector<std::string> options = m.simOptions;
    options.insert(options.end(), extra.begin(), extra.end());
    open(formatFixture(preset, ".state"), true, options);
  }

  // A valid cmapfile record at `index` (flags: 1 valid, 2 default) with the GUID text, as the Base CSP
  // writes it before it creates the container.
  void putRecord(int index, const std::string& guid, uint8_t flags = CM_CMAP_VALID) {
    Bytes cmap;
    ASSERT_EQ(read("mscp", "cmapfile", &cmap), 0u);
    const size_t need = static_cast<size_t>(index + 1) * 86;
    if (cmap.size() < need) cmap.resize(need, 0);
    uint8_t* r = cmap.data() + index * 86;
    std::fill(r, r + 86, 0);
    for (size_t i = 0; i < guid.size() && i < 39; ++i) r[2 * i] = static_cast<uint8_t>(guid[i]);
    r[80] = flags;
    ASSERT_EQ(write("mscp", "cmapfile", cmap), 0u);
  }
  static std::string guidOf(int index) { return "{rsa-test-container-" + std::to_string(index) + "}"; }

  DWORD create(int index, DWORD flags, DWORD keySpec, DWORD bits, const Bytes* blob = nullptr) {
    Bytes copy = blob != nullptr ? *blob : Bytes();
    const DWORD rc = CardCreateContainer(card, static_cast<BYTE>(index), flags, keySpec, bits,
                                         blob != nullptr ? copy.data() : nullptr);
    if (blob != nullptr) {
      EXPECT_EQ(copy, *blob) << "the caller's blob changed";
    }
    return rc;
  }
  // Both public blobs of a container (empty when absent); the host's blocks are freed here.
  DWORD blobs(int index, Bytes* kx, Bytes* sig) {
    CONTAINER_INFO info{};
    info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
    const DWORD rc = CardGetContainerInfo(card, static_cast<BYTE>(index), 0, &info);
    kx->clear();
    sig->clear();
    if (rc == 0) {
      if (info.pbKeyExPublicKey != nullptr) kx->assign(info.pbKeyExPublicKey, info.pbKeyExPublicKey + info.cbKeyExPublicKey);
      if (info.pbSigPublicKey != nullptr) sig->assign(info.pbSigPublicKey, info.pbSigPublicKey + info.cbSigPublicKey);
      mdFreeBlock(info.pbKeyExPublicKey);
      mdFreeBlock(info.pbSigPublicKey);
    }
    return rc;
  }
  // The public key of (index, kind) from its blob.
  PublicKey publicKey(int index, int kind) {
    Bytes kx, sig;
    PublicKey key;
    EXPECT_EQ(blobs(index, &kx, &sig), 0u);
    EXPECT_TRUE(parsePublicBlob(kind == 0 ? kx : sig, &key)) << "index " << index << " kind " << kind;
    return key;
  }

  // A signing record of version 2 over `data`; the signature comes back big-endian (OpenSSL's order).
  struct SignRequest {
    DWORD keySpec = AT_SIGNATURE;
    ALG_ID hash = CALG_SHA_256;
    DWORD flags = 0;
    DWORD version = CARD_SIGNING_INFO_CURRENT_VERSION;
    void* padding = nullptr;
    DWORD paddingType = 0;
  };
  DWORD sign(int index, const SignRequest& r, const Bytes& data, Bytes* signature, DWORD* sizeOnly = nullptr) {
    CARD_SIGNING_INFO info{};
    info.dwVersion = r.version;
    info.bContainerIndex = static_cast<BYTE>(index);
    info.dwKeySpec = r.keySpec;
    info.dwSigningFlags = r.flags;
    info.aiHashAlg = r.hash;
    Bytes copy = data;
    info.pbData = copy.data();
    info.cbData = static_cast<DWORD>(copy.size());
    info.pPaddingInfo = r.padding;
    info.dwPaddingType = r.paddingType;
    const DWORD rc = CardSignData(card, &info);
    if (signature != nullptr) signature->clear();
    if (rc == 0 && info.pbSignedData != nullptr) {
      if (signature != nullptr) *signature = reversed(Bytes(info.pbSignedData, info.pbSignedData + info.cbSignedData));
      mdFreeBlock(info.pbSignedData);
    }
    if (sizeOnly != nullptr) *sizeOnly = info.cbSignedData;
    if (rc != 0) {
      EXPECT_EQ(info.pbSignedData, nullptr);
    }
    return rc;
  }

  // Decrypts a big-endian ciphertext; the plaintext comes back in the host's order reversed to big-endian.
  DWORD decrypt(int index, const Bytes& cipher, DWORD version, DWORD padding, Bytes* plain, DWORD keySpec = AT_KEYEXCHANGE,
                size_t capacity = 0) {
    CARD_RSA_DECRYPT_INFO info{};
    info.dwVersion = version;
    info.bContainerIndex = static_cast<BYTE>(index);
    info.dwKeySpec = keySpec;
    Bytes data = reversed(cipher);
    if (capacity != 0) data.resize(capacity);
    const Bytes before = data;
    info.pbData = data.data();
    info.cbData = static_cast<DWORD>(data.size());
    info.dwPaddingType = padding;
    const DWORD rc = CardRSADecrypt(card, &info);
    if (plain != nullptr) plain->clear();
    if (rc == 0 && plain != nullptr) *plain = reversed(Bytes(data.begin(), data.begin() + info.cbData));
    if (rc != 0) {
      EXPECT_EQ(data, before) << "a refused decryption changed the caller's data";
    }
    return rc;
  }
};

}  // namespace rsatest
