// A token context straight on the in-process simulated card, below the card module: the driver opened
// with the card's options (wrapped after its init when `wrap` is given, e.g. by the tap), a fixed serial
// number, both caches empty and in a transaction, the main applet's token initialised and its
// transaction begun. Header-only; gtest assertions end the caller's set-up (check HasFatalFailure()).
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "inproc.h"
#include "kovra/slotdriver.h"
#include "token/kvcache.h"
#include "token/kvj_token.h"
#include "token/token_context.h"
#include "token/token_ops.h"

namespace inproctest {

inline void openBareContext(const std::vector<std::string>& options, TokenContext* context,
                            SlotDriver* (*wrap)(SlotDriver*) = nullptr) {
  std::string error;
  SlotDriver* driver = ksim::inprocOpen({options}, &error);
  ASSERT_NE(driver, nullptr) << error;
  ASSERT_EQ(driver->init(), 0u);
  if (wrap != nullptr) driver = wrap(driver);
  std::memset(static_cast<void*>(context), 0, sizeof *context);
  context->driver = driver;
  ASSERT_EQ(driver->initSlot(&context->slot), 0u);
  context->appletOps = &kvjAppletOps;
  std::memcpy(context->serialNumber, "123401020304    ", 16);
  uint8_t marker[16] = {};
  ASSERT_EQ(kvCacheInit(&context->pubCache, 0, context->serialNumber), 0);
  ASSERT_EQ(kvCacheInit(&context->prvCache, 0, context->serialNumber), 0);
  ASSERT_EQ(kvCacheBeginTransaction(&context->pubCache, marker), 0);
  ASSERT_EQ(kvCacheBeginTransaction(&context->prvCache, marker), 0);
  ASSERT_EQ(kvjInit(context), 0u);
  ASSERT_EQ(kvjLock(context), 0u);
}

}  // namespace inproctest
