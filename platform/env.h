// Process environment, read through secure_getenv only (null in set-uid processes).
#pragma once

namespace win {
// The value of an environment variable, or null when it is unset, `name` is null, or the process runs
// with raised privileges. The pointer is the environment's own; do not keep it across setenv.
const char* getEnv(const char* name);
}  // namespace win
