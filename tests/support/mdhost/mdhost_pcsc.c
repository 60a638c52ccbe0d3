/* PC/SC for the host: pcsc-lite's own headers and types (its DWORD is 8 bytes), nothing of the module. */
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#include <string.h>

#include "mdhost.h"

/* Wraps PC/SC for the host. mdPcscConnect opens a context and a shared T=1 connection and keeps
   both handles in the MdPcsc record, which the transaction, transmit, reconnect and disconnect
   calls then use. Results are PC/SC codes narrowed to 32 bits, with 0 for success. The record
   starts zeroed, and an atrLength of 0 makes mdPcscReconnect only read the ATR; once one is
   stored, it reconnects first. mdPcscFirstReader and mdPcscResetFromOther work in contexts of
   their own. */
uint32_t mdPcscConnect(MdPcsc* pcsc, const char* reader) {
  memset(pcsc, 0, sizeof *pcsc);
  SCARDCONTEXT context = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &context);
  if (rv != SCARD_S_SUCCESS) return (uint32_t)rv;
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  rv = SCardConnect(context, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol);
  if (rv != SCARD_S_SUCCESS) {
    SCardReleaseContext(context);
    return (uint32_t)rv;
  }
  /* From here on the record holds the handles, so mdPcscDisconnect can release them even if
     reading the ATR fails below. */
  pcsc->context = (uint64_t)context;
  pcsc->card = (uint64_t)card;
  /* The last byte is left out of the copy and stays 0 from the memset, so a long name is cut but
     still terminated. */
  strncpy(pcsc->reader, reader, sizeof pcsc->reader - 1);
  return mdPcscReconnect(pcsc) == 0 ? 0 : (uint32_t)SCARD_F_INTERNAL_ERROR;
}

static uint32_t readAtr(MdPcsc* pcsc) {
  char name[256];
  DWORD nameLength = sizeof name;
  DWORD state = 0, protocol = 0;
  BYTE atr[MAX_ATR_SIZE];
  DWORD atrLength = sizeof atr;
  LONG rv = SCardStatus((SCARDHANDLE)pcsc->card, name, &nameLength, &state, &protocol, atr, &atrLength);
  if (rv != SCARD_S_SUCCESS) return (uint32_t)rv;
  if (atrLength > sizeof pcsc->atr) atrLength = sizeof pcsc->atr;
  memcpy(pcsc->atr, atr, atrLength);
  pcsc->atrLength = (uint32_t)atrLength;
  return 0;
}

uint32_t mdPcscReconnect(MdPcsc* pcsc) {
  if (pcsc->atrLength != 0) {
    DWORD protocol = 0;
    /* Makes the handle usable again after another connection has reset the card, without a further
       reset. */
    LONG rv = SCardReconnect((SCARDHANDLE)pcsc->card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD,
                             &protocol);
    if (rv != SCARD_S_SUCCESS) return (uint32_t)rv;
  }
  return readAtr(pcsc);
}

uint32_t mdPcscBegin(MdPcsc* pcsc) { return (uint32_t)SCardBeginTransaction((SCARDHANDLE)pcsc->card); }
uint32_t mdPcscEnd(MdPcsc* pcsc) { return (uint32_t)SCardEndTransaction((SCARDHANDLE)pcsc->card, SCARD_LEAVE_CARD); }

void mdPcscDisconnect(MdPcsc* pcsc) {
  if (pcsc->card != 0) SCardDisconnect((SCARDHANDLE)pcsc->card, SCARD_LEAVE_CARD);
  if (pcsc->context != 0) SCardReleaseContext((SCARDCONTEXT)pcsc->context);
  /* Zeroed handles turn a second call into a no-op. */
  pcsc->card = 0;
  pcsc->context = 0;
}

uint32_t mdPcscFirstReader(char* out, size_t capacity) {
  SCARDCONTEXT context = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &context);
  if (rv != SCARD_S_SUCCESS) return (uint32_t)rv;
  char list[2048];
  DWORD length = sizeof list;
  rv = SCardListReaders(context, NULL, list, &length);
  SCardReleaseContext(context);
  if (rv != SCARD_S_SUCCESS) return (uint32_t)rv;
  /* The list is a row of zero-terminated names, so the copy stops after the first reader. capacity
     must be at least 1. */
  strncpy(out, list, capacity - 1);
  out[capacity - 1] = '\0';
  return 0;
}

uint32_t mdPcscResetFromOther(const char* reader) {
  SCARDCONTEXT context = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &context);
  if (rv != SCARD_S_SUCCESS) return (uint32_t)rv;
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  rv = SCardConnect(context, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol);
  if (rv == SCARD_S_SUCCESS) {
    /* The reset comes from a second connection, so other handles to the card get
       SCARD_W_RESET_CARD at their next use. */
    rv = SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &protocol);
    SCardDisconnect(card, SCARD_LEAVE_CARD);
  }
  SCardReleaseContext(context);
  return (uint32_t)rv;
}

uint32_t mdPcscTransmit(MdPcsc* pcsc, const uint8_t* command, size_t length, uint8_t* response,
                        size_t* responseLength) {
  /* *responseLength is the capacity on entry and the received length on success; an error leaves
     it unchanged. */
  DWORD received = (DWORD)*responseLength;
  LONG rv = SCardTransmit((SCARDHANDLE)pcsc->card, SCARD_PCI_T1, command, (DWORD)length, NULL, response, &received);
  if (rv != SCARD_S_SUCCESS) return (uint32_t)rv;
  *responseLength = (size_t)received;
  return 0;
}
