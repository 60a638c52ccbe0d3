/* The host's own cryptography (OpenSSL only): the administrator's response to a card challenge. */
#include <openssl/evp.h>

#include "mdhost.h"

int mdDes3CbcZeroIv(const uint8_t key[24], const uint8_t* in, size_t length, uint8_t* out) {
  if (key == NULL || in == NULL || out == NULL || length == 0 || length % 8 != 0 || length > 1024) return -1;
  static const uint8_t iv[8] = {0};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == NULL) return -1;
  int n = 0;
  int m = 0;
  int ok = EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), NULL, key, iv) == 1 && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
           EVP_EncryptUpdate(ctx, out, &n, in, (int)length) == 1 && EVP_EncryptFinal_ex(ctx, out + n, &m) == 1 &&
           (size_t)(n + m) == length;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? 0 : -1;
}
