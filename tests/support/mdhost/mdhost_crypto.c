/* The host's own cryptography (OpenSSL only): the administrator's response to a card challenge, and the
 * certificates of a PKCS#7 store. */
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <stdio.h>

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

/* ---- certificate stores ---- */
int mdPrintStoreCertificates(const uint8_t* der, size_t length) {
  if (der == NULL || length == 0 || length > 0x100000) return -1;
  const unsigned char* p = der;
  PKCS7* p7 = d2i_PKCS7(NULL, &p, (long)length);
  if (p7 == NULL || (size_t)(p - der) != length || !PKCS7_type_is_signed(p7)) {
    PKCS7_free(p7);
    return -1;
  }
  STACK_OF(X509)* certs = p7->d.sign->cert;
  for (int i = 0; certs != NULL && i < sk_X509_num(certs); ++i) {
    char text[256];
    X509_NAME_oneline(X509_get_subject_name(sk_X509_value(certs, i)), text, (int)sizeof text);
    printf("%s\n", text);
  }
  PKCS7_free(p7);
  return 0;
}
