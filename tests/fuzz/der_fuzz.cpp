// libFuzzer target over the DER and X.509 routines.
#include <cstddef>
#include <cstdint>

#include "der_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  derfuzz::runOne(data, size);
  return 0;
}
