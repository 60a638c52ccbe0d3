// Card module interface: the entry frame, the context's token state, the card file system behind the
// interface's files, and the table of virtual files. Internal to the minidriver layer.
#pragma once
#include <cstdint>
#include <vector>

#include "kovra/cardmod.h"
#include "platform/crash.h"
#include "pkcs11/token.h"
#include "tool/log.h"

// ---- entry frame (cm_main.cpp) ----------------------------------------------------------------------
// One interface call: the log record, the bound token's slot state saved on entry and restored on exit,
// the fault guard, the mapping of the result. Every entry opens one:
//   CmCall call(card, "CardReadFile");  log arguments on call.log;  call.execute();
//   return call.run([&] { return body; });
class CmCall {
 public:
  // `logName`: the name the log record enters under when it is not the entry's own.
  CmCall(CARD_DATA* card, const char* entry, const char* module = "cmMain", const char* logName = nullptr);
  ~CmCall();
  CmCall(const CmCall&) = delete;
  CmCall& operator=(const CmCall&) = delete;
  void* log;
  // logEnterFunctionExecute, then cmBeginCall.
  void execute();
  // Runs the body under the fault guard, then cmEndCall, cmMapError and the log's leave.
  template <typename Body>
  DWORD run(Body body) {
    int32_t rc;
    {
      win::FaultGuard guard(entry_);
      try {
        rc = body();
      } catch (...) {
        exceptionInBody();
      }
    }
    return finish(rc);
  }
  // Binds again (CardAcquireContext once its token is in pvVendorSpecific).
  void bind();
  // Ends the binding early (CardDeleteContext, before its token goes).
  void unbind();
  // The token of the call (null when the card data hold none).
  PkcsToken* token() const { return token_; }
  DWORD finish(int32_t rc);

 private:
  [[noreturn]] void exceptionInBody();
  void begin();
  void end();
  CARD_DATA* card_;
  const char* entry_;
  PkcsToken* token_ = nullptr;
  bool bound_ = false;
  bool finished_ = false;
  bool simLocked_ = false;
  // What the call replaced, restored at its end.
  uint64_t outerHCard_ = 0;
  int32_t outerInCall_ = 0;
  struct _CARD_DATA* outerCard_ = nullptr;
};

// The token held by a card data record whose version the module serves; null otherwise.
PkcsToken* cmTokenOf(const CARD_DATA* card);
DWORD cmMapError(int32_t code);
// An entry that does no work: the frame under its name and SCARD_E_UNSUPPORTED_FEATURE.
DWORD cmUnsupportedEntry(CARD_DATA* card, const char* name);
// An entry whose body is still to come: SCARD_E_INVALID_PARAMETER without card data or token, else
// SCARD_E_UNSUPPORTED_FEATURE.
DWORD cmPendingEntry(CARD_DATA* card, const char* name, const char* module);
// pfnCspAlloc / pfnCspFree of the caller (see the assertions in cm_main.cpp).
void* cmCspAlloc(CARD_DATA* card, size_t size);
void cmCspFree(CARD_DATA* card, void* block);
// Readability and writability of caller memory: non-null for n > 0.
inline bool cmReadable(const void* p, size_t n) { return n == 0 || p != nullptr; }
inline bool cmWritable(const void* p, size_t n) { return n == 0 || p != nullptr; }

// ---- token state (cm_token.cpp) ----------------------------------------------------------------------
int32_t cmFindToken(CARD_DATA* card, PkcsToken** token);
int32_t cmUpdateTransaction(PkcsToken* token);
int32_t cmRefreshTokenState(PkcsToken* token);
bool cmIsSimulatorToken(const PkcsToken* token);
// Destroys a context's own token; the simulator's shared token stays.
void cmReleaseToken(PkcsToken* token);
// The lock of the simulator's shared token (recursive; taken by the frame before the global lock).
void cmSimTokenLock();
void cmSimTokenUnlock();
int32_t simulateFormat(PkcsToken* token);

// ---- property answers and login state (cm_property.cpp) --------------------------------------------
// Sets *outLength to `length`; with a destination, a capacity below the length gives
// SCARD_E_INSUFFICIENT_BUFFER, else the bytes are copied; without one only the length is answered.
int32_t copyOut(const void* source, size_t length, void* destination, size_t capacity, DWORD* outLength);
// copyOut of a 4-byte value.
int32_t copyOutDword(DWORD value, void* destination, size_t capacity, DWORD* outLength);
bool cmIsUserLoggedIn(TokenContext* context);
bool cmIsAdminLoggedIn(TokenContext* context);

// ---- card file system (cm_filesystem.cpp) -----------------------------------------------------------
// Directory null: the root. Every routine returns 0 or an internal, PKCS#11 or PC/SC code.
int32_t cmCheckName(const char* text);
int32_t cmCreateFile(PkcsToken* token, const char* dir, const char* file, int32_t size, int32_t access,
                     const uint8_t* data, int32_t checkAccess);
int32_t cmReadFile(PkcsToken* token, const char* dir, const char* file, uint8_t* buffer, int32_t length);
int32_t cmWriteFile(PkcsToken* token, const char* dir, const char* file, const uint8_t* data, int32_t length);
int32_t cmGetFileInfo(PkcsToken* token, const char* dir, const char* file, uint32_t* size, int32_t* access);
// Writes a file of fixed-size records: each changed record in one command; a growth resizes first and
// sets the length last, a shrink sets the length first.
int32_t cmWriteFileRecords(PkcsToken* token, const char* dir, const char* file, const uint8_t* data, int32_t length,
                           int32_t recordSize);
// `cursor` null: count only. `*space` is the room left at the cursor (ignored when counting).
int32_t cmEnumFiles(PkcsToken* token, const char* dir, char** cursor, uint32_t* space, uint32_t* count);
int32_t cmDeleteFile(PkcsToken* token, const char* dir, const char* file);
int32_t cmDeleteDir(PkcsToken* token, const char* dir);
int32_t cardCreateDir(PkcsToken* token, const char* name, int32_t adminOnly);
int32_t cmCheckRootWriteAccess(PkcsToken* token);
// Appends the name and its zero when it fits in *space (else RC_BAD_LENGTH and nothing written); with no
// cursor only counts. Byte lengths.
int32_t cmAppendName(char** cursor, uint32_t* space, uint32_t* count, const char* name);
// Whether an on-card file of that name exists in the directory (0: yes; a not-found code: no).
int32_t cmFileExists(PkcsToken* token, const char* dir, const char* file);
// Name comparison of the interface: byte strings, ASCII case folding.
bool cmNameEquals(const char* a, const char* b);

// ---- virtual files (cm_virtual.cpp) -----------------------------------------------------------------
struct VirtualFileHandler {
  const char* dir;  // null: the root
  bool (*match)(const char* file);
  int32_t (*read)(PkcsToken* token, const char* file, uint8_t* buffer, int32_t length);
  int32_t (*write)(PkcsToken* token, const char* file, const uint8_t* data, int32_t length);
  int32_t (*create)(PkcsToken* token, const char* file, int32_t size, int32_t access);
  int32_t (*remove)(PkcsToken* token, const char* file);
  int32_t (*info)(PkcsToken* token, const char* file, uint32_t* size, int32_t* access);
  int32_t (*enumerate)(PkcsToken* token, char** cursor, uint32_t* space, uint32_t* count);
};
const VirtualFileHandler* cmFindVirtualFile(const char* dir, const char* file);
int32_t cmEnumVirtualFiles(PkcsToken* token, const char* dir, char** cursor, uint32_t* space, uint32_t* count);
bool cmIsCmckHost();
int32_t cmBuildCardId(PkcsToken* token, uint8_t id[16]);
// The card identifier that "Card Identifier" set for this card: copied and cleared only when `room` is at
// least 16 and `out` is given. True when one was pending.
bool cmTakePendingCardId(PkcsToken* token, uint8_t* out, uint32_t room);
void cmSetPendingCardId(PkcsToken* token, const uint8_t id[16]);
// Certificate file names: kscNN / kxcNN.
bool cmParseCertFileName(const char* name, int32_t* index, int32_t* keySpec);

// ---- container map and PKI synchronisation (cm_pki.cpp) ---------------------------------------------
// Kinds: 0 key exchange ("kxc", AT_KEYEXCHANGE), 1 signature ("ksc", AT_SIGNATURE).
// Destroys a token object (TokenOps slot 37); on success its proxy is freed.
int32_t cmDeleteObject(struct PkcsObject* object);
// The whole PKI map in a new buffer (toolFree) and its record count; on failure none and 0.
int32_t cmReadPkiMap(TokenContext* context, uint8_t** map, int32_t* count);
int32_t pkiWrite(TokenContext* context, const uint8_t* records, int32_t count);
int32_t cmPkiUpdate(PkcsToken* token);
int32_t cmPkiAcceptCmapfileUpdates(PkcsToken* token, const uint8_t* records, int32_t count);
int32_t cmEnsureBasicStructure(PkcsToken* token);
int32_t cmFindContainerCert(PkcsToken* token, int32_t index, int32_t kind, struct PkcsObject** object);
int32_t cmFindContainerKey(PkcsToken* token, int32_t index, int32_t kind, struct PkcsObject** object);
// Each writes the map only when it changes; the identifier written leaves every other entry of its field.
int32_t cmSetMapKey(PkcsToken* token, int32_t index, int32_t kind, struct PkcsObject* object);
int32_t cmSetMapCert(PkcsToken* token, int32_t index, int32_t kind, struct PkcsObject* object);
int32_t cmRemoveContainerKey(PkcsToken* token, int32_t index, int32_t kind);
int32_t cmMapRecordCount(PkcsToken* token);
// present[2i + kind] := 1 when the map names an existing certificate for (i, kind), for i < records.
int32_t cmListContainerCerts(PkcsToken* token, int32_t records, uint8_t* present);
int32_t cmReadCmapRecord(PkcsToken* token, int32_t index, char guid[256], int32_t* isDefault);
// Objects.
int32_t cmReadObjectValue(struct PkcsObject* object, uint8_t** value, int32_t* length);
int32_t cmFindCaCertificates(PkcsToken* token, int32_t authority, std::vector<struct PkcsObject*>* out);
int32_t cmCreateCertObject(PkcsToken* token, struct PkcsObject** out, const uint8_t* cert, int32_t length,
                           const char* label, const uint8_t* id, int32_t idLength, int32_t authority);
int32_t cmSetObjectId(struct PkcsObject* object, const uint8_t* id, int32_t length);
int32_t cmReadObjectIdAlloc(struct PkcsObject* object, uint8_t** value, int32_t* length);
int32_t cmListKeyContainers(PkcsToken* token, std::vector<struct PkcsObject*>* out);
bool cmIsSignatureContainer(struct PkcsObject* object);
int32_t cmSetContainerName(struct PkcsObject* object, const uint8_t* text, int32_t length);
int32_t cmReadModulus(struct PkcsObject* object, uint8_t* buffer, int32_t* length);
int32_t cmReadModulusBits(struct PkcsObject* object, uint32_t* bits);
int32_t cmReadPublicExponent(struct PkcsObject* object, uint32_t* value);
uint32_t cmKeySpecToAlgId(bool signature);
uint32_t cmKeySpecToAt(bool signature);
bool cmIsAtSignature(uint32_t keySpec);
uint32_t cmAlgIdToAt(uint32_t algorithm);
// "mscp" without cmapfile (an interrupted creation): the file and the directory's final conditions.
int32_t cmRepairBaseCspDir(PkcsToken* token);

// ---- container readers (cm_rsa.cpp, cm_ecc.cpp) -------------------------------------------------------
int32_t cmReadContainerName(struct PkcsObject* key, uint8_t buffer[256], int32_t* length);
int32_t cmReadDefaultContainerName(PkcsToken* token, uint8_t buffer[256], int32_t* length);
int32_t cmSetDefaultContainer(PkcsToken* token, struct PkcsObject* key);
// CKA_EC_PARAMS as a known curve (object identifier text); 0x30 for an unknown one.
int32_t cmReadKeyCurve(struct PkcsObject* key, const char** curve);
int32_t cmReadKeyBits(struct PkcsObject* key, uint32_t* bits);
// A new key's CKA_ID: 8 random bytes as 16 lower-case hex characters, no terminator.
int32_t cmMakeKeyId(char out[16]);
// After a creation or a removal: destroys the key containers of the index's non-empty cmapfile GUID and this
// kind whose CKA_ID has this module's form and that no map entry names (keys a torn change left behind).
// Failures are logged, not returned.
void cmDropOrphanKeys(PkcsToken* token, int32_t index, int32_t kind);
// A key made by a creation that then failed: the map entry of (index, kind) that may name it is cleared,
// and the key goes (through its proxy, or by its engine handle when it has none). Failures are logged on
// `log` only.
void cmDropNewKey(PkcsToken* token, int32_t index, int32_t kind, uint32_t engineHandle, void* log);
// dwKeySpec values of the EC keys this module serves (P-256 and P-384, signature and exchange).
inline bool cmIsEcKeySpec(DWORD keySpec) {
  return keySpec == AT_ECDSA_P256 || keySpec == AT_ECDSA_P384 || keySpec == AT_ECDHE_P256 ||
         keySpec == AT_ECDHE_P384;
}
// The EC side of CardCreateContainerEx and CardSignData (key specifications 3, 4, 6, 7), called after their
// first checks.
int32_t cmCreateContainerEcc(PkcsToken* token, int32_t index, DWORD flags, DWORD keySpec, DWORD keySize,
                             const BYTE* keyData);
int32_t cmSignDataEcc(CARD_DATA* card, PkcsToken* token, CARD_SIGNING_INFO* info);
// Public-key blobs of container keys in the host's memory (pfnCspAlloc): PUBLICKEYBLOB of an RSA key,
// the CNG blob of an EC key (RC_NOT_SUPPORTED for a curve without one), either by the key's type for a map
// entry (kind 0 exchange, 1 signature; SCARD_E_NO_KEY_CONTAINER when the map names none).
int32_t cmRsaPublicKeyBlob(CARD_DATA* card, struct PkcsObject* key, int32_t kind, BYTE** blob, DWORD* length);
int32_t cmEcPublicKeyBlob(CARD_DATA* card, struct PkcsObject* key, int32_t kind, BYTE** blob, DWORD* length);
int32_t cmContainerPublicKeyBlob(CARD_DATA* card, PkcsToken* token, int32_t kind, int32_t index, BYTE** blob,
                                 DWORD* length);
// Both blobs of a container into the record; SCARD_E_NO_KEY_CONTAINER when neither exists. On failure
// none is left.
int32_t cmGetContainerPublicKeys(CARD_DATA* card, PkcsToken* token, int32_t index, CONTAINER_INFO* info);
void cmFreeContainerPublicKeys(CARD_DATA* card, CONTAINER_INFO* info);

// ---- the function table's entries -------------------------------------------------------------------
DWORD WINAPI CardDeleteContext(PCARD_DATA pCardData);
DWORD WINAPI CardQueryCapabilities(PCARD_DATA pCardData, PCARD_CAPABILITIES pCardCapabilities);
DWORD WINAPI CardImportSessionKey(PCARD_DATA pCardData, BYTE bContainerIndex, LPVOID pPaddingInfo,
                                  LPCWSTR pwszBlobType, LPCWSTR pwszAlgId, PCARD_KEY_HANDLE phKey, PBYTE pbInput,
                                  DWORD cbInput, DWORD dwFlags);
DWORD WINAPI CardGetSharedKeyHandle(PCARD_DATA pCardData, PBYTE pbInput, DWORD cbInput, PBYTE* ppbOutput,
                                    PDWORD pcbOutput, PCARD_KEY_HANDLE phKey);
DWORD WINAPI MDImportSessionKey(PCARD_DATA pCardData, LPCWSTR pwszBlobType, LPCWSTR pwszAlgId,
                                PCARD_KEY_HANDLE phKey, PBYTE pbInput, DWORD cbInput);
DWORD WINAPI MDEncryptData(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszSecureFunction, PBYTE pbInput,
                           DWORD cbInput, DWORD dwFlags, PCARD_ENCRYPTED_DATA* ppEncryptedData,
                           PDWORD pcEncryptedData);

DWORD WINAPI CardCreateDirectory(PCARD_DATA pCardData, LPSTR pszDirectoryName,
                                 CARD_DIRECTORY_ACCESS_CONDITION AccessCondition);
DWORD WINAPI CardDeleteDirectory(PCARD_DATA pCardData, LPSTR pszDirectoryName);
DWORD WINAPI CardCreateFile(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                            DWORD cbInitialCreationSize, CARD_FILE_ACCESS_CONDITION AccessCondition);
DWORD WINAPI CardReadFile(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags,
                          PBYTE* ppbData, PDWORD pcbData);
DWORD WINAPI CardWriteFile(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags,
                           PBYTE pbData, DWORD cbData);
DWORD WINAPI CardDeleteFile(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags);
DWORD WINAPI CardEnumFiles(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR* pmszFileNames,
                           LPDWORD pdwcbFileName, DWORD dwFlags);
DWORD WINAPI CardGetFileInfo(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                             PCARD_FILE_INFO pCardFileInfo);
DWORD WINAPI CardQueryFreeSpace(PCARD_DATA pCardData, DWORD dwFlags, PCARD_FREE_SPACE_INFO pCardFreeSpaceInfo);

// Containers and keys (cm_rsa.cpp).
DWORD WINAPI CardDeleteContainer(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwReserved);
DWORD WINAPI CardCreateContainer(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags, DWORD dwKeySpec,
                                 DWORD dwKeySize, PBYTE pbKeyData);
DWORD WINAPI CardCreateContainerEx(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags, DWORD dwKeySpec,
                                   DWORD dwKeySize, PBYTE pbKeyData, PIN_ID PinId);
DWORD WINAPI CardGetContainerInfo(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags,
                                  PCONTAINER_INFO pContainerInfo);
DWORD WINAPI CardQueryKeySizes(PCARD_DATA pCardData, DWORD dwKeySpec, DWORD dwFlags, PCARD_KEY_SIZES pKeySizes);
DWORD WINAPI CardSignData(PCARD_DATA pCardData, PCARD_SIGNING_INFO pInfo);
DWORD WINAPI CardRSADecrypt(PCARD_DATA pCardData, PCARD_RSA_DECRYPT_INFO pInfo);
// PINs (cm_pin.cpp).
DWORD WINAPI CardAuthenticatePin(PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbPin, DWORD cbPin,
                                 PDWORD pcAttemptsRemaining);
DWORD WINAPI CardGetChallenge(PCARD_DATA pCardData, PBYTE* ppbChallengeData, PDWORD pcbChallengeData);
DWORD WINAPI CardAuthenticateChallenge(PCARD_DATA pCardData, PBYTE pbResponseData, DWORD cbResponseData,
                                       PDWORD pcAttemptsRemaining);
DWORD WINAPI CardUnblockPin(PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbAuthenticationData,
                            DWORD cbAuthenticationData, PBYTE pbNewPinData, DWORD cbNewPinData, DWORD cRetryCount,
                            DWORD dwFlags);
DWORD WINAPI CardChangeAuthenticator(PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbCurrentAuthenticator,
                                     DWORD cbCurrentAuthenticator, PBYTE pbNewAuthenticator,
                                     DWORD cbNewAuthenticator, DWORD cRetryCount, DWORD dwFlags,
                                     PDWORD pcAttemptsRemaining);
DWORD WINAPI CardDeauthenticate(PCARD_DATA pCardData, LPWSTR pwszUserId, DWORD dwFlags);
DWORD WINAPI CardGetChallengeEx(PCARD_DATA pCardData, PIN_ID PinId, PBYTE* ppbChallengeData,
                                PDWORD pcbChallengeData, DWORD dwFlags);
DWORD WINAPI CardAuthenticateEx(PCARD_DATA pCardData, PIN_ID PinId, DWORD dwFlags, PBYTE pbPinData,
                                DWORD cbPinData, PBYTE* ppbSessionPin, PDWORD pcbSessionPin,
                                PDWORD pcAttemptsRemaining);
DWORD WINAPI CardChangeAuthenticatorEx(PCARD_DATA pCardData, DWORD dwFlags, PIN_ID dwAuthenticatingPinId,
                                       PBYTE pbAuthenticatingPinData, DWORD cbAuthenticatingPinData,
                                       PIN_ID dwTargetPinId, PBYTE pbTargetData, DWORD cbTargetData,
                                       DWORD cRetryCount, PDWORD pcAttemptsRemaining);
DWORD WINAPI CardDeauthenticateEx(PCARD_DATA pCardData, PIN_SET PinId, DWORD dwFlags);
// ECC (cm_ecc.cpp).
DWORD WINAPI CardConstructDHAgreement(PCARD_DATA pCardData, PCARD_DH_AGREEMENT_INFO pAgreementInfo);
DWORD WINAPI CardDeriveKey(PCARD_DATA pCardData, PCARD_DERIVE_KEY pAgreementInfo);
DWORD WINAPI CardDestroyDHAgreement(PCARD_DATA pCardData, BYTE bSecretAgreementIndex, DWORD dwFlags);
// Properties (cm_property.cpp).
DWORD WINAPI CardGetContainerProperty(PCARD_DATA pCardData, BYTE bContainerIndex, LPCWSTR wszProperty,
                                      PBYTE pbData, DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags);
DWORD WINAPI CardSetContainerProperty(PCARD_DATA pCardData, BYTE bContainerIndex, LPCWSTR wszProperty,
                                      PBYTE pbData, DWORD cbDataLen, DWORD dwFlags);
DWORD WINAPI CardGetProperty(PCARD_DATA pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbData,
                             PDWORD pdwDataLen, DWORD dwFlags);
DWORD WINAPI CardSetProperty(PCARD_DATA pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbDataLen,
                             DWORD dwFlags);
DWORD WINAPI CardGetAlgorithmProperty(PCARD_DATA pCardData, LPCWSTR pwszAlgId, LPCWSTR pwszProperty,
                                      PBYTE pbData, DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags);
DWORD WINAPI CardGetKeyProperty(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszProperty, PBYTE pbData,
                                DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags);
DWORD WINAPI CardSetKeyProperty(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszProperty, PBYTE pbInput,
                                DWORD cbInput, DWORD dwFlags);
DWORD WINAPI CardDestroyKey(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey);
DWORD WINAPI CardProcessEncryptedData(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszSecureFunction,
                                      PCARD_ENCRYPTED_DATA pEncryptedData, DWORD cEncryptedData, PBYTE pbOutput,
                                      DWORD cbOutput, PDWORD pdwOutputLen, DWORD dwFlags);
