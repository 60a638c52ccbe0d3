// Link-seam fake of the WinSCard stand-in: defines win::SCard* in place of the real one (the card
// database, a translation unit of its own, stays real). It records the transport's transmits and
// control calls, and serves named readers with an ATR, a card that can be pulled and put back,
// contexts and handles that are counted, and results to force.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kovra/win32.h"

namespace fakescard {
struct Reader {
  std::string name;
  std::vector<uint8_t> atr;
  bool present = true;
  bool exclusive = false;  // another process holds the card exclusively
  uint32_t events = 0;     // the event counter (high 16 bits of the event state)
};

struct Handle {
  std::string reader;
  bool removed = false;  // the card left since the connection (stays so after re-insertion)
};

struct State {
  // Transmit and control (the slot driver's tests).
  LONG transmitResult = 0;
  std::vector<uint8_t> answer = {0x90, 0x00};
  SCARDHANDLE lastCard = 0;
  const void* sendBuffer = nullptr;
  const void* recvBuffer = nullptr;
  std::vector<uint8_t> sent;
  DWORD capacity = 0;
  int transmits = 0;
  LONG controlResult = 0;
  DWORD controlCode = 0;
  DWORD controlReturned = 0;  // bytes the control call claims
  DWORD controlCapacity = 0;
  int controls = 0;

  // Readers and connections. Without `service` every resource-manager call answers
  // SCARD_E_NO_SERVICE.
  bool service = false;
  std::vector<Reader> readers;
  std::map<SCARDHANDLE, Handle> handles;
  SCARDHANDLE nextHandle = 0x1000;
  SCARDCONTEXT nextContext = 0x100;
  int contextsEstablished = 0;
  int contextsReleased = 0;
  int connects = 0;
  int disconnects = 0;
  DWORD lastDisposition = 0xFFFFFFFFu;
  // Forced results: SCardConnectA, SCardGetAttrib; SCardStatusA (0: as the reader is) and, when
  // `statusForced`, the state and reader name it reports on success.
  LONG connectResult = 0;
  LONG getAttribResult = 0;
  LONG statusResult = 0;
  bool statusForced = false;
  DWORD statusState = 0;
  std::string statusReader;
  // Calls by name, in order (the resource-manager calls only).
  std::vector<std::string> calls;
};
State& state();
void reset();
// A reader with a card of that ATR (present) or without one.
void addReader(const std::string& name, const std::vector<uint8_t>& atr, bool present = true);
// Takes the card out (its handles then answer SCARD_W_REMOVED_CARD) or puts it back.
void pull(const std::string& reader);
void insert(const std::string& reader);
}  // namespace fakescard
