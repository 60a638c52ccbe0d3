// Card paths: up to 16 file identifiers from the root; length -1 ("nothing selected") counts as empty.
#include <cstdio>
#include <cstring>

#include "tool/tool.h"

namespace {
// Treats a path as a stack of identifiers: append pushes, pop removes the last item and current
// reads it. Append turns a negative length into 0 before storing. Wherever items are read, a
// length beyond SCARD_MAXPATH fails an assertion first.
constexpr const char* kSource = "TOOL\\cardPath";
int32_t usedLength(const CardPath* path) { return path->length < 0 ? 0 : path->length; }
}  // namespace

void cardPathSet(CardPath* path, uint16_t id1, uint16_t id2, uint16_t id3, uint16_t id4) {
  path->length = 0;
  const uint16_t ids[4] = {id1, id2, id3, id4};
  for (uint16_t id : ids) {
    // The first zero ends the path: (0x3F00, 0, 0x5015, 0) stores just 0x3F00.
    if (id == 0) break;
    cardPathAppend(path, id);
  }
}

void cardPathAppend(CardPath* path, uint16_t id) {
  if (path->length < 0) path->length = 0;
  if (!(path->length < SCARD_MAXPATH)) toolAssertFail(kSource, __LINE__, "path->length<SCARD_MAXPATH");
  path->items[path->length++] = id;
}

uint16_t cardPathPop(CardPath* path) {
  if (path->length <= 0) return 0;
  if (path->length > SCARD_MAXPATH) toolAssertFail(kSource, __LINE__, "path->length<=SCARD_MAXPATH");
  return path->items[--path->length];
}

uint16_t cardPathCurrent(const CardPath* path) {
  // An empty path stands for the root, the master file 3F00 of ISO 7816-4.
  if (path->length <= 0) return 0x3F00;
  if (path->length > SCARD_MAXPATH) toolAssertFail(kSource, __LINE__, "path->length<=SCARD_MAXPATH");
  return path->items[path->length - 1];
}

bool cardPathEquals(const CardPath* a, const CardPath* b) {
  int32_t n = usedLength(a);
  if (n != usedLength(b)) return false;
  // Both lengths are equal by now, so one check covers both arrays.
  if (n > SCARD_MAXPATH) toolAssertFail(kSource, __LINE__, "path->length<=SCARD_MAXPATH");
  for (int32_t i = 0; i < n; ++i)
    if (a->items[i] != b->items[i]) return false;
  return true;
}

void cardPathCopy(CardPath* dst, const CardPath* src) {
  if (dst != src) std::memcpy(dst, src, sizeof(CardPath));
}

const char* sc_getPathStr(CardPath* path) {
  if (!(path->length <= SCARD_MAXPATH)) toolAssertFail(kSource, __LINE__, "path->length<=SCARD_MAXPATH");
  // The text lives in the path itself, so the next call overwrites it. Items 3F00 and 5015 give
  // "3f00_5015".
  char* out = path->text;
  out[0] = '\0';
  size_t pos = 0;
  for (int32_t i = 0; i < path->length; ++i) {
    // 16 x "xxxx" + 15 x "_" + NUL is exactly 80 bytes.
    int n = std::snprintf(out + pos, sizeof(path->text) - pos, i == 0 ? "%04x" : "_%04x", path->items[i]);
    if (n < 0) break;
    pos += static_cast<size_t>(n);
  }
  return out;
}
