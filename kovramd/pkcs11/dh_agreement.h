// DH agreement records: the shared secrets a token keeps under an agreement index (library allocator,
// one list per token; wiped when freed).
#pragma once
#include <cstdint>

#include "tool/tool.h"

struct DhAgreement {
  ToolListNode link;
  uint8_t secret[72];   // the shared secret, secretLength bytes used
  int32_t secretLength;
  const char* curve;    // object-identifier text of the curve (constant text, not owned)
  int32_t index;        // agreement index, 1 to 255
};

// Unlink and free (wiped) every record of the list.
void dhAgreementFreeAll(ToolListNode* list);
