// Test fixtures: atomic hive writer and temporary folders.
#include "fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kovratest {
std::string hiveText(const std::string& body) { return std::string(kHiveHeader) + "\r\n" + body; }

bool writeHive(const std::string& path, const std::string& text) {
  // A path without a slash puts the temporary file in the current folder. It has to share the
  // target's folder because rename cannot cross file systems.
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A dot name that does not end in ".reg", so a drop-in folder never reads it half-written.
  std::string temp = folder + "/." + base + ".tmp" + std::to_string(getpid()) + "XXXXXX";
  // mkstemp writes the chosen name over the six trailing X characters, so `temp` then holds the
  // real path for rename and unlink.
  const int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  // mkstemp creates the file with mode 0600; fchmod sets 0644 regardless of the umask.
  bool ok = fchmod(fd, 0644) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    // An interrupted write is retried and a short one goes on from `done`. A result of 0 counts as
    // failure, so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  ok = ok && fsync(fd) == 0;
  // close stands first so that the descriptor is released even after an earlier failure.
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

bool writeHiveBody(const std::string& path, const std::string& body) { return writeHive(path, hiveText(body)); }

TempFolder::TempFolder(const char* prefix) {
  // A relative TMPDIR is ignored, so the path stays valid if the working directory changes.
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/" +
                        (prefix != nullptr ? prefix : "kovra-test") + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) abort();
  path_ = pattern;
}

TempFolder::~TempFolder() { removeTree(path_); }

std::string TempFolder::file(const std::string& name) const { return path_ + "/" + name; }

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = getenv(name);
  hadOld_ = old != nullptr;
  // Copied at once, because setenv or unsetenv may invalidate the pointer from getenv.
  if (hadOld_) old_ = old;
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (hadOld_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

bool writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes the buffer, so the stream state returned below includes late write errors.
  out.close();
  return static_cast<bool>(out);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void removeTree(const std::string& path) {
  std::error_code ignored;
  // remove_all does not follow symbolic links; restore write access to folders made read-only.
  std::filesystem::path root(path);
  if (std::filesystem::is_directory(std::filesystem::symlink_status(root, ignored))) {
    for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      // chmod follows links, so links are skipped to leave their targets alone. The iterator
      // enters a folder only on the next increment, after its mode has been restored.
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) chmod(it->path().c_str(), 0700);
    }
  }
  std::filesystem::remove_all(root, ignored);
}
}  // namespace kovratest
