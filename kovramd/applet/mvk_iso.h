// Companion applet: ISO/IEC 7816-4 exchange with command chaining and GET RESPONSE, secure messaging
// (two-key triple DES, retail MAC, 8-byte send sequence counter), the status-word map, and the channel
// commands that open the secure channel by a 2048-bit Diffie-Hellman exchange. Log module "MorvekApplet".
#pragma once
#include <cstdint>

#include "applet/apdu.h"
#include "token/token_context.h"

#define MVK_LOG_MODULE "MorvekApplet"

// The library's own secure-messaging failure (the PKCS#11 value of a device error); its status word is 6988.
enum : int32_t { MVK_RC_SM_FAILURE = 48 };

// A0 00 00 01 64 "Morvek" 01.
extern const uint8_t kMvkAid[12];
// The 2048-bit MODP group of RFC 3526 (group 14), big-endian; the generator is 2.
extern const uint8_t kMvkDhPrime[256];

// Status word to result code: 9000 0; 6283 RC_DEACTIVATED; 6300, 63C0-63CF, 6988 RC_WRONG_PIN;
// 6501, 6502 RC_CARD_MEMORY; 6982, 6985 RC_ACCESS_DENIED; 6983 RC_PIN_BLOCKED; 6986 RC_BAD_STATE;
// 6A80, 6A85, 6A87 RC_BAD_ARGUMENT; 6A81 RC_NOT_SUPPORTED; 6A82 RC_NOT_FOUND; 6A89 RC_EXISTS;
// anything else RC_GENERAL.
int32_t isoStatusToError(uint16_t sw);

// Adds 1 to the 8-byte big-endian counter, carrying leftwards.
void smIncrementSsc(uint8_t counter[8]);

// The first top-level TLV with the one-byte tag `tag`: 0 with its value and length, RC_NOT_FOUND when
// there is none (a TLV that runs past the end stops the search), RC_BAD_ARGUMENT for null arguments.
// Lengths of one byte and of the forms 81 to 84 are read.
int32_t berTlvFind(const uint8_t* data, int32_t length, uint8_t tag, const uint8_t** value, int32_t* valueLength);

// Reports an operation's elapsed milliseconds (now - startTime, toolTickMs) to the performance-counter
// callback: (operation, parameter, 0, bits, elapsed, 5, two zeroed 16-bit outputs, 1 when the slot is
// not a reader slot, 1). Nothing without a callback or during a dry run.
void perfReport(TokenContext* context, uint32_t operation, uint32_t parameter, uint32_t bits, int64_t startTime);

// Closes the secure channel: clears mvkSmOpen and wipes both keys and the counter.
void isoSmClose(TokenContext* context);

// One exchange. With `secure` set, the channel open and an instruction other than C0, the command is
// wrapped (CLA | 0C, 87 cryptogram, 97 Le when there is one, 8E MAC); the answer is not unwrapped here.
// Reports in *remaining the count announced by 61xx (-1 for 6100), else 0, and turns 61xx into 9000.
// Returns a failure of the exchange; for an unwrapped command the status word's result; for a wrapped
// one 0 (its status is judged once its answer is unwrapped).
int32_t isoSmTransmit(TokenContext* context, KvjApdu* apdu, int32_t secure, int32_t* remaining);

// Checks and unwraps the answer `[87 L 01 C] 99 02 SW 8E 08 M` to a wrapped command in place: counter
// + 1, the MAC over the counter and the bytes before 8E, 99 equal to the outer status word, the
// cryptogram's padding. Any defect (a plain answer included): status word 6988, no data, the channel
// closed, MVK_RC_SM_FAILURE. Otherwise the plaintext replaces the data and the result is
// isoStatusToError of the 99 value.
int32_t isoSmUnwrap(TokenContext* context, KvjApdu* apdu);

// Sends one command with chaining (255-byte pieces, 220 when wrapped) and GET RESPONSE. A dry run counts
// lc + 9 bytes, zeroes the response and sends nothing. With `secure` the command goes wrapped; with
// `secure` and no open channel nothing is sent and the result is RC_BAD_STATE. The answer to a wrapped
// command comes in one of two framings: every piece wrapped on its own (each checked as isoSmUnwrap
// does, its 99 equal to the 61xx or final status word it came with, the plaintexts appended), or, when
// the first piece is not a whole wrapped answer, one wrapping split across the pieces and checked once
// joined. A GET RESPONSE piece that announces more but brings no data ends the exchange with no data:
// status 6F00 and RC_GENERAL, or the secure-messaging failure when wrapped. Returns 0, a status-word
// result, MVK_RC_SM_FAILURE (a defective answer, or one above 2048 bytes), a transport failure, or the
// progress callback's non-zero answer.
int32_t isoTransmitChained(TokenContext* context, KvjApdu* apdu, int32_t secure);

// ---- shared by the command set ----
// The log record of one routine (module "MorvekApplet"): the arguments by name, execute(), the body,
// leave(result). A way out before execute() emits it first.
struct MvkLog {
  void* handle;
  bool executed = false;
  explicit MvkLog(const char* function);
  void execute();
  int32_t leave(int32_t rc);
};
// Sends a command without data and without Le through isoTransmitChained, unwrapped; RC_BAD_ARGUMENT
// without a context.
int32_t mvkSendPlain(TokenContext* context, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2);

// ---- channel commands ----
// 00 A4 04 00 with the AID. On success: channel closed, mvkUserVerified, kvjSelected, the main applet's
// secure-messaging state and both login flags cleared, mvkSelected set, the selected path forgotten.
// A dry run sends nothing and changes nothing.
int32_t mvk_SELECT_APPLET(TokenContext* context);
// 80 46 00 00: the card makes a new Diffie-Hellman key pair.
int32_t mvk_GENERATE_SM_KEY(TokenContext* context);
// 80 48 00 80: the card's public value, TLV 82 of exactly 256 bytes (else RC_GENERAL). A dry run
// succeeds without copying.
int32_t mvk_GET_SM_PUBLIC_KEY(TokenContext* context, uint8_t publicValue[256]);
// The host's half of the exchange with the card's public value B: RC_GENERAL for B outside [2, p-2]
// (nothing sent) or an answer other than 32 bytes R; channel unchanged on any failure. A dry run
// counts the command's bytes and computes nothing.
int32_t mvk_OPEN_SM(TokenContext* context, const uint8_t publicValue[256]);
// 80 86 FF FF, then the channel is closed and its keys wiped.
int32_t mvk_CLOSE_SM(TokenContext* context);
