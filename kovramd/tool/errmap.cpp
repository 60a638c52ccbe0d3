// Maps of Win32, CryptoAPI and PC/SC failure codes to the internal result codes.
#include "tool/tool.h"

// Translates system failure codes into RC_ results with two switches, in which unlisted codes
// become RC_IO. The two toolMap functions are pure lookups. mapWin32Error and mapSCardError first
// record a non-zero code as the thread's last error, so the exact code outlives the coarser
// result.
int32_t toolMapWin32Error(int32_t code) {
  // Codes with the top bit set arrive as negative numbers; the cast makes them match the unsigned
  // labels, as -2147024891 matches 0x80070005.
  switch (static_cast<uint32_t>(code)) {
    case 0: return RC_OK;
    case 2: case 3: case 1168: case 0x80092004u: return RC_NOT_FOUND;
    case 5: case 0x80070005u: return RC_ACCESS_DENIED;
    case 8: case 14: case 0x8007000Eu: return RC_NO_MEMORY;
    case 13: case 0x80091005u: return RC_BAD_DATA;
    case 21: case 170: return RC_BUSY;
    case 80: case 183: case 0x80092005u: return RC_EXISTS;
    case 86: return RC_WRONG_PIN;
    case 87: case 0x80070057u: return RC_BAD_ARGUMENT;
    case 122: case 234: case 0x80092001u: return RC_BAD_LENGTH;
    case 145: return RC_DIR_NOT_EMPTY;
    case 259: return RC_NO_MORE_ITEMS;
    case 1306: return RC_REVISION_MISMATCH;
    case 1330: return RC_PIN_EXPIRED;
    case 0x80091002u: return RC_WRONG_TYPE;
    default: return RC_IO;
  }
}

int32_t toolMapScardError(int32_t code) {
  switch (static_cast<uint32_t>(code)) {
    case 0: return RC_OK;
    case 0x8010000Cu: case 0x80100012u: case 0x8010001Du: case 0x8010001Eu: case 0x8010002Eu:
    // These two lie outside the 0x801000xx range of the other cases; toolMapWin32Error would turn
    // both into RC_IO.
    case 1112: case 1167:
      return RC_NO_CARD;
    case 0x80100002u: case 0x8010006Eu: return RC_CANCELLED;
    case 0x80100003u: case 0x80100004u: case 0x80100009u: case 0x80100011u: return RC_BAD_ARGUMENT;
    case 0x80100006u: return RC_NO_MEMORY;
    case 0x80100008u: return RC_BAD_LENGTH;
    case 0x8010000Au: case 0x8010000Bu: case 0x80100010u: case 0x80100013u: case 0x8010002Fu:
    case 0x80100066u: case 0x80100067u: case 0x80100068u:
      return RC_COMM_ERROR;
    case 0x8010000Du: case 0x8010000Fu: case 0x80100065u: return RC_UNKNOWN_CARD;
    case 0x80100017u: return RC_READER_UNAVAILABLE;
    case 0x80100022u: return RC_NOT_SUPPORTED;
    case 0x80100069u: return RC_CARD_REMOVED;
    default: return RC_IO;
  }
}

int32_t mapWin32Error(int32_t code) {
  // Success is not recorded, so an earlier error of the thread stays in place.
  if (code != 0) threadSetLastError(ERR_KIND_SYSTEM, code);
  return toolMapWin32Error(code);
}

int32_t mapSCardError(int32_t code) {
  if (code != 0) threadSetLastError(ERR_KIND_SYSTEM, code);
  return toolMapScardError(code);
}
