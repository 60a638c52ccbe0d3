// Texts of the card tree and of the status lines, as pure functions, and the data each tree item
// carries to name the card object it stands for.
#pragma once

#include <QString>

#include <cstdint>

#include "kovra/cardmod.h"

// What a tree item stands for; kept as item data so that commands never parse the item's text.
enum class ItemKind : int {
  Card = 1,
  Root,
  File,
  Directory,
  Containers,
  Container,
  Pins,
  Pin,
};

// Item data roles (Qt::UserRole and above).
inline constexpr int kRoleKind = 0x0100;       // ItemKind
inline constexpr int kRoleName = 0x0101;       // file, directory or PIN name (QByteArray, ANSI)
inline constexpr int kRoleDirectory = 0x0102;  // a file's directory (QByteArray; empty for the root)
inline constexpr int kRoleNumber = 0x0103;     // container number or PIN role

// "%s%s(Size: %d bytes, AC: %s)": the name, blanks up to 20 characters (17 for "cardapps"; none
// for names of 20 characters or more), size and access condition.
QByteArray FormatFileText(const QByteArray& name, DWORD size, DWORD accessCondition);
// The text of an access condition ("Everyone Read & User Write", ..., "Unknown").
const char* AccessConditionText(DWORD accessCondition);
// A public-key blob's description for a container item ("Empty", "2048 bits", "ECDSA_256", ...).
const char* PublicKeyText(const BYTE* blob, DWORD length);
// "%s%s(Signature Key: %s, Exchange Key: %s)" with the item's text padded to 20 characters.
QByteArray FormatContainerText(const QByteArray& base, const BYTE* sigBlob, DWORD sigLength, const BYTE* kxBlob,
                               DWORD kxLength);
// "Container #%d".
QByteArray ContainerItemText(unsigned number);
// "User" (1), "Admin" (2), "Role#%d" (3-7).
QByteArray PinRoleText(unsigned role);
// The role of a PIN item's text ("User" 1, "Admin" 2, "Role#3".."Role#7"), else 0.
unsigned PinRoleFromText(const QByteArray& text);

// "Free Memory: %s | Free Containers: %s / %s".
QByteArray FormatFreeSpaceStatus(DWORD bytes, DWORD available, DWORD maximum);
// "Cert Comp: %s | Key Gen: %s".
QByteArray FormatCapabilitiesStatus(BOOL certificateCompression, BOOL keyGen);

// The text of the error box for a code and an optional text (null or empty: none).
QString CardErrorText(DWORD code, const char* text);
// The PIN-policy table of codes 0xFFFF0001-0xFFFF000A ("Unknown error!" for other codes from
// 0xFFFF0000).
const char* PinPolicyErrorText(DWORD code);

// The maximum container count as the tree uses it: CARD_DATA_VALUE_UNKNOWN is 16, and no more than
// 256 containers are ever listed (container numbers are one byte).
DWORD ClampMaxContainers(DWORD maximum);

// The login status line for an authenticated-state PIN set ("Login: User + Admin ") or, for
// `haveState` false, from the seven local flags ("Login: User", ..., "Login: No").
QByteArray FormatLoginStatus(bool haveState, PIN_SET state, const bool flags[7]);
