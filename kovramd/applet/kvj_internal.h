// Helpers shared by the main applet's command units.
#pragma once
#include <cstdint>

#include "applet/kvj.h"
#include "kovra/kvcrypto.h"
#include "tool/log.h"

// Three-key 3DES CBC with an 8-byte IV under one of the padding types of the crypto layer.
int32_t kvjDes3Cbc(uint32_t direction, const uint8_t* key, const uint8_t* iv, const uint8_t* in, int32_t length,
                   int32_t padding, uint8_t* out, int32_t* outLength);
// Three-key 3DES CBC-MAC, zero IV, under a padding type; the last block's 8 bytes.
int32_t kvjDes3Mac(const uint8_t* key, const uint8_t* data, int32_t length, int32_t padding, uint8_t mac[8]);

// A routine's log record under the module "javaApplet"; wipes the command record on the way out when
// asked to.
// The calling order is: the record, the arguments by name, execute(), the body, leave(result); a way out
// before execute() still emits it first, so that no record ends without it.
struct KvjCall {
  void* log;
  KvjApdu* wipe = nullptr;
  bool executed = false;
  explicit KvjCall(const char* name) : log(logEnterFunction("javaApplet", name, LOG_CAT_DEFAULT)) {}
  KvjCall(const KvjCall&) = delete;
  KvjCall& operator=(const KvjCall&) = delete;
  // Ends the argument list: the record is emitted with the arguments logged so far.
  void execute() {
    if (executed) return;
    executed = true;
    logEnterFunctionExecute(log);
  }
  int32_t leave(int32_t rc) {
    if (wipe) kvZeroMemory(wipe, sizeof *wipe);
    wipe = nullptr;
    if (log) {
      execute();
      logLeaveFunction(log, rc);
    }
    log = nullptr;
    return rc;
  }
  ~KvjCall() {
    if (wipe) kvZeroMemory(wipe, sizeof *wipe);
    if (log) {
      execute();
      logLeaveFunction(log, 0);
    }
  }
};

// Object-creation head: TLV 18 class, TLV 19 id, TLV 1A description (3 bytes).
void kvjAppendObjectHead(KvjApdu* apdu, uint8_t cls, uint8_t id, const uint8_t desc[3]);
// TLV 04 access conditions and, when given, TLV 05 secure-messaging descriptor.
void kvjAppendAccess(KvjApdu* apdu, const uint8_t* ac, const uint8_t* sm);
