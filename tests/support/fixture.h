// Test fixtures: hive files written atomically and temporary folders removed at the end.
#pragma once
#include <string>

namespace kovratest {
// The first line every hive file starts with.
inline constexpr const char* kHiveHeader = "Windows Registry Editor Version 5.00\r\n";

// kHiveHeader + "\r\n" + body.
std::string hiveText(const std::string& body);

// Write `text` to `path` atomically: a temporary file beside it (mode 0644), fsync, rename over `path`.
// A reader sees the old file or the new one, never a partial one. false on any failure (the temporary
// file is then removed).
bool writeHive(const std::string& path, const std::string& text);
// writeHive(path, hiveText(body)).
bool writeHiveBody(const std::string& path, const std::string& body);

// A fresh private folder (mkdtemp below $TMPDIR or /tmp, mode 0700), removed with its content when the
// object is destroyed. Does not follow symbolic links when removing.
class TempFolder {
 public:
  explicit TempFolder(const char* prefix = "kovra-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Sets (or, with null, unsets) an environment variable for its lifetime, then restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool hadOld_;
};

// Write a whole file (not atomically; for fixtures other than hives). false on failure.
bool writeFile(const std::string& path, const std::string& content);
// The whole content of a file, "" when it cannot be read.
std::string readFile(const std::string& path);
// Remove a file tree without following links (rm -rf). Missing is fine.
void removeTree(const std::string& path);
}  // namespace kovratest
