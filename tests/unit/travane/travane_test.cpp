// Travane's lent callbacks, tree and status texts, error box text and cardcf update.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bump_cache.h"
#include "minidriver_host.h"
#include "card_tree.h"
#include "csp_callbacks.h"

namespace {
TEST(CardTreeText, Files) {
  struct Case {
    const char* name;
    DWORD size;
    DWORD ac;
    const char* text;
  };
  // Names are padded to 20 columns, so "cardcf" gets 14 blanks and a 20-character name gets none.
  // "cardapps" is the exception with 17 columns. Access values 4 and 7 have no text of their own.
  const Case cases[] = {
      {"cardapps", 8, 1, "cardapps         (Size: 8 bytes, AC: Everyone Read & User Write)"},
      {"cardcf", 6, 6, "cardcf              (Size: 6 bytes, AC: Admin Read & Write)"},
      {"cardid", 16, 3, "cardid              (Size: 16 bytes, AC: Everyone Read & Admin Write)"},
      {"f2", 0, 2, "f2                  (Size: 0 bytes, AC: User Write & Execute)"},
      {"f5", 1500, 5, "f5                  (Size: 1500 bytes, AC: User Read & Write)"},
      {"open", 1, 4, "open                (Size: 1 bytes, AC: Unknown)"},
      {"abcdefghijklmnopqrst", 1, 7, "abcdefghijklmnopqrst(Size: 1 bytes, AC: Unknown)"},
      {"a b", 3, 1, "a b                 (Size: 3 bytes, AC: Everyone Read & User Write)"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFileText(c.name, c.size, c.ac), QByteArray(c.text)) << c.name;
  // "cardapps": its name, 9 blanks, then the details.
  EXPECT_TRUE(FormatFileText("cardapps", 8, 1).startsWith("cardapps" + QByteArray(9, ' ') + "(Size: 8"));
  EXPECT_TRUE(FormatFileText("cardcf", 6, 6).startsWith("cardcf" + QByteArray(14, ' ') + "("));
}

// Builds a key blob of zeros with the magic in its first four bytes, lowest byte first: 0x31415352
// becomes 52 53 41 31. The second loop condition keeps blobs shorter than four bytes within
// bounds.
std::vector<BYTE> blob(uint32_t magic, size_t length) {
  std::vector<BYTE> b(length, 0);
  for (int i = 0; i < 4 && static_cast<size_t>(i) < length; ++i) b[static_cast<size_t>(i)] = static_cast<BYTE>(magic >> (8 * i));
  return b;
}

TEST(CardTreeText, ContainerKeys) {
  struct Case {
    uint32_t magic;
    size_t length;
    const char* text;
  };
  // For the "bits" rows the length decides: (276 - 20) * 8 = 2048, even with a magic of 0. The
  // curve rows need the magic as well, since 72 bytes may be ECDSA_256 or ECDHE_256. A length of
  // 100 fits no key size, and 3 bytes cannot hold a magic.
  const Case cases[] = {
      {0, 0, "Empty"},           {0x31415352, 84, "512 bits"},   {0x31415352, 148, "1024 bits"},
      {0, 212, "1536 bits"},     {0, 276, "2048 bits"},          {0, 404, "3072 bits"},
      {0, 532, "4096 bits"},     {0x31534345, 72, "ECDSA_256"},  {0x33534345, 104, "ECDSA_384"},
      {0x35534345, 140, "ECDSA_521"}, {0x314B4345, 72, "ECDHE_256"}, {0x334B4345, 104, "ECDHE_384"},
      {0x354B4345, 140, "ECDHE_521"}, {0x31415352, 100, "Unknown"}, {0x31534345, 3, "Unknown"},
  };
  for (const Case& c : cases) {
    const std::vector<BYTE> b = blob(c.magic, c.length);
    EXPECT_STREQ(PublicKeyText(b.data(), static_cast<DWORD>(b.size())), c.text) << c.length;
  }
  const std::vector<BYTE> rsa = blob(0x31415352, 276);
  // The first blob is the signature key, the second the exchange key, and a null blob of length 0
  // reads as "Empty". The 12-character item text is padded to 20 columns, like most file names.
  EXPECT_EQ(FormatContainerText(ContainerItemText(0), rsa.data(), 276, nullptr, 0),
            QByteArray("Container #0        (Signature Key: 2048 bits, Exchange Key: Empty)"));
  EXPECT_EQ(ContainerItemText(0).size(), 12);
}

TEST(CardTreeText, StatusLinesAndRoles) {
  EXPECT_EQ(FormatFreeSpaceStatus(0, 0, 0), QByteArray("Free Memory: 0 Bytes | Free Containers: 0 / 0"));
  // 0xFFFFFFFF marks a value as unknown, while the zeros above are shown as real amounts.
  EXPECT_EQ(FormatFreeSpaceStatus(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF),
            QByteArray("Free Memory: Unknown | Free Containers: ? / ?"));
  EXPECT_EQ(FormatFreeSpaceStatus(30000, 14, 16), QByteArray("Free Memory: 30000 Bytes | Free Containers: 14 / 16"));
  EXPECT_EQ(FormatCapabilitiesStatus(TRUE, FALSE), QByteArray("Cert Comp: TRUE | Key Gen: FALSE"));
  EXPECT_EQ(PinRoleText(1), QByteArray("User"));
  EXPECT_EQ(PinRoleText(2), QByteArray("Admin"));
  EXPECT_EQ(PinRoleText(5), QByteArray("Role#5"));
  // Text and role number must convert back into each other for roles 1 to 7. Text outside that
  // range gives 0, which is no role.
  for (unsigned role = 1; role <= 7; ++role) EXPECT_EQ(PinRoleFromText(PinRoleText(role)), role);
  EXPECT_EQ(PinRoleFromText("Role#8"), 0u);
  // The unknown mark gives the default of 16 and not the upper limit. Other values are cut at 256.
  EXPECT_EQ(ClampMaxContainers(0xFFFFFFFF), 16u);
  EXPECT_EQ(ClampMaxContainers(1000), 256u);
  EXPECT_EQ(ClampMaxContainers(7), 7u);

  // With true as first argument the mask decides, and bit n stands for role n: 0x84 has bits 2 and
  // 7 set, hence "Admin + R7 ". Bit 0 is no login. With false the flags decide, and index n - 1
  // stands for role n. The mask form ends in a blank, the flag form does not.
  const bool none[7] = {};
  const bool admin[7] = {false, true};
  EXPECT_EQ(FormatLoginStatus(true, 0x06, none), QByteArray("Login: User + Admin "));
  EXPECT_EQ(FormatLoginStatus(true, 0x01, none), QByteArray("Login: No"));
  EXPECT_EQ(FormatLoginStatus(true, 0x84, none), QByteArray("Login: Admin + R7 "));
  EXPECT_EQ(FormatLoginStatus(false, 0, admin), QByteArray("Login: Admin"));
  EXPECT_EQ(FormatLoginStatus(false, 0, none), QByteArray("Login: No"));
}

TEST(CardTreeText, ErrorBox) {
  const QString removed = CardErrorText(0x80100069u, nullptr);
  EXPECT_TRUE(removed.endsWith(" (0x80100069)")) << removed.toStdString();
  // The wording belongs to the message table, so the test asks only for some text in front of the
  // code.
  EXPECT_GT(removed.size(), QString(" (0x80100069)").size());
  EXPECT_EQ(CardErrorText(0xFFFF0008u, nullptr), QString("PIN Policy:\nThe new PIN is already used. (0xFFFF0008)"));
  EXPECT_EQ(CardErrorText(0xFFFF0010u, nullptr), QString("Unknown error! (0xFFFF0010)"));
  // Code 0 shows the detail alone. With an error code the detail follows on a line of its own.
  EXPECT_EQ(CardErrorText(0, "Update GUID Info"), QString("Update GUID Info"));
  EXPECT_EQ(CardErrorText(0x80100022u, "Update GUID Info"),
            QString("This smart card does not support the requested feature. (0x80100022)\nUpdate GUID Info"));
  EXPECT_EQ(CardErrorText(0x12345678u, nullptr), QString(" (0x12345678)"));  // no system text
}

TEST(CspPadData, GoldenBlockAndRefusals) {
  // 32 bytes, although SHA-1 uses 20, so that the refusal row with a length of 32 still describes
  // real memory.
  BYTE hash[32];
  for (int i = 0; i < 32; ++i) hash[i] = static_cast<BYTE>(0xA0 + i);
  CARD_SIGNING_INFO info{};
  info.aiHashAlg = CALG_SHA1;
  info.pbData = hash;
  info.cbData = 20;
  DWORD size = 0;
  PBYTE block = nullptr;
  ASSERT_EQ(CspPadData(&info, 256, &size, &block), 0u);
  ASSERT_EQ(size, 256u);
  // The block is a PKCS#1 v1.5 signature block stored from its last byte to its first. At width
  // 256 that is 20 hash bytes, these 15, a zero, then 256 - 20 - 15 - 3 = 218 fill bytes at 36 to
  // 253, then 01 and 00. The hash bytes are taken over in the order given.
  const BYTE prefix[15] = {0x14, 0x04, 0x00, 0x05, 0x1A, 0x02, 0x03, 0x0E, 0x2B, 0x05, 0x06, 0x09, 0x30, 0x21, 0x30};
  EXPECT_EQ(std::memcmp(block, hash, 20), 0);
  EXPECT_EQ(std::memcmp(block + 20, prefix, 15), 0);
  EXPECT_EQ(block[35], 0x00);
  for (int i = 36; i <= 253; ++i) EXPECT_EQ(block[i], 0xFF) << i;
  EXPECT_EQ(block[254], 0x01);
  EXPECT_EQ(block[255], 0x00);
  // A successful call allocates the block, and the caller has to free it.
  CspFree(block);

  // The smallest width: 20 + 15 + 3 leaves 8 fill bytes. Counting 0xFF over the whole block works
  // because neither the hash, 0xA0 to 0xB3, nor the prefix contains that value.
  ASSERT_EQ(CspPadData(&info, 46, &size, &block), 0u);
  int ff = 0;
  for (DWORD i = 0; i < size; ++i) ff += block[i] == 0xFF;
  EXPECT_EQ(ff, 8);
  CspFree(block);

  struct Refusal {
    ALG_ID alg;
    DWORD hashLength;
    DWORD width;
    DWORD result;
  };
  // Width 45 would leave 7 fill bytes. A SHA-1 hash must be exactly 20 bytes, so 19 and 32 both
  // fail. SHA-256 gets a different error even with its correct length.
  const Refusal refusals[] = {
      {CALG_SHA1, 20, 45, static_cast<DWORD>(SCARD_E_INVALID_PARAMETER)},
      {CALG_SHA1, 20, 513, static_cast<DWORD>(SCARD_E_INVALID_PARAMETER)},
      {CALG_SHA1, 19, 256, static_cast<DWORD>(SCARD_E_INVALID_PARAMETER)},
      {CALG_SHA1, 32, 256, static_cast<DWORD>(SCARD_E_INVALID_PARAMETER)},
      {CALG_SHA_256, 32, 256, static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE)},
  };
  for (const Refusal& r : refusals) {
    info.aiHashAlg = r.alg;
    info.cbData = r.hashLength;
    // Cleared each round, so a block left from an earlier call cannot hide or fake a result.
    block = nullptr;
    EXPECT_EQ(CspPadData(&info, r.width, &size, &block), r.result);
    EXPECT_EQ(block, nullptr);
  }
  EXPECT_EQ(CspPadData(nullptr, 256, &size, &block), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(CspGetDHAgreement(nullptr, nullptr, nullptr, 0), static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE));
}

TEST(CspUnpadData, CopiesTheData) {
  BYTE data[5] = {5, 4, 3, 2, 1};
  CARD_RSA_DECRYPT_INFO info{};
  info.pbData = data;
  info.cbData = 5;
  DWORD size = 0;
  PBYTE out = nullptr;
  ASSERT_EQ(CspUnpadData(&info, &size, &out), 0u);
  ASSERT_EQ(size, 5u);
  EXPECT_EQ(std::memcmp(out, data, 5), 0);
  // The data comes back in memory of its own, at full length and with no padding taken off, so
  // freeing it leaves the caller's buffer alone.
  EXPECT_NE(out, data);
  CspFree(out);
}

// Gives a distinct tag per number, such as "t12", by widening the digits one at a time.
std::u16string tagOf(int i) {
  std::u16string t = u"t";
  for (char c : std::to_string(i)) t += static_cast<char16_t>(c);
  return t;
}

TEST(CspCache, TableLimitsReplaceAndDelete) {
  // The cache is shared by the whole process, so the test starts from an empty table whatever ran
  // before.
  CspCacheClear();
  BYTE data[3] = {1, 2, 3};
  for (int i = 0; i < kCspCacheEntries; ++i) {
    std::u16string tag = tagOf(i);
    ASSERT_EQ(CspCacheAddFile(nullptr, tag.data(), 0, data, 3), 0u) << i;
  }
  std::u16string extra = u"extra";
  EXPECT_EQ(CspCacheAddFile(nullptr, extra.data(), 0, data, 3), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  // A re-added tag keeps its slot and replaces the data, even with the table full.
  std::u16string t5 = tagOf(5);
  BYTE newer[2] = {9, 9};
  EXPECT_EQ(CspCacheAddFile(nullptr, t5.data(), 0, newer, 2), 0u);
  EXPECT_EQ(CspCacheCount(), kCspCacheEntries);
  PBYTE out = nullptr;
  DWORD size = 0;
  // A lookup hands out memory that the caller must release with CspFree.
  ASSERT_EQ(CspCacheLookupFile(nullptr, t5.data(), 0, &out, &size), 0u);
  ASSERT_EQ(size, 2u);
  EXPECT_EQ(out[0], 9);
  CspFree(out);
  // Deleting makes room.
  EXPECT_EQ(CspCacheDeleteFile(nullptr, t5.data(), 0), 0u);
  // A deleted tag fails the lookup, whereas an entry without data is found and succeeds, as shown
  // further down.
  EXPECT_EQ(CspCacheLookupFile(nullptr, t5.data(), 0, &out, &size), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(CspCacheAddFile(nullptr, extra.data(), 0, data, 3), 0u);
  CspCacheClear();
  EXPECT_EQ(CspCacheCount(), 0);

  // An entry without data is freed by a delete too.
  std::u16string empty = u"empty";
  EXPECT_EQ(CspCacheAddFile(nullptr, empty.data(), 0, nullptr, 0), 0u);
  // A pointer that is not null proves that the lookup itself stores null for an entry without
  // data.
  out = reinterpret_cast<PBYTE>(1);
  ASSERT_EQ(CspCacheLookupFile(nullptr, empty.data(), 0, &out, &size), 0u);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(CspCacheDeleteFile(nullptr, empty.data(), 0), 0u);
  EXPECT_EQ(CspCacheCount(), 0);

  // Tags: 31 characters are served, 32 without a terminator are not, nor a null or empty tag.
  std::u16string t31(31, u'a');
  EXPECT_EQ(CspCacheAddFile(nullptr, t31.data(), 0, data, 3), 0u);
  // The NUL sits at index 32, one unit after the 32 in which it has to be found. With 31
  // characters it is the 32nd unit and the tag is accepted.
  char16_t t32[33];
  for (int i = 0; i < 32; ++i) t32[i] = u'b';
  t32[32] = 0;
  EXPECT_EQ(CspCacheAddFile(nullptr, t32, 0, data, 3), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(CspCacheAddFile(nullptr, nullptr, 0, data, 3), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  std::u16string none;
  EXPECT_EQ(CspCacheAddFile(nullptr, none.data(), 0, data, 3), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
  CspCacheClear();
}

// A one-file card for the cardcf update.
std::vector<BYTE> g_cardcf;
// Any value but 0 makes readCardcf fail with that code before it allocates.
DWORD g_readResult = 0;
// Tells a skipped write from one that stored the same bytes again.
int g_writes = 0;
// Serves the one file in the root folder, for which dir is null. The buffer comes from the card's
// own allocator because the receiver releases it with the matching callback.
DWORD WINAPI readCardcf(PCARD_DATA card, LPSTR dir, LPSTR name, DWORD, PBYTE* data, PDWORD size) {
  if (dir != nullptr || std::strcmp(name, "cardcf") != 0) return SCARD_E_FILE_NOT_FOUND;
  if (g_readResult != 0) return g_readResult;
  *data = static_cast<PBYTE>(card->pfnCspAlloc(g_cardcf.size()));
  std::memcpy(*data, g_cardcf.data(), g_cardcf.size());
  *size = static_cast<DWORD>(g_cardcf.size());
  return 0;
}
// Replaces the whole content, so a shortened write would show up in the length of g_cardcf.
DWORD WINAPI writeCardcf(PCARD_DATA, LPSTR dir, LPSTR name, DWORD, PBYTE data, DWORD size) {
  if (dir != nullptr || std::strcmp(name, "cardcf") != 0) return SCARD_E_FILE_NOT_FOUND;
  ++g_writes;
  g_cardcf.assign(data, data + size);
  return 0;
}

TEST(BumpCacheFreshness, CountersAndCarry) {
  CARD_DATA card{};
  card.dwVersion = 7;
  card.pfnCspAlloc = CspAlloc;
  card.pfnCspFree = CspFree;
  card.pfnCardReadFile = readCardcf;
  card.pfnCardWriteFile = writeCardcf;
  struct Case {
    std::vector<BYTE> before;
    uint16_t files, containers;
    uint8_t pins;
    std::vector<BYTE> after;
  };
  // Byte 1 counts PIN changes, bytes 2 and 3 containers, bytes 4 and 5 files, lowest byte first.
  // The PIN count wraps from 0xFF to 0 without touching byte 2. The other two act as one 32-bit
  // number: containers 0xFFFF plus 1 becomes 0 and lifts files from 5 to 6.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0}, 1, 1, 0, {0, 0, 1, 0, 1, 0}},
      {{1, 0xFF, 0x10, 0x00, 0x20, 0x00}, 0, 0, 1, {1, 0x00, 0x10, 0x00, 0x20, 0x00}},
      {{0, 0, 0xFF, 0xFF, 0x05, 0x00}, 0, 1, 0, {0, 0, 0x00, 0x00, 0x06, 0x00}},  // carry into files
      {{0, 0, 0, 0, 0, 0, 0xAA}, 1, 0, 0, {0, 0, 0, 0, 1, 0, 0xAA}},              // length kept
  };
  for (const Case& c : cases) {
    g_cardcf = c.before;
    BumpCacheFreshness(card, c.files, c.containers, c.pins);
    EXPECT_EQ(g_cardcf, c.after);
  }
  g_writes = 0;
  // Five bytes cannot hold all the counters, so nothing is written.
  g_cardcf = {0, 0, 0, 0, 0};
  BumpCacheFreshness(card, 1, 1, 1);
  EXPECT_EQ(g_writes, 0);
  g_readResult = static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND);
  BumpCacheFreshness(card, 1, 1, 1);
  EXPECT_EQ(g_writes, 0);
  // Reads work again and the content is valid, which leaves version 0 as the reason for the
  // missing write.
  g_readResult = 0;
  card.dwVersion = 0;
  g_cardcf = {0, 0, 0, 0, 0, 0};
  BumpCacheFreshness(card, 1, 1, 1);
  EXPECT_EQ(g_writes, 0);
}
// Fills a slot so that it is no longer null. The test does not look at its result.
DWORD WINAPI anyEntry(PCARD_DATA) { return 0; }

TEST(MinidriverHost, NamesTheEmptyEntriesItCalls) {
  CARD_DATA card{};
  card.dwVersion = 7;
  EXPECT_STREQ(MissingUnconditionalEntries(card),
               "CardDeleteContext, CardQueryCapabilities, CardGetProperty, CardEnumFiles, CardGetFileInfo, "
               "CardReadFile, CardGetContainerInfo");
  card.pfnCardDeleteContext = anyEntry;
  // The required set depends on the version: version 4 asks for CardQueryFreeSpace where version 7
  // asks for CardGetProperty. CardDeleteContext drops out of the list because it was just filled.
  card.dwVersion = 4;
  EXPECT_STREQ(MissingUnconditionalEntries(card),
               "CardQueryCapabilities, CardQueryFreeSpace, CardEnumFiles, CardGetFileInfo, CardReadFile, "
               "CardGetContainerInfo");
}
}  // namespace
