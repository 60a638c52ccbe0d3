// The write plan: every prefix of a plan's commands, run on the old file, leaves bytes that read as the
// old record, the new one, or (while a guard stands) as no record; the whole plan gives the new bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "format5/record_codec.h"

namespace {
using Bytes = std::vector<uint8_t>;

// Turns an old and a new record into a list of steps with format5PlanRewrite and replays it up to
// each possible stopping point. kind0() builds the records, view() gives the four attributes a
// reader would get, and check() restores the old bytes, applies the first k steps and compares the
// views. Two tests feed check(), one from a table and one with random pairs; the last covers
// refused arguments.
Bytes kind0(const std::string& label, size_t valueLength, uint8_t fill, const Bytes& trailing = {}) {
  Bytes r;
  uint8_t p[3];
  auto put = [&](const Bytes& v) {
    int32_t n = format5PutLength(p, static_cast<int32_t>(v.size()));
    r.insert(r.end(), p, p + n);
    r.insert(r.end(), v.begin(), v.end());
  };
  put(Bytes(label.begin(), label.end()));
  put({});
  put(Bytes(valueLength, fill));
  put({});
  r.insert(r.end(), trailing.begin(), trailing.end());
  return r;
}

// Attributes of a kind-0 record after expansion: what a reader sees.
std::vector<Bytes> view(const Bytes& file) {
  const Format5LayoutItem* layout = format5KindLayout(0);
  int32_t n = 0;
  // Empty means that the file does not expand. A readable record gives four entries even if its
  // attributes are all empty, so check() can tell the two apart.
  if (format5ExpandedSize(layout, file.data(), static_cast<int32_t>(file.size()), &n) != 0) return {};
  Bytes e(static_cast<size_t>(n));
  format5ExpandInto(layout, file.data(), static_cast<int32_t>(file.size()), e.data());
  std::vector<Bytes> out;
  for (uint32_t type : {0x3u, 0x10u, 0x11u, 0x12u}) {
    Format5Answer a{};
    EXPECT_EQ(format5DecodeAttr(0, e.data(), n, type, &a), 0);
    out.emplace_back(a.bytes, a.bytes + a.length);
  }
  return out;
}

struct Outcome {
  int32_t steps = 0;
  bool guarded = false;
  int32_t resizeAt = -1;  // index of the RESIZE step
};

Outcome check(const Bytes& old, const Bytes& next) {
  Format5Step steps[FORMAT5_PLAN_MAX];
  Outcome o;
  o.steps = format5PlanRewrite(0, old.data(), static_cast<int32_t>(old.size()), next.data(),
                               static_cast<int32_t>(next.size()), steps);
  EXPECT_GE(o.steps, 0);
  const auto oldView = view(old);
  const auto newView = view(next);
  Bytes file(0x10000);
  // k = 0 tests the untouched file and k = o.steps the finished one.
  for (int32_t k = 0; k <= o.steps; ++k) {
    std::copy(old.begin(), old.end(), file.begin());
    int32_t length = static_cast<int32_t>(old.size());
    for (int32_t i = 0; i < k; ++i) {
      EXPECT_TRUE(format5ApplyStep(file.data(), &length, static_cast<int32_t>(file.size()), &steps[i]));
      if (steps[i].op == FORMAT5_STEP_RESIZE) o.resizeAt = i;
      if (steps[i].data == kFormat5Guard) o.guarded = true;
      // A write of more than one command stands only behind a guard.
      if (steps[i].op == FORMAT5_STEP_WRITE && steps[i].length > FORMAT5_SPAN_MAX) {
        EXPECT_TRUE(o.guarded);
      }
    }
    const Bytes now(file.begin(), file.begin() + length);
    const auto v = view(now);
    const bool readsOld = v == oldView, readsNew = v == newView;
    const bool unexpandable = v.empty();
    EXPECT_TRUE(readsOld || readsNew || (unexpandable && o.guarded)) << "after " << k << " of " << o.steps;
    if (k == o.steps) {
      // Compared byte for byte, because view() would miss a difference in trailing bytes.
      EXPECT_EQ(now, next);
    }
  }
  return o;
}
}  // namespace

TEST(Format5Plan, Rows) {
  // Growth has its resize at index 0, because later writes need the room; shrinks have it last, at
  // index 1 of 2 steps or 3 of 4, once the new content is in place. The 240 bytes changed from
  // offset 10 still fit one unguarded write, whereas a change from the label through 300 value
  // bytes takes a guard and three steps.
  struct Row {
    const char* name;
    Bytes old, next;
    bool guarded;
    int32_t resizeAt;  // -1 none
    int32_t steps;
  } rows[] = {
      {"equal", kind0("a", 10, 1), kind0("a", 10, 1), false, -1, 0},
      {"one byte", kind0("a", 10, 1), kind0("b", 10, 1), false, -1, 1},
      {"same size, 241-byte span", kind0("a", 300, 1), kind0("b", 300, 2), true, -1, 3},
      {"same size, 240-byte span", kind0("a", 300, 1), [] { Bytes b = kind0("a", 300, 1); for (int i = 0; i < 240; ++i) b[10 + i] ^= 0x5A; return b; }(), false, -1, 1},
      {"small growth", kind0("a", 10, 1), kind0("abc", 10, 1), false, 0, 2},
      {"guarded growth", kind0("a", 10, 1), kind0("a", 400, 1), true, 0, 4},
      {"small shrink", kind0("abc", 10, 1), kind0("a", 10, 1), false, 1, 2},
      {"guarded shrink", kind0("abc", 400, 1), kind0("a", 300, 3), true, 3, 4},
      {"trailing bytes kept", kind0("a", 10, 1, {0xEE, 0xEF}), kind0("b", 10, 1, {0xEE, 0xEF}), false, -1, 1},
      {"old layout growth", Bytes{0x01, 'a'}, kind0("abcd", 0, 0), false, 0, 2},
      {"old layout guarded growth", Bytes{0x01, 'a'}, kind0("a", 300, 9), true, 0, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Outcome o = check(r.old, r.next);
    EXPECT_EQ(o.guarded, r.guarded);
    EXPECT_EQ(o.resizeAt, r.resizeAt);
    EXPECT_EQ(o.steps, r.steps);
  }
}

TEST(Format5Plan, RandomRewrites) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    auto make = [&] {
      const std::string label(rng() % 40, static_cast<char>('a' + rng() % 26));
      // About one value in three has 200 to 599 bytes and the rest at most 59, so short and long
      // rewrites, growing and shrinking, come up.
      return kind0(label, rng() % 3 == 0 ? 200 + rng() % 400 : rng() % 60, static_cast<uint8_t>(rng() % 3));
    };
    check(make(), make());
  }
}

TEST(Format5Plan, BadArguments) {
  Format5Step steps[FORMAT5_PLAN_MAX];
  // Six bytes in all, 1, 'a', 0, 1, 1, 0, which is the length passed below.
  Bytes a = kind0("a", 1, 1);
  EXPECT_EQ(format5PlanRewrite(9, a.data(), 6, a.data(), 6, steps), -1);
  EXPECT_EQ(format5PlanRewrite(0, nullptr, 6, a.data(), 6, steps), -1);
  EXPECT_EQ(format5GuardOffset(4), 7);
  EXPECT_EQ(format5GuardOffset(7), 8);
  int32_t length = 2;
  // The write would end at 1 + 5 = 6, inside the capacity of 6 but past the current length of 2,
  // so it is refused.
  Format5Step over{FORMAT5_STEP_WRITE, 1, 5, a.data()};
  EXPECT_FALSE(format5ApplyStep(a.data(), &length, 6, &over));
}
