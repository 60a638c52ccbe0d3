// The on-card object format: the routines that the token layers call.
#pragma once
#include <cstdint>

#include "token/token_context.h"

struct AttrNode;

// 0, or 0xE1 for a token whose token-information file (6666/5000/000A) is not of version 5; while the
// user is logged in (either applet) 0 without reading.
int32_t format5CheckValidFormat(TokenContext* context);
// Byte 1 of 000A is readable and non-zero.
bool format5IsSecureFormat(TokenContext* context);
// Byte 2 of 000A when readable and at most 8, else -1.
int32_t format5GetColor(TokenContext* context);
// True for an RSA key (0x3000-0x3FFF) that lives on the companion applet.
bool format5RsaKeyOnSecondApplet(TokenContext* context, uint32_t handle);
// Raw RSA and ECDSA with a key; *outLength is the output's capacity in (the caller's out length) and
// its length out.
int32_t format5ExecRsaRaw(TokenContext* context, uint32_t handle, const uint8_t* in, int32_t inLength, uint8_t* out,
                          int32_t* outLength);
int32_t format5ExecECDSA(TokenContext* context, uint32_t handle, const uint8_t* in, int32_t inLength, uint8_t* out,
                         int32_t* outLength);
