// The cache consistency check: every "fs_" record of a token cache against what the card holds, read with
// plain applet commands through a checker context (the same driver and slot, no caches). Header-only:
// shared by the file-system and login tests.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "applet/kvj.h"
#include "token/cache_records.h"
#include "token/cardfs.h"
#include "token/kvcache.h"
#include "token/token_context.h"

namespace cachetest {

inline std::string hex(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// What the card holds at `p`: false when it cannot be selected or read (free files only, or any file
// once logged in).
inline bool cardContent(TokenContext* checker, const CardPath& p, std::vector<uint8_t>* out) {
  KvjFileInfo info{};
  if (kvj_SELECT_FILE(checker, p.items, p.length, &info) != 0) return false;
  out->assign(info.size, 0);
  return info.size == 0 || kvj_READ(checker, 0, out->data(), info.size) == 0;
}

// "" when every file record of `cache` agrees with the card, else one "key: what;" per difference. The
// card's selection is unknown afterwards: `context` (the cache's owner) forgets its selected path.
inline std::string consistency(TokenContext* context, const KvCache* cache, TokenContext* checker) {
  std::string problems;
  for (int32_t offset = 0; cache->data != nullptr && offset < cache->length;) {
    CacheRecordView r{};
    if (!cacheRecordAt(cache->data, cache->length, offset, &r)) return problems + "bad area;";
    offset += r.size;
    std::string key = r.key;
    // The companion applet's records (paths under FFFF) are not the main applet's to check.
    if (key.rfind("fs_", 0) != 0 || key.rfind("fs_ffff", 0) == 0 || key.rfind("fs_FFFF", 0) == 0) continue;
    const size_t last = key.rfind('_');
    const std::string kind = key.substr(last + 1);
    CardPath p{};
    for (size_t at = 3; at + 4 <= last; at += 5)
      cardPathAppend(&p, static_cast<uint16_t>(std::stoul(key.substr(at, 4), nullptr, 16)));
    KvjFileInfo info{};
    std::memset(info.ac, 0xFF, sizeof info.ac);
    const bool exists = kvj_SELECT_FILE(checker, p.items, p.length, &info) == 0;
    if (kind == "info") {
      CardFileInfo cached{};
      std::memcpy(&cached, r.value, sizeof cached);
      if ((cached.id != 0) != exists) {
        problems += key + ": existence differs;";
      } else if (exists && (cached.size != info.size || cached.type != info.type || std::memcmp(cached.ac, info.ac, 8) != 0)) {
        problems += key + ": differs (cached size " + std::to_string(cached.size) + " type " +
                    std::to_string(cached.type) + " ac " + hex(cached.ac, 8) + ", card " + std::to_string(info.size) +
                    " " + std::to_string(info.type) + " " + hex(info.ac, 8) + ");";
      }
    } else if (kind == "data") {
      std::vector<uint8_t> card;
      if (!cardContent(checker, p, &card) || card != std::vector<uint8_t>(r.value, r.value + r.dataLen))
        problems += key + ": content differs;";
    }
  }
  context->currentPath.length = -1;
  return problems;
}

}  // namespace cachetest
