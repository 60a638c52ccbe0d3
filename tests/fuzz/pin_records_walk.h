// One fuzz input for the PIN files' records: byte 0 picks the record (PIN information, history, last
// change, iteration count), byte 1 is a history size, the rest is the file content. Every answer is
// checked against its bounds. Shared by the fuzz target and the unit test that replays the corpus.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "format5/pin_records.h"

namespace pinfuzz {
inline void check(bool ok) {
  if (!ok) abort();
}

inline void runOne(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return;
  const uint8_t kind = data[0] % 4;
  const int32_t historySize = data[1];
  const uint8_t* content = data + 2;
  const auto length = static_cast<int32_t>(size - 2);
  switch (kind) {
    case 0: {
      const int32_t changing = pinInfoChanging(content, length);
      check(length <= PIN_INFO_CHANGING ? changing == -1 : changing == (content[PIN_INFO_CHANGING] != 0));
      break;
    }
    case 1: {
      const int32_t entries = length / PIN_HISTORY_ENTRY;
      check(pinHistoryCheckCount(length, historySize) == (entries < historySize ? entries : historySize));
      if (historySize == 0) break;
      uint8_t entry[PIN_HISTORY_ENTRY];
      for (int i = 0; i < PIN_HISTORY_ENTRY; ++i) entry[i] = static_cast<uint8_t>(0xC0 ^ i);
      std::vector<uint8_t> out(static_cast<size_t>(PIN_HISTORY_ENTRY * (entries + 1)));
      const int32_t count = pinHistoryUpdate(content, length, entry, historySize, out.data());
      check(count == (entries < historySize ? entries + 1 : entries > 0 ? entries : 1));
      check(std::memcmp(out.data(), entry, PIN_HISTORY_ENTRY) == 0);
      check(count < 2 || std::memcmp(out.data() + PIN_HISTORY_ENTRY, content,
                                     static_cast<size_t>((count - 1) * PIN_HISTORY_ENTRY)) == 0);
      break;
    }
    case 2: {
      const int32_t today = historySize * 300;
      const int32_t age = pinAgeOf(today, content, length);
      check(age >= 0 && age <= today);
      break;
    }
    default: {
      uint32_t count = 0;
      const int32_t rc = pinIterationsParse(content, length, &count);
      check(rc == 0 ? length == 4 && count >= 1 && count <= PIN_ITERATIONS_MAX : rc == 0x30);
    }
  }
}
}  // namespace pinfuzz
