// Binding of the logging library, one fresh process per scenario.
//
// The parent (gtest) lays out the places (a hive with "Path", "TempDir" and "Level", copies of the
// recording double, of the real library or of this program), then runs this program with
// --scenario=NAME. The scenario checks what it can from inside and ends with 0, or prints what failed
// and ends with 1; the parent then reads the files the child left.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "kovra/nexolog.h"
#include "applet/pcsc.h"
#include "nexolog_recorder.h"
#include "property/property.h"
#include "scoped_hive.h"
#include "tool/log.h"
#include "tool/services.h"

namespace {

// On failure this returns false from the enclosing function, so it fits only functions that return
// bool, and whatever cleanup stands below it is skipped. The do/while wrapper makes it one
// statement, which lets it stand under an unbraced if or for. The message goes to stderr because
// run() pipes that stream into ChildResult::output.
#define CHECK(cond)                                                                  \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);  \
      return false;                                                                  \
    }                                                                                \
  } while (0)

// ---- child side -----------------------------------------------------------------------------

const char* env(const char* name) {
  // An unset variable reads as an empty string, so callers can test the first character or build a
  // std::string without a null check.
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The query entries of the recording double bound from LOGBIND_LIB (which must be loaded already).
struct Recorder {
  NexoRecorderCountFn count = nullptr;
  NexoRecorderGetFn get = nullptr;
  NexoRecorderClearFn clear = nullptr;
  NexoRecorderBindCountFn bindCount = nullptr;
  NexoRecorderSetFn setLeaveOffset = nullptr;
  NexoRecorderSetFn setLevel = nullptr;

  // RTLD_NOLOAD yields a handle only for a library already in the process. A true result therefore
  // also proves that the front end took the very file LOGBIND_LIB names, and a copy loaded from
  // another place makes this fail.
  bool bind() {
    void* lib = dlopen(env("LOGBIND_LIB"), RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) return false;
    count = reinterpret_cast<NexoRecorderCountFn>(dlsym(lib, "nexoRecorderCount"));
    get = reinterpret_cast<NexoRecorderGetFn>(dlsym(lib, "nexoRecorderGet"));
    clear = reinterpret_cast<NexoRecorderClearFn>(dlsym(lib, "nexoRecorderClear"));
    bindCount = reinterpret_cast<NexoRecorderBindCountFn>(dlsym(lib, "nexoRecorderBindCount"));
    setLeaveOffset = reinterpret_cast<NexoRecorderSetFn>(dlsym(lib, "nexoRecorderSetLeaveOffset"));
    setLevel = reinterpret_cast<NexoRecorderSetFn>(dlsym(lib, "nexoRecorderSetLevel"));
    // Gives back just the reference taken above. The pointers stay valid because the library was
    // loaded before bind() and is still held by that earlier load.
    dlclose(lib);
    return count && get && clear && bindCount && setLeaveOffset && setLevel;
  }
  // Takes the count once and then copies by index, so call it when the logging threads are done;
  // events added during the copy would be left out.
  std::vector<NexoRecorderEvent> events() const {
    std::vector<NexoRecorderEvent> out(static_cast<size_t>(count()));
    for (size_t i = 0; i < out.size(); ++i) get(static_cast<int32_t>(i), &out[i]);
    return out;
  }
};

// Without a library, entering gives a null handle, leaving hands back the caller's own result, and
// the void calls do nothing. The last check makes sure that no library of that name was loaded
// along the way.
bool scenarioAbsent() {
  CHECK(logBind() == 0);
  CHECK(logEnterFunction("Tool", "probe", LOG_CAT_DEFAULT) == nullptr);
  CHECK(logLeaveFunction(nullptr, 7) == 7);
  CHECK(logGetLevel() == NEXOLOG_LEVEL_OFF);
  CHECK(logEnable(0) == 0);
  logString(nullptr, "x", "y");
  logOutput(LOG_CURRENT, "event");
  CHECK(dlopen(NEXOLOG_FILE_NAME, RTLD_NOW | RTLD_NOLOAD) == nullptr);
  return true;
}

// The library file is present but lacks an entry the front end needs. The NOLOAD lookup shows that
// it was really opened, so the neutral answers below come from the refusal and not from a missing
// file.
bool scenarioPartial() {
  CHECK(logBind() == 0);
  CHECK(dlopen(env("LOGBIND_LIB"), RTLD_NOW | RTLD_NOLOAD) != nullptr);  // found, then refused
  CHECK(logEnterFunction("Tool", "probe", LOG_CAT_DEFAULT) == nullptr);
  CHECK(logLeaveFunction(nullptr, 7) == 7);
  CHECK(logGetLevel() == NEXOLOG_LEVEL_OFF);
  return true;
}

// Bound at the place LOGBIND_LIB names (after loading LOGBIND_PRELOAD, when given).
bool scenarioBound() {
  // Must run before logBind, which is meant to find this module already resident. The handle is
  // never closed, so the module stays loaded.
  if (env("LOGBIND_PRELOAD")[0] != 0) CHECK(dlopen(env("LOGBIND_PRELOAD"), RTLD_NOW) != nullptr);
  // The scenarios see 2 when a library is bound and 0 when none is found or the one found is
  // refused.
  CHECK(logBind() == 2);
  Recorder rec;
  CHECK(rec.bind());
  CHECK(rec.bindCount() == 1);
  void* h = logEnterFunction("Tool", "probe", LOG_CAT_DEFAULT);
  CHECK(h != nullptr);
  logEnterFunctionExecute(h);
  CHECK(logLeaveFunction(h, 3) == 3);
  std::vector<NexoRecorderEvent> ev = rec.events();
  CHECK(ev.size() == 3);
  // The handle returned by the enter call must be the one recorded in the prepare and execute
  // events, which shows that the front end passes it through unchanged.
  CHECK(ev[0].kind == NEXOREC_PREPARE && std::strcmp(ev[0].module, "Tool") == 0 &&
        std::strcmp(ev[0].name, "probe") == 0 && ev[0].handle == h);
  CHECK(ev[1].kind == NEXOREC_EXECUTE && ev[1].handle == h);
  CHECK(ev[2].kind == NEXOREC_LEAVE && ev[2].value == 3);
  return true;
}

// logBind is deliberately not called here: the first logEnterFunction of the eight threads has to
// do the binding, with the other seven calling at the same moment.
bool scenarioThreads() {
  constexpr int kThreads = 8;
  std::atomic<int> arrived{0};
  std::atomic<int> handles{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      arrived.fetch_add(1);
      // Spins until all eight threads have arrived, so that their first log calls overlap. It also
      // keeps them alive together, so no thread id can be reused for a later thread of the group.
      while (arrived.load() < kThreads) {
      }
      void* h = logEnterFunction("Tool", "thread", LOG_CAT_DEFAULT);
      if (h != nullptr) handles.fetch_add(1);
      logEnterFunctionExecute(h);
      // The penalty of 100 is larger than the eight points the threads can earn, so one wrong
      // leave result cannot be balanced out: 8 - 100 = -92, not 8.
      if (logLeaveFunction(h, i) != i) handles.fetch_sub(100);
    });
  }
  for (std::thread& t : threads) t.join();
  CHECK(handles.load() == kThreads);  // nobody went on while the library was being bound
  Recorder rec;
  CHECK(rec.bind());
  CHECK(rec.bindCount() == 1);
  std::set<uint32_t> prepareThreads;
  for (const NexoRecorderEvent& e : rec.events()) {
    if (e.kind == NEXOREC_PREPARE) prepareThreads.insert(e.threadId);
  }
  // Eight different ids mean that each thread got its own prepare event through to the one bound
  // library.
  CHECK(prepareThreads.size() == kThreads);
  return true;
}

bool scenarioPlusOne() {
  CHECK(logBind() == 2);
  Recorder rec;
  CHECK(rec.bind());
  // The double now answers a leave with a shifted value. A front end that returned the library's
  // answer would fail the checks below, where 7, -1 and 0 must come back exactly as given, even
  // for a handle already left and for null.
  rec.setLeaveOffset(1);
  void* h = logEnterFunction("Tool", "probe", LOG_CAT_DEFAULT);
  logEnterFunctionExecute(h);
  CHECK(logLeaveFunction(h, 7) == 7);
  CHECK(logLeaveFunction(h, -1) == -1);
  CHECK(logLeaveFunction(nullptr, 0) == 0);
  std::vector<NexoRecorderEvent> ev = rec.events();
  // Shows that the library was really reached; otherwise the results above could come from an
  // unbound front end, which also returns the caller's value.
  CHECK(!ev.empty() && ev.back().kind == NEXOREC_LEAVE);
  return true;
}

// Logs one field on the handle it is given. That is why scenarioCalls expects an additional number
// event, with the same handle, right after the structure event.
void structFormatter(void* h, const void* object) {
  logNumber(h, "field", *static_cast<const uint32_t*>(object));
}

// What the front end hands to the library for each call.
bool scenarioCalls() {
  CHECK(logBind() == 2);
  Recorder rec;
  CHECK(rec.bind());
  static const uint8_t secret[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0x42, 0x17, 0x99, 0x01};
  static const uint32_t object = 0x11223344;
  void* h = logEnterFunctionEx(-1, "CACHE_FS", "cacheWrite", LOG_CAT_CACHE);
  // Both this value and 0x80000000 have the top bit set, so a sign-extending conversion would
  // show: 0xFFFFFFFF would arrive as 0xFFFFFFFFFFFFFFFF instead of 0x00000000FFFFFFFF.
  logNumber(h, "n", 0xFFFFFFFFu);
  logNumberHex(h, "x", 0x80000000u);
  logPointer(h, "p", &object);
  logNumberTyped(h, "rv", LOG_NUM_RESULT_HEX, 0x6A82);
  // A null string is not dropped: it must arrive as a text buffer of length 0, and so it counts
  // among the 18 events.
  logString(h, "none", nullptr);
  logString(h, "s", "abc");
  // The explicit length wins over the terminator: 2 of the 6 characters are logged.
  logText(h, "t", "abcdef", 2);
  logHexBuffer(h, "hex", secret, 2);
  // The recorded length counts characters, not bytes: "ab" takes four bytes of UTF-16 and must be
  // reported as 2.
  static const WCHAR wide[] = u"ab";
  logWideString(h, "w", wide);
  // For the two sensitive calls the library may learn the length, 8 bytes here and 9 characters
  // for "topsecret", but the recorded data pointer must be null.
  logSecureBuffer(h, "pin", secret, 8);
  logSecureText(h, "value", "topsecret");
  logStruct(h, "rec", &structFormatter, &object, 4);
  logEnterFunctionExecute(h);
  CHECK(logEnable(0) == 1);
  // At level 1 the output must not be recorded, at level 0 it must. The two texts differ in
  // length, 17 and 16 characters, so the dataSize of 16 checked below tells which one came
  // through.
  rec.setLevel(1);
  logOutput(h, "hidden at level 1");
  CHECK(logGetLevel() == 1);
  rec.setLevel(0);
  logOutput(h, "shown at level 0");
  CHECK(logLeaveFunction(h, 5) == 5);

  std::vector<NexoRecorderEvent> ev = rec.events();
  size_t i = 0;
  // The index is clamped to the last event, so reading too far repeats that event instead of
  // running past the end. This needs a non-empty list, which the size check below ensures before
  // the first call.
  auto next = [&]() -> const NexoRecorderEvent& { return ev[std::min(i++, ev.size() - 1)]; };
  // One prepare, four numbers, seven buffers, one structure, one number from its formatter, one
  // execute, one enable, one output and one leave make 18. Changing the level, asking for it and
  // the hidden output leave no event. A new log call above needs both this count and a matching
  // step below.
  CHECK(ev.size() == 18);
  const NexoRecorderEvent* e = &next();
  CHECK(e->kind == NEXOREC_PREPARE && (int64_t)e->value == -1 && e->category == LOG_CAT_CACHE);
  e = &next();
  CHECK(e->kind == NEXOREC_NUMBER && e->type == LOG_NUM_DEC && e->value == 0xFFFFFFFFull);  // zero-extended
  e = &next();
  CHECK(e->type == LOG_NUM_HEX && e->value == 0x80000000ull);
  e = &next();
  CHECK(e->type == LOG_NUM_POINTER && e->value == (uintptr_t)&object);
  e = &next();
  CHECK(e->type == LOG_NUM_RESULT_HEX && e->value == 0x6A82);
  e = &next();
  CHECK(e->kind == NEXOREC_BUFFER && e->type == LOG_BUF_TEXT && e->length == 0);
  e = &next();
  CHECK(e->type == LOG_BUF_TEXT && e->length == 3 && e->dataSize == 3 && std::memcmp(e->data, "abc", 3) == 0);
  e = &next();
  CHECK(e->type == LOG_BUF_TEXT && e->length == 2);
  e = &next();
  CHECK(e->type == LOG_BUF_HEX && e->length == 2);
  e = &next();
  CHECK(e->type == LOG_BUF_WIDE && e->length == 2);
  e = &next();
  CHECK(e->type == LOG_BUF_SENSITIVE && e->length == 8 && e->data == nullptr);
  e = &next();
  CHECK(e->type == LOG_BUF_SENSITIVE_TEXT && e->length == 9 && e->data == nullptr);
  e = &next();
  CHECK(e->kind == NEXOREC_STRUCT && e->length == 4 && std::strcmp(e->name, "rec") == 0);
  e = &next();
  CHECK(e->kind == NEXOREC_NUMBER && e->value == object && e->handle == h);  // from the formatter
  e = &next();
  CHECK(e->kind == NEXOREC_EXECUTE);
  e = &next();
  // logEnable takes no handle, so its event is recorded against LOG_CURRENT.
  CHECK(e->kind == NEXOREC_ENABLE && e->handle == LOG_CURRENT && e->value == 0);
  e = &next();
  CHECK(e->kind == NEXOREC_OUTPUT && e->dataSize == 16);  // only the one at level 0
  e = &next();
  CHECK(e->kind == NEXOREC_LEAVE && e->value == 5);
  return true;
}

// The real library, on ("Level" 0); the parent reads the file.
bool scenarioReal() {
  CHECK(logBind() == 2);
  CHECK(logGetLevel() == 0);
  static const uint8_t key[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0x42, 0x17, 0x99, 0x01};
  void* h = logEnterFunction("Property", "kvPropGetStr", LOG_CAT_DEFAULT);
  logString(h, "name", "adminkey");
  // The value has 12 characters. The parent expects "value=<12 bytes hidden>" in the file and
  // searches for the text itself, plain and in hex, to prove it is missing.
  logSecureText(h, "value", "S3cr3tValue!");
  logSecureBuffer(h, "key", key, 8);
  logEnterFunctionExecute(h);
  logOutput(h, "visible event");
  // Opened while h is still open, so the parent expects its lines at depth 2. It has to be left
  // before h to keep the nesting.
  void* inner = logEnterFunctionPlain("PCSC", "pcscAPDU");
  logEnterFunctionExecute(inner);
  logNumberHex(LOG_CURRENT, "sw", 0x9000);
  // The address of a plain int is a handle the library never gave out. The parent checks that
  // neither "bogusNumber" nor "result=0x00000004" reaches the file, while the caller still gets
  // its 4 back.
  static int unknown;
  logNumber(&unknown, "bogusNumber", 1);  // not a record of this thread: ignored, never read
  CHECK(logLeaveFunction(&unknown, 4) == 4);
  logLeaveFunction(inner, 0);
  CHECK(logLeaveFunction(h, 0x1234) == 0x1234);

  // logEnable returns the previous state: 1 here because logging was on, and 0 at the later call
  // that switches it on again.
  CHECK(logEnable(0) == 1);
  void* hidden = logEnterFunction("Hidden", "hiddenFunction", LOG_CAT_DEFAULT);
  logString(hidden, "hiddenArg", "hiddenText");
  logEnterFunctionExecute(hidden);
  // Switching off is per thread: another thread still logs meanwhile.
  std::thread other([] {
    void* h2 = logEnterFunction("Other", "otherThread", LOG_CAT_DEFAULT);
    logEnterFunctionExecute(h2);
    logLeaveFunction(h2, 0);
  });
  other.join();
  // Left while this thread is still switched off, so that neither the start nor the end of the
  // hidden record is written.
  logLeaveFunction(hidden, 0);
  CHECK(logEnable(1) == 0);
  void* after = logEnterFunction("Shown", "afterEnable", LOG_CAT_DEFAULT);
  logEnterFunctionExecute(after);
  logLeaveFunction(after, 0);
  return true;
}

// The real library, on, with a link planted where its file goes (the child knows its own pid).
bool scenarioPlanted() {
  // The folder and file name must match what logFileOf() builds in the parent. All of this has to
  // happen before logBind in scenarioReal, so that the link is in place when the library wants its
  // file.
  std::string folder = std::string(env("LOGBIND_TEMP")) + "/Kovra.log";
  ::mkdir(env("LOGBIND_TEMP"), 01777);
  ::mkdir(folder.c_str(), 01777);
  std::string file = folder + "/NexoLog_" + std::to_string(::getpid()) + ".txt";
  CHECK(::symlink(env("LOGBIND_VICTIM"), file.c_str()) == 0);
  // Every check of the normal scenario must still hold: callers get the same handles and results
  // even though the file cannot be used.
  return scenarioReal();
}

// A string setting defined with a secret default and found in the hive with another secret.
bool scenarioSetting() {
  // Bound before the settings are read, so that the property calls are logged and the parent can
  // look for both strings in the file.
  CHECK(logBind() == 2);
  CHECK(prop_Init() == RC_OK);
  CHECK(kvPropDefineStr("GENERAL", "KovraTestSecret", 0, "D3faultS3cret") == RC_OK);
  char value[PROP_STRING_MAX] = {};
  int32_t rc = kvPropGetStr("KovraTestSecret", value);
  // The result is kept in rc and checked afterwards, because a CHECK placed before this call could
  // return without propFinal.
  propFinal();
  CHECK(rc == RC_OK);
  CHECK(std::strcmp(value, "Hive$ecretValue") == 0);
  return true;
}

// The real library written by 8 threads at once; the parent checks that every line is whole.
bool scenarioRealThreads() {
  // Binding is done before the threads start, so this scenario tests writing alone;
  // scenarioThreads covers the race to bind. Each of the 8 x 200 = 1600 records gives an enter
  // line, a thread number, a text and a leave line.
  CHECK(logBind() == 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        void* h = logEnterFunction("Worker", "workerCall", LOG_CAT_DEFAULT);
        logNumber(h, "thread", (uint32_t)t);
        logEnterFunctionExecute(h);
        logString(h, "text", "0123456789abcdefghijklmnopqrstuvwxyz");
        logLeaveFunction(h, i);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  return true;
}

// The real library without "Level": bound, but off.
bool scenarioRealOff() {
  // Binding succeeds and yet the level reads as off, so the enter call gives null just as it does
  // without a library.
  CHECK(logBind() == 2);
  CHECK(logEnterFunction("Tool", "probe", LOG_CAT_DEFAULT) == nullptr);
  CHECK(logGetLevel() == NEXOLOG_LEVEL_OFF);
  CHECK(logLeaveFunction(nullptr, 9) == 9);
  return true;
}

// toolRandom in a fresh process: the first ten values, then 8 threads drawing at once lose nothing.
bool scenarioRandom() {
  const int first[10] = {38, 7719, 21238, 2437, 8855, 11797, 8365, 32285, 10450, 30612};
  for (int v : first) CHECK(toolRandom() == v);
  uint32_t state = 0;
  // Moves the reference generator past the ten values already drawn, so both continue from the
  // same state. Unsigned arithmetic wraps modulo 2^32, which the sequence relies on. From state 0
  // the first step gives 2531011, and 2531011 >> 16 is 38, the first value above.
  for (int i = 0; i < 10; ++i) state = state * 214013u + 2531011u;
  constexpr int kThreads = 8, kDraws = 2000;
  std::vector<int> expected;
  for (int i = 0; i < kThreads * kDraws; ++i) {
    state = state * 214013u + 2531011u;
    expected.push_back((int)((state >> 16) & 0x7FFF));
  }
  std::vector<std::vector<int>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The outer vector has its full size before the threads start and each thread appends to its
    // own element, so no lock is needed.
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kDraws; ++i) drawn[t].push_back(toolRandom());
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<int> all;
  for (const std::vector<int>& d : drawn) all.insert(all.end(), d.begin(), d.end());
  // Which thread gets which value is not fixed, so both lists are compared sorted. An update lost
  // between threads would repeat one of the 16000 values and drop another, and the lists would
  // differ.
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  CHECK(all == expected);
  return true;
}

// Every record follows the calling order: prepared, its arguments (numbers, buffers, structures), emitted,
// then its events, and left exactly once. Sensitive buffers never reach the library with their content.
bool callOrderHolds(const std::vector<NexoRecorderEvent>& events, const char* module, size_t expectedRecords) {
  struct State {
    bool executed = false;
    bool left = false;
  };
  // A list and not a map by handle, because the library may hand out the same handle again once a
  // record is left; each prepare adds its own entry.
  std::vector<std::pair<const void*, State>> records;
  // Searches from the newest entry and skips records already left. An event on a handle after its
  // leave therefore finds nothing and is reported as outside any open record.
  auto find = [&](const void* h) -> State* {
    for (auto it = records.rbegin(); it != records.rend(); ++it)
      if (it->first == h && !it->second.left) return &it->second;
    return nullptr;
  };
  for (const NexoRecorderEvent& e : events) {
    if (e.kind == NEXOREC_PREPARE) {
      CHECK(std::strcmp(e.module, module) == 0);
      records.push_back({e.handle, State{}});
      continue;
    }
    // A set top bit in the type marks a sensitive buffer. This stands before the LOG_CURRENT test
    // so that buffers logged without a handle are covered too.
    if (e.kind == NEXOREC_BUFFER && (e.type & 0x80000000u) != 0) CHECK(e.data == nullptr);
    // Such an event names no particular record, so its place in the order cannot be checked here.
    if (e.handle == LOG_CURRENT) continue;
    State* st = find(e.handle);
    if (st == nullptr) {
      std::fprintf(stderr, "event kind %d (%s) outside any open record\n", e.kind, e.name ? e.name : "");
      return false;
    }
    switch (e.kind) {
      // A second execute fails here, and a leave or an output before the execute fails in the
      // cases below.
      case NEXOREC_EXECUTE: CHECK(!st->executed); st->executed = true; break;
      case NEXOREC_LEAVE: CHECK(st->executed); st->left = true; break;
      case NEXOREC_OUTPUT: CHECK(st->executed); break;
      default: break;  // arguments before, results after the emission
    }
  }
  CHECK(records.size() == expectedRecords);
  // Catches records that were prepared but never emitted, or never left, such as an early return
  // that forgets the leave call.
  for (const auto& r : records) CHECK(r.second.executed && r.second.left);
  return true;
}

// The "pcsc" driver's routines, good and bad arguments alike, on a card handle PC/SC does not know.
bool scenarioPcscOrder() {
  CHECK(logBind() == 2);
  Recorder rec;
  CHECK(rec.bind());
  CHECK(threadKeyInit() == RC_OK);
  TokenSlot slot;
  // Zeroing the slot leaves its card handle at 0, so the driver works on a card it never
  // connected.
  std::memset(&slot, 0, sizeof slot);
  std::strcpy(slot.name, "Kovra VPCD 00 00");
  uint8_t buffer[64] = {0x00, 0xA4, 0x04, 0x00};
  uint32_t length = sizeof buffer;
  CHECK(pcscInit() == 0);
  CHECK(pcscInitSlot(&slot) == 0);
  CHECK(pcscInitSlot(nullptr) == static_cast<uint32_t>(RC_BAD_ARGUMENT));
  CHECK(pcscUpdateAllSlots() == 0);
  CHECK(pcscLock(&slot) == 0);
  CHECK(pcscUnlock(&slot, 1) == 0);
  CHECK(pcscAPDU(&slot, buffer, 4, buffer, &length) != 0);
  CHECK(pcscAPDU(nullptr, buffer, 4, buffer, &length) == static_cast<uint32_t>(RC_BAD_ARGUMENT));
  // The length is passed by address and a call may change it, so the full buffer size is set again
  // before the next calls.
  length = sizeof buffer;
  CHECK(pcscIoctl(&slot, SLOT_IOCTL_READER_ESCAPE, nullptr, 0, buffer, &length) != 0);
  // A null input with length 4 is a bad argument, unlike the null input with length 0 just above.
  CHECK(pcscIoctl(&slot, SLOT_IOCTL_READER_ESCAPE, nullptr, 4, buffer, &length) ==
        static_cast<uint32_t>(RC_BAD_ARGUMENT));
  CHECK(pcscReleaseSlot(&slot) == 0);
  CHECK(pcscFinalSlot(&slot) == 0);  // releases the slot inside: two records
  CHECK(pcscFinal() == 0);
  std::vector<NexoRecorderEvent> ev = rec.events();
  // The 13 calls above give 14 records because pcscFinalSlot adds the one of the release inside
  // it. Calls refused for a bad argument count as well: they too must enter and leave.
  CHECK(callOrderHolds(ev, "PCSC", 14));
  int32_t tokenCategory = 0;
  for (const NexoRecorderEvent& e : ev) {
    if (e.kind == NEXOREC_PREPARE && e.category == LOG_CAT_TOKEN) ++tokenCategory;
  }
  CHECK(tokenCategory == 4);  // the driver's init, both slot inits and the update
  return true;
}

// The settings routines and the install-folder query.
bool scenarioSettingsOrder() {
  CHECK(logBind() == 2);
  Recorder rec;
  CHECK(rec.bind());
  CHECK(prop_Init() == RC_OK);
  // Drops whatever prop_Init logged, so that the count of 6 covers just the six calls below.
  rec.clear();
  int value = 0;
  char text[PROP_STRING_MAX];
  CHECK(kvPropGetInt("enablepubcache", &value) == RC_OK && value == 1);
  CHECK(kvPropGetInt(nullptr, &value) == RC_BAD_ARGUMENT);
  CHECK(kvPropGetStr("KvvExtensions", text) == RC_OK);
  // Reading a number setting as text gives RC_WRONG_TYPE, and defining it again gives RC_EXISTS;
  // the refused calls must still leave complete records.
  CHECK(kvPropGetStr("PcscSlots", text) == RC_WRONG_TYPE);
  CHECK(kvPropDefineInt("GENERAL", "PcscSlots", 0, 9) == RC_EXISTS);
  CHECK(kvPropDefineStr(nullptr, "KovraOrderText", 0, "x") == RC_OK);
  // Taken before propFinal, so that nothing logged during shutdown gets into the count.
  std::vector<NexoRecorderEvent> ev = rec.events();
  propFinal();
  CHECK(callOrderHolds(ev, "Property", 6));
  rec.clear();
  char path[TOOL_INSTALL_PATH_CAPACITY];
  (void)getNexoInstallPath(path);
  CHECK(callOrderHolds(rec.events(), "Tool_windows", 1));
  return true;
}

// The names must match those the tests give to run(), including the parameter list of
// LogBindInstalled. A scenario missing here ends the child with code 2.
const std::pair<const char*, bool (*)()> kScenarios[] = {
    {"absent", scenarioAbsent}, {"partial", scenarioPartial}, {"bound", scenarioBound},
    {"threads", scenarioThreads}, {"plus1", scenarioPlusOne}, {"calls", scenarioCalls},
    {"real", scenarioReal},       {"planted", scenarioPlanted}, {"realoff", scenarioRealOff},
    {"setting", scenarioSetting}, {"realthreads", scenarioRealThreads},
    {"random", scenarioRandom},   {"pcscorder", scenarioPcscOrder},
    {"settingsorder", scenarioSettingsOrder},
};

// Exit codes tell the parent what happened: 0 passed, 1 a check failed, 2 unknown name. run() adds
// 127 for a program that could not be started.
int runScenario(const char* name) {
  for (const auto& s : kScenarios) {
    if (std::strcmp(s.first, name) == 0) return s.second() ? 0 : 1;
  }
  std::fprintf(stderr, "unknown scenario %s\n", name);
  return 2;
}

// ---- parent side ----------------------------------------------------------------------------

using kovratest::readFile;
using kovratest::regString;
using kovratest::TempFolder;

std::string selfPath() {
  char buf[4096];
  // readlink does not add a terminator, so the string is built from the returned length. On
  // failure the result is empty.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

// The initial -1 remains when the pipe cannot be made, so a test that expects 0 fails instead of
// passing unnoticed.
struct ChildResult {
  int exitCode = -1;
  pid_t pid = -1;
  std::string output;
};

// One line of the real library's file: "<thread id> <depth> <text>".
struct LogLine {
  unsigned tid;
  int depth;
  std::string text;
};

// The lines of a log file; false at the first line that is cut or lacks its thread id and depth.
bool parseLog(const std::string& log, std::vector<LogLine>* out) {
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    // A last line without its newline counts as cut, which is how an incomplete write shows up.
    if (end == std::string::npos) return false;
    std::string line = log.substr(at, end - at);
    at = end + 1;
    LogLine parsed{0, 0, std::string()};
    int used = 0;
    // %n stores how many characters were read and is not counted in the result, so 2 means both
    // numbers were found. The blank before it skips the space: in "4711 1 > Tool" used becomes 7
    // and the text is "> Tool".
    if (std::sscanf(line.c_str(), "%u %d %n", &parsed.tid, &parsed.depth, &used) != 2 || used == 0) return false;
    parsed.text = line.substr((size_t)used);
    out->push_back(std::move(parsed));
  }
  return true;
}

// A test first places its libraries, then writes the hive, starts the child with run(), and
// finally reads the file logFileOf() names for that child's pid. Each test has its own folder, so
// hives and logs do not mix.
class LogBind : public testing::Test {
 protected:
  // Writes the machine hive: "TempDir" always, "Path" and "Level" when given.
  void writeHive(const std::string& installRoot, const char* level, const std::string& general = "") {
    // The additional lines in general belong to the Nexo General section, so they have to follow
    // TempDir before the next section header is added.
    std::string body = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvanta\\Authentication\\Nexo\\General]\r\n" +
                       regString("TempDir", temp()) + general;
    if (!installRoot.empty())
      body += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVANTA\\AUTHENTICATION]\r\n" + regString("Path", installRoot);
    if (level != nullptr)
      body += std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVANTA\\AUTHENTICATION\\Nexo\\Log]\r\n\"Level\"=dword:") +
              level + "\r\n";
    ASSERT_TRUE(kovratest::writeHiveBody(dir_.file("machine.reg"), body));
  }
  std::string temp() const { return dir_.file("temp"); }

  // Copies a file into a folder of the test (made with its parents), keeping it executable.
  std::string place(const std::string& source, const std::string& folder, const std::string& name) {
    std::string path;
    // Makes each parent in turn: "/t/inst/Nexo" gives "/t", "/t/inst" and then the whole path when
    // find returns npos. Starting after position 0 skips the leading slash. Folders that exist
    // already just make mkdir fail, which does no harm.
    for (size_t at = 0; at != std::string::npos;) {
      at = folder.find('/', at + 1);
      ::mkdir(folder.substr(0, at).c_str(), 0755);
    }
    path = folder + "/" + name;
    std::string content = readFile(source);
    EXPECT_FALSE(content.empty()) << source;
    EXPECT_TRUE(kovratest::writeFile(path, content));
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Starts the program anew with exec, so no binding or loaded library of the parent carries over.
  // The pid survives the exec, which is why r.pid also names the child's log file.
  ChildResult run(const char* scenario, const std::vector<std::pair<std::string, std::string>>& vars,
                  const std::string& program = selfPath()) {
    ChildResult r;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return r;
    r.pid = ::fork();
    if (r.pid == 0) {
      ::dup2(pipeFds[1], 2);
      ::close(pipeFds[0]);
      ::close(pipeFds[1]);
      setenv("KOVRA_MACHINE_HIVE", dir_.file("machine.reg").c_str(), 1);
      setenv("KOVRA_USER_HIVE", dir_.file("user.reg").c_str(), 1);
      // Set after the two hive variables, so a test could replace those as well. All of them are
      // set in the child, leaving the parent's environment as it was.
      for (const auto& v : vars) setenv(v.first.c_str(), v.second.c_str(), 1);
      std::string arg = std::string("--scenario=") + scenario;
      ::execl(program.c_str(), program.c_str(), arg.c_str(), (char*)nullptr);
      // Reached only if exec failed. _exit ends the copied process without running the exit
      // handlers and buffered output it inherited from gtest.
      _exit(127);
    }
    ::close(pipeFds[1]);
    // Reads to the end before waiting: a child with more output than the pipe holds would block
    // for good if the parent waited first. The end is seen because the parent has closed its own
    // write side.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) r.output.append(buf, (size_t)n);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(r.pid, &status, 0);
    // A child killed by a signal shows as 128 plus its number, so an abort (6) reads as 134 and
    // cannot be taken for a pass.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }

  std::string logFileOf(pid_t pid) const {
    return temp() + "/Kovra.log/NexoLog_" + std::to_string(pid) + ".txt";
  }

  TempFolder dir_;
};

TEST_F(LogBind, AbsentLibraryLeavesEveryCallNeutral) {
  writeHive("", nullptr);
  ChildResult r = run("absent", {});
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

TEST_F(LogBind, InstallFolderThatDoesNotExistIsAbsentToo) {
  writeHive(dir_.file("nowhere"), "0");
  ChildResult r = run("absent", {});
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

TEST_F(LogBind, LibraryWithoutPrepareExLeavesLoggingOff) {
  writeHive(LOGBIND_PARTIAL_ROOT, nullptr);
  // The path repeats the Nexo/x64 layout below the install folder, since the scenario asks for the
  // library by the path it was loaded from.
  ChildResult r = run("partial", {{"LOGBIND_LIB", std::string(LOGBIND_PARTIAL_ROOT) + "/Nexo/x64/libNexoLog.so"}});
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

TEST_F(LogBind, AlreadyLoadedModuleIsTakenFirst) {
  // An install folder with another double is named too: the loaded one must win.
  std::string other = place(LOGBIND_RECORDER, dir_.file("inst/Nexo/x64"), "libNexoLog.so");
  writeHive(dir_.file("inst"), nullptr);
  // LOGBIND_LIB names the preloaded file and not the copy in the install folder, so scenarioBound
  // finds no events there if the wrong one is bound.
  ChildResult r = run("bound", {{"LOGBIND_PRELOAD", LOGBIND_RECORDER}, {"LOGBIND_LIB", LOGBIND_RECORDER}});
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

TEST_F(LogBind, OwnFolderIsTakenBeforeTheInstallFolder) {
  std::string own = dir_.file("own");
  // The test program itself is copied, because the folder of the running program is what is being
  // tested; run() then starts that copy. Both folders hold the same double, and LOGBIND_LIB tells
  // them apart.
  std::string program = place(selfPath(), own, "unit_logbind");
  std::string lib = place(LOGBIND_RECORDER, own, "libNexoLog.so");
  place(LOGBIND_RECORDER, dir_.file("inst/Nexo/x64"), "libNexoLog.so");
  writeHive(dir_.file("inst"), nullptr);
  ChildResult r = run("bound", {{"LOGBIND_LIB", lib}}, program);
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

// Scenarios with the recording double in the install folder, the last place looked at.
class LogBindInstalled : public LogBind, public testing::WithParamInterface<const char*> {};

TEST_P(LogBindInstalled, Runs) {
  std::string lib = place(LOGBIND_RECORDER, dir_.file("inst/Nexo/x64"), "libNexoLog.so");
  writeHive(dir_.file("inst"), nullptr);
  ChildResult r = run(GetParam(), {{"LOGBIND_LIB", lib}});
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

// bound: found in the install folder; threads: 8 threads at once bind once; plus1: the leave result is
// the routine's whatever the library answers; calls: each call reaches the library with its type/format.
// pcscorder, settingsorder: every logged routine follows the calling order (enter, arguments, emit, leave).
INSTANTIATE_TEST_SUITE_P(Scenarios, LogBindInstalled,
                         testing::Values("bound", "threads", "plus1", "calls", "pcscorder", "settingsorder"));

TEST_F(LogBind, RealLibraryWritesNoSecretAndNothingWhileDisabled) {
  place(LOGBIND_NEXOLOG, dir_.file("inst/Nexo/x64"), "libNexoLog.so");
  writeHive(dir_.file("inst"), "0");
  ChildResult r = run("real", {});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::string log = readFile(logFileOf(r.pid));
  ASSERT_FALSE(log.empty()) << logFileOf(r.pid);
  for (const char* shown : {"kvPropGetStr", "name=adminkey", "value=<12 bytes hidden>", "key=<8 bytes hidden>",
                            "visible event", "pcscAPDU", "sw=0x00009000", "result=0x00001234", "afterEnable",
                            "otherThread"}) {
    EXPECT_NE(log.find(shown), std::string::npos) << shown << "\n" << log;
  }
  // The secrets are searched as text and as hex in both cases, since a buffer dump would not show
  // the plain text. The other entries come from the switched-off record and the unknown handle of
  // scenarioReal.
  for (const char* secret : {"S3cr3tValue", "53336372337456616C756521", "53336372337456616c756521", "DEADBEEF",
                             "deadbeef", "DE AD BE EF", "hiddenFunction", "hiddenText", "bogusNumber", "result=0x00000004"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  }
  // One line per event: thread id and depth first; the inner call is one deeper.
  std::vector<LogLine> lines;
  ASSERT_TRUE(parseLog(log, &lines)) << log;
  for (const LogLine& line : lines) {
    if (line.text.find("pcscAPDU") != std::string::npos) {
      EXPECT_EQ(line.depth, 2) << line.text;
    }
  }
  EXPECT_GE(lines.size(), 10u);
  struct stat st;
  ASSERT_EQ(::stat(logFileOf(r.pid).c_str(), &st), 0);
  // The file is for its owner alone, while the folder around it is open to all users with the
  // sticky bit, so that users cannot remove each other's files.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((temp() + "/Kovra.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
}

// The buffer holds the longest form used, "%02X " with two digits and a blank, plus the
// terminator. Going through unsigned char keeps bytes from 0x80 up from printing as eight digits.
std::string hexOf(const std::string& text, const char* format) {
  std::string out;
  char b[4];
  for (unsigned char c : text) {
    std::snprintf(b, sizeof b, format, c);
    out += b;
  }
  return out;
}

TEST_F(LogBind, SecretHeldInAStringSettingIsNeverWritten) {
  place(LOGBIND_NEXOLOG, dir_.file("inst/Nexo/x64"), "libNexoLog.so");
  writeHive(dir_.file("inst"), "0", regString("KovraTestSecret", "Hive$ecretValue"));
  ChildResult r = run("setting", {});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::string log = readFile(logFileOf(r.pid));
  // Without this the searches below would prove nothing, as a log without the call would not
  // contain the secrets either.
  ASSERT_NE(log.find("kvPropGetStr"), std::string::npos) << log;
  EXPECT_NE(log.find("value=<15 bytes hidden>"), std::string::npos) << log;
  for (const std::string secret : {"Hive$ecretValue", "D3faultS3cret"}) {
    // Four spellings for each secret: plain, upper-case hex, lower-case hex and hex with blanks.
    // The default is searched too because it was passed to the define call.
    for (const std::string& shown : {secret, hexOf(secret, "%02X"), hexOf(secret, "%02x"), hexOf(secret, "%02X ")}) {
      EXPECT_EQ(log.find(shown), std::string::npos) << shown << "\n" << log;
    }
  }
}

TEST_F(LogBind, RealLibraryKeepsLinesWholeUnderEightThreads) {
  place(LOGBIND_NEXOLOG, dir_.file("inst/Nexo/x64"), "libNexoLog.so");
  writeHive(dir_.file("inst"), "0");
  ChildResult r = run("realthreads", {});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::string log = readFile(logFileOf(r.pid));
  std::vector<LogLine> lines;
  ASSERT_TRUE(parseLog(log, &lines));
  size_t enters = 0, texts = 0, leaves = 0, other = 0;
  std::set<unsigned> tids;
  for (const LogLine& line : lines) {
    tids.insert(line.tid);
    if (line.text == "> Worker!workerCall cat=0 flags=0") {
      ++enters;
    } else if (line.text == "text=0123456789abcdefghijklmnopqrstuvwxyz") {
      // A prefix test, because the result differs from line to line. Lines mixed from two threads
      // match none of the forms and land in other, which must stay 0; the "thread=" lines are
      // accepted without being counted.
      ++texts;
    } else if (line.text.rfind("< workerCall result=0x", 0) == 0) {
      ++leaves;
    } else if (line.text.rfind("thread=", 0) != 0) {
      ++other;
    }
  }
  EXPECT_EQ(enters, 1600u);
  EXPECT_EQ(texts, 1600u);
  EXPECT_EQ(leaves, 1600u);
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(tids.size(), 8u);
}

TEST_F(LogBind, RealLibraryWithoutLevelWritesNoFile) {
  place(LOGBIND_NEXOLOG, dir_.file("inst/Nexo/x64"), "libNexoLog.so");
  writeHive(dir_.file("inst"), nullptr);
  ChildResult r = run("realoff", {});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  struct stat st;
  EXPECT_NE(::stat(logFileOf(r.pid).c_str(), &st), 0);
}

TEST_F(LogBind, RealLibraryRefusesAPlantedLink) {
  place(LOGBIND_NEXOLOG, dir_.file("inst/Nexo/x64"), "libNexoLog.so");
  writeHive(dir_.file("inst"), "0");
  std::string victim = dir_.file("victim");
  ASSERT_TRUE(kovratest::writeFile(victim, "precious"));
  ChildResult r = run("planted", {{"LOGBIND_VICTIM", victim}, {"LOGBIND_TEMP", temp()}});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(readFile(victim), "precious");
  struct stat st;
  // lstat looks at the link itself, so this also shows that the library did not replace it with a
  // file of its own.
  ASSERT_EQ(::lstat(logFileOf(r.pid).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(LogBind, RandomSequenceIsFixedAndAtomic) {
  writeHive("", nullptr);
  ChildResult r = run("random", {});
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // Looked at before gtest is set up, so a child runs its one scenario and no tests. 11 is the
    // length of "--scenario=".
    if (std::strncmp(argv[i], "--scenario=", 11) == 0) return runScenario(argv[i] + 11);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
