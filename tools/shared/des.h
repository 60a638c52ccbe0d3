// DES / triple-DES module and hex routines shared by both tools.
//
// Blocks are 8 bytes, keys 8 bytes per DES key (the parity bits are ignored). Modes: 1 encrypt,
// 2 decrypt. Lengths are byte counts that must be multiples of 8. Every cipher routine but
// DesCryptBlock returns 1 when it did its work and 0 when it refused the call (bad mode, bad
// length, missing buffer); a refused call writes nothing.
//
// Not re-entrant: the routines share static working storage. Call them from one thread.
#pragma once

#include <cstdint>

inline constexpr int32_t DES_MODE_ENCRYPT = 1;
inline constexpr int32_t DES_MODE_DECRYPT = 2;

// One DES block under one key. Tests nothing: its callers have checked the mode (any mode other
// than 2 encrypts) and refuses only missing buffers. Input and output may be the same block.
int32_t DesCryptBlock(int32_t mode, const uint8_t* input, const uint8_t* key, uint8_t* output);

// DES on each block independently. Input and output may be the same buffer.
int32_t DesEcbCrypt(int32_t mode, const uint8_t* input, uint32_t length, const uint8_t* key, uint8_t* output);

// DES in CBC mode; the IV is read once and never written. Input and output may be the same buffer.
int32_t DesCbcCrypt(int32_t mode, const uint8_t* input, uint32_t length, const uint8_t* iv, const uint8_t* key,
                    uint8_t* output);

// DES CBC over the input; only the last chaining value is written to the 8-byte MAC (the IV for an
// empty input).
int32_t DesCbcMac(int32_t mode, const uint8_t* input, uint32_t length, const uint8_t* iv, const uint8_t* key,
                  uint8_t* mac);

// Triple DES (EDE: encrypt K1, decrypt K2, encrypt K3; mode 2 undoes it) on each block independently.
int32_t TripleDesEcbCrypt(int32_t mode, const uint8_t* input, uint32_t length, const uint8_t* k1, const uint8_t* k2,
                          const uint8_t* k3, uint8_t* output);

// Triple DES in CBC mode. Input and output may be the same buffer.
int32_t TripleDesCbcCrypt(int32_t mode, const uint8_t* input, uint32_t length, const uint8_t* iv, const uint8_t* k1,
                          const uint8_t* k2, const uint8_t* k3, uint8_t* output);

// Triple-DES CBC-MAC; only the last chaining value is written to the 8-byte MAC.
int32_t TripleDesCbcMac(int32_t mode, const uint8_t* input, uint32_t length, const uint8_t* iv, const uint8_t* k1,
                        const uint8_t* k2, const uint8_t* k3, uint8_t* mac);

// Writes 2 x count characters "0"-"9", "A"-"F", high nibble first; no terminator.
void BinToHex(const uint8_t* bytes, uint32_t count, char* text);

// Turns pairs of characters into bytes (high digit first), count / 2 bytes for an even count. Digits
// of either case; does not validate: any other character counts as a lower-case digit (its code
// minus 87), and the byte is (high x 16 + low) modulo 256. With an odd count the last character is
// paired with "0", so (count + 1) / 2 bytes are written and nothing past the counted text is read.
void HexToBin(const char* text, uint32_t count, uint8_t* bytes);
