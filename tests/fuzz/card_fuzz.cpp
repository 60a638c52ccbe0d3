// Fuzz target: both applets' command sets behind a hostile card. The slot driver answers every command
// from the input, raw or wrapped under valid secure messaging with the session keys the harness put in
// the token context, so that the parsing past both MAC checks is reached; outputs go to heap buffers of
// exactly the size the routine is told, so that an overrun is seen by the sanitizers.
//
// Input (every read past the end gives zeros; the answers run dry as a removed card):
//   flags   1 byte: 01 main applet selected, 02 companion channel open, 04 counter starts at FF..FF xx,
//           08 main applet key set handed to the routines that take one, 10 challenge and nonce still
//           valid (no GET CHALLENGE inside the wrap), 20 dry run, 40 progress callback (80: it cancels)
//   sm      1 byte: main applet switches 01 encryptCommand, 02 decryptResponse, 04 macCommand,
//           08 macResponse
//   ssc     1 byte: last byte of the companion counter
//   then up to kMaxOps times: op (1 byte, the routine), its arguments (routine by routine below), and
//   whatever answers the card gives while the routine runs, each a record:
//     kind byte k, k % 8:
//       0 raw       len(2) bytes: data and status word as sent (k & 0x80: sticky, as for 2)
//       1 claimed   len(1) bytes claimed(2): the bytes, a response length of claimed (| 0x10000 for k & 0x80)
//       2 status    sw(2); with k & 0x80 the card answers so to every command from then on
//       3 main SM   len(2) plain [iv(8) when k & 0x08] [xlen(1) x when k & 0x40] [sw(2) when k & 0x80]:
//                   32 plain (encrypted under decKey when k & 0x08, with 22 08 iv before 32 when k & 0x10),
//                   0D 08 MAC over the nonce (left out when k & 0x20), status 9000 unless given
//       4 ISO SM    len(2) plain inner(2) outer(2): [87 L 01 C] 99 02 inner 8E 08 MAC, outer status;
//                   k & 0x08 makes 87 even for no data, k & 0x10 uses inner as outer
//       5 ISO joined len(2) plain inner(2) piece(1): one wrapped answer cut into pieces of `piece`
//                   bytes (0: 256) joined by 61xx; the GET RESPONSE commands take the rest
//       6 failure   code(1): a failure of the driver
//       7 short     len(1) bytes sw(2) (k & 0x80: sticky, as for 2)
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../support/fixture.h"
#include "../unit/applet/mvk_sm_oracle.h"
#include "applet/kvj.h"
#include "applet/mvk_cmd.h"
#include "applet/mvk_iso.h"
#include "tool/services.h"
#include "tool/tool.h"

namespace {

using mvktest::Bytes;
using mvktest::cat;

constexpr int kMaxOps = 16;
// More exchanges than any one routine needs, even against a card that trickles one byte per GET
// RESPONSE (a companion command of at most 2039 bytes in 9 pieces, each answered by at most 2048 such
// rounds): a routine that goes on is a host that keeps asking a card that repeats itself, and would
// never stop. Past the budget of a whole input the card counts as removed.
constexpr int kMaxRoutineExchanges = 50000;
constexpr int kMaxInputExchanges = 100000;
// The companion transfers are kept within that: at most 2000 bytes.
constexpr int32_t kMaxMvkTransfer = 2000;

// ---- input ----------------------------------------------------------------------------------------

struct Reader {
  const uint8_t* p = nullptr;
  size_t n = 0;
  bool empty() const { return n == 0; }
  uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() {
    uint16_t high = u8();
    return static_cast<uint16_t>(high << 8 | u8());
  }
  Bytes bytes(size_t count) {
    if (count > n) count = n;
    Bytes b(p, p + count);
    p += count;
    n -= count;
    return b;
  }
  // Exactly `count` bytes, the missing ones zero.
  Bytes fixed(size_t count) {
    Bytes b = bytes(count);
    b.resize(count, 0);
    return b;
  }
};

// A heap block of exactly `size` bytes (at least one allocated), freed at the end of its scope.
struct Exact {
  uint8_t* p;
  explicit Exact(size_t size) : p(static_cast<uint8_t*>(std::malloc(size ? size : 1))) {
    if (size) std::memset(p, 0xA5, size);
  }
  Exact(const Bytes& from) : Exact(from.size()) {
    if (!from.empty()) std::memcpy(p, from.data(), from.size());
  }
  ~Exact() { std::free(p); }
  Exact(const Exact&) = delete;
  Exact& operator=(const Exact&) = delete;
};

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "card_fuzz: %s\n", what);
  std::abort();
}

// ---- the card ---------------------------------------------------------------------------------------

// The main applet's key set of every run (switches from the input).
KvjSmKeys fixedKeys() {
  KvjSmKeys k{};
  for (int i = 0; i < 24; ++i) {
    k.encKey[i] = static_cast<uint8_t>(0x10 + i);
    k.decKey[i] = static_cast<uint8_t>(0x30 + i);
    k.cmdMacKey[i] = static_cast<uint8_t>(0x50 + i);
    k.respMacKey[i] = static_cast<uint8_t>(0x70 + i);
  }
  return k;
}

struct Run {
  Reader in;
  TokenContext context;
  KvjSmKeys keys;
  // The rest of a joined companion answer, handed out to GET RESPONSE.
  Bytes pending;
  size_t piece = 0;
  uint16_t finalSw = 0x9000;
  // The answer of a card that has begun to repeat itself.
  Bytes sticky;
  int routineExchanges = 0;
  int inputExchanges = 0;
};
Run* g_run = nullptr;
// CARD_FUZZ_TRACE=1 prints every exchange and every routine's result (to write seeds by hand).
bool g_trace = false;

void trace(const char* what, const uint8_t* p, size_t n) {
  std::fprintf(stderr, "%s", what);
  for (size_t i = 0; i < n; ++i) std::fprintf(stderr, "%02X", p[i]);
  std::fprintf(stderr, "\n");
}

// A well-formed command APDU: case 1 to 4, short or extended, its length as encoded.
bool wellFormed(const uint8_t* c, uint32_t n) {
  if (n < 4) return false;
  if (n <= 5) return true;
  if (c[4] != 0) {
    uint32_t lc = c[4];
    return n == 5 + lc || n == 6 + lc;
  }
  if (n == 7) return true;  // case 2 extended
  uint32_t lc = static_cast<uint32_t>(c[5] << 8 | c[6]);
  return lc != 0 && (n == 7 + lc || n == 9 + lc);
}

// 3DES-CBC under a 24-byte key and an IV, no padding (the input is whole blocks).
Bytes des3CbcIv(const uint8_t key[24], const uint8_t iv[8], Bytes data) {
  for (int i = 0; i < 8 && i < static_cast<int>(data.size()); ++i) data[static_cast<size_t>(i)] ^= iv[i];
  return mvktest::des3(key, true, true, data);
}

// The main applet's answer under secure messaging.
Bytes mainSmAnswer(Run& run, uint8_t kind) {
  Reader& in = run.in;
  Bytes plain = in.bytes(in.u16());
  bool encrypt = kind & 0x08;
  Bytes iv = encrypt ? in.fixed(8) : Bytes();
  Bytes extra;
  if (kind & 0x40) extra = in.bytes(in.u8());
  uint16_t sw = (kind & 0x80) ? in.u16() : 0x9000;
  if (plain.size() > 1990) plain.resize(1990);
  Bytes value = plain;
  if (encrypt) {
    mvktest::pad2(value);
    value = des3CbcIv(run.keys.decKey, iv.data(), value);
  }
  Bytes body = extra;
  Bytes ivTlv = encrypt ? cat(Bytes{0x22, 0x08}, iv) : Bytes();
  if (kind & 0x10) body = cat(body, ivTlv);
  Bytes head{0x32};
  if (value.size() >= 255) {
    head.push_back(0xFF);
    head.push_back(static_cast<uint8_t>(value.size() >> 8));
  }
  head.push_back(static_cast<uint8_t>(value.size()));
  body = cat(body, cat(head, value));
  if (!(kind & 0x10)) body = cat(body, ivTlv);
  if (!(kind & 0x20)) {
    // CBC-MAC under respMacKey over the data, the nonce of the command, 90 00 0D 08; padding 2.
    Bytes input = cat(body, Bytes(run.context.smNonce, run.context.smNonce + 8));
    input = cat(input, Bytes{0x90, 0x00, 0x0D, 0x08});
    mvktest::pad2(input);
    Bytes chain = mvktest::des3(run.keys.respMacKey, true, true, input);
    body = cat(body, cat(Bytes{0x0D, 0x08}, Bytes(chain.end() - 8, chain.end())));
  }
  return cat(body, Bytes{static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)});
}

// `[87 L 01 C] 99 02 inner 8E 08 MAC` under the context's companion keys and its counter + 1.
Bytes isoWrapped(Run& run, const Bytes& plain, uint16_t inner, bool cryptogramAlways) {
  TokenContext& c = run.context;
  Bytes body;
  if (!plain.empty() || cryptogramAlways) {
    Bytes p = plain;
    mvktest::pad2(p);
    body = mvktest::tlv(0x87, cat(Bytes{0x01}, mvktest::cbc2(c.mvkSmEncKey, true, p)));
  }
  body = cat(body, Bytes{0x99, 0x02, static_cast<uint8_t>(inner >> 8), static_cast<uint8_t>(inner)});
  uint8_t ssc[8];
  std::memcpy(ssc, c.mvkSmSsc, 8);
  mvktest::incSsc(ssc);
  Bytes mac = mvktest::retailMac(c.mvkSmMacKey, cat(Bytes(ssc, ssc + 8), body));
  return cat(body, cat(Bytes{0x8E, 0x08}, mac));
}

// The next piece of a joined answer with 61xx, or the last one with its final status.
Bytes nextPiece(Run& run) {
  size_t n = run.pending.size() < run.piece ? run.pending.size() : run.piece;
  Bytes out(run.pending.begin(), run.pending.begin() + static_cast<long>(n));
  run.pending.erase(run.pending.begin(), run.pending.begin() + static_cast<long>(n));
  size_t left = run.pending.size();
  if (left) {
    out.push_back(0x61);
    out.push_back(static_cast<uint8_t>(left >= 256 ? 0 : left));
  } else {
    out.push_back(static_cast<uint8_t>(run.finalSw >> 8));
    out.push_back(static_cast<uint8_t>(run.finalSw));
  }
  return out;
}

uint32_t driverFailure(uint8_t code) {
  static const uint32_t codes[] = {SLOT_RC_GENERAL, SLOT_RC_CARD_REMOVED, SLOT_RC_BAD_LENGTH,
                                   static_cast<uint32_t>(SCARD_W_REMOVED_CARD),
                                   static_cast<uint32_t>(SCARD_E_NO_SMARTCARD), 0x80100017u /* reader gone */};
  return codes[code % (sizeof codes / sizeof codes[0])];
}

uint32_t cardApdu(TokenSlot*, const uint8_t* command, uint32_t commandLength, uint8_t* response,
                  uint32_t* responseLength) {
  Run& run = *g_run;
  if (!command || !response || !responseLength) broken("null argument to the driver");
  const uint32_t capacity = *responseLength;
  // The command is read from a copy of exactly its length (the response may overlap it).
  Exact cmd(Bytes(command, command + commandLength));
  if (g_trace) trace("  > ", cmd.p, commandLength);
  if (!wellFormed(cmd.p, commandLength)) broken("malformed command APDU");
  const uint8_t ins = cmd.p[1];

  if (++run.routineExchanges > kMaxRoutineExchanges) broken("the host keeps asking a card that repeats itself");
  if (++run.inputExchanges > kMaxInputExchanges) return SLOT_RC_CARD_REMOVED;

  Bytes answer;
  uint32_t claimed = 0;
  bool claim = false;
  if (!run.sticky.empty()) {
    answer = run.sticky;
  } else if (ins == 0xC0 && !run.pending.empty()) {
    answer = nextPiece(run);
  } else {
    run.pending.clear();
    Reader& in = run.in;
    if (in.empty()) {
      if (g_trace) std::fprintf(stderr, "  < (no more answers)\n");
      return SLOT_RC_CARD_REMOVED;
    }
    uint8_t kind = in.u8();
    switch (kind % 8) {
      case 0:
        answer = in.bytes(in.u16());
        if (kind & 0x80) run.sticky = answer;
        break;
      case 1:
        answer = in.bytes(in.u8());
        claimed = in.u16() | ((kind & 0x80) ? 0x10000u : 0u);
        claim = true;
        break;
      case 2:
        answer = in.fixed(2);
        if (kind & 0x80) run.sticky = answer;
        break;
      case 3:
        answer = mainSmAnswer(run, kind);
        break;
      case 4: {
        Bytes plain = in.bytes(in.u16());
        uint16_t inner = in.u16();
        uint16_t outer = in.u16();
        if (kind & 0x10) outer = inner;
        if (plain.size() > 2000) plain.resize(2000);
        answer = cat(isoWrapped(run, plain, inner, kind & 0x08),
                     Bytes{static_cast<uint8_t>(outer >> 8), static_cast<uint8_t>(outer)});
        break;
      }
      case 5: {
        Bytes plain = in.bytes(in.u16());
        uint16_t inner = in.u16();
        uint8_t piece = in.u8();
        if (plain.size() > 2000) plain.resize(2000);
        run.pending = isoWrapped(run, plain, inner, kind & 0x08);
        run.piece = piece ? piece : 256;
        run.finalSw = (kind & 0x10) ? inner : 0x9000;
        answer = nextPiece(run);
        break;
      }
      case 6:
        return driverFailure(in.u8());
      default: {
        answer = in.bytes(in.u8());
        Bytes sw = in.fixed(2);
        answer = cat(answer, sw);
        if (kind & 0x80) run.sticky = answer;
        break;
      }
    }
  }
  // A driver may write its whole capacity: a capacity larger than the buffer shows as an overrun.
  std::memset(response, 0x5A, capacity);
  uint32_t written = answer.size() < capacity ? static_cast<uint32_t>(answer.size()) : capacity;
  if (written) std::memcpy(response, answer.data(), written);
  *responseLength = claim ? claimed : static_cast<uint32_t>(answer.size());
  if (g_trace) trace("  < ", answer.data(), answer.size());
  return 0;
}

SlotDriver* cardDriver() {
  static SlotDriver driver = [] {
    SlotDriver d;
    std::memset(&d, 0, sizeof d);
    d.name = "hostile";
    d.apdu = &cardApdu;
    return d;
  }();
  return &driver;
}

int32_t progress(void* context, int32_t, const KvjApdu*) { return *static_cast<int32_t*>(context); }
void perf(uint32_t, uint32_t, uint32_t, uint32_t, uint64_t, int32_t, const uint16_t* a, const uint16_t* b, int32_t,
          int32_t) {
  if (!a || !b) broken("performance report without its version words");
}
void version(TokenContext*, uint16_t* a, uint16_t* b) {
  *a = 0x0102;
  *b = 0x0304;
}

// ---- the routines -----------------------------------------------------------------------------------

struct Op {
  Run& run;
  Reader& in;
  TokenContext* c;
  const KvjSmKeys* sm;  // the key set handed to the routines that take one, or null
};

// A length as a caller may pass it: mostly sensible, sometimes negative or large.
int32_t lengthArg(Reader& in, int32_t sensible) {
  uint8_t how = in.u8();
  switch (how % 4) {
    case 0:
      return static_cast<int16_t>(in.u16());
    case 1:
      return sensible;
    default:
      return in.u16() % (sensible + 1);
  }
}
size_t sizeFor(int32_t length) { return length > 0 ? static_cast<size_t>(length) : 0; }

// An access list (8 bytes) or SM descriptor (16 bytes), or null.
struct Optional {
  Bytes bytes;
  bool present;
  Optional(Reader& in, size_t n) : bytes(in.fixed(n)), present(in.u8() & 1) {}
  const uint8_t* get() const { return present ? bytes.data() : nullptr; }
};

struct Path {
  std::vector<uint16_t> ids;
  int32_t count;
  explicit Path(Reader& in) {
    count = in.u8() % (SCARD_MAXPATH + 2);
    for (int32_t i = 0; i < count; ++i) ids.push_back(in.u16());
  }
};

int32_t kvjOps(Op& o, uint8_t which) {
  Reader& in = o.in;
  TokenContext* c = o.c;
  int32_t rc = 0;
  switch (which) {
    case 0:
      rc = kvj_SELECT_APPLET(c);
      break;
    case 1:
    case 2: {
      int32_t cap = lengthArg(in, 2048);
      Exact out(sizeFor(cap));
      int32_t length = cap;
      uint8_t mode = in.u8();
      rc = which == 1 ? kvj_GET_DATA(c, mode, out.p, &length) : kvj_GET_VOLATILE_DATA(c, out.p, &length);
      if (rc == 0 && (length < 0 || length > cap)) broken("data longer than the buffer");
      break;
    }
    case 3:
      rc = kvj_GET_VOLATILE_DATA(c, nullptr, nullptr);
      break;
    case 4: {
      Exact data(in.fixed(16));
      rc = kvj_PUT_VOLATILE_DATA(c, data.p);
      break;
    }
    case 5: {
      int32_t length = lengthArg(in, 256);
      Exact out(sizeFor(length));
      rc = kvj_GET_CHALLENGE(c, in.u8() & 1, out.p, length);
      break;
    }
    case 6:
    case 7: {
      int32_t length = lengthArg(in, 300);
      Exact data(in.fixed(sizeFor(length)));
      if (which == 6)
        rc = kvj_EXTERNAL_AUTHENTICATE(c, in.u8(), data.p, length);
      else
        rc = kvj_VERIFY_PIN(c, data.p, length);
      break;
    }
    case 8:
      rc = kvj_RESET_SECURITY(c, in.u8());
      break;
    case 9: {
      Bytes raw = in.fixed(4);
      Bytes data = in.bytes(in.u8());
      if (!data.empty()) raw = cat(cat(raw, Bytes{static_cast<uint8_t>(data.size())}), data);
      Exact apdu(raw);
      rc = kvj_SEND_RAW_APDU(c, apdu.p, static_cast<int32_t>(raw.size()));
      break;
    }
    case 10: {
      Path path(in);
      Exact ids(path.ids.size() * 2);
      if (!path.ids.empty()) std::memcpy(ids.p, path.ids.data(), path.ids.size() * 2);
      bool withInfo = in.u8() & 1;
      auto* info = withInfo ? static_cast<KvjFileInfo*>(std::malloc(sizeof(KvjFileInfo))) : nullptr;
      rc = kvj_SELECT_FILE(c, path.count ? reinterpret_cast<uint16_t*>(ids.p) : nullptr, path.count, info);
      std::free(info);
      break;
    }
    case 11: {
      uint8_t type = in.u8();
      uint16_t id = in.u16(), size = in.u16();
      Exact ac(in.fixed(8));
      Optional smDesc(in, 16);
      int32_t length = lengthArg(in, 600);
      Exact data(in.fixed(sizeFor(length)));
      rc = kvj_CREATE_FILE(c, type, id, size, ac.p, smDesc.get(), data.p, length);
      break;
    }
    case 12:
      rc = kvj_DELETE_FILE(c, in.u16());
      break;
    case 13:
      rc = kvj_WIPE(c);
      break;
    case 14:
    case 15: {
      uint16_t offset = in.u16();
      int32_t length = lengthArg(in, which == 14 ? 2046 : 2000);
      Exact out(sizeFor(length));
      if (which == 14)
        rc = kvj_READ_BINARY(c, offset, out.p, length);
      else
        rc = kvj_READ(c, offset, out.p, length);
      break;
    }
    case 16:
    case 17: {
      uint16_t offset = in.u16();
      int32_t length = lengthArg(in, 2000);
      Exact data(in.fixed(sizeFor(length)));
      if (which == 16)
        rc = kvj_UPDATE_BINARY(c, offset, data.p, length);
      else
        rc = kvj_WRITE(c, offset, data.p, length);
      break;
    }
    case 18:
      rc = kvj_RESIZE_BINARY(c, in.u16());
      break;
    case 19: {
      uint16_t* list = nullptr;
      int32_t count = -1;
      rc = kvj_DIRECTORY(c, &list, &count);
      if (rc == 0 && (count < 0 || (count == 0) != (list == nullptr))) broken("directory list and count disagree");
      uint32_t sum = 0;
      for (int32_t i = 0; i < count; ++i) sum += list[i];  // every entry readable
      (void)sum;
      toolFree(list);
      break;
    }
    case 20: {
      Exact ac(in.fixed(8));
      rc = kvj_ADMIN_FILE(c, ac.p);
      break;
    }
    case 21:
      rc = kvj_DELETE_OBJECT(c, in.u8());
      break;
    case 22: {
      uint8_t id = in.u8();
      Optional ac(in, 8), smDesc(in, 16);
      rc = kvj_ADMIN_OBJECT(c, id, ac.get(), smDesc.get());
      break;
    }
    case 23: {
      uint8_t id = in.u8();
      Exact ac(in.fixed(8));
      Optional smDesc(in, 16);
      int32_t retry = in.u8();
      uint16_t ara = in.u16();
      Exact key(in.fixed(24));
      rc = kvj_CREATE_MAC3_TEST(c, o.sm, id, ac.p, smDesc.get(), retry, ara, key.p);
      break;
    }
    case 24: {
      Exact ac(in.fixed(8));
      int32_t length = lengthArg(in, 255);
      Exact pin(in.fixed(sizeFor(length)));
      rc = kvj_CREATE_PIN(c, ac.p, pin.p, length);
      break;
    }
    case 25: {
      uint8_t id = in.u8();
      int32_t alg = in.u8() % 6;
      int32_t inFlag = in.u8() & 1;
      Exact ac(in.fixed(8));
      Optional smDesc(in, 16);
      Exact key(in.fixed(24));
      rc = kvj_CREATE_SM_OBJECT(c, id, alg, inFlag, ac.p, smDesc.get(), key.p);
      break;
    }
    case 26: {
      Exact ac(in.fixed(8));
      Exact data(in.fixed(3));
      rc = kvj_CREATE_LOGICAL_TEST(c, ac.p, data.p);
      break;
    }
    case 27:
      rc = kvj_SET_USAGE_COUNTER(c, in.u16());
      break;
    case 28: {
      uint8_t id = in.u8(), tag = in.u8();
      int32_t length = lengthArg(in, 300);
      Exact data(in.fixed(sizeFor(length)));
      rc = kvj_SET_OBJECT_DATA(c, o.sm, id, tag, data.p, length);
      break;
    }
    case 29: {
      uint8_t id = in.u8();
      Exact data(in.fixed(24));
      rc = kvj_UNBLOCK_OBJECT(c, id, data.p);
      break;
    }
    case 30: {
      uint8_t id = in.u8();
      bool all = in.u8() & 1;
      int32_t v[6];
      rc = kvj_GET_RSA_KEY_INFO(c, id, &v[0], all ? &v[1] : nullptr, all ? &v[2] : nullptr, all ? &v[3] : nullptr,
                           all ? &v[4] : nullptr, all ? &v[5] : nullptr);
      break;
    }
    case 31: {
      int32_t alg = 0, size = 0;
      rc = kvj_GET_SECRET_KEY_INFO(c, &alg, &size);
      break;
    }
    case 32: {
      auto* info = static_cast<KvjPinInfo*>(std::malloc(sizeof(KvjPinInfo)));
      rc = kvj_GET_TEST_OBJECT_INFO(c, in.u8(), info);
      std::free(info);
      break;
    }
    case 33:
    case 34:
    case 35:
    case 36: {
      static const int32_t lengths[] = {128, 256, 512, 64};
      uint8_t pick = in.u8();
      int32_t keyLen = (pick & 0x80) ? lengthArg(in, 520) : lengths[pick % 4];
      int32_t inLength = which == 34 ? lengthArg(in, keyLen > 0 ? keyLen : 1) : (which == 36 ? 0 : keyLen);
      Exact input(in.fixed(sizeFor(inLength)));
      if (which == 35) {
        int32_t cap = lengthArg(in, keyLen > 0 ? keyLen : 1);
        Exact out(sizeFor(cap));
        int32_t length = cap;
        rc = kvj_RSA_EXEC_PKCS1_DECRYPT(c, o.sm, keyLen, input.p, out.p, &length);
        if (rc == 0 && (length < 0 || length > cap)) broken("plaintext longer than the buffer");
        break;
      }
      Exact out(sizeFor(keyLen));
      if (which == 33)
        rc = kvj_RSA_EXEC_RAW(c, o.sm, keyLen, input.p, out.p);
      else if (which == 34)
        rc = kvj_RSA_EXEC_PKCS1_SIGN(c, o.sm, keyLen, input.p, inLength, out.p);
      else
        rc = kvj_RSA_SIGN_FINAL(c, o.sm, keyLen, out.p);
      break;
    }
    case 37:
      rc = kvj_RSA_SIGN_INIT(c, o.sm, in.u8() & 1);
      break;
    case 38: {
      int32_t length = lengthArg(in, 300);
      Exact data(in.fixed(sizeFor(length)));
      rc = kvj_RSA_SIGN_UPDATE(c, o.sm, data.p, length);
      break;
    }
    case 39: {
      uint8_t id = in.u8(), how = in.u8();
      uint32_t e = 0;
      Exact modulus(256);
      rc = kvj_EXPORT_PUB_KEY(c, id, how & 1, (how & 2) ? &e : nullptr, (how & 4) ? modulus.p : nullptr);
      break;
    }
    case 40:
    case 41: {
      Exact ac(in.fixed(8));
      Optional smDesc(in, 16);
      auto* info = static_cast<KvjRsaKeyInfo*>(std::malloc(sizeof(KvjRsaKeyInfo)));
      Bytes fields = in.fixed(sizeof(KvjRsaKeyInfo));
      std::memcpy(info, fields.data(), sizeof(KvjRsaKeyInfo));
      if (which == 40)
        rc = kvj_GEN_RSA_KEY_PAIR(c, o.sm, ac.p, smDesc.get(), info);
      else
        rc = kvj_CREATE_RSA_KEY(c, o.sm, ac.p, smDesc.get(), in.u16(), info);
      std::free(info);
      break;
    }
    case 42:
    case 43: {
      Exact ac(in.fixed(8));
      Optional smDesc(in, 16);
      Path path(in);
      Exact ids(path.ids.size() * 2);
      if (!path.ids.empty()) std::memcpy(ids.p, path.ids.data(), path.ids.size() * 2);
      const uint16_t* curve = path.count ? reinterpret_cast<uint16_t*>(ids.p) : nullptr;
      int32_t noDerive = in.u8() & 1;
      if (which == 43) {
        rc = kvj_GEN_ECC_KEY_PAIR(c, o.sm, ac.p, smDesc.get(), in.u16(), curve, path.count, noDerive);
        break;
      }
      int32_t n = lengthArg(in, 66);
      Exact priv(in.fixed(sizeFor(n)));
      bool withQ = in.u8() & 1;
      Exact q(in.fixed(2 * sizeFor(n)));
      rc = kvj_CREATE_ECC_KEY(c, o.sm, ac.p, smDesc.get(), curve, path.count, priv.p, n, withQ ? q.p : nullptr, noDerive);
      break;
    }
    case 44: {
      int32_t cap = lengthArg(in, 133);
      Exact out(sizeFor(cap));
      int32_t length = cap;
      rc = kvj_EXPORT_ECC_PUB_KEY(c, out.p, &length);
      if (rc == 0 && (length < 0 || length > cap)) broken("point longer than the buffer");
      break;
    }
    case 45:
    case 46: {
      int32_t outLength = lengthArg(in, 132);
      int32_t inLength = lengthArg(in, which == 45 ? 66 : 132);
      Exact input(in.fixed(sizeFor(inLength)));
      Exact out(sizeFor(outLength));
      if (which == 45)
        rc = kvj_ECDSA(c, o.sm, input.p, inLength, out.p, outLength);
      else
        rc = kvj_ECDH(c, o.sm, input.p, inLength, out.p, outLength);
      break;
    }
    case 47: {
      Exact oldKey(in.fixed(48)), newKey(in.fixed(48)), iv(in.fixed(8)), challenge(in.fixed(8));
      rc = kvj_CHANGE_APPLET_KEY(c, oldKey.p, newKey.p, iv.p, challenge.p);
      break;
    }
    default: {
      Exact ac(in.fixed(8));
      Optional key(in, 24);
      Exact challenge(in.fixed(8));
      if (which == 48)
        rc = kvj_FORMAT(c, ac.p, key.get(), challenge.p);
      else
        rc = kvj_ERASE_FILES(c, key.get(), challenge.p);
      break;
    }
  }
  return rc;
}
constexpr uint8_t kKvjOps = 50;

int32_t mvkOps(Op& o, uint8_t which) {
  Reader& in = o.in;
  TokenContext* c = o.c;
  int32_t rc = 0;
  switch (which) {
    case 0:
      rc = mvk_SELECT_APPLET(c);
      break;
    case 1:
      rc = mvk_GENERATE_SM_KEY(c);
      break;
    case 2: {
      Exact value(256);
      rc = mvk_GET_SM_PUBLIC_KEY(c, value.p);
      break;
    }
    case 3: {
      Exact value(in.fixed(256));
      rc = mvk_OPEN_SM(c, value.p);
      break;
    }
    case 4:
      rc = mvk_CLOSE_SM(c);
      break;
    case 5: {
      Path path(in);
      Exact ids(path.ids.size() * 2);
      if (!path.ids.empty()) std::memcpy(ids.p, path.ids.data(), path.ids.size() * 2);
      bool withInfo = in.u8() & 1;
      auto* info = withInfo ? static_cast<MvkFileInfo*>(std::malloc(sizeof(MvkFileInfo))) : nullptr;
      rc = mvk_SELECT_FILE(c, path.count ? reinterpret_cast<uint16_t*>(ids.p) : nullptr, path.count, info);
      std::free(info);
      break;
    }
    case 6:
    case 7: {
      int32_t offset = static_cast<int16_t>(in.u16());
      int32_t length = lengthArg(in, which == 6 ? 256 : 1000);
      if (length > kMaxMvkTransfer) length = kMaxMvkTransfer;
      Exact out(sizeFor(length));
      if (which == 6)
        rc = mvk_READ_BINARY(c, offset, out.p, length);
      else
        rc = mvk_READ(c, offset, out.p, length);
      break;
    }
    case 8:
    case 9: {
      int32_t offset = static_cast<int16_t>(in.u16());
      int32_t length = lengthArg(in, 600);
      if (length > kMaxMvkTransfer) length = kMaxMvkTransfer;
      Exact data(in.fixed(sizeFor(length)));
      if (which == 8)
        rc = mvk_UPDATE_BINARY(c, offset, data.p, length);
      else
        rc = mvk_WRITE(c, offset, data.p, length);
      break;
    }
    case 10:
      rc = mvk_DELETE_FILE(c);
      break;
    case 11:
      rc = mvk_DELETE_DIR(c);
      break;
    case 12:
      rc = mvk_ACTIVATE_FILE(c);
      break;
    case 13:
      rc = mvk_DEACTIVATE_FILE(c);
      break;
    case 14: {
      uint16_t id = in.u16(), size = in.u16();
      Exact ac(in.fixed(8));
      rc = mvk_CREATE_FILE(c, id, size, ac.p);
      break;
    }
    case 15: {
      uint16_t id = in.u16();
      Exact ac(in.fixed(12));
      rc = mvk_CREATE_DIR(c, id, ac.p);
      break;
    }
    case 16: {
      uint16_t id = in.u16();
      uint8_t n = in.u8() % 17;
      Exact block(in.fixed(16)), ac(in.fixed(14));
      rc = mvk_CREATE_PIN(c, id, 0, n, block.p, ac.p);
      break;
    }
    case 17: {
      uint16_t id = in.u16();
      int32_t length = lengthArg(in, 200);
      Exact rule(in.fixed(sizeFor(length)));
      Exact ac(in.fixed(14));
      rc = mvk_CREATE_LOGICAL(c, id, rule.p, length, ac.p);
      break;
    }
    case 18: {
      Exact ac(in.fixed(14));
      rc = mvk_CREATE_RSA_KEY(c, 0, ac.p, static_cast<int16_t>(in.u16()));
      break;
    }
    case 19:
    case 20: {
      uint8_t id = in.u8() & 0x7F;
      Exact block(in.fixed(16));
      if (which == 19)
        rc = mvk_VERIFY(c, id, block.p);
      else
        rc = mvk_CHANGE_PIN(c, id, block.p);
      break;
    }
    case 21:
      rc = mvk_UNLOCK(c, in.u8());
      break;
    case 22: {
      auto* key = static_cast<KvRsaKey*>(std::malloc(sizeof(KvRsaKey)));
      Bytes fields = in.fixed(sizeof(KvRsaKey) - 2);
      std::memcpy(reinterpret_cast<uint8_t*>(key) + 2, fields.data(), fields.size());
      key->bits = (in.u8() & 1) ? 2048 : 1024;
      rc = mvk_CHANGE_RSA_KEY(c, 0, key);
      std::free(key);
      break;
    }
    case 23: {
      int32_t bits = in.u16();
      uint32_t high = in.u16();
      rc = mvk_GENERATE_KEY_PAIR(c, 0, bits, high << 16 | in.u16());
      break;
    }
    case 24: {
      uint8_t id = in.u8() & 0x7F;
      uint32_t e = 0;
      int32_t bits = 0;
      Exact modulus(256);
      rc = mvk_GET_RSA_PUBLIC_KEY(c, id, &e, modulus.p, &bits);
      break;
    }
    case 25: {
      int32_t length = lengthArg(in, 245);
      Exact input(in.fixed(sizeFor(length)));
      Exact signature(256);
      rc = mvk_RSA_SIGN(c, length, input.p, signature.p);
      break;
    }
    default: {
      // One command of any length through the chained exchange, wrapped or not.
      KvjApdu apdu;
      Bytes head = in.fixed(4);
      apduInit(&apdu, head[0], head[1], head[2], head[3], static_cast<int16_t>(in.u16()) % 300);
      Bytes data = in.bytes(in.u16() % APDU_MAX_DATA);
      apduAppend(&apdu, data.data(), static_cast<int32_t>(data.size()));
      rc = isoTransmitChained(c, &apdu, in.u8() & 1);
      if (rc == 0 && (apdu.le < 0 || apdu.le > APDU_MAX_RESPONSE)) broken("answer length outside the record");
      break;
    }
  }
  return rc;
}
constexpr uint8_t kMvkOps = 27;
// The routines whose commands go wrapped while the companion channel is open.
bool mvkSecure(uint8_t which) { return which == 19 || which == 20 || which == 22 || which == 25; }

std::string g_folderPath;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A private temporary folder and machine hive, as the unit tests have; the library attached as a host
  // process attaches it, without its fault handlers (the sanitizers report faults).
  static kovratest::TempFolder folder("kovra-fuzz");
  g_folderPath = folder.path();
  std::string temp = folder.file("temp");
  std::string hive = folder.file("machine.reg");
  kovratest::writeHiveBody(hive, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvanta\\Authentication\\Nexo\\General]\r\n"
                                 "\"TempDir\"=\"" + temp + "\"\r\n");
  kovratest::writeHiveBody(folder.file("user.reg"), "");
  setenv("KOVRA_MACHINE_HIVE", hive.c_str(), 1);
  setenv("KOVRA_USER_HIVE", folder.file("user.reg").c_str(), 1);
  g_trace = std::getenv("CARD_FUZZ_TRACE") != nullptr;
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  toolRestoreFaultHandling();
  static const uint8_t adminKey[24] = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B,
                                       0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57};
  kvjSetDefaultAdminKey(adminKey);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto* run = new Run;
  g_run = run;
  run->in.p = data;
  run->in.n = size;
  Reader& in = run->in;
  TokenContext& c = run->context;
  std::memset(&c, 0, sizeof c);
  c.driver = cardDriver();
  c.currentPath.length = -1;
  c.slot.readerSlot = 1;

  uint8_t flags = in.u8();
  uint8_t switches = in.u8();
  uint8_t sscLow = in.u8();
  run->keys = fixedKeys();
  run->keys.encryptCommand = switches & 1;
  run->keys.decryptResponse = (switches >> 1) & 1;
  run->keys.macCommand = (switches >> 2) & 1;
  run->keys.macResponse = (switches >> 3) & 1;
  c.kvjSelected = flags & 0x01;
  if (flags & 0x02) {
    for (int i = 0; i < 16; ++i) {
      c.mvkSmEncKey[i] = static_cast<uint8_t>(0x90 + i);
      c.mvkSmMacKey[i] = static_cast<uint8_t>(0xB0 + i);
    }
    std::memset(c.mvkSmSsc, (flags & 0x04) ? 0xFF : 0x00, 7);
    c.mvkSmSsc[7] = sscLow;
    c.mvkSmOpen = 1;
    c.mvkSelected = 1;
  }
  if (flags & 0x10) {
    for (int i = 0; i < 8; ++i) {
      c.smChallenge[i] = static_cast<uint8_t>(0xC0 + i);
      c.smNonce[i] = static_cast<uint8_t>(0xD0 + i);
    }
    c.smChallengeUses = 255;
    c.smNonceUses = 255;
  }
  c.probe = (flags & 0x20) ? 1 : 0;
  int32_t progressAnswer = (flags & 0x80) ? static_cast<int32_t>(0xFFFF0002u) : 0;
  if (flags & 0x40) {
    c.progressCallback = &progress;
    c.progressContext = &progressAnswer;
    c.probeTotal = 1000;
  }
  c.perfCallback = &perf;
  c.versionReader = &version;

  Op op{*run, in, &c, (flags & 0x08) ? &run->keys : nullptr};
  for (int i = 0; i < kMaxOps && !in.empty(); ++i) {
    uint8_t which = static_cast<uint8_t>(in.u8() % (kKvjOps + kMvkOps));
    run->routineExchanges = 0;
    if (which < kKvjOps) {
      int32_t rc = kvjOps(op, which);
      if (g_trace) std::fprintf(stderr, "main applet routine %u: %08X\n", which, static_cast<uint32_t>(rc));
    } else {
      which = static_cast<uint8_t>(which - kKvjOps);
      bool wasOpen = c.mvkSmOpen != 0;
      int32_t rc = mvkOps(op, which);
      if (g_trace) std::fprintf(stderr, "companion routine %u: %08X\n", which, static_cast<uint32_t>(rc));
      // A refused answer under secure messaging ends the channel.
      if (rc == MVK_RC_SM_FAILURE && wasOpen && mvkSecure(which) && !c.probe && c.mvkSmOpen)
        broken("secure-messaging failure left the channel open");
    }
    // A closed channel holds no keys.
    if (!c.mvkSmOpen) {
      uint8_t any = 0;
      for (int k = 0; k < 16; ++k) any |= c.mvkSmEncKey[k] | c.mvkSmMacKey[k];
      for (int k = 0; k < 8; ++k) any |= c.mvkSmSsc[k];
      if (any) broken("closed channel kept its keys");
    }
    run->pending.clear();
  }
  toolFree(c.recordedApdu);
  g_run = nullptr;
  delete run;
  return 0;
}
