// Replaces the running kovra-vcard of slot kovra0 behind the private pcscd (scripts/with-pcscd) by one
// with other options, waiting until the old card is gone from the reader.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pcsc_token.h"

extern char** environ;

// The pid of the new kovra-vcard (0 on failure); `running` (0: none) is stopped first.
inline pid_t restartCard(pid_t running, const std::vector<std::string>& options) {
  if (running > 0) {
    kill(running, SIGTERM);
    // A card this process started stays a zombie until it is reaped: reaped here, it is gone at once.
    for (int i = 0; i < 100 && kill(running, 0) == 0 && waitpid(running, nullptr, WNOHANG) != running; ++i)
      usleep(50 * 1000);
    for (int i = 0; i < 100; ++i) {
      Token probe(1);
      if (!probe.connected()) break;
      usleep(50 * 1000);
    }
  }
  std::string program = std::string(KOVRA_BINARY_DIR) + "/bin/kovra-vcard";
  std::vector<std::string> args = {program, "--slot", "kovra0"};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return 0;
  return pid;
}

// The kovra-vcard scripts/with-pcscd started for kovra0 (0 when unknown).
inline pid_t runningCard() {
  const char* pid = std::getenv("KOVRA_VCARD_PID_KOVRA0");
  return pid ? static_cast<pid_t>(std::atoi(pid)) : 0;
}
