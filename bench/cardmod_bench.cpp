// The card module's entries on copies of the card-module fixtures, per entry the host's time (monotonic)
// and the APDUs it cost, all and by header, cold and warm. No thresholds. Two front ends:
// - in process: the entries linked in, on the in-process simulated token (a host process's context is a
//   token and a context record of its own, acquired by the state update CardAcquireContext runs);
// - through pcscd (when run under scripts/with-pcscd): libkovramd.so loaded as a host loads it, on
//   kovra-vcard cards this program starts on kovra0, the APDUs read from the card's log:
//     scripts/with-pcscd --card kovra0= -- <build>/bench/cardmod_bench
// Cards: "bench" (acquisitions, cardid, cardcf, cmapfile, enumeration, a 1500-byte file), "f5" (user
// login, an msroots of no root, administrator response, user PIN change, unblock), "f5-pki" (first and
// later acquisition, container 0's information cold and warm, the map's files, an msroots of 2 roots, a
// kxc file, certificate and msroots writes), "f5-40" (first and later acquisition) and the format's
// "plain" (every card property, EC containers made by generation and import, their
// information, an ECDSA signature, an agreement per curve and a derivation; RSA containers made by 1024-
// and 2048-bit generation and a 2048-bit import, PKCS#1 and PSS signatures, a decryption, the deletions).
//   KOVRA_MD_LIB: the library loaded through pcscd (default: the build's).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../tests/e2e/shared/card_restart.h"
#include "../tests/integration/minidriver/ecc_harness.h"
#include "apdu_count.h"
#include "inproc.h"
#include "kovra/cardmod.h"
#include "mdhost.h"
#include "minidriver/cm_internal.h"
#include "pkcs11/handle.h"
#include "pkcs11/token.h"
#include "tool/protmem.h"
#include "tool/tool.h"

namespace {
const char* env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : fallback;
}

std::string g_folder;  // this run's folder: the module's temporary folder and the cards' copies
std::string temporaryFolder() { return g_folder + "/temp"; }

// A value of a fixture's manifest ("admin-key" ...), empty when there is none.
std::string manifestValue(const std::string& fixture, const std::string& key) {
  std::ifstream in(std::string(KOVRA_CARDMOD_FIXTURES) + "/" + fixture + ".manifest");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

bool parseKey(const std::string& text, uint8_t key[24]) {
  if (text.size() != 48) return false;
  for (int i = 0; i < 24; ++i) {
    unsigned v = 0;
    if (std::sscanf(text.c_str() + 2 * i, "%2x", &v) != 1) return false;
    key[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// The commands of a card log ("N MS COMMAND RESPONSE" per exchange; events and escapes left out).
benchcount::Counts logCounts(const std::string& path) {
  benchcount::Counts counts;
  std::ifstream in(path);
  std::string number, ms, command;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '-' || line[0] == 'E') continue;
    const size_t a = line.find(' '), b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos || line.size() < b + 5) continue;
    unsigned cla = 0, ins = 0;
    if (std::sscanf(line.c_str() + b + 1, "%2x%2x", &cla, &ins) != 2) continue;
    ++counts.all;
    ++counts.headers[benchcount::header(static_cast<uint8_t>(cla), static_cast<uint8_t>(ins))];
  }
  return counts;
}

// A host process's context on the card.
struct Context {
  CARD_DATA* card = nullptr;
  MdPcsc pcsc{};              // through pcscd: its own connection
  PkcsToken* token = nullptr;  // in process: its own token
};

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  virtual const char* name() const = 0;
  // A fresh copy of the fixture on the card, no cache file left.
  virtual bool openCard(const std::string& fixture) = 0;
  virtual void closeCard() = 0;
  // The context's card data (the entry table filled by the acquisition).
  virtual bool connect(Context& c) = 0;
  virtual DWORD acquire(Context& c) = 0;
  virtual DWORD release(Context& c) = 0;
  virtual void disconnect(Context& c) = 0;
  virtual void begin(Context&) {}
  virtual void end(Context&) {}
  virtual benchcount::Counts counts() = 0;
};

// A fixture's state: the card module's, or ("format/NAME") a formatted token's.
std::string fixtureState(const std::string& fixture) {
  if (fixture.rfind("format/", 0) == 0) return std::string(KOVRA_FORMAT_FIXTURES) + "/" + fixture.substr(7) + ".state";
  return std::string(KOVRA_CARDMOD_FIXTURES) + "/" + fixture + ".state";
}

// Copies the fixture into the run's folder and empties the module's temporary folder.
std::string freshCopy(const std::string& fixture, const char* front) {
  std::string base = fixture;
  for (char& ch : base)
    if (ch == '/') ch = '-';
  const std::string copy = g_folder + "/" + base + "-" + front + ".state";
  std::error_code error;
  std::filesystem::copy_file(fixtureState(fixture), copy, std::filesystem::copy_options::overwrite_existing, error);
  if (error) {
    std::fprintf(stderr, "cardmod_bench: %s: %s\n", fixture.c_str(), error.message().c_str());
    return "";
  }
  std::filesystem::remove_all(temporaryFolder());
  std::filesystem::create_directories(temporaryFolder());
  return copy;
}

// ---- in process ----

class InProcess : public FrontEnd {
 public:
  const char* name() const override { return "in process"; }
  bool openCard(const std::string& fixture) override {
    closeCard();
    const std::string copy = freshCopy(fixture, "inproc");
    if (copy.empty()) return false;
    std::string error;
    SlotDriver* driver = ksim::inprocOpen({{"--state", copy, "--cfg-item", "2=ABCD"}}, &error);
    if (driver == nullptr || driver->init() != 0) {
      std::fprintf(stderr, "cardmod_bench: simulator: %s\n", error.c_str());
      return false;
    }
    driver_ = benchcount::wrap<0>(driver);
    open_ = true;
    return true;
  }
  void closeCard() override {
    if (!open_) return;
    driver_->final();
    ksim::inprocClose();
    open_ = false;
  }
  bool connect(Context& c) override {
    c.token = tokenCreate(driver_, 0);
    if (c.token == nullptr) return false;
    c.card = static_cast<CARD_DATA*>(mdCardDataNew(7, reinterpret_cast<const uint8_t*>(c.token->context.slot.atr),
                                                   static_cast<uint32_t>(c.token->context.slot.atrLength), "Kovra", 0, 1));
    return c.card != nullptr;
  }
  DWORD acquire(Context& c) override {
    c.card->pvVendorSpecific = c.token;
    fillEntries(c.card);
    CmCall call(c.card, "cmUpdateTransaction");
    call.execute();
    return call.run([&] { return cmUpdateTransaction(c.token); });
  }
  // The context goes as a host's process ends: the token's state and secrets, then the token.
  DWORD release(Context& c) override {
    PkcsToken* token = c.token;
    if (token == nullptr) return 0;
    if (token->ops != nullptr && token->ops->final != nullptr) token->ops->final(&token->context);
    for (ProtectedBuffer** p : {&token->context.userSecret, &token->context.adminSecret, &token->context.secondAuthSecret}) {
      if (*p) pbFree(*p);
      *p = nullptr;
    }
    listRemove(&token->link);
    listInit(&token->link);
    tokenDestroy(token);
    c.token = nullptr;
    return 0;
  }
  void disconnect(Context& c) override {
    if (c.token != nullptr) release(c);
    if (c.card != nullptr) mdCardDataFree(c.card);
    c.card = nullptr;
  }
  benchcount::Counts counts() override { return benchcount::g_counts; }

 private:
  static void fillEntries(CARD_DATA* card) {
    card->pfnCardAuthenticatePin = CardAuthenticatePin;
    card->pfnCardGetChallenge = CardGetChallenge;
    card->pfnCardAuthenticateChallenge = CardAuthenticateChallenge;
    card->pfnCardUnblockPin = CardUnblockPin;
    card->pfnCardChangeAuthenticator = CardChangeAuthenticator;
    card->pfnCardDeauthenticate = CardDeauthenticate;
    card->pfnCardReadFile = CardReadFile;
    card->pfnCardWriteFile = CardWriteFile;
    card->pfnCardCreateFile = CardCreateFile;
    card->pfnCardEnumFiles = CardEnumFiles;
    card->pfnCardGetContainerInfo = CardGetContainerInfo;
    card->pfnCardGetProperty = CardGetProperty;
    card->pfnCardCreateContainerEx = CardCreateContainerEx;
    card->pfnCardSignData = CardSignData;
    card->pfnCardConstructDHAgreement = CardConstructDHAgreement;
    card->pfnCardDeriveKey = CardDeriveKey;
    card->pfnCardDestroyDHAgreement = CardDestroyDHAgreement;
    card->pfnCardCreateContainer = CardCreateContainer;
    card->pfnCardDeleteContainer = CardDeleteContainer;
    card->pfnCardRSADecrypt = CardRSADecrypt;
    card->pfnCardQueryKeySizes = CardQueryKeySizes;
  }
  SlotDriver* driver_ = nullptr;
  bool open_ = false;
};

// ---- through pcscd ----

class ThroughPcscd : public FrontEnd {
 public:
  explicit ThroughPcscd(MdAcquire acquire) : acquire_(acquire) {}
  ~ThroughPcscd() override { closeCard(); }
  const char* name() const override { return "through pcscd"; }
  bool openCard(const std::string& fixture) override {
    const std::string copy = freshCopy(fixture, "pcscd");
    if (copy.empty()) return false;
    log_ = copy + ".log";
    std::remove(log_.c_str());
    card_ = restartCard(card_ > 0 ? card_ : runningCard(), {"--state", copy, "--log", log_, "--cfg-item", "2=ABCD"});
    if (card_ <= 0) {
      std::fprintf(stderr, "cardmod_bench: kovra-vcard does not start\n");
      return false;
    }
    return true;
  }
  void closeCard() override {
    if (card_ <= 0) return;
    kill(card_, SIGTERM);
    waitpid(card_, nullptr, 0);
    card_ = 0;
  }
  bool connect(Context& c) override {
    for (int i = 0; i < 100; ++i) {
      if (mdPcscConnect(&c.pcsc, Token::kReader) == 0) {
        c.card = static_cast<CARD_DATA*>(
            mdCardDataNew(7, c.pcsc.atr, c.pcsc.atrLength, "Kovra", c.pcsc.context, c.pcsc.card));
        return c.card != nullptr;
      }
      usleep(100 * 1000);
    }
    std::fprintf(stderr, "cardmod_bench: no card in \"%s\"\n", Token::kReader);
    return false;
  }
  DWORD acquire(Context& c) override { return acquire_(c.card, 0); }
  DWORD release(Context& c) override { return c.card->pfnCardDeleteContext(c.card); }
  void disconnect(Context& c) override {
    if (c.card != nullptr) mdCardDataFree(c.card);
    c.card = nullptr;
    mdPcscDisconnect(&c.pcsc);
  }
  void begin(Context& c) override { mdPcscBegin(&c.pcsc); }
  void end(Context& c) override { mdPcscEnd(&c.pcsc); }
  benchcount::Counts counts() override { return logCounts(log_); }

 private:
  MdAcquire acquire_;
  pid_t card_ = 0;
  std::string log_;
};

// ---- rows ----

void row(FrontEnd& fe, Context& c, const std::string& name, const std::function<DWORD()>& f) {
  const benchcount::Counts before = fe.counts();
  fe.begin(c);
  const auto start = std::chrono::steady_clock::now();
  const DWORD rc = f();
  const auto end = std::chrono::steady_clock::now();
  fe.end(c);
  const benchcount::Counts d = fe.counts().since(before);
  std::string headers;
  for (const auto& [h, n] : d.headers) {
    char one[24];
    std::snprintf(one, sizeof one, " %02X%02X=%llu", h >> 8, h & 0xFF, static_cast<unsigned long long>(n));
    headers += one;
  }
  const double ms = std::chrono::duration<double, std::milli>(end - start).count();
  std::printf("%-52s %10.3f ms %5llu APDUs  rc 0x%08X %s\n", name.c_str(), ms, static_cast<unsigned long long>(d.all),
              static_cast<unsigned>(rc), headers.c_str());
  std::fflush(stdout);
}

DWORD readInto(CARD_DATA* card, const char* dir, const char* file, std::string* out = nullptr) {
  PBYTE data = nullptr;
  DWORD length = 0;
  DWORD rc = card->pfnCardReadFile(card, const_cast<char*>(dir), const_cast<char*>(file), 0, &data, &length);
  if (rc == 0) {
    if (out != nullptr) out->assign(reinterpret_cast<char*>(data), length);
    mdFreeBlock(data);
  }
  return rc;
}

// The administrator's response to a fresh challenge, in the caller's transaction.
DWORD respond(CARD_DATA* card, const uint8_t key[24], uint8_t response[8]) {
  PBYTE challenge = nullptr;
  DWORD length = 0;
  DWORD rc = card->pfnCardGetChallenge(card, &challenge, &length);
  if (rc != 0) return rc;
  const bool ok = length == 8 && mdDes3CbcZeroIv(key, challenge, 8, response) == 0;
  mdFreeBlock(challenge);
  return ok ? 0 : static_cast<DWORD>(SCARD_F_INTERNAL_ERROR);
}

LPWSTR user() { return const_cast<LPWSTR>(u"user"); }

std::string narrow(const char16_t* text) {
  std::string out;
  for (; *text != 0; ++text) out += static_cast<char>(*text);
  return out;
}

// Every card property's answer: the PIN's properties of the user, the key sizes of the exchange keys.
void propertyRows(FrontEnd& fe, Context& h) {
  struct Property {
    const char16_t* name;
    DWORD flags;
  };
  static const Property kProperties[] = {
      {CP_CARD_FREE_SPACE, 0},           {CP_CARD_CAPABILITIES, 0},        {CP_CARD_KEYSIZES, AT_KEYEXCHANGE},
      {CP_CARD_READ_ONLY, 0},            {CP_CARD_CACHE_MODE, 0},          {CP_SUPPORTS_WIN_X509_ENROLLMENT, 0},
      {CP_CARD_GUID, 0},                 {CP_CARD_SERIAL_NO, 0},           {CP_CARD_PIN_INFO, ROLE_USER},
      {CP_CARD_LIST_PINS, 0},            {CP_CARD_AUTHENTICATED_STATE, 0}, {CP_CARD_PIN_STRENGTH_VERIFY, ROLE_USER},
      {CP_CARD_PIN_STRENGTH_CHANGE, ROLE_USER}, {CP_CARD_PIN_STRENGTH_UNBLOCK, ROLE_USER},
      {CP_PARENT_WINDOW, 0},             {CP_PIN_CONTEXT_STRING, 0},       {CP_KEY_IMPORT_SUPPORT, 0},
  };
  for (const Property& p : kProperties) {
    row(fe, h, "CardGetProperty " + narrow(p.name), [&] {
      BYTE data[512] = {};
      const DWORD version = PIN_INFO_CURRENT_VERSION;  // "PIN Information" reads the caller's version
      std::memcpy(data, &version, sizeof version);
      DWORD length = 0;
      return h.card->pfnCardGetProperty(h.card, reinterpret_cast<LPCWSTR>(p.name), data, sizeof data, &length, p.flags);
    });
  }
}

// Container 0's information (both public keys), cold (the first after the acquisition) and warm.
void containerInfoRows(FrontEnd& fe, Context& h) {
  for (const char* pass : {"cold", "warm"}) {
    row(fe, h, std::string("CardGetContainerInfo 0 (") + pass + ")", [&] {
      CONTAINER_INFO info{};
      info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
      const DWORD rc = h.card->pfnCardGetContainerInfo(h.card, 0, 0, &info);
      if (info.pbSigPublicKey != nullptr) mdFreeBlock(info.pbSigPublicKey);
      if (info.pbKeyExPublicKey != nullptr) mdFreeBlock(info.pbKeyExPublicKey);
      return rc;
    });
  }
}
BYTE g_pin[] = {'2', '4', '6', '8', '1', '0'};

// Acquisitions, the module's own files, an enumeration of 50 files and a 1500-byte file.
bool benchRows(FrontEnd& fe) {
  if (!fe.openCard("bench")) return false;
  Context a, b;
  if (!fe.connect(a) || !fe.connect(b)) return false;
  row(fe, a, "CardAcquireContext (first, no cache file)", [&] { return fe.acquire(a); });
  row(fe, b, "CardAcquireContext (second context)", [&] { return fe.acquire(b); });
  for (const char* pass : {"first", "second"}) {
    for (const char* file : {"cardid", "cardcf"})
      row(fe, a, std::string("CardReadFile ") + file + " (" + pass + ")", [&] { return readInto(a.card, nullptr, file); });
    row(fe, a, std::string("CardReadFile mscp/cmapfile (") + pass + ")", [&] { return readInto(a.card, "mscp", "cmapfile"); });
  }
  for (const char* pass : {"first", "second"}) {
    row(fe, a, std::string("CardEnumFiles root, 50 files (") + pass + ")", [&] {
      LPSTR names = nullptr;
      DWORD length = 0;
      DWORD rc = a.card->pfnCardEnumFiles(a.card, nullptr, &names, &length, 0);
      if (rc == 0) mdFreeBlock(names);
      return rc;
    });
  }
  row(fe, a, "CardReadFile 1500 bytes (cold)", [&] { return readInto(a.card, nullptr, "bigfile"); });
  row(fe, a, "CardReadFile 1500 bytes (warm)", [&] { return readInto(a.card, nullptr, "bigfile"); });
  row(fe, a, "CardDeleteContext", [&] { return fe.release(a); });
  row(fe, b, "CardDeleteContext (second)", [&] { return fe.release(b); });
  fe.disconnect(a);
  fe.disconnect(b);
  return true;
}

// User login, administrator response, user PIN change and unblock; an msroots of no root.
bool pinRows(FrontEnd& fe) {
  uint8_t key[24];
  if (!parseKey(manifestValue("f5", "admin-key"), key)) {
    std::fprintf(stderr, "cardmod_bench: f5.manifest has no administrator key\n");
    return false;
  }
  if (!fe.openCard("f5")) return false;
  Context h;
  if (!fe.connect(h)) return false;
  BYTE other[] = {'1', '3', '5', '7', '9', '0'};
  row(fe, h, "CardAcquireContext (f5)", [&] { return fe.acquire(h); });
  for (const char* pass : {"CardAuthenticatePin (first)", "CardAuthenticatePin (second)"})
    row(fe, h, pass, [&] { return h.card->pfnCardAuthenticatePin(h.card, user(), g_pin, sizeof g_pin, nullptr); });
  row(fe, h, "CardCreateFile mscp/msroots (an empty store)", [&] {
    return h.card->pfnCardCreateFile(h.card, const_cast<char*>("mscp"), const_cast<char*>("msroots"), 0,
                                     EveryoneReadUserWriteAc);
  });
  for (const char* pass : {"cold", "warm"})
    row(fe, h, std::string("CardReadFile mscp/msroots, 0 roots (") + pass + ")", [&] { return readInto(h.card, "mscp", "msroots"); });
  row(fe, h, "CardGetChallenge + CardAuthenticateChallenge", [&] {
    uint8_t response[8];
    DWORD rc = respond(h.card, key, response);
    return rc != 0 ? rc : h.card->pfnCardAuthenticateChallenge(h.card, response, 8, nullptr);
  });
  row(fe, h, "CardChangeAuthenticator user PIN", [&] {
    return h.card->pfnCardChangeAuthenticator(h.card, user(), g_pin, sizeof g_pin, other, sizeof other, 0,
                                              CARD_AUTHENTICATE_PIN_PIN, nullptr);
  });
  row(fe, h, "CardGetChallenge + CardUnblockPin", [&] {
    uint8_t response[8];
    DWORD rc = respond(h.card, key, response);
    return rc != 0 ? rc
                   : h.card->pfnCardUnblockPin(h.card, user(), response, 8, g_pin, sizeof g_pin, 0,
                                               CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE);
  });
  row(fe, h, "CardDeauthenticate", [&] { return h.card->pfnCardDeauthenticate(h.card, user(), 0); });
  row(fe, h, "CardDeleteContext (f5)", [&] { return fe.release(h); });
  fe.disconnect(h);
  return true;
}

// First acquisitions (the Base-CSP structure and the map built), a later one; with `full` the map's files
// cold and warm, a certificate and an msroots write.
bool pkiRows(FrontEnd& fe, const char* fixture, bool full) {
  if (!fe.openCard(fixture)) return false;
  Context h, later;
  if (!fe.connect(h) || !fe.connect(later)) return false;
  const std::string label = fixture;
  row(fe, h, "CardAcquireContext (" + label + ", first)", [&] { return fe.acquire(h); });
  row(fe, later, "CardAcquireContext (" + label + ", later)", [&] { return fe.acquire(later); });
  if (full) {
    containerInfoRows(fe, h);
    row(fe, h, "CardAuthenticatePin (" + label + ")",
        [&] { return h.card->pfnCardAuthenticatePin(h.card, user(), g_pin, sizeof g_pin, nullptr); });
    std::string cert, roots;
    for (const char* pass : {"cold", "warm"}) {
      row(fe, h, std::string("CardReadFile mscp/cmapfile, 3 records (") + pass + ")", [&] { return readInto(h.card, "mscp", "cmapfile"); });
      row(fe, h, std::string("CardReadFile mscp/msroots, 2 roots (") + pass + ")",
          [&] { return readInto(h.card, "mscp", "msroots", &roots); });
      row(fe, h, std::string("CardReadFile mscp/kxc00 (") + pass + ")", [&] { return readInto(h.card, "mscp", "kxc00", &cert); });
    }
    row(fe, h, "CardWriteFile mscp/ksc00 (new certificate)", [&] {
      return h.card->pfnCardWriteFile(h.card, const_cast<char*>("mscp"), const_cast<char*>("ksc00"), 0,
                                      reinterpret_cast<PBYTE>(cert.data()), static_cast<DWORD>(cert.size()));
    });
    row(fe, h, "CardWriteFile mscp/msroots (2 roots kept)", [&] {
      return h.card->pfnCardWriteFile(h.card, const_cast<char*>("mscp"), const_cast<char*>("msroots"), 0,
                                      reinterpret_cast<PBYTE>(roots.data()), static_cast<DWORD>(roots.size()));
    });
  }
  row(fe, h, "CardDeleteContext (" + label + ")", [&] { return fe.release(h); });
  row(fe, later, "CardDeleteContext (" + label + ", later)", [&] { return fe.release(later); });
  fe.disconnect(h);
  fe.disconnect(later);
  return true;
}

// ---- keys on a plain formatted token ----

// A cmapfile record at `index` (the file grown with empty records), as a host writes it before it creates
// the container.
DWORD putRecord(CARD_DATA* card, int index, const std::string& guid) {
  std::string cmap;
  DWORD rc = readInto(card, "mscp", "cmapfile", &cmap);
  if (rc != 0) return rc;
  if (cmap.size() < static_cast<size_t>(index + 1) * 86) cmap.resize(static_cast<size_t>(index + 1) * 86, '\0');
  ecctest::Bytes record = ecctest::utf16(guid);
  record.resize(80, 0);
  record.push_back(0x01);
  record.resize(86, 0);
  std::copy(record.begin(), record.end(), cmap.begin() + index * 86);
  return card->pfnCardWriteFile(card, const_cast<char*>("mscp"), const_cast<char*>("cmapfile"), 0,
                                reinterpret_cast<PBYTE>(cmap.data()), static_cast<DWORD>(cmap.size()));
}

DWORD createContainer(CARD_DATA* card, int index, DWORD flags, DWORD keySpec, ecctest::Bytes* blob) {
  return card->pfnCardCreateContainerEx(card, static_cast<BYTE>(index), flags, keySpec, 0,
                                        blob != nullptr ? blob->data() : nullptr, ROLE_USER);
}

// X || Y of the container's EC key (exchange or signature), empty when it cannot be read.
ecctest::Bytes containerPoint(CARD_DATA* card, int index, bool exchange) {
  CONTAINER_INFO info{};
  info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
  ecctest::Bytes xy;
  if (card->pfnCardGetContainerInfo(card, static_cast<BYTE>(index), 0, &info) == 0) {
    const PBYTE blob = exchange ? info.pbKeyExPublicKey : info.pbSigPublicKey;
    const DWORD size = exchange ? info.cbKeyExPublicKey : info.cbSigPublicKey;
    if (blob != nullptr && size > 8) xy.assign(blob + 8, blob + size);
  }
  if (info.pbSigPublicKey != nullptr) mdFreeBlock(info.pbSigPublicKey);
  if (info.pbKeyExPublicKey != nullptr) mdFreeBlock(info.pbKeyExPublicKey);
  return xy;
}

// CardSignData over a copy of `data` with the container, dwKeySpec and version filled into `info`
// (hash and padding the caller's); the signature's block taken back.
DWORD signData(CARD_DATA* card, int index, DWORD keySpec, const ecctest::Bytes& data, CARD_SIGNING_INFO& info) {
  ecctest::Bytes copy = data;
  info.dwVersion = CARD_SIGNING_INFO_CURRENT_VERSION;
  info.bContainerIndex = static_cast<BYTE>(index);
  info.dwKeySpec = keySpec;
  info.pbData = copy.data();
  info.cbData = static_cast<DWORD>(copy.size());
  const DWORD rc = card->pfnCardSignData(card, &info);
  if (rc == 0 && info.pbSignedData != nullptr) mdFreeBlock(info.pbSignedData);
  return rc;
}

// RSA containers (3: 1024-bit generation, 4: 2048-bit generation, 5: 2048-bit import), PKCS#1 and PSS
// signatures padded by the host, a PKCS#1 decryption, the containers deleted.
bool rsaRows(FrontEnd& fe, Context& h) {
  for (int index = 3; index < 6; ++index) {
    if (putRecord(h.card, index, "bench-" + std::to_string(index)) != 0) return false;
  }
  for (const auto& [keySpec, name] : {std::pair{DWORD(AT_KEYEXCHANGE), "AT_KEYEXCHANGE"}, {DWORD(AT_ECDSA_P384), "AT_ECDSA_P384"}}) {
    row(fe, h, std::string("CardQueryKeySizes ") + name, [&, keySpec = keySpec] {
      CARD_KEY_SIZES sizes{};
      sizes.dwVersion = CARD_KEY_SIZES_CURRENT_VERSION;
      return h.card->pfnCardQueryKeySizes(h.card, keySpec, 0, &sizes);
    });
  }
  for (DWORD bits : {1024u, 2048u}) {
    row(fe, h, "CardCreateContainer RSA-" + std::to_string(bits) + " generation", [&] {
      return h.card->pfnCardCreateContainer(h.card, bits == 1024 ? 3 : 4, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE,
                                            bits, nullptr);
    });
  }
  const ossl::RsaKey key = ossl::rsaGenerate(2048);
  ecctest::Bytes blob = ossl::rsaPrivateKeyBlob(key, CALG_RSA_KEYX);
  row(fe, h, "CardCreateContainer RSA-2048 import", [&] {
    return h.card->pfnCardCreateContainer(h.card, 5, CARD_CREATE_CONTAINER_KEY_IMPORT, AT_KEYEXCHANGE, 2048, blob.data());
  });
  const ecctest::Bytes digest = ossl::sha(256, {1, 2, 3});
  BCRYPT_PSS_PADDING_INFO pss{reinterpret_cast<LPCWSTR>(u"SHA256"), 32};
  for (bool withPss : {false, true}) {
    row(fe, h, std::string("CardSignData RSA-2048 ") + (withPss ? "PSS" : "PKCS#1"), [&] {
      CARD_SIGNING_INFO info{};
      info.aiHashAlg = CALG_SHA_256;
      if (withPss) {
        info.dwSigningFlags = CARD_PADDING_INFO_PRESENT;
        info.pPaddingInfo = &pss;
        info.dwPaddingType = CARD_PADDING_PSS;
      }
      return signData(h.card, 5, AT_KEYEXCHANGE, digest, info);
    });
  }
  ecctest::Bytes cipher = ossl::rsaEncryptPkcs1(key.n, key.e, ecctest::Bytes(32, 0x5A));
  std::reverse(cipher.begin(), cipher.end());  // the host's order
  row(fe, h, "CardRSADecrypt RSA-2048 PKCS#1", [&] {
    ecctest::Bytes data = cipher;
    CARD_RSA_DECRYPT_INFO info{};
    info.dwVersion = CARD_RSA_KEY_DECRYPT_INFO_CURRENT_VERSION;
    info.bContainerIndex = 5;
    info.dwKeySpec = AT_KEYEXCHANGE;
    info.pbData = data.data();
    info.cbData = static_cast<DWORD>(data.size());
    info.dwPaddingType = CARD_PADDING_PKCS1;
    return h.card->pfnCardRSADecrypt(h.card, &info);
  });
  for (int index : {3, 4, 5}) {
    row(fe, h, "CardDeleteContainer " + std::to_string(index),
        [&] { return h.card->pfnCardDeleteContainer(h.card, static_cast<BYTE>(index), 0); });
  }
  return true;
}

// EC containers: P-256 generation (signature key, container 0) and P-384 import (exchange key, 1), with a
// P-256 exchange key generated in 2 for the P-256 agreement; the containers' information cold and warm,
// ECDSA P-256, an agreement per curve and a HASH (SHA-256) derivation.
bool keyRows(FrontEnd& fe) {
  if (!fe.openCard("format/plain")) return false;
  Context h;
  if (!fe.connect(h)) return false;
  row(fe, h, "CardAcquireContext (plain)", [&] { return fe.acquire(h); });
  row(fe, h, "CardAuthenticatePin (plain)", [&] { return h.card->pfnCardAuthenticatePin(h.card, user(), g_pin, sizeof g_pin, nullptr); });
  propertyRows(fe, h);
  for (int index = 0; index < 3; ++index) {
    const DWORD rc = putRecord(h.card, index, "bench-" + std::to_string(index));
    if (rc != 0) {
      std::fprintf(stderr, "cardmod_bench: cmapfile record %d: 0x%08X\n", index, static_cast<unsigned>(rc));
      return false;
    }
  }
  row(fe, h, "CardCreateContainerEx P-256 generation", [&] {
    return createContainer(h.card, 0, CARD_CREATE_CONTAINER_KEY_GEN, AT_ECDSA_P256, nullptr);
  });
  ecctest::Bytes scalar, xy;
  if (!ossl::ecGenerate(ecctest::kP384.name, scalar, xy)) return false;
  ecctest::Bytes blob = ecctest::privateBlob(ecctest::kP384.exchangePrivate, ecctest::kP384.L, xy, scalar);
  row(fe, h, "CardCreateContainerEx P-384 import", [&] {
    return createContainer(h.card, 1, CARD_CREATE_CONTAINER_KEY_IMPORT, AT_ECDHE_P384, &blob);
  });
  createContainer(h.card, 2, CARD_CREATE_CONTAINER_KEY_GEN, AT_ECDHE_P256, nullptr);
  for (int index : {0, 1}) {
    for (const char* pass : {"cold", "warm"}) {
      row(fe, h, "CardGetContainerInfo " + std::to_string(index) + " EC (" + pass + ")",
          [&] { return containerPoint(h.card, index, index == 1).empty() ? SCARD_E_UNEXPECTED : 0; });
    }
  }
  const ecctest::Bytes hash = ossl::random(32);
  row(fe, h, "CardSignData P-256 ECDSA", [&] {
    CARD_SIGNING_INFO info{};
    return signData(h.card, 0, AT_ECDSA_P256, hash, info);
  });
  BYTE agreement256 = 0;
  for (const ecctest::Curve* c : {&ecctest::kP256, &ecctest::kP384}) {
    const int index = c == &ecctest::kP256 ? 2 : 1;
    const ecctest::Bytes cardXY = containerPoint(h.card, index, true);
    ecctest::Bytes peerXY, shared;
    if (cardXY.size() != 2 * c->L || !ossl::ecdhPeer(c->name, cardXY, peerXY, shared)) return false;
    ecctest::Bytes peer = ecctest::peerBlob(c->exchangePublic, c->L, peerXY);
    BYTE agreement = 0xEE;
    row(fe, h, std::string("CardConstructDHAgreement ") + c->name, [&] {
      CARD_DH_AGREEMENT_INFO info{};
      info.dwVersion = CARD_DH_AGREEMENT_INFO_VERSION;
      info.bContainerIndex = static_cast<BYTE>(index);
      info.dwPublicKey = static_cast<DWORD>(peer.size());
      info.pbPublicKey = peer.data();
      info.bSecretAgreementIndex = 0xEE;
      const DWORD rc = h.card->pfnCardConstructDHAgreement(h.card, &info);
      agreement = info.bSecretAgreementIndex;
      return rc;
    });
    if (c == &ecctest::kP256) agreement256 = agreement;
    else h.card->pfnCardDestroyDHAgreement(h.card, agreement, 0);
  }
  row(fe, h, "CardDeriveKey HASH SHA256 (P-256)", [&] {
    ecctest::Params hash;
    hash.add(KDF_HASH_ALGORITHM, ecctest::utf16("SHA256"));
    CARD_DERIVE_KEY info{};
    info.dwVersion = CARD_DERIVE_KEY_VERSION;
    info.pwszKDF = const_cast<LPWSTR>(u"HASH");
    info.bSecretAgreementIndex = agreement256;
    info.pParameterList = hash.get();
    const DWORD rc = h.card->pfnCardDeriveKey(h.card, &info);
    if (rc == 0 && info.pbDerivedKey != nullptr) mdFreeBlock(info.pbDerivedKey);
    return rc;
  });
  h.card->pfnCardDestroyDHAgreement(h.card, agreement256, 0);
  if (!rsaRows(fe, h)) return false;
  row(fe, h, "CardDeleteContext (plain)", [&] { return fe.release(h); });
  fe.disconnect(h);
  return true;
}

bool runAll(FrontEnd& fe) {
  std::printf("---- %s\n", fe.name());
  const bool ok = benchRows(fe) && pinRows(fe) && pkiRows(fe, "f5-pki", true) && pkiRows(fe, "f5-40", false) &&
                  keyRows(fe);
  fe.closeCard();
  return ok;
}
}  // namespace

int main() {
  // A fresh folder: the module's temporary folder (so that a first acquisition finds no cache file) and the
  // cards' copies.
  char folder[] = "/tmp/kovra-cardmod-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 2;
  g_folder = folder;
  const std::string hive = g_folder + "/machine.reg";
  {
    std::ofstream out(hive);
    out << "Windows Registry Editor Version 5.00\r\n\r\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvanta\\Authentication\\Nexo\\General]\r\n\"TempDir\"=\""
        << temporaryFolder() << "\"\r\n\r\n";
  }
  setenv("KOVRA_MACHINE_HIVE", hive.c_str(), 1);
  setenv("KOVRA_USER_HIVE", (g_folder + "/user.reg").c_str(), 1);
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  pkcsHandleTableInit();
  int rc = 0;
  {
    InProcess inProcess;
    if (!runAll(inProcess)) rc = 2;
  }
  if (rc == 0 && std::getenv("KOVRA_PCSC_RUN")) {
    MdAcquire acquire = mdLoadModule(env("KOVRA_MD_LIB", KOVRA_MD_DEFAULT_LIB));
    if (acquire == nullptr) {
      rc = 2;
    } else {
      ThroughPcscd pcscd(acquire);
      if (!runAll(pcscd)) rc = 2;
    }
  }
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  std::filesystem::remove_all(g_folder);
  if (rc == 0 && mdAllocOutstanding() != 0) {
    std::fprintf(stderr, "cardmod_bench: %ld host blocks not freed\n", mdAllocOutstanding());
    rc = 3;
  }
  return rc;
}
