// The card module as a host loads it, under scripts/with-pcscd with the "bench" fixture on kovra0:
//   scripts/with-pcscd --card kovra0="--state COPY --log LOG --cfg-item 2=ABCD" --
//     env KOVRA_MD_LIB=<build>/lib/libkovramd.so KOVRA_MD_CARD_LOG=LOG <build>/bench/cardmod_bench
// Prints, per entry, the host's time (monotonic) and the APDUs it cost (lines of the card's log), cold and
// warm. No thresholds.
// The container-map rows run on a card with a copy of the "f5-pki" state when KOVRA_MD_PKI_READER names
//   its reader and KOVRA_MD_PKI_LOG its card log; KOVRA_MD_PKI40_READER / KOVRA_MD_PKI40_LOG add the
//   first acquisition of "f5-40".
// The PIN rows run on a second card with a PIN-initialised Format5 state (user PIN "246810") when
//   KOVRA_MD_PIN_READER names its reader, KOVRA_MD_PIN_LOG its card log and KOVRA_MD_ADMIN_KEY the
//   administrator key (48 hexadecimal digits).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "kovra/cardmod.h"
#include "mdhost.h"

namespace {
const char* env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : fallback;
}

long logLines(const char* variable = "KOVRA_MD_CARD_LOG") {
  std::ifstream in(env(variable));
  long n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

struct Host {
  MdPcsc pcsc{};
  CARD_DATA* card = nullptr;
  const char* logVariable = "KOVRA_MD_CARD_LOG";
};

void row(const char* name, Host& h, const std::function<DWORD()>& f) {
  const long before = logLines(h.logVariable);
  mdPcscBegin(&h.pcsc);
  const auto start = std::chrono::steady_clock::now();
  const DWORD rc = f();
  const auto end = std::chrono::steady_clock::now();
  mdPcscEnd(&h.pcsc);
  const double ms = std::chrono::duration<double, std::milli>(end - start).count();
  std::printf("%-46s %10.3f ms %6ld APDUs  rc 0x%08X\n", name, ms, logLines(h.logVariable) - before,
              static_cast<unsigned>(rc));
}

DWORD readFile(CARD_DATA* card, const char* dir, const char* file) {
  PBYTE data = nullptr;
  DWORD length = 0;
  DWORD rc = card->pfnCardReadFile(card, const_cast<char*>(dir), const_cast<char*>(file), 0, &data, &length);
  if (rc == 0) mdFreeBlock(data);
  return rc;
}
bool parseKey(const char* text, uint8_t key[24]) {
  if (std::strlen(text) != 48) return false;
  for (int i = 0; i < 24; ++i) {
    unsigned v = 0;
    if (std::sscanf(text + 2 * i, "%2x", &v) != 1) return false;
    key[i] = static_cast<uint8_t>(v);
  }
  return true;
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

// User login, administrator response, user PIN change and unblock on a PIN-initialised card.
int pinRows(MdAcquire acquire) {
  const char* reader = env("KOVRA_MD_PIN_READER");
  if (reader[0] == '\0') return 0;
  uint8_t key[24];
  if (!parseKey(env("KOVRA_MD_ADMIN_KEY"), key)) {
    std::fprintf(stderr, "cardmod_bench: KOVRA_MD_ADMIN_KEY is not 24 bytes of hexadecimal\n");
    return 2;
  }
  Host h;
  h.logVariable = "KOVRA_MD_PIN_LOG";
  if (mdPcscConnect(&h.pcsc, reader) != 0) return 2;
  h.card = mdCardDataNew(7, h.pcsc.atr, h.pcsc.atrLength, "Kovra", h.pcsc.context, h.pcsc.card);
  LPWSTR user = const_cast<LPWSTR>(u"user");
  BYTE pin[] = {'2', '4', '6', '8', '1', '0'};
  BYTE other[] = {'1', '3', '5', '7', '9', '0'};
  row("CardAcquireContext (PIN card)", h, [&] { return acquire(h.card, 0); });
  for (const char* pass : {"CardAuthenticatePin (first)", "CardAuthenticatePin (second)"}) {
    row(pass, h, [&] { return h.card->pfnCardAuthenticatePin(h.card, user, pin, sizeof pin, nullptr); });
  }
  row("CardGetChallenge + CardAuthenticateChallenge", h, [&] {
    uint8_t response[8];
    DWORD rc = respond(h.card, key, response);
    return rc != 0 ? rc : h.card->pfnCardAuthenticateChallenge(h.card, response, 8, nullptr);
  });
  row("CardChangeAuthenticator user PIN", h, [&] {
    return h.card->pfnCardChangeAuthenticator(h.card, user, pin, sizeof pin, other, sizeof other, 0,
                                              CARD_AUTHENTICATE_PIN_PIN, nullptr);
  });
  row("CardGetChallenge + CardUnblockPin", h, [&] {
    uint8_t response[8];
    DWORD rc = respond(h.card, key, response);
    return rc != 0 ? rc
                   : h.card->pfnCardUnblockPin(h.card, user, response, 8, pin, sizeof pin, 0,
                                               CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE);
  });
  row("CardDeauthenticate", h, [&] { return h.card->pfnCardDeauthenticate(h.card, user, 0); });
  row("CardDeleteContext (PIN card)", h, [&] { return h.card->pfnCardDeleteContext(h.card); });
  mdCardDataFree(h.card);
  mdPcscDisconnect(&h.pcsc);
  return 0;
}
DWORD readInto(CARD_DATA* card, const char* dir, const char* file, std::string* out) {
  PBYTE data = nullptr;
  DWORD length = 0;
  DWORD rc = card->pfnCardReadFile(card, const_cast<char*>(dir), const_cast<char*>(file), 0, &data, &length);
  if (rc == 0) {
    out->assign(reinterpret_cast<char*>(data), length);
    mdFreeBlock(data);
  }
  return rc;
}

// First acquisitions (the Base-CSP structure and the map built), a later one, the map's files cold and
// warm, a certificate and an msroots write.
int pkiRows(MdAcquire acquire, const char* readerVariable, const char* logVariable, const char* label, bool full) {
  const char* reader = env(readerVariable);
  if (reader[0] == '\0') return 0;
  Host h, later;
  h.logVariable = later.logVariable = logVariable;
  if (mdPcscConnect(&h.pcsc, reader) != 0 || mdPcscConnect(&later.pcsc, reader) != 0) return 2;
  h.card = mdCardDataNew(7, h.pcsc.atr, h.pcsc.atrLength, "Kovra", h.pcsc.context, h.pcsc.card);
  later.card = mdCardDataNew(7, later.pcsc.atr, later.pcsc.atrLength, "Kovra", later.pcsc.context, later.pcsc.card);
  row((std::string("CardAcquireContext (") + label + ", first)").c_str(), h, [&] { return acquire(h.card, 0); });
  row((std::string("CardAcquireContext (") + label + ", later)").c_str(), later, [&] { return acquire(later.card, 0); });
  if (full) {
    LPWSTR user = const_cast<LPWSTR>(u"user");
    BYTE pin[] = {'2', '4', '6', '8', '1', '0'};
    row("CardAuthenticatePin (PKI card)", h, [&] { return h.card->pfnCardAuthenticatePin(h.card, user, pin, sizeof pin, nullptr); });
    std::string cert, roots;
    for (const char* pass : {"cold", "warm"}) {
      row((std::string("CardReadFile mscp/cmapfile, 3 records (") + pass + ")").c_str(), h,
          [&] { return readFile(h.card, "mscp", "cmapfile"); });
      row((std::string("CardReadFile mscp/msroots, 2 roots (") + pass + ")").c_str(), h,
          [&] { return readInto(h.card, "mscp", "msroots", &roots); });
      row((std::string("CardReadFile mscp/kxc00 (") + pass + ")").c_str(), h,
          [&] { return readInto(h.card, "mscp", "kxc00", &cert); });
    }
    row("CardWriteFile mscp/ksc00 (new certificate)", h, [&] {
      return h.card->pfnCardWriteFile(h.card, const_cast<char*>("mscp"), const_cast<char*>("ksc00"), 0,
                                      reinterpret_cast<PBYTE>(cert.data()), static_cast<DWORD>(cert.size()));
    });
    row("CardWriteFile mscp/msroots (2 roots kept)", h, [&] {
      return h.card->pfnCardWriteFile(h.card, const_cast<char*>("mscp"), const_cast<char*>("msroots"), 0,
                                      reinterpret_cast<PBYTE>(roots.data()), static_cast<DWORD>(roots.size()));
    });
  }
  row((std::string("CardDeleteContext (") + label + ")").c_str(), h, [&] { return h.card->pfnCardDeleteContext(h.card); });
  row((std::string("CardDeleteContext (") + label + ", later)").c_str(), later,
      [&] { return later.card->pfnCardDeleteContext(later.card); });
  mdCardDataFree(h.card);
  mdCardDataFree(later.card);
  mdPcscDisconnect(&h.pcsc);
  mdPcscDisconnect(&later.pcsc);
  return 0;
}
}  // namespace

int main() {
  // A fresh temporary folder, so that the first acquisition finds no cache file.
  char folder[] = "/tmp/kovra-cardmod-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 2;
  const std::string hive = std::string(folder) + "/machine.reg";
  {
    std::ofstream out(hive);
    out << "Windows Registry Editor Version 5.00\r\n\r\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvanta\\Authentication\\Nexo\\General]\r\n\"TempDir\"=\"" << folder
        << "\"\r\n\r\n";
  }
  setenv("KOVRA_MACHINE_HIVE", hive.c_str(), 1);
  setenv("KOVRA_USER_HIVE", (std::string(folder) + "/user.reg").c_str(), 1);
  MdAcquire acquire = mdLoadModule(env("KOVRA_MD_LIB", KOVRA_MD_DEFAULT_LIB));
  if (acquire == nullptr) return 2;
  const char* reader = env("KOVRA_MD_READER", "Kovra VPCD 00 00");

  Host a, b;
  if (mdPcscConnect(&a.pcsc, reader) != 0 || mdPcscConnect(&b.pcsc, reader) != 0) {
    std::fprintf(stderr, "cardmod_bench: no card in \"%s\" (run under scripts/with-pcscd)\n", reader);
    return 2;
  }
  a.card = mdCardDataNew(7, a.pcsc.atr, a.pcsc.atrLength, "Kovra", a.pcsc.context, a.pcsc.card);
  b.card = mdCardDataNew(7, b.pcsc.atr, b.pcsc.atrLength, "Kovra", b.pcsc.context, b.pcsc.card);
  row("CardAcquireContext (first, no cache file)", a, [&] { return acquire(a.card, 0); });
  row("CardAcquireContext (second context)", b, [&] { return acquire(b.card, 0); });
  for (const char* pass : {"first", "second"}) {
    for (const char* file : {"cardid", "cardcf"}) {
      const std::string name = std::string("CardReadFile ") + file + " (" + pass + ")";
      row(name.c_str(), a, [&] { return readFile(a.card, nullptr, file); });
    }
    const std::string name = std::string("CardReadFile mscp/cmapfile (") + pass + ")";
    row(name.c_str(), a, [&] { return readFile(a.card, "mscp", "cmapfile"); });
  }
  for (const char* pass : {"CardEnumFiles root, 50 files (first)", "CardEnumFiles root, 50 files (second)"}) {
    row(pass, a, [&] {
      LPSTR names = nullptr;
      DWORD length = 0;
      DWORD rc = a.card->pfnCardEnumFiles(a.card, nullptr, &names, &length, 0);
      if (rc == 0) mdFreeBlock(names);
      return rc;
    });
  }
  row("CardReadFile 1500 bytes (cold)", a, [&] { return readFile(a.card, nullptr, "bigfile"); });
  row("CardReadFile 1500 bytes (warm)", a, [&] { return readFile(a.card, nullptr, "bigfile"); });
  row("CardDeleteContext", a, [&] { return a.card->pfnCardDeleteContext(a.card); });
  row("CardDeleteContext (second)", b, [&] { return b.card->pfnCardDeleteContext(b.card); });
  mdCardDataFree(a.card);
  mdCardDataFree(b.card);
  mdPcscDisconnect(&a.pcsc);
  mdPcscDisconnect(&b.pcsc);
  if (pinRows(acquire) != 0) return 2;
  if (pkiRows(acquire, "KOVRA_MD_PKI_READER", "KOVRA_MD_PKI_LOG", "f5-pki", true) != 0) return 2;
  if (pkiRows(acquire, "KOVRA_MD_PKI40_READER", "KOVRA_MD_PKI40_LOG", "f5-40", false) != 0) return 2;
  return mdAllocOutstanding() == 0 ? 0 : 3;
}
