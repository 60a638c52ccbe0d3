// The token's identity: the reader's escape interface (product and firmware data of the token hardware),
// the firmware record, the classification of the token, its model text and hardware and firmware words.
#pragma once
#include <cstdint>

#include "token/token_context.h"

// The reader escape's control code.
constexpr uint32_t kTokenEscapeCode = 0x9C41264Cu;

// Classification bits (tokenClassify).
enum : uint32_t {
  TOKEN_CLASS_NO_PRODUCT = 0x01,  // product id 0
  TOKEN_CLASS_0700_UP = 0x02,     // product id 0x0700 or above
  TOKEN_CLASS_BELOW_0600 = 0x04,  // product id above 0 and below 0x0600
  TOKEN_CLASS_0600_F1 = 0x08,     // product id 0x0600, firmware major below 2
  TOKEN_CLASS_0700_F1 = 0x10,     // product id 0x0700, firmware major below 2
  TOKEN_CLASS_CURRENT = 0x20,     // none of 0x01, 0x04, 0x08, 0x10
};

// Sends a command word and its data through the slot driver's control entry; the answer length is in/out.
// RC_NOT_SUPPORTED without a driver, without a control entry or on a slot that is not a reader slot
// (nothing is sent); 0x2 when the request cannot be allocated; else the driver's result.
int32_t tokenEscape(TokenContext* context, uint32_t command, const uint8_t* data, int32_t length,
                    uint8_t* answer, int32_t* answerLength);
// Command 1 with an 8-byte read request.
int32_t tokenEscapeCommand(TokenContext* context, const uint8_t request[8], uint8_t* answer, int32_t* length);
// `length` bytes (at most 254, else 0x6) of an area from an address into `out`. The answer must be exactly
// length + 1 bytes ending in a zero status byte, else 0x30 with `out` untouched.
int32_t tokenEscapeRead(TokenContext* context, uint8_t area, uint16_t address, int32_t length, uint8_t* out);
// Fills fwRecord once per token from escape command 2 (an 8-byte answer, else 0x30 with nothing taken).
int32_t tokenReadProductInfo(TokenContext* context);

uint32_t tokenClassify(TokenContext* context);
// The firmware build (0 when unknown), cached under "fwBuild".
int32_t tokenGetFwBuild(TokenContext* context, uint32_t* build);
// The build for current tokens (classification 0x20 or 0x10), else 0.
uint32_t tokenCurrentFwBuild(TokenContext* context);
uint16_t tokenReadConfigWord(TokenContext* context);
// Product id and firmware word of the record, both 0 when the record cannot be had.
void tokenProductAndFirmware(TokenContext* context, uint16_t* productId, uint16_t* firmware);

// "Token ..." per the classification, with its terminating zero (256 bytes are enough); the length.
int32_t tokenGetModelString(TokenContext* context, char* out);

uint32_t cardGetTokenFW(TokenContext* context, uint16_t* word);
uint32_t cardGetTokenHW(TokenContext* context, uint16_t* word);
