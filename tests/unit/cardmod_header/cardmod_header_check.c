/*
 * Builds include/kovra/cardmod.h on its own (C11 -pedantic here, C++20 through the .cpp twin),
 * checks every row of the layout table at compile time and once more at run time, and that the
 * enum values, constants and function types are what a module and a host exchange.
 */
#include "kovra/cardmod.h"

#include <stdio.h>
#include <string.h>

/* The layout table is included twice with different row macros. This first pass turns each row
   into compile-time checks. The null pointer is never followed, because sizeof does not evaluate
   its operand. */
#define CARDMOD_ROW(record, field, offset, size)                                                      \
  CARDMOD_STATIC_ASSERT(offsetof(record, field) == (offset), #record "." #field " offset");            \
  CARDMOD_STATIC_ASSERT(sizeof(((record*)0)->field) == (size), #record "." #field " size");
#define CARDMOD_SIZE(record, size) CARDMOD_STATIC_ASSERT(sizeof(record) == (size), #record " size");
#ifdef __cplusplus
/* May be defined after the macros that use it, since a macro body is expanded only where it is
   used, inside the included table. */
#define CARDMOD_STATIC_ASSERT(c, t) static_assert(c, t)
#else
#define CARDMOD_STATIC_ASSERT(c, t) _Static_assert(c, t)
#endif
#include "cardmod_layout.h"
#undef CARDMOD_ROW
#undef CARDMOD_SIZE

/* C leaves the size of an enum to the compiler, and another width would move the fields that
   follow one in a record. */
CARDMOD_STATIC_ASSERT(sizeof(CARD_FILE_ACCESS_CONDITION) == 4, "enum size");
CARDMOD_STATIC_ASSERT(sizeof(CARD_DIRECTORY_ACCESS_CONDITION) == 4, "enum size");
CARDMOD_STATIC_ASSERT(sizeof(SECRET_TYPE) == 4 && sizeof(SECRET_PURPOSE) == 4, "enum size");
CARDMOD_STATIC_ASSERT(sizeof(PIN_CACHE_POLICY_TYPE) == 4, "enum size");
CARDMOD_STATIC_ASSERT(sizeof(CARD_KEY_HANDLE) == 8 && sizeof(PIN_ID) == 4 && sizeof(PIN_SET) == 4, "handles");

/* One table row at run time: what this compiler measured, and then what the table demands. */
typedef struct {
  const char* record;
  const char* field;
  size_t offset, size, wantOffset, wantSize;
} Row;

#define CARDMOD_ROW(record, field, offset, size) \
  {#record, #field, offsetof(record, field), sizeof(((record*)0)->field), (offset), (size)},
/* A whole-record row has offset 0 on both sides, so only its size can differ. */
#define CARDMOD_SIZE(record, size) {#record, "(record)", 0, sizeof(record), 0, (size)},
static const Row kRows[] = {
#include "cardmod_layout.h"
};
#undef CARDMOD_ROW
#undef CARDMOD_SIZE

/* A module entry and a host callback written against the function types, so that their
 * signatures are compiled as a module and a host use them. */
static DWORD WINAPI exampleReadFile(PCARD_DATA card, LPSTR dir, LPSTR name, DWORD flags, PBYTE* data, PDWORD size) {
  (void)dir;
  (void)name;
  (void)flags;
  *data = (PBYTE)card->pfnCspAlloc(1);
  *size = *data ? 1u : 0u;
  /* The data pointer and the size agree in both cases: one byte with success, or null, 0 and the
     memory error. */
  return *data ? 0u : (DWORD)SCARD_E_NO_MEMORY;
}
/* Every call returns the same static block, so a second allocation overlaps the first and nothing
   has to be freed. Requests above eight bytes give null. */
static LPVOID WINAPI exampleAlloc(SIZE_T size) {
  static BYTE block[8];
  return size <= sizeof block ? block : NULL;
}

/* Returns 1 for a failure, so that main can add up the results and carry on after a mismatch. */
static int check(int ok, const char* what) {
  if (!ok) fprintf(stderr, "FAIL: %s\n", what);
  return ok ? 0 : 1;
}

int main(void) {
  int failures = 0;
  size_t i;
  for (i = 0; i < sizeof kRows / sizeof kRows[0]; ++i) {
    const Row* r = &kRows[i];
    if (r->offset != r->wantOffset || r->size != r->wantSize) {
      fprintf(stderr, "FAIL: %s.%s at %zu size %zu, expected %zu size %zu\n", r->record, r->field, r->offset,
              r->size, r->wantOffset, r->wantSize);
      ++failures;
    }
  }

  failures += check(InvalidAc == 0 && EveryoneReadUserWriteAc == 1 && UserWriteExecuteAc == 2 &&
                        EveryoneReadAdminWriteAc == 3 && UnknownAc == 4 && UserReadWriteAc == 5 &&
                        AdminReadWriteAc == 6,
                    "file access conditions");
  failures += check(InvalidDirAc == 0 && UserCreateDeleteDirAc == 1 && AdminCreateDeleteDirAc == 2,
                    "directory access conditions");
  failures += check(CARD_DATA_VALUE_UNKNOWN == 0xFFFFFFFFu, "unknown value");
  /* A PIN set has one bit per role number: role 2 gives 1 << 2 = 4, and role 1 gives 2. */
  failures += check(CREATE_PIN_SET(ROLE_ADMIN) == 4u && CREATE_PIN_SET(ROLE_USER) == 2u, "PIN sets");
  failures += check(CARD_DATA_V4_SIZE == 328 && CARD_DATA_V5_SIZE == 352 && CARD_DATA_V6_SIZE == 416 &&
                        CARD_DATA_V7_SIZE == 504,
                    "version sizes");
  failures += check(AT_KEYEXCHANGE == 1 && AT_SIGNATURE == 2 && AT_ECDSA_P256 == 3 && AT_ECDHE_P521 == 8,
                    "key specifications");
  failures += check(CALG_SHA1 == 0x8004, "SHA-1 identifier");
  {
    static const WCHAR freeSpace[] = CP_CARD_FREE_SPACE;
    static const WCHAR pinList[] = CP_CARD_LIST_PINS;
    /* The ten characters and the terminator make 11 elements, so the last letter is at index 9.
       The size is counted in WCHAR, whose width depends on the platform. */
    failures += check(sizeof freeSpace == 11 * sizeof(WCHAR) && freeSpace[0] == 'F' && freeSpace[9] == 'e',
                      "\"Free Space\"");
    failures += check(sizeof pinList == 9 * sizeof(WCHAR) && pinList[4] == 'L', "\"PIN List\"");
  }
  failures += check(strcmp(szBASE_CSP_DIR, "mscp") == 0 && strcmp(szCACHE_FILE, "cardcf") == 0 &&
                        strcmp(szCONTAINER_MAP_FILE, "cmapfile") == 0 && strcmp(szCARD_IDENTIFIER_FILE, "cardid") == 0,
                    "file names");

  {
    CARD_DATA card;
    PBYTE data = NULL;
    DWORD size = 0;
    /* The export's prototype has the table's type (unevaluated: nothing is linked). */
    (void)sizeof(&CardAcquireContext == (PFN_CARD_ACQUIRE_CONTEXT)0);
    /* Clears all the entries, so the ones not set below are null and not random pointers. */
    memset(&card, 0, sizeof card);
    card.dwVersion = CARD_DATA_CURRENT_VERSION;
    card.pfnCspAlloc = exampleAlloc;
    card.pfnCardReadFile = exampleReadFile;
    /* Goes through the table both ways: the host calls the module's read entry, which calls back
       into the host's allocator for its one byte. */
    failures += check(card.pfnCardReadFile(&card, NULL, (LPSTR) "cardcf", 0, &data, &size) == 0 && size == 1,
                      "entry through the table");
  }

  if (failures == 0) printf("cardmod.h: %zu layout rows hold\n", sizeof kRows / sizeof kRows[0]);
  return failures ? 1 : 0;
}
