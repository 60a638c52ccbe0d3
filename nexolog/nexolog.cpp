// Logging library stand-in (libNexoLog.so).
//
// On only when the machine value "Level" (REG_DWORD) exists under
// HKEY_LOCAL_MACHINE\SOFTWARE\ORVANTA\AUTHENTICATION\Nexo\Log when the library is loaded. Each thread
// keeps a stack of call records (a pthread key, so that the library is never pinned); every event is one
// line "<thread id> <depth> <text>" of <temp>/Kovra.log/NexoLog_<pid>.txt, a private file, written under
// a mutex. Content marked sensitive is never written: only "name=<N bytes hidden>".
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kovra/nexolog.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "platform/sync.h"

// Entering a function pushes a record on the calling thread's stack, argument calls attach lines
// to it, and leaving writes the exit line and pops it. Argument lines are held in the record until
// the entry line goes out, so that they follow it in the file. The exported functions reach the
// stack through threadLog and the record through findRecord; a null from either means that nothing
// is logged. The on/off state, the level and the thread key are set at load and then read without
// a lock, while the file descriptor is shared by the threads under g_fileMutex.
#define NEXOLOG_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// At most this much of a buffer's content is shown.
constexpr int32_t kShownBytes = 4096;

// The address of a record is the handle given to callers. The stack owns its records:
// kvLogLeaveFunction_Execute deletes them, or freeThreadLog when the thread ends first.
struct Record {
  Record* below;
  int32_t depth;
  int32_t flags;
  int32_t category;
  // True once emitEntry has dealt with the entry, even if the thread was disabled and nothing was
  // written.
  bool executed;
  std::string module;
  std::string function;
  std::vector<std::string> pending;  // argument lines logged before the entry was emitted
};

struct ThreadLog {
  Record* top;
  // Stops the writing but not the stack: records are still pushed and popped, so depths are right
  // when logging is turned on again.
  bool disabled;
};

bool g_on = false;
// Entry, exit and argument lines do not depend on the level. It only decides on
// kvLogOutput_Execute, which writes at 0 or below, and is reported by kvLogLevel.
int32_t g_level = NEXOLOG_LEVEL_OFF;
pthread_key_t g_key;
bool g_keyMade = false;

pthread_mutex_t g_fileMutex = PTHREAD_MUTEX_INITIALIZER;
int g_fd = -1;
// Set at the first attempt whatever its outcome, so a failed open is not repeated for every line,
// and a line logged after the unload has closed the file does not open it again.
bool g_fileTried = false;

// Runs through g_key when a thread that has a ThreadLog exits, and frees the records of functions
// that were never left.
void freeThreadLog(void* p) {
  ThreadLog* t = static_cast<ThreadLog*>(p);
  while (t->top != nullptr) {
    Record* r = t->top;
    t->top = r->below;
    delete r;
  }
  delete t;
}

bool readLevel(int32_t* level) {
  HKEY key = nullptr;
  if (win::RegOpenKeyExA(HKEY_LOCAL_MACHINE, NEXOLOG_REG_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD value = 0;
  DWORD type = REG_NONE;
  DWORD size = sizeof value;
  LONG rv = win::RegQueryValueExA(key, NEXOLOG_REG_LEVEL, nullptr, &type, (BYTE*)&value, &size);
  win::RegCloseKey(key);
  // A value of another type or size counts as no value, so logging stays off.
  if (rv != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return false;
  *level = (int32_t)value;
  return true;
}

__attribute__((constructor)) void nexologLoad() {
  int32_t level = 0;
  if (!readLevel(&level)) return;
  // The key must exist before g_on is set, because threadLog uses g_key whenever g_on is true.
  if (pthread_key_create(&g_key, &freeThreadLog) != 0) return;
  g_keyMade = true;
  g_level = level;
  g_on = true;
}

__attribute__((destructor)) void nexologUnload() {
  // No thread may run our key destructor once the code is gone.
  if (g_keyMade) pthread_key_delete(g_key);
  pthread_mutex_lock(&g_fileMutex);
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
  pthread_mutex_unlock(&g_fileMutex);
}

ThreadLog* threadLog(bool create) {
  if (!g_on) return nullptr;
  ThreadLog* t = static_cast<ThreadLog*>(pthread_getspecific(g_key));
  if (t == nullptr && create) {
    t = new (std::nothrow) ThreadLog{nullptr, false};
    // If the pointer cannot be stored under the key, no later call could find or free the object,
    // so it is deleted at once.
    if (t != nullptr && pthread_setspecific(g_key, t) != 0) {
      delete t;
      t = nullptr;
    }
  }
  return t;
}

// The record a handle names on the calling thread: -1 is the top, anything else must be on the stack.
Record* findRecord(ThreadLog* t, void* h) {
  if (t == nullptr || h == nullptr) return nullptr;
  if (h == (void*)(intptr_t)-1) return t->top;
  // The handle is only compared with the addresses on this thread's stack, so one that belongs to
  // another thread's stack gives null.
  for (Record* r = t->top; r != nullptr; r = r->below) {
    if (r == h) return r;
  }
  return nullptr;
}

int openLogFile() {
  // The 16 extra bytes hold the 10 characters of "/Kovra.log" and the terminator after a path of
  // up to MAX_PATH.
  char folder[MAX_PATH + 16];
  if (!win::tempFolder(folder, MAX_PATH) || !win::ensureSharedFolder(folder)) return -1;
  std::strcat(folder, "/Kovra.log");
  if (!win::ensureSharedFolder(folder)) return -1;
  char name[64];
  std::snprintf(name, sizeof name, "NexoLog_%u.txt", (unsigned)win::GetCurrentProcessId());
  return win::openPrivateFile(folder, name);
}

void writeLine(int32_t depth, const std::string& text) {
  char head[32];
  int n = std::snprintf(head, sizeof head, "%u %d ", (unsigned)win::GetCurrentThreadId(), depth);
  std::string line(head, n > 0 ? (size_t)n : 0);
  line += text;
  line += '\n';
  // The line is complete before the lock is taken and goes out whole under it, so lines of two
  // threads cannot mix even when write accepts only a part.
  pthread_mutex_lock(&g_fileMutex);
  if (!g_fileTried) {
    g_fileTried = true;
    g_fd = openLogFile();
  }
  const char* p = line.data();
  size_t left = line.size();
  while (g_fd >= 0 && left > 0) {
    ssize_t done = ::write(g_fd, p, left);
    if (done < 0 && errno == EINTR) continue;
    // Any other failure gives up the rest of this line only; the next line tries again.
    if (done <= 0) break;
    p += done;
    left -= (size_t)done;
  }
  pthread_mutex_unlock(&g_fileMutex);
}

// An argument line: written now when the entry is out, else kept for the entry.
void argumentLine(Record* r, const std::string& text) {
  if (r->executed) {
    writeLine(r->depth, "  " + text);
  } else {
    r->pending.push_back("  " + text);
  }
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[128];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  // vsnprintf returns the uncut length: for a text of 200 characters n is 200 and the 127 that fit
  // are kept. This is why renderBuffer appends its output piece by piece.
  return std::string(buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);
}

const char* safeName(const char* name) { return name != nullptr ? name : ""; }

std::string renderBuffer(uint32_t type, const void* data, int32_t length) {
  if (length <= 0) return std::string();
  if (data == nullptr) return "<null>";
  int32_t elementSize = (type == 10 || type == 101) ? 2 : 1;
  int32_t shown = length;
  // The length counts elements, not bytes. With type 10 and length 3000, 6000 bytes exceed 4096,
  // so 2048 elements are shown and "...(3000)" follows. The 64-bit product cannot overflow for a
  // large length.
  if ((int64_t)shown * elementSize > kShownBytes) shown = kShownBytes / elementSize;
  std::string out;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  switch (type) {
    case 8:
      // Control characters become dots, so a line break in the content cannot split the event over
      // two lines. Bytes from 0x80 up pass unchanged.
      for (int32_t i = 0; i < shown; ++i) out += (bytes[i] >= 0x20 && bytes[i] != 0x7F) ? (char)bytes[i] : '.';
      break;
    case 10:
      for (int32_t i = 0; i < shown; ++i) {
        uint16_t v;
        std::memcpy(&v, bytes + 2 * i, 2);
        out += format(i == 0 ? "%04X" : " %04X", v);
      }
      break;
    case 101:
      for (int32_t i = 0; i < shown; ++i) {
        uint16_t v;
        std::memcpy(&v, bytes + 2 * i, 2);
        out += (v >= 0x20 && v < 0x7F) ? (char)v : '?';
      }
      break;
    default:  // 9 and anything else: hex
      for (int32_t i = 0; i < shown; ++i) out += format("%02X", bytes[i]);
      break;
  }
  if (shown < length) out += format("...(%d)", length);
  return out;
}

std::string renderNumber(uint32_t format, uintptr_t value) {
  uint32_t low = (uint32_t)value;
  // Formats 1, 2 and 3 see only the low 32 bits: 0x100000005 prints as 5 with format 1. The
  // parameter hides the function of the same name, hence ::format.
  switch (format & 0xFFFF) {
    case 1:
      return ::format("%u", low);
    case 2:
      return low != 0 ? "true" : "false";
    case 3:
      return ::format("0x%08X", low);
    case 102:
      return ::format("0x%016llX", (unsigned long long)value);
    default:
      return ::format("0x%llX", (unsigned long long)value);
  }
}

}  // namespace

NEXOLOG_EXPORT void* kvLogEnterFunction_PrepareEx(int32_t flags, const char* module, const char* function,
                                                  int32_t category) {
  ThreadLog* t = threadLog(true);
  if (t == nullptr) return nullptr;
  // Depth starts at 1 and grows by one with each nested record. Nothing is written yet, so
  // arguments logged from here on wait in pending.
  Record* r = new (std::nothrow) Record{t->top, t->top != nullptr ? t->top->depth + 1 : 1, flags, category,
                                        false, safeName(module), safeName(function), {}};
  if (r == nullptr) return nullptr;
  t->top = r;
  return r;
}

namespace {
// Writes the entry line and the arguments logged so far, once per record.
void emitEntry(const ThreadLog* t, Record* r) {
  if (r->executed) return;
  // Set for a disabled thread too, so turning logging on later does not bring out a late entry;
  // its pending lines are dropped below.
  r->executed = true;
  if (!t->disabled) {
    writeLine(r->depth, format("> %s!%s cat=%d flags=%d", r->module.c_str(), r->function.c_str(), r->category,
                               r->flags));
    for (const std::string& line : r->pending) writeLine(r->depth, line);
  }
  r->pending.clear();
}
}  // namespace

NEXOLOG_EXPORT void kvLogEnterFunction_Execute(void* h) {
  ThreadLog* t = threadLog(false);
  Record* r = findRecord(t, h);
  if (r != nullptr) emitEntry(t, r);
}

NEXOLOG_EXPORT int32_t kvLogLeaveFunction_Execute(void* h, int32_t result) {
  ThreadLog* t = threadLog(false);
  Record* r = findRecord(t, h);
  // The result comes back unchanged on each path, so a caller can pass its return value through
  // this call.
  if (r == nullptr) return result;
  emitEntry(t, r);  // a record left without its entry being emitted still shows its arguments
  if (!t->disabled) writeLine(r->depth, format("< %s result=0x%08X", r->function.c_str(), (uint32_t)result));
  // Records above r are popped as well, which clears nested functions that returned without their
  // own leave call. With depths 1 to 4 open, leaving 2 deletes 4, 3 and 2, and 1 becomes the top.
  // The stop is read first because the loop deletes r.
  Record* stop = r->below;
  while (t->top != stop) {
    Record* top = t->top;
    t->top = top->below;
    delete top;
  }
  return result;
}

NEXOLOG_EXPORT void kvLogOutput_Execute(void* h, const char* text) {
  if (g_level > 0) return;
  ThreadLog* t = threadLog(false);
  Record* r = findRecord(t, h);
  if (r == nullptr || t->disabled) return;
  std::string line = "! ";
  // The scan ends at 4096 characters, so a longer text is cut without the "...(n)" mark. Unlike
  // arguments, this line does not wait for the entry.
  if (text != nullptr) line += renderBuffer(8, text, (int32_t)strnlen(text, kShownBytes));
  writeLine(r->depth, line);
}

NEXOLOG_EXPORT void kvLogBuffer(void* h, const char* name, uint32_t type, const void* data, int32_t length) {
  ThreadLog* t = threadLog(false);
  Record* r = findRecord(t, h);
  if (r == nullptr || t->disabled) return;
  std::string line = safeName(name);
  // Tested before the data is touched, so hidden content never reaches renderBuffer.
  if ((type & NEXOLOG_SENSITIVE) != 0) {
    line += format("=<%d bytes hidden>", length > 0 ? length : 0);
  } else {
    line += '=';
    line += renderBuffer(type, data, length);
  }
  argumentLine(r, line);
}

NEXOLOG_EXPORT void kvLogNumber(void* h, const char* name, uint32_t format, uintptr_t value) {
  ThreadLog* t = threadLog(false);
  Record* r = findRecord(t, h);
  if (r == nullptr || t->disabled) return;
  argumentLine(r, std::string(safeName(name)) + "=" + renderNumber(format, value));
}

NEXOLOG_EXPORT void kvLogNumber64(void* h, const char* name, uint32_t format, int64_t value) {
  ThreadLog* t = threadLog(false);
  Record* r = findRecord(t, h);
  if (r == nullptr || t->disabled) return;
  // A value of -1 shows as 0xFFFFFFFFFFFFFFFF with format 3 and as -1 with the others.
  std::string shown = (format & 0xFFFF) == 3 ? ::format("0x%016llX", (unsigned long long)value)
                                             : ::format("%lld", (long long)value);
  argumentLine(r, std::string(safeName(name)) + "=" + shown);
}

NEXOLOG_EXPORT void kvLogStruct(void* h, const char* name, NexoLogFormatter formatter, const void* object,
                                int32_t length) {
  ThreadLog* t = threadLog(false);
  Record* r = findRecord(t, h);
  if (r == nullptr || t->disabled) return;
  argumentLine(r, format("%s={ (%d bytes)", safeName(name), length));
  // The record itself is passed as the handle, so lines the formatter logs with it are held or
  // written like the two around it and land between the braces.
  if (formatter != nullptr && object != nullptr) formatter(r, object);
  argumentLine(r, "}");
}

NEXOLOG_EXPORT int32_t kvLogEnable(void* h, int32_t on) {
  (void)h;  // per thread, whatever the record
  // Creates the thread's state if needed, so a thread can be switched off before its first record.
  ThreadLog* t = threadLog(true);
  if (t == nullptr) return 0;
  int32_t previous = t->disabled ? 0 : 1;
  t->disabled = on == 0;
  return previous;
}

NEXOLOG_EXPORT int32_t kvLogLevel(void) { return g_on ? g_level : NEXOLOG_LEVEL_OFF; }
