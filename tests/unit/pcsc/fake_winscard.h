// Link-seam fake of the WinSCard stand-in: defines win::SCard* in place of the real one and records the
// calls of the slot driver.
#pragma once
#include <cstdint>
#include <vector>

#include "kovra/win32.h"

namespace fakescard {
struct State {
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
};
State& state();
void reset();
}  // namespace fakescard
