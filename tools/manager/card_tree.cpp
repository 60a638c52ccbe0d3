// Texts of the card tree and of the status lines.
#include "card_tree.h"

#include <cstdio>
#include <cstring>

#include "platform/message.h"

namespace {
// Builds the strings that the card tree, the status lines and the error box show, from values the
// caller has already fetched. The functions share no changing state and may run in any order; file
// and container texts both start with a name column filled by padTo. Roles are turned into text by
// PinRoleText and back by PinRoleFromText, so the two have to change together. CardErrorText picks
// between the system's messages and the PIN policy table by the range of the code.
constexpr int kNameColumn = 20;

QByteArray padTo(const QByteArray& text, int width) {
  QByteArray out = text;
  if (out.size() < width) out.append(QByteArray(width - out.size(), ' '));
  return out;
}
}  // namespace

const char* AccessConditionText(DWORD accessCondition) {
  switch (accessCondition) {
    case EveryoneReadUserWriteAc: return "Everyone Read & User Write";
    case UserWriteExecuteAc: return "User Write & Execute";
    case EveryoneReadAdminWriteAc: return "Everyone Read & Admin Write";
    case UserReadWriteAc: return "User Read & Write";
    case AdminReadWriteAc: return "Admin Read & Write";
    default: return "Unknown";
  }
}

QByteArray FormatFileText(const QByteArray& name, DWORD size, DWORD accessCondition) {
  const int width = name == "cardapps" ? 17 : kNameColumn;
  QByteArray text = padTo(name, width);
  // The text needs at most 59 bytes: 20 fixed characters, up to 11 for the number, 27 for the
  // longest condition and the terminator.
  char details[96];
  std::snprintf(details, sizeof details, "(Size: %d bytes, AC: %s)", static_cast<int>(size),
                AccessConditionText(accessCondition));
  return text + details;
}

// The length alone decides for RSA blobs, which are 20 header bytes plus the modulus: 276 is 20 +
// 2048 / 8. The blob is not read in these cases and may be null. Other lengths are told apart by
// the magic in the first four bytes.
const char* PublicKeyText(const BYTE* blob, DWORD length) {
  switch (length) {
    case 0: return "Empty";
    case 84: return "512 bits";
    case 148: return "1024 bits";
    case 212: return "1536 bits";
    case 276: return "2048 bits";
    case 404: return "3072 bits";
    case 532: return "4096 bits";
    default: break;
  }
  if (blob == nullptr || length < 4) return "Unknown";
  // Putting the little-endian magic together byte by byte asks no alignment of the blob.
  const uint32_t magic = static_cast<uint32_t>(blob[0]) | static_cast<uint32_t>(blob[1]) << 8 |
                         static_cast<uint32_t>(blob[2]) << 16 | static_cast<uint32_t>(blob[3]) << 24;
  switch (magic) {
    case BCRYPT_ECDSA_PUBLIC_P256_MAGIC: return "ECDSA_256";
    case BCRYPT_ECDSA_PUBLIC_P384_MAGIC: return "ECDSA_384";
    case BCRYPT_ECDSA_PUBLIC_P521_MAGIC: return "ECDSA_521";
    case BCRYPT_ECDH_PUBLIC_P256_MAGIC: return "ECDHE_256";
    case BCRYPT_ECDH_PUBLIC_P384_MAGIC: return "ECDHE_384";
    case BCRYPT_ECDH_PUBLIC_P521_MAGIC: return "ECDHE_521";
    default: return "Unknown";
  }
}

QByteArray FormatContainerText(const QByteArray& base, const BYTE* sigBlob, DWORD sigLength, const BYTE* kxBlob,
                               DWORD kxLength) {
  QByteArray text = padTo(base, kNameColumn);
  text += "(Signature Key: ";
  text += PublicKeyText(sigBlob, sigLength);
  text += ", Exchange Key: ";
  text += PublicKeyText(kxBlob, kxLength);
  text += ")";
  return text;
}

QByteArray ContainerItemText(unsigned number) { return "Container #" + QByteArray::number(number); }

QByteArray PinRoleText(unsigned role) {
  if (role == ROLE_USER) return "User";
  if (role == ROLE_ADMIN) return "Admin";
  return "Role#" + QByteArray::number(role);
}

// Accepts exact matches only, so a padded text or a role outside 1 to 7, such as "Role#8", gives
// 0.
unsigned PinRoleFromText(const QByteArray& text) {
  if (text == "User") return 1;
  if (text == "Admin") return 2;
  for (unsigned role = 3; role <= 7; ++role)
    if (text == "Role#" + QByteArray::number(role)) return role;
  return 0;
}

// Each value is compared with the unknown marker before its cast to int, which would otherwise
// print the marker as -1.
QByteArray FormatFreeSpaceStatus(DWORD bytes, DWORD available, DWORD maximum) {
  const QByteArray b = bytes == CARD_DATA_VALUE_UNKNOWN ? QByteArray("Unknown")
                                                        : QByteArray::number(static_cast<int>(bytes)) + " Bytes";
  const QByteArray a = available == CARD_DATA_VALUE_UNKNOWN ? QByteArray("?")
                                                            : QByteArray::number(static_cast<int>(available));
  const QByteArray m = maximum == CARD_DATA_VALUE_UNKNOWN ? QByteArray("?")
                                                          : QByteArray::number(static_cast<int>(maximum));
  return "Free Memory: " + b + " | Free Containers: " + a + " / " + m;
}

QByteArray FormatCapabilitiesStatus(BOOL certificateCompression, BOOL keyGen) {
  return QByteArray("Cert Comp: ") + (certificateCompression ? "TRUE" : "FALSE") + " | Key Gen: " +
         (keyGen ? "TRUE" : "FALSE");
}

const char* PinPolicyErrorText(DWORD code) {
  switch (code) {
    case 0xFFFF0001u: return "PIN Policy:\nThe new PIN value is too short.";
    case 0xFFFF0002u: return "PIN Policy:\nThe new PIN value is too long.";
    case 0xFFFF0003u: return "PIN Policy:\nThe new PIN contains invalid character(s).";
    case 0xFFFF0004u: return "PIN Policy:\nThe new PIN not contains mandatory character(s).";
    case 0xFFFF0005u: return "PIN Policy:\nThe new PIN contains too much repetead character(s).";
    case 0xFFFF0006u: return "PIN Policy:\nThe new PIN contains a character that is repeated too much times.";
    case 0xFFFF0007u: return "PIN Policy:\nThe new PIN contains an adjacent repetition of a character.";
    case 0xFFFF0008u: return "PIN Policy:\nThe new PIN is already used.";
    case 0xFFFF0009u: return "PIN Policy:\nThe new PIN contains a too long sequence of characters.";
    case 0xFFFF000Au: return "PIN Policy:\nThe new PIN contains a too long adjacent repetition.";
    default: return "Unknown error!";
  }
}

// Code 0 shows the caller's text alone. Other codes show message, hex code and, on a new line, the
// text: 0xFFFF0008 gives the "already used" message followed by " (0xFFFF0008)". When the system
// knows no message for a code, the part before the bracket stays empty.
QString CardErrorText(DWORD code, const char* text) {
  const bool haveText = text != nullptr && text[0] != '\0';
  if (code == 0) return QString::fromLocal8Bit(haveText ? text : "");
  QByteArray message;
  if (code < 0xFFFF0000u) {
    char buffer[512] = {};
    // No insert arguments are passed, so placeholders such as %1 must be left in the message as
    // they are.
    if (win::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                            sizeof buffer, nullptr) > 0)
      message = buffer;
  } else {
    message = PinPolicyErrorText(code);
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  QByteArray box = message + " (" + hex + ")";
  if (haveText) box += QByteArray("\n") + text;
  return QString::fromLocal8Bit(box);
}

DWORD ClampMaxContainers(DWORD maximum) {
  if (maximum == CARD_DATA_VALUE_UNKNOWN) return 16;
  return maximum > 256 ? 256 : maximum;
}

// Bit n of the set stands for role n, and bit 0 is not looked at. A state of 0x0A has bits 1 and 3
// set and gives "Login: User + R3 ", with the trailing blank kept. Without a state the first set
// flag wins and later ones are not shown; flags[0] belongs to role 1.
QByteArray FormatLoginStatus(bool haveState, PIN_SET state, const bool flags[7]) {
  static const char* const kLocal[7] = {"User", "Admin", "R3", "R4", "R5", "R6", "R7"};
  if (haveState) {
    QByteArray text = "Login: ";
    bool any = false;
    for (unsigned role = 1; role <= 7; ++role) {
      if ((state & (1u << role)) == 0) continue;
      if (any) text += "+ ";
      text += kLocal[role - 1];
      text += " ";
      any = true;
    }
    if (!any) text += "No";
    return text;
  }
  for (int i = 0; i < 7; ++i)
    if (flags[i]) return QByteArray("Login: ") + kLocal[i];
  return "Login: No";
}
