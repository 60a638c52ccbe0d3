/* The host's reading of an EC public key from a PEM file (OpenSSL only). */
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>

#include "mdhost.h"

/* Copies X and Y of an EC public key, big-endian and without the leading 04, to xy and returns the
   length of one coordinate, 32 for a 65-byte point; a failure or another kind of key returns 0. */
size_t mdEcPointFromPem(const char* path, uint8_t* xy, size_t capacity) {
  FILE* file = fopen(path, "r");
  if (file == NULL) return 0;
  EVP_PKEY* key = PEM_read_PUBKEY(file, NULL, NULL, NULL);
  fclose(file);
  if (key == NULL) return 0;
  /* Room for the 04 byte and two 66-byte P-521 coordinates. */
  uint8_t point[1 + 2 * 66];
  size_t length = 0;
  size_t L = 0;
  if (EVP_PKEY_is_a(key, "EC") &&
      EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length) == 1 &&
      length > 1 && point[0] == 0x04 && length % 2 == 1 && length - 1 <= capacity) {
    L = (length - 1) / 2;
    for (size_t i = 0; i < 2 * L; ++i) xy[i] = point[1 + i];
  }
  EVP_PKEY_free(key);
  return L;
}
