// The header check compiled as C++20.
#include "cardmod_header_check.c"
