// Message boxes through a replaceable sink.
#include "platform/msgbox.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

namespace win {
namespace {
void writeAll(const char* text) {
  size_t left = strlen(text);
  while (left > 0) {
    const ssize_t n = write(STDERR_FILENO, text, left);
    if (n <= 0) return;  // EINTR included: a report must not hang on stderr
    text += n;
    left -= static_cast<size_t>(n);
  }
}

int stderrSink(HWND, const char* text, const char* caption, UINT) {
  writeAll(caption);
  writeAll(": ");
  writeAll(text);
  writeAll("\n");
  return IDOK;
}

std::atomic<MessageBoxSink> g_sink{&stderrSink};
}  // namespace

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  return g_sink.load()(owner, text != nullptr ? text : "", caption != nullptr ? caption : "", type);
}

MessageBoxSink setMessageBoxSink(MessageBoxSink sink) { return g_sink.exchange(sink != nullptr ? sink : &stderrSink); }
}  // namespace win
