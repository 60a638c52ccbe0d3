// DES (FIPS 46-3), triple DES (EDE, three keys) in ECB, CBC and CBC-MAC form, and hex routines.
//
// The block routine works on arrays of bits, one byte per bit, most significant bit of each byte
// first and bytes in block order. The round keys are derived again for every block. All working
// storage is static and wiped at the end of every call, so no key material stays behind.
#include "des.h"

#include <cstring>  // memcpy, memmove, explicit_bzero

namespace {

// Tables of FIPS 46-3; entries are 1-based bit positions of the input of each permutation.
constexpr uint8_t kInitialPerm[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// The inverse of kInitialPerm: input bit 1 lands at position 40 there, and entry 1 here fetches
// position 40 back.
constexpr uint8_t kFinalPerm[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

// Widens 32 bits to 48 in eight groups of six. Each group repeats the edge bits of its neighbours,
// wrapping from 32 to 1 at both ends.
constexpr uint8_t kExpansion[48] = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
    12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
    22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

// Spreads the four output bits of each S-box over the half block, so that the next round feeds
// them to different boxes.
constexpr uint8_t kPermP[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// Entries 1-28 fill C and 29-56 fill D. No multiple of 8 occurs, so the lowest bit of each key
// byte has no effect and parity is not checked.
constexpr uint8_t kPc1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// Positions count through C and D together: the first 24 entries take from C (1-28), the last 24
// from D (29-56).
constexpr uint8_t kPc2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
    23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The shifts add up to 28, so after round 16 both halves are back where they started.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// S-boxes: row (outer bits 1 and 6) x 16 + column (inner bits 2-5).
constexpr uint8_t kSBox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Static working storage (one bit per byte in the bit arrays).
uint8_t s_keyBits[64];
uint8_t s_cd[56];              // C (bits 0-27) and D (bits 28-55) of the key schedule
// Stored in encryption order; decryption reads the same rows backwards. Triple DES overwrites them
// for each of its three keys.
uint8_t s_roundKeys[16][48];
uint8_t s_blockBits[64];
uint8_t s_lr[64];              // L (bits 0-31) and R (bits 32-63)
uint8_t s_expanded[48];
uint8_t s_fOut[32];
uint8_t s_sOut[32];
uint8_t s_preOut[64];
uint8_t s_stage1[8];           // intermediate blocks of the triple-DES block operation
uint8_t s_stage2[8];
uint8_t s_chain[8];            // chaining value of the CBC and MAC routines
uint8_t s_nextChain[8];        // cipher block kept while CBC decryption writes its output
// Holds the XORed input block in CBC encryption and MAC, and the raw block cipher result in CBC
// decryption.
uint8_t s_work[8];

// explicit_bzero is used because the compiler may drop a plain memset whose result is not read
// again. A new working buffer must be added here too. As all calls share this storage, two of them
// must not run at the same time.
void wipeWork() {
  explicit_bzero(s_keyBits, sizeof s_keyBits);
  explicit_bzero(s_cd, sizeof s_cd);
  explicit_bzero(s_roundKeys, sizeof s_roundKeys);
  explicit_bzero(s_blockBits, sizeof s_blockBits);
  explicit_bzero(s_lr, sizeof s_lr);
  explicit_bzero(s_expanded, sizeof s_expanded);
  explicit_bzero(s_fOut, sizeof s_fOut);
  explicit_bzero(s_sOut, sizeof s_sOut);
  explicit_bzero(s_preOut, sizeof s_preOut);
  explicit_bzero(s_stage1, sizeof s_stage1);
  explicit_bzero(s_stage2, sizeof s_stage2);
  explicit_bzero(s_chain, sizeof s_chain);
  explicit_bzero(s_nextChain, sizeof s_nextChain);
  explicit_bzero(s_work, sizeof s_work);
}

// Reads 8 bytes and writes 64 entries; the byte 0x80 sets the first of its eight entries and
// clears the other seven.
void bytesToBits(const uint8_t* bytes, uint8_t* bits) {
  for (int i = 0; i < 64; ++i) bits[i] = static_cast<uint8_t>((bytes[i / 8] >> (7 - i % 8)) & 1);
}

void bitsToBytes(const uint8_t* bits, uint8_t* bytes) {
  for (int i = 0; i < 8; ++i) {
    uint8_t b = 0;
    for (int j = 0; j < 8; ++j) b = static_cast<uint8_t>((b << 1) | bits[i * 8 + j]);
    bytes[i] = b;
  }
}

// Rotates one position at a time. The ranges overlap, hence memmove, and the first bit is saved
// because the move overwrites it.
void rotateLeft28(uint8_t* half, int count) {
  for (int n = 0; n < count; ++n) {
    uint8_t first = half[0];
    std::memmove(half, half + 1, 27);
    half[27] = first;
  }
}

// The rotations accumulate from round to round, so the rounds must be derived in ascending order,
// even for decryption.
void deriveRoundKeys(const uint8_t* key) {
  bytesToBits(key, s_keyBits);
  for (int i = 0; i < 56; ++i) s_cd[i] = s_keyBits[kPc1[i] - 1];
  for (int round = 0; round < 16; ++round) {
    rotateLeft28(s_cd, kShifts[round]);
    rotateLeft28(s_cd + 28, kShifts[round]);
    for (int i = 0; i < 48; ++i) s_roundKeys[round][i] = s_cd[kPc2[i] - 1];
  }
}

// f(R, K): expansion, key mixing, S-boxes, permutation P. Reads R from s_lr + 32.
void feistel(const uint8_t* roundKey) {
  const uint8_t* r = s_lr + 32;
  // The table counts from 1, hence the -1. Widening and key mixing happen in one step.
  for (int i = 0; i < 48; ++i) s_expanded[i] = static_cast<uint8_t>(r[kExpansion[i] - 1] ^ roundKey[i]);
  for (int box = 0; box < 8; ++box) {
    const uint8_t* six = s_expanded + box * 6;
    // For the six bits 011011 the outer bits 0 and 1 give row 1 and the inner bits 1101 give
    // column 13. In the first box that is entry 29, the value 5, written out as 0, 1, 0, 1.
    int row = (six[0] << 1) | six[5];
    int column = (six[1] << 3) | (six[2] << 2) | (six[3] << 1) | six[4];
    uint8_t value = kSBox[box][row * 16 + column];
    for (int j = 0; j < 4; ++j) s_sOut[box * 4 + j] = static_cast<uint8_t>((value >> (3 - j)) & 1);
  }
  for (int i = 0; i < 32; ++i) s_fOut[i] = s_sOut[kPermP[i] - 1];
}

// The DES computation itself; leaves its traces in the working storage.
void desBlock(int32_t mode, const uint8_t* input, const uint8_t* key, uint8_t* output) {
  // Rebuilds all 16 round keys, so nothing about the key has to survive from an earlier block.
  deriveRoundKeys(key);
  bytesToBits(input, s_blockBits);
  for (int i = 0; i < 64; ++i) s_lr[i] = s_blockBits[kInitialPerm[i] - 1];
  for (int round = 0; round < 16; ++round) {
    // Decryption is the same network with the keys reversed: round 0 takes key 15, round 15 takes
    // key 0. Each mode value other than DES_MODE_DECRYPT runs forward.
    const uint8_t* roundKey = s_roundKeys[mode == DES_MODE_DECRYPT ? 15 - round : round];
    feistel(roundKey);
    // L(i) = R(i-1); R(i) = L(i-1) XOR f(R(i-1), K).
    for (int i = 0; i < 32; ++i) {
      // feistel has already read the old R, so R may be overwritten now; the old L must be saved
      // first because its place takes R.
      uint8_t left = s_lr[i];
      s_lr[i] = s_lr[32 + i];
      s_lr[32 + i] = static_cast<uint8_t>(left ^ s_fOut[i]);
    }
  }
  // No swap after round 16: the preoutput is R16 L16.
  std::memcpy(s_preOut, s_lr + 32, 32);
  std::memcpy(s_preOut + 32, s_lr, 32);
  for (int i = 0; i < 64; ++i) s_blockBits[i] = s_preOut[kFinalPerm[i] - 1];
  // The only write to the output, made after the input was read completely, so both may be the
  // same buffer.
  bitsToBytes(s_blockBits, output);
}

// Encrypts with k1, decrypts with k2 and encrypts with k3; decryption undoes this in reverse
// order. When k1 equals k2 the first two steps cancel out and the result is single DES with k3.
void tripleDesBlock(int32_t mode, const uint8_t* input, const uint8_t* k1, const uint8_t* k2, const uint8_t* k3,
                    uint8_t* output) {
  if (mode == DES_MODE_ENCRYPT) {
    // The stages have buffers of their own because s_work, s_chain and s_nextChain may be in use
    // by the CBC or MAC loop that called.
    desBlock(DES_MODE_ENCRYPT, input, k1, s_stage1);
    desBlock(DES_MODE_DECRYPT, s_stage1, k2, s_stage2);
    desBlock(DES_MODE_ENCRYPT, s_stage2, k3, output);
  } else {
    desBlock(DES_MODE_DECRYPT, input, k3, s_stage1);
    desBlock(DES_MODE_ENCRYPT, s_stage1, k2, s_stage2);
    desBlock(DES_MODE_DECRYPT, s_stage2, k1, output);
  }
}

// The block operation of one call: single DES (k2 == nullptr) or triple DES.
struct Keys {
  // Borrowed pointers to 8 bytes each; the caller's key memory must stay unchanged until the call
  // returns, as it is read again for every block.
  const uint8_t* k1;
  const uint8_t* k2;
  const uint8_t* k3;
};

void blockOp(int32_t mode, const uint8_t* input, const Keys& keys, uint8_t* output) {
  if (keys.k2 == nullptr)
    desBlock(mode, input, keys.k1, output);
  else
    tripleDesBlock(mode, input, keys.k1, keys.k2, keys.k3, output);
}

// No padding is added, so the length must be a multiple of 8: 16 passes and 12 is refused. A
// length of 0 passes as well.
bool acceptable(int32_t mode, uint32_t length) {
  return (mode == DES_MODE_ENCRYPT || mode == DES_MODE_DECRYPT) && length % 8 == 0;
}

// A key set has k1 alone or all three. A null k2 means single DES, and k3 is then ignored.
bool keysPresent(const Keys& keys) {
  return keys.k1 != nullptr && (keys.k2 == nullptr || keys.k3 != nullptr);
}

// Blocks are independent of each other, and each is read before it is written, so input and output
// may be the same buffer. The refusals come before any working storage is touched, so they need no
// wipe.
int32_t ecb(int32_t mode, const uint8_t* input, uint32_t length, const Keys& keys, uint8_t* output) {
  if (!acceptable(mode, length) || !keysPresent(keys)) return 0;
  if (length > 0 && (input == nullptr || output == nullptr)) return 0;
  for (uint32_t off = 0; off < length; off += 8) blockOp(mode, input + off, keys, output + off);
  wipeWork();
  return 1;
}

int32_t cbc(int32_t mode, const uint8_t* input, uint32_t length, const uint8_t* iv, const Keys& keys,
            uint8_t* output) {
  if (!acceptable(mode, length) || !keysPresent(keys) || iv == nullptr) return 0;
  if (length > 0 && (input == nullptr || output == nullptr)) return 0;
  // The chain runs on a copy, so the caller's iv is not updated. To continue a message in a second
  // call, pass the last cipher block of the first as iv.
  std::memcpy(s_chain, iv, 8);
  for (uint32_t off = 0; off < length; off += 8) {
    if (mode == DES_MODE_ENCRYPT) {
      for (int i = 0; i < 8; ++i) s_work[i] = static_cast<uint8_t>(s_chain[i] ^ input[off + i]);
      // The cipher block goes into s_chain, where it is both this block's output and the value
      // mixed into the next block.
      blockOp(mode, s_work, keys, s_chain);
      std::memcpy(output + off, s_chain, 8);
    } else {
      // The next chaining value is the cipher block; keep it before the output is written, so
      // that the same buffer may also serve as input and output here.
      std::memcpy(s_nextChain, input + off, 8);
      blockOp(mode, s_nextChain, keys, s_work);
      // Needs the previous cipher block in s_chain, so the chain may advance only after this line.
      for (int i = 0; i < 8; ++i) output[off + i] = static_cast<uint8_t>(s_work[i] ^ s_chain[i]);
      std::memcpy(s_chain, s_nextChain, 8);
    }
  }
  wipeWork();
  return 1;
}

// Chains like CBC encryption but keeps only the last block. The mode goes to the block operation
// alone; the XOR with the chain comes first in either mode.
int32_t cbcMac(int32_t mode, const uint8_t* input, uint32_t length, const uint8_t* iv, const Keys& keys,
               uint8_t* mac) {
  if (!acceptable(mode, length) || !keysPresent(keys) || iv == nullptr || mac == nullptr) return 0;
  if (length > 0 && input == nullptr) return 0;
  std::memcpy(s_chain, iv, 8);
  for (uint32_t off = 0; off < length; off += 8) {
    for (int i = 0; i < 8; ++i) s_work[i] = static_cast<uint8_t>(s_chain[i] ^ input[off + i]);
    blockOp(mode, s_work, keys, s_chain);
  }
  // With a length of 0 the loop does not run and the result is the iv itself.
  std::memcpy(mac, s_chain, 8);
  wipeWork();
  return 1;
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return c - 87;  // 'a'-'f' give 10-15; anything else counts as a lower-case digit too
}

}  // namespace

// Handles exactly one 8-byte block. Only null pointers are refused; the mode is not checked.
int32_t DesCryptBlock(int32_t mode, const uint8_t* input, const uint8_t* key, uint8_t* output) {
  if (input == nullptr || key == nullptr || output == nullptr) return 0;
  desBlock(mode, input, key, output);
  wipeWork();
  return 1;
}

int32_t DesEcbCrypt(int32_t mode, const uint8_t* input, uint32_t length, const uint8_t* key, uint8_t* output) {
  // The null k2 makes blockOp choose single DES.
  return ecb(mode, input, length, Keys{key, nullptr, nullptr}, output);
}

int32_t DesCbcCrypt(int32_t mode, const uint8_t* input, uint32_t length, const uint8_t* iv, const uint8_t* key,
                    uint8_t* output) {
  return cbc(mode, input, length, iv, Keys{key, nullptr, nullptr}, output);
}

int32_t DesCbcMac(int32_t mode, const uint8_t* input, uint32_t length, const uint8_t* iv, const uint8_t* key,
                  uint8_t* mac) {
  return cbcMac(mode, input, length, iv, Keys{key, nullptr, nullptr}, mac);
}

int32_t TripleDesEcbCrypt(int32_t mode, const uint8_t* input, uint32_t length, const uint8_t* k1, const uint8_t* k2,
                          const uint8_t* k3, uint8_t* output) {
  // Checked here because the shared routine would take a null k2 as a request for single DES and
  // encrypt with k1 alone.
  if (k2 == nullptr) return 0;
  return ecb(mode, input, length, Keys{k1, k2, k3}, output);
}

int32_t TripleDesCbcCrypt(int32_t mode, const uint8_t* input, uint32_t length, const uint8_t* iv, const uint8_t* k1,
                          const uint8_t* k2, const uint8_t* k3, uint8_t* output) {
  if (k2 == nullptr) return 0;
  return cbc(mode, input, length, iv, Keys{k1, k2, k3}, output);
}

int32_t TripleDesCbcMac(int32_t mode, const uint8_t* input, uint32_t length, const uint8_t* iv, const uint8_t* k1,
                        const uint8_t* k2, const uint8_t* k3, uint8_t* mac) {
  // Keeps a missing k2 from yielding a single-DES MAC under k1.
  if (k2 == nullptr) return 0;
  return cbcMac(mode, input, length, iv, Keys{k1, k2, k3}, mac);
}

// Writes exactly 2 * count characters and no terminator, which the caller must add if it needs a
// string. The byte 0x3F becomes "3F".
void BinToHex(const uint8_t* bytes, uint32_t count, char* text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if (bytes == nullptr || text == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
}

// The count is in characters, not bytes, and the output needs (count + 1) / 2 bytes.
void HexToBin(const char* text, uint32_t count, uint8_t* bytes) {
  if (text == nullptr || bytes == nullptr) return;
  for (uint32_t i = 0; i < count; i += 2) {
    unsigned high = static_cast<unsigned>(hexValue(static_cast<unsigned char>(text[i])));
    // With an odd count the last digit becomes the high half of its byte: "ABC" gives AB C0.
    unsigned low = i + 1 < count ? static_cast<unsigned>(hexValue(static_cast<unsigned char>(text[i + 1]))) : 0u;
    // hexValue can return values outside 0-15 for characters that are not hex digits. Unsigned
    // arithmetic and the mask reduce the sum to its low byte, so such input yields some byte and
    // no error.
    bytes[i / 2] = static_cast<uint8_t>((high * 16u + low) & 0xFFu);
  }
}
