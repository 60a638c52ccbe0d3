// The message table of the FormatMessageA stand-in.
#include "platform/message.h"

#include <cstring>

#include "platform/win.h"

namespace win {
namespace {
// Turns a numeric system or smart card error code into a fixed English sentence. FormatMessageA
// checks its arguments, asks systemMessageText for the text, checks that it fits and copies it
// with its NUL into the caller's buffer. The table is constant and nothing is allocated, so
// concurrent calls need no lock. A failure in FormatMessageA returns 0 with the last error set,
// whereas systemMessageText only returns null and leaves the last error alone.
struct Message {
  DWORD id;
  const char* text;
};

// Rows may stand in any order, but the first match wins, so a second row with the same id would
// never be reached. The smart card ids have a gap: 0x80100034 is followed by 0x80100065, and an id
// between them, such as 0x80100040, has no text. Codes set elsewhere in the platform layer, such
// as ERROR_GEN_FAILURE, are not listed either, so callers need a fall-back for them. The texts
// hold no insert markers and no trailing line break; keep new rows that way, because
// FormatMessageA copies them unchanged.
constexpr Message kMessages[] = {
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory is available to complete this operation."},
    {ERROR_BAD_LENGTH, "The program issued a command but the command length is incorrect."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_REVISION_MISMATCH, "Indicates two revision levels are incompatible."},
    {ERROR_PASSWORD_RESTRICTION, "The password does not meet the password policy requirements."},
    {ERROR_PASSWORD_EXPIRED, "The password has expired."},
    {0x80100001u, "An internal consistency check failed."},
    {0x80100002u, "The action was cancelled by an SCardCancel request."},
    {0x80100003u, "The supplied handle was invalid."},
    {0x80100004u, "One or more of the supplied parameters could not be properly interpreted."},
    {0x80100005u, "Registry startup information is missing or invalid."},
    {0x80100006u, "Not enough memory available to complete this command."},
    {0x80100007u, "An internal consistency timer has expired."},
    {0x80100008u, "The data buffer to receive returned data is too small for the returned data."},
    {0x80100009u, "The specified reader name is not recognized."},
    {0x8010000Au, "The user-specified timeout value has expired."},
    {0x8010000Bu, "The smart card cannot be accessed because of other connections outstanding."},
    {0x8010000Cu, "The operation requires a smart card, but no smart card is currently in the device."},
    {0x8010000Du, "The specified smart card name is not recognized."},
    {0x8010000Eu, "The system could not dispose of the media in the requested manner."},
    {0x8010000Fu, "The requested protocols are incompatible with the protocol currently in use with the smart card."},
    {0x80100010u, "The reader or smart card is not ready to accept commands."},
    {0x80100011u, "One or more of the supplied parameters values could not be properly interpreted."},
    {0x80100012u, "The action was cancelled by the system, presumably to log off or shut down."},
    {0x80100013u, "An internal communications error has been detected."},
    {0x80100014u, "An internal error has been detected, but the source is unknown."},
    {0x80100015u, "An ATR obtained from the registry is not a valid ATR string."},
    {0x80100016u, "An attempt was made to end a non-existent transaction."},
    {0x80100017u, "The specified reader is not currently available for use."},
    {0x80100018u, "The operation has been aborted to allow the server application to exit."},
    {0x80100019u, "The PCI Receive buffer was too small."},
    {0x8010001Au, "The reader driver does not meet minimal requirements for support."},
    {0x8010001Bu, "The reader driver did not produce a unique reader name."},
    {0x8010001Cu, "The smart card does not meet minimal requirements for support."},
    {0x8010001Du, "The smart card resource manager is not running."},
    {0x8010001Eu, "The smart card resource manager has shut down."},
    {0x8010001Fu, "An unexpected card error has occurred."},
    {0x80100020u, "No primary provider can be found for the smart card."},
    {0x80100021u, "The requested order of object creation is not supported."},
    {0x80100022u, "This smart card does not support the requested feature."},
    {0x80100023u, "The identified directory does not exist in the smart card."},
    {0x80100024u, "The identified file does not exist in the smart card."},
    {0x80100025u, "The supplied path does not represent a smart card directory."},
    {0x80100026u, "The supplied path does not represent a smart card file."},
    {0x80100027u, "Access is denied to this file."},
    {0x80100028u, "The smart card does not have enough memory to store the information."},
    {0x80100029u, "There was an error trying to set the smart card file object pointer."},
    {0x8010002Au, "The supplied PIN is incorrect."},
    {0x8010002Bu, "An unrecognized error code was returned from a layered component."},
    {0x8010002Cu, "The requested certificate does not exist."},
    {0x8010002Du, "The requested certificate could not be obtained."},
    {0x8010002Eu, "Cannot find a smart card reader."},
    {0x8010002Fu, "A communications error with the smart card has been detected. Retry the operation."},
    {0x80100030u, "The requested key container does not exist on the smart card."},
    {0x80100031u, "The smart card resource manager is too busy to complete this operation."},
    {0x80100032u, "The smart card PIN cache has expired."},
    {0x80100033u, "The smart card PIN cannot be cached."},
    {0x80100034u, "The smart card is read only and cannot be written to."},
    {0x80100065u, "The reader cannot communicate with the smart card, due to ATR configuration conflicts."},
    {0x80100066u, "The smart card is not responding to a reset."},
    {0x80100067u, "Power has been removed from the smart card, so that further communication is not possible."},
    {0x80100068u, "The smart card has been reset, so any shared state information is invalid."},
    {0x80100069u, "The smart card has been removed, so that further communication is not possible."},
    {0x8010006Au, "Access was denied because of a security violation."},
    {0x8010006Bu, "The card cannot be accessed because the wrong PIN was presented."},
    {0x8010006Cu, "The card cannot be accessed because the maximum number of PIN entry attempts has been reached."},
    {0x8010006Du, "The end of the smart card file has been reached."},
    {0x8010006Eu, "The action was cancelled by the user."},
    {0x8010006Fu, "No PIN was presented to the smart card."},
};
}  // namespace

// The result points at a string literal: it stays valid for the life of the process and must be
// neither freed nor written to. Null means that the id has no row, so check it before use.
const char* systemMessageText(DWORD messageId) {
  // A linear scan that compares the whole 32-bit id; it does not strip or translate a facility or
  // severity part.
  for (const Message& m : kMessages)
    if (m.id == messageId) return m.text;
  return nullptr;
}

// The source, language and arguments are ignored, so the same id gives the same English text
// whatever language is asked for.
DWORD FormatMessageA(DWORD flags, LPCVOID /*source*/, DWORD messageId, DWORD /*languageId*/, LPSTR buffer,
                     DWORD size, void* /*arguments*/) {
  // FORMAT_MESSAGE_FROM_SYSTEM is required and FORMAT_MESSAGE_IGNORE_INSERTS is the one flag that
  // may join it. Another bit, such as FORMAT_MESSAGE_ALLOCATE_BUFFER, is refused: that flag would
  // make `buffer` the address of a pointer, while the copy below treats it as the character array
  // itself.
  if ((flags & ~static_cast<DWORD>(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS)) != 0 ||
      (flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || buffer == nullptr || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* text = systemMessageText(messageId);
  if (text == nullptr) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  const size_t length = std::strlen(text);
  // The NUL counts towards the size. "The file exists." has 16 characters, so a size of 17
  // succeeds, while 16 fails with ERROR_INSUFFICIENT_BUFFER. The check comes before the copy, so a
  // short buffer is left untouched rather than given a cut text.
  if (length + 1 > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, text, length + 1);
  // The length leaves out the NUL, so the example above returns 16. No text in the table is empty,
  // which keeps 0 free to mean failure. Success does not reset the last error, so judge the call
  // by its return value.
  return static_cast<DWORD>(length);
}
}  // namespace win
