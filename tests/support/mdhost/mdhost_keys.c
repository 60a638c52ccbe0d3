/*
 * Key-container and property commands of kovra-mdhost. They see only the interface's records; keys, digests
 * and signature forms come from the host's cryptography (mdhost_crypto.c). Files hold OpenSSL's byte order:
 * RSA signatures and ciphertexts big-endian (the interface's little-endian reversed), ECDSA signatures DER.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kovra/cardmod.h"
#include "mdhost.h"

/* Runs one key or property command: mdKeyCommand picks a handler by args[0], and the handler
   parses its arguments, calls one entry of the card's function table and prints that entry's code.
   Two results travel separately. The return value is the number of arguments consumed, or -1 for
   bad arguments or a failed step on the host's side; the card's own code goes out through rc, so a
   card error still counts as a handled command. Key and signature blocks that the card hands out
   go back through mdFreeBlock once they are used. */
static void reportKey(const char* entry, DWORD rc) { printf("%s: 0x%08X\n", entry, (unsigned)rc); }

/* Swaps in place from both ends until the indexes meet: 01 02 03 becomes 03 02 01, and 0 or 1
   bytes stay as they are. */
static void reverse(uint8_t* data, size_t n) {
  for (size_t i = 0, j = n; i + 1 < j; ++i, --j) {
    const uint8_t t = data[i];
    data[i] = data[j - 1];
    data[j - 1] = t;
  }
}

/* A whole file (at most 1 MiB) in a malloc'd buffer. */
static uint8_t* readAll(const char* path, size_t* length) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  /* The caller frees this buffer. An empty file still gives a buffer, with length 0: signFile goes
     on with it, decryptFile rejects it. */
  uint8_t* data = (uint8_t*)malloc(0x100000);
  *length = data != NULL ? fread(data, 1, 0x100000, f) : 0;
  fclose(f);
  return data;
}

static int writeAll(const char* path, const uint8_t* data, size_t length) {
  FILE* f = fopen(path, "wb");
  if (f == NULL) return -1;
  const int ok = fwrite(data, 1, length, f) == length;
  /* fclose comes first in the condition, so the file is closed even after a short write, and an
     error while flushing at the close also counts as a failure. */
  return fclose(f) == 0 && ok ? 0 : -1;
}

static int hexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* A property name as UTF-16 (ASCII only). */
static int wideName(const char* text, WCHAR* out, size_t capacity) {
  size_t n = strlen(text);
  /* n + 1 counts the terminating zero, which the loop copies too: 127 characters fit a capacity of
     128. */
  if (n + 1 > capacity) return -1;
  for (size_t i = 0; i <= n; ++i) out[i] = (WCHAR)(unsigned char)text[i];
  return 0;
}

/* Lets a handler take an optional trailing number only if the argument is all digits; any other
   word stays unconsumed. */
static int isUnsigned(const char* text) {
  if (*text == '\0') return 0;
  for (; *text; ++text)
    if (*text < '0' || *text > '9') return 0;
  return 1;
}

/* The CALG identifier and BCrypt name of a digest name. */
static int hashIds(const char* name, ALG_ID* alg, const WCHAR** bcrypt) {
  static const struct {
    const char* name;
    ALG_ID alg;
    const WCHAR* bcrypt;
  } kNames[] = {{"md5", CALG_MD5, u"MD5"},
                {"sha1", CALG_SHA1, u"SHA1"},
                {"sha256", CALG_SHA_256, u"SHA256"},
                {"sha384", CALG_SHA_384, u"SHA384"},
                {"sha512", CALG_SHA_512, u"SHA512"}};
  /* The match is exact and case-sensitive. An unknown name leaves both outputs untouched, and
     signFile then stops before it reads the input file. */
  for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i)
    if (strcmp(kNames[i].name, name) == 0) {
      *alg = kNames[i].alg;
      *bcrypt = kNames[i].bcrypt;
      return 0;
    }
  return -1;
}

/* mkcont I gen SPEC BITS | mkcont I import SPEC PEM */
static int makeContainer(CARD_DATA* card, char** args, int count, DWORD* rc) {
  /* Both forms take five arguments, counting the command itself as args[0]. */
  if (count < 5) return -1;
  const BYTE index = (BYTE)strtoul(args[1], NULL, 0);
  const DWORD spec = (DWORD)strtoul(args[3], NULL, 0);
  if (strcmp(args[2], "gen") == 0) {
    *rc = card->pfnCardCreateContainer(card, index, CARD_CREATE_CONTAINER_KEY_GEN, spec,
                                       (DWORD)strtoul(args[4], NULL, 0), NULL);
  } else if (strcmp(args[2], "import") == 0) {
    uint8_t* blob = NULL;
    size_t length = 0;
    /* On success the blob belongs to this function, which has to release it after the card call. */
    if (mdPemToPrivateBlob(args[4], spec, &blob, &length) != 0) {
      fprintf(stderr, "kovra-mdhost: no private key of key spec %u in %s\n", (unsigned)spec, args[4]);
      return -1;
    }
    *rc = card->pfnCardCreateContainer(card, index, CARD_CREATE_CONTAINER_KEY_IMPORT, spec, 0, blob);
    /* The blob holds the private key, so it is cleared before the free, whether or not the card
       accepted it. */
    memset(blob, 0, length);
    free(blob);
  } else {
    return -1;
  }
  reportKey("CardCreateContainer", *rc);
  return 5;
}

/* cont I DIR: DIR/I-kx.pem and DIR/I-sig.pem for the blobs the container has. */
static int containerInfo(CARD_DATA* card, char** args, int count, DWORD* rc) {
  if (count < 3) return -1;
  const unsigned index = (unsigned)strtoul(args[1], NULL, 0);
  /* The record is zeroed so that a key the card does not report keeps a null pointer and is
     skipped in the loop below. */
  CONTAINER_INFO info;
  memset(&info, 0, sizeof info);
  info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
  *rc = card->pfnCardGetContainerInfo(card, (BYTE)index, 0, &info);
  reportKey("CardGetContainerInfo", *rc);
  /* A card error still consumes the three arguments; -1 is kept for failures on the host's side. */
  if (*rc != 0) return 3;
  const struct {
    const char* kind;
    const BYTE* blob;
    DWORD length;
  } parts[2] = {{"kx", info.pbKeyExPublicKey, info.cbKeyExPublicKey}, {"sig", info.pbSigPublicKey, info.cbSigPublicKey}};
  int failed = 0;
  for (int i = 0; i < 2; ++i) {
    if (parts[i].blob == NULL) continue;
    char path[4096];
    snprintf(path, sizeof path, "%s/%u-%s.pem", args[2], index, parts[i].kind);
    /* A failed write does not leave the loop: the other key is still tried, and both blocks are
       still freed afterwards. */
    if (mdPublicBlobToPem(parts[i].blob, parts[i].length, path) != 0) {
      fprintf(stderr, "kovra-mdhost: cannot write the %s key to %s\n", parts[i].kind, path);
      failed = 1;
    } else {
      printf("%s %u bytes -> %s\n", parts[i].kind, (unsigned)parts[i].length, path);
    }
  }
  mdFreeBlock(info.pbKeyExPublicKey);
  mdFreeBlock(info.pbSigPublicKey);
  return failed ? -1 : 3;
}

/* sign I SPEC HASH IN OUT [pss SALT] */
static int signFile(CARD_DATA* card, char** args, int count, DWORD* rc) {
  if (count < 6) return -1;
  int used = 6;
  ALG_ID alg = 0;
  const WCHAR* bcrypt = NULL;
  if (hashIds(args[3], &alg, &bcrypt) != 0) return -1;
  /* PSS names its hash by the BCrypt string while the signing record carries the ALG_ID. Both come
     from the one lookup of args[3], so they agree. */
  BCRYPT_PSS_PADDING_INFO pss = {bcrypt, 0};
  int withPss = 0;
  /* The suffix is taken only as a whole: "pss 32" raises the consumed count from 6 to 8, while
     "pss" without a number leaves it at 6. */
  if (count >= 8 && strcmp(args[6], "pss") == 0 && isUnsigned(args[7])) {
    withPss = 1;
    pss.cbSalt = (ULONG)strtoul(args[7], NULL, 10);
    used = 8;
  }
  size_t length = 0;
  uint8_t* data = readAll(args[4], &length);
  if (data == NULL) return -1;
  /* 64 bytes hold the longest digest of the table, SHA-512. */
  uint8_t digest[64];
  size_t digestLength = 0;
  const int hashed = mdDigest(args[3], data, length, digest, &digestLength);
  free(data);
  if (hashed != 0) return -1;
  CARD_SIGNING_INFO info;
  memset(&info, 0, sizeof info);
  info.dwVersion = CARD_SIGNING_INFO_CURRENT_VERSION;
  info.bContainerIndex = (BYTE)strtoul(args[1], NULL, 0);
  info.dwKeySpec = (DWORD)strtoul(args[2], NULL, 0);
  info.aiHashAlg = alg;
  /* The record only points at the digest and, with PSS, at the local padding record, so both must
     stay in scope until the card call returns. */
  info.pbData = digest;
  info.cbData = (DWORD)digestLength;
  if (withPss) {
    info.dwSigningFlags = CARD_PADDING_INFO_PRESENT;
    info.pPaddingInfo = &pss;
    info.dwPaddingType = CARD_PADDING_PSS;
  }
  *rc = card->pfnCardSignData(card, &info);
  reportKey("CardSignData", *rc);
  if (*rc != 0) return used;
  int failed;
  /* The RSA specs AT_KEYEXCHANGE (1) and AT_SIGNATURE (2) lie below AT_ECDSA_P256 (3), so one
     comparison chooses between DER and reversed output. */
  const int ec = info.dwKeySpec >= AT_ECDSA_P256;
  if (ec) {
    /* A P-521 signature needs at most 139 bytes of DER: a 3-byte header and two integers of 2 + 66
       bytes. */
    uint8_t der[160];
    size_t derLength = sizeof der;
    /* derLength goes in as the capacity and comes back as the encoded length. If the conversion
       fails, the output file is not opened. */
    failed = mdEcdsaRawToDer(info.pbSignedData, info.cbSignedData, der, &derLength) != 0 ||
             writeAll(args[5], der, derLength) != 0;
  } else {
    /* Reversed inside the block the card returned, which is why the free waits until after the
       write. */
    reverse(info.pbSignedData, info.cbSignedData);
    failed = writeAll(args[5], info.pbSignedData, info.cbSignedData) != 0;
  }
  mdFreeBlock(info.pbSignedData);
  if (failed) fprintf(stderr, "kovra-mdhost: cannot write the signature to %s\n", args[5]);
  return failed ? -1 : used;
}

/* decrypt I IN OUT [pkcs1|none] */
static int decryptFile(CARD_DATA* card, char** args, int count, DWORD* rc) {
  if (count < 4) return -1;
  int used = 4;
  DWORD padding = CARD_PADDING_PKCS1;
  /* PKCS#1 is the default; a fifth word is consumed only if it is one of the two padding names. */
  if (count >= 5 && (strcmp(args[4], "pkcs1") == 0 || strcmp(args[4], "none") == 0)) {
    padding = strcmp(args[4], "none") == 0 ? CARD_PADDING_NONE : CARD_PADDING_PKCS1;
    used = 5;
  }
  size_t length = 0;
  uint8_t* data = readAll(args[2], &length);
  /* free(NULL) does nothing, so one exit serves both an unreadable file and an empty one. */
  if (data == NULL || length == 0) {
    free(data);
    return -1;
  }
  reverse(data, length);
  CARD_RSA_DECRYPT_INFO info;
  memset(&info, 0, sizeof info);
  info.dwVersion = 2; /* the record with dwPaddingType */
  info.bContainerIndex = (BYTE)strtoul(args[1], NULL, 0);
  /* The command has no key spec argument: decryption uses the container's key exchange key. */
  info.dwKeySpec = AT_KEYEXCHANGE;
  /* This buffer serves both ways: the ciphertext goes in, and on success the plaintext is read
     back from it with cbData as its new length. */
  info.pbData = data;
  info.cbData = (DWORD)length;
  info.dwPaddingType = padding;
  *rc = card->pfnCardRSADecrypt(card, &info);
  reportKey("CardRSADecrypt", *rc);
  int failed = 0;
  if (*rc == 0) {
    /* Only the plaintext is reversed: if 256 bytes went in and cbData came back as 20, bytes 0 to
       19 are turned round and written. */
    reverse(data, info.cbData);
    failed = writeAll(args[3], data, info.cbData) != 0;
  }
  /* Clears the full input length rather than cbData, because the plaintext was in this buffer. */
  memset(data, 0, length);
  free(data);
  return failed ? -1 : used;
}

static void printHex(const BYTE* data, DWORD length) {
  for (DWORD k = 0; k < length; ++k) printf("%02X", data[k]);
  printf("\n");
}

/* prop NAME [FLAGS], cprop I NAME: the answer in hexadecimal. */
static int getProperty(CARD_DATA* card, char** args, int count, DWORD* rc, int container) {
  /* With container set, args[1] is the container index and the name moves to args[2]; without it
     the name is args[1] and optional decimal flags may follow. */
  if (count < (container ? 3 : 2)) return -1;
  WCHAR name[128];
  if (wideName(args[container ? 2 : 1], name, 128) != 0) return -1;
  int used = container ? 3 : 2;
  DWORD flags = 0;
  if (!container && count >= 3 && isUnsigned(args[2])) {
    flags = (DWORD)strtoul(args[2], NULL, 10);
    used = 3;
  }
  BYTE buffer[4096];
  DWORD length = 0;
  if (container)
    *rc = card->pfnCardGetContainerProperty(card, (BYTE)strtoul(args[1], NULL, 0), name, buffer, sizeof buffer,
                                            &length, 0);
  else
    *rc = card->pfnCardGetProperty(card, name, buffer, sizeof buffer, &length, flags);
  reportKey(container ? "CardGetContainerProperty" : "CardGetProperty", *rc);
  if (*rc == 0) {
    /* "Container Info" hands out the host's blocks: they go back here. */
    if (container && length == sizeof(CONTAINER_INFO)) {
      CONTAINER_INFO info;
      /* Copied out because a byte array need not have the alignment the record's pointers require. */
      memcpy(&info, buffer, sizeof info);
      printf("sig %u kx %u\n", (unsigned)info.cbSigPublicKey, (unsigned)info.cbKeyExPublicKey);
      mdFreeBlock(info.pbSigPublicKey);
      mdFreeBlock(info.pbKeyExPublicKey);
    } else {
      /* The cap keeps the printing inside the buffer, whatever length the card reported. */
      printHex(buffer, length < sizeof buffer ? length : sizeof buffer);
    }
  }
  return used;
}

/* setprop NAME HEX [FLAGS] */
static int setProperty(CARD_DATA* card, char** args, int count, DWORD* rc) {
  if (count < 3) return -1;
  WCHAR name[128];
  if (wideName(args[1], name, 128) != 0) return -1;
  const size_t hexLength = strlen(args[2]);
  /* 8192 digits make exactly the 4096 bytes that data holds, and an odd count would leave half a
     byte. */
  if (hexLength % 2 != 0 || hexLength > 8192) return -1;
  BYTE data[4096];
  for (size_t k = 0; k < hexLength / 2; ++k) {
    const int high = hexNibble(args[2][2 * k]), low = hexNibble(args[2][2 * k + 1]);
    if (high < 0 || low < 0) return -1;
    /* For example, 3F gives 3 * 16 + 15 = 63. */
    data[k] = (BYTE)(high * 16 + low);
  }
  int used = 3;
  DWORD flags = 0;
  if (count >= 4 && isUnsigned(args[3])) {
    flags = (DWORD)strtoul(args[3], NULL, 10);
    used = 4;
  }
  *rc = card->pfnCardSetProperty(card, name, data, (DWORD)(hexLength / 2), flags);
  reportKey("CardSetProperty", *rc);
  return used;
}

int mdKeyCommand(struct _CARD_DATA* card, char** args, int count, uint32_t* result) {
  const char* command = args[0];
  DWORD rc = 0;
  /* Stays 0 when no branch knows the command, which sets that case apart from a handled command
     (positive) and a failed one (-1). */
  int used = 0;
  if (strcmp(command, "mkcont") == 0) {
    used = makeContainer(card, args, count, &rc);
  } else if (strcmp(command, "rmcont") == 0) {
    if (count < 2) return -1;
    rc = card->pfnCardDeleteContainer(card, (BYTE)strtoul(args[1], NULL, 0), 0);
    reportKey("CardDeleteContainer", rc);
    used = 2;
  } else if (strcmp(command, "cont") == 0) {
    used = containerInfo(card, args, count, &rc);
  } else if (strcmp(command, "sign") == 0) {
    used = signFile(card, args, count, &rc);
  } else if (strcmp(command, "decrypt") == 0) {
    used = decryptFile(card, args, count, &rc);
  } else if (strcmp(command, "prop") == 0) {
    used = getProperty(card, args, count, &rc, 0);
  } else if (strcmp(command, "cprop") == 0) {
    used = getProperty(card, args, count, &rc, 1);
  } else if (strcmp(command, "setprop") == 0) {
    used = setProperty(card, args, count, &rc);
  }
  *result = rc;
  return used;
}
