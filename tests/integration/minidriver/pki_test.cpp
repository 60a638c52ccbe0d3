// The container map and the Base-CSP files on Format5 tokens in process: the bootstrap from the key
// containers and certificates already on a token, the certificate files, msroots, cmapfile writes, the
// map's recording rules, and the login rule of every change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "minidriver/cm_pki_codec.h"
#include "pki_harness.h"

namespace {
using pkitest::Bytes;
using pkitest::PkiCard;

struct Record {
  std::string guid;
  uint8_t flags;
  uint16_t sig, kx;
  bool operator==(const Record& o) const { return guid == o.guid && flags == o.flags && sig == o.sig && kx == o.kx; }
};
std::ostream& operator<<(std::ostream& out, const Record& r) {
  return out << "{" << r.guid << " " << int(r.flags) << " " << r.sig << " " << r.kx << "}";
}

std::vector<Record> records(const Bytes& cmap) {
  std::vector<Record> out;
  for (size_t at = 0; at + 86 <= cmap.size(); at += 86) {
    CmCmapRecord r;
    if (cmCmapDecode(cmap.data() + at, &r) != 0) {
      out.push_back({"!", 0, 0, 0});
      continue;
    }
    out.push_back({std::string(reinterpret_cast<const char*>(r.name), static_cast<size_t>(r.nameLength)), r.flags,
                   r.sigBits, r.kxBits});
  }
  return out;
}

uint16_t counter(const Bytes& cardcf, int offset) { return static_cast<uint16_t>(cardcf[offset] | cardcf[offset + 1] << 8); }

Bytes cardidOf(uint32_t serial) {
  Bytes id = {static_cast<uint8_t>(serial >> 24), static_cast<uint8_t>(serial >> 16), static_cast<uint8_t>(serial >> 8),
              static_cast<uint8_t>(serial)};
  id.resize(16, 0);
  return id;
}

class Pki : public PkiCard {};

TEST_F(Pki, BootstrapBuildsTheStructureTheMapAndCmapfileOnce) {
  open("f5-pki");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(list(nullptr), (std::vector<std::string>{"cardcf", "cardapps", "cardid"}));
  EXPECT_EQ(list("mscp"), (std::vector<std::string>{"cmapfile", "kxc00", "kxc01"}));
  Bytes data;
  ASSERT_EQ(read("mscp", "cmapfile", &data), 0u);
  EXPECT_EQ(records(data), (std::vector<Record>{{"N", 0x01, 2048, 2048}, {"M", 0x03, 0, 1024}, {"E", 0x01, 0, 256}}));
  ASSERT_EQ(read(nullptr, "cardapps", &data), 0u);
  EXPECT_EQ(data, (Bytes{'m', 's', 'c', 'p', 0, 0, 0, 0}));
  ASSERT_EQ(read(nullptr, "cardid", &data), 0u);
  const Bytes id = cardidOf(cardmodfx::kSerialF5Pki);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 4), Bytes(id.begin(), id.begin() + 4));
  EXPECT_EQ(Bytes(data.begin() + 6, data.end()), Bytes(10, 0));
  ASSERT_EQ(read(nullptr, "cardcf", &data), 0u);
  EXPECT_EQ(counter(data, 2), cardmodfx::kF5ContainersCounter + 1);
  EXPECT_EQ(counter(data, 4), cardmodfx::kF5FilesCounter + 1);
  // N's key-exchange certificate is the later of its two; M's its own; the roots are no container's.
  ASSERT_EQ(read("mscp", "kxc00", &data), 0u);
  EXPECT_EQ(data, pkitest::certDer("n-2022"));
  ASSERT_EQ(read("mscp", "kxc01", &data), 0u);
  EXPECT_EQ(data, pkitest::certDer("m"));
  EXPECT_EQ(read("mscp", "ksc00", &data), static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND));
  // Three records of 8 bytes; the map's conditions: anyone reads, a login changes.
  EXPECT_EQ(map().size(), 24u);
  // A later context sends nothing that changes the card.
  reattach();
  Tap::log.clear();
  reattach();
  EXPECT_EQ(changingCommands(), 0);
  ASSERT_EQ(read(nullptr, "cardcf", &data), 0u);
  EXPECT_EQ(counter(data, 2), cardmodfx::kF5ContainersCounter + 1);
}

TEST_F(Pki, BootstrapRows) {
  struct Row {
    const char* fixture;
    std::vector<Record> expected;
    uint16_t containers, files;
  };
  std::vector<Record> forty;
  for (int i = 0; i < 40; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "K%02d", i);
    forty.push_back({name, 0x01, 0, 1024});
  }
  const std::string longGuid(38, 'a');  // the two-byte character does not fit in 39 bytes
  const Row rows[] = {
      {"f5", {}, cardmodfx::kF5ContainersCounter + 1, cardmodfx::kF5FilesCounter + 1},
      {"f5-wrap", {}, 0, 0},
      // Each signature key "N" its own record; the exchange key pairs with the first.
      {"f5-dup", {{"N", 0x01, 1024, 1024}, {"N", 0x01, 2048, 0}}, cardmodfx::kF5ContainersCounter + 1,
       cardmodfx::kF5FilesCounter + 1},
      {"f5-40", forty, cardmodfx::kF5ContainersCounter + 1, cardmodfx::kF5FilesCounter + 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fixture);
    open(row.fixture);
    if (HasFatalFailure()) return;
    Bytes data;
    ASSERT_EQ(read("mscp", "cmapfile", &data), 0u);
    std::vector<Record> got = records(data);
    // Without a stored default the computed choice (an RSA container) carries the default bit, on every
    // record of its name.
    if (!row.expected.empty()) {
      int defaults = 0;
      for (Record& r : got) {
        defaults += (r.flags & 0x02) != 0;
        r.flags &= 0x01;
      }
      EXPECT_GE(defaults, 1);
    }
    if (std::string(row.fixture) == "f5-dup" || std::string(row.fixture) == "f5-40") {
      // The object layer's order decides the indexes: compare as sets of records.
      std::sort(got.begin(), got.end(), [](const Record& a, const Record& b) { return a.guid + char(a.sig >> 8) < b.guid + char(b.sig >> 8); });
      std::vector<Record> want = row.expected;
      std::sort(want.begin(), want.end(), [](const Record& a, const Record& b) { return a.guid + char(a.sig >> 8) < b.guid + char(b.sig >> 8); });
      EXPECT_EQ(got, want);
    } else {
      EXPECT_EQ(got, row.expected);
    }
    ASSERT_EQ(read(nullptr, "cardcf", &data), 0u);
    EXPECT_EQ(counter(data, 2), row.containers);
    EXPECT_EQ(counter(data, 4), row.files);
    EXPECT_EQ(map().size(), row.expected.size() * 8);
    close();
  }
  // f5-odd: the key of an unknown curve is listed with size 0, the long name cut to whole characters.
  open("f5-odd");
  ASSERT_FALSE(HasFatalFailure());
  Bytes data;
  ASSERT_EQ(read("mscp", "cmapfile", &data), 0u);
  const std::vector<Record> got = records(data);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_NE(std::find(got.begin(), got.end(), Record{"curve", 0x01, 0, 0}), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), Record{longGuid, 0x01, 0, 1024}), got.end());
}

TEST_F(Pki, AnUnformattedTokenGetsNothing) {
  open("blank");
  ASSERT_FALSE(HasFatalFailure());
  reattach();
  EXPECT_EQ(changingCommands(), 0);
}

TEST_F(Pki, ChangesWithoutLoginAreRefusedWithoutACommand) {
  open("f5-pki");
  ASSERT_FALSE(HasFatalFailure());
  const Bytes cert = pkitest::certDer("m");
  const Bytes store = pkitest::makeStore({cert});
  Bytes cmap;
  ASSERT_EQ(read("mscp", "cmapfile", &cmap), 0u);
  Tap::log.clear();
  const DWORD refused = static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION);
  EXPECT_EQ(write("mscp", "ksc00", cert), refused);
  EXPECT_EQ(write("mscp", "kxc00", cert), refused);
  EXPECT_EQ(remove("mscp", "kxc00"), refused);
  EXPECT_EQ(CardCreateFile(card, pkitest::s("mscp"), pkitest::s("ksc03"), 0, EveryoneReadUserWriteAc), refused);
  EXPECT_EQ(write("mscp", "msroots", store), refused);
  EXPECT_EQ(remove("mscp", "msroots"), refused);
  EXPECT_EQ(CardCreateFile(card, pkitest::s("mscp"), pkitest::s("msroots"), 0, EveryoneReadUserWriteAc), refused);
  EXPECT_EQ(write("mscp", "cmapfile", cmap), refused);
  EXPECT_EQ(changingCommands(), 0);
}

TEST_F(Pki, CertificateFiles) {
  open("f5-pki");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(login(), 0u);
  const Bytes first = pkitest::certDer("r1"), second = pkitest::certDer("r2");
  // ksc00: N's signature key has no certificate yet.
  ASSERT_EQ(CardCreateFile(card, pkitest::s("mscp"), pkitest::s("ksc00"), 0, EveryoneReadUserWriteAc), 0u);
  EXPECT_EQ(list("mscp"), (std::vector<std::string>{"cmapfile", "kxc00", "kxc01"}));
  ASSERT_EQ(write("mscp", "ksc00", first), 0u);
  Bytes data;
  ASSERT_EQ(read("mscp", "ksc00", &data), 0u);
  EXPECT_EQ(data, first);
  DWORD size = 0;
  int access = 0;
  ASSERT_EQ(info("mscp", "ksc00", &size, &access), 0u);
  EXPECT_EQ(size, first.size());
  EXPECT_EQ(access, EveryoneReadUserWriteAc);
  EXPECT_EQ(list("mscp"), (std::vector<std::string>{"cmapfile", "kxc00", "ksc00", "kxc01"}));
  // The new object carries the signature key's CKA_ID.
  PkcsObject* object = nullptr;
  ASSERT_EQ(cmFindContainerCert(token, 0, 1, &object), 0);
  uint8_t* id = nullptr;
  int32_t idLength = 0;
  ASSERT_EQ(cmReadObjectIdAlloc(object, &id, &idLength), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id), static_cast<size_t>(idLength)), "id-N-signature");
  toolFree(id);
  // Rewrite; data that is no certificate leaves the old one.
  ASSERT_EQ(write("mscp", "ksc00", second), 0u);
  ASSERT_EQ(read("mscp", "ksc00", &data), 0u);
  EXPECT_EQ(data, second);
  EXPECT_EQ(write("mscp", "ksc00", Bytes{1, 2, 3}), static_cast<DWORD>(SCARD_F_INTERNAL_ERROR));
  ASSERT_EQ(read("mscp", "ksc00", &data), 0u);
  EXPECT_EQ(data, second);
  // Remove: not found, the entry 0.
  ASSERT_EQ(remove("mscp", "ksc00"), 0u);
  EXPECT_EQ(read("mscp", "ksc00", &data), static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND));
  EXPECT_EQ(remove("mscp", "ksc00"), static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND));
  const Bytes m = map();
  EXPECT_EQ(cmMapGet(m.data(), cmMapCount(static_cast<int32_t>(m.size())), 0, 1, 1), 0);
  EXPECT_EQ(list("mscp"), (std::vector<std::string>{"cmapfile", "kxc00", "kxc01"}));
  // Another context sees the same.
  reattach();
  ASSERT_EQ(read("mscp", "kxc00", &data), 0u);
  EXPECT_EQ(data, pkitest::certDer("n-2022"));
}

TEST_F(Pki, Msroots) {
  open("f5-pki");
  ASSERT_FALSE(HasFatalFailure());
  Bytes data;
  ASSERT_EQ(read("mscp", "msroots", &data), 0u);
  EXPECT_EQ(pkitest::storeNames(data), (std::vector<std::string>{"R1", "R2"}));
  DWORD size = 0;
  int access = 0;
  ASSERT_EQ(info("mscp", "msroots", &size, &access), 0u);
  EXPECT_EQ(size, data.size());
  EXPECT_EQ(access, EveryoneReadUserWriteAc);
  ASSERT_EQ(login(), 0u);
  // A store with R2 and another root: R1 stays, R2 is not doubled, the new one joins.
  const Bytes extra = pkitest::certDer("n-2020");
  ASSERT_EQ(write("mscp", "msroots", pkitest::makeStore({pkitest::certDer("r2"), extra})), 0u);
  ASSERT_EQ(read("mscp", "msroots", &data), 0u);
  std::vector<std::string> names = pkitest::storeNames(data);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"N 2020", "R1", "R2"}));
  // The on-card file keeps only the shell.
  EXPECT_EQ(list("mscp"), (std::vector<std::string>{"cmapfile", "msroots", "kxc00", "kxc01"}));
  // Not a store: its code, nothing changed.
  EXPECT_NE(write("mscp", "msroots", Bytes{0x30, 0x00}), 0u);
  ASSERT_EQ(read("mscp", "msroots", &data), 0u);
  EXPECT_EQ(pkitest::storeNames(data).size(), 3u);
  ASSERT_EQ(remove("mscp", "msroots"), 0u);
  EXPECT_EQ(read("mscp", "msroots", &data), static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND));
  EXPECT_EQ(info("mscp", "msroots", &size, &access), static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND));
  // Create: an empty store's shell.
  ASSERT_EQ(CardCreateFile(card, pkitest::s("mscp"), pkitest::s("msroots"), 0, EveryoneReadUserWriteAc), 0u);
  ASSERT_EQ(read("mscp", "msroots", &data), 0u);
  EXPECT_TRUE(pkitest::storeNames(data).empty());
  EXPECT_EQ(CardCreateFile(card, pkitest::s("mscp"), pkitest::s("msroots"), 0, EveryoneReadUserWriteAc),
            static_cast<DWORD>(ERROR_FILE_EXISTS));
}

TEST_F(Pki, CmapfileWrites) {
  open("f5-pki");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(login(), 0u);
  Bytes cmap;
  ASSERT_EQ(read("mscp", "cmapfile", &cmap), 0u);
  ASSERT_EQ(cmap.size(), 3u * 86);
  Tap::log.clear();
  Bytes odd(87, 0);
  EXPECT_EQ(write("mscp", "cmapfile", odd), static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE));
  // A lone surrogate in a valid record: nothing written.
  Bytes bad = cmap;
  bad[86 + 0] = 0x00;
  bad[86 + 1] = 0xD8;
  EXPECT_EQ(write("mscp", "cmapfile", bad), static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_EQ(changingCommands(), 0);
  // Record 0 renamed, the default moved to it: one UPDATE BINARY per changed record.
  Bytes next = cmap;
  CmCmapRecord r0;
  ASSERT_EQ(cmCmapDecode(next.data(), &r0), 0);
  std::memcpy(r0.name, "Nova", 4);
  r0.nameLength = 4;
  r0.flags = 0x03;
  ASSERT_EQ(cmCmapEncode(&r0, next.data()), 0);
  next[86 + 80] = 0x01;  // M no longer the default
  Tap::log.clear();
  ASSERT_EQ(write("mscp", "cmapfile", next), 0u);
  EXPECT_EQ(commandsWith(0x80, 0x15) >= 2, true);
  Bytes back;
  ASSERT_EQ(read("mscp", "cmapfile", &back), 0u);
  EXPECT_EQ(back, next);
  PkcsObject* key = nullptr;
  ASSERT_EQ(cmFindContainerKey(token, 0, 0, &key), 0);
  uint8_t name[256];
  int32_t length = 0;
  ASSERT_EQ(cmReadContainerName(key, name, &length), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name), static_cast<size_t>(length)), "Nova");
  ASSERT_EQ(cmReadDefaultContainerName(token, name, &length), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name), static_cast<size_t>(length)), "Nova");
  const Bytes defaults = tokenFile(0x0008);
  ASSERT_EQ(defaults.size(), 6u);
  // The default names "Nova", which both of record 0's keys now carry.
  PkcsObject* signature = nullptr;
  ASSERT_EQ(cmFindContainerKey(token, 0, 1, &signature), 0);
  const uint16_t stored = static_cast<uint16_t>(defaults[0] << 8 | defaults[1]);
  EXPECT_TRUE(stored == static_cast<uint16_t>(key->engineHandle) || stored == static_cast<uint16_t>(signature->engineHandle));
  // No default bit anywhere: the three stored names empty (the answer is then the computed choice).
  next[80] = 0x01;
  ASSERT_EQ(write("mscp", "cmapfile", next), 0u);
  EXPECT_EQ(tokenFile(0x0008), Bytes(6, 0));
  // More records than the map: the file takes them, the objects only the first three.
  Bytes longer = next;
  longer.resize(5 * 86, 0);
  longer[4 * 86] = 'X';
  longer[4 * 86 + 80] = 0x01;
  ASSERT_EQ(write("mscp", "cmapfile", longer), 0u);
  ASSERT_EQ(read("mscp", "cmapfile", &back), 0u);
  EXPECT_EQ(back, longer);
  ASSERT_EQ(write("mscp", "cmapfile", next), 0u);
  ASSERT_EQ(read("mscp", "cmapfile", &back), 0u);
  EXPECT_EQ(back, next);
}

TEST_F(Pki, MapRecordingRules) {
  open("f5-pki");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(login(), 0u);
  PkcsObject* cert = nullptr;
  ASSERT_EQ(cmFindContainerCert(token, 1, 0, &cert), 0);  // M's certificate
  // Index 5 on a map of 3 records grows it to 6, records 3 and 4 zero; the id leaves record 1.
  ASSERT_EQ(cmSetMapCert(token, 5, 1, cert), 0);
  Bytes m = map();
  ASSERT_EQ(m.size(), 48u);
  EXPECT_EQ(Bytes(m.begin() + 24, m.begin() + 40), Bytes(16, 0));
  EXPECT_EQ(cmMapGet(m.data(), 6, 1, 0, 1), 0);
  EXPECT_EQ(cmMapGet(m.data(), 6, 5, 1, 1), static_cast<uint16_t>(cert->engineHandle));
  // Clearing beyond the end writes nothing.
  Tap::log.clear();
  EXPECT_EQ(cmSetMapCert(token, 9, 0, nullptr), 0);
  EXPECT_EQ(changingCommands(), 0);
  // Look-ups: -1, beyond the map, a certificate's id in a key entry.
  PkcsObject* key = nullptr;
  EXPECT_EQ(cmFindContainerKey(token, -1, 0, &key), static_cast<int32_t>(SCARD_E_NO_KEY_CONTAINER));
  EXPECT_EQ(cmFindContainerKey(token, 6, 0, &key), static_cast<int32_t>(SCARD_E_NO_KEY_CONTAINER));
  ASSERT_EQ(cmSetMapKey(token, 5, 1, cert), 0);
  EXPECT_EQ(cmFindContainerKey(token, 5, 1, &key), static_cast<int32_t>(SCARD_E_NO_KEY_CONTAINER));
  EXPECT_EQ(cmSetMapKey(token, -1, 0, nullptr), RC_GENERAL);
}
}  // namespace
