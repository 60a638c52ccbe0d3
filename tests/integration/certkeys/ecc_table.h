// EC private keys of the on-card format end to end: rows of generation and import on both curves, find,
// attributes, ECDSA (TokenOps slot 59), ECDH (slot 47) checked by OpenSSL, and deletion back to the
// snapshot before; run on the token of certkeys::buildToken through any slot driver.
#pragma once
#include <vector>

#include "certkeys_table.h"

namespace certkeys {
std::vector<Step> ecLifecycleTable(bool secure);
}  // namespace certkeys
