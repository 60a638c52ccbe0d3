/* The host side of the interface: allocator callbacks that count, a context record filled by version. */
#include "mdhost.h"

#include <dlfcn.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kovra/cardmod.h"

/* Each block carries a header with a magic word and its size, so that a foreign or doubly freed block
 * is caught (the process aborts) and fresh blocks can be filled with 0xA5. */
#define MD_MAGIC 0x4D44424CUL
#define MD_FREED 0x46524545UL
/* Sits directly in front of the bytes handed out. With 8-byte long and size_t it takes 16 bytes,
   so the payload keeps malloc's 16-byte alignment. */
typedef struct {
  unsigned long magic;
  size_t size;
} BlockHeader;

static atomic_long g_outstanding;
static atomic_long g_calls;
static atomic_long g_failAt;
static atomic_long g_cache;

long mdAllocOutstanding(void) { return atomic_load(&g_outstanding); }
long mdAllocCalls(void) { return atomic_load(&g_calls); }
/* Counts n from now: after 5 calls, n = 2 makes call 7 fail. Later calls succeed again, and zero
   or a negative n cancels a pending failure. */
void mdAllocFailAt(long n) { atomic_store(&g_failAt, n > 0 ? atomic_load(&g_calls) + n : 0); }
long mdCacheCallbacks(void) { return atomic_load(&g_cache); }

/* Gives each allocation call its own number in one atomic step, so two threads cannot both take
   the number that is to fail. */
static int failsNow(void) {
  long call = atomic_fetch_add(&g_calls, 1) + 1;
  long failAt = atomic_load(&g_failAt);
  return failAt != 0 && call == failAt;
}

/* A call made to fail still counts in g_calls but not in g_outstanding. The 0xA5 fill makes a
   caller that relies on zeroed memory show up. */
static LPVOID WINAPI hostAlloc(SIZE_T size) {
  if (failsNow()) return NULL;
  BlockHeader* h = (BlockHeader*)malloc(sizeof(BlockHeader) + size);
  if (h == NULL) return NULL;
  h->magic = MD_MAGIC;
  h->size = size;
  memset(h + 1, 0xA5, size);
  atomic_fetch_add(&g_outstanding, 1);
  return h + 1;
}

/* Steps back from the payload to its header. The block must not be NULL; both callers test for
   that first. */
static BlockHeader* headerOf(LPVOID block) {
  BlockHeader* h = (BlockHeader*)block - 1;
  if (h->magic != MD_MAGIC) {
    fprintf(stderr, "mdhost: free of a block this host did not hand out (or freed twice)\n");
    abort();
  }
  return h;
}

static void WINAPI hostFree(LPVOID block) {
  if (block == NULL) return;
  BlockHeader* h = headerOf(block);
  h->magic = MD_FREED;
  atomic_fetch_sub(&g_outstanding, 1);
  free(h);
}

/* Moves to a new block even when shrinking, so a caller that keeps the old pointer is found out.
   On failure the old block stays valid and the caller still owns it. The outstanding count does
   not change, since one block replaces another. */
static LPVOID WINAPI hostReAlloc(LPVOID block, SIZE_T size) {
  if (block == NULL) return hostAlloc(size);
  /* Checked before failsNow, so a foreign block aborts even in a call that is due to fail. */
  BlockHeader* old = headerOf(block);
  if (failsNow()) return NULL;
  BlockHeader* h = (BlockHeader*)malloc(sizeof(BlockHeader) + size);
  if (h == NULL) return NULL;
  h->magic = MD_MAGIC;
  h->size = size;
  memset(h + 1, 0xA5, size);
  /* Copies the smaller size: growing from 10 to 16 bytes keeps 10 and leaves 6 at 0xA5. */
  memcpy(h + 1, old + 1, old->size < size ? old->size : size);
  old->magic = MD_FREED;
  free(old);
  return h + 1;
}

void mdFreeBlock(void* block) { hostFree(block); }
void* mdHostAlloc(size_t size) { return hostAlloc(size); }

/* The three cache callbacks share one counter and refuse every request, so the module gets no data
   from a host cache. */
static DWORD WINAPI cacheAdd(PVOID context, LPWSTR tag, DWORD flags, PBYTE data, DWORD length) {
  (void)context, (void)tag, (void)flags, (void)data, (void)length;
  atomic_fetch_add(&g_cache, 1);
  return SCARD_E_UNSUPPORTED_FEATURE;
}
static DWORD WINAPI cacheLookup(PVOID context, LPWSTR tag, DWORD flags, PBYTE* data, PDWORD length) {
  (void)context, (void)tag, (void)flags, (void)data, (void)length;
  atomic_fetch_add(&g_cache, 1);
  return SCARD_E_UNSUPPORTED_FEATURE;
}
static DWORD WINAPI cacheDelete(PVOID context, LPWSTR tag, DWORD flags) {
  (void)context, (void)tag, (void)flags;
  atomic_fetch_add(&g_cache, 1);
  return SCARD_E_UNSUPPORTED_FEATURE;
}
/* The padding callback (mdhost_pad.c). */
DWORD WINAPI mdPadData(PCARD_SIGNING_INFO info, DWORD width, DWORD* length, PBYTE* padded);
/* A sentinel: a test in which the module calls back for unpadding ends here at once. */
static DWORD WINAPI unpadSentinel(PCARD_RSA_DECRYPT_INFO info, DWORD* length, PBYTE* unpadded) {
  (void)info, (void)length, (void)unpadded;
  fprintf(stderr, "mdhost: the unpadding callback ran\n");
  abort();
}

MdAcquire mdLoadModule(const char* path) {
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    fprintf(stderr, "mdhost: %s\n", dlerror());
    return NULL;
  }
  void* entry = dlsym(module, "CardAcquireContext");
  if (entry == NULL) {
    fprintf(stderr, "mdhost: %s has no CardAcquireContext\n", path);
    return NULL;
  }
  MdAcquire acquire;
  /* ISO C defines no cast from an object pointer to a function pointer, so the pointer's bytes are
     copied instead. */
  memcpy(&acquire, &entry, sizeof acquire);
  return acquire;
}

/* Versions below 4 get the version 4 size, and those above 7 the whole structure. */
size_t mdCardDataSize(uint32_t version) {
  switch (version) {
    case 4: return CARD_DATA_V4_SIZE;
    case 5: return CARD_DATA_V5_SIZE;
    case 6: return CARD_DATA_V6_SIZE;
    case 7: return CARD_DATA_V7_SIZE;
    default: return version > 7 ? sizeof(CARD_DATA) : CARD_DATA_V4_SIZE;
  }
}

struct _CARD_DATA* mdCardDataNew(uint32_t version, const uint8_t* atr, uint32_t atrLength, const char* cardName,
                                 uint64_t context, uint64_t handle) {
  /* The record is only as long as its version needs, so a module that touches a later version's
     field leaves the allocation, where a memory checker can see it. */
  const size_t size = mdCardDataSize(version);
  CARD_DATA* card = (CARD_DATA*)calloc(1, size);
  if (card == NULL) return NULL;
  card->dwVersion = version;
  if (atrLength > 0) {
    card->pbAtr = (PBYTE)malloc(atrLength);
    if (card->pbAtr != NULL) memcpy(card->pbAtr, atr, atrLength);
  }
  card->cbAtr = atrLength;
  const size_t nameLength = cardName != NULL ? strlen(cardName) : 0;
  card->pwszCardName = (LPWSTR)calloc(nameLength + 1, sizeof(WCHAR));
  for (size_t i = 0; card->pwszCardName != NULL && i < nameLength; ++i)
    card->pwszCardName[i] = (WCHAR)(unsigned char)cardName[i];
  card->pfnCspAlloc = hostAlloc;
  card->pfnCspReAlloc = hostReAlloc;
  card->pfnCspFree = hostFree;
  card->pfnCspCacheAddFile = cacheAdd;
  card->pfnCspCacheLookupFile = cacheLookup;
  card->pfnCspCacheDeleteFile = cacheDelete;
  card->pfnCspPadData = mdPadData;
  card->hSCardCtx = (SCARDCONTEXT)context;
  card->hScard = (SCARDHANDLE)handle;
  /* These fields lie beyond the end of a shorter record, so the version must be tested before they
     are written. */
  if (version >= 5) card->pfnCspGetDHAgreement = mdDhGetAgreement;
  if (version >= 7) card->pfnCspUnpadData = unpadSentinel;
  return card;
}

/* The ATR and the name came from malloc and calloc, not hostAlloc, so they are freed directly and
   do not enter the outstanding count. */
void mdCardDataFree(struct _CARD_DATA* card) {
  if (card == NULL) return;
  free(card->pbAtr);
  free(card->pwszCardName);
  free(card);
}
