// libFuzzer target over the PIN files' records: PIN information, history (with a size), 0005 and 000D.
#include <cstddef>
#include <cstdint>

#include "pin_records_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pinfuzz::runOne(data, size);
  return 0;
}
