/*
 * Container-map and certificate-store commands of kovra-mdhost: they see only the interface's records;
 * certificates are read with the host's cryptography (mdhost_crypto.c).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kovra/cardmod.h"
#include "mdhost.h"

static void report(const char* entry, DWORD rc) { printf("%s: 0x%08X\n", entry, (unsigned)rc); }

/* UTF-16 units (up to the first zero) as UTF-8; lone surrogates become '?'. */
static void guidText(const BYTE* record, char* out, size_t capacity) {
  size_t pos = 0;
  /* The field is 40 little-endian units, 80 bytes, and need not hold a terminator. A unit yields
     at most 3 bytes and a surrogate pair 4, so the caller's 161 bytes are enough for every record. */
  for (int i = 0; i < 40; ++i) {
    unsigned cp = (unsigned)record[2 * i] | (unsigned)record[2 * i + 1] << 8;
    if (cp == 0) break;
    /* The bound on i keeps the look-ahead inside the field; a high surrogate in the last unit
       falls to the branch below and becomes '?'. */
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < 40) {
      unsigned lo = (unsigned)record[2 * i + 2] | (unsigned)record[2 * i + 3] << 8;
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        /* For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of
           i skips the low half just used. */
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      } else {
        cp = '?';
      }
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = '?';
    }
    unsigned char b[4];
    size_t n;
    if (cp < 0x80) b[0] = (unsigned char)cp, n = 1;
    else if (cp < 0x800) b[0] = (unsigned char)(0xC0 | cp >> 6), b[1] = (unsigned char)(0x80 | (cp & 0x3F)), n = 2;
    else if (cp < 0x10000)
      b[0] = (unsigned char)(0xE0 | cp >> 12), b[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F)),
      b[2] = (unsigned char)(0x80 | (cp & 0x3F)), n = 3;
    else
      b[0] = (unsigned char)(0xF0 | cp >> 18), b[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F)),
      b[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F)), b[3] = (unsigned char)(0x80 | (cp & 0x3F)), n = 4;
    /* Counts the closing zero too, so a character that does not fit is dropped whole and the
       terminator still has room. */
    if (pos + n + 1 > capacity) break;
    memcpy(out + pos, b, n);
    pos += n;
  }
  out[pos] = '\0';
}

/* On success the caller owns the block and releases it with mdFreeBlock. The casts are there
   because the interface takes non-const strings. */
static DWORD readFile(CARD_DATA* card, const char* dir, const char* file, PBYTE* data, DWORD* length) {
  DWORD rc = card->pfnCardReadFile(card, (LPSTR)dir, (LPSTR)file, 0, data, length);
  report("CardReadFile", rc);
  return rc;
}

/* Returns how many arguments the command took, 0 when the name is not one of these, or -1 for a
   missing argument, an unreadable file or no memory. A card error is not -1: it goes to *result,
   which is left unset on -1. */
int mdPkiCommand(struct _CARD_DATA* card, char** args, int count, uint32_t* result) {
  const char* command = args[0];
  DWORD rc = 0;
  int used = 0;
  if (strcmp(command, "cmap") == 0) {
    used = 1;
    PBYTE data = NULL;
    DWORD length = 0;
    rc = readFile(card, szBASE_CSP_DIR, szCONTAINER_MAP_FILE, &data, &length);
    if (rc == 0) {
      /* Walks whole 86-byte records and ignores a shorter tail: 200 bytes give records 0 and 1 and
         leave 28 bytes unread. */
      for (DWORD at = 0; at + 86 <= length; at += 86) {
        char guid[161];
        guidText(data + at, guid, sizeof guid);
        const BYTE* r = data + at;
        printf("%u \"%s\" flags 0x%02X sig %u kx %u\n", (unsigned)(at / 86), guid, r[80],
               (unsigned)(r[82] | r[83] << 8), (unsigned)(r[84] | r[85] << 8));
      }
      mdFreeBlock(data);
    }
  } else if (strcmp(command, "roots") == 0) {
    used = 1;
    PBYTE data = NULL;
    DWORD length = 0;
    rc = readFile(card, szBASE_CSP_DIR, szROOT_STORE_FILE, &data, &length);
    if (rc == 0) {
      /* Content that is no store is only printed; rc stays 0 because the card did deliver the
         file. */
      if (mdPrintStoreCertificates(data, length) != 0) printf("msroots: not a certificate store\n");
      mdFreeBlock(data);
    }
  } else if (strcmp(command, "putroots") == 0) {
    if (count < 2) return -1;
    used = 2;
    FILE* f = fopen(args[1], "rb");
    if (f == NULL) {
      fprintf(stderr, "kovra-mdhost: cannot read %s\n", args[1]);
      return -1;
    }
    BYTE* bytes = (BYTE*)malloc(0x8000);
    size_t n = bytes != NULL ? fread(bytes, 1, 0x8000, f) : 0;
    /* Closed before the null test, so a failed allocation does not leave the file open. */
    fclose(f);
    if (bytes == NULL) return -1;
    rc = card->pfnCardWriteFile(card, (LPSTR)szBASE_CSP_DIR, (LPSTR)szROOT_STORE_FILE, 0, bytes, (DWORD)n);
    report("CardWriteFile", rc);
    free(bytes);
  } else if (strcmp(command, "bump") == 0) {
    /* As the Base CSP after a change: the containers and files counters of cardcf go up by one. */
    used = 1;
    PBYTE data = NULL;
    DWORD length = 0;
    rc = readFile(card, NULL, szCACHE_FILE, &data, &length);
    /* The code below touches bytes 2 to 5 and prints bytes 0 to 5, so a shorter file is refused
       before anything is written. */
    if (rc == 0 && length < 6) rc = SCARD_E_UNEXPECTED;
    if (rc == 0) {
      for (int offset = 2; offset <= 4; offset += 2) {
        /* Little-endian with carry: FF 00 becomes 00 01, and FF FF wraps to 00 00. Bytes 0 and 1
           go back unchanged. */
        unsigned v = ((unsigned)data[offset] | (unsigned)data[offset + 1] << 8) + 1;
        data[offset] = (BYTE)v;
        data[offset + 1] = (BYTE)(v >> 8);
      }
      rc = card->pfnCardWriteFile(card, NULL, (LPSTR)szCACHE_FILE, 0, data, length);
      report("CardWriteFile", rc);
      if (rc == 0) printf("cardcf %02X%02X%02X%02X%02X%02X\n", data[0], data[1], data[2], data[3], data[4], data[5]);
    }
    /* Tested by pointer, not by rc, so the block is also freed after the length check or the write
       has failed. */
    if (data != NULL) mdFreeBlock(data);
  }
  *result = rc;
  return used;
}
