// Set-up of the crypto layer at process attach.
#pragma once
#include <cstdint>

// Sets up the default random generator; must not need the crypto provider accessors (they refuse
// while the library is not yet attached). 0 on success.
int32_t cryptoInitDefaultRng();
