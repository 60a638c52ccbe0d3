// One fuzz input for the cache's record area: validated, and when it passes, every key looked up (and
// some absent ones) against a map built from the same bytes. Shared by the fuzz target and the unit test
// that replays the corpus.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "token/cache_records.h"

namespace cachefuzz {
inline std::string folded(const char* key) {
  std::string s(key);
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

inline void check(bool ok) {
  if (!ok) abort();
}

inline void runOne(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(CACHE_AREA_MAX)) return;
  const auto length = static_cast<int32_t>(size);
  int32_t bad = -1;
  if (!cacheValidateArea(data, length, &bad)) {
    check(bad >= 0 && bad <= length);
    return;
  }
  std::map<std::string, int32_t> offsets;
  for (int32_t offset = 0; offset < length;) {
    CacheRecordView r{};
    check(cacheRecordAt(data, length, offset, &r));
    check(offsets.emplace(folded(r.key), offset).second);  // keys unique under the order
    offset += r.size;
  }
  for (const auto& [key, offset] : offsets) {
    int32_t at = -1;
    check(cacheFindInArea(data, length, key.c_str(), &at) == offset);
    for (const char* suffix : {"", "x", "_", "\x7f"}) {
      const std::string other = key + suffix + "~";
      const int32_t found = cacheFindInArea(data, length, other.c_str(), &at);
      check(found == (offsets.count(folded(other.c_str())) ? offsets.at(folded(other.c_str())) : -1));
      check(at >= 0 && at <= length);
    }
    if (key.size() > 1) {
      const std::string shorter = key.substr(0, key.size() - 1);
      const auto it = offsets.find(shorter);
      check(cacheFindInArea(data, length, shorter.c_str(), &at) == (it == offsets.end() ? -1 : it->second));
    }
  }
}
}  // namespace cachefuzz
