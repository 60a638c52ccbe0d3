/*
 * The host's DH-agreement callback and the agreement commands of kovra-mdhost; they see only the
 * interface's records (peer keys are read with the host's cryptography, mdhost_ecc_pem.c).
 *
 * The callback is the interface's: it gives the card's agreement index of a host's secret-agreement
 * handle from the host's own table (an unknown handle: SCARD_E_INVALID_PARAMETER). A card module calls it
 * to use an agreement the host made; its calls are counted.
 */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kovra/cardmod.h"
#include "mdhost.h"

#define MD_DH_HANDLES 256

static atomic_long g_dhCalls;
static pthread_mutex_t g_dhLock = PTHREAD_MUTEX_INITIALIZER;
/* Slot i holds handle i + 1; 0 is free, else the agreement index + 1. */
static int g_dhTable[MD_DH_HANDLES];

long mdDhCalls(void) { return atomic_load(&g_dhCalls); }

void* mdDhRegister(uint8_t index) {
  void* handle = NULL;
  pthread_mutex_lock(&g_dhLock);
  for (size_t i = 0; i < MD_DH_HANDLES && handle == NULL; ++i)
    if (g_dhTable[i] == 0) {
      g_dhTable[i] = (int)index + 1;
      handle = (void*)(uintptr_t)(i + 1);
    }
  pthread_mutex_unlock(&g_dhLock);
  return handle;
}

void mdDhForget(void* handle) {
  const uintptr_t h = (uintptr_t)handle;
  pthread_mutex_lock(&g_dhLock);
  if (h >= 1 && h <= MD_DH_HANDLES) g_dhTable[h - 1] = 0;
  pthread_mutex_unlock(&g_dhLock);
}

uint32_t mdDhGetAgreement(struct _CARD_DATA* card, void* handle, uint8_t* index, uint32_t flags) {
  atomic_fetch_add(&g_dhCalls, 1);
  const uintptr_t h = (uintptr_t)handle;
  if (card == NULL || index == NULL || flags != 0 || h < 1 || h > MD_DH_HANDLES) return SCARD_E_INVALID_PARAMETER;
  pthread_mutex_lock(&g_dhLock);
  const int entry = g_dhTable[h - 1];
  pthread_mutex_unlock(&g_dhLock);
  if (entry == 0) return SCARD_E_INVALID_PARAMETER;
  *index = (uint8_t)(entry - 1);
  return 0;
}

static void report(const char* entry, DWORD rc) { printf("%s: 0x%08X\n", entry, (unsigned)rc); }

static void appendUtf16(BYTE* out, size_t* length, const char* text) {
  for (; *text != '\0'; ++text) {
    out[(*length)++] = (BYTE)*text;
    out[(*length)++] = 0;
  }
  out[(*length)++] = 0;
  out[(*length)++] = 0;
}

static int isDecimal(const char* text) {
  if (*text == '\0') return 0;
  for (; *text != '\0'; ++text)
    if (*text < '0' || *text > '9') return 0;
  return 1;
}

/* agree I PEER.pem: an agreement of container I's exchange key with the peer's public key (PEM). */
static int agree(CARD_DATA* card, char** args, int count, DWORD* result) {
  if (count < 3) return 0;
  if (!isDecimal(args[1]) || strtoul(args[1], NULL, 10) > 255) return -1;
  BYTE blob[8 + 2 * 66];
  const size_t L = mdEcPointFromPem(args[2], blob + 8, sizeof blob - 8);
  if (L != 32 && L != 48) {
    fprintf(stderr, "kovra-mdhost: %s holds no P-256 or P-384 public key\n", args[2]);
    return -1;
  }
  memcpy(blob, L == 32 ? "ECK1" : "ECK3", 4);
  blob[4] = (BYTE)L;
  blob[5] = blob[6] = blob[7] = 0;
  CARD_DH_AGREEMENT_INFO info;
  memset(&info, 0, sizeof info);
  info.dwVersion = CARD_DH_AGREEMENT_INFO_VERSION;
  info.bContainerIndex = (BYTE)strtoul(args[1], NULL, 10);
  info.dwPublicKey = (DWORD)(8 + 2 * L);
  info.pbPublicKey = blob;
  DWORD rc = card->pfnCardConstructDHAgreement != NULL ? card->pfnCardConstructDHAgreement(card, &info)
                                                        : (DWORD)SCARD_E_UNSUPPORTED_FEATURE;
  report("CardConstructDHAgreement", rc);
  if (rc == 0) printf("agreement %u\n", (unsigned)info.bSecretAgreementIndex);
  *result = rc;
  return 3;
}

/* derive N KDF [HASH]: key material from agreement N, printed in hexadecimal. */
static int derive(CARD_DATA* card, char** args, int count, DWORD* result) {
  if (count < 3) return 0;
  if (!isDecimal(args[1]) || strtoul(args[1], NULL, 10) > 255) return -1;
  const char* kdf = args[2];
  static const char* const kHashes[] = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"};
  const char* hash = NULL;
  if (count > 3)
    for (size_t k = 0; k < sizeof kHashes / sizeof kHashes[0]; ++k)
      if (strcmp(args[3], kHashes[k]) == 0) hash = kHashes[k];
  const int used = hash != NULL ? 4 : 3;
  WCHAR name[20];
  size_t n = 0;
  DWORD flags = 0;
  if (strcmp(kdf, "HASH") == 0 || strcmp(kdf, "HMAC") == 0 || strcmp(kdf, "TLS_PRF") == 0) {
    for (; kdf[n] != '\0'; ++n) name[n] = (WCHAR)kdf[n];
    name[n] = 0;
  } else {
    return -1;
  }
  /* HMAC is keyed with the secret itself; TLS_PRF takes a fixed label and a seed of 32 zero bytes. */
  if (strcmp(kdf, "HMAC") == 0) flags = 1;
  BYTE hashName[16], label[32], seed[32];
  size_t hashLength = 0, labelLength = 0;
  BCryptBuffer buffers[2];
  ULONG buffersUsed = 0;
  if (hash != NULL) {
    appendUtf16(hashName, &hashLength, hash);
    buffers[buffersUsed++] = (BCryptBuffer){(ULONG)hashLength, KDF_HASH_ALGORITHM, hashName};
  }
  if (strcmp(kdf, "TLS_PRF") == 0) {
    labelLength = strlen("key expansion");
    memcpy(label, "key expansion", labelLength);
    memset(seed, 0, sizeof seed);
    buffersUsed = 0;
    buffers[buffersUsed++] = (BCryptBuffer){(ULONG)labelLength, KDF_TLS_PRF_LABEL, label};
    buffers[buffersUsed++] = (BCryptBuffer){(ULONG)sizeof seed, KDF_TLS_PRF_SEED, seed};
  }
  BCryptBufferDesc list = {BCRYPTBUFFER_VERSION, buffersUsed, buffersUsed > 0 ? buffers : NULL};
  CARD_DERIVE_KEY info;
  memset(&info, 0, sizeof info);
  info.dwVersion = CARD_DERIVE_KEY_VERSION;
  info.dwFlags = flags;
  info.pwszKDF = name;
  info.bSecretAgreementIndex = (BYTE)strtoul(args[1], NULL, 10);
  info.pParameterList = &list;
  DWORD rc = card->pfnCardDeriveKey != NULL ? card->pfnCardDeriveKey(card, &info) : (DWORD)SCARD_E_UNSUPPORTED_FEATURE;
  report("CardDeriveKey", rc);
  if (rc == 0) {
    for (DWORD k = 0; k < info.cbDerivedKey; ++k) printf("%02X", info.pbDerivedKey[k]);
    printf("\n");
    memset(info.pbDerivedKey, 0, info.cbDerivedKey);
    mdFreeBlock(info.pbDerivedKey);
  }
  *result = rc;
  return used;
}

int mdEccCommand(struct _CARD_DATA* card, char** args, int count, uint32_t* result) {
  DWORD rc = 0;
  int used = 0;
  if (strcmp(args[0], "agree") == 0) used = agree(card, args, count, &rc);
  else if (strcmp(args[0], "derive") == 0) used = derive(card, args, count, &rc);
  *result = rc;
  return used;
}
