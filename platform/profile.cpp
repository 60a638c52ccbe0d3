// Read-only profile files.
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "platform/win.h"

namespace win {
namespace {
// Looks up one value by reading the entire file into memory and scanning it line by line, with
// nothing cached between calls. GetPrivateProfileStringA chains readWhole and findValue, and a
// failure in either sends the trimmed default through the same copyOut as a found value. The limit
// here bounds the memory one call can use.
constexpr size_t kMaxProfileBytes = 1u << 20;

bool readWhole(const char* path, std::string& out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kMaxProfileBytes;
  char chunk[4096];
  while (ok) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      ok = false;
    } else if (n == 0) {
      break;
    } else {
      out.append(chunk, static_cast<size_t>(n));
      // Checked again while reading, since the file can grow after fstat. On failure `out` may
      // hold partial text, which the caller ignores.
      if (out.size() > kMaxProfileBytes) ok = false;
    }
  }
  ::close(fd);
  return ok;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

DWORD copyOut(std::string_view value, LPSTR out, DWORD size) {
  // Needs size of at least 1, or size - 1 would wrap; the public function checks this. "abcdef"
  // with size 4 gives "abc" and returns 3.
  const size_t n = value.size() < size - 1 ? value.size() : size - 1;
  if (n > 0) std::memcpy(out, value.data(), n);
  out[n] = '\0';
  return static_cast<DWORD>(n);
}

// The value's text, or false when the section or key is not in the file.
bool findValue(const std::string& file, std::string_view section, std::string_view key, std::string_view& value) {
  bool inSection = false;
  size_t pos = 0;
  while (pos < file.size()) {
    size_t end = file.find('\n', pos);
    if (end == std::string::npos) end = file.size();
    std::string_view line = trim(std::string_view(file).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      // Text after the bracket is ignored, and a header without one ends the current section. A
      // section that appears twice is searched in both places.
      inSection = close != std::string_view::npos && sameName(trim(line.substr(1, close - 1)), section);
      continue;
    }
    if (!inSection) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || !sameName(trim(line.substr(0, eq)), key)) continue;
    // Splits at the first '=', so "k=a=b" yields "a=b". The result is a view into `file`, which
    // must outlive it.
    value = trim(line.substr(eq + 1));
    // The length test keeps a lone quote from matching itself as both ends. Blanks inside the
    // quotes survive, as trimming came earlier.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return true;
  }
  return false;
}
}  // namespace

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR out, DWORD size,
                               LPCSTR fileName) {
  if (out == nullptr || size == 0) return 0;
  std::string_view fallback = trim(defaultValue ? std::string_view(defaultValue) : std::string_view());
  if (section == nullptr || key == nullptr || fileName == nullptr) return copyOut(fallback, out, size);
  std::string file;
  std::string_view value;
  if (!readWhole(fileName, file) || !findValue(file, section, key, value)) return copyOut(fallback, out, size);
  return copyOut(value, out, size);
}
}  // namespace win
