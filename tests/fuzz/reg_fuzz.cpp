// Fuzz target: the hive-file parser of the registry stand-in over any text, then every reader over the
// tree it made: each key is listed (A and W names, into buffers of exactly the size offered) and opened
// by its listed name, and every value whose name appears quoted in the text is read in every way a
// caller may (size only, exact buffer, one byte short, A and W).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace {

constexpr size_t kMaxKeys = 512;
constexpr size_t kMaxNames = 64;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "reg_fuzz: %s\n", what);
  std::abort();
}

// The text between a line's leading quote and the next quote: the names the values may have.
std::vector<std::string> candidateNames(std::string_view text) {
  std::set<std::string> names;
  size_t pos = 0;
  while (pos < text.size() && names.size() < kMaxNames) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] != '"') continue;
    size_t close = line.find('"', first + 1);
    if (close == std::string_view::npos) continue;
    names.insert(std::string(line.substr(first + 1, close - first - 1)));
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// A heap block of exactly `size` bytes.
struct Exact {
  uint8_t* p;
  explicit Exact(size_t size) : p(static_cast<uint8_t*>(std::malloc(size ? size : 1))) {}
  ~Exact() { std::free(p); }
  Exact(const Exact&) = delete;
  Exact& operator=(const Exact&) = delete;
};

void readValue(HKEY key, const char* name) {
  DWORD type = 0, size = 0;
  LONG rc = win::RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return;
  if (rc != ERROR_SUCCESS) broken("a value's size cannot be read");
  if (type == REG_DWORD && size != 4) broken("a DWORD value is not 4 bytes");
  if (type == REG_SZ && size == 0) broken("a string value without its NUL");
  {
    Exact data(size);
    DWORD got = size;
    if (win::RegQueryValueExA(key, name, nullptr, nullptr, data.p, &got) != ERROR_SUCCESS || got != size)
      broken("a value does not fit the size it reported");
    if (type == REG_SZ && data.p[size - 1] != 0) broken("a string value does not end in NUL");
  }
  if (size > 0) {
    Exact data(size - 1);
    DWORD got = size - 1;
    if (win::RegQueryValueExA(key, name, nullptr, nullptr, data.p, &got) != ERROR_MORE_DATA || got != size)
      broken("a short buffer is not refused");
  }
  // The W call (REG_SZ as UTF-16): the value name goes as UTF-16 of its bytes, which only covers
  // ASCII names; others are simply not found.
  std::u16string wide;
  for (const char* c = name; c && *c; ++c) wide.push_back(static_cast<char16_t>(static_cast<uint8_t>(*c)));
  DWORD wideSize = 0;
  rc = win::RegQueryValueExW(key, name ? reinterpret_cast<LPCWSTR>(wide.c_str()) : nullptr, nullptr, &type, nullptr,
                             &wideSize);
  if (rc != ERROR_SUCCESS) return;
  if (type == REG_SZ && (wideSize < 2 || wideSize % 2)) broken("a UTF-16 string of an odd size");
  Exact data(wideSize);
  DWORD got = wideSize;
  if (win::RegQueryValueExW(key, name ? reinterpret_cast<LPCWSTR>(wide.c_str()) : nullptr, nullptr, nullptr, data.p,
                            &got) != ERROR_SUCCESS ||
      got != wideSize)
    broken("a UTF-16 value does not fit the size it reported");
}

// The name of subkey `index` through a buffer grown from 4 characters, or false past the last one.
bool subkeyName(HKEY key, DWORD index, std::string* name) {
  for (DWORD capacity = 4; capacity <= (1u << 24); capacity *= 4) {
    Exact buffer(capacity);
    DWORD chars = capacity;
    LONG rc = win::RegEnumKeyExA(key, index, reinterpret_cast<char*>(buffer.p), &chars, nullptr, nullptr, nullptr,
                                 nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return false;
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS || chars >= capacity || buffer.p[chars] != 0) broken("a listed name is not terminated");
    name->assign(reinterpret_cast<char*>(buffer.p), chars);
    // The W listing of the same key: exactly sized from the A length (UTF-16 is never longer).
    Exact wide((chars + 1) * sizeof(char16_t));
    DWORD wideChars = chars + 1;
    rc = win::RegEnumKeyExW(key, index, reinterpret_cast<LPWSTR>(wide.p), &wideChars, nullptr, nullptr, nullptr,
                            nullptr);
    if (rc != ERROR_SUCCESS && rc != ERROR_INVALID_DATA) broken("a listed name cannot be listed as UTF-16");
    if (rc == ERROR_SUCCESS && name->find('\0') == std::string::npos) {
      // ... and it opens the key by that name.
      HKEY child = nullptr;
      if (win::RegOpenKeyExW(key, reinterpret_cast<LPCWSTR>(wide.p), 0, KEY_READ, &child) != ERROR_SUCCESS)
        broken("a key listed as UTF-16 cannot be opened by that name");
      win::RegCloseKey(child);
    }
    return true;
  }
  broken("a listed name never fits");
}

// Notices (a section nested too deeply) are expected; they name the text and say something.
void quietNotice(const char* hive, const char* text) {
  if (!hive || std::strcmp(hive, "(text)") != 0 || !text || !*text) broken("a notice without its hive or text");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  win::setRegistryNoticeSink(&quietNotice);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  HKEY root = nullptr;
  if (win::registryOpenText(text, size, &root) != ERROR_SUCCESS || !root) broken("the text cannot be opened");
  std::vector<std::string> names = candidateNames(std::string_view(text, size));

  std::vector<HKEY> todo{root};
  size_t visited = 0;
  while (!todo.empty()) {
    HKEY key = todo.back();
    todo.pop_back();
    if (++visited <= kMaxKeys) {
      readValue(key, nullptr);
      for (const std::string& name : names) readValue(key, name.c_str());
      std::string sub;
      for (DWORD i = 0; subkeyName(key, i, &sub); ++i) {
        if (sub.find('\0') != std::string::npos) continue;  // not reachable by a C string
        HKEY child = nullptr;
        if (win::RegOpenKeyExA(key, sub.c_str(), 0, KEY_READ, &child) != ERROR_SUCCESS)
          broken("a listed key cannot be opened");
        todo.push_back(child);
      }
    }
    if (win::RegCloseKey(key) != ERROR_SUCCESS) broken("an open key cannot be closed");
  }
  return 0;
}
