// kovra-mdhost (KOVRA_MDHOST) with the library KOVRA_MD_LIB on a reader, run in a process of its own as
// another host on the same card: its exit status and everything it printed.
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

struct HostRun {
  int status = -1;
  std::string output;
  bool has(const std::string& line) const { return output.find(line + "\n") != std::string::npos; }
  // The rest of the first line that starts with `prefix` ("" when there is none).
  std::string after(const std::string& prefix) const {
    for (size_t at = 0; at < output.size();) {
      size_t end = output.find('\n', at);
      if (end == std::string::npos) end = output.size();
      if (output.compare(at, prefix.size(), prefix) == 0) return output.substr(at + prefix.size(), end - at - prefix.size());
      at = end + 1;
    }
    return "";
  }
};

inline HostRun runMdhost(const std::string& reader, const std::string& commands) {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  const std::string line = "'" + env("KOVRA_MDHOST") + "' --lib '" + env("KOVRA_MD_LIB") + "' --reader '" + reader +
                           "' " + commands + " 2>&1";
  HostRun run;
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.output += buffer;
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}
