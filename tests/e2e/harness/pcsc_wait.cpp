// kovra-pcsc-wait [--timeout MS] [--empty] READER...: waits until every reader shows a card (or, with
// --empty, no card), with SCardGetStatusChange. Exit 0 when they do, 1 at the time-out.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/winscard.h"

namespace {
// Reads the monotonic clock, so a change of the system time neither shortens nor stretches the
// wait.
long long nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}
}  // namespace

int main(int argc, char** argv) {
  long long timeout = 10000;
  bool empty = false;
  std::vector<std::string> readers;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--timeout") && i + 1 < argc) {
      timeout = std::atoll(argv[++i]);
    } else if (!std::strcmp(argv[i], "--empty")) {
      empty = true;
    } else {
      readers.push_back(argv[i]);
    }
  }
  if (readers.empty()) {
    std::fprintf(stderr, "usage: kovra-pcsc-wait [--timeout MS] [--empty] READER...\n");
    return 2;
  }
  const DWORD wanted = empty ? SCARD_STATE_EMPTY : SCARD_STATE_PRESENT;
  long long deadline = nowMs() + timeout;
  SCARDCONTEXT context = 0;
  LONG rv = SCARD_E_NO_SERVICE;
  // Each entry's szReader points into a string of `readers`, so that vector must stay unchanged
  // while `states` is in use.
  std::vector<SCARD_READERSTATEA> states(readers.size());
  for (size_t i = 0; i < readers.size(); ++i) {
    std::memset(&states[i], 0, sizeof states[i]);
    states[i].szReader = readers[i].c_str();
    // SCARD_STATE_UNAWARE makes the first call report the current state at once, so a card already
    // in place counts without a new event.
    states[i].dwCurrentState = SCARD_STATE_UNAWARE;
  }
  while (nowMs() < deadline) {
    if (!context) {
      rv = win::SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
      if (rv != SCARD_S_SUCCESS) {
        context = 0;
        // pcscd is not up yet: the only wait without a status change to wait on.
        timespec pause{0, 50 * 1000000L};
        nanosleep(&pause, nullptr);
        continue;
      }
    }
    long long left = deadline - nowMs();
    // Waits in slices of at most 250 ms: with 900 ms left it waits 250, with 100 left it waits
    // 100. The floor of 1 matters when the deadline passes after the loop's check, as a negative
    // value cast to DWORD would become a huge wait.
    rv = win::SCardGetStatusChangeA(context, DWORD(left < 250 ? (left > 0 ? left : 1) : 250), states.data(),
                                    DWORD(states.size()));
    // A time-out or an unknown reader keeps the context; other failures drop it, and the next pass
    // establishes a new one.
    if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT && rv != SCARD_E_UNKNOWN_READER) {
      win::SCardReleaseContext(context);
      context = 0;
      continue;
    }
    bool all = true;
    for (auto& s : states) {
      if (!(s.dwEventState & wanted)) all = false;
      // Feeds the reported state back as the known one, so the next call blocks until something
      // differs: 0x22 (changed, present) becomes 0x20.
      s.dwCurrentState = s.dwEventState & ~SCARD_STATE_CHANGED;
    }
    if (rv == SCARD_S_SUCCESS && all) {
      win::SCardReleaseContext(context);
      return 0;
    }
  }
  if (context) win::SCardReleaseContext(context);
  for (auto& s : states)
    std::fprintf(stderr, "kovra-pcsc-wait: \"%s\" state 0x%08X (last result 0x%08X)\n", s.szReader,
                 s.dwEventState, uint32_t(rv));
  return 1;
}
