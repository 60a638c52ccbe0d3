// Set-up of the crypto layer at process attach.
#pragma once
#include <cstdint>

// Sets up the default random generator; must not need the crypto provider accessors (they refuse
// while the library is not yet attached). 0 on success.
int32_t cryptoInitDefaultRng();
// Runs the provider set-up exactly once in the process; other callers wait, sleeping 1 ms at a
// time, until it has run.
void cryptoInitOnce();
