// Main applet: selection, GET DATA, volatile data, challenges and the file commands.
#include <cstring>

#include "applet/kvj.h"
#include "applet/kvj_internal.h"
#include "applet/mvk_iso.h"
#include "applet/mvk_parse.h"
#include "tool/tool.h"

namespace {
// Builds the applet's selection, data, challenge and file commands, sends them and turns the
// outcome into a return code. The routines share one shape: open a KvjCall, log the arguments,
// call execute(), check the arguments, fill a KvjApdu, transmit, and return through leave().
// Commands normally go through kvjTransmit, while selection, the alive probe and raw commands use
// the transport directly and map the status word themselves. Long reads and writes are cut into
// pieces by inChunks, and the directory is gathered page by page. The selection flag and the
// challenge and nonce counts live in the TokenContext and carry over between calls.
constexpr int32_t kChunk = 240;
// The largest directory the applet can list: identifiers are 16-bit, and so is the start index of a
// DIRECTORY page.
constexpr int32_t kMaxDirectory = 65535;
// A DIRECTORY page is a short answer (Le 00) of at most 256 bytes; beside the headers of TLV 0A (2 bytes)
// and TLV 0B (3 bytes) it holds up to 125 identifiers when it announces more.
constexpr int32_t kDirectoryPageIds = (256 - 2 - 3) / 2;
// The pages that the largest directory needs; a card that keeps announcing more after these is not
// listing a directory, and the listing ends with what it brought.
constexpr int32_t kMaxDirectoryPages = (kMaxDirectory + kDirectoryPageIds - 1) / kDirectoryPageIds;
}  // namespace

int32_t kvj_SELECT_APPLET(TokenContext* context) {
  KvjCall call("kvj_SELECT_APPLET");
  call.execute();
  if (!context) return call.leave(RC_BAD_ARGUMENT);
  // A dry run neither sends the selection nor forgets what the card has selected.
  if (context->probe) return call.leave(RC_OK);
  // Cleared before the command goes out, so that a failure further down leaves the applet marked
  // as not selected.
  context->kvjSelected = 0;
  // The card drops its challenge on selection: the next protected command fetches a fresh one.
  context->smChallengeUses = 0;
  context->smNonceUses = 0;
  KvjApdu apdu;
  // The last argument is the expected answer length: a number where it is known, 0 where no data
  // is read back, -1 where it is left open.
  apduInit(&apdu, 0x00, 0xA4, 0x04, 0x00, -1);
  apduAppend(&apdu, kKvjAid, sizeof kKvjAid);
  int32_t rc = apduTransmit(context, &apdu);
  if (rc == 0) rc = kvjMapStatusWord(apdu.sw);
  // The state of the other applet changes only once the card has accepted the selection; after a
  // failure the mvk flags, the companion channel and the current path keep their values.
  if (rc == 0) {
    context->mvkSelected = 0;
    context->mvkUserVerified = 0;
    isoSmClose(context);  // the companion channel ends; its keys are wiped
    context->kvjSelected = 1;
    // A negative length cannot be mistaken for a real path, not even for an empty one of length 0.
    context->currentPath.length = -1;
  }
  return call.leave(rc);
}

// The value of a single response TLV (its 2-byte header dropped).
static int32_t takeValue(const KvjApdu& apdu, uint8_t* data, int32_t* length) {
  // Without this check a one-byte answer would give a value length of -1 on the next line.
  if (apdu.le < 2) return RC_GENERAL;
  // After a transmit apdu.le holds the number of answer bytes, so an answer of 18 bytes carries a
  // value of 16.
  int32_t valueLength = apdu.le - 2;
  // *length is the room in the caller's buffer on entry and the size of the value on success; on
  // an error it stays as it was.
  if (valueLength > *length) return RC_BAD_LENGTH;
  if (valueLength) std::memcpy(data, apdu.buffer + 2, valueLength);
  *length = valueLength;
  return 0;
}

int32_t kvj_GET_DATA(TokenContext* context, uint8_t mode, uint8_t* data, int32_t* length) {
  KvjCall call("kvj_GET_DATA");
  logNumberHex(call.log, "mode", mode);
  // Arguments are logged before they are checked, so a pointer has to be tested here before it is
  // read.
  if (length) logNumber(call.log, "*length", static_cast<uint32_t>(*length));
  call.execute();
  if (!context || !data || !length || *length < 0) return call.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  apduInit(&apdu, 0x00, 0xCA, 0x01, mode, -1);
  int32_t rc = kvjTransmit(context, nullptr, &apdu);
  if (rc == 0) rc = takeValue(apdu, data, length);
  return call.leave(rc);
}

// Has two uses: with a buffer it fetches the data, and with a null data pointer it only asks
// whether the card still answers.
int32_t kvj_GET_VOLATILE_DATA(TokenContext* context, uint8_t* data, int32_t* length) {
  KvjCall call("kvj_GET_VOLATILE_DATA");
  if (length) logNumber(call.log, "*length", static_cast<uint32_t>(*length));
  call.execute();
  // length matters only together with data; both may be null for the probe.
  if (!context || (data && (!length || *length < 0))) return call.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  apduInit(&apdu, 0x80, 0x1C, 0x00, 0x00, -1);
  if (!data) {
    // The alive probe: straight to the card, no re-selection, no SM, no dry run, no count.
    int32_t rc = apduTransmit(context, &apdu);
    if (rc == 0) rc = kvjMapStatusWord(apdu.sw);
    return call.leave(rc);
  }
  int32_t rc = kvjTransmit(context, nullptr, &apdu);
  if (rc == 0) rc = takeValue(apdu, data, length);
  // Logged after success only, because until then *length is the room in the buffer and not the
  // number of valid bytes.
  if (rc == 0) logSecureBuffer(call.log, "data", data, *length);
  return call.leave(rc);
}

// data must point to 16 readable bytes: the log and the TLV both take that many, and there is no
// length argument to check.
int32_t kvj_PUT_VOLATILE_DATA(TokenContext* context, const uint8_t* data) {
  KvjCall call("kvj_PUT_VOLATILE_DATA");
  if (data) logSecureBuffer(call.log, "data", data, 16);
  call.execute();
  if (!context || !data) return call.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  apduInit(&apdu, 0x80, 0x1B, 0x00, 0x00, 0);
  apduAppendTlv(&apdu, 0x10, data, 16);
  return call.leave(kvjTransmit(context, nullptr, &apdu));
}

int32_t kvj_GET_CHALLENGE(TokenContext* context, int32_t forSM, uint8_t* data, int32_t length) {
  KvjCall call("kvj_GET_CHALLENGE");
  logNumber(call.log, "forSM", forSM);
  logNumber(call.log, "length", length);
  call.execute();
  // 256 is the most that a short Le byte can ask for, where it is coded as 00.
  if (!context || !data || length <= 0 || length > 256) return call.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  // Hands the record to the KvjCall, whose leave() zeroes it, so that the challenge does not stay
  // behind on the stack.
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x17, forSM ? 0x01 : 0x00, 0x00, length);
  int32_t rc = kvjTransmit(context, nullptr, &apdu);
  // The challenge comes without a TLV header, so the answer must have exactly the requested
  // length; a shorter one would make the copy below take bytes that the card did not send.
  if (rc == 0 && apdu.le != length) rc = RC_BAD_LENGTH;
  if (rc == 0) {
    std::memcpy(data, apdu.buffer, length);
    logSecureBuffer(call.log, "data", data, length);
  }
  return call.leave(rc);
}

// The id selects the object through P2, and the authentication data travels as TLV 10. The record
// is wiped on return because it holds that data.
int32_t kvj_EXTERNAL_AUTHENTICATE(TokenContext* context, uint8_t id, const uint8_t* data, int32_t length) {
  KvjCall call("kvj_EXTERNAL_AUTHENTICATE");
  logNumberHex(call.log, "id", id);
  if (data && length > 0) logSecureBuffer(call.log, "data", data, length);
  call.execute();
  if (!context || !data || length <= 0) return call.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x11, 0x00, id, 0);
  apduAppendTlvLong(&apdu, 0x10, data, length);
  return call.leave(kvjTransmit(context, nullptr, &apdu));
}

// The PIN is sent as bare command data without a TLV. P2 names object 34, the id under which
// kvj_CREATE_PIN creates it.
int32_t kvj_VERIFY_PIN(TokenContext* context, const uint8_t* pin, int32_t length) {
  KvjCall call("kvj_VERIFY_PIN");
  if (pin && length > 0) logSecureBuffer(call.log, "pin", pin, length);
  call.execute();
  if (!context || !pin || length <= 0) return call.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x00, 0x20, 0x00, 0x34, 0);
  apduAppend(&apdu, pin, length);
  return call.leave(kvjTransmit(context, nullptr, &apdu));
}

int32_t kvj_RESET_SECURITY(TokenContext* context, uint8_t id) {
  KvjCall call("kvj_RESET_SECURITY");
  logNumberHex(call.log, "id", id);
  call.execute();
  if (!context) return call.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  apduInit(&apdu, 0x80, 0x09, 0x02, id, 0);
  return call.leave(kvjTransmit(context, nullptr, &apdu));
}

// Sends the caller's bytes as they stand, past kvjTransmit. The return code is the only result:
// answer data is not handed back, and the response buffer is wiped.
int32_t kvj_SEND_RAW_APDU(TokenContext* context, const uint8_t* data, int32_t length) {
  KvjCall call("kvj_SEND_RAW_APDU");
  if (data && length > 0 && length <= APDU_MAX_RESPONSE) logSecureBuffer(call.log, "data", data, length);
  call.execute();
  // Four bytes are the shortest ISO 7816 command: CLA, INS, P1 and P2.
  if (!context || !data || length < 4 || length > APDU_MAX_RESPONSE) return call.leave(RC_BAD_ARGUMENT);
  // A raw command can change the card's challenge without this code noticing, so both counts are
  // cleared and the next protected command starts afresh.
  context->smChallengeUses = 0;
  context->smNonceUses = 0;
  if (!context->driver || !context->driver->apdu) return call.leave(RC_BAD_STATE);
  uint8_t response[256];
  // Tells the driver the size of the buffer on entry and holds the number of bytes received
  // afterwards.
  uint32_t responseLength = sizeof response;
  int32_t rc = static_cast<int32_t>(
      context->driver->apdu(&context->slot, data, static_cast<uint32_t>(length), response, &responseLength));
  if (rc == 0) {
    // The status word takes the last two bytes, so a shorter answer has none; the upper bound
    // keeps the indexing below inside the buffer.
    if (responseLength < 2 || responseLength > sizeof response) {
      rc = static_cast<int32_t>(SCARD_F_INTERNAL_ERROR);
    } else {
      // The high byte comes first: 69 82 at the end of the answer gives 0x6982.
      uint16_t sw = static_cast<uint16_t>(response[responseLength - 2] << 8 | response[responseLength - 1]);
      if (sw != 0x9000) {
        logNumberHex(call.log, "status", sw);
        logOutput(call.log, "APDU");
        // Keeps the card's own status word for the thread, beside the mapped code that is
        // returned.
        threadSetLastError(ERR_KIND_STATUS_WORD, sw);
      }
      rc = kvjMapStatusWord(sw);
    }
  }
  kvZeroMemory(response, sizeof response);
  return call.leave(rc);
}

// ---- files ----------------------------------------------------------------------------------------

int32_t kvj_SELECT_FILE(TokenContext* context, const uint16_t* path, int32_t count, KvjFileInfo* info) {
  KvjCall call("kvj_SELECT_FILE");
  logNumber(call.log, "count", count);
  // The bounds are tested before the argument check because ids is a fixed array on the stack; a
  // count out of range is logged as a number only.
  if (path && count > 0 && count <= SCARD_MAXPATH) {
    uint8_t ids[2 * SCARD_MAXPATH];
    for (int32_t i = 0; i < count; ++i) {
      ids[2 * i] = static_cast<uint8_t>(path[i] >> 8);
      ids[2 * i + 1] = static_cast<uint8_t>(path[i]);
    }
    logHexBuffer(call.log, "path", ids, 2 * count);
  }
  call.execute();
  // A count of 0 is valid, and path may then be null.
  if (!context || count < 0 || count > SCARD_MAXPATH || (count && !path)) return call.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  // In ISO 7816-4, P1 08 selects by path from the master file, and P1 00 without data selects the
  // master file itself. P2 04 asks for the file's control parameters and 0C for no answer, so the
  // expected length follows info as well.
  apduInit(&apdu, 0x00, 0xA4, count ? 0x08 : 0x00, info ? 0x04 : 0x0C, info ? -1 : 0);
  for (int32_t i = 0; i < count; ++i) apduAppendWord(&apdu, path[i]);
  int32_t rc = kvjTransmit(context, nullptr, &apdu);
  // info is filled only after success; on an error the caller's structure is left alone.
  if (rc == 0 && info) kvjParseSelectAnswer(&apdu, info);
  return call.leave(rc);
}

int32_t kvj_CREATE_FILE(TokenContext* context, uint8_t type, uint16_t id, uint16_t fileSize, const uint8_t* ac,
                        const uint8_t* sm, const uint8_t* data, int32_t dataLength) {
  KvjCall call("kvj_CREATE_FILE");
  logNumber(call.log, "type", type);
  logNumberHex(call.log, "id", id);
  logNumber(call.log, "fileSize", fileSize);
  // The log reads a full 8 bytes of ac and 16 of sm, so the caller must supply arrays of those
  // sizes even if the TLVs below turn out shorter.
  if (ac) logHexBuffer(call.log, "ac", ac, 8);
  if (sm) logHexBuffer(call.log, "sm", sm, 16);
  if (data && dataLength > 0) logSecureBuffer(call.log, "data", data, dataLength);
  logNumber(call.log, "dataLength", static_cast<uint32_t>(dataLength));
  call.execute();
  // The initial content may be shorter than the file but not longer: with fileSize 100, 40 bytes
  // pass and 101 are refused.
  if (!context || !ac || dataLength < 0 || (dataLength && !data) || fileSize < dataLength)
    return call.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x16, 0x01, 0x00, 0);
  apduAppendTlvByte(&apdu, 0x01, type);
  apduAppendTlvWord(&apdu, 0x02, id);
  apduAppendTlvWord(&apdu, 0x03, fileSize);
  apduAppendTlv(&apdu, 0x04, ac, kvjAcLength(ac));
  if (sm) apduAppendTlv(&apdu, 0x05, sm, kvjSmDescLength(sm));
  if (dataLength) apduAppendTlvLong(&apdu, 0x10, data, dataLength);
  return call.leave(kvjTransmit(context, nullptr, &apdu));
}

// The identifier is sent as two bare bytes, not as the TLV 02 that kvj_CREATE_FILE uses.
int32_t kvj_DELETE_FILE(TokenContext* context, uint16_t id) {
  KvjCall call("kvj_DELETE_FILE");
  logNumberHex(call.log, "id", id);
  call.execute();
  if (!context) return call.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  apduInit(&apdu, 0x00, 0xE4, 0x00, 0x00, 0);
  apduAppendWord(&apdu, id);
  return call.leave(kvjTransmit(context, nullptr, &apdu));
}

// The command names no file or object and its data is a fixed word, so the caller has nothing to
// narrow it with.
int32_t kvj_WIPE(TokenContext* context) {
  KvjCall call("kvj_WIPE");
  call.execute();
  if (!context) return call.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  apduInit(&apdu, 0x80, 0x04, 0x00, 0x00, 0);
  apduAppendWord(&apdu, 0x6666);
  return call.leave(kvjTransmit(context, nullptr, &apdu));
}

// One READ BINARY; *got receives the number of bytes the card answered.
static int32_t readBinary(TokenContext* context, uint16_t offset, uint8_t* data, int32_t length, int32_t* got) {
  KvjCall call("kvj_READ_BINARY");
  logNumber(call.log, "offset", offset);
  logNumber(call.log, "length", length);
  call.execute();
  *got = 0;
  // The limit leaves room for the two status bytes behind the data.
  if (!context || !data || length <= 0 || length > APDU_MAX_RESPONSE - 2) return call.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x18, 0x00, 0x00, length);
  // The offset has its own TLV, so all 16 bits are usable; the ISO READ BINARY keeps one bit of
  // P1-P2 as a flag and leaves 15.
  apduAppendTlvWord(&apdu, 0x0E, offset);
  int32_t rc = kvjTransmit(context, nullptr, &apdu);
  // A longer answer than asked is refused, never cut; a shorter one leaves the rest untouched.
  if (rc == 0 && (apdu.le < 0 || apdu.le > length)) rc = RC_GENERAL;
  if (rc == 0 && apdu.le) std::memcpy(data, apdu.buffer, apdu.le);
  if (rc == 0) *got = apdu.le;
  return call.leave(rc);
}

// A shorter answer still counts as success here and the number of bytes is not reported; kvj_READ
// is the call that refuses it.
int32_t kvj_READ_BINARY(TokenContext* context, uint16_t offset, uint8_t* data, int32_t length) {
  int32_t got = 0;
  return readBinary(context, offset, data, length, &got);
}

// READ and WRITE: chunks of at most 240 bytes, each at its own offset; the first failure ends the loop.
template <typename Buffer, typename Chunk>
static int32_t inChunks(KvjCall& call, TokenContext* context, int32_t offset, Buffer data, int32_t length, Chunk chunkFn) {
  // The record belongs to the caller, which only opens it; the logging, execute() and leave() for
  // kvj_READ and kvj_WRITE happen here.
  logNumber(call.log, "offset", offset);
  logNumber(call.log, "length", length);
  call.execute();
  // Comes before the argument check, so an empty request succeeds even with null pointers and
  // never reaches the card.
  if (length <= 0) return call.leave(0);
  // Subtracting instead of adding avoids an overflow. From offset 65530, 6 bytes are accepted (the
  // last is at 65535) and 7 are refused, which also keeps the 16-bit cast below exact.
  if (!context || !data || offset < 0 || offset > 0xFFFF || length > 0x10000 - offset)
    return call.leave(RC_BAD_ARGUMENT);
  // 500 bytes from offset 1000 go as 240 at 1000, 240 at 1240 and 20 at 1480; the offset and the
  // data pointer advance together by done.
  return call.leave(apduInPieces(length, kChunk, [&](int32_t done, int32_t chunk) {
    return chunkFn(context, static_cast<uint16_t>(offset + done), data + done, chunk);
  }));
}

int32_t kvj_READ(TokenContext* context, int32_t offset, uint8_t* data, int32_t length) {
  KvjCall call("kvj_READ");
  // A piece answered shorter than asked ends the read: the caller's buffer would hold bytes the card
  // never sent.
  return inChunks(call, context, offset, data, length,
                  [](TokenContext* ctx, uint16_t at, uint8_t* piece, int32_t chunk) {
                    int32_t got = 0;
                    const int32_t rc = readBinary(ctx, at, piece, chunk, &got);
                    // An error from the read is passed on unchanged. Longer answers have already
                    // been refused, so a differing count means a short piece.
                    return rc == 0 && got != chunk ? RC_GENERAL : rc;
                  });
}

// kvj_WRITE passes this function straight to inChunks, so its parameters must keep the order
// context, offset, data, length.
int32_t kvj_UPDATE_BINARY(TokenContext* context, uint16_t offset, const uint8_t* data, int32_t length) {
  KvjCall call("kvj_UPDATE_BINARY");
  logNumber(call.log, "offset", offset);
  if (data && length > 0) logSecureBuffer(call.log, "data", data, length);
  logNumber(call.log, "length", length);
  call.execute();
  if (!context || length < 0 || (length && !data)) return call.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x15, 0x00, 0x00, 0);
  apduAppendTlvWord(&apdu, 0x0E, offset);
  apduAppendTlvLong(&apdu, 0x10, data, length);
  return call.leave(kvjTransmit(context, nullptr, &apdu));
}

// There is no rollback: when a later piece fails, the pieces already accepted stay written.
int32_t kvj_WRITE(TokenContext* context, int32_t offset, const uint8_t* data, int32_t length) {
  KvjCall call("kvj_WRITE");
  return inChunks(call, context, offset, data, length, kvj_UPDATE_BINARY);
}

// The new size uses TLV 03, the same tag that carries the size in kvj_CREATE_FILE.
int32_t kvj_RESIZE_BINARY(TokenContext* context, uint16_t fileSize) {
  KvjCall call("kvj_RESIZE_BINARY");
  logNumber(call.log, "fileSize", fileSize);
  call.execute();
  if (!context) return call.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  call.wipe = &apdu;
  apduInit(&apdu, 0x80, 0x1A, 0x01, 0x00, 0);
  apduAppendTlvWord(&apdu, 0x03, fileSize);
  return call.leave(kvjTransmit(context, nullptr, &apdu));
}

// On success the caller owns *list, which comes from toolAlloc. An empty directory gives a null
// list and a count of 0, as does a failure once both pointers are valid.
int32_t kvj_DIRECTORY(TokenContext* context, uint16_t** list, int32_t* count) {
  KvjCall call("kvj_DIRECTORY");
  call.execute();
  if (list) *list = nullptr;
  if (count) *count = 0;
  if (!context || !list || !count) return call.leave(RC_BAD_ARGUMENT);
  uint16_t* ids = nullptr;
  int32_t n = 0;
  int32_t capacity = 0;
  int32_t rc = 0;
  // One bit per identifier: a card that repeats itself is recognised in constant time per entry.
  auto* seen = static_cast<uint8_t*>(toolAlloc(65536 / 8));
  if (!seen) return call.leave(RC_NO_MEMORY);
  std::memset(seen, 0, 65536 / 8);
  for (int32_t pages = 1;; ++pages) {
    KvjApdu apdu;
    apduInit(&apdu, 0x80, 0x01, 0x00, 0x00, -1);
    // The page starts at the number of identifiers gathered so far.
    apduAppendTlvWord(&apdu, 0x09, static_cast<uint16_t>(n));
    rc = kvjTransmit(context, nullptr, &apdu);
    if (rc) break;
    const uint8_t* v = nullptr;
    int32_t l = 0;
    // A missing, empty or odd-sized list ends the loop with rc still 0, so the identifiers of
    // earlier pages are returned.
    if (!kvjApduFindTag(&apdu, 0x0A, 0, &v, &l) || l == 0 || l % 2) break;
    // Caps the total: 65450 gathered plus 125 more would be 65575, and becomes 65535.
    int32_t need = n + l / 2 > kMaxDirectory ? kMaxDirectory : n + l / 2;
    if (need > capacity) {
      // Doubling keeps the number of copies low: with full pages of 125 the capacity grows 125,
      // 250, 500.
      int32_t grownCapacity = capacity * 2 > need ? capacity * 2 : need;
      if (grownCapacity > kMaxDirectory) grownCapacity = kMaxDirectory;
      auto* grown = static_cast<uint16_t*>(toolAlloc(grownCapacity * static_cast<int32_t>(sizeof(uint16_t))));
      if (!grown) {
        rc = RC_NO_MEMORY;
        // The old array is still in ids and is freed after the loop, because rc is set.
        break;
      }
      if (n) std::memcpy(grown, ids, n * sizeof(uint16_t));
      toolFree(ids);
      ids = grown;
      capacity = grownCapacity;
    }
    // A page that adds no identifier not yet listed ends the listing (a card repeating itself would
    // otherwise be asked forever).
    int32_t added = 0;
    // need never exceeds capacity, so the bound on n also keeps the write to ids inside the array.
    // Skipped duplicates can leave n below need.
    for (int32_t i = 0; i + 1 < l && n < need; i += 2) {
      uint16_t id = static_cast<uint16_t>(v[i] << 8 | v[i + 1]);
      // The byte index is the id divided by 8 and the bit its remainder: 0x3F02 is bit 2 (mask 04)
      // of byte 0x7E0.
      uint8_t bit = static_cast<uint8_t>(1u << (id & 7));
      if (seen[id >> 3] & bit) continue;
      seen[id >> 3] |= bit;
      ids[n++] = id;
      ++added;
    }
    if (!added || n >= kMaxDirectory || pages >= kMaxDirectoryPages) break;
    // TLV 0B says whether more follows; if it is missing or zero, this was the last page.
    if (!kvjApduFindTag(&apdu, 0x0B, 1, &v, &l) || v[0] == 0) break;
  }
  toolFree(seen);
  // An error on a later page discards the whole list, so a partial directory is never returned as
  // complete.
  if (rc) {
    toolFree(ids);
    return call.leave(rc);
  }
  if (n == 0) {
    toolFree(ids);
    ids = nullptr;
  }
  *list = ids;
  *count = n;
  logNumber(call.log, "*count", n);
  return call.leave(0);
}

// No file identifier is sent, only the new access conditions in TLV 04.
int32_t kvj_ADMIN_FILE(TokenContext* context, const uint8_t* ac) {
  KvjCall call("kvj_ADMIN_FILE");
  if (ac) logHexBuffer(call.log, "ac", ac, 8);
  call.execute();
  if (!context || !ac) return call.leave(RC_BAD_ARGUMENT);
  KvjApdu apdu;
  apduInit(&apdu, 0x80, 0x0A, 0x00, 0x00, 0);
  apduAppendTlv(&apdu, 0x04, ac, kvjAcLength(ac));
  return call.leave(kvjTransmit(context, nullptr, &apdu));
}
