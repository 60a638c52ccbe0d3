// Shared pieces of the cache tests: the cache file's path, a sealed file written independently of the
// library (OpenSSL's HMAC-SHA1 under marker || serial over 0x01 || area), and record-area builders.
#pragma once
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "test_env.h"

namespace cachetest {
using Bytes = std::vector<uint8_t>;

// Builds cache files byte by byte, so that the tests can compare the library's output with an
// independent version and feed it damaged input. record() makes single records, concat() joins
// them into an area, seal() computes the MAC over it, and fileImage() puts version, MAC and area
// together for writeBytes() to store.
inline std::string cacheFolder() { return kovratest::testEnv().tempDir + "/Kovra.cache"; }
inline std::string cachePath(const std::string& name) { return cacheFolder() + "/" + name; }

// Shifting fixes the byte order whatever the host uses: 0x2DF4A581 becomes 81 A5 F4 2D.
inline Bytes u32le(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// One record: keyLen (with the NUL), dataLen, key, value; both lengths may be forced.
inline Bytes record(const std::string& key, const Bytes& value, int64_t keyLen = -2, int64_t dataLen = -2,
                    bool nul = true) {
  Bytes out;
  // -2 means "use the true length", which leaves -1 and 0 free as bad values to force. "fw" with 8
  // bytes gives 3 and 8, and a record of 19 bytes.
  const uint32_t kl = keyLen == -2 ? static_cast<uint32_t>(key.size() + (nul ? 1 : 0)) : static_cast<uint32_t>(keyLen);
  const uint32_t dl = dataLen == -2 ? static_cast<uint32_t>(value.size()) : static_cast<uint32_t>(dataLen);
  for (uint8_t b : u32le(kl)) out.push_back(b);
  for (uint8_t b : u32le(dl)) out.push_back(b);
  out.insert(out.end(), key.begin(), key.end());
  if (nul) out.push_back(0);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes seal(const uint8_t marker[16], const uint8_t sn[16], const Bytes& area) {
  // Marker first, then serial: changing either one changes the MAC.
  uint8_t key[32];
  memcpy(key, marker, 16);
  memcpy(key + 16, sn, 16);
  Bytes input{0x01};
  input.insert(input.end(), area.begin(), area.end());
  Bytes mac(20);
  unsigned int n = 20;
  HMAC(EVP_sha1(), key, 32, input.data(), input.size(), mac.data(), &n);
  return mac;
}

// The whole file: version word, MAC, area.
inline Bytes fileImage(const uint8_t marker[16], const uint8_t sn[16], const Bytes& area) {
  return concat({u32le(0x2DF4A581u), seal(marker, sn, area), area});
}

inline bool writeBytes(const std::string& path, const Bytes& bytes, mode_t mode = 0600) {
  // Removing the old entry first means a link or FIFO at that path is not written through.
  unlink(path.c_str());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // chmod sets the exact mode, which the umask could otherwise narrow.
  return out.good() && chmod(path.c_str(), mode) == 0;
}

inline bool readBytes(const std::string& path, Bytes* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a dangling link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}
}  // namespace cachetest
