// The cache file's lock across processes: a holder makes a flush wait until it lets go, and loaders
// never meet a half-written file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "cache_fixture.h"
#include "token/cache_persistent.h"
#include "token/kvcache.h"

using namespace cachetest;

namespace {
const uint8_t kSn[16] = {'L', 'O', 'C', 'K', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
const uint8_t kM[16] = {0x06, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Whether /proc/locks shows an open-file-description lock that waits for another.
bool lockWaiterSeen() {
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line))
    if (line.find("-> OFDLCK") != std::string::npos) return true;
  return false;
}

TEST(CacheFileLock, FlushWaitsForTheHolder) {
  unlink(cachePath("LOCK.cache").c_str());
  KvCache cache{};
  ASSERT_EQ(kvCacheInit(&cache, 1, kSn), RC_OK);
  EXPECT_EQ(kvCacheBeginTransaction(&cache, kM), RC_IO);  // no file yet
  ASSERT_EQ(kvCacheSet(&cache, "fw", "12345678", 8), RC_OK);
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HANDLE file = cachePersistentOpen(kSn, true);
    char c = file != nullptr ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    if (read(release[0], &c, 1) != 1) _exit(3);
    cachePersistentClose(file);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  std::atomic<bool> done{false};
  int32_t rc = -1;
  std::thread flusher([&] {
    rc = kvCacheFlushPersistentData(&cache, kM);
    done = true;
  });
  // Until the flush is seen waiting on the lock: it must not finish while the holder holds the file.
  bool waiting = false;
  for (int i = 0; i < 5000 && !waiting && !done; ++i) {
    waiting = lockWaiterSeen();
    if (!waiting) usleep(1000);  // polled for at most 5 s; the flush cannot end before the release
  }
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(done);
  c = 'g';
  ASSERT_EQ(write(release[1], &c, 1), 1);
  flusher.join();
  EXPECT_EQ(rc, RC_OK);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  kvCacheFree(&cache);
  unlink(cachePath("LOCK.cache").c_str());
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

// Two writers and one loader, 500 rounds each under one marker: once the file exists it is never seen
// half-written (a load that failed its seal would delete the file and leave the cache without "k").
TEST(CacheFileLock, LoadersNeverMeetAHalfWrittenFile) {
  unlink(cachePath("LOCK.cache").c_str());
  {
    KvCache first{};
    kvCacheInit(&first, 1, kSn);
    kvCacheBeginTransaction(&first, kM);
    ASSERT_EQ(kvCacheSet(&first, "k", "start", 5), RC_OK);
    ASSERT_EQ(kvCacheFlushPersistentData(&first, kM), RC_OK);
    kvCacheFree(&first);
  }
  pid_t children[3];
  for (int role = 0; role < 3; ++role) {
    children[role] = fork();
    ASSERT_GE(children[role], 0);
    if (children[role] != 0) continue;
    std::mt19937 rng(static_cast<unsigned>(getpid()));
    int failures = 0;
    for (int round = 0; round < 500; ++round) {
      KvCache cache{};
      kvCacheInit(&cache, 1, kSn);
      const int32_t begun = kvCacheBeginTransaction(&cache, kM);
      if (role < 2) {
        Bytes value(1 + rng() % 3000, static_cast<uint8_t>(rng()));
        if (kvCacheSet(&cache, "k", value.data(), static_cast<int32_t>(value.size())) != RC_OK ||
            kvCacheFlushPersistentData(&cache, kM) != RC_OK)
          ++failures;
      } else {
        int32_t length = 0;
        if (begun != RC_OK || kvCacheGet(&cache, "k", nullptr, &length) != RC_OK) ++failures;
      }
      kvCacheFree(&cache);
    }
    _exit(failures == 0 ? 0 : 1);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  unlink(cachePath("LOCK.cache").c_str());
}
}  // namespace
