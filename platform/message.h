// The system's message table (FormatMessageA): short texts of our own for the PC/SC codes
// 0x80100001-0x8010006F and the Win32 codes the card-module interface returns.
#pragma once
#include "kovra/win32.h"

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define ERROR_MR_MID_NOT_FOUND 317L

namespace win {
// FORMAT_MESSAGE_FROM_SYSTEM: copies the text for `messageId` (no line end) with its NUL into
// `buffer` and returns its length. Only the system table is served, in one language (any
// `languageId`); inserts are never expanded (`arguments` is ignored). 0 and ERROR_MR_MID_NOT_FOUND
// (317) for a code without text; 0 and ERROR_INSUFFICIENT_BUFFER (122) when text and NUL do not fit
// (nothing written); 0 and ERROR_INVALID_PARAMETER (87) for other flags, a null buffer or size 0.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     void* arguments);

// The table's text for a code, or null (for the tests and for callers that want no copy).
const char* systemMessageText(DWORD messageId);
}  // namespace win
