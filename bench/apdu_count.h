// Commands counted on their way to the card, for the benchmarks: a counting copy of a slot driver, the
// commands by header (the class's high nibble and the instruction), stretches left out of both the timing
// and the counts, and a row's counters (per iteration) by header or by named kinds of command.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>

#include "kovra/slotdriver.h"

namespace benchcount {

// Header of a command: (CLA & 0xF0) << 8 | INS.
inline uint16_t header(uint8_t cla, uint8_t ins) { return static_cast<uint16_t>((cla & 0xF0) << 8 | ins); }

struct Counts {
  uint64_t all = 0;
  std::map<uint16_t, uint64_t> headers;

  // Commands with any of these instructions, whatever their class.
  uint64_t withIns(std::initializer_list<uint8_t> list) const {
    uint64_t n = 0;
    for (const auto& [h, count] : headers)
      for (uint8_t ins : list)
        if ((h & 0xFF) == ins) n += count;
    return n;
  }
  // What was counted since `before`.
  Counts since(const Counts& before) const {
    Counts d;
    d.all = all - before.all;
    for (const auto& [h, count] : headers) {
      const auto it = before.headers.find(h);
      const uint64_t n = count - (it != before.headers.end() ? it->second : 0);
      if (n != 0) d.headers[h] = n;
    }
    return d;
  }
};

inline Counts g_counts;
inline bool g_paused = false;  // commands of untimed stretches are not counted

inline void count(const uint8_t* command, uint32_t length) {
  if (g_paused) return;
  ++g_counts.all;
  if (length >= 2) ++g_counts.headers[header(command[0], command[1])];
}

// A counting copy of `inner`; one per N (up to one per front end of a program).
template <int N>
struct Counting {
  static inline SlotDriver* inner = nullptr;
  static inline SlotDriver outer{};
  static uint32_t apdu(TokenSlot* slot, const uint8_t* command, uint32_t length, uint8_t* response,
                       uint32_t* responseLength) {
    count(command, length);
    return inner->apdu(slot, command, length, response, responseLength);
  }
};
template <int N>
SlotDriver* wrap(SlotDriver* inner) {
  Counting<N>::inner = inner;
  Counting<N>::outer = *inner;
  Counting<N>::outer.apdu = &Counting<N>::apdu;
  return &Counting<N>::outer;
}

// Runs `fn` outside the timing and outside the counts.
template <typename F>
void untimed(benchmark::State& state, F fn) {
  state.PauseTiming();
  g_paused = true;
  fn();
  g_paused = false;
  state.ResumeTiming();
}

inline benchmark::Counter perIteration(uint64_t n) {
  return benchmark::Counter(static_cast<double>(n), benchmark::Counter::kAvgIterations);
}

// A named kind of command: the instructions it takes (empty: every command).
struct Kind {
  const char* name;
  std::initializer_list<uint8_t> ins;
};

// The row's counters since `before`: one per kind.
inline void report(benchmark::State& state, const Counts& before, std::initializer_list<Kind> kinds) {
  const Counts d = g_counts.since(before);
  for (const Kind& k : kinds) state.counters[k.name] = perIteration(k.ins.size() == 0 ? d.all : d.withIns(k.ins));
}

// The row's counters since `before`: one per header seen ("80A4"), and "apdus".
inline void reportHeaders(benchmark::State& state, const Counts& before) {
  const Counts d = g_counts.since(before);
  state.counters["apdus"] = perIteration(d.all);
  for (const auto& [h, n] : d.headers) {
    char name[8];
    std::snprintf(name, sizeof name, "%02X%02X", h >> 8, h & 0xFF);
    state.counters[name] = perIteration(n);
  }
}

}  // namespace benchcount
