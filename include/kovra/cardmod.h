/*
 * The smart-card minidriver interface: the records, constants and function types that a card
 * module and its host exchange, with the interface's published names, field order and values.
 * Shared by KovraMD (the module) and Travane (a host). Plain C11 and C++20; 64-bit layout
 * (pointers and handles 8 bytes, DWORD 4), checked below.
 */
#ifndef KOVRA_CARDMOD_H
#define KOVRA_CARDMOD_H

#include "kovra/win32.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef WINAPI
#define WINAPI
#endif

typedef BYTE* PBYTE;
typedef DWORD* PDWORD;
typedef unsigned int ALG_ID;
/* An integer as wide as a pointer, 8 bytes in the layout checked below. Storing it in a DWORD
   would cut it in half. */
typedef ULONG_PTR CARD_KEY_HANDLE;
typedef CARD_KEY_HANDLE* PCARD_KEY_HANDLE;
typedef DWORD PIN_ID;
typedef PIN_ID* PPIN_ID;
/* A bit mask with one bit for each PIN_ID. Both types are DWORD, so the compiler accepts one for
   the other: the identifier 2 passed as a set means PIN 1, because 1 << 1 is 2. */
typedef DWORD PIN_SET;
typedef PIN_SET* PPIN_SET;

/* ---- versions of CARD_DATA and of the records ---- */
#define CARD_DATA_VERSION_FOUR 4
/* The version tells how much of CARD_DATA exists. A version 5 record ends before
   pfnCardGetChallengeEx, so fields from there on may not be touched. */
#define CARD_DATA_VERSION_FIVE 5
#define CARD_DATA_VERSION_SIX 6
#define CARD_DATA_VERSION_SEVEN 7
#define CARD_DATA_CURRENT_VERSION CARD_DATA_VERSION_SEVEN

#define CARD_CAPABILITIES_CURRENT_VERSION 1
#define CARD_FREE_SPACE_INFO_CURRENT_VERSION 1
#define CARD_FILE_INFO_CURRENT_VERSION 1
#define CONTAINER_INFO_CURRENT_VERSION 1
#define CARD_KEY_SIZES_CURRENT_VERSION 1
#define CARD_SIGNING_INFO_BASIC_VERSION 1
/* Version 2 adds pPaddingInfo and dwPaddingType at the end of CARD_SIGNING_INFO. Check dwVersion
   before reading either, since a version 1 record stops at cbSignedData. */
#define CARD_SIGNING_INFO_CURRENT_VERSION 2
#define CARD_RSA_KEY_DECRYPT_INFO_VERSION_ONE 1
#define CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO 2
/* The same rule holds for CARD_RSA_DECRYPT_INFO: its two padding fields exist from version 2 on. */
#define CARD_RSA_KEY_DECRYPT_INFO_CURRENT_VERSION CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO
#define CARD_DH_AGREEMENT_INFO_VERSION 2
#define CARD_DERIVE_KEY_VERSION 1
#define CARD_DERIVE_KEY_VERSION_TWO 2
/* Version 2 of CARD_DERIVE_KEY adds pwszAlgId, dwKeyLen and hKey. */
#define CARD_DERIVE_KEY_CURRENT_VERSION CARD_DERIVE_KEY_VERSION_TWO
#define PIN_CACHE_POLICY_CURRENT_VERSION 6
#define PIN_INFO_CURRENT_VERSION 6
#define CARD_CACHE_FILE_CURRENT_VERSION 1

/* A count or size the card cannot tell. */
#define CARD_DATA_VALUE_UNKNOWN ((DWORD)0xFFFFFFFF)

/* ---- file system ---- */
#define MAX_CONTAINER_NAME_LEN 39

/* Directory and file names are narrow strings, as the LPSTR parameters of the file entries
   require, while property names further down are UTF-16. None of the names here is longer than
   eight characters. */
#define szBASE_CSP_DIR "mscp"
#define szINTERMEDIATE_CERTS_DIR "mscerts"
#define szCACHE_FILE "cardcf"
#define szCARD_IDENTIFIER_FILE "cardid"
#define szCARD_APPS "cardapps"
/* Holds an array of CONTAINER_MAP_RECORD in which the position is the container index. At 86 bytes
   a record, container 3 starts at byte 258. */
#define szCONTAINER_MAP_FILE "cmapfile"
#define szROOT_STORE_FILE "msroots"
/* A prefix, not a whole name: the container index follows it, so container 0 has its signature
   certificate in ksc00 and its key exchange certificate in kxc00. */
#define szUSER_SIGNATURE_CERT_PREFIX "ksc"
#define szUSER_KEYEXCHANGE_CERT_PREFIX "kxc"

/* Who may read, write or execute a file. Zero is the invalid value, so a record that was merely
   cleared does not grant access by accident. */
typedef enum {
  InvalidAc = 0,
  EveryoneReadUserWriteAc = 1,
  UserWriteExecuteAc = 2,
  EveryoneReadAdminWriteAc = 3,
  UnknownAc = 4,
  UserReadWriteAc = 5,
  AdminReadWriteAc = 6
} CARD_FILE_ACCESS_CONDITION;

/* A separate scale from the file conditions: 2 means administrator here but user write and execute
   there. The two enums must not be mixed. */
typedef enum {
  InvalidDirAc = 0,
  UserCreateDeleteDirAc = 1,
  AdminCreateDeleteDirAc = 2
} CARD_DIRECTORY_ACCESS_CONDITION;

/* ---- key specifications, containers ---- */
#define AT_KEYEXCHANGE 1
#define AT_SIGNATURE 2
/* The signature values 3 to 5 and the key agreement values 6 to 8 list the curves in the same
   order, so the two uses of one curve lie 3 apart: P-384 is 4 and 7. */
#define AT_ECDSA_P256 3
#define AT_ECDSA_P384 4
#define AT_ECDSA_P521 5
#define AT_ECDHE_P256 6
#define AT_ECDHE_P384 7
#define AT_ECDHE_P521 8

/* Decides which arguments of the create call matter: generation works from dwKeySize, while import
   takes the private key from pbKeyData. */
#define CARD_CREATE_CONTAINER_KEY_GEN 1
#define CARD_CREATE_CONTAINER_KEY_IMPORT 2

/* Bits of bFlags in the container map. The default container carries both, giving 3. A record
   without the valid bit is a free slot, whatever its other fields hold. */
#define CONTAINER_MAP_VALID_CONTAINER 1
#define CONTAINER_MAP_DEFAULT_CONTAINER 2

/* ---- signing, decryption and padding ---- */
#define CARD_BUFFER_SIZE_ONLY 0x20000000
/* Set in dwSigningFlags to say that pPaddingInfo and dwPaddingType are filled in. Without it the
   padding is described by the older flags and aiHashAlg. */
#define CARD_PADDING_INFO_PRESENT 0x40000000
/* Separate bits, so a set of supported schemes fits in one DWORD: PKCS1 together with PSS is 2 | 4
   = 6. */
#define CARD_PADDING_NONE 0x00000001
#define CARD_PADDING_PKCS1 0x00000002
#define CARD_PADDING_PSS 0x00000004
#define CARD_PADDING_OAEP 0x00000008

/* These belong in dwSigningFlags and share small values with the padding types above: 1 is
   CRYPT_NOHASHOID here but CARD_PADDING_NONE in dwPaddingType. The field decides the meaning. */
#define CRYPT_NOHASHOID 0x00000001
#define CRYPT_TYPE2_FORMAT 0x00000002
#define CRYPT_X931_FORMAT 0x00000004

/* Hash and key algorithm identifiers that cross the interface. */
#define CALG_MD5 0x00008003
/* Hash identifiers combine the hash class 0x8000 with a number within it, so SHA-1 is 0x8000 + 4
   and SHA-256 is 0x8000 + 12. */
#define CALG_SHA1 0x00008004
#define CALG_SHA_256 0x0000800C
#define CALG_SHA_384 0x0000800D
#define CALG_SHA_512 0x0000800E
/* The 36-byte pair of an MD5 and a SHA-1 digest used by older TLS signatures. It has no object
   identifier, so PKCS #1 padding goes round the bare digests. */
#define CALG_SSL3_SHAMD5 0x00008008
/* Both carry the RSA bits 0x0400 and differ in class, 0x2000 for signing and 0xA000 for key
   exchange. A key blob uses them in aiKeyAlg. */
#define CALG_RSA_SIGN 0x00002400
#define CALG_RSA_KEYX 0x0000A400

/* CardDeriveKey flags and key-derivation names. */
#define CARD_RETURN_KEY_HANDLE 0x01000000

/* ---- PINs and roles ---- */
#define ROLE_EVERYONE 0
/* The roles are PIN identifiers, not masks. To use one in a PIN_SET, shift it:
   CREATE_PIN_SET(ROLE_ADMIN) is 1 << 2 = 4. */
#define ROLE_USER 1
#define ROLE_ADMIN 2

/* Identifiers run from 0 to 7, which is why the mask for all roles is 0xFF. Raising the limit
   would need a wider mask as well. */
#define MAX_PINS 8
#define PIN_SET_NONE 0x00
#define PIN_SET_ALL_ROLES 0xFF
/* The unsigned 1 keeps the shift out of the sign bit. PinId must be below 32, as a larger shift is
   undefined. */
#define CREATE_PIN_SET(PinId) (1u << (PinId))
/* Assigns to its first argument, so that has to be a variable. Adding ROLE_ADMIN to a set of 2
   gives 2 | 4 = 6, and IS_PIN_SET then finds 1 and 2 but not 0. */
#define SET_PIN(PinSet, PinId) ((PinSet) |= CREATE_PIN_SET(PinId))
#define IS_PIN_SET(PinSet, PinId) (0 != ((PinSet) & CREATE_PIN_SET(PinId)))
/* Removes one bit and keeps the others: clearing ROLE_USER from 6 leaves 4. Clearing a PIN that is
   not in the set changes nothing. */
#define CLEAR_PIN(PinSet, PinId) ((PinSet) &= ~CREATE_PIN_SET(PinId))

/* Tells the two uses of pfnCardChangeAuthenticatorEx apart. When unblocking, the authenticating
   PIN vouches for a different target PIN; when changing, a PIN normally vouches for itself. */
#define PIN_CHANGE_FLAG_UNBLOCK 0x00000001
#define PIN_CHANGE_FLAG_CHANGEPIN 0x00000002

/* Says how the authentication bytes are to be read: as the response to a challenge, or as the PIN
   itself. */
#define CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE 0x00000001
#define CARD_AUTHENTICATE_PIN_PIN 0x00000002
#define CARD_PIN_SILENT_CONTEXT 0x00000040
/* Asks for a session PIN to be returned, whereas the next flag says that the bytes handed in
   already are one. They are different bits because the first concerns output and the second input. */
#define CARD_AUTHENTICATE_GENERATE_SESSION_PIN 0x10000000
#define CARD_AUTHENTICATE_SESSION_PIN 0x20000000

/* Bits, not a ranking: a card that accepts both a plain PIN and a session PIN reports 1 | 2 = 3. */
#define CARD_PIN_STRENGTH_PLAINTEXT 0x00000001
#define CARD_PIN_STRENGTH_SESSION_PIN 0x00000002

#define PIN_INFO_REQUIRE_SECURE_ENTRY 0x00000001

/* Authenticator user names of the version-4 PIN entries. */
#define wszCARD_USER_EVERYONE u"anonymous"
/* The u prefix gives 16-bit characters, matching WCHAR in this layout. An L literal would have
   32-bit characters on Linux and could not be passed as pwszUserId. */
#define wszCARD_USER_USER u"user"
#define wszCARD_USER_ADMIN u"admin"

/* How the secret is obtained, which settles whether a host has anything to ask for: an external
   PIN is entered outside the host's own prompt, and an empty one needs no prompt. */
typedef enum {
  AlphaNumericPinType = 0,
  ExternalPinType = 1,
  ChallengeResponsePinType = 2,
  EmptyPinType = 3
} SECRET_TYPE;

/* What the PIN protects. Hosts use it to word the prompt, so a wrong value misleads the user
   without changing what the card checks. */
typedef enum {
  AuthenticationPin = 0,
  DigitalSignaturePin = 1,
  EncryptionPin = 2,
  NonRepudiationPin = 3,
  AdministratorPin = 4,
  PrimaryCardPin = 5,
  UnblockOnlyPin = 6
} SECRET_PURPOSE;

/* How long a host may keep a PIN after it was entered. Only the timed policy gives a meaning to
   dwPinCachePolicyInfo. */
typedef enum {
  PinCacheNormal = 0,
  PinCacheTimed = 1,
  PinCacheNone = 2,
  PinCacheAlwaysPrompt = 3
} PIN_CACHE_POLICY_TYPE;

/* ---- card and container properties ---- */
#define CP_CARD_FREE_SPACE u"Free Space"
/* Properties are picked by their text, so spelling, spaces and letter case belong to the
   interface. Editing one breaks hosts and modules built with the published string. */
#define CP_CARD_CAPABILITIES u"Capabilities"
#define CP_CARD_KEYSIZES u"Key Sizes"
#define CP_CARD_READ_ONLY u"Read Only Mode"
#define CP_CARD_CACHE_MODE u"Cache Mode"
#define CP_SUPPORTS_WIN_X509_ENROLLMENT u"Supports Windows x.509 Enrollment"
#define CP_CARD_GUID u"Card Identifier"
#define CP_CARD_SERIAL_NO u"Card Serial Number"
#define CP_CARD_PIN_INFO u"PIN Information"
#define CP_CARD_LIST_PINS u"PIN List"
#define CP_CARD_AUTHENTICATED_STATE u"Authenticated State"
#define CP_CARD_PIN_STRENGTH_VERIFY u"PIN Strength Verify"
#define CP_CARD_PIN_STRENGTH_CHANGE u"PIN Strength Change"
#define CP_CARD_PIN_STRENGTH_UNBLOCK u"PIN Strength Unblock"
#define CP_PARENT_WINDOW u"Parent Window"
#define CP_PIN_CONTEXT_STRING u"PIN Context String"
#define CP_KEY_IMPORT_SUPPORT u"Key Import Support"
/* "Cache Mode" values */
#define CP_CACHE_MODE_GLOBAL_CACHE 1
/* The same three values appear again below as CARD_CACHE_MODE names. Keep the two groups equal,
   because code may use either. */
#define CP_CACHE_MODE_SESSION_ONLY 2
#define CP_CACHE_MODE_NO_CACHE 3
#define CP_ENUM_ALGORITHMS u"Algorithms"
#define CP_PADDING_SCHEMES u"Padding Schemes"
#define CP_CHAINING_MODES u"Chaining Modes"

/* Names for the container property entries, which take a container index as well. The CP names
   above go to the card-wide entries. */
#define CCP_CONTAINER_INFO u"Container Info"
#define CCP_PIN_IDENTIFIER u"PIN Identifier"
#define CCP_ASSOCIATED_ECDH_KEY u"Associated ECDH Key"

#define CARD_CACHE_MODE_GLOBAL_CACHE 1
#define CARD_CACHE_MODE_SESSION_ONLY 2
#define CARD_CACHE_MODE_NO_CACHE 3

/* One bit for each way of bringing in a key, so support for plain text and for an RSA key exchange
   key together reads as 1 | 2 = 3. */
#define CARD_KEY_IMPORT_PLAIN_TEXT 0x00000001
#define CARD_KEY_IMPORT_RSA_KEYEST 0x00000002
#define CARD_KEY_IMPORT_ECC_KEYEST 0x00000004
#define CARD_KEY_IMPORT_SHARED_SYMMETRIC 0x00000008

/* ---- records ---- */

typedef struct _CARD_CACHE_FILE_FORMAT {
  /* This record is the content of the cardcf file. The fields take 1 + 1 + 2 + 2 = 6 bytes without
     padding, so it can be read and written as it stands. */
  BYTE bVersion;
  BYTE bPinsFreshness;
  /* A change counter. Hosts compare it with the value seen earlier to decide whether cached
     container data still holds, so a writer that changes containers has to change it too. */
  WORD wContainersFreshness;
  WORD wFilesFreshness;
} CARD_CACHE_FILE_FORMAT, *PCARD_CACHE_FILE_FORMAT;

/* Stored on the card as it lies in memory: 80 bytes of name, two single bytes and two WORDs make
   86. Any added or reordered field would make existing container maps unreadable. */
typedef struct _CONTAINER_MAP_RECORD {
  /* Room for 39 characters and the terminating zero, 40 * 2 = 80 bytes. */
  WCHAR wszGuid[MAX_CONTAINER_NAME_LEN + 1];
  BYTE bFlags;
  BYTE bReserved;
  /* Each size belongs to one of the two possible keys, and zero means that the container has no
     key of that kind. */
  WORD wSigKeySizeBits;
  WORD wKeyExchangeKeySizeBits;
} CONTAINER_MAP_RECORD, *PCONTAINER_MAP_RECORD;

typedef struct _CARD_CAPABILITIES {
  DWORD dwVersion;
  BOOL fCertificateCompression;
  BOOL fKeyGen;
} CARD_CAPABILITIES, *PCARD_CAPABILITIES;

/* A figure that the card cannot supply is given as CARD_DATA_VALUE_UNKNOWN. Test for that before
   using a field as a loop limit or in a sum, as it is the largest DWORD. */
typedef struct _CARD_FREE_SPACE_INFO {
  DWORD dwVersion;
  DWORD dwBytesAvailable;
  DWORD dwKeyContainersAvailable;
  /* Gives the range of container indexes to visit, from 0 to this value less one. Indexes are
     passed as a BYTE, so 256 is the most that can be addressed. */
  DWORD dwMaxKeyContainers;
} CARD_FREE_SPACE_INFO, *PCARD_FREE_SPACE_INFO;

typedef struct _CARD_FILE_INFO {
  DWORD dwVersion;
  DWORD cbFileSize;
  CARD_FILE_ACCESS_CONDITION AccessCondition;
} CARD_FILE_INFO, *PCARD_FILE_INFO;

/* Returns the public keys of one container, with a length beside each pointer. The buffers come
   from the host's allocator and the host frees them. A key that does not exist has length zero. */
typedef struct _CONTAINER_INFO {
  DWORD dwVersion;
  DWORD dwReserved;
  DWORD cbSigPublicKey;
  PBYTE pbSigPublicKey;
  DWORD cbKeyExPublicKey;
  PBYTE pbKeyExPublicKey;
} CONTAINER_INFO, *PCONTAINER_INFO;

/* Describes a series of lengths in bits: from the minimum to the maximum in steps of the
   increment. With 1024, 4096 and 1024 the choices are 1024, 2048, 3072 and 4096. */
typedef struct _CARD_KEY_SIZES {
  DWORD dwVersion;
  DWORD dwMinimumBitlen;
  DWORD dwDefaultBitlen;
  DWORD dwMaximumBitlen;
  DWORD dwIncrementalBitlen;
} CARD_KEY_SIZES, *PCARD_KEY_SIZES;

/* Decryption works in place: pbData brings the ciphertext and takes the result, and cbData is both
   the input length and the length left afterwards. A caller that still needs the ciphertext has to
   copy it first. */
typedef struct _CARD_RSA_DECRYPT_INFO {
  DWORD dwVersion;
  BYTE bContainerIndex;
  DWORD dwKeySpec;
  PBYTE pbData;
  DWORD cbData;
  /* version 2 */
  LPVOID pPaddingInfo;
  DWORD dwPaddingType;
} CARD_RSA_DECRYPT_INFO, *PCARD_RSA_DECRYPT_INFO;

/* Input and output share the record: pbData and cbData are the digest, pbSignedData and
   cbSignedData the signature. Padding after the BYTE and before the pointers puts pPaddingInfo at
   56 and the total at 72. */
typedef struct _CARD_SIGNING_INFO {
  DWORD dwVersion;
  BYTE bContainerIndex;
  DWORD dwKeySpec;
  DWORD dwSigningFlags;
  ALG_ID aiHashAlg;
  PBYTE pbData;
  DWORD cbData;
  /* Allocated by the module through pfnCspAlloc and released by the host, so it must not point
     into the module's own memory. */
  PBYTE pbSignedData;
  DWORD cbSignedData;
  /* version 2 */
  LPVOID pPaddingInfo;
  /* Says which record pPaddingInfo points to: a BCRYPT_PKCS1_PADDING_INFO or a
     BCRYPT_PSS_PADDING_INFO. Read it before casting the pointer. */
  DWORD dwPaddingType;
} CARD_SIGNING_INFO, *PCARD_SIGNING_INFO;

/* Key blobs of the CryptoAPI (PRIVATEKEYBLOB in, PUBLICKEYBLOB out) and the padding records a host's
 * pfnCspPadData reads behind CARD_PADDING_INFO_PRESENT. */
#define PUBLICKEYBLOB 0x6
#define PRIVATEKEYBLOB 0x7
#define CUR_BLOB_VERSION 2
/* The first 8 bytes of a key blob. For RSA an RSAPUBKEY and then the numbers follow, least
   significant byte first. A public 2048-bit key therefore takes 8 + 12 + 256 = 276 bytes. */
typedef struct _BLOBHEADER {
  BYTE bType;
  BYTE bVersion;
  WORD reserved;
  ALG_ID aiKeyAlg;
} BLOBHEADER;
/* The length in bits fixes the size of all that follows. A private 2048-bit blob has the modulus,
   five numbers of 128 bytes and the private exponent: 20 + 256 + 640 + 256 = 1172 bytes. */
typedef struct _RSAPUBKEY {
  DWORD magic;
  DWORD bitlen;
  DWORD pubexp;
} RSAPUBKEY;
/* The hash is given by its CNG name as a string, not as an ALG_ID. A null name means that no hash
   identifier is put in front of the digest. */
typedef struct _BCRYPT_PKCS1_PADDING_INFO {
  LPCWSTR pszAlgId;
} BCRYPT_PKCS1_PADDING_INFO;
typedef struct _BCRYPT_PSS_PADDING_INFO {
  LPCWSTR pszAlgId;
  /* The salt length in bytes, not bits. It is often the digest length, 32 for SHA-256. */
  ULONG cbSalt;
} BCRYPT_PSS_PADDING_INFO;

/* First step of a key agreement: a container's key and the peer's public key give a secret that
   stays with the module. The caller gets an index to it, not the secret. */
typedef struct _CARD_DH_AGREEMENT_INFO {
  DWORD dwVersion;
  BYTE bContainerIndex;
  DWORD dwFlags;
  /* Despite its name this is the length in bytes of pbPublicKey. */
  DWORD dwPublicKey;
  PBYTE pbPublicKey;
  PBYTE pbReserved;
  DWORD cbReserved;
  /* Written by the module. The same number goes into CARD_DERIVE_KEY and at the end into
     pfnCardDestroyDHAgreement, which releases the secret. */
  BYTE bSecretAgreementIndex;
} CARD_DH_AGREEMENT_INFO, *PCARD_DH_AGREEMENT_INFO;

/* Second step: turns the secret named by bSecretAgreementIndex into key bytes, using the function
   in pwszKDF and the parameters in the list. */
typedef struct _CARD_DERIVE_KEY {
  DWORD dwVersion;
  DWORD dwFlags;
  LPWSTR pwszKDF;
  BYTE bSecretAgreementIndex;
  PVOID pParameterList; /* a BCryptBufferDesc */
  PUCHAR pbDerivedKey;
  DWORD cbDerivedKey;
  /* version 2 */
  LPWSTR pwszAlgId;
  DWORD dwKeyLen;
  /* Filled when CARD_RETURN_KEY_HANDLE is asked for, so that the derived key stays with the module
     instead of coming back in pbDerivedKey. */
  CARD_KEY_HANDLE hKey;
} CARD_DERIVE_KEY, *PCARD_DERIVE_KEY;

typedef struct _PIN_CACHE_POLICY {
  DWORD dwVersion;
  PIN_CACHE_POLICY_TYPE PinCachePolicyType;
  /* For PinCacheTimed the time in seconds. The other policies do not use it. */
  DWORD dwPinCachePolicyInfo;
} PIN_CACHE_POLICY, *PPIN_CACHE_POLICY;

/* Describes one PIN. The members are all 4 bytes wide or built from such, so nothing is padded:
   five of them, the 12-byte policy and the flags give 20 + 12 + 4 = 36. */
typedef struct _PIN_INFO {
  DWORD dwVersion;
  SECRET_TYPE PinType;
  SECRET_PURPOSE PinPurpose;
  /* The set of PINs that may authorise a change, as bits. A PIN that may be changed by the user
     alone has 1 << 1 = 2 here; allowing the administrator too makes it 6. */
  PIN_SET dwChangePermission;
  PIN_SET dwUnblockPermission;
  PIN_CACHE_POLICY PinCachePolicy;
  DWORD dwFlags;
} PIN_INFO, *PPIN_INFO;

typedef struct _CARD_ENCRYPTED_DATA {
  PBYTE pbEncryptedData;
  DWORD cbEncryptedData;
} CARD_ENCRYPTED_DATA, *PCARD_ENCRYPTED_DATA;

/* Declared ahead of its body because the function types below take a PCARD_DATA while the record
   itself is made of those types. Repeating the typedef later is legal in C11 and C++. */
typedef struct _CARD_DATA CARD_DATA, *PCARD_DATA;

/* ---- callbacks the host lends to the module ---- */
typedef LPVOID(WINAPI* PFN_CSP_ALLOC)(SIZE_T Size);
typedef LPVOID(WINAPI* PFN_CSP_REALLOC)(LPVOID Address, SIZE_T Size);
/* Buffers that cross the interface are released with the host's function, so a module must not
   return memory from its own malloc or new. The two heaps need not be the same. */
typedef void(WINAPI* PFN_CSP_FREE)(LPVOID Address);
typedef DWORD(WINAPI* PFN_CSP_CACHE_ADD_FILE)(PVOID pvCacheContext, LPWSTR wszTag, DWORD dwFlags, PBYTE pbData,
                                               DWORD cbData);
/* On success the data is a fresh buffer that the module owns and gives back through pfnCspFree.
   The first argument is pvCacheContext from CARD_DATA. */
typedef DWORD(WINAPI* PFN_CSP_CACHE_LOOKUP_FILE)(PVOID pvCacheContext, LPWSTR wszTag, DWORD dwFlags,
                                                  PBYTE* ppbData, PDWORD pcbData);
typedef DWORD(WINAPI* PFN_CSP_CACHE_DELETE_FILE)(PVOID pvCacheContext, LPWSTR wszTag, DWORD dwFlags);
/* Lets the host build the padded block for a signature. The width is the modulus length in bytes,
   256 for a 2048-bit key, and the module frees the returned buffer after use. */
typedef DWORD(WINAPI* PFN_CSP_PAD_DATA)(PCARD_SIGNING_INFO pSigningInfo, DWORD cbMaxWidth,
                                         DWORD* pcbPaddedBuffer, PBYTE* ppbPaddedBuffer);
/* Translates the host's own handle for an agreement into the byte index that the module gave out
   earlier. */
typedef DWORD(WINAPI* PFN_CSP_GET_DH_AGREEMENT)(PCARD_DATA pCardData, PVOID hSecretAgreement,
                                                 BYTE* pbSecretAgreementIndex, DWORD dwFlags);
typedef DWORD(WINAPI* PFN_CSP_UNPAD_DATA)(PCARD_RSA_DECRYPT_INFO pRSADecryptInfo, DWORD* pcbUnpaddedData,
                                           PBYTE* ppbUnpaddedData);

/* ---- the module's entries ---- */
typedef DWORD(WINAPI* PFN_CARD_DELETE_CONTEXT)(PCARD_DATA pCardData);
typedef DWORD(WINAPI* PFN_CARD_QUERY_CAPABILITIES)(PCARD_DATA pCardData, PCARD_CAPABILITIES pCardCapabilities);
typedef DWORD(WINAPI* PFN_CARD_DELETE_CONTAINER)(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwReserved);
typedef DWORD(WINAPI* PFN_CARD_CREATE_CONTAINER)(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags,
                                                  DWORD dwKeySpec, DWORD dwKeySize, PBYTE pbKeyData);
typedef DWORD(WINAPI* PFN_CARD_GET_CONTAINER_INFO)(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags,
                                                    PCONTAINER_INFO pContainerInfo);
/* The PIN is counted bytes, not a string, so use cbPin and do not look for a terminating zero. The
   user is named by one of the wszCARD_USER strings. */
typedef DWORD(WINAPI* PFN_CARD_AUTHENTICATE_PIN)(PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbPin, DWORD cbPin,
                                                  PDWORD pcAttemptsRemaining);
typedef DWORD(WINAPI* PFN_CARD_GET_CHALLENGE)(PCARD_DATA pCardData, PBYTE* ppbChallengeData,
                                               PDWORD pcbChallengeData);
/* Answers the challenge obtained just before with pfnCardGetChallenge, so the two calls belong
   together in that order, with no other challenge between them. */
typedef DWORD(WINAPI* PFN_CARD_AUTHENTICATE_CHALLENGE)(PCARD_DATA pCardData, PBYTE pbResponseData,
                                                        DWORD cbResponseData, PDWORD pcAttemptsRemaining);
typedef DWORD(WINAPI* PFN_CARD_UNBLOCK_PIN)(PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbAuthenticationData,
                                             DWORD cbAuthenticationData, PBYTE pbNewPinData, DWORD cbNewPinData,
                                             DWORD cRetryCount, DWORD dwFlags);
typedef DWORD(WINAPI* PFN_CARD_CHANGE_AUTHENTICATOR)(PCARD_DATA pCardData, LPWSTR pwszUserId,
                                                      PBYTE pbCurrentAuthenticator, DWORD cbCurrentAuthenticator,
                                                      PBYTE pbNewAuthenticator, DWORD cbNewAuthenticator,
                                                      DWORD cRetryCount, DWORD dwFlags,
                                                      PDWORD pcAttemptsRemaining);
typedef DWORD(WINAPI* PFN_CARD_DEAUTHENTICATE)(PCARD_DATA pCardData, LPWSTR pwszUserId, DWORD dwFlags);
typedef DWORD(WINAPI* PFN_CARD_CREATE_DIRECTORY)(PCARD_DATA pCardData, LPSTR pszDirectoryName,
                                                  CARD_DIRECTORY_ACCESS_CONDITION AccessCondition);
typedef DWORD(WINAPI* PFN_CARD_DELETE_DIRECTORY)(PCARD_DATA pCardData, LPSTR pszDirectoryName);
typedef DWORD(WINAPI* PFN_CARD_CREATE_FILE)(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                                             DWORD cbInitialCreationSize,
                                             CARD_FILE_ACCESS_CONDITION AccessCondition);
/* The caller passes the address of a pointer and receives a buffer from pfnCspAlloc together with
   its length. File contents are raw bytes without a terminator. */
typedef DWORD(WINAPI* PFN_CARD_READ_FILE)(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                                           DWORD dwFlags, PBYTE* ppbData, PDWORD pcbData);
typedef DWORD(WINAPI* PFN_CARD_WRITE_FILE)(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                                            DWORD dwFlags, PBYTE pbData, DWORD cbData);
typedef DWORD(WINAPI* PFN_CARD_DELETE_FILE)(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                                             DWORD dwFlags);
/* Returns the names one after another, each ended by a zero byte, with one more zero closing the
   list. For cardcf and cardid that is 7 + 7 + 1 = 15 bytes. */
typedef DWORD(WINAPI* PFN_CARD_ENUM_FILES)(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR* pmszFileNames,
                                            LPDWORD pdwcbFileName, DWORD dwFlags);
typedef DWORD(WINAPI* PFN_CARD_GET_FILE_INFO)(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                                               PCARD_FILE_INFO pCardFileInfo);
typedef DWORD(WINAPI* PFN_CARD_QUERY_FREE_SPACE)(PCARD_DATA pCardData, DWORD dwFlags,
                                                  PCARD_FREE_SPACE_INFO pCardFreeSpaceInfo);
typedef DWORD(WINAPI* PFN_CARD_QUERY_KEY_SIZES)(PCARD_DATA pCardData, DWORD dwKeySpec, DWORD dwFlags,
                                                 PCARD_KEY_SIZES pKeySizes);
typedef DWORD(WINAPI* PFN_CARD_SIGN_DATA)(PCARD_DATA pCardData, PCARD_SIGNING_INFO pInfo);
typedef DWORD(WINAPI* PFN_CARD_RSA_DECRYPT)(PCARD_DATA pCardData, PCARD_RSA_DECRYPT_INFO pInfo);
typedef DWORD(WINAPI* PFN_CARD_CONSTRUCT_DH_AGREEMENT)(PCARD_DATA pCardData, PCARD_DH_AGREEMENT_INFO pAgreementInfo);

/* version 5 */
typedef DWORD(WINAPI* PFN_CARD_DERIVE_KEY)(PCARD_DATA pCardData, PCARD_DERIVE_KEY pAgreementInfo);
typedef DWORD(WINAPI* PFN_CARD_DESTROY_DH_AGREEMENT)(PCARD_DATA pCardData, BYTE bSecretAgreementIndex,
                                                      DWORD dwFlags);

/* version 6 */
typedef DWORD(WINAPI* PFN_CARD_GET_CHALLENGE_EX)(PCARD_DATA pCardData, PIN_ID PinId, PBYTE* ppbChallengeData,
                                                  PDWORD pcbChallengeData, DWORD dwFlags);
/* The session PIN outputs have a meaning when CARD_AUTHENTICATE_GENERATE_SESSION_PIN is set. The
   PIN is chosen by number here, not by user name as in version 4. */
typedef DWORD(WINAPI* PFN_CARD_AUTHENTICATE_EX)(PCARD_DATA pCardData, PIN_ID PinId, DWORD dwFlags, PBYTE pbPinData,
                                                 DWORD cbPinData, PBYTE* ppbSessionPin, PDWORD pcbSessionPin,
                                                 PDWORD pcAttemptsRemaining);
/* Two PINs take part: the one that proves the right to act, and the target that receives the new
   value. They have separate identifiers and buffers because they differ when unblocking. */
typedef DWORD(WINAPI* PFN_CARD_CHANGE_AUTHENTICATOR_EX)(PCARD_DATA pCardData, DWORD dwFlags,
                                                         PIN_ID dwAuthenticatingPinId,
                                                         PBYTE pbAuthenticatingPinData,
                                                         DWORD cbAuthenticatingPinData, PIN_ID dwTargetPinId,
                                                         PBYTE pbTargetData, DWORD cbTargetData,
                                                         DWORD cRetryCount, PDWORD pcAttemptsRemaining);
/* Takes a set, although the parameter is called PinId. Pass CREATE_PIN_SET(id), or several bits to
   drop several PINs at once: 6 covers user and administrator. */
typedef DWORD(WINAPI* PFN_CARD_DEAUTHENTICATE_EX)(PCARD_DATA pCardData, PIN_SET PinId, DWORD dwFlags);
typedef DWORD(WINAPI* PFN_CARD_GET_CONTAINER_PROPERTY)(PCARD_DATA pCardData, BYTE bContainerIndex,
                                                        LPCWSTR wszProperty, PBYTE pbData, DWORD cbData,
                                                        PDWORD pdwDataLen, DWORD dwFlags);
typedef DWORD(WINAPI* PFN_CARD_SET_CONTAINER_PROPERTY)(PCARD_DATA pCardData, BYTE bContainerIndex,
                                                        LPCWSTR wszProperty, PBYTE pbData, DWORD cbDataLen,
                                                        DWORD dwFlags);
/* cbData is the room in pbData and *pdwDataLen the length of the value. For CP_CARD_PIN_INFO,
   dwFlags carries the identifier of the PIN being asked about. */
typedef DWORD(WINAPI* PFN_CARD_GET_PROPERTY)(PCARD_DATA pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbData,
                                              PDWORD pdwDataLen, DWORD dwFlags);
typedef DWORD(WINAPI* PFN_CARD_SET_PROPERTY)(PCARD_DATA pCardData, LPCWSTR wszProperty, PBYTE pbData,
                                              DWORD cbDataLen, DWORD dwFlags);

/* version 7 */
typedef DWORD(WINAPI* PFN_MD_IMPORT_SESSION_KEY)(PCARD_DATA pCardData, LPCWSTR pwszBlobType, LPCWSTR pwszAlgId,
                                                  PCARD_KEY_HANDLE phKey, PBYTE pbInput, DWORD cbInput);
/* The output is an array of CARD_ENCRYPTED_DATA, and the last argument gives its number of
   elements, not of bytes. */
typedef DWORD(WINAPI* PFN_MD_ENCRYPT_DATA)(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszSecureFunction,
                                            PBYTE pbInput, DWORD cbInput, DWORD dwFlags,
                                            PCARD_ENCRYPTED_DATA* ppEncryptedData, PDWORD pcEncryptedData);
typedef DWORD(WINAPI* PFN_CARD_IMPORT_SESSION_KEY)(PCARD_DATA pCardData, BYTE bContainerIndex, LPVOID pPaddingInfo,
                                                    LPCWSTR pwszBlobType, LPCWSTR pwszAlgId,
                                                    PCARD_KEY_HANDLE phKey, PBYTE pbInput, DWORD cbInput,
                                                    DWORD dwFlags);
typedef DWORD(WINAPI* PFN_CARD_GET_SHARED_KEY_HANDLE)(PCARD_DATA pCardData, PBYTE pbInput, DWORD cbInput,
                                                       PBYTE* ppbOutput, PDWORD pcbOutput,
                                                       PCARD_KEY_HANDLE phKey);
typedef DWORD(WINAPI* PFN_CARD_GET_ALGORITHM_PROPERTY)(PCARD_DATA pCardData, LPCWSTR pwszAlgId,
                                                        LPCWSTR pwszProperty, PBYTE pbData, DWORD cbData,
                                                        PDWORD pdwDataLen, DWORD dwFlags);
typedef DWORD(WINAPI* PFN_CARD_GET_KEY_PROPERTY)(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszProperty,
                                                  PBYTE pbData, DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags);
typedef DWORD(WINAPI* PFN_CARD_SET_KEY_PROPERTY)(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszProperty,
                                                  PBYTE pbInput, DWORD cbInput, DWORD dwFlags);
/* Ends the life of a key handle. The handle must not be used in later calls. */
typedef DWORD(WINAPI* PFN_CARD_DESTROY_KEY)(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey);
typedef DWORD(WINAPI* PFN_CARD_PROCESS_ENCRYPTED_DATA)(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey,
                                                        LPCWSTR pwszSecureFunction,
                                                        PCARD_ENCRYPTED_DATA pEncryptedData,
                                                        DWORD cEncryptedData, PBYTE pbOutput, DWORD cbOutput,
                                                        PDWORD pdwOutputLen, DWORD dwFlags);
/* The version 4 call with one more argument, the PIN that is to protect the new container. */
typedef DWORD(WINAPI* PFN_CARD_CREATE_CONTAINER_EX)(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags,
                                                     DWORD dwKeySpec, DWORD dwKeySize, PBYTE pbKeyData,
                                                     PIN_ID PinId);

/* ---- the context record ---- */
typedef struct _CARD_DATA {
  /* filled by the host */
  DWORD dwVersion;
  /* Starts at offset 8, since the 4-byte version is followed by 4 bytes of padding. The ATR is
     binary, with its length in cbAtr. */
  PBYTE pbAtr;
  DWORD cbAtr;
  LPWSTR pwszCardName;
  PFN_CSP_ALLOC pfnCspAlloc;
  PFN_CSP_REALLOC pfnCspReAlloc;
  PFN_CSP_FREE pfnCspFree;
  PFN_CSP_CACHE_ADD_FILE pfnCspCacheAddFile;
  PFN_CSP_CACHE_LOOKUP_FILE pfnCspCacheLookupFile;
  PFN_CSP_CACHE_DELETE_FILE pfnCspCacheDeleteFile;
  /* Opaque to the module, which just hands it back as the first argument of the three cache
     callbacks. */
  PVOID pvCacheContext;
  PFN_CSP_PAD_DATA pfnCspPadData;
  SCARDCONTEXT hSCardCtx;
  /* Opened by the host and lent to the module for its card commands. The host remains the one to
     close it. */
  SCARDHANDLE hScard;
  /* the module's own */
  PVOID pvVendorSpecific;
  /* filled by the module */
  PFN_CARD_DELETE_CONTEXT pfnCardDeleteContext;
  PFN_CARD_QUERY_CAPABILITIES pfnCardQueryCapabilities;
  PFN_CARD_DELETE_CONTAINER pfnCardDeleteContainer;
  PFN_CARD_CREATE_CONTAINER pfnCardCreateContainer;
  PFN_CARD_GET_CONTAINER_INFO pfnCardGetContainerInfo;
  PFN_CARD_AUTHENTICATE_PIN pfnCardAuthenticatePin;
  PFN_CARD_GET_CHALLENGE pfnCardGetChallenge;
  PFN_CARD_AUTHENTICATE_CHALLENGE pfnCardAuthenticateChallenge;
  PFN_CARD_UNBLOCK_PIN pfnCardUnblockPin;
  PFN_CARD_CHANGE_AUTHENTICATOR pfnCardChangeAuthenticator;
  PFN_CARD_DEAUTHENTICATE pfnCardDeauthenticate;
  PFN_CARD_CREATE_DIRECTORY pfnCardCreateDirectory;
  PFN_CARD_DELETE_DIRECTORY pfnCardDeleteDirectory;
  /* These two pointers only keep the places: they fill offsets 224 to 239, so that
     pfnCardCreateFile stays at 240. Removing them would shift the rest of the record. */
  LPVOID pvUnused3;
  LPVOID pvUnused4;
  PFN_CARD_CREATE_FILE pfnCardCreateFile;
  PFN_CARD_READ_FILE pfnCardReadFile;
  PFN_CARD_WRITE_FILE pfnCardWriteFile;
  PFN_CARD_DELETE_FILE pfnCardDeleteFile;
  PFN_CARD_ENUM_FILES pfnCardEnumFiles;
  PFN_CARD_GET_FILE_INFO pfnCardGetFileInfo;
  PFN_CARD_QUERY_FREE_SPACE pfnCardQueryFreeSpace;
  PFN_CARD_QUERY_KEY_SIZES pfnCardQueryKeySizes;
  PFN_CARD_SIGN_DATA pfnCardSignData;
  PFN_CARD_RSA_DECRYPT pfnCardRSADecrypt;
  PFN_CARD_CONSTRUCT_DH_AGREEMENT pfnCardConstructDHAgreement;
  /* version 5 */
  PFN_CARD_DERIVE_KEY pfnCardDeriveKey;
  PFN_CARD_DESTROY_DH_AGREEMENT pfnCardDestroyDHAgreement;
  /* A callback supplied by the host, although it stands among the module's entries, as its PFN_CSP
     type shows. The same goes for pfnCspUnpadData in version 7. A module that clears or fills the
     whole block would lose them. */
  PFN_CSP_GET_DH_AGREEMENT pfnCspGetDHAgreement;
  /* version 6 */
  PFN_CARD_GET_CHALLENGE_EX pfnCardGetChallengeEx;
  PFN_CARD_AUTHENTICATE_EX pfnCardAuthenticateEx;
  PFN_CARD_CHANGE_AUTHENTICATOR_EX pfnCardChangeAuthenticatorEx;
  PFN_CARD_DEAUTHENTICATE_EX pfnCardDeauthenticateEx;
  PFN_CARD_GET_CONTAINER_PROPERTY pfnCardGetContainerProperty;
  PFN_CARD_SET_CONTAINER_PROPERTY pfnCardSetContainerProperty;
  PFN_CARD_GET_PROPERTY pfnCardGetProperty;
  PFN_CARD_SET_PROPERTY pfnCardSetProperty;
  /* version 7 */
  PFN_CSP_UNPAD_DATA pfnCspUnpadData;
  PFN_MD_IMPORT_SESSION_KEY pfnMDImportSessionKey;
  PFN_MD_ENCRYPT_DATA pfnMDEncryptData;
  PFN_CARD_IMPORT_SESSION_KEY pfnCardImportSessionKey;
  PFN_CARD_GET_SHARED_KEY_HANDLE pfnCardGetSharedKeyHandle;
  PFN_CARD_GET_ALGORITHM_PROPERTY pfnCardGetAlgorithmProperty;
  PFN_CARD_GET_KEY_PROPERTY pfnCardGetKeyProperty;
  PFN_CARD_SET_KEY_PROPERTY pfnCardSetKeyProperty;
  PFN_CARD_DESTROY_KEY pfnCardDestroyKey;
  PFN_CARD_PROCESS_ENCRYPTED_DATA pfnCardProcessEncryptedData;
  PFN_CARD_CREATE_CONTAINER_EX pfnCardCreateContainerEx;
} CARD_DATA, *PCARD_DATA;

/* Where each version of CARD_DATA ends: the sizes a host of that version hands over. */
#define CARD_DATA_V4_SIZE 328
/* Each size adds 8 bytes for each pointer of that version: 328 + 3 * 8 = 352, then 8 more pointers
   give 416 and 11 more give 504. */
#define CARD_DATA_V5_SIZE 352
#define CARD_DATA_V6_SIZE 416
#define CARD_DATA_V7_SIZE 504

/* The one export of a card module. */
typedef DWORD(WINAPI* PFN_CARD_ACQUIRE_CONTEXT)(PCARD_DATA pCardData, DWORD dwFlags);
/* The host fills its part of the record and calls this first; the module then sets its entries in
   the same record. It must write no further than the size belonging to dwVersion, because an older
   host's record ends there. */
DWORD WINAPI CardAcquireContext(PCARD_DATA pCardData, DWORD dwFlags);

#ifdef __cplusplus
}
#endif

/* ---- 64-bit layout ---- */
#ifdef __cplusplus
#define KOVRA_CARDMOD_ASSERT(cond, text) static_assert(cond, text)
#else
#define KOVRA_CARDMOD_ASSERT(cond, text) _Static_assert(cond, text)
#endif

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
/* C leaves the width of an enum to the compiler. With another width the records that contain these
   types would no longer agree between a module and its host. */
KOVRA_CARDMOD_ASSERT(sizeof(CARD_FILE_ACCESS_CONDITION) == 4, "enum size");
KOVRA_CARDMOD_ASSERT(sizeof(CARD_DIRECTORY_ACCESS_CONDITION) == 4, "enum size");
KOVRA_CARDMOD_ASSERT(sizeof(SECRET_TYPE) == 4, "enum size");
KOVRA_CARDMOD_ASSERT(sizeof(SECRET_PURPOSE) == 4, "enum size");
KOVRA_CARDMOD_ASSERT(sizeof(PIN_CACHE_POLICY_TYPE) == 4, "enum size");

KOVRA_CARDMOD_ASSERT(offsetof(CARD_DATA, pbAtr) == 8, "CARD_DATA.pbAtr");
/* Fourteen host fields come before it, each taking 8 bytes once padding is counted: 14 * 8 = 112. */
KOVRA_CARDMOD_ASSERT(offsetof(CARD_DATA, pvVendorSpecific) == 112, "CARD_DATA.pvVendorSpecific");
KOVRA_CARDMOD_ASSERT(offsetof(CARD_DATA, pvUnused3) == 224, "CARD_DATA.pvUnused3");
/* Ties the size constants to real offsets: the first field of a version has to begin where the
   previous one ends. An entry inserted in the middle stops the build here. */
KOVRA_CARDMOD_ASSERT(offsetof(CARD_DATA, pfnCardDeriveKey) == CARD_DATA_V4_SIZE, "CARD_DATA version 4 end");
KOVRA_CARDMOD_ASSERT(offsetof(CARD_DATA, pfnCspGetDHAgreement) == 344, "CARD_DATA.pfnCspGetDHAgreement");
KOVRA_CARDMOD_ASSERT(offsetof(CARD_DATA, pfnCardGetChallengeEx) == CARD_DATA_V5_SIZE, "CARD_DATA version 5 end");
KOVRA_CARDMOD_ASSERT(offsetof(CARD_DATA, pfnCspUnpadData) == CARD_DATA_V6_SIZE, "CARD_DATA version 6 end");
KOVRA_CARDMOD_ASSERT(sizeof(CARD_DATA) == CARD_DATA_V7_SIZE, "CARD_DATA size");

KOVRA_CARDMOD_ASSERT(sizeof(CARD_CACHE_FILE_FORMAT) == 6, "CARD_CACHE_FILE_FORMAT size");
/* Also proves that WCHAR has 2 bytes: 40 characters must end at 80. With a 4-byte wide character
   the flags would be at 160. */
KOVRA_CARDMOD_ASSERT(offsetof(CONTAINER_MAP_RECORD, bFlags) == 80, "CONTAINER_MAP_RECORD.bFlags");
KOVRA_CARDMOD_ASSERT(sizeof(CONTAINER_MAP_RECORD) == 86, "CONTAINER_MAP_RECORD size");
KOVRA_CARDMOD_ASSERT(offsetof(CARD_SIGNING_INFO, pPaddingInfo) == 56, "CARD_SIGNING_INFO.pPaddingInfo");
KOVRA_CARDMOD_ASSERT(sizeof(CARD_SIGNING_INFO) == 72, "CARD_SIGNING_INFO size");
KOVRA_CARDMOD_ASSERT(offsetof(CARD_DERIVE_KEY, pwszAlgId) == 48, "CARD_DERIVE_KEY.pwszAlgId");
KOVRA_CARDMOD_ASSERT(sizeof(CARD_DERIVE_KEY) == 72, "CARD_DERIVE_KEY size");
KOVRA_CARDMOD_ASSERT(sizeof(CARD_CAPABILITIES) == 12, "CARD_CAPABILITIES size");
KOVRA_CARDMOD_ASSERT(sizeof(CARD_FREE_SPACE_INFO) == 16, "CARD_FREE_SPACE_INFO size");
KOVRA_CARDMOD_ASSERT(sizeof(CARD_FILE_INFO) == 12, "CARD_FILE_INFO size");
KOVRA_CARDMOD_ASSERT(sizeof(CONTAINER_INFO) == 40, "CONTAINER_INFO size");
KOVRA_CARDMOD_ASSERT(sizeof(CARD_KEY_SIZES) == 20, "CARD_KEY_SIZES size");
KOVRA_CARDMOD_ASSERT(sizeof(CARD_RSA_DECRYPT_INFO) == 48, "CARD_RSA_DECRYPT_INFO size");
KOVRA_CARDMOD_ASSERT(sizeof(PIN_INFO) == 36, "PIN_INFO size");
KOVRA_CARDMOD_ASSERT(sizeof(BLOBHEADER) == 8, "BLOBHEADER size");
KOVRA_CARDMOD_ASSERT(sizeof(RSAPUBKEY) == 12, "RSAPUBKEY size");
KOVRA_CARDMOD_ASSERT(sizeof(BCRYPT_PKCS1_PADDING_INFO) == 8, "BCRYPT_PKCS1_PADDING_INFO size");
KOVRA_CARDMOD_ASSERT(sizeof(BCRYPT_PSS_PADDING_INFO) == 16, "BCRYPT_PSS_PADDING_INFO size");
#endif

#undef KOVRA_CARDMOD_ASSERT

#endif /* KOVRA_CARDMOD_H */
