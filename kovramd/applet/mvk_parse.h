// The answer parsers of both applets' file and key selections, kept apart from the exchange so that they
// can be built and fuzzed alone: BER lengths and TLVs of the companion applet, its SELECT FILE answer
// (FCP) and GET RSA PUBLIC KEY answer, the main applet's response TLVs and its SELECT FILE answer, and
// the companion file information as the cached card file system keeps it.
#pragma once
#include <cstdint>

#include "applet/kvj.h"
#include "applet/mvk_cmd.h"

struct CardFileInfo;

// Reads a BER length at data[*pos] (one byte, or 81 to 84 and that many bytes); false when it is
// malformed or its value runs past `end`.
bool berReadLength(const uint8_t* data, int32_t end, int32_t* pos, int32_t* length);

// The SELECT FILE answer of the companion applet (`answer` of `length` bytes, 62 L FCP): the information
// of object `id` into *info, written only when the answer is sound; RC_GENERAL otherwise.
int32_t mvkParseSelectAnswer(const uint8_t* answer, int32_t length, uint16_t id, MvkFileInfo* info);
// The GET RSA PUBLIC KEY answer (7F 49 with 81 modulus and 82 exponent): modulus (128 or 256 bytes into
// 256 bytes of room), its bits and the exponent, written only when sound; RC_GENERAL otherwise.
int32_t mvkParseRsaPublicKey(const uint8_t* answer, int32_t length, uint32_t* exponent, uint8_t* modulus,
                             int32_t* bits);
// The main applet's SELECT FILE answer into *info: each field only when its TLV is present and sound.
void kvjParseSelectAnswer(const KvjApdu* apdu, KvjFileInfo* info);

// The companion's file information as CardFileInfo: id and size; type 1 for a directory, 2 otherwise;
// conditions all 0xFF but for an elementary file (0 = the second access byte, 1 = the eighth, 2 = the
// fourth); the four counters of a PIN or key object; the deactivated mark of a deactivated directory.
void mvkToCardFileInfo(const MvkFileInfo* in, CardFileInfo* out);
