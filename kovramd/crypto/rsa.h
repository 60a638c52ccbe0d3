// RSA key records, PKCS#1 v1.5 blocks, the software RSA engine and PKCS#12 key derivation.
#pragma once
#include <cstdint>

#include "kovra/kvcrypto.h"

// Addresses of a record's components for a bit length (0: the stored one; otherwise it is
// stored). Modulus and private exponent right-aligned with (bits+7)/8 bytes, the CRT values with
// (bits+7)/16 bytes; the exponent pointer receives the 4-byte exponent slot.
void rsaKeyFields(KvRsaKey* key, int32_t bits, uint8_t** modulus, uint8_t** exponent, uint8_t** privateExponent,
                  uint8_t** prime1, uint8_t** prime2, uint8_t** exponent1, uint8_t** exponent2,
                  uint8_t** coefficient, uint8_t** reserved);
int32_t rsaKeyBits(const KvRsaKey* key);
// Completes a record in place: n from p and q, p > q, the missing CRT values from d.
void rsaKeyComplete(KvRsaKey* key);
void rsaKeyFillCrt(KvRsaKey* key);

// RFC 7292 appendix B.2 with v = 64, a 20-byte salt and 24 bytes of output.
int32_t pkcs12DeriveKey(KvCryptoSelector hash, const uint8_t* password, int32_t passwordLength,
                        const uint8_t* salt, int32_t reserved, int32_t iterations, uint8_t id, uint8_t* output);
// The PIN as a BMPString (each byte zero-extended, then 00 00) under SHA-1.
int32_t pkcs12DeriveKeyFromPin(int32_t reserved, const uint8_t* pin, int32_t pinLength, const uint8_t* salt,
                               int32_t reserved2, int32_t iterations, uint8_t id, uint8_t* output);
