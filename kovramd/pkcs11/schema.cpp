// The class schemas: eight shared lists joined by continuation pointers, and the 22 schemas.
#include "pkcs11/schema.h"

#include "tool/log.h"

namespace {

// The common end of every chain. It needs no continuation, because schemaNextAttr stops at
// CKA_CLASS before it looks at next or at the following entry.
constexpr SchemaAttr kClassList[] = {
    {CKA_CLASS, SA_C, nullptr},
};
// Reached by data, certificate and key schemas, but not by the hardware-feature ones. As in each
// list here, the last entry must carry the continuation; otherwise the walk would step past the
// end of the array.
constexpr SchemaAttr kStorageList[] = {
    {CKA_TOKEN, 0, nullptr},
    {CKA_PRIVATE, 0, nullptr},
    {CKA_MODIFIABLE, SA_T, nullptr},
    {KVCKA_DESTROYABLE, SA_T, nullptr},
    {CKA_LABEL, 0, kClassList},
};
// CKA_KEY_TYPE carries SA_C, yet a caller may omit it: it is the subtype attribute of every key
// row, and schemaCheckTemplate fills it from the row.
constexpr SchemaAttr kKeyList[] = {
    {CKA_KEY_TYPE, SA_C, nullptr},
    {CKA_ID, 0, nullptr},
    {CKA_START_DATE, 0, nullptr},
    {CKA_END_DATE, 0, nullptr},
    {CKA_DERIVE, 0, nullptr},
    {CKA_ALLOWED_MECHANISMS, 0, nullptr},
    {CKA_KEY_GEN_MECHANISM, 0, nullptr},
    {CKA_LOCAL, 0, kStorageList},
};
// Continues straight to the class entry, so feature objects get no token, private, label or
// modifiable attribute unless their own list names it.
constexpr SchemaAttr kHwFeatureList[] = {
    {CKA_HW_FEATURE_TYPE, SA_C, kClassList},
};
// A public key that says nothing about its use is given encrypt, verify, verify-recover and wrap
// as true. CKA_TRUSTED has no SA_T and is added without a value being set.
constexpr SchemaAttr kPublicKeyList[] = {
    {CKA_SUBJECT, 0, nullptr},
    {CKA_ENCRYPT, SA_T, nullptr},
    {CKA_VERIFY, SA_T, nullptr},
    {CKA_VERIFY_RECOVER, SA_T, nullptr},
    {CKA_WRAP, SA_T, nullptr},
    {CKA_WRAP_TEMPLATE, 0, nullptr},
    {CKA_TRUSTED, 0, kKeyList},
};
// Sensitive and always-sensitive default to true here, whereas the extractable attributes get no
// such default. No entry in this chain carries SA_G, so generating a private key never fails for a
// missing attribute.
constexpr SchemaAttr kPrivateKeyList[] = {
    {KVCKA_2NDAUTH_PIN, 0, nullptr},
    {KVCKA_ALWAYS_LOGIN_USER, 0, nullptr},
    {KVCKA_SECURE_IMPORT, 0, nullptr},
    {CKA_SUBJECT, 0, nullptr},
    {CKA_SENSITIVE, SA_T, nullptr},
    {CKA_DECRYPT, SA_T, nullptr},
    {CKA_SIGN, SA_T, nullptr},
    {CKA_SIGN_RECOVER, SA_T, nullptr},
    {CKA_UNWRAP, SA_T, nullptr},
    {CKA_EXTRACTABLE, 0, nullptr},
    {CKA_ALWAYS_SENSITIVE, SA_T, nullptr},
    {CKA_NEVER_EXTRACTABLE, 0, nullptr},
    {CKA_ALWAYS_AUTHENTICATE, 0, nullptr},
    {CKA_UNWRAP_TEMPLATE, 0, nullptr},
    {CKA_WRAP_WITH_TRUSTED, 0, kKeyList},
};
// Unlike in the private-key list, CKA_SENSITIVE has no default of true. CKA_VALUE must be given
// when a secret key is created, but not when one is generated.
constexpr SchemaAttr kSecretKeyList[] = {
    {CKA_SENSITIVE, 0, nullptr},
    {CKA_ENCRYPT, SA_T, nullptr},
    {CKA_DECRYPT, SA_T, nullptr},
    {CKA_SIGN, SA_T, nullptr},
    {CKA_VERIFY, SA_T, nullptr},
    {CKA_WRAP, SA_T, nullptr},
    {CKA_UNWRAP, SA_T, nullptr},
    {CKA_EXTRACTABLE, 0, nullptr},
    {CKA_ALWAYS_SENSITIVE, 0, nullptr},
    {CKA_NEVER_EXTRACTABLE, 0, nullptr},
    {CKA_WRAP_WITH_TRUSTED, 0, nullptr},
    {CKA_WRAP_TEMPLATE, 0, nullptr},
    {CKA_UNWRAP_TEMPLATE, 0, nullptr},
    {KVCKA_SECURE_IMPORT, 0, nullptr},
    {CKA_TRUSTED, 0, nullptr},
    {CKA_VALUE, SA_C, kKeyList},
};
// Puts the length in front of the plain secret-key list for types whose size must be chosen at
// generation. On creation it is not required, because there CKA_VALUE is.
constexpr SchemaAttr kSizedSecretKeyList[] = {
    {CKA_VALUE_LEN, SA_G, kSecretKeyList},
};
// The row that uses this list has no subtype, and nothing in its chain but the class carries a
// flag other than the storage defaults, so no data object is refused as incomplete.
constexpr SchemaAttr kSchema0Own[] = {
    {CKA_APPLICATION, 0, nullptr},
    {CKA_OBJECT_ID, 0, nullptr},
    {CKA_VALUE, 0, kStorageList},
};
// CKA_CERTIFICATE_TYPE is the subtype and is filled from the row when absent. That leaves the
// subject and the value as the attributes a caller has to supply on creation.
constexpr SchemaAttr kSchema1Own[] = {
    {CKA_CERTIFICATE_TYPE, SA_C, nullptr},
    {CKA_CERTIFICATE_CATEGORY, 0, nullptr},
    {CKA_START_DATE, 0, nullptr},
    {CKA_END_DATE, 0, nullptr},
    {CKA_SUBJECT, SA_C, nullptr},
    {CKA_ID, 0, nullptr},
    {CKA_ISSUER, 0, nullptr},
    {CKA_SERIAL_NUMBER, 0, nullptr},
    {CKA_VALUE, SA_C, nullptr},
    {CKA_URL, 0, nullptr},
    {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, 0, nullptr},
    {CKA_HASH_OF_ISSUER_PUBLIC_KEY, 0, nullptr},
    {CKA_JAVA_MIDP_SECURITY_DOMAIN, 0, nullptr},
    {CKA_TRUSTED, 0, nullptr},
    {CKA_CHECK_VALUE, 0, nullptr},
    {KVCKA_IDENTRUS_IDENTITY_KEY, 0, nullptr},
    {KVCKA_IDENTRUS_UTILITY_KEY, 0, nullptr},
    {KVCKA_CERTIFICATE_FNAME, 0, nullptr},
    {KVCKA_CERTIFICATE_ARCHIVED, 0, nullptr},
    {KVCKA_FILE_ID, 0, nullptr},
    {KVCKA_CAPI_KEY_CONTAINER, 0, kStorageList},
};
// The two ways to obtain a key ask for different things: creation needs modulus and public
// exponent, generation needs only the modulus size. The attributes not asked for are still added
// as defaults.
constexpr SchemaAttr kSchema2Own[] = {
    {CKA_MODULUS, SA_C, nullptr},
    {CKA_MODULUS_BITS, SA_G, nullptr},
    {CKA_PUBLIC_EXPONENT, SA_C, nullptr},
    {KVCKA_IDENTRUS_IDENTITY_KEY, 0, nullptr},
    {KVCKA_IDENTRUS_UTILITY_KEY, 0, nullptr},
    {KVCKA_FILE_ID, 0, nullptr},
    {KVCKA_FILE_ID_PUBLIC_KEY, 0, nullptr},
    {KVCKA_KSP, 0, nullptr},
    {KVCKA_ALWAYS_LOGIN_USER, 0, nullptr},
    {KVCKA_CERTIFICATE_FNAME, 0, nullptr},
    {KVCKA_CERTIFICATE_ARCHIVED, 0, nullptr},
    {KVCKA_CAPI_KEY_CONTAINER, 0, kPublicKeyList},
};
// Creating an RSA private key takes all the CRT parts as well as modulus and exponents; leaving
// out CKA_COEFFICIENT alone already gives CKR_TEMPLATE_INCOMPLETE.
constexpr SchemaAttr kSchema3Own[] = {
    {KVCKA_IMPORT_PIN, 0, nullptr},
    {CKA_MODULUS, SA_C, nullptr},
    {CKA_PUBLIC_EXPONENT, SA_C, nullptr},
    {CKA_PRIVATE_EXPONENT, SA_C, nullptr},
    {CKA_PRIME_1, SA_C, nullptr},
    {CKA_PRIME_2, SA_C, nullptr},
    {CKA_EXPONENT_1, SA_C, nullptr},
    {CKA_EXPONENT_2, SA_C, nullptr},
    {CKA_COEFFICIENT, SA_C, nullptr},
    {KVCKA_USAGE_COUNTER, 0, nullptr},
    {KVCKA_FILE_ID, 0, nullptr},
    {KVCKA_FILE_ID_PRIVATE_KEY, 0, nullptr},
    {KVCKA_IDENTRUS_IDENTITY_KEY, 0, nullptr},
    {KVCKA_IDENTRUS_UTILITY_KEY, 0, nullptr},
    {KVCKA_MORVEK, 0, nullptr},
    {KVCKA_IDENTRUS_IDENTITY_PROTECT, 0, nullptr},
    {KVCKA_KSP, 0, nullptr},
    {KVCKA_CERTIFICATE_FNAME, 0, nullptr},
    {KVCKA_CERTIFICATE_ARCHIVED, 0, nullptr},
    {KVCKA_CAPI_KEY_CONTAINER, 0, nullptr},
    {KVCKA_CAPI_KEYSIGNATURE, 0, kPrivateKeyList},
};
// The curve parameters are needed for both creation and generation, as nothing else in the
// template tells which curve to use. The point is needed only on creation.
constexpr SchemaAttr kSchema4Own[] = {
    {CKA_EC_PARAMS, SA_C|SA_G, nullptr},
    {CKA_EC_POINT, SA_C, kPublicKeyList},
};
// CKA_EC_PARAMS lacks the SA_G that it has in the public-key list, so when a pair is generated
// only the public template must name the curve. The point stays optional even on creation.
constexpr SchemaAttr kSchema5Own[] = {
    {KVCKA_CAPI_KEY_CONTAINER, 0, nullptr},
    {CKA_EC_PARAMS, SA_C, nullptr},
    {CKA_EC_POINT, 0, nullptr},
    {CKA_VALUE, SA_C, nullptr},
    {KVCKA_CAPI_KEYSIGNATURE, 0, kPrivateKeyList},
};
// Continues into the sized secret-key list, so an OTP key inherits its demands: the value on
// creation, the length on generation.
constexpr SchemaAttr kSchema12Own[] = {
    {CKA_OTP_FORMAT, 0, nullptr},
    {CKA_OTP_LENGTH, 0, nullptr},
    {CKA_OTP_USER_FRIENDLY_MODE, SA_T, nullptr},
    {CKA_OTP_CHALLENGE_REQUIREMENT, 0, nullptr},
    {CKA_OTP_TIME_REQUIREMENT, 0, nullptr},
    {CKA_OTP_COUNTER_REQUIREMENT, 0, nullptr},
    {CKA_OTP_PIN_REQUIREMENT, 0, nullptr},
    {CKA_OTP_COUNTER, 0, nullptr},
    {CKA_OTP_TIME, 0, nullptr},
    {CKA_OTP_USER_IDENTIFIER, 0, nullptr},
    {CKA_OTP_SERVICE_IDENTIFIER, 0, nullptr},
    {CKA_OTP_SERVICE_LOGO, 0, nullptr},
    {CKA_OTP_SERVICE_LOGO_TYPE, 0, nullptr},
    {KVCKA_OTP_DURATION, 0, nullptr},
    {KVCKA_OTP_MAY_SET_DURATION, SA_T, kSizedSecretKeyList},
};
// Carries its own CKA_LABEL because the feature list it continues into bypasses the storage list.
// No entry here has a flag, so schemaCheckTemplate reports nothing missing for this class of
// object.
constexpr SchemaAttr kSchema13Own[] = {
    {CKA_LABEL, 0, nullptr},
    {KVCKA_PRODUCT_NAME, 0, nullptr},
    {KVCKA_MODEL, 0, nullptr},
    {KVCKA_FW_REVISION, 0, nullptr},
    {KVCKA_HW_INTERNAL, 0, nullptr},
    {KVCKA_PRODUCTION_DATE, 0, nullptr},
    {KVCKA_CASE_MODEL, 0, nullptr},
    {KVCKA_TOKEN_ID, 0, nullptr},
    {KVCKA_CARD_ID, 0, nullptr},
    {KVCKA_CARD_TYPE, 0, nullptr},
    {KVCKA_CARD_VERSION, 0, nullptr},
    {KVCKA_COLOR, 0, nullptr},
    {KVCKA_RETRY_USER, 0, nullptr},
    {KVCKA_RETRY_SO, 0, nullptr},
    {KVCKA_RETRY_USER_MAX, 0, nullptr},
    {KVCKA_RETRY_SO_MAX, 0, nullptr},
    {KVCKA_HAS_LCD, 0, nullptr},
    {KVCKA_HAS_SO, 0, nullptr},
    {KVCKA_FIPS, 0, nullptr},
    {KVCKA_FIPS_CERTIFIED, 0, nullptr},
    {KVCKA_FIPS_LEVEL, 0, nullptr},
    {KVCKA_INIT_PIN_REQ, 0, nullptr},
    {KVCKA_RSA_2048, 0, nullptr},
    {KVCKA_RSA_2048_SUPPORTED, 0, nullptr},
    {KVCKA_HMAC_SHA1, 0, nullptr},
    {KVCKA_HMAC_SHA1_SUPPORTED, 0, nullptr},
    {KVCKA_REAL_COLOR, 0, nullptr},
    {KVCKA_MAY_INIT, 0, nullptr},
    {KVCKA_MASS_STORAGE_PRESENT, 0, nullptr},
    {KVCKA_MASS_STORAGE_SECURED, 0, nullptr},
    {KVCKA_KOVRA_DRIVE, 0, nullptr},
    {KVCKA_SUPPORT_CCID, 0, nullptr},
    {KVCKA_SUPPORT_HID, 0, nullptr},
    {KVCKA_ONE_FACTOR, 0, nullptr},
    {KVCKA_KVV_TEMPORARY, 0, nullptr},
    {KVCKA_INIT_PKI_VERSION, 0, nullptr},
    {KVCKA_WAYFAR_VERSION, 0, nullptr},
    {KVCKA_OS_RELEASE_VERSION, 0, nullptr},
    {KVCKA_CARD_REVISION, 0, nullptr},
    {KVCKA_PIN_TIMEOUT, 0, nullptr},
    {KVCKA_PIN_TIMEOUT_MAX, 0, nullptr},
    {KVCKA_CRYPTO_LOCK_MODE, 0, nullptr},
    {KVCKA_CRYPTO_LOCK_STATE, 0, nullptr},
    {KVCKA_RSA_AREA_SIZE, 0, nullptr},
    {KVCKA_FORMAT_VERSION, 0, nullptr},
    {KVCKA_FIPS_SUPPORTED, 0, nullptr},
    {KVCKA_VASCO_SUPPORTED, 0, nullptr},
    {KVCKA_CC_CERTIFIED, 0, nullptr},
    {KVCKA_OVERRIDE_RETRY_MAX, 0, nullptr},
    {KVCKA_IDENTRUS_PIN_AGE, 0, nullptr},
    {KVCKA_IS_IDENTRUS, 0, nullptr},
    {KVCKA_USER_PIN_AGE, 0, nullptr},
    {KVCKA_USER_PIN_ITER, 0, nullptr},
    {KVCKA_CARDMODULE_AREA_SIZE, 0, nullptr},
    {KVCKA_RESERVED_RSA_KEYS_1024, 0, nullptr},
    {KVCKA_RESERVED_RSA_KEYS_2048, 0, nullptr},
    {KVCKA_HASHVAL, 0, nullptr},
    {KVCKA_OS_NAME, 0, nullptr},
    {KVCKA_UNBLOCK_SUPPORTED, 0, nullptr},
    {KVCKA_RESET_PIN_SUPPORTED, 0, nullptr},
    {KVCKA_FREE_MEMORY, 0, nullptr},
    {KVCKA_USER_PIN, 0, nullptr},
    {KVCKA_CC, 0, nullptr},
    {KVCKA_RSM, 0, nullptr},
    {KVCKA_PUK, 0, nullptr},
    {KVCKA_IMPORT_PIN, 0, nullptr},
    {KVCKA_RETRY_IMPORT_PIN, 0, nullptr},
    {KVCKA_RETRY_IMPORT_PIN_MAX, 0, nullptr},
    {KVCKA_RETRY_PUK, 0, nullptr},
    {KVCKA_RETRY_PUK_MAX, 0, nullptr},
    {KVCKA_UNLOCK_COUNT, 0, nullptr},
    {KVCKA_UNLOCK_MAX, 0, nullptr},
    {KVCKA_DERIVE_UNBLOCK_FROM_SO, 0, nullptr},
    {KVCKA_MINIDRIVER_COMPATIBLE, 0, kHwFeatureList},
};
// The own CKA_MODIFIABLE entry has no SA_T, so unlike in the storage list it does not default to
// true. KVCKA_PIN_POLICY_TYPE is the one attribute the caller must give on creation.
constexpr SchemaAttr kSchema14Own[] = {
    {CKA_MODIFIABLE, 0, nullptr},
    {KVCKA_OWNER, 0, nullptr},
    {KVCKA_PIN_PROXY, 0, nullptr},
    {KVCKA_PIN_POLICY_TYPE, SA_C, nullptr},
    {KVCKA_PIN_MIN_LEN, 0, nullptr},
    {KVCKA_PIN_MIX_CHARS, 0, nullptr},
    {KVCKA_PIN_MIX_LEVEL, 0, nullptr},
    {KVCKA_PIN_MAX_AGE, 0, nullptr},
    {KVCKA_PIN_SO_MAX_AGE, 0, nullptr},
    {KVCKA_PIN_MIN_AGE, 0, nullptr},
    {KVCKA_PIN_WARN_PERIOD, 0, nullptr},
    {KVCKA_PIN_HISTORY_SIZE, 0, nullptr},
    {KVCKA_PIN_MAX_REPEATED, 0, nullptr},
    {KVCKA_PIN_NUMBERS, 0, nullptr},
    {KVCKA_PIN_UPPER_CASE, 0, nullptr},
    {KVCKA_PIN_LOWER_CASE, 0, nullptr},
    {KVCKA_PIN_SPECIAL, 0, nullptr},
    {KVCKA_PIN_MAX_LEN, 0, kHwFeatureList},
};
constexpr SchemaAttr kSchema15Own[] = {
    {CKA_MODIFIABLE, 0, nullptr},
    {KVCKA_OWNER, 0, nullptr},
    {KVCKA_CACHE_PRIVATE, 0, kHwFeatureList},
};
constexpr SchemaAttr kSchema16Own[] = {
    {CKA_MODIFIABLE, 0, nullptr},
    {KVCKA_OWNER, 0, nullptr},
    {KVCKA_2NDAUTH_CREATE, 0, kHwFeatureList},
};
constexpr SchemaAttr kSchema17Own[] = {
    {KVCKA_PBA_MECHANISM, 0, nullptr},
    {KVCKA_PBA_ITERATION, 0, nullptr},
    {KVCKA_PBA_SALT, 0, kHwFeatureList},
};
// The numeric types lie below 0xFFFF0000, so schemaCheckTemplate treats them like the named ones
// and adds them when absent.
constexpr SchemaAttr kSchema18Own[] = {
    {CKA_MODIFIABLE, 0, nullptr},
    {0x8000120EU, 0, nullptr},
    {0x8000120AU, 0, nullptr},
    {0x8000120BU, 0, nullptr},
    {0x8000120CU, 0, nullptr},
    {0x8000120DU, 0, kHwFeatureList},
};
constexpr SchemaAttr kSchema19Own[] = {
    {KVCKA_CNG_DEFAULT_KC, 0, nullptr},
    {KVCKA_CAPI_DEFAULT_KC, 0, nullptr},
    {KVCKA_CAPI_ENROLL_KC, 0, nullptr},
    {KVCKA_CAPI_AUX_KC, 0, kHwFeatureList},
};
constexpr SchemaAttr kSchema20Own[] = {
    {KVCKA_PARTITION_PROTECTION_MODE, 0, nullptr},
    {KVCKA_DVD_UPDATABLE, 0, nullptr},
    {KVCKA_DVD_SIZE, 0, nullptr},
    {KVCKA_HD_SIZE, 0, nullptr},
    {KVCKA_HIDDEN_SIZE, 0, nullptr},
    {KVCKA_DVD_DRIVE_LETTER, 0, nullptr},
    {KVCKA_HD_DRIVE_LETTER, 0, nullptr},
    {KVCKA_DVD_DRIVE_PATH, 0, nullptr},
    {KVCKA_HD_DRIVE_PATH, 0, nullptr},
    {KVCKA_HD_SECURE, 0, nullptr},
    {KVCKA_DVD_UPDATE_KEY, 0, nullptr},
    {KVCKA_HIDDEN_CLEAR_PIN, 0, nullptr},
    {KVCKA_PARTITION_PIN, 0, nullptr},
    {KVCKA_DVD_ISO_VERSION, 0, nullptr},
    {KVCKA_HIDDEN_SECTOR_SIZE, 0, nullptr},
    {KVCKA_HD_BOOTABLE, 0, nullptr},
    {KVCKA_DVD_UPDATE_URL, 0, nullptr},
    {KVCKA_SUPPRESS_DEVICE_RESET, 0, nullptr},
    {KVCKA_REPARTITION_REQUIRES_RESET, 0, nullptr},
    {KVCKA_TOTAL_SIZE, 0, nullptr},
    {KVCKA_DBG_FAT32_HEADER_SIZE, 0, nullptr},
    {KVCKA_DBG_FAT32_HEADER_HASH, 0, nullptr},
    {KVCKA_DBG_SCSI_PATH, 0, nullptr},
    {KVCKA_DBG_SCSI_BLOCK, 0, nullptr},
    {KVCKA_DBG_SCSI_HD_OFFSET, 0, nullptr},
    {KVCKA_DBG_SCSI_DVD_OFFSET, 0, kHwFeatureList},
};
// Continues into the class entry directly, without the feature type. The matching row declares no
// subtype, so CKA_MECHANISM_TYPE is not exempt and must be given on creation.
constexpr SchemaAttr kSchema21Own[] = {
    {CKA_MECHANISM_TYPE, SA_C, nullptr},
    {KVCKA_HW_GENERATE, 0, nullptr},
    {KVCKA_HW_HASH, 0, nullptr},
    {KVCKA_HW_ENCRYPT, 0, nullptr},
    {KVCKA_HW_DECRYPT, 0, nullptr},
    {KVCKA_HW_SIGN, 0, nullptr},
    {KVCKA_HW_VERIFY, 0, nullptr},
    {KVCKA_HW_WRAP, 0, nullptr},
    {KVCKA_HW_UNWRAP, 0, nullptr},
    {KVCKA_HW_PAD, 0, nullptr},
    {KVCKA_HW_SIGN_ONLY, 0, nullptr},
    {KVCKA_HW_UNWRAP_ONLY, 0, kClassList},
};

// Lookups take the first match, so a second row with the same class and subtype would never be
// reached. Rows of one class must also agree on the subtype attribute, since schemaSubtypeAttr
// answers from the first of them. Several key types share one list and differ only in the subtype
// value.
constexpr ClassSchema kSchemas[] = {
    {kSchema0Own, 0, 0, 0U},
    {kSchema1Own, 1, CKA_CERTIFICATE_TYPE, 0U},
    {kSchema2Own, 2, CKA_KEY_TYPE, 0U},
    {kSchema3Own, 3, CKA_KEY_TYPE, 0U},
    {kSchema4Own, 2, CKA_KEY_TYPE, 3U},
    {kSchema5Own, 3, CKA_KEY_TYPE, 3U},
    {kSecretKeyList, 4, CKA_KEY_TYPE, 0x13U},
    {kSecretKeyList, 4, CKA_KEY_TYPE, 0x14U},
    {kSecretKeyList, 4, CKA_KEY_TYPE, 0x15U},
    {kSizedSecretKeyList, 4, CKA_KEY_TYPE, 0x1FU},
    {kSizedSecretKeyList, 4, CKA_KEY_TYPE, 0x12U},
    {kSizedSecretKeyList, 4, CKA_KEY_TYPE, 0x10U},
    {kSchema12Own, 8, CKA_KEY_TYPE, 0x23U},
    {kSchema13Own, 5, CKA_HW_FEATURE_TYPE, KVCKH_TOKEN_INFO},
    {kSchema14Own, 5, CKA_HW_FEATURE_TYPE, KVCKH_PIN_POLICY},
    {kSchema15Own, 5, CKA_HW_FEATURE_TYPE, KVCKH_PRV_CACHING},
    {kSchema16Own, 5, CKA_HW_FEATURE_TYPE, KVCKH_2NDAUTH},
    {kSchema17Own, 5, CKA_HW_FEATURE_TYPE, KVCKH_PBA},
    {kSchema18Own, 5, CKA_HW_FEATURE_TYPE, KVCKH_BATTERY},
    {kSchema19Own, 5, CKA_HW_FEATURE_TYPE, KVCKH_DEFAULT_CONTAINERS},
    {kSchema20Own, 5, CKA_HW_FEATURE_TYPE, KVCKH_PARTITIONS},
    {kSchema21Own, 7, 0, 0U},
};
constexpr int32_t kSchemaCount = static_cast<int32_t>(sizeof(kSchemas) / sizeof(kSchemas[0]));
// Makes a row added or dropped by accident a build error; the number has to be changed together
// with the table.
static_assert(kSchemaCount == 22, "class schemas");

}  // namespace

const ClassSchema* schemaTable(int32_t* count) {
  if (count != nullptr) *count = kSchemaCount;
  return kSchemas;
}

// A result of 0 has two meanings: the class has no subtype, or the table does not know the class.
uint32_t schemaSubtypeAttr(uint32_t objectClass) {
  for (const ClassSchema& s : kSchemas)
    if (s.objectClass == objectClass) return s.subtypeAttr;
  return 0;
}

// For a class without a subtype the passed value is ignored. For the others it must match a row
// exactly, so an unlisted key type gives null even though its class is known.
const ClassSchema* schemaFind(uint32_t objectClass, uint32_t subtypeValue) {
  for (const ClassSchema& s : kSchemas)
    if (s.objectClass == objectClass && (s.subtypeAttr == 0 || s.subtypeValue == subtypeValue)) return &s;
  return nullptr;
}

// Lets callers walk the joined lists as if they were one. For row 4 the walk is CKA_EC_PARAMS,
// then the next array entry CKA_EC_POINT, then the public-key, key, storage and class lists. The
// entry must come from one of these tables, because without a continuation the result is simply
// the next array element.
const SchemaAttr* schemaNextAttr(const SchemaAttr* entry) {
  if (entry == nullptr || entry->type == CKA_CLASS) return nullptr;
  return entry->next != nullptr ? entry->next : entry + 1;
}

// Walks from the row's own list towards the shared ones, so an own entry is found before a shared
// entry of the same type.
const SchemaAttr* schemaFindAttr(const ClassSchema* schema, uint32_t type) {
  if (schema == nullptr) return nullptr;
  for (const SchemaAttr* e = schema->first; e != nullptr; e = schemaNextAttr(e))
    if (e->type == type) return e;
  return nullptr;
}

// One pass over the chain both checks and fills the template. Attributes the schema does not list
// are neither rejected nor looked at, so a caller that wants them refused has to use
// schemaFindAttr or a check of its own.
int32_t schemaCheckTemplate(AttrTemplate* tmpl, const ClassSchema* schema, uint32_t requiredMask) {
  if (schema == nullptr) return CKR_TEMPLATE_INCONSISTENT;
  for (const SchemaAttr* e = schema->first; e != nullptr; e = schemaNextAttr(e)) {
    // What the caller supplied stays as it is, even where the schema has a default. Types from
    // 0xFFFF0000 up are neither required nor added.
    if (e->type >= 0xFFFF0000u || tFind(tmpl, e->type) != nullptr) continue;
    // Class and subtype are exempt because their values are known from the row and are filled in
    // below. With SCHEMA_MASK_GENERATE, an entry that has only SA_C passes this test and becomes a
    // default.
    if ((e->flags & requiredMask) != 0 && e->type != CKA_CLASS && e->type != schema->subtypeAttr) {
      void* log = logEnterFunctionPlain("PKCS11.template", "schemaCheckTemplate");
      logNumberHex(log, "type", e->type);
      logOutput(log, "Missing attribute");
      logLeaveFunction(log, CKR_TEMPLATE_INCOMPLETE);
      return CKR_TEMPLATE_INCOMPLETE;
    }
    AttrNode* node;
    // The node pointer is set by tmplAdd and may be used only after success. Whatever the failure
    // was, the caller sees CKR_HOST_MEMORY.
    if (tmplAdd(tmpl, e->type, &node) != CKR_OK) return CKR_HOST_MEMORY;
    // A default, not the caller's value (tmplIsSet answers 0 for it).
    node->mark = 0;
    if (e->type == CKA_CLASS) {
      attrSetUlongValue(node, schema->objectClass);
    } else if (schema->subtypeAttr != 0 && e->type == schema->subtypeAttr) {
      attrSetUlongValue(node, schema->subtypeValue);
    } else if ((e->flags & SA_T) != 0 && attrFormat(e->type) == ATT_FORMAT_BOOL) {
      attrSetUlongValue(node, 1);
    }
  }
  // Private keys are always private objects.
  if (schema->objectClass == CKO_PRIVATE_KEY && tFind(tmpl, CKA_PRIVATE) != nullptr) tmplSetUlong(tmpl, CKA_PRIVATE, 1);
  return CKR_OK;
}

// Class and subtype come from the arguments, not from the template, and are not compared with
// values the template may already hold. An unknown pair is refused before the template is touched.
int32_t tmplCheckForClass(AttrTemplate* tmpl, uint32_t objectClass, uint32_t subtypeValue, uint32_t requiredMask) {
  const ClassSchema* schema = schemaFind(objectClass, subtypeValue);
  if (schema == nullptr) return CKR_TEMPLATE_INCONSISTENT;
  return schemaCheckTemplate(tmpl, schema, requiredMask);
}
