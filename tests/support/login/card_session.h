// A token context on the in-process simulated card, opened on a copy of a tree builder state (or an
// empty card), with the state refresh the card module runs before its entries. For tests of every
// layer above the applet.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "f5tree.h"
#include "inproc.h"
#include "refresh.h"
#include "test_env.h"
#include "token/token_context.h"
#include "tool/protmem.h"

namespace logintest {

class CardSession {
 public:
  CardSession() = default;
  CardSession(const CardSession&) = delete;
  CardSession& operator=(const CardSession&) = delete;
  ~CardSession() { close(); }

  // Copies the named state into the test's temporary folder and opens it; `options` are further card
  // options (kovra-vcard's syntax). Returns false (with a gtest failure) when the card does not open.
  bool openState(const std::string& name, const std::vector<std::string>& options = {}) {
    return openCopy(f5tree::statePath(name), name, options);
  }
  // The same for any state file (a formatted fixture state, say), copied under `name`.
  bool openCopy(const std::string& source, const std::string& name, const std::vector<std::string>& options = {}) {
    statePath_ = kovratest::testEnv().tempDir + "/session-" + name + ".state";
    std::error_code error;
    std::filesystem::copy_file(source, statePath_, std::filesystem::copy_options::overwrite_existing, error);
    EXPECT_FALSE(error) << source << ": " << error.message();
    if (error) return false;
    std::vector<std::string> all = {"--state", statePath_};
    all.insert(all.end(), options.begin(), options.end());
    return open(all);
  }
  // Opens a card with exactly these options.
  bool open(const std::vector<std::string>& options) {
    close();
    std::string error;
    SlotDriver* driver = ksim::inprocOpen({options}, &error);
    EXPECT_NE(driver, nullptr) << error;
    if (!driver) return false;
    EXPECT_EQ(driver->init(), 0u);
    if (wrapDriver) driver = wrapDriver(driver);
    driver_ = driver;
    std::memset(&context, 0, sizeof context);
    context.driver = driver;
    EXPECT_EQ(driver->initSlot(&context.slot), 0u);
    const int32_t rc = cachetest::refresh(&context);
    EXPECT_EQ(rc, 0);
    return rc == 0;
  }
  // A fresh process's view of the same card: flags and secrets dropped, caches set up anew.
  int32_t reopenContext() {
    forgetSecrets();
    cachetest::release(&context);
    context.userLoggedIn = context.adminLoggedIn = 0;
    context.currentPath.length = -1;
    return cachetest::refresh(&context);
  }
  void close() {
    if (!driver_) return;
    forgetSecrets();
    cachetest::release(&context);
    driver_->finalSlot(&context.slot);
    driver_->final();
    ksim::inprocClose();
    driver_ = nullptr;
  }
  const std::string& statePath() const { return statePath_; }

  TokenContext context{};
  // Set before opening: wraps the driver (a recording or fault-injecting tap) after its init.
  SlotDriver* (*wrapDriver)(SlotDriver*) = nullptr;

 private:
  void forgetSecrets() {
    for (ProtectedBuffer** secret : {&context.userSecret, &context.adminSecret, &context.secondAuthSecret}) {
      if (*secret) pbFree(*secret);
      *secret = nullptr;
    }
  }
  SlotDriver* driver_ = nullptr;
  std::string statePath_;
};

}  // namespace logintest
