// Internal result codes of the library. 0 is success; PC/SC values (0x8010xxxx) pass through where a
// smart-card transport call failed; the object layer and the on-card format also return PKCS#11 values.
#pragma once
#include <cstdint>

enum : int32_t {
  RC_OK = 0,
  RC_GENERAL = (int32_t)0xFFFF0001,
  RC_IO = (int32_t)0xFFFF0002,
  RC_NOT_SUPPORTED = (int32_t)0xFFFF0003,
  RC_BAD_ARGUMENT = (int32_t)0xFFFF0004,
  RC_BAD_DATA = (int32_t)0xFFFF0005,
  RC_BAD_LENGTH = (int32_t)0xFFFF0006,
  RC_NO_MEMORY = (int32_t)0xFFFF0007,
  RC_ACCESS_DENIED = (int32_t)0xFFFF000A,
  RC_NOT_FOUND = (int32_t)0xFFFF000B,
  RC_EXISTS = (int32_t)0xFFFF000C,
  RC_NO_MORE_ITEMS = (int32_t)0xFFFF000D,
  RC_WRONG_TYPE = (int32_t)0xFFFF000E,
  RC_UNDEFINED = (int32_t)0xFFFF000F,
  RC_BAD_STATE = (int32_t)0xFFFF0010,
  RC_CARD_MEMORY = (int32_t)0xFFFF0011,
  RC_WRONG_PIN = (int32_t)0xFFFF0012,
  RC_PIN_BLOCKED = (int32_t)0xFFFF0013,
  RC_CARD_REMOVED = (int32_t)0xFFFF0014,
  RC_NO_CARD = (int32_t)0xFFFF0015,
  RC_CANCELLED = (int32_t)0xFFFF0016,
  RC_COMM_ERROR = (int32_t)0xFFFF0017,
  RC_UNKNOWN_CARD = (int32_t)0xFFFF0018,
  RC_READER_UNAVAILABLE = (int32_t)0xFFFF0019,
  RC_REVISION_MISMATCH = (int32_t)0xFFFF001A,
  RC_DIR_NOT_EMPTY = (int32_t)0xFFFF001B,
  RC_PIN_EXPIRED = (int32_t)0xFFFF001C,
  RC_BUSY = (int32_t)0xFFFF001E,
  RC_DEACTIVATED = (int32_t)0xFFFF001F,
  RC_SIMULATED_READER = (int32_t)0xFFFF0020,
};
