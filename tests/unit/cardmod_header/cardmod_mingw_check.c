/*
 * Compile-only (x86_64-w64-mingw32-gcc -fsyntax-only): the layout table against that compiler's
 * own declaration of the interface, so that our records agree with what Windows programs are
 * built with. Never linked, never run.
 */
#include <windows.h>
#include <cardmod.h>
#include <stddef.h>

#define CARDMOD_ROW(record, field, offset, size)                                                  \
  _Static_assert(offsetof(record, field) == (offset), #record "." #field " offset");              \
  _Static_assert(sizeof(((record*)0)->field) == (size), #record "." #field " size");
#define CARDMOD_SIZE(record, size) _Static_assert(sizeof(record) == (size), #record " size");
#define CARDMOD_NEWER_ROW(record, field, offset, size)
#define CARDMOD_NEWER_SIZE(record, size)
#include "cardmod_layout.h"
