// Set-up routines of the crypto layer that the library entry calls.
#pragma once
#include <cstdint>

// Sets up the library's default random generator at process attach (needs no provider).
int32_t cryptoInitDefaultRng();
// Runs the provider set-up exactly once in the process; other callers wait, sleeping 1 ms at a
// time, until it has run.
void cryptoInitOnce();
