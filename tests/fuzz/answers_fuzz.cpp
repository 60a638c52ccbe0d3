// libFuzzer target over the answer parsers of both applets' file and key selections.
#include <cstddef>
#include <cstdint>

#include "answers_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  answersfuzz::runOne(data, size);
  return 0;
}
