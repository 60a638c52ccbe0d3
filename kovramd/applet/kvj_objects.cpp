// Main applet: object commands (creation, data, access lists, unblocking, deletion, information).
#include <cstring>

#include "applet/kvj.h"
#include "applet/kvj_internal.h"
#include "tool/tool.h"

// Builds the commands that create, change, unblock, delete and query objects on the card. Creation
// sends the class, id and description first, then the counter and access settings, and the key,
// PIN or data last; the other commands name their object in P2. Queries list the wanted tags in
// TLV 10 and then look up each one in the answer. Routines that carry secret values register the
// record for wiping, and those that take smKeys pass them on to kvjTransmit. Nothing is kept here
// between calls.
int32_t kvj_DELETE_OBJECT(TokenContext* context, uint8_t id) {
  KvjCall call("kvj_DELETE_OBJECT");
  logNumberHex(call.log, "id", id);
  call.execute();
  if (!context) return call.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  apduInit(&apdu, 0x80, 0x12, 0x00, id, 0);
  return call.leave(kvjTransmit(context, nullptr, &apdu));
}

// Both lists are optional, and one that is null is left out of the command rather than sent empty.
int32_t kvj_ADMIN_OBJECT(TokenContext* context, uint8_t id, const uint8_t* ac, const uint8_t* sm) {
  KvjCall call("kvj_ADMIN_OBJECT");
  logNumberHex(call.log, "id", id);
  if (ac) logHexBuffer(call.log, "ac", ac, 8);
  if (sm) logHexBuffer(call.log, "sm", sm, 16);
  call.execute();
  if (!context) return call.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  apduInit(&apdu, 0x80, 0x0B, 0x00, id, 0);
  if (ac) apduAppendTlv(&apdu, 0x04, ac, kvjAcLength(ac));
  if (sm) apduAppendTlv(&apdu, 0x05, sm, kvjSmDescLength(sm));  // either list alone
  return call.leave(kvjTransmit(context, nullptr, &apdu));
}

// ac, sm and key have fixed sizes of 8, 16 and 24 bytes and come without lengths, so the caller
// must supply them in full; only sm may be null.
int32_t kvj_CREATE_MAC3_TEST(TokenContext* context, const KvjSmKeys* smKeys, uint8_t id, const uint8_t* ac,
                             const uint8_t* sm, int32_t retryCounter, uint16_t araCounter, const uint8_t* key) {
  KvjCall call("kvj_CREATE_MAC3_TEST");
  logNumberHex(call.log, "id", id);
  logNumber(call.log, "retryCounter", retryCounter);
  logNumber(call.log, "araCounter", araCounter);
  if (ac) logHexBuffer(call.log, "ac", ac, 8);
  if (sm) logHexBuffer(call.log, "sm", sm, 16);
  if (key) logSecureBuffer(call.log, "key", key, 24);
  call.execute();
  if (!context || !ac || !key) return call.leave(RC_BAD_ARGUMENT);
  static const uint8_t desc[3] = {0x03, 0x00, 0x00};
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x06, 0x00, 0x00, 0);
  kvjAppendObjectHead(&apdu, 0x00, id, desc);
  // Only the low four bits of the counter are kept, under a fixed 10: a retryCounter of 3 is sent
  // as 13. kvj_GET_TEST_OBJECT_INFO masks the same four bits to read the maximum back.
  apduAppendTlvByte(&apdu, 0x06, static_cast<uint8_t>(0x10 + (retryCounter & 0x0F)));
  apduAppendTlv(&apdu, 0x04, ac, kvjAcLength(ac));
  // Zero means no such counter: the TLV is then omitted, not sent with the value 0.
  if (araCounter) apduAppendTlvWord(&apdu, 0x1D, araCounter);
  if (sm) apduAppendTlv(&apdu, 0x05, sm, kvjSmDescLength(sm));
  apduAppendTlv(&apdu, 0x10, key, 24);
  return call.leave(kvjTransmit(context, smKeys, &apdu));
}

int32_t kvj_CREATE_PIN(TokenContext* context, const uint8_t* ac, const uint8_t* pin, int32_t length) {
  KvjCall call("kvj_CREATE_PIN");
  if (ac) logHexBuffer(call.log, "ac", ac, 8);
  if (pin && length > 0 && length <= 255) logSecureBuffer(call.log, "pin", pin, length);
  logNumber(call.log, "length", static_cast<uint32_t>(length));
  call.execute();
  // The check precedes the description, which is computed from length.
  if (!context || !ac || !pin || length <= 0 || length > 255) return call.leave(RC_BAD_ARGUMENT);
  const uint8_t desc[3] = {0x00, static_cast<uint8_t>(length & 0x1F), 0x00};
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x06, 0x00, 0x00, 0);
  // The PIN has the fixed id 34, which kvj_VERIFY_PIN addresses, so there is one such PIN object.
  kvjAppendObjectHead(&apdu, 0x00, 0x34, desc);
  // The low four bits are the retry maximum that kvj_GET_TEST_OBJECT_INFO reads back, here 15.
  apduAppendTlvByte(&apdu, 0x06, 0x0F);
  apduAppendTlv(&apdu, 0x04, ac, kvjAcLength(ac));
  apduAppendTlv(&apdu, 0x10, pin, length);
  return call.leave(kvjTransmit(context, nullptr, &apdu));
}

int32_t kvj_CREATE_SM_OBJECT(TokenContext* context, uint8_t id, int32_t alg, int32_t in, const uint8_t* ac,
                             const uint8_t* sm, const uint8_t* key) {
  KvjCall call("kvj_CREATE_SM_OBJECT");
  logNumberHex(call.log, "id", id);
  logNumber(call.log, "alg", alg);
  logNumber(call.log, "in", in);
  if (ac) logHexBuffer(call.log, "ac", ac, 8);
  if (sm) logHexBuffer(call.log, "sm", sm, 16);
  if (key) logSecureBuffer(call.log, "key", key, 24);
  call.execute();
  // The algorithm goes into the description unchanged, so values other than 3 and 4 are stopped
  // here.
  if (!context || !ac || !key || (alg != 3 && alg != 4)) return call.leave(RC_BAD_ARGUMENT);
  // Any nonzero in selects 02 and zero selects 01, so the two directions need separate objects.
  const uint8_t desc[3] = {static_cast<uint8_t>(alg), static_cast<uint8_t>(in ? 0x02 : 0x01), 0x00};
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x06, 0x00, 0x00, 0);
  // The head is written out by hand because the description comes before the id here, while
  // kvjAppendObjectHead puts the id first.
  apduAppendTlvByte(&apdu, 0x18, 0x01);
  apduAppendTlv(&apdu, 0x1A, desc, 3);
  apduAppendTlvByte(&apdu, 0x19, id);
  apduAppendTlvByte(&apdu, 0x06, 0x10);
  kvjAppendAccess(&apdu, ac, sm);
  apduAppendTlv(&apdu, 0x10, key, 24);
  return call.leave(kvjTransmit(context, nullptr, &apdu));
}

// The object has the fixed id 63 and takes exactly three bytes of data, which are logged as plain
// hex, unlike the keys and PINs in the other creation routines.
int32_t kvj_CREATE_LOGICAL_TEST(TokenContext* context, const uint8_t* ac, const uint8_t* data) {
  KvjCall call("kvj_CREATE_LOGICAL_TEST");
  if (ac) logHexBuffer(call.log, "ac", ac, 8);
  if (data) logHexBuffer(call.log, "data", data, 3);
  call.execute();
  if (!context || !ac || !data) return call.leave(RC_BAD_ARGUMENT);
  static const uint8_t desc[3] = {0x02, 0x00, 0x00};
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x06, 0x00, 0x00, 0);
  kvjAppendObjectHead(&apdu, 0x00, 0x63, desc);
  apduAppendTlvByte(&apdu, 0x06, 0x10);
  apduAppendTlv(&apdu, 0x04, ac, kvjAcLength(ac));
  apduAppendTlv(&apdu, 0x10, data, 3);
  return call.leave(kvjTransmit(context, nullptr, &apdu));
}

// Acts on object 31, the id that the RSA creation routines use, and carries the value in TLV 1C,
// as kvj_CREATE_RSA_KEY does for its initial counter.
int32_t kvj_SET_USAGE_COUNTER(TokenContext* context, uint16_t value) {
  KvjCall call("kvj_SET_USAGE_COUNTER");
  logNumber(call.log, "value", value);
  call.execute();
  if (!context) return call.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x0E, 0x00, 0x31, 0);
  apduAppendTlvWord(&apdu, 0x1C, value);
  return call.leave(kvjTransmit(context, nullptr, &apdu));
}

// The caller picks the tag, so one routine can set different parts of an object. A null smKeys is
// passed on as it is.
int32_t kvj_SET_OBJECT_DATA(TokenContext* context, const KvjSmKeys* smKeys, uint8_t id, uint8_t tag,
                            const uint8_t* data, int32_t length) {
  KvjCall call("kvj_SET_OBJECT_DATA");
  logNumberHex(call.log, "id", id);
  logNumberHex(call.log, "tag", tag);
  if (data && length > 0) logSecureBuffer(call.log, "data", data, length);
  logNumber(call.log, "length", static_cast<uint32_t>(length));
  call.execute();
  if (!context || !data || length <= 0) return call.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x0F, 0x00, id, 0);
  apduAppendTlvLong(&apdu, tag, data, length);
  return call.leave(kvjTransmit(context, smKeys, &apdu));
}

// data must hold 24 bytes; the size is fixed and cannot be checked here.
int32_t kvj_UNBLOCK_OBJECT(TokenContext* context, uint8_t id, const uint8_t* data) {
  KvjCall call("kvj_UNBLOCK_OBJECT");
  logNumberHex(call.log, "id", id);
  if (data) logSecureBuffer(call.log, "data", data, 24);
  call.execute();
  if (!context || !data) return call.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x13, 0x00, id, 0);
  apduAppendTlv(&apdu, 0x10, data, 24);
  return call.leave(kvjTransmit(context, nullptr, &apdu));
}

int32_t kvj_GET_RSA_KEY_INFO(TokenContext* context, uint8_t id, int32_t* b2048, int32_t* pkcs1, int32_t* noRaw,
                             int32_t* noDecrypt, int32_t* hwUnwrap, int32_t* usageCounter) {
  KvjCall call("kvj_GET_RSA_KEY_INFO");
  logNumberHex(call.log, "id", id);
  call.execute();
  if (!context) return call.leave(RC_BAD_ARGUMENT);
  // The tags asked for: 1A is the description and 24 the usage counter.
  static const uint8_t wanted[2] = {0x1A, 0x24};
  KvjApdu apdu;
  apduInit(&apdu, 0x80, 0x07, 0x00, id, -1);
  apduAppendTlv(&apdu, 0x10, wanted, 2);
  int32_t rc = kvjTransmit(context, nullptr, &apdu);
  if (rc) return call.leave(rc);
  const uint8_t* d = nullptr;
  int32_t l = 0;
  // The third argument of the lookup is the required length, with 0 accepting any; the test of l
  // then makes sure that d[0] to d[2] can be read.
  if (!kvjApduFindTag(&apdu, 0x1A, 0, &d, &l) || l < 3) return call.leave(RC_GENERAL);
  // rsaDescription writes 09 for a PKCS#1 key and 05 otherwise.
  bool isPkcs1 = d[0] == 9;
  if (b2048) *b2048 = (d[1] & 0x04) ? 1 : 0;
  if (pkcs1) *pkcs1 = isPkcs1 ? 1 : 0;
  // The bits grant a use, so a restriction is reported when its bit is clear. A second byte of 3F
  // has 08 set and 40 clear, giving noRaw 0 and noDecrypt 1. Without PKCS#1 both are reported as
  // 0.
  if (noRaw) *noRaw = isPkcs1 && !(d[1] & 0x08) ? 1 : 0;
  if (noDecrypt) *noDecrypt = isPkcs1 && !(d[1] & 0x40) ? 1 : 0;
  // rsaDescription writes 01 or 02 depending on noDecrypt, and either counts as hwUnwrap.
  if (hwUnwrap) *hwUnwrap = (d[2] & 0x03) ? 1 : 0;
  if (usageCounter) {
    *usageCounter = 0;
    // The counter is optional in the answer: without it the result stays 0 and the call still
    // succeeds.
    if (kvjApduFindTag(&apdu, 0x24, 2, &d, &l)) {
      // The value is big-endian and two of its values are translated: 0005 gives 5, 0000 gives -1,
      // and FFFF gives 0, the same as a missing counter.
      int32_t v = d[0] << 8 | d[1];
      *usageCounter = v == 0x0000 ? -1 : (v == 0xFFFF ? 0 : v);
    }
  }
  return call.leave(0);
}

int32_t kvj_GET_SECRET_KEY_INFO(TokenContext* context, int32_t* alg, int32_t* size) {
  KvjCall call("kvj_GET_SECRET_KEY_INFO");
  call.execute();
  if (!context) return call.leave(RC_BAD_ARGUMENT);
  static const uint8_t wanted[1] = {0x1A};
  KvjApdu apdu;
  apduInit(&apdu, 0x80, 0x07, 0x00, 0x31, -1);
  apduAppendTlv(&apdu, 0x10, wanted, 1);
  int32_t rc = kvjTransmit(context, nullptr, &apdu);
  if (rc) return call.leave(rc);
  const uint8_t* d = nullptr;
  int32_t l = 0;
  // Exactly three bytes are required, so d[0] and d[1] exist.
  if (!kvjApduFindTag(&apdu, 0x1A, 3, &d, &l)) return call.leave(RC_GENERAL);
  if (alg) *alg = d[0];
  // The size is in bytes. Type 4 is fixed at 24; for type 6, bits 2 to 7 of the second byte count
  // steps of 8 above 16, so 00 gives 16, 04 gives 24 and 08 gives 32. Other types give 0.
  if (size) *size = d[0] == 4 ? 24 : (d[0] == 6 ? ((d[1] >> 2) & 0x3F) * 8 + 16 : 0);
  return call.leave(0);
}

int32_t kvj_GET_TEST_OBJECT_INFO(TokenContext* context, uint8_t id, KvjPinInfo* info) {
  KvjCall call("kvj_GET_TEST_OBJECT_INFO");
  logNumberHex(call.log, "id", id);
  call.execute();
  if (!context || !info) return call.leave(RC_BAD_ARGUMENT);
  static const uint8_t wanted[4] = {0x04, 0x20, 0x23, 0x06};
  KvjApdu apdu;
  apduInit(&apdu, 0x80, 0x07, 0x00, id, -1);
  apduAppendTlv(&apdu, 0x10, wanted, 4);
  int32_t rc = kvjTransmit(context, nullptr, &apdu);
  if (rc) return call.leave(rc);
  const uint8_t *ac = nullptr, *granted = nullptr, *retry = nullptr, *retryMax = nullptr;
  int32_t acLength = 0, l = 0;
  // All four tags must be present before info is touched, so an incomplete answer leaves the
  // caller's structure unchanged.
  if (!kvjApduFindTag(&apdu, 0x04, 0, &ac, &acLength) || !kvjApduFindTag(&apdu, 0x20, 1, &granted, &l) ||
      !kvjApduFindTag(&apdu, 0x23, 1, &retry, &l) || !kvjApduFindTag(&apdu, 0x06, 1, &retryMax, &l))
    return call.leave(RC_GENERAL);
  info->id = id;
  // The card may answer with a shorter list: four bytes fill the first half of ac and the rest
  // stays FF. A longer list is cut to 8.
  std::memset(info->ac, 0xFF, sizeof info->ac);
  std::memcpy(info->ac, ac, acLength < 8 ? acLength : 8);
  info->granted = granted[0];
  info->retry = retry[0];
  // The upper bits are not part of the count: 13 reads as 3.
  info->retryMax = retryMax[0] & 0x0F;
  return call.leave(0);
}
