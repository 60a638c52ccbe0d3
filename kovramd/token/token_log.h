// The log record of one token-layer routine: the arguments by name, execute(), the body (results logged
// by name), leave(result). A way out before execute() still emits the record first.
#pragma once
#include <cstdint>

#include "tool/log.h"

struct TokenCall {
  void* log;
  bool executed = false;
  explicit TokenCall(const char* function, const char* module = "JavaAppletToken")
      : log(logEnterFunction(module, function, LOG_CAT_TOKEN)) {}
  TokenCall(const TokenCall&) = delete;
  TokenCall& operator=(const TokenCall&) = delete;
  void execute() {
    if (executed) return;
    executed = true;
    logEnterFunctionExecute(log);
  }
  int32_t leave(int32_t rc) {
    if (log) {
      execute();
      logLeaveFunction(log, rc);
    }
    log = nullptr;
    return rc;
  }
  ~TokenCall() { leave(0); }
};
