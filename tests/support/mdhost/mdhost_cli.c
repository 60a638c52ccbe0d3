/*
 * kovra-mdhost --lib LIBRARY --reader READER [--version N] COMMAND [ARGUMENTS] [COMMAND [ARGUMENTS]]...
 *   Loads a card module, acquires a context on the card in READER and runs the commands in order on that
 *   one context, each inside one PC/SC transaction as a host holds it; "/" names the root directory.
 *     ls [DIR]            names of the directory's files
 *     cat DIR FILE        the file's content in hexadecimal
 *     put DIR FILE HEX    writes the bytes
 *     create DIR FILE SIZE ACCESS
 *     rm DIR FILE         deletes the file
 *     mkdir DIR [admin]   creates a directory (user, or administrator, may create and delete in it)
 *     rmdir DIR
 *     info DIR FILE       size and access condition
 *     caps                certificate compression and key generation
 *     df                  free space, key containers available, maximum key containers
 *   PIN commands (KEY: the administrator key, 48 hexadecimal digits):
 *     login user PIN      the user's PIN login
 *     login admin KEY     challenge, the response (3DES-CBC, zero IV) under KEY, the administrator's login
 *     chpin user|admin OLD NEW
 *     chkey KEY NEWKEY    a new administrator key, authorised by a response under KEY
 *     unblock KEY PIN     a new user PIN, authorised by a response under KEY
 *     logout [user|admin] every role, or the one named
 *   Container-map and certificate-store commands:
 *     cmap                the records of mscp/cmapfile: index, GUID, flags, key sizes
 *     roots               the subjects of the certificates in mscp/msroots
 *     putroots FILE       writes a PKCS#7 certificate store (DER) to mscp/msroots
 *     bump                adds 1 to the containers and files counters of cardcf, as the Base CSP does
 *   Key-container and property commands (files in OpenSSL's byte order):
 *     mkcont I gen SPEC BITS   a key of key spec SPEC generated in container I
 *     mkcont I import SPEC PEM the PEM private key imported (RSA: spec 1 exchange, 2 signature)
 *     rmcont I            deletes container I
 *     cont I DIR          the container's public keys as DIR/I-kx.pem and DIR/I-sig.pem
 *     sign I SPEC HASH IN OUT [pss SALT]
 *                         signs the HASH (md5, sha1, sha256, sha384, sha512) of file IN with the host's
 *                         padding (PKCS#1 v1.5, or PSS with SALT bytes); OUT: RSA big-endian, ECDSA DER
 *     decrypt I IN OUT [pkcs1|none]   decrypts the big-endian ciphertext IN
 *     prop NAME [FLAGS]   the card property's answer in hexadecimal
 *     setprop NAME HEX [FLAGS]
 *     cprop I NAME        the container property's answer
 *   Agreement commands (after a user login):
 *     agree I PEER.pem    an agreement of container I's exchange key with the peer's EC public key; prints
 *                         its index
 *     derive N KDF [HASH] key material of agreement N in hexadecimal: KDF HASH (HASH of the secret), HMAC
 *                         (keyed with the secret) or TLS_PRF (label "key expansion", 32 zero bytes of
 *                         seed); HASH one of MD5, SHA1 (the default), SHA256, SHA384, SHA512
 *   Prints each entry's result; exits 0 when every call succeeded and no block of the host is left.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kovra/cardmod.h"
#include "mdhost.h"

static int usage(void) {
  fprintf(stderr,
          "usage: kovra-mdhost --lib LIBRARY --reader READER [--version N] "
          "ls|cat|put|create|rm|mkdir|rmdir|info|caps|df|login|chpin|chkey|unblock|logout|"
          "cmap|roots|putroots|bump|mkcont|rmcont|cont|sign|decrypt|prop|setprop|cprop|agree|derive "
          "[ARGUMENTS]...\n");
  return 2;
}

static char* dirArg(char* text) { return strcmp(text, "/") == 0 ? NULL : text; }

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static void report(const char* entry, DWORD rc) { printf("%s: 0x%08X\n", entry, (unsigned)rc); }

static int isCommand(const char* text) {
  static const char* const kCommands[] = {"ls",   "cat",  "put",   "create", "rm",    "mkdir",   "rmdir", "info",
                                          "caps", "df",   "login", "chpin",  "chkey", "unblock", "logout",
                                          "cmap", "roots", "putroots", "bump", "mkcont", "rmcont", "cont",
                                          "sign", "decrypt", "prop", "setprop", "cprop", "agree", "derive"};
  for (size_t k = 0; k < sizeof kCommands / sizeof kCommands[0]; ++k)
    if (strcmp(text, kCommands[k]) == 0) return 1;
  return 0;
}

/* Runs the command at args[0]: the number of arguments it took (0: no such command or too few arguments,
 * -1: bad arguments); *rc is its last entry's result. */
static int runCommand(CARD_DATA* card, char** args, int count, DWORD* result) {
  const char* command = args[0];
  DWORD rc = 0;
  int used = 0;
  uint32_t pinResult = 0;
  const int pin = mdPinCommand(card, args, count, &pinResult);
  if (pin != 0) {
    *result = pinResult;
    return pin;
  }
  uint32_t pkiResult = 0;
  const int pki = mdPkiCommand(card, args, count, &pkiResult);
  if (pki != 0) {
    *result = pkiResult;
    return pki;
  }
  uint32_t keyResult = 0;
  const int key = mdKeyCommand(card, args, count, &keyResult);
  if (key != 0) {
    *result = keyResult;
    return key;
  }
  uint32_t eccResult = 0;
  const int ecc = mdEccCommand(card, args, count, &eccResult);
  if (ecc != 0) {
    *result = eccResult;
    return ecc;
  }
  if (strcmp(command, "ls") == 0) {
    LPSTR names = NULL;
    DWORD length = 0;
    used = count > 1 && !isCommand(args[1]) ? 2 : 1;
    rc = card->pfnCardEnumFiles(card, used == 2 ? dirArg(args[1]) : NULL, &names, &length, 0);
    report("CardEnumFiles", rc);
    if (rc == 0) {
      for (const char* n = names; n < names + length && *n != '\0'; n += strlen(n) + 1) printf("%s\n", n);
      mdFreeBlock(names);
    }
  } else if (strcmp(command, "cat") == 0 && count >= 3) {
    used = 3;
    PBYTE data = NULL;
    DWORD length = 0;
    rc = card->pfnCardReadFile(card, dirArg(args[1]), args[2], 0, &data, &length);
    report("CardReadFile", rc);
    if (rc == 0) {
      for (DWORD k = 0; k < length; ++k) printf("%02X", data[k]);
      printf("\n");
      mdFreeBlock(data);
    }
  } else if (strcmp(command, "put") == 0 && count >= 4) {
    used = 4;
    const size_t hexLength = strlen(args[3]);
    BYTE* data = (BYTE*)malloc(hexLength / 2 + 1);
    size_t n = 0;
    for (size_t k = 0; data != NULL && k + 1 < hexLength + 1 && k + 1 <= hexLength; k += 2) {
      int high = hexValue(args[3][k]), low = k + 1 < hexLength ? hexValue(args[3][k + 1]) : -1;
      if (high < 0 || low < 0) break;
      data[n++] = (BYTE)(high * 16 + low);
    }
    rc = card->pfnCardWriteFile(card, dirArg(args[1]), args[2], 0, data, (DWORD)n);
    report("CardWriteFile", rc);
    free(data);
  } else if (strcmp(command, "create") == 0 && count >= 5) {
    used = 5;
    rc = card->pfnCardCreateFile(card, dirArg(args[1]), args[2], (DWORD)strtoul(args[3], NULL, 0),
                                 (CARD_FILE_ACCESS_CONDITION)strtoul(args[4], NULL, 0));
    report("CardCreateFile", rc);
  } else if (strcmp(command, "rm") == 0 && count >= 3) {
    used = 3;
    rc = card->pfnCardDeleteFile(card, dirArg(args[1]), args[2], 0);
    report("CardDeleteFile", rc);
  } else if (strcmp(command, "mkdir") == 0 && count >= 2) {
    const int admin = count > 2 && strcmp(args[2], "admin") == 0;
    used = admin ? 3 : 2;
    rc = card->pfnCardCreateDirectory(card, args[1], admin ? AdminCreateDeleteDirAc : UserCreateDeleteDirAc);
    report("CardCreateDirectory", rc);
  } else if (strcmp(command, "rmdir") == 0 && count >= 2) {
    used = 2;
    rc = card->pfnCardDeleteDirectory(card, args[1]);
    report("CardDeleteDirectory", rc);
  } else if (strcmp(command, "info") == 0 && count >= 3) {
    used = 3;
    CARD_FILE_INFO info;
    memset(&info, 0, sizeof info);
    info.dwVersion = CARD_FILE_INFO_CURRENT_VERSION;
    rc = card->pfnCardGetFileInfo(card, dirArg(args[1]), args[2], &info);
    report("CardGetFileInfo", rc);
    if (rc == 0) printf("size %u access %d\n", (unsigned)info.cbFileSize, (int)info.AccessCondition);
  } else if (strcmp(command, "caps") == 0) {
    used = 1;
    CARD_CAPABILITIES caps;
    memset(&caps, 0, sizeof caps);
    caps.dwVersion = CARD_CAPABILITIES_CURRENT_VERSION;
    rc = card->pfnCardQueryCapabilities(card, &caps);
    report("CardQueryCapabilities", rc);
    if (rc == 0)
      printf("certificate compression %s key generation %s\n", caps.fCertificateCompression ? "TRUE" : "FALSE",
             caps.fKeyGen ? "TRUE" : "FALSE");
  } else if (strcmp(command, "df") == 0) {
    used = 1;
    CARD_FREE_SPACE_INFO space;
    memset(&space, 0, sizeof space);
    space.dwVersion = CARD_FREE_SPACE_INFO_CURRENT_VERSION;
    rc = card->pfnCardQueryFreeSpace(card, 0, &space);
    report("CardQueryFreeSpace", rc);
    if (rc == 0)
      printf("0x%08X 0x%08X 0x%08X\n", (unsigned)space.dwBytesAvailable, (unsigned)space.dwKeyContainersAvailable,
             (unsigned)space.dwMaxKeyContainers);
  }
  *result = rc;
  return used;
}

int main(int argc, char** argv) {
  const char* lib = NULL;
  const char* reader = NULL;
  unsigned version = 7;
  int i = 1;
  for (; i < argc; ++i) {
    if (strcmp(argv[i], "--lib") == 0 && i + 1 < argc) lib = argv[++i];
    else if (strcmp(argv[i], "--reader") == 0 && i + 1 < argc) reader = argv[++i];
    else if (strcmp(argv[i], "--version") == 0 && i + 1 < argc) version = (unsigned)strtoul(argv[++i], NULL, 10);
    else break;
  }
  if (lib == NULL || reader == NULL || i >= argc) return usage();
  char** args = argv + i;
  const int count = argc - i;

  MdAcquire acquire = mdLoadModule(lib);
  if (acquire == NULL) return 2;
  MdPcsc pcsc;
  uint32_t rv = mdPcscConnect(&pcsc, reader);
  if (rv != 0) {
    fprintf(stderr, "kovra-mdhost: cannot connect to \"%s\": 0x%08X\n", reader, (unsigned)rv);
    return 2;
  }
  CARD_DATA* card = mdCardDataNew(version, pcsc.atr, pcsc.atrLength, "Kovra", pcsc.context, pcsc.card);
  if (card == NULL) return 2;

  int failed = 0;
  mdPcscBegin(&pcsc);
  DWORD rc = acquire(card, 0);
  mdPcscEnd(&pcsc);
  report("CardAcquireContext", rc);
  if (rc != 0) {
    failed = 1;
    goto done;
  }

  for (int at = 0; at < count;) {
    DWORD result = 0;
    mdPcscBegin(&pcsc);
    const int used = runCommand(card, args + at, count - at, &result);
    mdPcscEnd(&pcsc);
    if (used <= 0) {
      fprintf(stderr, "kovra-mdhost: %s \"%s\"\n", used < 0 ? "bad arguments to" : "unknown command or too few arguments:",
              args[at]);
      failed = 1;
      break;
    }
    if (result != 0) failed = 1;
    at += used;
  }
  mdPcscBegin(&pcsc);
  rc = card->pfnCardDeleteContext(card);
  mdPcscEnd(&pcsc);
  report("CardDeleteContext", rc);
  if (rc != 0) failed = 1;

done:
  mdCardDataFree(card);
  mdPcscDisconnect(&pcsc);
  if (mdAllocOutstanding() != 0) {
    fprintf(stderr, "kovra-mdhost: %ld host blocks left\n", mdAllocOutstanding());
    return 3;
  }
  if (mdCacheCallbacks() != 0) {
    fprintf(stderr, "kovra-mdhost: the module called the host's cache\n");
    return 3;
  }
  if (mdDhCalls() != 0) {
    fprintf(stderr, "kovra-mdhost: the module called the host's DH-agreement callback\n");
    return 3;
  }
  return failed;
}
