// Token operations: the table of the token-level operations that the object layer and the card module
// call (75 pointer-sized slots; a null slot is an operation the token kind does not have), the key
// information record that slot 23 fills, and the applet primitives below the cached card file system.
#pragma once
#include <cstddef>
#include <cstdint>

struct AttrTemplate;
struct CardFileInfo;
struct CardObjectInfo;
struct FormatTemplate;
struct KvjRsaKeyInfo;
struct PkcsObject;
struct ToolListNode;
struct TokenContext;

// The key information of one key type (32-bit words). getKeySizeLimits zeroes it and gives it the
// built-in limits; the token layer overwrites what it knows.
struct KeyInfo {
  uint32_t keyType;    // PKCS#11 key type
  uint32_t minimum;    // key sizes: bits for RSA, EC, generic secret and RC4, bytes for the others
  uint32_t step;
  uint32_t maximum;
  uint32_t answered;   // 1 for each key type the token layer answers
  uint32_t reserved5;
  uint32_t hwSign;     // signing capabilities
  uint32_t reserved7;
  uint32_t reserved8;
  uint32_t hwDecrypt;  // decryption capabilities; bit 0x1: the token removes PKCS#1 padding itself
  uint32_t hwUnwrap;
  uint32_t hwDerive;
  uint32_t pkcs1Keys;  // the applet holds PKCS#1 keys
  uint32_t noRsaRaw;   // raw RSA is refused for the key
  uint32_t fips;       // the token works in FIPS-compatible mode
  uint32_t reserved15;
  uint32_t rsaWord;    // 240 on RSA answers
};
static_assert(sizeof(KeyInfo) == 68, "KeyInfo layout");
static_assert(offsetof(KeyInfo, answered) == 16, "KeyInfo.answered");
static_assert(offsetof(KeyInfo, hwSign) == 24, "KeyInfo.hwSign");
static_assert(offsetof(KeyInfo, hwDecrypt) == 36, "KeyInfo.hwDecrypt");
static_assert(offsetof(KeyInfo, hwDerive) == 44, "KeyInfo.hwDerive");
static_assert(offsetof(KeyInfo, noRsaRaw) == 52, "KeyInfo.noRsaRaw");
static_assert(offsetof(KeyInfo, rsaWord) == 64, "KeyInfo.rsaWord");

// ---- applet primitives ------------------------------------------------------------------------------
// The applet primitives through which the cached card file system and the on-card format reach the card.
// Every slot decides between the two applets: a companion path (length above 0, first identifier FFFF)
// goes to the companion applet, everything else to the main applet's commands. Slots without meaning for
// a companion path answer RC_GENERAL (RC_NOT_SUPPORTED for a create with data) and send nothing.
// Results: 0, an internal code (tool/rc.h) or a PC/SC code passed up from the driver.
struct AppletOps {
  uint32_t kind;        // 2: the main applet
  uint8_t dfType;       // 1
  uint8_t efType;       // 2
  uint8_t freeMemMode;  // GET DATA mode of the free-memory value: 0x14
  uint8_t reserved;     // 0
  // 0: access position of an operation kind, -1 for none.
  int32_t (*opMapObjectKind)(int32_t kind);
  // 1: PUT VOLATILE DATA (16 bytes).
  int32_t (*putVolatileData)(TokenContext* context, const uint8_t* data);
  // 2: select a path (count identifiers); `info` may be null.
  int32_t (*opSelect)(TokenContext* context, const uint16_t* path, int32_t count, CardFileInfo* info);
  // 3: identifiers of the current DF; the caller frees *list (toolFree).
  int32_t (*opDirectory)(TokenContext* context, uint16_t** list, int32_t* count);
  // 4: delete a file of the current DF.
  int32_t (*opDeleteFile)(TokenContext* context, uint16_t id);
  // 5: create a file in the current DF: 10 condition bytes, a 16-byte SM descriptor or null, initial data
  // (size bytes) or null.
  int32_t (*opCreateFile)(TokenContext* context, uint8_t type, uint16_t id, int32_t size, const uint8_t* ac,
                        const uint8_t* sm, const uint8_t* data);
  // 6: resize the selected file.
  int32_t (*opResize)(TokenContext* context, int32_t size);
  // 7, 8: read and write the selected file; `type` is the file's type.
  int32_t (*opRead)(TokenContext* context, int32_t offset, uint8_t* buffer, int32_t length, uint8_t type);
  int32_t (*opWrite)(TokenContext* context, int32_t offset, const uint8_t* data, int32_t length, uint8_t type);
  // 9: new access conditions (10 bytes) of the selected file.
  int32_t (*opAdminFile)(TokenContext* context, uint8_t type, const uint8_t* ac);
  // 10, 11: GET DATA of a mode, and the configuration block (mode 7); length is capacity in, length out.
  int32_t (*opGetData)(TokenContext* context, uint8_t mode, uint8_t* buffer, int32_t* length);
  int32_t (*opGetConfigBlock)(TokenContext* context, uint8_t* buffer, int32_t* length);
  // 12: a test object's retry counters and conditions.
  int32_t (*opGetPinInfo)(TokenContext* context, uint8_t id, CardObjectInfo* info);
  // 13: new access conditions (8 bytes) of an object.
  int32_t (*opAdminObject)(TokenContext* context, uint8_t id, const uint8_t* ac);
  // 14: an RSA key's information with its public key.
  int32_t (*opGetRsaKeyInfo)(TokenContext* context, uint8_t id, KvjRsaKeyInfo* info);
  // 15: delete an object of the current DF.
  int32_t (*opDeleteObject)(TokenContext* context, uint8_t id);
  // 16: card random bytes (not for secure messaging).
  int32_t (*opGetChallenge)(TokenContext* context, uint8_t* buffer, int32_t length);
  // 17: EXTERNAL AUTHENTICATE of a test object.
  int32_t (*opExternalAuthenticate)(TokenContext* context, uint8_t id, const uint8_t* data, int32_t length);
};

constexpr int32_t kAppletOpsOpMapObjectKind = 0;
static_assert(offsetof(AppletOps, opMapObjectKind) == 8 + kAppletOpsOpMapObjectKind * sizeof(void*), "AppletOps.opMapObjectKind");
constexpr int32_t kAppletOpsPutVolatileData = 1;
static_assert(offsetof(AppletOps, putVolatileData) == 8 + kAppletOpsPutVolatileData * sizeof(void*), "AppletOps.putVolatileData");
constexpr int32_t kAppletOpsOpSelect = 2;
static_assert(offsetof(AppletOps, opSelect) == 8 + kAppletOpsOpSelect * sizeof(void*), "AppletOps.opSelect");
constexpr int32_t kAppletOpsOpDirectory = 3;
static_assert(offsetof(AppletOps, opDirectory) == 8 + kAppletOpsOpDirectory * sizeof(void*), "AppletOps.opDirectory");
constexpr int32_t kAppletOpsOpDeleteFile = 4;
static_assert(offsetof(AppletOps, opDeleteFile) == 8 + kAppletOpsOpDeleteFile * sizeof(void*), "AppletOps.opDeleteFile");
constexpr int32_t kAppletOpsOpCreateFile = 5;
static_assert(offsetof(AppletOps, opCreateFile) == 8 + kAppletOpsOpCreateFile * sizeof(void*), "AppletOps.opCreateFile");
constexpr int32_t kAppletOpsOpResize = 6;
static_assert(offsetof(AppletOps, opResize) == 8 + kAppletOpsOpResize * sizeof(void*), "AppletOps.opResize");
constexpr int32_t kAppletOpsOpRead = 7;
static_assert(offsetof(AppletOps, opRead) == 8 + kAppletOpsOpRead * sizeof(void*), "AppletOps.opRead");
constexpr int32_t kAppletOpsOpWrite = 8;
static_assert(offsetof(AppletOps, opWrite) == 8 + kAppletOpsOpWrite * sizeof(void*), "AppletOps.opWrite");
constexpr int32_t kAppletOpsOpAdminFile = 9;
static_assert(offsetof(AppletOps, opAdminFile) == 8 + kAppletOpsOpAdminFile * sizeof(void*), "AppletOps.opAdminFile");
constexpr int32_t kAppletOpsOpGetData = 10;
static_assert(offsetof(AppletOps, opGetData) == 8 + kAppletOpsOpGetData * sizeof(void*), "AppletOps.opGetData");
constexpr int32_t kAppletOpsOpGetConfigBlock = 11;
static_assert(offsetof(AppletOps, opGetConfigBlock) == 8 + kAppletOpsOpGetConfigBlock * sizeof(void*), "AppletOps.opGetConfigBlock");
constexpr int32_t kAppletOpsOpGetPinInfo = 12;
static_assert(offsetof(AppletOps, opGetPinInfo) == 8 + kAppletOpsOpGetPinInfo * sizeof(void*), "AppletOps.opGetPinInfo");
constexpr int32_t kAppletOpsOpAdminObject = 13;
static_assert(offsetof(AppletOps, opAdminObject) == 8 + kAppletOpsOpAdminObject * sizeof(void*), "AppletOps.opAdminObject");
constexpr int32_t kAppletOpsOpGetRsaKeyInfo = 14;
static_assert(offsetof(AppletOps, opGetRsaKeyInfo) == 8 + kAppletOpsOpGetRsaKeyInfo * sizeof(void*), "AppletOps.opGetRsaKeyInfo");
constexpr int32_t kAppletOpsOpDeleteObject = 15;
static_assert(offsetof(AppletOps, opDeleteObject) == 8 + kAppletOpsOpDeleteObject * sizeof(void*), "AppletOps.opDeleteObject");
constexpr int32_t kAppletOpsOpGetChallenge = 16;
static_assert(offsetof(AppletOps, opGetChallenge) == 8 + kAppletOpsOpGetChallenge * sizeof(void*), "AppletOps.opGetChallenge");
constexpr int32_t kAppletOpsOpExternalAuthenticate = 17;
static_assert(offsetof(AppletOps, opExternalAuthenticate) == 8 + kAppletOpsOpExternalAuthenticate * sizeof(void*), "AppletOps.opExternalAuthenticate");
static_assert(sizeof(AppletOps) == 8 + 18 * sizeof(void*), "AppletOps layout");

// Every operation takes the token's context first; from slot 10 on they return 0 or a PKCS#11 result
// (or an internal code passed through).
struct TokenOps {
  uintptr_t kind;  // 1: a token kind with caches and an on-card object format
  const AppletOps* appletOps;
  const void* reserved2;
  const void* reserved3;
  uint32_t (*matchAtr)(const uint8_t* atr, int32_t length);  // kvjMatchAtr: 0 for a known ATR, else 0xE1
  uint32_t (*init)(TokenContext* context);  // kvjInit: per-token start
  uint32_t (*final)(TokenContext* context);
  // kvjLock: start of a refresh; another process may have used the card
  uint32_t (*lock)(TokenContext* context);
  uint32_t (*unlock)(TokenContext* context);
  const void* reserved9;
  uint32_t (*checkValidFormat)(TokenContext* context);  // kvjCheckValidFormat
  // format5GarbageCollection
  uint32_t (*garbageCollection)(TokenContext* context, int32_t reclaim, int32_t* bytes);
  // kvjGetPinPresence: PIN verifications holding on the card
  uint32_t (*getPinPresence)(TokenContext* context, int32_t* user, int32_t* admin);
  // kvjGetSN: 16 bytes, space-filled by the caller
  uint32_t (*getSN)(TokenContext* context, char* serial);
  uint32_t (*getVolatileData)(TokenContext* context, uint8_t* data);  // kvjGetVolatileData: 16 bytes
  uint32_t (*putVolatileData)(TokenContext* context, const uint8_t* data);  // kvjPutVolatileData: 16 bytes
  uint32_t (*getTokenFlag)(TokenContext* context, uint32_t flag, uint32_t* value);  // format5GetTokenFlag
  uint32_t (*getTokenTotalMem)(TokenContext* context, uint32_t* bytes);  // kvjGetTokenTotalMem
  uint32_t (*getTokenFreeMem)(TokenContext* context, uint32_t* bytes);  // kvjGetTokenFreeMem
  uint32_t (*getTokenHW)(TokenContext* context, uint16_t* word);  // cardGetTokenHW
  uint32_t (*getTokenFW)(TokenContext* context, uint16_t* word);  // cardGetTokenFW
  const void* reserved21;
  const void* reserved22;
  uint32_t (*getKeyInfo)(TokenContext* context, uint32_t handle, KeyInfo* info);
  // kvjGetFormatCaps: 21-byte records
  uint32_t (*getFormatCaps)(TokenContext* context, const uint8_t* request, uint8_t* caps);
  uint32_t (*initToken)(TokenContext* context, const FormatTemplate* format);  // kvjInitToken
  // format5InitPin
  uint32_t (*initPin)(TokenContext* context, const uint8_t* pin, int32_t length, int32_t retryCounter, int32_t mustChange, const uint8_t* unblock, int32_t unblockLength);
  // format5SetSoPin
  uint32_t (*setSoPin)(TokenContext* context, const uint8_t* oldPin, int32_t oldLength, const uint8_t* newPin, int32_t newLength);
  uint32_t (*setSoKey)(TokenContext* context, const uint8_t* key);  // format5SetSoKey: 24 bytes
  // format5SetUserPin
  uint32_t (*setUserPin)(TokenContext* context, const uint8_t* oldPin, int32_t oldLength, const uint8_t* newPin, int32_t newLength, int32_t historySize);
  uint32_t (*loginSo)(TokenContext* context, const uint8_t* pin, int32_t length);  // format5LoginSo
  uint32_t (*loginSoKey)(TokenContext* context, const uint8_t* response);  // format5LoginSoKey: 8 bytes
  uint32_t (*loginUser)(TokenContext* context, const uint8_t* pin, int32_t length);  // format5LoginUser
  uint32_t (*logout)(TokenContext* context);  // kvjLogout: every role
  uint32_t (*ensureUserLogin)(TokenContext* context);  // format5EnsureUserLogin
  uint32_t (*ensureSoLogin)(TokenContext* context);  // format5EnsureSoLogin
  // format5CheckPinHistory
  uint32_t (*checkPinHistory)(TokenContext* context, const uint8_t* pin, int32_t length, int32_t historySize);
  // format5DestroyObject
  uint32_t (*destroyObject)(TokenContext* context, uint32_t handle, const uint8_t* pin, int32_t length);
  uint32_t (*readObjectAttrs)(TokenContext* context, uint32_t handle, AttrTemplate* attrs);
  // format5GetObjectSize
  uint32_t (*getObjectSize)(TokenContext* context, uint32_t handle, int32_t* size);
  // format5FindObjects
  uint32_t (*findObjects)(TokenContext* context, const AttrTemplate* find, ToolListNode* handles);
  // format5CreateObject
  uint32_t (*createObject)(TokenContext* context, AttrTemplate* values, uint32_t* handle);
  // format5WriteObject; the object may be null
  uint32_t (*writeObject)(TokenContext* context, uint32_t handle, AttrTemplate* values, PkcsObject* object);
  // format5GenRsaKeyPair
  uint32_t (*genRsaKeyPair)(TokenContext* context, int32_t bits, AttrTemplate* values, uint32_t exponent, uint32_t* handle);
  // format5GenEccKeyPair
  uint32_t (*genEccKeyPair)(TokenContext* context, const char* curveOid, AttrTemplate* values, uint32_t* handle);
  const void* reserved45;
  const void* reserved46;
  // format5ExecECDH
  uint32_t (*execECDH)(TokenContext* context, uint32_t handle, const char* curveOid, const uint8_t* point, int32_t pointLength, uint8_t* out);
  const void* reserved48;
  const void* reserved49;
  const void* reserved50;
  const void* reserved51;
  const void* reserved52;
  const void* reserved53;
  const void* reserved54;
  const void* reserved55;
  const void* reserved56;
  uint32_t (*signInit)(TokenContext* context, uint32_t handle, uint32_t mechanism);  // kvjSignInit
  // kvjSignUpdate
  uint32_t (*signUpdate)(TokenContext* context, uint32_t handle, uint32_t mechanism, const uint8_t* data, int32_t length);
  // kvjSignFinal
  uint32_t (*signFinal)(TokenContext* context, uint32_t handle, uint32_t mechanism, const uint8_t* data, int32_t length, uint8_t* out, int32_t* outLength);
  const void* reserved60;
  const void* reserved61;
  const void* reserved62;
  const void* reserved63;
  const void* reserved64;
  // kvjCryptFinal
  uint32_t (*cryptFinal)(TokenContext* context, uint32_t handle, uint32_t mechanism, int32_t encrypt, const uint8_t* data, int32_t length, uint8_t* out, int32_t* outLength);
  uint32_t (*unwrapKey)(TokenContext* context);  // kvjUnwrapKey: never offered
  const void* reserved67;
  uint32_t (*setMustChangePassword)(TokenContext* context);  // format5SetMustChangePassword
  // format5Login2ndAuthPin
  uint32_t (*login2ndAuthPin)(TokenContext* context, uint32_t handle, const uint8_t* pin, int32_t length);
  uint32_t (*rsa2ndAuthLogout)(TokenContext* context);  // kvjRsa2ndAuthLogout
  // cardGenerateRandom
  uint32_t (*generateRandom)(TokenContext* context, uint8_t* buffer, int32_t length);
  uint32_t (*checkBrokenPrvKey)(TokenContext* context, uint32_t handle);  // format5CheckBrokenPrvKey
  // format5UnlockGetChallenge
  uint32_t (*unlockGetChallenge)(TokenContext* context, uint8_t* buffer, int32_t* length);
  // format5UnlockComplete
  uint32_t (*unlockComplete)(TokenContext* context, const uint8_t* response, int32_t responseLength, const uint8_t* pin, int32_t pinLength, int32_t retryCounter, int32_t mustChange);
};

constexpr int kTokenOpsKind = 0;
constexpr int kTokenOpsAppletOps = 1;
constexpr int kTokenOpsReserved2 = 2;
constexpr int kTokenOpsReserved3 = 3;
constexpr int kTokenOpsMatchAtr = 4;
constexpr int kTokenOpsInit = 5;
constexpr int kTokenOpsFinal = 6;
constexpr int kTokenOpsLock = 7;
constexpr int kTokenOpsUnlock = 8;
constexpr int kTokenOpsReserved9 = 9;
constexpr int kTokenOpsCheckValidFormat = 10;
constexpr int kTokenOpsGarbageCollection = 11;
constexpr int kTokenOpsGetPinPresence = 12;
constexpr int kTokenOpsGetSN = 13;
constexpr int kTokenOpsGetVolatileData = 14;
constexpr int kTokenOpsPutVolatileData = 15;
constexpr int kTokenOpsGetTokenFlag = 16;
constexpr int kTokenOpsGetTokenTotalMem = 17;
constexpr int kTokenOpsGetTokenFreeMem = 18;
constexpr int kTokenOpsGetTokenHW = 19;
constexpr int kTokenOpsGetTokenFW = 20;
constexpr int kTokenOpsReserved21 = 21;
constexpr int kTokenOpsReserved22 = 22;
constexpr int kTokenOpsGetKeyInfo = 23;
constexpr int kTokenOpsGetFormatCaps = 24;
constexpr int kTokenOpsInitToken = 25;
constexpr int kTokenOpsInitPin = 26;
constexpr int kTokenOpsSetSoPin = 27;
constexpr int kTokenOpsSetSoKey = 28;
constexpr int kTokenOpsSetUserPin = 29;
constexpr int kTokenOpsLoginSo = 30;
constexpr int kTokenOpsLoginSoKey = 31;
constexpr int kTokenOpsLoginUser = 32;
constexpr int kTokenOpsLogout = 33;
constexpr int kTokenOpsEnsureUserLogin = 34;
constexpr int kTokenOpsEnsureSoLogin = 35;
constexpr int kTokenOpsCheckPinHistory = 36;
constexpr int kTokenOpsDestroyObject = 37;
constexpr int kTokenOpsReadObjectAttrs = 38;
constexpr int kTokenOpsGetObjectSize = 39;
constexpr int kTokenOpsFindObjects = 40;
constexpr int kTokenOpsCreateObject = 41;
constexpr int kTokenOpsWriteObject = 42;
constexpr int kTokenOpsGenRsaKeyPair = 43;
constexpr int kTokenOpsGenEccKeyPair = 44;
constexpr int kTokenOpsReserved45 = 45;
constexpr int kTokenOpsReserved46 = 46;
constexpr int kTokenOpsExecECDH = 47;
constexpr int kTokenOpsReserved48 = 48;
constexpr int kTokenOpsReserved49 = 49;
constexpr int kTokenOpsReserved50 = 50;
constexpr int kTokenOpsReserved51 = 51;
constexpr int kTokenOpsReserved52 = 52;
constexpr int kTokenOpsReserved53 = 53;
constexpr int kTokenOpsReserved54 = 54;
constexpr int kTokenOpsReserved55 = 55;
constexpr int kTokenOpsReserved56 = 56;
constexpr int kTokenOpsSignInit = 57;
constexpr int kTokenOpsSignUpdate = 58;
constexpr int kTokenOpsSignFinal = 59;
constexpr int kTokenOpsReserved60 = 60;
constexpr int kTokenOpsReserved61 = 61;
constexpr int kTokenOpsReserved62 = 62;
constexpr int kTokenOpsReserved63 = 63;
constexpr int kTokenOpsReserved64 = 64;
constexpr int kTokenOpsCryptFinal = 65;
constexpr int kTokenOpsUnwrapKey = 66;
constexpr int kTokenOpsReserved67 = 67;
constexpr int kTokenOpsSetMustChangePassword = 68;
constexpr int kTokenOpsLogin2ndAuthPin = 69;
constexpr int kTokenOpsRsa2ndAuthLogout = 70;
constexpr int kTokenOpsGenerateRandom = 71;
constexpr int kTokenOpsCheckBrokenPrvKey = 72;
constexpr int kTokenOpsUnlockGetChallenge = 73;
constexpr int kTokenOpsUnlockComplete = 74;

static_assert(sizeof(TokenOps) == 600, "TokenOps: 75 pointer-sized slots");
static_assert(offsetof(TokenOps, kind) == kTokenOpsKind * 8, "TokenOps.kind");
static_assert(offsetof(TokenOps, appletOps) == kTokenOpsAppletOps * 8, "TokenOps.appletOps");
static_assert(offsetof(TokenOps, reserved2) == kTokenOpsReserved2 * 8, "TokenOps.reserved2");
static_assert(offsetof(TokenOps, reserved3) == kTokenOpsReserved3 * 8, "TokenOps.reserved3");
static_assert(offsetof(TokenOps, matchAtr) == kTokenOpsMatchAtr * 8, "TokenOps.matchAtr");
static_assert(offsetof(TokenOps, init) == kTokenOpsInit * 8, "TokenOps.init");
static_assert(offsetof(TokenOps, final) == kTokenOpsFinal * 8, "TokenOps.final");
static_assert(offsetof(TokenOps, lock) == kTokenOpsLock * 8, "TokenOps.lock");
static_assert(offsetof(TokenOps, unlock) == kTokenOpsUnlock * 8, "TokenOps.unlock");
static_assert(offsetof(TokenOps, reserved9) == kTokenOpsReserved9 * 8, "TokenOps.reserved9");
static_assert(offsetof(TokenOps, checkValidFormat) == kTokenOpsCheckValidFormat * 8, "TokenOps.checkValidFormat");
static_assert(offsetof(TokenOps, garbageCollection) == kTokenOpsGarbageCollection * 8, "TokenOps.garbageCollection");
static_assert(offsetof(TokenOps, getPinPresence) == kTokenOpsGetPinPresence * 8, "TokenOps.getPinPresence");
static_assert(offsetof(TokenOps, getSN) == kTokenOpsGetSN * 8, "TokenOps.getSN");
static_assert(offsetof(TokenOps, getVolatileData) == kTokenOpsGetVolatileData * 8, "TokenOps.getVolatileData");
static_assert(offsetof(TokenOps, putVolatileData) == kTokenOpsPutVolatileData * 8, "TokenOps.putVolatileData");
static_assert(offsetof(TokenOps, getTokenFlag) == kTokenOpsGetTokenFlag * 8, "TokenOps.getTokenFlag");
static_assert(offsetof(TokenOps, getTokenTotalMem) == kTokenOpsGetTokenTotalMem * 8, "TokenOps.getTokenTotalMem");
static_assert(offsetof(TokenOps, getTokenFreeMem) == kTokenOpsGetTokenFreeMem * 8, "TokenOps.getTokenFreeMem");
static_assert(offsetof(TokenOps, getTokenHW) == kTokenOpsGetTokenHW * 8, "TokenOps.getTokenHW");
static_assert(offsetof(TokenOps, getTokenFW) == kTokenOpsGetTokenFW * 8, "TokenOps.getTokenFW");
static_assert(offsetof(TokenOps, reserved21) == kTokenOpsReserved21 * 8, "TokenOps.reserved21");
static_assert(offsetof(TokenOps, reserved22) == kTokenOpsReserved22 * 8, "TokenOps.reserved22");
static_assert(offsetof(TokenOps, getKeyInfo) == kTokenOpsGetKeyInfo * 8, "TokenOps.getKeyInfo");
static_assert(offsetof(TokenOps, getFormatCaps) == kTokenOpsGetFormatCaps * 8, "TokenOps.getFormatCaps");
static_assert(offsetof(TokenOps, initToken) == kTokenOpsInitToken * 8, "TokenOps.initToken");
static_assert(offsetof(TokenOps, initPin) == kTokenOpsInitPin * 8, "TokenOps.initPin");
static_assert(offsetof(TokenOps, setSoPin) == kTokenOpsSetSoPin * 8, "TokenOps.setSoPin");
static_assert(offsetof(TokenOps, setSoKey) == kTokenOpsSetSoKey * 8, "TokenOps.setSoKey");
static_assert(offsetof(TokenOps, setUserPin) == kTokenOpsSetUserPin * 8, "TokenOps.setUserPin");
static_assert(offsetof(TokenOps, loginSo) == kTokenOpsLoginSo * 8, "TokenOps.loginSo");
static_assert(offsetof(TokenOps, loginSoKey) == kTokenOpsLoginSoKey * 8, "TokenOps.loginSoKey");
static_assert(offsetof(TokenOps, loginUser) == kTokenOpsLoginUser * 8, "TokenOps.loginUser");
static_assert(offsetof(TokenOps, logout) == kTokenOpsLogout * 8, "TokenOps.logout");
static_assert(offsetof(TokenOps, ensureUserLogin) == kTokenOpsEnsureUserLogin * 8, "TokenOps.ensureUserLogin");
static_assert(offsetof(TokenOps, ensureSoLogin) == kTokenOpsEnsureSoLogin * 8, "TokenOps.ensureSoLogin");
static_assert(offsetof(TokenOps, checkPinHistory) == kTokenOpsCheckPinHistory * 8, "TokenOps.checkPinHistory");
static_assert(offsetof(TokenOps, destroyObject) == kTokenOpsDestroyObject * 8, "TokenOps.destroyObject");
static_assert(offsetof(TokenOps, readObjectAttrs) == kTokenOpsReadObjectAttrs * 8, "TokenOps.readObjectAttrs");
static_assert(offsetof(TokenOps, getObjectSize) == kTokenOpsGetObjectSize * 8, "TokenOps.getObjectSize");
static_assert(offsetof(TokenOps, findObjects) == kTokenOpsFindObjects * 8, "TokenOps.findObjects");
static_assert(offsetof(TokenOps, createObject) == kTokenOpsCreateObject * 8, "TokenOps.createObject");
static_assert(offsetof(TokenOps, writeObject) == kTokenOpsWriteObject * 8, "TokenOps.writeObject");
static_assert(offsetof(TokenOps, genRsaKeyPair) == kTokenOpsGenRsaKeyPair * 8, "TokenOps.genRsaKeyPair");
static_assert(offsetof(TokenOps, genEccKeyPair) == kTokenOpsGenEccKeyPair * 8, "TokenOps.genEccKeyPair");
static_assert(offsetof(TokenOps, reserved45) == kTokenOpsReserved45 * 8, "TokenOps.reserved45");
static_assert(offsetof(TokenOps, reserved46) == kTokenOpsReserved46 * 8, "TokenOps.reserved46");
static_assert(offsetof(TokenOps, execECDH) == kTokenOpsExecECDH * 8, "TokenOps.execECDH");
static_assert(offsetof(TokenOps, reserved48) == kTokenOpsReserved48 * 8, "TokenOps.reserved48");
static_assert(offsetof(TokenOps, reserved49) == kTokenOpsReserved49 * 8, "TokenOps.reserved49");
static_assert(offsetof(TokenOps, reserved50) == kTokenOpsReserved50 * 8, "TokenOps.reserved50");
static_assert(offsetof(TokenOps, reserved51) == kTokenOpsReserved51 * 8, "TokenOps.reserved51");
static_assert(offsetof(TokenOps, reserved52) == kTokenOpsReserved52 * 8, "TokenOps.reserved52");
static_assert(offsetof(TokenOps, reserved53) == kTokenOpsReserved53 * 8, "TokenOps.reserved53");
static_assert(offsetof(TokenOps, reserved54) == kTokenOpsReserved54 * 8, "TokenOps.reserved54");
static_assert(offsetof(TokenOps, reserved55) == kTokenOpsReserved55 * 8, "TokenOps.reserved55");
static_assert(offsetof(TokenOps, reserved56) == kTokenOpsReserved56 * 8, "TokenOps.reserved56");
static_assert(offsetof(TokenOps, signInit) == kTokenOpsSignInit * 8, "TokenOps.signInit");
static_assert(offsetof(TokenOps, signUpdate) == kTokenOpsSignUpdate * 8, "TokenOps.signUpdate");
static_assert(offsetof(TokenOps, signFinal) == kTokenOpsSignFinal * 8, "TokenOps.signFinal");
static_assert(offsetof(TokenOps, reserved60) == kTokenOpsReserved60 * 8, "TokenOps.reserved60");
static_assert(offsetof(TokenOps, reserved61) == kTokenOpsReserved61 * 8, "TokenOps.reserved61");
static_assert(offsetof(TokenOps, reserved62) == kTokenOpsReserved62 * 8, "TokenOps.reserved62");
static_assert(offsetof(TokenOps, reserved63) == kTokenOpsReserved63 * 8, "TokenOps.reserved63");
static_assert(offsetof(TokenOps, reserved64) == kTokenOpsReserved64 * 8, "TokenOps.reserved64");
static_assert(offsetof(TokenOps, cryptFinal) == kTokenOpsCryptFinal * 8, "TokenOps.cryptFinal");
static_assert(offsetof(TokenOps, unwrapKey) == kTokenOpsUnwrapKey * 8, "TokenOps.unwrapKey");
static_assert(offsetof(TokenOps, reserved67) == kTokenOpsReserved67 * 8, "TokenOps.reserved67");
static_assert(offsetof(TokenOps, setMustChangePassword) == kTokenOpsSetMustChangePassword * 8, "TokenOps.setMustChangePassword");
static_assert(offsetof(TokenOps, login2ndAuthPin) == kTokenOpsLogin2ndAuthPin * 8, "TokenOps.login2ndAuthPin");
static_assert(offsetof(TokenOps, rsa2ndAuthLogout) == kTokenOpsRsa2ndAuthLogout * 8, "TokenOps.rsa2ndAuthLogout");
static_assert(offsetof(TokenOps, generateRandom) == kTokenOpsGenerateRandom * 8, "TokenOps.generateRandom");
static_assert(offsetof(TokenOps, checkBrokenPrvKey) == kTokenOpsCheckBrokenPrvKey * 8, "TokenOps.checkBrokenPrvKey");
static_assert(offsetof(TokenOps, unlockGetChallenge) == kTokenOpsUnlockGetChallenge * 8, "TokenOps.unlockGetChallenge");
static_assert(offsetof(TokenOps, unlockComplete) == kTokenOpsUnlockComplete * 8, "TokenOps.unlockComplete");
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(AppletOps) == 152, "AppletOps: an 8-byte head and 18 slots");
#endif

// The main applet's tables.
extern const TokenOps kvjTokenOps;
extern const AppletOps kvjAppletOps;
