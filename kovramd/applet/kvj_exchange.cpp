// Main applet exchange: dry run and progress, applet probe and re-selection, secure messaging wrap and
// unwrap, status-word map, response TLV search, administration MAC and performance reports.
#include <cstring>
#include <mutex>

#include "applet/kvj.h"
#include "applet/kvj_internal.h"
#include "crypto/ct.h"
#include "kovra/kvcrypto.h"
#include "tool/log.h"
#include "tool/tool.h"

// Carries applet commands to the card and their answers back. kvjTransmit is the centre: it
// handles dry runs and progress, makes sure the applet is selected, wraps the command when secure
// messaging keys are given, sends it, unwraps a 0x9000 answer and maps the status word to a return
// code. Wrap and unwrap share the nonce kept in the TokenContext, so an answer must be unwrapped
// before the next command is wrapped. The other functions are building blocks for command data,
// the administration MAC, the mutex-guarded default key and performance reports.
const uint8_t kKvjAid[7] = {0xA0, 0x00, 0x00, 0x03, 0x12, 0x02, 0x02};

namespace {

constexpr int32_t kSmMaxWrapped = 320;
constexpr uint16_t kSmAllLength = 318;
// Uses of one random nonce or fetched challenge. Its last byte is raised by one before each use,
// and 255 steps of a byte give 255 different values; a 256th would return to the starting value.
constexpr int32_t kSmUses = 255;

// One card status word and the library code it becomes. Several words may share a code; a word
// absent from the table ends as RC_GENERAL in kvjMapStatusWord.
struct SwEntry {
  uint16_t sw;
  int32_t rc;
};
constexpr SwEntry kSwTable[] = {
    {0x9000, RC_OK},           {0x6300, RC_WRONG_PIN},     {0x6705, RC_WRONG_PIN},     {0x6400, RC_IO},
    {0x6701, RC_BAD_STATE},    {0x6703, RC_EXISTS},        {0x6A89, RC_EXISTS},        {0x6A8A, RC_EXISTS},
    {0x6704, RC_BAD_ARGUMENT}, {0x6708, RC_BAD_ARGUMENT},  {0x6709, RC_BAD_ARGUMENT},  {0x6721, RC_BAD_ARGUMENT},
    {0x6731, RC_BAD_ARGUMENT}, {0x6A80, RC_BAD_ARGUMENT},  {0x6A86, RC_BAD_ARGUMENT},  {0x6706, RC_NOT_SUPPORTED},
    {0x6723, RC_NOT_SUPPORTED}, {0x6A81, RC_NOT_SUPPORTED}, {0x6707, RC_NOT_FOUND},    {0x6A82, RC_NOT_FOUND},
    {0x6A83, RC_NOT_FOUND},    {0x6A88, RC_NOT_FOUND},     {0x6725, RC_BAD_DATA},      {0x6732, RC_CARD_MEMORY},
    {0x6735, RC_CARD_MEMORY},  {0x6A84, RC_CARD_MEMORY},   {0x6982, RC_ACCESS_DENIED}, {0x6983, RC_PIN_BLOCKED},
};

// Default administration MAC key, bound by the settings layer; unset until then.
std::mutex gAdminKeyLock;
uint8_t gAdminKey[24];
bool gAdminKeySet = false;

}  // namespace

// ---- crypto helpers -----------------------------------------------------------------------------

int32_t kvjDes3Cbc(uint32_t direction, const uint8_t* key, const uint8_t* iv, const uint8_t* in, int32_t length,
                   int32_t padding, uint8_t* out, int32_t* outLength) {
  KvCryptoCtxStorage storage{};
  auto* ctx = reinterpret_cast<KvCryptoCtx*>(&storage);
  int32_t rc = kvCryptoCbcInit(ctx, kvCryptoAlgDES3, direction, key, 24, iv, 8);
  if (rc == 0) rc = kvCryptoCbcFinal(ctx, in, length, padding, out, outLength);
  kvCryptoFree(ctx);
  return rc;
}

int32_t kvjDes3Mac(const uint8_t* key, const uint8_t* data, int32_t length, int32_t padding, uint8_t mac[8]) {
  KvCryptoCtxStorage storage{};
  auto* ctx = reinterpret_cast<KvCryptoCtx*>(&storage);
  uint8_t block[16] = {};
  int32_t blockLength = 0;
  int32_t rc = kvCryptoMacInit(ctx, kvCryptoAlgDES3, key, 24);
  if (rc == 0) rc = kvCryptoMacUpdate(ctx, data, length);
  if (rc == 0) rc = kvCryptoMacResult(ctx, padding, block, &blockLength);
  // The MAC lands in a local block first, so the caller's eight bytes change only on success, and
  // a short result is an error.
  if (rc == 0 && blockLength < 8) rc = RC_GENERAL;
  if (rc == 0) std::memcpy(mac, block, 8);
  kvCryptoFree(ctx);
  kvZeroMemory(block, sizeof block);
  return rc;
}

// ---- status words and TLVs ----------------------------------------------------------------------

int32_t kvjMapStatusWord(uint16_t sw) {
  for (const SwEntry& e : kSwTable)
    if (e.sw == sw) return e.rc;
  return RC_GENERAL;
}

// Reads 8 bytes and drops trailing 0xFF ones but keeps at least one: 01 02 FF FF FF FF FF FF gives
// 2, eight times FF gives 1. An FF before a kept byte stays.
int32_t kvjAcLength(const uint8_t* ac) {
  if (!ac) return 0;
  int32_t n = 8;
  while (n > 1 && ac[n - 1] == 0xFF) --n;
  return n;
}

// The same trimming over 16 bytes with 0x00 as filler: 03 00 05 followed by zeros gives 3, and all
// zeros give 1.
int32_t kvjSmDescLength(const uint8_t* sm) {
  if (!sm) return 0;
  int32_t n = 16;
  while (n > 1 && sm[n - 1] == 0x00) --n;
  return n;
}

void kvjAppendObjectHead(KvjApdu* apdu, uint8_t cls, uint8_t id, const uint8_t desc[3]) {
  apduAppendTlvByte(apdu, 0x18, cls);
  apduAppendTlvByte(apdu, 0x19, id);
  apduAppendTlv(apdu, 0x1A, desc, 3);
}

void kvjAppendAccess(KvjApdu* apdu, const uint8_t* ac, const uint8_t* sm) {
  apduAppendTlv(apdu, 0x04, ac, kvjAcLength(ac));
  if (sm) apduAppendTlv(apdu, 0x05, sm, kvjSmDescLength(sm));
}

// ---- default administration key -----------------------------------------------------------------

int32_t kvjGetDefaultAdminKey(uint8_t out[24]) {
  std::lock_guard<std::mutex> guard(gAdminKeyLock);
  if (!gAdminKeySet) return RC_NOT_FOUND;
  std::memcpy(out, gAdminKey, 24);
  return 0;
}

void kvjSetDefaultAdminKey(const uint8_t* key) {
  std::lock_guard<std::mutex> guard(gAdminKeyLock);
  // The old key is wiped first, so a null argument leaves the default unset with no bytes behind.
  kvZeroMemory(gAdminKey, sizeof gAdminKey);
  gAdminKeySet = key != nullptr;
  if (key) std::memcpy(gAdminKey, key, 24);
}

// ---- administration MAC -------------------------------------------------------------------------

int32_t kvjAdminMac(KvjApdu* apdu, const uint8_t macKey[24], const uint8_t challenge[8]) {
  if (!apdu || !macKey || !challenge) return RC_BAD_ARGUMENT;
  // Reserves the MAC field before computing, because the MAC covers the final Lc and the 0D 08
  // header. Appending another TLV afterwards would invalidate it.
  uint8_t* reserved = apduAppendTlv(apdu, 0x0D, nullptr, 8);
  if (!reserved || apdu->lc > APDU_MAX_DATA - 1) return RC_GENERAL;
  // CLA INS P1 P2 ‖ low byte of Lc ‖ data through 0D 08 ‖ challenge
  int32_t covered = apdu->lc - 8;
  // With 10 bytes of data beforehand, lc is now 20, covered is 12 and total is 5 + 12 + 8 = 25.
  int32_t total = 5 + covered + 8;
  auto* input = static_cast<uint8_t*>(toolAlloc(total));
  if (!input) return RC_NO_MEMORY;
  input[0] = apdu->cla;
  input[1] = apdu->ins;
  input[2] = apdu->p1;
  input[3] = apdu->p2;
  input[4] = static_cast<uint8_t>(apdu->lc);
  std::memcpy(input + 5, apdu->buffer, covered);
  std::memcpy(input + 5 + covered, challenge, 8);
  int32_t rc = kvjDes3Mac(macKey, input, total, KV_PAD_ZEROS, reserved);
  kvZeroMemory(input, total);
  toolFree(input);
  return rc ? RC_GENERAL : 0;
}

// ---- secure messaging ---------------------------------------------------------------------------

int32_t kvjSmWrapCommand(TokenContext* context, const KvjSmKeys* keys, KvjApdu* apdu) {
  if (!context || !keys || !apdu) return RC_BAD_ARGUMENT;
  bool anyMac = keys->macCommand || keys->macResponse;
  int32_t lc = apdu->lc;
  // Upper bound on the wrapped size: 16 covers up to 4 bytes of 0x32 header, 8 of padding and the
  // 4-byte 0x34 TLV; each 10 is a TLV with an 8-byte value. For lc 20 with everything on it gives
  // 66, while 60 are used.
  int32_t size = lc + 16 + (anyMac ? 10 : 0) + (keys->macCommand ? 10 : 0) + (keys->encryptCommand ? 10 : 0);
  if (lc < 0 || size > kSmMaxWrapped) return RC_GENERAL;
  // Set before the command MAC is computed, because that MAC covers CLA.
  apdu->cla |= 0x04;
  uint8_t wrapped[kSmMaxWrapped + 16];
  uint8_t iv[8] = {};
  int32_t n = 0;
  int32_t rc = 0;
  int32_t valueLength = lc;
  int32_t at;
  if (keys->encryptCommand) {
    rc = kvCryptoRandomGenerate(nullptr, iv, 8);
    if (rc) goto done;
    // lc 16 and lc 20 both give 24, and lc 0 gives 8.
    valueLength = (lc / 8 + 1) * 8;  // padding 2 always adds
  }
  wrapped[n++] = 0x32;
  // 0xFF as length byte announces two more length bytes, so 255 itself already needs the long
  // form: 254 is written FE, 255 is FF 00 FF.
  if (valueLength >= 255) {
    wrapped[n++] = 0xFF;
    wrapped[n++] = static_cast<uint8_t>(valueLength >> 8);
    wrapped[n++] = static_cast<uint8_t>(valueLength);
  } else {
    wrapped[n++] = static_cast<uint8_t>(valueLength);
  }
  at = n;
  if (keys->encryptCommand) {
    int32_t outLength = valueLength;
    rc = kvjDes3Cbc(KV_CRYPTO_ENCRYPT, keys->encKey, iv, apdu->buffer, lc, KV_PAD_ISO9797_M2, wrapped + at,
                    &outLength);
    if (rc == 0 && outLength != valueLength) rc = RC_GENERAL;
    if (rc) goto done;
  } else if (lc) {
    std::memcpy(wrapped + at, apdu->buffer, lc);
  }
  n += valueLength;
  if (keys->encryptCommand) {
    wrapped[n++] = 0x22;
    wrapped[n++] = 8;
    std::memcpy(wrapped + n, iv, 8);
    n += 8;
  }
  {
    uint16_t le = apdu->le == -1 ? kSmAllLength : static_cast<uint16_t>(apdu->le);
    wrapped[n++] = 0x34;
    wrapped[n++] = 2;
    wrapped[n++] = static_cast<uint8_t>(le >> 8);
    wrapped[n++] = static_cast<uint8_t>(le);
  }
  if (anyMac) {
    // The nonce goes out if either MAC is on. It has to stay unchanged until the answer arrives,
    // since kvjSmUnwrapResponse feeds it into the response MAC.
    if (context->smNonceUses <= 0) {
      rc = kvCryptoRandomGenerate(nullptr, context->smNonce, 8);
      if (rc) goto done;
      context->smNonceUses = kSmUses;
    }
    context->smNonceUses--;
    context->smNonce[7] = static_cast<uint8_t>(context->smNonce[7] + 1);
    wrapped[n++] = 0x33;
    wrapped[n++] = 8;
    std::memcpy(wrapped + n, context->smNonce, 8);
    n += 8;
  }
  if (keys->macCommand) {
    if (context->smChallengeUses <= 0) {
      // A failure to fetch the challenge ends the wrap with that failure (a card gone stays gone).
      int32_t fetched = kvj_GET_CHALLENGE(context, 1, context->smChallenge, 8);
      if (fetched) {
        kvZeroMemory(wrapped, sizeof wrapped);
        kvZeroMemory(iv, sizeof iv);
        return fetched;
      }
      context->smChallengeUses = kSmUses;
    }
    context->smChallengeUses--;
    // Unlike the nonce, the challenge isn't written into the command data; it enters only the MAC
    // input below.
    context->smChallenge[7] = static_cast<uint8_t>(context->smChallenge[7] + 1);
    wrapped[n++] = 0x0D;
    wrapped[n++] = 8;
    {
      // The MAC header carries the final data length in the form the command goes out with.
      int32_t finalLength = n + 8;
      bool extended = apdu->extended || finalLength > 255;
      uint8_t input[kSmMaxWrapped + 32];
      int32_t m = 0;
      input[m++] = apdu->cla;
      input[m++] = apdu->ins;
      input[m++] = apdu->p1;
      input[m++] = apdu->p2;
      if (extended) {
        input[m++] = 0;
        input[m++] = static_cast<uint8_t>(finalLength >> 8);
      }
      input[m++] = static_cast<uint8_t>(finalLength);
      std::memcpy(input + m, wrapped, n);
      m += n;
      std::memcpy(input + m, context->smChallenge, 8);
      m += 8;
      rc = kvjDes3Mac(keys->cmdMacKey, input, m, KV_PAD_ISO9797_M2, wrapped + n);
      kvZeroMemory(input, sizeof input);
      if (rc) goto done;
      n += 8;
    }
  }
  std::memcpy(apdu->buffer, wrapped, n);
  apdu->lc = n;
  apdu->outerTlv = nullptr;
  apdu->innerTlv = nullptr;
  apdu->le = -1;
done:
  kvZeroMemory(wrapped, sizeof wrapped);
  kvZeroMemory(iv, sizeof iv);
  return rc ? RC_GENERAL : 0;
}

int32_t kvjSmUnwrapResponse(TokenContext* context, const KvjSmKeys* keys, KvjApdu* apdu) {
  if (!context || !keys || !apdu) return RC_BAD_ARGUMENT;
  // le holds the received length here; clamping it to APDU_MAX_RESPONSE keeps the copies into
  // local buffers in range.
  int32_t length = apdu->le < 0 ? 0 : (apdu->le > APDU_MAX_RESPONSE ? APDU_MAX_RESPONSE : apdu->le);
  const uint8_t* data = apdu->buffer;
  int32_t rc = RC_GENERAL;
  int32_t covered = length;
  const uint8_t *v32 = nullptr, *v22 = nullptr;
  int32_t l32 = 0;
  // Walk the TLVs; with macResponse the MAC must be the last one and covers all before it.
  {
    int32_t i = 0;
    int32_t lastTag = -1, lastStart = 0, lastLength = 0, lastValue = 0;
    while (i < length) {
      // The parse is strict: a lone trailing byte, a cut-off length or a value running past the
      // end refuses the whole response. 32 FF 01 2C reads as header 4, len 300.
      if (length - i < 2) goto fail;
      int32_t header = 2, len = data[i + 1];
      if (len == 0xFF) {
        if (length - i < 4) goto fail;
        len = data[i + 2] << 8 | data[i + 3];
        header = 4;
      }
      if (len > length - i - header) goto fail;
      lastTag = data[i];
      lastStart = i;
      lastLength = len;
      lastValue = i + header;
      i += header + len;
    }
    if (keys->macResponse) {
      if (lastTag != 0x0D || lastLength != 8 || lastValue - lastStart != 2) goto fail;
      covered = lastStart;
      uint8_t input[APDU_MAX_RESPONSE + 16];
      std::memcpy(input, data, covered);
      std::memcpy(input + covered, context->smNonce, 8);
      // 90 00 can be fixed because kvjTransmit unwraps only answers with status 0x9000; 0D 08 is
      // the MAC's own header, which lies outside covered.
      const uint8_t tail[4] = {0x90, 0x00, 0x0D, 0x08};
      std::memcpy(input + covered + 8, tail, 4);
      uint8_t mac[8];
      int32_t mrc = kvjDes3Mac(keys->respMacKey, input, covered + 12, KV_PAD_ISO9797_M2, mac);
      kvZeroMemory(input, covered + 12);
      if (mrc || !ctEqual(mac, data + lastValue, 8)) goto fail;
    }
  }
  // 32 and 22 only from the covered bytes.
  {
    KvjApdu view;
    view.le = covered;
    std::memcpy(view.buffer, data, covered);
    const uint8_t* v = nullptr;
    int32_t l = 0;
    if (kvjApduFindTag(&view, 0x32, 0, &v, &l)) {
      // The hit points into view, which ends with this block, so its offset is carried over to the
      // APDU buffer.
      v32 = data + (v - view.buffer);
      l32 = l;
    }
    if (kvjApduFindTag(&view, 0x22, 8, &v, &l)) v22 = data + (v - view.buffer);
    kvZeroMemory(view.buffer, covered);
  }
  if (!v32) {
    l32 = 0;
  } else if (l32 && keys->decryptResponse) {
    // Encrypted data needs the IV from tag 0x22 and whole 8-byte blocks. An empty 0x32 doesn't
    // come here and yields an empty body.
    if (!v22 || l32 % 8) goto fail;
    uint8_t iv[8];
    std::memcpy(iv, v22, 8);
    uint8_t plain[APDU_MAX_RESPONSE];
    int32_t plainLength = l32;
    int32_t drc = kvjDes3Cbc(KV_CRYPTO_DECRYPT, keys->decKey, iv, v32, l32, KV_PAD_ISO9797_M2, plain, &plainLength);
    if (drc || plainLength < 0 || plainLength > l32) {
      kvZeroMemory(plain, sizeof plain);
      goto fail;
    }
    std::memmove(apdu->buffer, plain, plainLength);
    kvZeroMemory(plain, sizeof plain);
    kvZeroMemory(apdu->buffer + plainLength, APDU_BUFFER_SIZE - plainLength);
    apdu->le = plainLength;
    return 0;
  }
  if (l32) std::memmove(apdu->buffer, v32, l32);
  kvZeroMemory(apdu->buffer + l32, APDU_BUFFER_SIZE - l32);
  apdu->le = l32;
  return 0;
fail:
  // After a refusal the caller finds a zeroed buffer and length 0, with no part of the refused
  // data.
  kvZeroMemory(apdu->buffer, APDU_BUFFER_SIZE);
  apdu->le = 0;
  return rc;
}

// ---- the exchange -------------------------------------------------------------------------------

int32_t kvjTransmit(TokenContext* context, const KvjSmKeys* smKeys, KvjApdu* apdu) {
  if (!context || !apdu) return RC_BAD_ARGUMENT;
  // Taken before wrapping, so a dry run and a real run count the same bytes for the same command.
  int32_t lc = apdu->lc;
  KvjProgressCallback callback = context->progressCallback;
  int32_t rc = 0;
  // A dry run sends nothing: it returns success with a zeroed response area and only moves the
  // counters.
  if (context->probe) {
    std::memset(apdu->buffer, 0, APDU_MAX_RESPONSE);
    goto out;
  }
  if (callback && context->probeTotal) {
    // 100 of 400 bytes gives 25. A non-zero return from the callback stops the command and becomes
    // its result.
    int64_t percent = static_cast<int64_t>(context->probeBytes) * 100 / context->probeTotal;
    if (percent > 100) percent = 100;
    rc = callback(context->progressContext, static_cast<int32_t>(percent), apdu);
    if (rc) goto out;
  }
  if (!context->kvjSelected) {
    // Keeps the helper commands below from reporting progress; the code at out restores the
    // callback on every path.
    context->progressCallback = nullptr;
    // A read that succeeds shows the applet is already selected, so selection is skipped. A
    // missing card ends the call; any other failure leads to a selection.
    rc = kvj_GET_VOLATILE_DATA(context, nullptr, nullptr);
    if (rc == RC_CARD_REMOVED || rc == RC_NO_CARD) goto out;
    if (rc) {
      rc = kvj_SELECT_APPLET(context);
      if (rc) goto out;
    } else {
      context->kvjSelected = 1;
    }
  }
  // Wrapping comes after selection, as it may itself fetch a challenge from the card.
  if (smKeys) {
    rc = kvjSmWrapCommand(context, smKeys, apdu);
    if (rc) goto out;
  }
  rc = apduTransmit(context, apdu);
  if (rc) {
    // The card may have gone and come back powered afresh: nothing selected on it is known any more,
    // so the next command selects again instead of landing in whatever the card selects at power-up.
    context->kvjSelected = 0;
    context->currentPath.length = -1;
    goto out;
  }
  if (smKeys && apdu->sw == 0x9000) {
    rc = kvjSmUnwrapResponse(context, smKeys, apdu);
    if (rc) {
      void* log = logEnterFunction("javaApplet", "kvjTransmit", LOG_CAT_DEFAULT);
      logEnterFunctionExecute(log);
      logOutput(log, "secure messaging response refused");
      logLeaveFunction(log, rc);
      goto out;
    }
  }
  rc = kvjMapStatusWord(apdu->sw);
  // 0x6988 isn't in the table, so rc is RC_GENERAL here; this branch only adds a log entry.
  if (apdu->sw == 0x6988) {
    void* log = logEnterFunction("javaApplet", "kvjTransmit", LOG_CAT_DEFAULT);
    logEnterFunctionExecute(log);
    logOutput(log, "secure messaging rejected by the card");
    logLeaveFunction(log, rc);
  }
out:
  context->progressCallback = callback;
  context->probeBytes += lc + 9;
  context->probeCommands++;
  return rc;
}

// ---- performance reports ------------------------------------------------------------------------

void kvjReportPerformance(TokenContext* context, uint32_t kind, uint32_t mechanism, uint32_t keyType, uint32_t bits,
                          int64_t startTick, int32_t flag) {
  if (!context || !context->perfCallback || context->probe) return;
  // Read before the version lookup below, so that the lookup doesn't count towards the measured
  // time.
  int64_t now = toolTickMs();
  if (!context->versionRead) {
    context->appletVersion = 0;
    context->osRelease = 0;
    if (context->versionReader) context->versionReader(context, &context->appletVersion, &context->osRelease);
    // Set even without a reader, in which case both versions stay zero and later reports skip the
    // lookup.
    context->versionRead = 1;
  }
  context->perfCallback(kind, mechanism, keyType, bits, static_cast<uint64_t>(now - startTick), 2,
                        &context->appletVersion, &context->osRelease, context->slot.readerSlot == 0 ? 1 : 0,
                        flag ? 1 : 0);
}
