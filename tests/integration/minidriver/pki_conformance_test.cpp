// The Base-CSP files under a host that misbehaves or shares the card: the host's allocator refusing each
// of its calls while cmapfile, a certificate file and msroots are read; four reader contexts on threads of
// their own beside a writer context rewriting a certificate and bumping cardcf as the Base CSP does.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "pki_harness.h"
#include "test_env.h"

namespace {
using pkitest::Bytes;
using pkitest::s;

class PkiConformance : public pkitest::PkiCard {};

TEST_F(PkiConformance, HostAllocatorRefusingEachCallOfARead) {
  open("f5-pki");
  ASSERT_FALSE(HasFatalFailure());
  struct File {
    const char* dir;
    const char* name;
  };
  const File files[] = {{"mscp", "cmapfile"}, {"mscp", "kxc00"}, {"mscp", "msroots"}};
  for (bool logged : {false, true}) {
    if (logged) {
      ASSERT_EQ(login(), 0u);
    }
    for (const File& f : files) {
      SCOPED_TRACE(std::string(f.name) + (logged ? " logged in" : ""));
      Bytes clean;
      const long before = mdAllocCalls();
      ASSERT_EQ(read(f.dir, f.name, &clean), 0u);
      const long calls = mdAllocCalls() - before;
      ASSERT_GE(calls, 1);
      ASSERT_FALSE(clean.empty());
      for (long n = 1; n <= calls; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        PBYTE data = reinterpret_cast<PBYTE>(0x1);
        DWORD length = 0x5A5A;
        Tap::log.clear();
        mdAllocFailAt(n);
        const DWORD rc = CardReadFile(card, s(f.dir), s(f.name), 0, &data, &length);
        mdAllocFailAt(0);
        EXPECT_EQ(rc, static_cast<DWORD>(ERROR_OUTOFMEMORY));
        EXPECT_EQ(data, reinterpret_cast<PBYTE>(0x1));
        EXPECT_EQ(length, 0x5A5Au);
        EXPECT_EQ(mdAllocOutstanding(), 0);
        EXPECT_EQ(changingCommands(), 0);
        // The next call works and reads the same bytes.
        Bytes again;
        EXPECT_EQ(read(f.dir, f.name, &again), 0u);
        EXPECT_EQ(again, clean);
      }
    }
  }
}

// The host's card transaction around a sequence of calls, as PC/SC holds one for a host: an exclusive
// lock on a file of the run through an open file description of its own (so the threads' calls into the
// module are not ordered by any lock of the test that a thread checker would see).
class CardTransaction {
 public:
  explicit CardTransaction(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~CardTransaction() {
    if (fd_ < 0) return;
    flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  CardTransaction(const CardTransaction&) = delete;
  CardTransaction& operator=(const CardTransaction&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Four contexts read cardcf, then kxc00, in one transaction each time, while a fifth rewrites kxc00 with
// one of two certificates and bumps cardcf in one transaction. Every read gives one certificate whole; a
// reader that finds cardcf unchanged finds the certificate it read before; after the writer is done, a
// reader's next cardcf read is followed by the last certificate written.
TEST_F(PkiConformance, FourReadersAndAWriterOnContextsOfTheirOwn) {
  open("f5-pki");
  ASSERT_FALSE(HasFatalFailure());
  detach();
  const Bytes first = pkitest::certDer("n-2022"), second = pkitest::certDer("n-2020");
  constexpr int kReaders = 4, kRounds = 12, kWrites = 8;
  std::vector<Context> contexts;
  for (int i = 0; i <= kReaders; ++i) {
    int32_t rc = -1;
    contexts.push_back(acquire(&rc));
    ASSERT_EQ(rc, 0) << i;
  }
  CARD_DATA* writer = contexts[kReaders].card;
  const std::string pin = cardmodfx::kF5UserPin;
  ASSERT_EQ(CardAuthenticatePin(writer, const_cast<LPWSTR>(u"user"), reinterpret_cast<PBYTE>(const_cast<char*>(pin.data())),
                                static_cast<DWORD>(pin.size()), nullptr),
            0u);

  const std::string lock = kovratest::testEnv().tempDir + "/pki-transaction-" + std::to_string(getpid());
  std::atomic<bool> writing{true};
  std::vector<std::vector<std::string>> problems(kReaders + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      CARD_DATA* c = contexts[static_cast<size_t>(t)].card;
      std::vector<std::string>& mine = problems[static_cast<size_t>(t)];
      Bytes lastCf, lastCert;
      for (int round = 0; round < kRounds || writing.load(); ++round) {
        Bytes cf, cert;
        CardTransaction transaction(lock);
        if (!transaction.held()) mine.push_back("no transaction");
        DWORD rc = readOn(c, nullptr, "cardcf", &cf);
        if (rc != 0 || cf.size() != 6) mine.push_back("cardcf read " + std::to_string(rc));
        rc = readOn(c, "mscp", "kxc00", &cert);
        if (rc != 0) mine.push_back("kxc00 read " + std::to_string(rc));
        else if (cert != first && cert != second) mine.push_back("kxc00 neither certificate, " + std::to_string(cert.size()) + " bytes");
        else if (cf == lastCf && cert != lastCert) mine.push_back("kxc00 changed under an unchanged cardcf");
        lastCf = cf;
        lastCert = cert;
      }
    });
  }
  threads.emplace_back([&] {
    std::vector<std::string>& mine = problems[kReaders];
    for (int w = 0; w < kWrites; ++w) {
      CardTransaction transaction(lock);
      if (!transaction.held()) mine.push_back("no transaction");
      DWORD rc = writeOn(writer, "mscp", "kxc00", w % 2 == 0 ? second : first);
      if (rc != 0) mine.push_back("kxc00 write " + std::to_string(rc));
      Bytes cf;
      rc = readOn(writer, nullptr, "cardcf", &cf);
      if (rc != 0 || cf.size() != 6) {
        mine.push_back("cardcf read " + std::to_string(rc));
        continue;
      }
      for (int offset = 2; offset <= 4; offset += 2) {
        const unsigned v = (cf[static_cast<size_t>(offset)] | cf[static_cast<size_t>(offset) + 1] << 8) + 1u;
        cf[static_cast<size_t>(offset)] = static_cast<uint8_t>(v);
        cf[static_cast<size_t>(offset) + 1] = static_cast<uint8_t>(v >> 8);
      }
      rc = writeOn(writer, nullptr, "cardcf", cf);
      if (rc != 0) mine.push_back("cardcf write " + std::to_string(rc));
    }
    writing.store(false);
  });
  for (std::thread& th : threads) th.join();
  for (size_t t = 0; t < problems.size(); ++t)
    for (const std::string& p : problems[t]) ADD_FAILURE() << "context " << t << ": " << p;

  // The writer's last write was `first` (kWrites is even); every context reads it after cardcf.
  Bytes lastCf;
  ASSERT_EQ(readOn(writer, nullptr, "cardcf", &lastCf), 0u);
  for (int t = 0; t < kReaders; ++t) {
    SCOPED_TRACE(t);
    Bytes cf, cert;
    ASSERT_EQ(readOn(contexts[static_cast<size_t>(t)].card, nullptr, "cardcf", &cf), 0u);
    EXPECT_EQ(cf, lastCf);
    ASSERT_EQ(readOn(contexts[static_cast<size_t>(t)].card, "mscp", "kxc00", &cert), 0u);
    EXPECT_EQ(cert, first);
  }
  for (Context& c : contexts) release(c);
  std::remove(lock.c_str());
  EXPECT_EQ(mdAllocOutstanding(), 0);
}

}  // namespace
