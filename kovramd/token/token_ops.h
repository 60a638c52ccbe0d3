// Token operations: the table of the token-level operations that the object layer and the card module
// call (75 pointer-sized slots; a null slot is an operation the token kind does not have), and the key
// information record that slot 23 fills.
#pragma once
#include <cstddef>
#include <cstdint>

struct AppletOps;
struct AttrTemplate;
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

// Every operation takes the token's context first; from slot 10 on they return 0 or a PKCS#11 result
// (or an internal code passed through).
struct TokenOps {
  uintptr_t kind;  // 1: a token kind with caches and an on-card object format
  const AppletOps* appletOps;
  const void* reserved2;
  const void* reserved3;
  const void* matchAtr;
  const void* init;
  uint32_t (*final)(TokenContext* context);
  const void* lock;
  uint32_t (*unlock)(TokenContext* context);
  const void* reserved9;
  const void* checkValidFormat;
  const void* garbageCollection;
  const void* getPinPresence;
  const void* getSN;
  const void* getVolatileData;
  const void* putVolatileData;
  const void* getTokenFlag;
  const void* getTokenTotalMem;
  const void* getTokenFreeMem;
  const void* getTokenHW;
  const void* getTokenFW;
  const void* reserved21;
  const void* reserved22;
  uint32_t (*getKeyInfo)(TokenContext* context, uint32_t handle, KeyInfo* info);
  const void* getFormatCaps;
  const void* initToken;
  const void* initPin;
  const void* setSoPin;
  const void* setSoKey;
  const void* setUserPin;
  const void* loginSo;
  const void* loginSoKey;
  const void* loginUser;
  const void* logout;
  const void* ensureUserLogin;
  const void* ensureSoLogin;
  const void* checkPinHistory;
  const void* destroyObject;
  uint32_t (*readObjectAttrs)(TokenContext* context, uint32_t handle, AttrTemplate* attrs);
  const void* getObjectSize;
  const void* findObjects;
  const void* createObject;
  const void* writeObject;
  const void* genRsaKeyPair;
  const void* genEccKeyPair;
  const void* reserved45;
  const void* reserved46;
  const void* execECDH;
  const void* reserved48;
  const void* reserved49;
  const void* reserved50;
  const void* reserved51;
  const void* reserved52;
  const void* reserved53;
  const void* reserved54;
  const void* reserved55;
  const void* reserved56;
  const void* signInit;
  const void* signUpdate;
  const void* signFinal;
  const void* reserved60;
  const void* reserved61;
  const void* reserved62;
  const void* reserved63;
  const void* reserved64;
  const void* cryptFinal;
  const void* unwrapKey;
  const void* reserved67;
  const void* setMustChangePassword;
  const void* login2ndAuthPin;
  const void* rsa2ndAuthLogout;
  const void* generateRandom;
  const void* checkBrokenPrvKey;
  const void* unlockGetChallenge;
  const void* unlockComplete;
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
