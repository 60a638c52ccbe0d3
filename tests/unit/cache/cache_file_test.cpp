// The public cache's file: naming, sealing, loading, deletion, validation of sealed records, ownership.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "cache_fixture.h"
#include "test_env.h"
#include "token/cache_persistent.h"
#include "token/kvcache.h"

using namespace cachetest;

namespace {
// Follows one token's cache file through loading, writing, rejection and deletion. Most tests put
// a file at path(), built by the fixture header's own sealing code, then begin a transaction and
// compare the records in memory with what is left on disk. Beginning a transaction loads the file,
// a flush writes it, and an update deletes it. The tests share a single path, derived from this
// serial, so the fixture removes the file before and after each test, and two of them must not run
// at once in the same folder.
const uint8_t kSn[16] = {'1', '2', '3', '4', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
// A marker is the first half of the key that seals the file. A file sealed under kM therefore
// fails its check under kM2, although the records are the same.
const uint8_t kM[16] = {0x02, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
const uint8_t kM2[16] = {0x04, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};

// Registry text that switches the cache file off for the machine. It takes effect at the next
// kvCacheInit, so a test must set the hive first and then initialise again.
const char kEnablePubOff[] = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVANTA\\AUTHENTICATION\\Nexo\\GENERAL]\r\n"
                             "\"EnablePubCache\"=dword:0\r\n";

// The name is what kSn gives once its padding is dropped. It is written out by hand here, and the
// first test checks that the library arrives at the same path.
std::string path() { return cachePath("1234.cache"); }

// The keys stand in descending order, fw, fs_3f00_info, data_14, and must stay so: an area with
// ascending keys is rejected as malformed. The records take 19, 53 and 20 bytes, 92 in all.
Bytes sampleArea() {
  return concat({record("fw", {1, 2, 3, 4, 5, 6, 7, 8}), record("fs_3f00_info", Bytes(32, 7)),
                 record("data_14", {0, 0, 0x40, 0})});
}

class CacheFile : public ::testing::Test {
 protected:
  KvCache cache{};
  // Removes a file that an interrupted run may have left, since most tests depend on starting
  // without one.
  void SetUp() override {
    ASSERT_TRUE(kovratest::resetHives());
    unlink(path().c_str());
    ASSERT_EQ(kvCacheInit(&cache, 1, kSn), RC_OK);
  }
  // The hives are reset here as well, so that a test that switched the cache off does not affect
  // what runs next.
  void TearDown() override {
    kvCacheFree(&cache);
    unlink(path().c_str());
    kovratest::resetHives();
  }
  int32_t begin(const uint8_t* marker) { return kvCacheBeginTransaction(&cache, marker); }
  // Gives the length of the stored value, or -1 when the key is absent. The null buffer asks for
  // the length only, so no value is copied.
  int32_t count(const char* key) {
    int32_t length = 0;
    return kvCacheGet(&cache, key, nullptr, &length) == RC_OK ? length : -1;
  }
};

// Spaces, control bytes and bytes from 0x80 up are dropped from the end; whatever remains must not
// contain a space, a slash or a high byte. So A B 80 FF 01 00 20 9F and zeros become AB.cache,
// while 1 80 2 is refused because its high byte is inside. A serial of spaces only still gives a
// name, .cache.
TEST(CacheFileName, FromTheSerial) {
  struct {
    const char* name;
    uint8_t sn[16];
    const char* file;  // null: no file
  } cases[] = {
      {"twelve spaces", {'1', '2', '3', '4', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, "1234.cache"},
      {"sixteen spaces", {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, ".cache"},
      {"trailing high and control bytes", {'A', 'B', 0x80, 0xFF, 0x01, 0, ' ', 0x9F, 0, 0, 0, 0, 0, 0, 0, 0}, "AB.cache"},
      {"full", {'0', '0', '0', '1', '0', 'a', '0', 'b', '0', 'c', '0', 'd', 'x', 'y', 'z', 'w'}, "00010a0b0c0dxyzw.cache"},
      {"inner slash", {'1', '/', '2', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, nullptr},
      {"inner space", {'1', ' ', '2', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, nullptr},
      {"inner high byte", {'1', 0x80, '2', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr},
      {"dot dot", {'.', '.', '/', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr},
  };
  for (const auto& c : cases) {
    char name[MAX_PATH] = {};
    const bool ok = cacheSerialToName(c.sn, name);
    EXPECT_EQ(ok, c.file != nullptr) << c.name;
    // Keeps a null expected name away from the string comparison when a serial is accepted by
    // mistake; the line above has already reported that.
    if (ok && c.file != nullptr) {
      EXPECT_STREQ(name, c.file) << c.name;
    }
  }
  char full[MAX_PATH];
  // Ties the path() helper, which the other tests use, to the path the library really works with.
  ASSERT_TRUE(cachePersistentGetPath(kSn, full));
  EXPECT_EQ(std::string(full), path());
}

TEST_F(CacheFile, RoundTripUnderOneMarker) {
  EXPECT_EQ(begin(kM), RC_IO);  // no file yet: still in the transaction
  EXPECT_EQ(cache.inTransaction, 1);
  const Bytes area = sampleArea();
  // The area serves only as a source of eight bytes for the value.
  ASSERT_EQ(kvCacheSet(&cache, "fw", area.data(), 8), RC_OK);
  ASSERT_EQ(kvCacheFlushPersistentData(&cache, kM), RC_OK);
  Bytes image;
  ASSERT_TRUE(readBytes(path(), &image));
  // Compares the complete file, so layout, byte order and seal are all checked against an
  // independent build: 4 bytes of version, 20 of MAC and a record of 8 + 3 + 8, 43 in total.
  EXPECT_EQ(image, fileImage(kM, kSn, record("fw", Bytes(area.begin(), area.begin() + 8))));
  struct stat st {};
  ASSERT_EQ(lstat(path().c_str(), &st), 0);
  // The mask takes in the setuid, setgid and sticky bits too, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_uid, geteuid());
  // Another process's view: a fresh cache under the same marker takes the file.
  KvCache other{};
  ASSERT_EQ(kvCacheInit(&other, 1, kSn), RC_OK);
  EXPECT_EQ(kvCacheBeginTransaction(&other, kM), RC_OK);
  int32_t length = 0;
  EXPECT_EQ(kvCacheGet(&other, "fw", nullptr, &length), RC_OK);
  EXPECT_EQ(length, 8);
  kvCacheFree(&other);
}

TEST_F(CacheFile, LoadsASealedFileAndDropsItUnderAnotherMarker) {
  ASSERT_TRUE(writeBytes(path(), fileImage(kM, kSn, sampleArea())));
  EXPECT_EQ(begin(kM), RC_OK);
  EXPECT_EQ(count("fs_3f00_info"), 32);
  EXPECT_EQ(count("data_14"), 4);
  kvCacheEndTransaction(&cache, kM);
  EXPECT_TRUE(exists(path()));  // not dirty: left as it is
  // The card's marker moved on: the file fails its seal, is deleted, the cache is empty.
  ASSERT_EQ(kvCacheInit(&cache, 1, kSn), RC_OK);
  // A file that fails its seal is not an error to the caller: the transaction begins with RC_OK
  // and no records. A missing file, by contrast, gives RC_IO.
  EXPECT_EQ(begin(kM2), RC_OK);
  EXPECT_FALSE(exists(path()));
  EXPECT_EQ(count("fw"), -1);
}

TEST_F(CacheFile, BrokenFiles) {
  const Bytes good = fileImage(kM, kSn, sampleArea());
  Bytes flippedMac = good;
  // The MAC fills bytes 4 to 23, so byte 10 lies inside it.
  flippedMac[10] ^= 1;
  Bytes flippedArea = good;
  // The area starts at 24, so byte 40 is offset 16 in it. The first record's value begins at
  // offset 11, after two length words and "fw" with its NUL. The change therefore hits the value
  // and leaves the record well formed, so that only the seal can reject it.
  flippedArea[40] ^= 0x80;
  // The string has exactly 16 characters, the number that seal() reads from it.
  Bytes otherSerial = fileImage(kM, reinterpret_cast<const uint8_t*>("5678            "), sampleArea());
  struct {
    const char* name;
    Bytes image;
    bool deleted;
  } cases[] = {{"flipped MAC", flippedMac, true},
               {"flipped area byte", flippedArea, true},
               {"another token's seal", otherSerial, true},
               {"under 24 bytes", Bytes(good.begin(), good.begin() + 23), false},
               {"version word only", Bytes(good.begin(), good.begin() + 4), false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(writeBytes(path(), c.image)) << c.name;
    ASSERT_EQ(kvCacheInit(&cache, 1, kSn), RC_OK);
    begin(kM);
    EXPECT_EQ(count("fw"), -1) << c.name;
    EXPECT_EQ(cache.length, 0) << c.name;
    // Only a file long enough to hold the 24-byte header is deleted for a wrong seal. Shorter ones
    // are ignored and stay on disk.
    EXPECT_EQ(exists(path()), !c.deleted) << c.name;
  }
}

TEST_F(CacheFile, AnotherVersionIsNeverReadOrWrittenOnlyDeletedByUpdate) {
  Bytes image = fileImage(kM, kSn, sampleArea());
  // Changes the version word alone. The MAC does not cover that word, so the seal still verifies
  // and the refusal can only come from the version.
  image[0] ^= 1;
  ASSERT_TRUE(writeBytes(path(), image));
  EXPECT_EQ(begin(kM), RC_IO);
  EXPECT_EQ(count("fw"), -1);
  ASSERT_EQ(kvCacheSet(&cache, "fw", "12345678", 8), RC_OK);
  EXPECT_EQ(kvCacheFlushPersistentData(&cache, kM), RC_IO);
  Bytes now;
  ASSERT_TRUE(readBytes(path(), &now));
  // Neither the load nor the refused flush may alter a byte of a file in another version.
  EXPECT_EQ(now, image);
  EXPECT_EQ(count("fw"), 8);  // the records in memory stay usable
  EXPECT_EQ(kvCacheUpdate(&cache), RC_OK);
  EXPECT_FALSE(exists(path()));
}

// Sealed by whoever wrote it, but malformed: deleted, the cache empty (ASan shows no read outside).
TEST_F(CacheFile, SealedButMalformedRecords) {
  // A valid start for the two stray byte cases. Both 1 and 7 are fewer than the 8 bytes that a
  // record's two length words need.
  const Bytes good = sampleArea();
  // In record(), -2 stands for the true length, so -1 can be forced as a bad one and is stored as
  // 0xFFFFFFFF. Apart from the stray byte cases, each area goes wrong within its first two
  // records.
  struct {
    const char* name;
    Bytes area;
  } cases[] = {
      {"keyLen 0", record("fw", {1}, 0)},
      {"keyLen -1", record("fw", {1}, -1)},
      {"keyLen past the end", record("fw", {1}, 1000)},
      {"dataLen -1", record("fw", {1}, -2, -1)},
      {"dataLen past the end", record("fw", {1}, -2, 100000)},
      {"key without NUL", record("fw", {1, 2}, -2, -2, false)},
      {"inner NUL", record(std::string("f\0w", 3), {1})},
      {"fw after FW", concat({record("FW", {1}), record("fw", {2})})},
      {"ascending keys", concat({record("cfgBlock", {1}), record("fw", {2})})},
      {"1 stray byte", concat({good, {0}})},
      {"7 stray bytes", concat({good, Bytes(7, 0xEE)})},
  };
  for (const auto& c : cases) {
    // The image is sealed over the malformed area, so the seal holds and the record checks
    // themselves have to reject it.
    ASSERT_TRUE(writeBytes(path(), fileImage(kM, kSn, c.area))) << c.name;
    ASSERT_EQ(kvCacheInit(&cache, 1, kSn), RC_OK);
    EXPECT_EQ(begin(kM), RC_OK) << c.name;
    EXPECT_EQ(cache.length, 0) << c.name;
    EXPECT_EQ(count("fw"), -1) << c.name;
    EXPECT_FALSE(exists(path())) << c.name;
  }
}

TEST_F(CacheFile, AreaOverSixteenMegabytesIsDeletedUnread) {
  const int fd = open(path().c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  const Bytes head = fileImage(kM, kSn, sampleArea());  // a seal that differs from the empty cache's
  ASSERT_EQ(write(fd, head.data(), 24), 24);
  // One byte over the limit: the area is 16,777,217 bytes long. The size comes from ftruncate, so
  // hardly any disk space is used.
  ASSERT_EQ(ftruncate(fd, 24 + 16 * 1024 * 1024 + 1), 0);  // sparse
  close(fd);
  EXPECT_EQ(begin(kM), RC_OK);
  EXPECT_EQ(cache.length, 0);
  EXPECT_FALSE(exists(path()));
}

TEST_F(CacheFile, DisabledPublicCacheNeitherLoadsNorWrites) {
  // This file would load in the default setting, so the missing records below are due to the
  // switch alone.
  ASSERT_TRUE(writeBytes(path(), fileImage(kM, kSn, sampleArea())));
  ASSERT_TRUE(kovratest::setMachineHive(kEnablePubOff));
  // The fixture initialised the cache before the hive was changed, so it has to be done again for
  // the switch to be seen.
  ASSERT_EQ(kvCacheInit(&cache, 1, kSn), RC_OK);
  EXPECT_EQ(cache.enabled, 0);
  EXPECT_EQ(begin(kM), RC_OK);
  EXPECT_EQ(count("fw"), -1);
  ASSERT_EQ(kvCacheSet(&cache, "fw", "ABCDEFGH", 8), RC_OK);
  EXPECT_EQ(count("fw"), 8);
  const Bytes before = fileImage(kM, kSn, sampleArea());
  // Flush and end both report success though nothing is written. Callers need not know that the
  // file is switched off.
  EXPECT_EQ(kvCacheFlushPersistentData(&cache, kM), RC_OK);
  EXPECT_EQ(kvCacheEndTransaction(&cache, kM), RC_OK);
  Bytes now;
  ASSERT_TRUE(readBytes(path(), &now));
  EXPECT_EQ(now, before);
  // The transaction ended above, so a new one is begun for the update. Deleting the file works
  // even while the cache is off.
  kvCacheBeginTransaction(&cache, kM);
  EXPECT_EQ(kvCacheUpdate(&cache), RC_OK);
  EXPECT_FALSE(exists(path()));
}

TEST_F(CacheFile, UpdateDeletesOncePerTransactionUntilAFlush) {
  begin(kM);
  ASSERT_EQ(kvCacheSet(&cache, "fw", "ABCDEFGH", 8), RC_OK);
  ASSERT_EQ(kvCacheFlushPersistentData(&cache, kM), RC_OK);
  ASSERT_TRUE(exists(path()));
  EXPECT_EQ(kvCacheUpdate(&cache), RC_OK);
  EXPECT_FALSE(exists(path()));
  // Put there by hand to see whether the second update touches the disk: if it did, this file
  // would be gone.
  ASSERT_TRUE(writeBytes(path(), fileImage(kM, kSn, {})));
  EXPECT_EQ(kvCacheUpdate(&cache), RC_OK);  // already updated in this transaction
  EXPECT_TRUE(exists(path()));
  // The value differs from the earlier one in its last letter, so the flush has a real change to
  // write.
  ASSERT_EQ(kvCacheSet(&cache, "fw", "ABCDEFGX", 8), RC_OK);
  ASSERT_EQ(kvCacheFlushPersistentData(&cache, kM), RC_OK);
  EXPECT_EQ(kvCacheUpdate(&cache), RC_OK);  // the flush cleared it
  EXPECT_FALSE(exists(path()));
}

// ---- ownership ----
class CacheFileOwnership : public CacheFile {};

TEST_F(CacheFileOwnership, AnotherUsersFileIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const Bytes image = fileImage(kM, kSn, sampleArea());
  // The file is correctly sealed and open to everyone, so its owner is the only reason left to
  // refuse it.
  ASSERT_TRUE(writeBytes(path(), image, 0666));
  ASSERT_EQ(chown(path().c_str(), 65534, 65534), 0);
  struct stat before {};
  ASSERT_EQ(lstat(path().c_str(), &before), 0);
  EXPECT_EQ(begin(kM), RC_IO);
  EXPECT_EQ(count("fw"), -1);  // not taken though it verifies
  ASSERT_EQ(kvCacheSet(&cache, "fw", "ABCDEFGH", 8), RC_OK);
  EXPECT_EQ(kvCacheFlushPersistentData(&cache, kM), RC_IO);
  // Update reports success although the file stays. Not being allowed to remove it is no error for
  // the caller.
  EXPECT_EQ(kvCacheUpdate(&cache), RC_OK);
  cachePersistentClear(kSn);
  EXPECT_EQ(count("fw"), 8);  // memory only
  struct stat after {};
  ASSERT_EQ(lstat(path().c_str(), &after), 0);
  Bytes now;
  ASSERT_TRUE(readBytes(path(), &now));
  EXPECT_EQ(now, image);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // Comparing nanoseconds as well catches a rewrite with identical bytes within the same second.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_uid, 65534u);
}

TEST_F(CacheFileOwnership, SymlinkTargetIsUntouched) {
  const std::string victim = kovratest::testEnv().tempDir + "/victim";
  const Bytes image = fileImage(kM, kSn, sampleArea());
  // The target is a valid cache file of our own, so the link at path() is what causes the refusal.
  ASSERT_TRUE(writeBytes(victim, image));
  ASSERT_EQ(symlink(victim.c_str(), path().c_str()), 0);
  EXPECT_EQ(begin(kM), RC_IO);
  EXPECT_EQ(count("fw"), -1);
  ASSERT_EQ(kvCacheSet(&cache, "fw", "ABCDEFGH", 8), RC_OK);
  EXPECT_EQ(kvCacheFlushPersistentData(&cache, kM), RC_IO);
  EXPECT_EQ(kvCacheUpdate(&cache), RC_OK);
  Bytes now;
  ASSERT_TRUE(readBytes(victim, &now));
  EXPECT_EQ(now, image);
  struct stat st {};
  EXPECT_EQ(lstat(path().c_str(), &st), 0);
  // The link itself must survive as well: it is neither followed nor replaced, unlike our own file
  // with a wrong mode.
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  unlink(path().c_str());
  // TearDown removes only path(), so the target has to be removed here.
  unlink(victim.c_str());
}

TEST_F(CacheFileOwnership, OursWithASecondLinkOrOpenModeIsReplaced) {
  const std::string second = kovratest::testEnv().tempDir + "/second";
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant == 0 ? "second link" : "mode 0644");
    const Bytes image = fileImage(kM, kSn, sampleArea());
    ASSERT_TRUE(writeBytes(path(), image, variant == 0 ? 0600 : 0644));
    if (variant == 0) {
      ASSERT_EQ(link(path().c_str(), second.c_str()), 0);
    }
    // The second round needs an empty cache, since the first one leaves a record in memory.
    ASSERT_EQ(kvCacheInit(&cache, 1, kSn), RC_OK);
    EXPECT_EQ(begin(kM), RC_IO);
    EXPECT_EQ(count("fw"), -1);    // not taken
    EXPECT_FALSE(exists(path()));  // and removed
    ASSERT_EQ(kvCacheSet(&cache, "fw", "ABCDEFGH", 8), RC_OK);
    ASSERT_EQ(kvCacheFlushPersistentData(&cache, kM), RC_OK);
    struct stat st {};
    ASSERT_EQ(lstat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    if (variant == 0) {
      Bytes kept;
      ASSERT_TRUE(readBytes(second, &kept));
      // The second name still leads to the old file. Had the flush rewritten that file in place,
      // the new records would show up here.
      EXPECT_EQ(kept, image);  // the other link is not written through
      unlink(second.c_str());
    }
  }
}

TEST_F(CacheFileOwnership, FifoDoesNotBlock) {
  // Opening a FIFO for reading normally waits for a writer, and there is none here. A library that
  // opened it that way would hang this test instead of failing an assertion.
  ASSERT_EQ(mkfifo(path().c_str(), 0600), 0);
  EXPECT_EQ(begin(kM), RC_IO);
  ASSERT_EQ(kvCacheSet(&cache, "fw", "ABCDEFGH", 8), RC_OK);
  EXPECT_EQ(kvCacheFlushPersistentData(&cache, kM), RC_IO);
  EXPECT_EQ(kvCacheUpdate(&cache), RC_OK);
  struct stat st {};
  ASSERT_EQ(lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}
}  // namespace
