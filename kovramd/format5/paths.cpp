// The fixed card paths of the on-card object format.
#include "format5/paths.h"

#include <cstring>
#include <mutex>

#include "format5/format5.h"
#include "tool/tool.h"

namespace {
// Builds one table of card paths, indexed by path id, and hands out pointers into it. A constant
// row list is copied into the table by a single fill, guarded by a once flag that both entry
// points share, so it does not matter which of them runs first or on which thread. The pointers
// stay valid for the life of the process.
CardPath gPaths[F5P_COUNT];
std::once_flag gFilled;

// One path as up to four file ids from the top down; unused trailing places are 0. F5P_CURVE_P256,
// for example, is 6666/5000/0ECC/0001.
struct PathRow {
  Format5PathId id;
  uint16_t items[4];
};
constexpr PathRow kRows[] = {
    {F5P_ROOT, {0x6666, 0, 0, 0}},
    {F5P_SO_PIN_INFO, {0x6666, 0x000F, 0, 0}},
    {F5P_PLACEHOLDER, {0x6666, 0x5001, 0, 0}},
    {F5P_TOKEN_DF, {0x6666, 0x5000, 0, 0}},
    {F5P_USER_PIN_INFO, {0x6666, 0x5000, 0x000F, 0}},
    {F5P_OBJECTS, {0x6666, 0x5000, 0x0220, 0}},
    {F5P_LABEL, {0x6666, 0x5000, 0x0002, 0}},
    {F5P_PIN_POLICY, {0x6666, 0x5000, 0x0003, 0}},
    {F5P_PIN_HISTORY, {0x6666, 0x5000, 0x0004, 0}},
    {F5P_LAST_CHANGE, {0x6666, 0x5000, 0x0005, 0}},
    {F5P_MUST_CHANGE, {0x6666, 0x5000, 0x0006, 0}},
    {F5P_PRIVATE_CACHING, {0x6666, 0x5000, 0x0007, 0}},
    {F5P_DEFAULT_KEYS, {0x6666, 0x5000, 0x0008, 0}},
    {F5P_SECOND_AUTH, {0x6666, 0x5000, 0x0009, 0}},
    {F5P_TOKEN_INFO, {0x6666, 0x5000, 0x000A, 0}},
    {F5P_PKI_MAP, {0x6666, 0x5000, 0x000B, 0}},
    {F5P_ITERATIONS, {0x6666, 0x5000, 0x000D, 0}},
    {F5P_TRUSTED, {0x6666, 0x5000, 0x000E, 0}},
    {F5P_9347, {0x6666, 0x5000, 0x9347, 0}},
    {F5P_9347_6464, {0x6666, 0x5000, 0x9347, 0x6464}},
    {F5P_9347_6F00, {0x6666, 0x5000, 0x9347, 0x6F00}},
    {F5P_9347_6E00, {0x6666, 0x5000, 0x9347, 0x6E00}},
    {F5P_9347_7071, {0x6666, 0x5000, 0x9347, 0x7071}},
    {F5P_9347_7072, {0x6666, 0x5000, 0x9347, 0x7072}},
    {F5P_CURVES, {0x6666, 0x5000, 0x0ECC, 0}},
    {F5P_CURVE_P256, {0x6666, 0x5000, 0x0ECC, 0x0001}},
    {F5P_CURVE_P384, {0x6666, 0x5000, 0x0ECC, 0x0002}},
    {F5P_C000, {0x6666, 0x5000, 0xC000, 0}},
    {F5P_C000_0001, {0x6666, 0x5000, 0xC000, 0x0001}},
    {F5P_CARDMOD_ROOT, {0x6666, 0x5000, 0xB000, 0}},
    {F5P_CARDCF, {0x6666, 0x5000, 0xB000, 0x0002}},
    {F5P_DEVICE_KEYS, {0x666A, 0, 0, 0}},
};
// Only the number of rows is checked here, so each id must also appear exactly once: a repeated id
// would leave another entry unfilled.
static_assert(sizeof kRows / sizeof kRows[0] == F5P_COUNT, "one row per fixed path");

void fill() {
  for (const PathRow& row : kRows) {
    // Indexed by the row's own id, so the order of the rows is free.
    CardPath* p = &gPaths[row.id];
    std::memset(p, 0, sizeof *p);
    cardPathSet(p, row.items[0], row.items[1], row.items[2], row.items[3]);
  }
}
}  // namespace

void format5InitPaths() { std::call_once(gFilled, fill); }

const CardPath* format5Path(Format5PathId id) {
  // Filled at process attach; a caller before it (a test without the library's start) fills it here.
  std::call_once(gFilled, fill);
  // An id outside the enumeration yields the root path, so callers never get null.
  return id >= 0 && id < F5P_COUNT ? &gPaths[id] : &gPaths[F5P_ROOT];
}
