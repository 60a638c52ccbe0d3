/*
 * A small card-module host in C: what a host of the minidriver interface does around a module (loads it,
 * fills a context record of a given version, lends counting allocator callbacks, holds a PC/SC
 * transaction around each entry call). mdhost.c knows only the interface's records (cardmod.h);
 * mdhost_pcsc.c only pcsc-lite's headers; this header knows neither, so the two meet through plain types.
 */
#ifndef KOVRA_MDHOST_H
#define KOVRA_MDHOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct _CARD_DATA;

/* ---- the host's allocator callbacks ---- */
/* Blocks handed out and not yet freed. */
long mdAllocOutstanding(void);
/* Calls of the allocation callback since the start. */
long mdAllocCalls(void);
/* The n-th allocation call from now fails (0: none fails). */
void mdAllocFailAt(long n);
/* Calls of the cache callbacks (which a module of this host must never make). */
long mdCacheCallbacks(void);
/* A block from the host's allocation callback (counted, may be made to fail like the module's). */
void* mdHostAlloc(size_t size);

/* ---- the host's padding callback (mdhost_pad.c) ---- */
/* Calls of the padding callback. */
long mdPadCalls(void);
/* How the callback answers: MD_PAD_REAL pads; the others answer wrongly on purpose. */
enum { MD_PAD_REAL = 0, MD_PAD_REFUSE = 1, MD_PAD_NO_BLOCK = 2, MD_PAD_SHORT = 3 };
void mdPadSetMode(int mode);
/* The last call: what the record asked for and, when the callback padded, the block it made (big-endian,
 * `width` bytes). */
typedef struct {
  uint32_t aiHashAlg;
  uint32_t flags;
  uint32_t width;
  int pss;
  uint32_t salt;
  int produced;
  uint8_t block[512];
} MdPadRecord;
const MdPadRecord* mdPadLast(void);
/* Frees a block the module handed back (with the host's free callback). */
void mdFreeBlock(void* block);

/* ---- the module ---- */
/* dlopen of the library and dlsym of "CardAcquireContext" only; null with a message on stderr. */
typedef uint32_t (*MdAcquire)(struct _CARD_DATA* card, uint32_t flags);
MdAcquire mdLoadModule(const char* path);

/* A zeroed record of exactly the version's size, filled as a host fills it: ATR, UTF-16 card name,
 * the allocator, cache and padding callbacks, the PC/SC context (0: none) and card handle. */
struct _CARD_DATA* mdCardDataNew(uint32_t version, const uint8_t* atr, uint32_t atrLength, const char* cardName,
                                 uint64_t context, uint64_t card);
void mdCardDataFree(struct _CARD_DATA* card);
/* The record's version and size. */
size_t mdCardDataSize(uint32_t version);

/* ---- PIN commands (mdhost_pin.c) and the host's cryptography (mdhost_crypto.c) ---- */
/* 3DES in CBC mode with a zero IV over whole blocks; 0 or -1. */
int mdDes3CbcZeroIv(const uint8_t key[24], const uint8_t* in, size_t length, uint8_t* out);
/* Runs the PIN command at args[0] ("login", "chpin", "chkey", "unblock", "logout") and prints each entry's
 * result: the number of arguments it took, 0 when args[0] is none of them, -1 for bad arguments.
 * *result is the last entry's result. */
int mdPinCommand(struct _CARD_DATA* card, char** args, int count, uint32_t* result);

/* ---- container-map and certificate-store commands (mdhost_pki.c) ---- */
/* Runs the command at args[0] ("cmap", "roots", "putroots", "bump") as mdPinCommand does. */
int mdPkiCommand(struct _CARD_DATA* card, char** args, int count, uint32_t* result);
/* Prints the subject of every certificate of a DER PKCS#7 store, one a line; 0, or -1 when the bytes
 * are not a store (mdhost_crypto.c). */
int mdPrintStoreCertificates(const uint8_t* der, size_t length);

/* ---- key and property commands (mdhost_keys.c) and their cryptography (mdhost_crypto.c) ---- */
/* Runs the command at args[0] ("mkcont", "rmcont", "cont", "sign", "decrypt", "prop", "setprop", "cprop")
 * as mdPinCommand does. */
int mdKeyCommand(struct _CARD_DATA* card, char** args, int count, uint32_t* result);
/* A public-key blob (RSA PUBLICKEYBLOB, EC "ECS1", "ECK1", "ECS3", "ECK3") as a PEM public key file. */
int mdPublicBlobToPem(const uint8_t* blob, size_t length, const char* path);
/* A PEM private key as the blob an import takes: PRIVATEKEYBLOB (key spec 1 CALG_RSA_KEYX, 2 CALG_RSA_SIGN)
 * or "ECS2", "ECS4" (3, 4), "ECK2", "ECK4" (6, 7); malloc'd, the caller wipes and frees it. */
int mdPemToPrivateBlob(const char* path, uint32_t keySpec, uint8_t** blob, size_t* length);
/* A digest by OpenSSL's name ("sha256", ...). */
int mdDigest(const char* name, const uint8_t* data, size_t length, uint8_t* out, size_t* outLength);
/* r || s as a DER ECDSA-Sig-Value; *derLength is the capacity in, the length out. */
int mdEcdsaRawToDer(const uint8_t* rs, size_t length, uint8_t* der, size_t* derLength);
/* ---- DH agreements (mdhost_ecc.c, mdhost_ecc_pem.c) ---- */
/* The host's DH-agreement callback (pfnCspGetDHAgreement): the card's agreement index of a handle of the
 * host's table; SCARD_E_INVALID_PARAMETER for an unknown handle or flags. Every call is counted. */
uint32_t mdDhGetAgreement(struct _CARD_DATA* card, void* handle, uint8_t* index, uint32_t flags);
long mdDhCalls(void);
/* A new handle of the host's table for a card's agreement index (null when the table is full), and its end. */
void* mdDhRegister(uint8_t index);
void mdDhForget(void* handle);
/* Runs the command at args[0] ("agree", "derive") as mdPinCommand does. */
int mdEccCommand(struct _CARD_DATA* card, char** args, int count, uint32_t* result);
/* X || Y of the EC public key in a PEM file into xy (capacity bytes): the coordinate length L, or 0. */
size_t mdEcPointFromPem(const char* path, uint8_t* xy, size_t capacity);

/* ---- PC/SC (mdhost_pcsc.c) ---- */
typedef struct {
  uint64_t context;
  uint64_t card;
  uint8_t atr[36];
  uint32_t atrLength;
  char reader[256];
} MdPcsc;
/* Establishes a context, connects shared (T=1) and reads the ATR; 0 or the PC/SC result. */
uint32_t mdPcscConnect(MdPcsc* pcsc, const char* reader);
uint32_t mdPcscBegin(MdPcsc* pcsc);
uint32_t mdPcscEnd(MdPcsc* pcsc);
/* SCardReconnect (leave the card), then the ATR again. */
uint32_t mdPcscReconnect(MdPcsc* pcsc);
void mdPcscDisconnect(MdPcsc* pcsc);
/* One APDU on the connection (the host talking to its card beside the module); *responseLength is the
 * capacity in and the length out. */
uint32_t mdPcscTransmit(MdPcsc* pcsc, const uint8_t* command, size_t length, uint8_t* response,
                        size_t* responseLength);
/* Resets the card in the reader from a connection of its own (as another process would). */
uint32_t mdPcscResetFromOther(const char* reader);
/* The first reader of the list, for messages. */
uint32_t mdPcscFirstReader(char* out, size_t capacity);

#ifdef __cplusplus
}
#endif

#endif
