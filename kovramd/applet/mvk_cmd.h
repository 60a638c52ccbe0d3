// Companion applet command set: file, PIN and key commands, each one APDU sent through
// isoTransmitChained (with the secure flag where marked SM), plus the split transfers mvk_READ and
// mvk_WRITE. Every routine takes the token context first and returns 0 or a result code; it logs under
// its own name in the module "MorvekApplet". PIN blocks, key parts and file contents are logged only as
// sensitive buffers; the records of the commands that carry them are wiped before the routine returns.
#pragma once
#include <cstdint>

#include "applet/apdu.h"
#include "kovra/kvcrypto.h"
#include "token/token_context.h"

// Object types of MvkFileInfo.
enum : uint8_t { MVK_TYPE_FILE = 1, MVK_TYPE_OBJECT = 8, MVK_TYPE_DIR = 0x38 };

// What mvk_SELECT_FILE reports about the selected object, fields in this order.
struct MvkFileInfo {
  uint8_t type;         // 1 elementary file, 8 PIN or key object, 0x38 directory (also: deactivated)
  uint16_t id;          // the last element of the path; 3F00 for the root
  uint16_t size;        // tag 80 (files, PIN and key objects)
  uint8_t counter[4];   // tag 85: high and low nibble of byte 4, high and low nibble of byte 5
  int32_t deactivated;  // the card answered 6283
  uint8_t ac[16];       // tag 86 (8, 12 or 14 bytes), the rest 0xFF
};

// tag, length (one byte below 128, 81 LL below 256, else 82 HH LL) and value; a null value only
// reserves the space. Returns where the value goes (null when the record is full).
uint8_t* mvkAppendTlv(KvjApdu* apdu, uint8_t tag, const void* value, int32_t length);

// 80 A4 08 0C 3F00 path... (count 0: 80 A4 00 0C), Le all. 6283 is success with the deactivated flag.
// `info` may be null. A dry run fills no information.
int32_t mvk_SELECT_FILE(TokenContext* context, const uint16_t* path, int32_t count, MvkFileInfo* info);
// 00 B0 offset Le=length (1 to 256); copies at most `length` bytes.
int32_t mvk_READ_BINARY(TokenContext* context, int32_t offset, uint8_t* buffer, int32_t length);
// READ BINARY in pieces of 240 bytes, stopping at the first failure.
int32_t mvk_READ(TokenContext* context, int32_t offset, uint8_t* buffer, int32_t length);
// 00 D6 offset with the data.
int32_t mvk_UPDATE_BINARY(TokenContext* context, int32_t offset, const uint8_t* data, int32_t length);
// UPDATE BINARY in pieces of 240 bytes, stopping at the first failure.
int32_t mvk_WRITE(TokenContext* context, int32_t offset, const uint8_t* data, int32_t length);
int32_t mvk_DELETE_FILE(TokenContext* context);      // 00 E4 00 00: the selected file or object
int32_t mvk_DELETE_DIR(TokenContext* context);       // 00 E4 01 00: the selected directory and its content
int32_t mvk_ACTIVATE_FILE(TokenContext* context);    // 00 44 00 00
int32_t mvk_DEACTIVATE_FILE(TokenContext* context);  // 00 04 00 00
// 00 E0 01 00 62 {83 02 id, 80 02 size, 8A 01 04, 86 08 ac}.
int32_t mvk_CREATE_FILE(TokenContext* context, uint16_t id, uint16_t size, const uint8_t ac[8]);
// 00 E0 38 00 62 {83 02 id, 8A 01 04, 86 0C ac}.
int32_t mvk_CREATE_DIR(TokenContext* context, uint16_t id, const uint8_t ac[12]);
// 00 E0 08 00 62 {83 02 id, 80 02 00 10, 8A 01 04, 85 05 00 01 00 00 (30 | n), 86 0E ac, 81 10 block},
// sent plain.
int32_t mvk_CREATE_PIN(TokenContext* context, uint16_t id, int32_t reserved, uint8_t n, const uint8_t block[16],
                       const uint8_t ac[14]);
// 00 E0 08 00 62 {83 02 id, 8A 01 04, 85 04 00 01 0F 00, 86 0E ac, 81 L rule}.
int32_t mvk_CREATE_LOGICAL(TokenContext* context, uint16_t id, const uint8_t* rule, int32_t ruleLength,
                           const uint8_t ac[14]);
// 00 E0 08 00 62 {83 02 00 05, 80 02 bits/8, 8A 01 04, 85 04 05 04 20 00, 86 0E ac, 8F 00}.
int32_t mvk_CREATE_RSA_KEY(TokenContext* context, int32_t reserved, const uint8_t ac[14], int32_t bits);
// 00 20 00 (80 | id) with the 16-byte block, SM.
int32_t mvk_VERIFY(TokenContext* context, uint8_t id, const uint8_t block[16]);
// 80 2C 00 (80 | id).
int32_t mvk_UNLOCK(TokenContext* context, uint8_t id);
// 80 24 00 (80 | id) 62 12 81 10 block, SM.
int32_t mvk_CHANGE_PIN(TokenContext* context, uint8_t id, const uint8_t block[16]);
// 80 24 00 85 62 82 LL LL {90 e, 91 n, 93 p q, 94 dP dQ qInv}, SM: loads the key into object 0005 of
// the selected directory. Only 1024- and 2048-bit keys (else RC_BAD_ARGUMENT).
int32_t mvk_CHANGE_RSA_KEY(TokenContext* context, int32_t reserved, KvRsaKey* key);
// 00 47 00 85 81 L e (81 00 for exponent 0), Le all; reports operation 0x10000 to the performance
// counter on success.
int32_t mvk_GENERATE_KEY_PAIR(TokenContext* context, int32_t reserved, int32_t bits, uint32_t exponent);
// 80 48 00 (80 | id), Le all: modulus (256 bytes of room) and its bits, and the exponent (at most 4
// bytes, else RC_GENERAL).
int32_t mvk_GET_RSA_PUBLIC_KEY(TokenContext* context, uint8_t keyId, uint32_t* exponent, uint8_t* modulus,
                               int32_t* bits);
// 00 2A 9E 8A 80 L input, Le all, SM: the signature of 128 or 256 bytes (else RC_GENERAL) into
// `signature` (256 bytes of room); reports operation 2048 to the performance counter on success.
int32_t mvk_RSA_SIGN(TokenContext* context, int32_t inputLength, const uint8_t* input, uint8_t* signature);
