// Read-only registry over .reg hive files.
//
// Hive files may hold secrets (a root-only drop-in with a key), so everything that holds file text or
// value data lives in SecureBytes / SecureUtf16, which are wiped when released, and the few stack
// temporaries that hold a decoded byte are wiped explicitly. Key and value names use ordinary strings.
#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/secure_buffer.h"
#include "platform/utf16.h"
#include "platform/win.h"

namespace win {
namespace {
// Larger files are not hives; they are skipped rather than read without bound.
constexpr off_t kMaxHiveBytes = 8 << 20;
constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

// Deepest key path a section may name, in levels below the root (the registry's own limit). It also
// bounds the recursion of a snapshot's teardown.
constexpr size_t kMaxKeyDepth = 512;

std::atomic<uint64_t> g_parseCount{0};

void stderrNotice(const char* hivePath, const char* text) {
  std::fprintf(stderr, "kovra registry: %s: %s\n", hivePath, text);
}

std::atomic<RegistryNoticeSink> g_noticeSink{&stderrNotice};

char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerChar(c);
  return out;
}

std::string_view textOf(const SecureBytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void append(SecureBytes* out, std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  out->insert(out->end(), p, p + text.size());
}

struct Value {
  DWORD type = REG_NONE;
  SecureBytes bytes;  // REG_SZ: UTF-8 text without NUL; REG_DWORD: 4 bytes little-endian; REG_BINARY: as is
};

struct Key {
  std::string name;  // as first written
  std::map<std::string, std::unique_ptr<Key>> subkeys;  // by lower-case name
  std::map<std::string, Value> values;                  // by lower-case name ("" is the unnamed value)
};

// ---- parser ----

// Wipes a stack temporary that holds (part of) a decoded value on every way out of its scope.
struct WipeOnExit {
  void* data;
  size_t size;
  ~WipeOnExit() { explicit_bzero(data, size); }
};

std::string_view trimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

std::string_view trimRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r')) --n;
  return s.substr(0, n);
}

// `prefix` is lower case. Compared in place: the text may be secret and is not copied.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lowerChar(s[i]) != prefix[i]) return false;
  }
  return true;
}

// `needle` is lower case; compared in place like startsWithNoCase.
bool containsNoCase(std::string_view s, std::string_view needle) {
  for (size_t i = 0; i + needle.size() <= s.size(); ++i) {
    if (startsWithNoCase(s.substr(i), needle)) return true;
  }
  return false;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A quoted string at s[0] == '"' with the escapes \\ and \" (another backslash pair is kept as it is).
// On success `rest` is what follows the closing quote.
bool parseQuoted(std::string_view s, SecureBytes* out, std::string_view* rest) {
  if (s.empty() || s[0] != '"') return false;
  out->clear();
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      *rest = s.substr(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < s.size()) {
      const char next = s[i + 1];
      if (next == '\\' || next == '"') {
        out->push_back(static_cast<uint8_t>(next));
        ++i;
        continue;
      }
    }
    out->push_back(static_cast<uint8_t>(c));
  }
  return false;
}

bool parseDword(std::string_view s, Value* value) {
  s = trimRight(s);
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  const WipeOnExit wipeV{&v, sizeof v};
  for (char c : s) {
    const int d = hexDigit(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  value->type = REG_DWORD;
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  value->bytes.assign(p, p + 4);  // little-endian host
  return true;
}

bool parseHex(std::string_view s, Value* value) {
  SecureBytes bytes;
  s = trimRight(s);
  bytes.reserve(s.size() / 3 + 1);  // "xx," per byte: room for the common layout without growing
  int v = 0;
  const WipeOnExit wipeV{&v, sizeof v};
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ',') ++i;
    std::string_view token = trimRight(s.substr(start, i - start));
    if (token.empty() || token.size() > 2) return false;
    v = 0;
    for (char c : token) {
      const int d = hexDigit(c);
      if (d < 0) return false;
      v = (v << 4) | d;
    }
    bytes.push_back(static_cast<uint8_t>(v));
    if (i < s.size()) {
      ++i;  // the comma
      if (i == s.size()) return false;  // a trailing comma without a byte
    }
  }
  value->type = REG_BINARY;
  value->bytes = std::move(bytes);
  return true;
}

class HiveParser {
 public:
  HiveParser(Key* root, std::string_view rootName, const std::string& path)
      : root_(root), rootName_(lower(rootName)), path_(path) {}

  void parse(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      lines.push_back(trimRight(text.substr(pos, end - pos)));
      pos = end + 1;
    }
    if (lines.empty() || trimLeft(lines[0]) != kHeader) return;  // not a hive file: nothing from it
    current_ = nullptr;
    SecureBytes line;  // reused: it keeps its capacity from line to line
    for (size_t i = 1; i < lines.size(); ++i) {
      line.clear();
      append(&line, trimLeft(lines[i]));
      // A hex list continues on the next line after a trailing backslash. Whether the line is one is
      // decided once from its first line, so that joining stays linear however many lines follow.
      if (!line.empty() && line.back() == '\\' && isHexLine(textOf(line))) {
        while (!line.empty() && line.back() == '\\' && i + 1 < lines.size()) {
          line.pop_back();
          append(&line, trimLeft(lines[++i]));
        }
      }
      lineNumber_ = i + 1;
      parseLine(textOf(line));
    }
  }

 private:
  static bool isHexLine(std::string_view line) { return containsNoCase(line, "hex:"); }

  void parseLine(std::string_view line) {
    if (line.empty() || line[0] == ';') return;
    if (line[0] == '[') {
      section(line);
      return;
    }
    if (current_ == nullptr) return;
    SecureBytes name;
    std::string_view rest;
    if (line[0] == '@') {
      rest = line.substr(1);
    } else if (!parseQuoted(line, &name, &rest)) {
      return;
    }
    rest = trimLeft(rest);
    if (rest.empty() || rest[0] != '=') return;
    rest = trimLeft(rest.substr(1));
    Value value;
    if (!rest.empty() && rest[0] == '"') {
      SecureBytes text;
      std::string_view after;
      if (!parseQuoted(rest, &text, &after) || !trimRight(after).empty()) return;
      const std::string_view chars = textOf(text);
      if (!utf8Valid(chars.data(), chars.size()) || chars.find('\0') != std::string_view::npos) return;
      value.type = REG_SZ;
      value.bytes = std::move(text);
    } else if (startsWithNoCase(rest, "dword:")) {
      if (!parseDword(rest.substr(6), &value)) return;
    } else if (startsWithNoCase(rest, "hex:")) {
      if (!parseHex(rest.substr(4), &value)) return;
    } else {
      return;  // another type or a deletion: not supported, skipped
    }
    current_->values[lower(textOf(name))] = std::move(value);
  }

  void section(std::string_view line) {
    current_ = nullptr;
    const size_t close = line.rfind(']');
    if (close == std::string_view::npos || !trimLeft(line.substr(close + 1)).empty()) return;
    std::string_view path = line.substr(1, close - 1);
    std::vector<std::string_view> parts;
    size_t pos = 0;
    while (true) {
      const size_t sep = path.find('\\', pos);
      parts.push_back(path.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos));
      if (sep == std::string_view::npos) break;
      if (parts.size() > kMaxKeyDepth) {  // the root and 512 levels are in: one more is too deep
        if (!parts.empty() && lower(parts[0]) == rootName_) tooDeep();
        return;
      }
      pos = sep + 1;
    }
    if (parts.empty() || lower(parts[0]) != rootName_) return;  // another root (or "[-...]" deletion)
    for (std::string_view part : parts) {
      if (part.empty()) return;
    }
    Key* key = root_;
    for (size_t i = 1; i < parts.size(); ++i) {
      auto& slot = key->subkeys[lower(parts[i])];
      if (!slot) {
        slot = std::make_unique<Key>();
        slot->name = std::string(parts[i]);
      }
      key = slot.get();
    }
    current_ = key;
  }

  void tooDeep() const {
    char text[96];
    std::snprintf(text, sizeof text, "line %zu: key path deeper than %zu levels, section skipped", lineNumber_,
                  kMaxKeyDepth);
    g_noticeSink.load()(path_.c_str(), text);
  }

  Key* root_;
  std::string rootName_;
  const std::string& path_;
  size_t lineNumber_ = 0;
  Key* current_ = nullptr;
};

// ---- hive files and snapshots ----

struct Stamp {
  std::string path;
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  mode_t mode = 0;
  uid_t uid = 0;

  bool operator==(const Stamp&) const = default;
};

Stamp stampOf(const std::string& path, const struct stat* st) {
  Stamp s;
  s.path = path;
  if (st != nullptr) {
    s.present = true;
    s.dev = st->st_dev;
    s.ino = st->st_ino;
    s.size = st->st_size;
    s.mtimeNs = static_cast<int64_t>(st->st_mtim.tv_sec) * 1000000000LL + st->st_mtim.tv_nsec;
    s.mode = st->st_mode;
    s.uid = st->st_uid;
  }
  return s;
}

Stamp statStamp(const std::string& path) {
  struct stat st {};
  return stampOf(path, stat(path.c_str(), &st) == 0 ? &st : nullptr);
}

struct Snapshot {
  Key root;
  std::vector<Stamp> files;  // the main file, then the drop-ins in name order
  Stamp folder;              // the drop-in folder (machine hive only)
  bool hasFolder = false;
  uid_t euid = 0;            // what is trusted and readable depends on who reads
};

// Read a hive file if it may be trusted; its stamp is taken from the open file.
void readHive(const std::string& path, Key* root, std::string_view rootName, Stamp* stamp) {
  *stamp = statStamp(path);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;  // missing: empty; unreadable: skipped
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return;
  }
  *stamp = stampOf(path, &st);
  const bool trusted = S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
                       (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size <= kMaxHiveBytes;
  if (!trusted) {
    close(fd);
    return;
  }
  SecureBytes text(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  text.resize(done);
  g_parseCount.fetch_add(1, std::memory_order_relaxed);
  HiveParser(root, rootName, path).parse(textOf(text));
}

// The drop-in folder of a machine hive: "x.reg" gives "x.d", another name gets ".d" appended.
std::string dropInFolder(const std::string& hive) {
  const size_t slash = hive.rfind('/');
  const std::string base = hive.substr(slash == std::string::npos ? 0 : slash + 1);
  if (base.size() > 4 && base.compare(base.size() - 4, 4, ".reg") == 0) return hive.substr(0, hive.size() - 4) + ".d";
  return hive + ".d";
}

std::vector<std::string> dropInFiles(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.' || name.size() <= 4 || name.compare(name.size() - 4, 4, ".reg") != 0) {
      continue;
    }
    names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (std::string& name : names) name = folder + "/" + name;
  return names;
}

std::string machineHivePath() {
  const char* configured = getEnv("KOVRA_MACHINE_HIVE");
  return configured != nullptr && *configured != '\0' ? configured : "/etc/kovra/machine.reg";
}

std::string userHivePath() {
  const char* configured = getEnv("KOVRA_USER_HIVE");
  if (configured != nullptr && *configured != '\0') return configured;
  const char* xdg = getEnv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/kovra/user.reg";
  const char* home = getEnv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/kovra/user.reg";
  return std::string();
}

struct Hive {
  Hive(const char* name, bool isMachine) : rootName(name), machine(isMachine) {}
  const char* rootName;
  bool machine;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  std::shared_ptr<const Snapshot> current;
};

bool fresh(const Snapshot& snap, const std::string& mainPath, bool machine) {
  if (snap.euid != geteuid()) return false;
  if (snap.files.empty() || snap.files[0].path != mainPath || !(statStamp(mainPath) == snap.files[0])) return false;
  if (!machine) return true;
  if (snap.folder.path != dropInFolder(mainPath) || !(statStamp(snap.folder.path) == snap.folder)) return false;
  for (size_t i = 1; i < snap.files.size(); ++i) {
    if (!(statStamp(snap.files[i].path) == snap.files[i])) return false;
  }
  return true;
}

std::shared_ptr<const Snapshot> load(Hive* hive) {
  const std::string mainPath = hive->machine ? machineHivePath() : userHivePath();
  pthread_mutex_lock(&hive->lock);
  std::shared_ptr<const Snapshot> snap = hive->current;
  if (!snap || !fresh(*snap, mainPath, hive->machine)) {
    auto next = std::make_shared<Snapshot>();
    next->root.name = hive->rootName;
    next->euid = geteuid();
    Stamp stamp;
    if (!mainPath.empty()) {
      readHive(mainPath, &next->root, hive->rootName, &stamp);
    } else {
      stamp.path = mainPath;
    }
    next->files.push_back(stamp);
    if (hive->machine) {
      const std::string folder = dropInFolder(mainPath);
      // The folder is stamped before it is listed, so an entry added meanwhile shows as a change next time.
      next->folder = statStamp(folder);
      next->hasFolder = true;
      for (const std::string& file : dropInFiles(folder)) {
        readHive(file, &next->root, hive->rootName, &stamp);
        next->files.push_back(stamp);
      }
    }
    hive->current = next;
    snap = std::move(next);
  }
  pthread_mutex_unlock(&hive->lock);
  return snap;
}

Hive* machineHive() {
  static Hive* hive = new Hive("HKEY_LOCAL_MACHINE", true);
  return hive;
}

Hive* userHive() {
  static Hive* hive = new Hive("HKEY_CURRENT_USER", false);
  return hive;
}

// ---- key handles ----

struct OpenKey {
  std::shared_ptr<const Snapshot> snapshot;
  const Key* key;
};

struct Handles {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  std::set<OpenKey*> live;
};

Handles* handles() {
  static Handles* h = new Handles;
  return h;
}

// What a key argument names: a fresh root of a known hive, or an open key (which keeps its snapshot).
bool resolveKey(HKEY key, std::shared_ptr<const Snapshot>* snap, const Key** node, LONG* error) {
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) {
    *snap = load(key == HKEY_LOCAL_MACHINE ? machineHive() : userHive());
    *node = &(*snap)->root;
    return true;
  }
  if (key == HKEY_CLASSES_ROOT || key == HKEY_USERS) {
    *error = ERROR_FILE_NOT_FOUND;
    return false;
  }
  Handles* h = handles();
  pthread_mutex_lock(&h->lock);
  auto* open = reinterpret_cast<OpenKey*>(key);
  const bool known = h->live.count(open) != 0;
  if (known) {
    *snap = open->snapshot;
    *node = open->key;
  }
  pthread_mutex_unlock(&h->lock);
  if (!known) *error = ERROR_INVALID_HANDLE;
  return known;
}

// A new handle on `node` of `snap`.
LONG handleOf(std::shared_ptr<const Snapshot> snap, const Key* node, HKEY* result) {
  auto* open = new (std::nothrow) OpenKey{std::move(snap), node};
  if (open == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  Handles* h = handles();
  pthread_mutex_lock(&h->lock);
  h->live.insert(open);
  pthread_mutex_unlock(&h->lock);
  *result = reinterpret_cast<HKEY>(open);
  return ERROR_SUCCESS;
}

constexpr DWORD kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC |
                               WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

LONG openKey(HKEY key, const char* subKey, DWORD samDesired, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if ((samDesired & kWriteRights) != 0) return ERROR_ACCESS_DENIED;
  std::shared_ptr<const Snapshot> snap;
  const Key* node = nullptr;
  LONG error = ERROR_SUCCESS;
  if (!resolveKey(key, &snap, &node, &error)) return error;
  std::string_view path = subKey == nullptr ? std::string_view() : std::string_view(subKey);
  size_t pos = 0;
  while (pos < path.size()) {
    size_t sep = path.find('\\', pos);
    if (sep == std::string_view::npos) sep = path.size();
    const std::string_view part = path.substr(pos, sep - pos);
    pos = sep + 1;
    if (part.empty()) continue;  // tolerate a leading, doubled or trailing backslash
    auto it = node->subkeys.find(lower(part));
    if (it == node->subkeys.end()) return ERROR_FILE_NOT_FOUND;
    node = it->second.get();
  }
  return handleOf(std::move(snap), node, result);
}

LONG queryValue(HKEY key, const char* name, bool wide, LPDWORD reserved, LPDWORD type, LPBYTE data,
                LPDWORD dataSize) {
  if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<const Snapshot> snap;
  const Key* node = nullptr;
  LONG error = ERROR_SUCCESS;
  if (!resolveKey(key, &snap, &node, &error)) return error;
  auto it = node->values.find(lower(name == nullptr ? "" : name));
  if (it == node->values.end()) return ERROR_FILE_NOT_FOUND;
  const Value& value = it->second;
  // What is returned: `source` (the stored bytes, or their UTF-16 form), then a NUL byte for REG_SZ
  // from the A call. Copied straight into `data`; only the UTF-16 form needs a buffer of its own.
  const void* source = value.bytes.data();
  size_t sourceBytes = value.bytes.size();
  size_t total = sourceBytes;
  SecureUtf16 wideText;
  if (value.type == REG_SZ) {
    if (wide) {
      const std::string_view chars = textOf(value.bytes);
      wideText.reserve(chars.size() + 1);
      utf8ToUtf16(chars.data(), chars.size(), &wideText);  // validated when parsed
      wideText.push_back(u'\0');
      source = wideText.data();
      sourceBytes = total = wideText.size() * sizeof(char16_t);
    } else {
      total = sourceBytes + 1;
    }
  }
  if (type != nullptr) *type = value.type;
  const auto size = static_cast<DWORD>(total);
  if (data != nullptr) {
    if (*dataSize < size) {
      *dataSize = size;
      return ERROR_MORE_DATA;
    }
    if (sourceBytes != 0) memcpy(data, source, sourceBytes);
    if (total > sourceBytes) data[sourceBytes] = 0;
  }
  if (dataSize != nullptr) *dataSize = size;
  return ERROR_SUCCESS;
}

// The name of subkey `index`, or an error.
LONG subkeyName(HKEY key, DWORD index, LPDWORD reserved, std::string* name) {
  if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<const Snapshot> snap;
  const Key* node = nullptr;
  LONG error = ERROR_SUCCESS;
  if (!resolveKey(key, &snap, &node, &error)) return error;
  if (index >= node->subkeys.size()) return ERROR_NO_MORE_ITEMS;
  auto it = node->subkeys.begin();
  std::advance(it, index);
  *name = it->second->name;
  return ERROR_SUCCESS;
}
}  // namespace

LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD /*options*/, DWORD samDesired, HKEY* result) {
  return openKey(key, subKey, samDesired, result);
}

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD /*options*/, DWORD samDesired, HKEY* result) {
  if (result != nullptr) *result = nullptr;
  std::string name;
  if (subKey != nullptr && !utf16ToUtf8(subKey, &name)) return result == nullptr ? ERROR_INVALID_PARAMETER
                                                                                 : ERROR_FILE_NOT_FOUND;
  return openKey(key, subKey == nullptr ? nullptr : name.c_str(), samDesired, result);
}

LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD dataSize) {
  return queryValue(key, valueName, false, reserved, type, data, dataSize);
}

LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD dataSize) {
  std::string name;
  if (valueName != nullptr && !utf16ToUtf8(valueName, &name)) return ERROR_FILE_NOT_FOUND;
  return queryValue(key, valueName == nullptr ? nullptr : name.c_str(), true, reserved, type, data, dataSize);
}

LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameChars, LPDWORD reserved, LPSTR className,
                   LPDWORD classChars, FILETIME* lastWriteTime) {
  if (name == nullptr || nameChars == nullptr) return ERROR_INVALID_PARAMETER;
  std::string text;
  const LONG rc = subkeyName(key, index, reserved, &text);
  if (rc != ERROR_SUCCESS) return rc;
  if (text.size() + 1 > *nameChars) return ERROR_MORE_DATA;
  memcpy(name, text.c_str(), text.size() + 1);
  *nameChars = static_cast<DWORD>(text.size());
  if (className != nullptr && classChars != nullptr && *classChars > 0) {
    className[0] = '\0';
    *classChars = 0;
  }
  if (lastWriteTime != nullptr) *lastWriteTime = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD reserved, LPWSTR className,
                   LPDWORD classChars, FILETIME* lastWriteTime) {
  if (name == nullptr || nameChars == nullptr) return ERROR_INVALID_PARAMETER;
  std::string text;
  const LONG rc = subkeyName(key, index, reserved, &text);
  if (rc != ERROR_SUCCESS) return rc;
  std::u16string wide;
  if (!utf8ToUtf16(text.data(), text.size(), &wide)) return ERROR_INVALID_DATA;
  if (wide.size() + 1 > *nameChars) return ERROR_MORE_DATA;
  memcpy(name, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  *nameChars = static_cast<DWORD>(wide.size());
  if (className != nullptr && classChars != nullptr && *classChars > 0) {
    className[0] = u'\0';
    *classChars = 0;
  }
  if (lastWriteTime != nullptr) *lastWriteTime = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT || key == HKEY_USERS) {
    return ERROR_SUCCESS;
  }
  Handles* h = handles();
  auto* open = reinterpret_cast<OpenKey*>(key);
  pthread_mutex_lock(&h->lock);
  const bool known = h->live.erase(open) != 0;
  pthread_mutex_unlock(&h->lock);
  if (!known) return ERROR_INVALID_HANDLE;
  delete open;
  return ERROR_SUCCESS;
}

RegistryNoticeSink setRegistryNoticeSink(RegistryNoticeSink sink) {
  return g_noticeSink.exchange(sink != nullptr ? sink : &stderrNotice);
}

uint64_t registryParseCount() { return g_parseCount.load(std::memory_order_relaxed); }

LONG registryOpenText(const char* text, size_t length, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (text == nullptr && length != 0) return ERROR_INVALID_PARAMETER;
  auto snap = std::make_shared<Snapshot>();
  snap->root.name = machineHive()->rootName;
  snap->euid = geteuid();
  const std::string source = "(text)";  // what a notice about the text names
  HiveParser(&snap->root, snap->root.name, source).parse(std::string_view(text == nullptr ? "" : text, length));
  const Key* root = &snap->root;
  return handleOf(std::move(snap), root, result);
}
}  // namespace win
