// One input of the object-record fuzz target: byte 0 picks the kind, byte 1 is the length of a new label at
// the end of the input, the bytes between are a stored record; the record is expanded, every item decoded, re-encoded with an
// empty template (equal to the expansion), and rewritten with the new label through the write plan, each
// prefix of which must leave the old record, the new one, or (behind a guard) none.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "format5/record_codec.h"

namespace format5fuzz {
inline void check(bool ok) {
  if (!ok) std::abort();
}

inline std::vector<uint8_t> expanded(int32_t kind, const std::vector<uint8_t>& r, bool* ok) {
  const Format5LayoutItem* layout = format5KindLayout(kind);
  int32_t n = 0;
  *ok = format5ExpandedSize(layout, r.data(), static_cast<int32_t>(r.size()), &n) == FORMAT5_OK;
  if (!*ok) return {};
  std::vector<uint8_t> e(static_cast<size_t>(n));
  format5ExpandInto(layout, r.data(), static_cast<int32_t>(r.size()), e.data());
  return e;
}

inline std::vector<uint8_t> labelOf(int32_t kind, const std::vector<uint8_t>& e) {
  Format5Answer a{};
  check(format5DecodeAttr(kind, e.data(), static_cast<int32_t>(e.size()), 0x3, &a) == FORMAT5_OK);
  return std::vector<uint8_t>(a.bytes, a.bytes + a.length);
}

inline void runOne(const uint8_t* data, size_t size) {
  if (size < 2 || size > 0x8000) return;
  const int32_t kind = data[0] % 8;
  const size_t labelLength = data[1] < size - 2 ? data[1] : size - 2;
  const size_t split = size - labelLength;
  const std::vector<uint8_t> record(data + 2, data + split);
  const std::vector<uint8_t> label(data + split, data + size);
  bool ok = false;
  const std::vector<uint8_t> e = expanded(kind, record, &ok);
  if (!ok) return;
  // Every item of the layout decodes.
  for (const Format5LayoutItem* it = format5KindLayout(kind); it->size != 0; ++it) {
    Format5Answer a{};
    const uint32_t type = it->type == FORMAT5_FLAG_WORD ? 0x108 : it->type;
    check(format5DecodeAttr(kind, e.data(), static_cast<int32_t>(e.size()), type, &a) == FORMAT5_OK);
    check(a.length >= 0 && (a.bytes == nullptr || a.length <= static_cast<int32_t>(e.size()) || a.bytes == a.scratch));
  }
  // An empty template re-encodes to the expansion.
  Format5Values none{nullptr, 0};
  int32_t n = 0;
  check(format5RecordSize(kind, e.data(), static_cast<int32_t>(e.size()), &none, &n) == FORMAT5_OK);
  std::vector<uint8_t> again(static_cast<size_t>(n) + 1);
  int32_t m = 0;
  check(format5EncodeRecord(kind, e.data(), static_cast<int32_t>(e.size()), &none, again.data(), &m) == FORMAT5_OK);
  again.resize(static_cast<size_t>(m));
  check(again == e);
  // A new label through the plan.
  const Format5Value v{0x3, label.data(), static_cast<int32_t>(label.size())};
  const Format5Values one{&v, 1};
  if (format5RecordSize(kind, e.data(), static_cast<int32_t>(e.size()), &one, &n) != FORMAT5_OK) return;
  std::vector<uint8_t> next(static_cast<size_t>(n) + 1);
  check(format5EncodeRecord(kind, e.data(), static_cast<int32_t>(e.size()), &one, next.data(), &m) == FORMAT5_OK);
  next.resize(static_cast<size_t>(m));
  Format5Step steps[FORMAT5_PLAN_MAX];
  const int32_t count = format5PlanRewrite(kind, record.data(), static_cast<int32_t>(record.size()), next.data(),
                                           static_cast<int32_t>(next.size()), steps);
  check(count >= 0);
  const std::vector<uint8_t> oldLabel = labelOf(kind, e);
  std::vector<uint8_t> file(0x10000);
  bool guarded = false;
  for (int32_t k = 0; k <= count; ++k) {
    if (!record.empty()) std::memcpy(file.data(), record.data(), record.size());
    int32_t length = static_cast<int32_t>(record.size());
    for (int32_t i = 0; i < k; ++i) {
      check(format5ApplyStep(file.data(), &length, static_cast<int32_t>(file.size()), &steps[i]));
      if (steps[i].data == kFormat5Guard) guarded = true;
    }
    const std::vector<uint8_t> now(file.begin(), file.begin() + length);
    bool expands = false;
    const std::vector<uint8_t> ne = expanded(kind, now, &expands);
    if (!expands) {
      check(guarded);
      continue;
    }
    const std::vector<uint8_t> l = labelOf(kind, ne);
    check(l == oldLabel || l == label);
    if (k == count) check(now == next);
  }
}
}  // namespace format5fuzz
