// PIN file contents; see pin_records.h.
#include "format5/pin_records.h"

#include <cstring>

namespace {
constexpr int32_t kDeviceError = 0x30;
}

// All 43 bytes of `out` are filled whichever length is returned, so `out` needs the full size even
// for the 20-byte form.
int32_t pinInfoBuild(const uint8_t salts[40], uint8_t retryCounter, int32_t secure, uint8_t out[43]) {
  std::memcpy(out, salts, 40);
  out[PIN_INFO_CHANGING] = 0;
  out[PIN_INFO_RETRY] = retryCounter;
  out[PIN_INFO_RETRY + 1] = retryCounter;
  return secure ? PIN_INFO_LENGTH_SECURE : PIN_INFO_LENGTH_PLAIN;
}

int32_t pinInfoChanging(const uint8_t* content, int32_t length) {
  // Byte 40 must exist, so at least 41 bytes are needed; the 20-byte form gives -1, not 0.
  if (!content || length <= PIN_INFO_CHANGING) return -1;
  return content[PIN_INFO_CHANGING] != 0 ? 1 : 0;
}

int32_t pinIterationsParse(const uint8_t* content, int32_t length, uint32_t* count) {
  if (!content || length != 4) return kDeviceError;
  const uint32_t value = static_cast<uint32_t>(content[0]) << 24 | static_cast<uint32_t>(content[1]) << 16 |
                         static_cast<uint32_t>(content[2]) << 8 | content[3];
  // `*count` is written only after this check, so on failure the caller's value stays. Bytes 00 00
  // 03 E7 give 999.
  if (value == 0 || value > PIN_ITERATIONS_MAX) return kDeviceError;
  *count = value;
  return 0;
}

void pinIterationsBuild(uint32_t count, uint8_t out[4]) {
  out[0] = static_cast<uint8_t>(count >> 24);
  out[1] = static_cast<uint8_t>(count >> 16);
  out[2] = static_cast<uint8_t>(count >> 8);
  out[3] = static_cast<uint8_t>(count);
}

int32_t pinHistoryCheckCount(int32_t length, int32_t historySize) {
  const int32_t entries = pinHistoryEntries(length);
  if (historySize <= 0) return 0;
  return entries < historySize ? entries : historySize;
}

int32_t pinHistoryUpdate(const uint8_t* old, int32_t oldLength, const uint8_t entry[40], int32_t historySize,
                         uint8_t* out) {
  const int32_t entries = old ? pinHistoryEntries(oldLength) : 0;
  // A file already at or above historySize keeps its entry count and loses its last entry. With
  // size 5, 3 entries become 4, while 5 stay 5 and only the first 4 old ones are copied.
  int32_t count = entries < historySize ? entries + 1 : entries;
  if (count < 1) count = 1;
  // `out` must not overlap `old`: this write would destroy the first old entry before it is
  // copied.
  std::memcpy(out, entry, PIN_HISTORY_ENTRY);
  if (count > 1) std::memcpy(out + PIN_HISTORY_ENTRY, old, static_cast<size_t>((count - 1) * PIN_HISTORY_ENTRY));
  return count;
}

void pinDayBuild(int32_t day, uint8_t out[2]) {
  out[0] = static_cast<uint8_t>(day >> 8);
  out[1] = static_cast<uint8_t>(day);
}

int32_t pinAgeOf(int32_t today, const uint8_t* content, int32_t length) {
  if (!content || length < 2) return 0;
  const int32_t stamp = content[0] << 8 | content[1];
  return today > stamp ? today - stamp : 0;
}
