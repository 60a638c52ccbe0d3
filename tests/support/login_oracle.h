// Login keys computed test-side with OpenSSL, as the card's login objects hold them (the derivations
// live in f5tree/f5tree_keys.h, shared with the tree builder; a failure throws and fails the test).
#pragma once

#include <cstdint>
#include <vector>

#include "f5tree/f5tree_keys.h"

namespace loginoracle {

using Bytes = std::vector<uint8_t>;

// PKCS#12 key derivation over the PIN as a BMPString (each byte zero-extended, two zero bytes at the end).
using f5keys::pkcs12Key;
using f5keys::md5;
// The administrator key: MD5(00 ‖ p) ‖ MD5(01 ‖ p) read as a bit stream, seven bits per output byte.
using f5keys::adminKey;

}  // namespace loginoracle
