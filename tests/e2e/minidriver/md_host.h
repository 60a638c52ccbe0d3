// The loaded host's helpers under the name the conformance rows use.
#pragma once
#include "../shared/loaded_host.h"

namespace mdhost {
using namespace loaded;
}  // namespace mdhost
