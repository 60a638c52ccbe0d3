// DH agreement records: the shared secrets a token keeps under an agreement index (library allocator,
// one list per token; wiped when freed). The list belongs to its token and is used only under the
// token's lock (the card module's frame holds it for the simulator's shared token).
#pragma once
#include <cstdint>

#include "tool/tool.h"

enum : int32_t { DH_AGREEMENT_MIN_INDEX = 1, DH_AGREEMENT_MAX_INDEX = 255, DH_AGREEMENT_SECRET_ROOM = 72 };

struct DhAgreement {
  ToolListNode link;
  uint8_t secret[DH_AGREEMENT_SECRET_ROOM];  // the shared secret, secretLength bytes used
  int32_t secretLength;
  const char* curve;    // object-identifier text of the curve (constant text, not owned)
  int32_t index;        // agreement index, 1 to 255
};

// A new zeroed record for `curve` with the smallest index of 1-255 that no record of the list holds,
// linked into the list. RC_CARD_MEMORY when every index is taken, RC_NO_MEMORY when the allocator
// refuses; *out is null then.
int32_t dhAgreementNew(ToolListNode* list, const char* curve, DhAgreement** out);
// The record of that index, or null.
DhAgreement* dhAgreementFind(ToolListNode* list, int32_t index);
// Unlinks the record and frees it (its secret wiped).
void dhAgreementFree(DhAgreement* agreement);
// Unlinks and frees every record of the list (when the token drops its state).
void dhAgreementDropAll(ToolListNode* list);
