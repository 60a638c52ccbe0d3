// Crash reports: fault handlers that route guarded faults to the filter, and the text dump writer.
// Everything reachable from the signal handler is async-signal-safe: no allocation, no stdio, no locks.
#include "platform/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "platform/win.h"

namespace win {
namespace {
// Trivially destructible and initial-exec, so the handler can read it without the TLS allocator.
__attribute__((tls_model("initial-exec"))) thread_local const char* t_entry = nullptr;

// Atomic because the signal handler reads it while another thread may be setting it; a lock could
// not be taken there.
std::atomic<FaultFilter> g_filter{nullptr};

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kSignalCount = 4;
// Entry i belongs to kSignals[i]. The handler reads it through signalIndex, so the two arrays must
// keep the same order and size.
struct sigaction g_previous[kSignalCount];
// Changed only under g_installLock. It becomes true once the whole set is in place, so g_previous
// is not overwritten with our own handler by a second install.
std::atomic<bool> g_installed{false};
// Set while a filter runs: a fault inside the report itself goes straight to the previous disposition.
std::atomic<bool> g_inFilter{false};
pthread_mutex_t g_installLock = PTHREAD_MUTEX_INITIALIZER;

// Gives -1 for a signal outside the table, which chain takes as nothing to pass on.
int signalIndex(int sig) {
  for (int i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == sig) return i;
  }
  return -1;
}

// SIGABRT has a name although no handler is installed for it: writeDump takes the number from its
// caller's FaultInfo, not from kSignals.
const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// write may take only part of the data or be interrupted, so the loop advances by what was
// accepted and retries on EINTR. A result of 0 counts as failure, since looping on it might never
// end.
bool writeAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool writeText(int fd, const char* text) { return writeAll(fd, text, strlen(text)); }

// ---- the small formatter ----

struct Out {
  char* buffer;
  size_t capacity;
  size_t length;
  void put(char c) {
    // Keeps one byte back for the NUL that vformat adds and drops what does not fit. With capacity
    // 8, seven characters are stored; with capacity 0 or 1, none.
    if (length + 1 < capacity) buffer[length++] = c;
  }
  void puts(const char* s) {
    while (*s != '\0') put(*s++);
  }
};

// Builds the digits backwards and then emits them in reverse. The sign counts towards the width:
// -5 in width 4 gives "-005" with zero, "  -5" without it and "-5  " with left. The buffer of 24
// is enough for bases 10 and 16, since a 64-bit value has at most 20 decimal digits; a smaller
// base could need more.
void putNumber(Out* out, unsigned long long value, bool negative, unsigned base, bool upper, int width, bool zero,
               bool left = false) {
  char digits[24];
  int n = 0;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // A do loop, so that the value 0 still yields one digit.
  do {
    digits[n++] = set[value % base];
    value /= base;
  } while (value != 0);
  int total = n + (negative ? 1 : 0);
  if (left) {
    if (negative) out->put('-');
    while (n > 0) out->put(digits[--n]);
    for (; total < width; ++total) out->put(' ');
    return;
  }
  // The sign goes before zero padding but after blank padding, hence the two separate tests.
  if (negative && zero) out->put('-');
  for (; total < width; ++total) out->put(zero ? '0' : ' ');
  if (negative && !zero) out->put('-');
  while (n > 0) out->put(digits[--n]);
}

// Walks the format once, reading flags, width, size and conversion in that order. Precision is not
// parsed, so "%.3s" ends up in the default branch. Output that exceeds the capacity is dropped,
// but the walk continues and still consumes the arguments.
size_t vformat(char* buffer, size_t capacity, const char* format, va_list args) {
  Out out{buffer, capacity, 0};
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out.put(*p);
      continue;
    }
    const char* start = p++;
    bool zero = false;
    bool left = false;
    while (*p == '0' || *p == '-') {
      (*p == '0' ? zero : left) = true;
      ++p;
    }
    // As in standard printf, '-' overrides '0': zeros added on the right would change the number.
    if (left) zero = false;
    int width = 0;
    while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    int longs = 0;
    while (*p == 'l') {
      ++longs;
      ++p;
    }
    bool sizeT = false;
    if (*p == 'z') {
      sizeT = true;
      ++p;
    }
    switch (*p) {
      case 'd':
      case 'i': {
        // The type read must match the one passed, or this and the later arguments are read
        // wrongly. Hence the size prefixes are told apart even where two types have the same
        // width.
        long long v = sizeT ? static_cast<long long>(va_arg(args, ssize_t))
                      : longs >= 2 ? va_arg(args, long long)
                      : longs == 1 ? va_arg(args, long)
                                   : va_arg(args, int);
        const bool negative = v < 0;
        // Negating the smallest long long directly would overflow. Adding 1 first avoids that: for
        // -5, -(-4) is 4, and the final + 1 in unsigned arithmetic gives 5.
        const unsigned long long magnitude =
            negative ? static_cast<unsigned long long>(-(v + 1)) + 1 : static_cast<unsigned long long>(v);
        putNumber(&out, magnitude, negative, 10, false, width, zero, left);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        unsigned long long v = sizeT ? va_arg(args, size_t)
                               : longs >= 2 ? va_arg(args, unsigned long long)
                               : longs == 1 ? va_arg(args, unsigned long)
                                            : va_arg(args, unsigned int);
        putNumber(&out, v, false, *p == 'u' ? 10 : 16, *p == 'X', width, zero, left);
        break;
      }
      case 'p':
        out.puts("0x");
        putNumber(&out, reinterpret_cast<uintptr_t>(va_arg(args, void*)), false, 16, false, 0, false);
        break;
      case 's': {
        const char* s = va_arg(args, const char*);
        const char* text = s != nullptr ? s : "(null)";
        // Negative when the text is wider than the field; both loops then do nothing and the text
        // is printed in full.
        const int pad = width - static_cast<int>(strlen(text));
        for (int i = 0; !left && i < pad; ++i) out.put(' ');
        out.puts(text);
        for (int i = 0; left && i < pad; ++i) out.put(' ');
        break;
      }
      case 'c':
        out.put(static_cast<char>(va_arg(args, int)));
        break;
      case '%':
        out.put('%');
        break;
      default:
        // Unknown: copied as it is.
        for (const char* q = start; q <= p && *q != '\0'; ++q) out.put(*q);
        // The format ended inside a conversion. Stepping back lets the outer ++p land on the NUL
        // again instead of passing it.
        if (*p == '\0') --p;
        break;
    }
  }
  if (capacity > 0) buffer[out.length] = '\0';
  return out.length;
}

bool writeFormatted(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool writeFormatted(int fd, const char* format, ...) {
  // On the stack because the handler must not allocate. A longer line is cut at 255 characters.
  char line[256];
  va_list args;
  va_start(args, format);
  const size_t n = vformat(line, sizeof line, format, args);
  va_end(args);
  return writeAll(fd, line, n);
}

// ---- registers ----

bool writeRegisters(int fd, const ucontext_t* uc) {
  // The call stands before "&& ok" in the lines below on purpose: the other way round, one failed
  // write would skip the remaining output instead of only being remembered in the result.
  bool ok = writeText(fd, "Registers:\n");
#if defined(__x86_64__)
  static const struct {
    const char* name;
    int index;
  } kRegs[] = {{"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI},
               {"rdi", REG_RDI}, {"rbp", REG_RBP}, {"rsp", REG_RSP}, {"r8", REG_R8},   {"r9", REG_R9},
               {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
               {"r15", REG_R15}, {"rip", REG_RIP}, {"efl", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO},
               {"cr2", REG_CR2}};
  int column = 0;
  for (const auto& r : kRegs) {
    ok = writeFormatted(fd, "  %-6s 0x%016llx", r.name,
                        static_cast<unsigned long long>(uc->uc_mcontext.gregs[r.index])) && ok;
    if (++column % 3 == 0) ok = writeText(fd, "\n") && ok;
  }
  // Ends a row that is not full. The present 21 registers fill seven rows of three, so this
  // matters when the table changes.
  if (column % 3 != 0) ok = writeText(fd, "\n") && ok;
#elif defined(__aarch64__)
  for (int i = 0; i < 31; ++i) {
    ok = writeFormatted(fd, "  x%-2d 0x%016llx%s", i, static_cast<unsigned long long>(uc->uc_mcontext.regs[i]),
                        i % 3 == 2 ? "\n" : "") && ok;
  }
  // The leading newline closes the last row, because x30 is the first of its row and gets no
  // newline in the loop.
  ok = writeFormatted(fd, "\n  sp  0x%016llx  pc  0x%016llx  pstate 0x%016llx\n",
                      static_cast<unsigned long long>(uc->uc_mcontext.sp),
                      static_cast<unsigned long long>(uc->uc_mcontext.pc),
                      static_cast<unsigned long long>(uc->uc_mcontext.pstate)) && ok;
#else
  (void)uc;
  ok = writeText(fd, "  (not available on this machine)\n") && ok;
#endif
  return ok;
}

// The caller's registers (getcontext returns twice, so it lives in a frame of its own).
__attribute__((noinline)) bool writeOwnRegisters(int fd) {
  ucontext_t own;
  if (getcontext(&own) != 0) return writeText(fd, "Registers:\n  (not available)\n");
  return writeRegisters(fd, &own);
}

// Copies in chunks through a stack buffer. An unreadable file is noted in the dump, and a read
// error ends the copy like the end of the file; only failed writes make the result false.
bool copyMaps(int fd) {
  const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return writeText(fd, "  (unreadable)\n");
  char chunk[4096];
  bool ok = true;
  size_t total = 0;
  constexpr size_t kLimit = 8u << 20;  // a bound, not a real limit of any process seen so far
  // Tested before each read, so the last chunk may carry the total slightly past the limit.
  while (total < kLimit) {
    const ssize_t n = read(maps, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ok = writeAll(fd, chunk, static_cast<size_t>(n)) && ok;
    total += static_cast<size_t>(n);
  }
  close(maps);
  return ok;
}

// Pass the signal on to what was installed before us.
void chain(int sig, siginfo_t* info, void* context) {
  const int index = signalIndex(sig);
  if (index < 0) return;
  const struct sigaction& previous = g_previous[index];
  // The two handler fields may share storage, so SA_SIGINFO decides which one is valid. Calling
  // through the wrong one would pass the wrong arguments.
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(sig, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
    return;
  }
  // Default or ignored: reinstate it. A fault from the processor happens again when the handler
  // returns; a signal that was sent is sent again (it stays blocked until the handler returns).
  sigaction(sig, &previous, nullptr);
  // A positive si_code comes from the kernel for a real fault, and returning repeats the faulting
  // instruction. Codes of 0 or less, such as SI_USER (0) from kill, have no instruction to repeat,
  // so the signal is raised again.
  if (info == nullptr || info->si_code <= 0) raise(sig);
}

void onFault(int sig, siginfo_t* info, void* context) {
  // The interrupted code may be about to read errno, and the calls made here can change it.
  const int savedErrno = errno;
  const char* entry = t_entry;
  const FaultFilter filter = g_filter.load();
  // The exchange stands last so that the flag is taken only when the filter will really run.
  // Placed earlier, an unguarded fault would set it and nothing would clear it. The flag is shared
  // by the process, so a second thread that faults during a report goes straight to chain.
  if (entry != nullptr && filter != nullptr && !g_inFilter.exchange(true)) {
    FaultInfo fault{};
    fault.signal = sig;
    fault.code = info != nullptr ? info->si_code : 0;
    fault.address = info != nullptr ? info->si_addr : nullptr;
    fault.context = context;
    fault.threadId = static_cast<DWORD>(syscall(SYS_gettid));
    filter(&fault, entry);
    // Reached only when the filter returns; the flag is then free for a later fault and the signal
    // still goes to chain.
    g_inFilter.store(false);
  }
  chain(sig, info, context);
  errno = savedErrno;
}
}  // namespace

FaultFilter setFaultFilter(FaultFilter filter) { return g_filter.exchange(filter); }

FaultFilter faultFilter() { return g_filter.load(); }

// Stores only the pointer and remembers the outer name in the object. Guards must therefore end in
// reverse order on the thread that made them, as scoped locals do.
FaultGuard::FaultGuard(const char* entryName) : previous_(t_entry) { t_entry = entryName; }

FaultGuard::~FaultGuard() { t_entry = previous_; }

const char* currentGuardedEntry() { return t_entry; }

void warmUpBacktrace() {
  void* frames[4];
  (void)backtrace(frames, 4);
}

bool installFaultHandlers() {
  pthread_mutex_lock(&g_installLock);
  bool ok = true;
  if (!g_installed.load()) {
    // Done before the first handler goes in, so no fault can reach a report while backtrace is
    // still unloaded.
    warmUpBacktrace();
    struct sigaction action {};
    action.sa_sigaction = &onFault;
    // SA_ONSTACK uses the thread's alternate stack where one was set with sigaltstack. Without it
    // the handler could not run after a stack overflow.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // The fault signals are blocked while the handler runs: a second fault there ends the process.
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
    // Counts the handlers installed so far, which is also the index of the one that failed.
    int done = 0;
    for (; done < kSignalCount; ++done) {
      if (sigaction(kSignals[done], &action, &g_previous[done]) != 0) break;
    }
    if (done == kSignalCount) {
      g_installed.store(true);
    } else {
      // The error is saved before the rollback, whose own calls may change errno. If index 2
      // fails, the loop restores 1 and then 0 and leaves 2 alone, since its slot in g_previous was
      // not filled.
      setLastErrorFromErrno(errno);
      while (done-- > 0) sigaction(kSignals[done], &g_previous[done], nullptr);
      ok = false;
    }
  }
  pthread_mutex_unlock(&g_installLock);
  return ok;
}

void restoreFaultHandlers() {
  pthread_mutex_lock(&g_installLock);
  if (g_installed.load()) {
    // Puts back the saved dispositions whatever is installed for these signals by now, so a
    // handler set by others in the meantime is replaced too.
    for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
    g_installed.store(false);
  }
  pthread_mutex_unlock(&g_installLock);
}

// Writes section by section and carries on after a failed write, so that a dump is as complete as
// possible. A false result therefore does not mean that nothing was written.
bool writeDump(int fd, const FaultInfo* info, const char* entryName) {
  if (fd < 0) return false;
  bool ok = writeText(fd, "Kovra crash dump\n");
  ok = writeFormatted(fd, "Process: %d\nThread: %d\n", static_cast<int>(getpid()),
                      static_cast<int>(info != nullptr && info->threadId != 0 ? info->threadId
                                                                                 : syscall(SYS_gettid))) && ok;
  if (entryName != nullptr) ok = writeFormatted(fd, "Entry: %s\n", entryName) && ok;
  if (info != nullptr && info->signal != 0) {
    ok = writeFormatted(fd, "Signal: %d (%s) code %d address %p\n", info->signal, signalName(info->signal),
                        info->code, info->address) && ok;
  }
  const ucontext_t* uc = info != nullptr ? static_cast<const ucontext_t*>(info->context) : nullptr;
  // Without a signal context the registers are those of this call, not those of the place where
  // the problem arose.
  ok = (uc != nullptr ? writeRegisters(fd, uc) : writeOwnRegisters(fd)) && ok;
  ok = writeText(fd, "Backtrace:\n") && ok;
  void* frames[64];
  const int depth = backtrace(frames, 64);
  // Writes straight to the descriptor, unlike backtrace_symbols, which allocates. It reports no
  // result, so a failure here does not show in ok.
  backtrace_symbols_fd(frames, depth, fd);
  ok = writeText(fd, "Maps:\n") && ok;
  ok = copyMaps(fd) && ok;
  return ok;
}

size_t formatSignalSafe(char* out, size_t capacity, const char* format, ...) {
  if (out == nullptr || capacity == 0 || format == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const size_t n = vformat(out, capacity, format, args);
  va_end(args);
  return n;
}
}  // namespace win
