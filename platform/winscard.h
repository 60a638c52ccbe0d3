// WinSCard stand-in over pcsc-lite: Windows signatures and values (DWORD 32-bit, Windows result codes,
// card states and protocols), 64-bit handles carrying pcsc-lite's values. The card database by ATR is read
// from the machine hive's Calais\SmartCards keys.
#pragma once
#include "kovra/win32.h"

namespace win {

// Reader name of the simulator's virtual reader, in pcsc-lite's form ("NAME NN SS").
inline constexpr char kSimReaderName[] = "ZUL VR 00 00";

// Send PCI of T=1; every transmit uses pcsc-lite's own T=1 PCI whatever is passed.
extern const SCARD_IO_REQUEST g_rgSCardT1Pci;
#define SCARD_PCI_T1 (&::win::g_rgSCardT1Pci)

LONG SCardEstablishContext(DWORD dwScope, LPCVOID pvReserved1, LPCVOID pvReserved2, LPSCARDCONTEXT phContext);
LONG SCardReleaseContext(SCARDCONTEXT hContext);
LONG SCardIsValidContext(SCARDCONTEXT hContext);
LONG SCardListReadersA(SCARDCONTEXT hContext, LPCSTR mszGroups, LPSTR mszReaders, LPDWORD pcchReaders);
LONG SCardFreeMemory(SCARDCONTEXT hContext, LPCVOID pvMem);
LONG SCardConnectA(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                   LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol);
LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols, DWORD dwInitialization,
                    LPDWORD pdwActiveProtocol);
LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition);
LONG SCardBeginTransaction(SCARDHANDLE hCard);
LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition);
LONG SCardStatusA(SCARDHANDLE hCard, LPSTR szReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState,
                  LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen);
LONG SCardGetStatusChangeA(SCARDCONTEXT hContext, DWORD dwTimeout, SCARD_READERSTATEA* rgReaderStates,
                           DWORD cReaders);
LONG SCardCancel(SCARDCONTEXT hContext);
LONG SCardTransmit(SCARDHANDLE hCard, LPCSCARD_IO_REQUEST pioSendPci, LPCBYTE pbSendBuffer, DWORD cbSendLength,
                   PSCARD_IO_REQUEST pioRecvPci, LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength);
LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID lpInBuffer, DWORD cbInBufferSize,
                  LPVOID lpOutBuffer, DWORD cbOutBufferSize, LPDWORD lpBytesReturned);
LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen);

// Card database (machine hive, SOFTWARE\Microsoft\Cryptography\Calais\SmartCards\<card>).
LONG SCardListCardsA(SCARDCONTEXT hContext, LPCBYTE pbAtr, LPCVOID rgquidInterfaces, DWORD cguidInterfaceCount,
                     LPSTR mszCards, LPDWORD pcchCards);
LONG SCardGetCardTypeProviderNameA(SCARDCONTEXT hContext, LPCSTR szCardName, DWORD dwProviderId,
                                   LPSTR szProvider, LPDWORD pcchProvider);

// Translation tables of the stand-in (exposed for its tests).
LONG scardResultFromLite(long rv);
DWORD scardProtocolFromLite(unsigned long protocol);
unsigned long scardProtocolToLite(DWORD protocol);
DWORD scardStateFromLite(unsigned long state, unsigned long activeProtocol);

}  // namespace win
