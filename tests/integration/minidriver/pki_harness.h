// A card-module context on the in-process simulated token opened from a copy of a card-module fixture
// state: the context record of the C host, the entries called directly, every APDU through the tap.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../cardfs/consistency.h"
#include "../shared/sim_tap.h"
#include "cardmod_fixtures.h"
#include "inproc.h"
#include "main_applet.h"
#include "md_context.h"
#include "mdhost.h"
#include "minidriver/cm_internal.h"
#include "minidriver/cm_pki_codec.h"
#include "ossl.h"
#include "pkcs11/handle.h"
#include "pkcs11/object.h"
#include "tool/protmem.h"
#include "token/token_ops.h"

namespace pkitest {

using Bytes = std::vector<uint8_t>;

inline std::string fixtureDir() { return std::string(KOVRA_BINARY_DIR) + "/tests/fixtures/cardmod"; }
inline Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline Bytes certDer(const std::string& name) { return readBytes(fixtureDir() + "/certs/" + name + ".der"); }
inline char* s(const char* text) { return const_cast<char*>(text); }

using ossl::makeStore;
using ossl::storeNames;

// Where the card's state copies go: the card saves its state with fsync after every change, so a
// memory-backed folder keeps the sweeps short; else the test framework's temporary folder (programs with a
// main of their own use this header too).
inline std::string stateFolder() {
  struct stat st{};
  if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0) return "/dev/shm";
  std::string folder = testing::TempDir();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

class PkiCard : public ::testing::Test {
 public:
  PkcsToken* token = nullptr;
  CARD_DATA* card = nullptr;
  // The user's PIN of the opened state.
  std::string userPin = cardmodfx::kF5UserPin;

 protected:
  void SetUp() override { Tap::log.clear(); }
  void TearDown() override { close(); }

  // Opens a fresh copy of the fixture state; `attachToo`: a context acquires at once. `options` go to the
  // card after its state (kovra-vcard's syntax).
  // A fixture with a '/' is a state file's path.
  void open(const std::string& fixture, bool attachToo = true, const std::vector<std::string>& options = {}) {
    const bool path = fixture.find('/') != std::string::npos;
    const std::string base = path ? fixture.substr(fixture.rfind('/') + 1) : fixture;
    state_ = stateFolder() + "/pki-" + std::to_string(getpid()) + "-" + base + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".state";
    const Bytes bytes = readBytes(path ? fixture : fixtureDir() + "/" + fixture + ".state");
    ASSERT_FALSE(bytes.empty()) << fixture;
    std::ofstream(state_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::string error;
    std::vector<std::string> card = {"--state", state_};
    card.insert(card.end(), options.begin(), options.end());
    SlotDriver* driver = ksim::inprocOpen({card}, &error);
    ASSERT_NE(driver, nullptr) << error;
    ASSERT_EQ(driver->init(), 0u);
    driver_ = Tap::wrap(driver);
    Tap::onRemove = [] { ksim::inprocRemove(0); };
    opened_ = true;
    if (attachToo) attach();
  }

  // A context of its own (a token and a context record) and the state update that CardAcquireContext runs.
  using Context = mdtest::Context;
  Context acquire(int32_t* rc) { return mdtest::acquire(driver_, rc); }
  static void release(Context& c) { mdtest::release(c); }

  // A context of a new process, as `token` and `card`.
  int32_t attach(bool expectSuccess = true) {
    int32_t rc = 0;
    const Context c = acquire(&rc);
    token = c.token;
    card = c.card;
    EXPECT_NE(token, nullptr);
    if (expectSuccess) {
      EXPECT_EQ(rc, 0);
    }
    return rc;
  }
  void detach() {
    Context c{token, card};
    release(c);
    token = nullptr;
    card = nullptr;
  }
  void reattach() {
    detach();
    attach();
  }
  void close() {
    if (!opened_) return;
    detach();
    EXPECT_EQ(mdAllocOutstanding(), 0);
    // The module never asks the host for one of its agreements.
    EXPECT_EQ(mdDhCalls(), 0);
    Tap::inner->final();
    ksim::inprocClose();
    Tap::onRemove = nullptr;
    Tap::faults.clear();
    opened_ = false;
    std::remove(state_.c_str());
    std::remove((state_ + ".lock").c_str());
  }
  int32_t update() { return mdtest::update(card, token); }

  // ---- entries ----
  DWORD login() {
    const std::string pin = userPin;
    return CardAuthenticatePin(card, const_cast<LPWSTR>(u"user"), reinterpret_cast<PBYTE>(const_cast<char*>(pin.data())),
                               static_cast<DWORD>(pin.size()), nullptr);
  }
  // On the context record `c` (another context's).
  static DWORD readOn(CARD_DATA* c, const char* dir, const char* file, Bytes* out) {
    PBYTE data = nullptr;
    DWORD length = 0;
    const DWORD rc = CardReadFile(c, s(dir), s(file), 0, &data, &length);
    if (rc == 0) {
      out->assign(data, data + length);
      mdFreeBlock(data);
    }
    return rc;
  }
  static DWORD writeOn(CARD_DATA* c, const char* dir, const char* file, const Bytes& data) {
    Bytes copy = data;
    return CardWriteFile(c, s(dir), s(file), 0, copy.data(), static_cast<DWORD>(copy.size()));
  }
  DWORD read(const char* dir, const char* file, Bytes* out) { return readOn(card, dir, file, out); }
  DWORD write(const char* dir, const char* file, const Bytes& data) { return writeOn(card, dir, file, data); }
  DWORD remove(const char* dir, const char* file) { return CardDeleteFile(card, s(dir), s(file), 0); }
  DWORD info(const char* dir, const char* file, DWORD* size, int* access) {
    CARD_FILE_INFO fi{CARD_FILE_INFO_CURRENT_VERSION, 0, InvalidAc};
    const DWORD rc = CardGetFileInfo(card, s(dir), s(file), &fi);
    *size = fi.cbFileSize;
    *access = static_cast<int>(fi.AccessCondition);
    return rc;
  }
  std::vector<std::string> list(const char* dir) {
    LPSTR names = nullptr;
    DWORD length = 0;
    std::vector<std::string> out;
    if (CardEnumFiles(card, s(dir), &names, &length, 0) != 0) return {"!"};
    for (const char* n = names; n < names + length && *n != '\0'; n += std::strlen(n) + 1) out.emplace_back(n);
    mdFreeBlock(names);
    return out;
  }
  // Both caches of the context against the card, read with plain applet commands: "" when they agree.
  std::string consistent() {
    TokenContext checker;
    std::memset(static_cast<void*>(&checker), 0, sizeof checker);
    checker.driver = token->context.driver;
    checker.slot = token->context.slot;
    checker.currentPath.length = -1;
    return cachetest::consistency(&token->context, &token->context.pubCache, &checker) +
           cachetest::consistency(&token->context, &token->context.prvCache, &checker);
  }
  // The PKI map as the card holds it (6666/5000/000B), read beside the module.
  Bytes map() {
    Bytes out;
    ksim::inprocWithCard(0, [&](ksim::Card& c) {
      kovrasim::MainApplet* m = ksim::mainAppletModel(c.applet(ksim::kMainAid));
      if (m == nullptr) return;
      kovrasim::SimFile* f = m->findFile({0x6666, 0x5000, 0x000B});
      if (f != nullptr) out = f->content;
      else out = {0xEE};
    });
    return out;
  }
  // The card's persistent state as the simulator describes it (MainApplet::snapshot()).
  std::string snapshot() {
    std::string out;
    ksim::inprocWithCard(0, [&](ksim::Card& c) {
      kovrasim::MainApplet* m = ksim::mainAppletModel(c.applet(ksim::kMainAid));
      if (m != nullptr) out = m->snapshot();
    });
    return out;
  }
  // The private-key directories (RSA 3xxx and EC 6xxx DFs of the object directory 6666/5000/0220) that
  // the snapshot shows.
  std::set<uint16_t> keyDirectories() {
    std::set<uint16_t> ids;
    std::istringstream lines(snapshot());
    std::vector<uint16_t> path;  // the file of each depth
    for (std::string line; std::getline(lines, line);) {
      const size_t indent = line.find_first_not_of(' ');
      if (indent == std::string::npos || indent % 2 != 0 || line.compare(indent, 7, "object ") == 0) continue;
      const size_t depth = indent / 2;
      const auto id = static_cast<uint16_t>(std::stoul(line.substr(indent, 4), nullptr, 16));
      path.resize(depth);
      path.push_back(id);
      const bool isDf = line.compare(indent + 4, 8, " type 1 ") == 0;
      const std::vector<uint16_t> objects = {0x3F00, 0x6666, 0x5000, 0x0220};
      const int kind = id >> 12;
      if (isDf && path.size() == 5 && std::equal(objects.begin(), objects.end(), path.begin()) &&
          (kind == 3 || kind == 6))
        ids.insert(id);
    }
    return ids;
  }
  // The key ids the PKI map on the card names (either kind of every record).
  std::set<uint16_t> mappedKeyIds() {
    const Bytes m = map();
    const int32_t count = cmMapCount(static_cast<int32_t>(m.size()));
    std::set<uint16_t> ids;
    for (int32_t i = 0; i < count; ++i)
      for (int32_t kind = 0; kind <= 1; ++kind)
        if (const uint16_t id = cmMapGet(m.data(), count, i, kind, CM_FIELD_KEY)) ids.insert(id);
    return ids;
  }
  // The key directories left on the card: the mapped keys and those that were unmapped in `before` (the
  // directories before a change) and `mappedBefore` (what the map named then).
  void expectKeyDirectories(const std::set<uint16_t>& before, const std::set<uint16_t>& mappedBefore) {
    std::set<uint16_t> expected = mappedKeyIds();
    for (uint16_t id : before)
      if (mappedBefore.count(id) == 0) expected.insert(id);
    EXPECT_EQ(keyDirectories(), expected) << "the card's key directories are not the mapped keys and the earlier ones";
  }

  // A file of the token DF as the card holds it.
  Bytes tokenFile(uint16_t id) {
    Bytes out;
    ksim::inprocWithCard(0, [&](ksim::Card& c) {
      kovrasim::MainApplet* m = ksim::mainAppletModel(c.applet(ksim::kMainAid));
      if (m == nullptr) return;
      kovrasim::SimFile* f = m->findFile({0x6666, 0x5000, id});
      if (f != nullptr) out = f->content;
    });
    return out;
  }
  // Commands whose class and instruction are these.
  int commandsWith(uint8_t cla, uint8_t ins) {
    int n = 0;
    for (const auto& [command, response] : Tap::log)
      if (command.size() >= 2 && command[0] == cla && command[1] == ins) ++n;
    return n;
  }
  // CREATE FILE, DELETE FILE, UPDATE BINARY, RESIZE, ADMIN FILE.
  static bool isChanging(const Bytes& c) {
    if (c.size() < 2) return false;
    return (c[0] == 0x80 && (c[1] == 0x16 || c[1] == 0x15 || c[1] == 0x1A || c[1] == 0x0A)) || (c[0] == 0x00 && c[1] == 0xE4);
  }
  int changingCommands() {
    int n = 0;
    for (const auto& [command, response] : Tap::log)
      if (isChanging(command)) ++n;
    return n;
  }

 private:
  SlotDriver* driver_ = nullptr;
  std::string state_;
  bool opened_ = false;
};

}  // namespace pkitest
