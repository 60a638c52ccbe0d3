// libFuzzer target over the card interface's key blobs: private RSA and EC blobs, peer keys, derivation
// parameters and the public blobs built from a key's attributes.
#include <cstddef>
#include <cstdint>

#include "cmblob_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cmblobfuzz::runOne(data, size);
  return 0;
}
