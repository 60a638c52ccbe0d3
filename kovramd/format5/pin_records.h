// The bytes of the PIN files: PIN information (000F), history (0004), last change (0005) and the user
// iteration count (000D). Pure parsers and builders over caller buffers; no card access.
#pragma once
#include <cstdint>

enum : int32_t {
  PIN_INFO_SALT_LENGTH = 20,
  PIN_INFO_ALT_SALT = 20,       // offset of the alternate set's salt
  PIN_INFO_CHANGING = 40,       // 1 while a two-phase change is pending
  PIN_INFO_RETRY = 41,          // two bytes, the retry counter each
  PIN_INFO_LENGTH_SECURE = 43,
  PIN_INFO_LENGTH_PLAIN = 20,
  PIN_HISTORY_ENTRY = 40,       // salt (20), SHA-1 of the history key (20)
  PIN_ITERATIONS_DEFAULT = 999, // 000D absent
  PIN_ITERATIONS_VENDOR = 500,  // applets that report their flag bits
  PIN_ITERATIONS_MAX = 1000000,
};

// The PIN-information content of a new role: the two salts (40 bytes), byte 40 = 0 and the retry
// counter twice; its length (43 secure, else 20: the current salt only).
int32_t pinInfoBuild(const uint8_t salts[40], uint8_t retryCounter, int32_t secure, uint8_t out[43]);
// The pending-change byte: 1 or 0, -1 when the content is too short to hold it.
int32_t pinInfoChanging(const uint8_t* content, int32_t length);

// The iteration count of 000D: 0, or 0x30 for a length other than 4 or a count of 0 or above 1,000,000.
int32_t pinIterationsParse(const uint8_t* content, int32_t length, uint32_t* count);
void pinIterationsBuild(uint32_t count, uint8_t out[4]);

// Entries of a history file of `length` bytes that a check of size `historySize` compares.
int32_t pinHistoryCheckCount(int32_t length, int32_t historySize);
// Entries held by a history file of `length` bytes.
inline int32_t pinHistoryEntries(int32_t length) { return length > 0 ? length / PIN_HISTORY_ENTRY : 0; }
// The new content after a change: the new entry, then the first (count - 1) old entries, count being
// entries + 1 while below historySize, else entries (at least 1). Returns the count; `out` holds
// 40 x count bytes (capacity: 40 x max(entries + 1, 1)). historySize must be above 0.
int32_t pinHistoryUpdate(const uint8_t* old, int32_t oldLength, const uint8_t entry[40], int32_t historySize,
                         uint8_t* out);

// Day numbers of 0005 (u16 big-endian).
void pinDayBuild(int32_t day, uint8_t out[2]);
// The age in days: today minus the stamp; 0 when the content is shorter than 2 bytes or the stamp lies
// in the future.
int32_t pinAgeOf(int32_t today, const uint8_t* content, int32_t length);
