// DH agreement records of a token: index choice, lookup and release (the allocator wipes on free).
#include "pkcs11/dh_agreement.h"

#include <cstring>

namespace {
// Keeps a token's agreement records in a circular list whose head is a bare link, not a record.
// The cast from link to record holds only while link stays the first member of DhAgreement.
// dhAgreementNew allocates and links a record, dhAgreementFind walks to it by index, and the two
// release functions unlink before freeing. No lock is taken here.
DhAgreement* recordOf(ToolListNode* link) { return reinterpret_cast<DhAgreement*>(link); }
// An empty list has a head pointing to itself; a null next means the head was never initialised,
// and walking it would dereference null.
bool listUsable(const ToolListNode* list) { return list != nullptr && list->next != nullptr; }
}  // namespace

int32_t dhAgreementNew(ToolListNode* list, const char* curve, DhAgreement** out) {
  *out = nullptr;
  if (!listUsable(list)) return RC_BAD_ARGUMENT;
  bool used[DH_AGREEMENT_MAX_INDEX + 1] = {};
  for (ToolListNode* n = list->next; n != list; n = n->next) {
    // The range test keeps a stray index from writing outside used, whose slot 0 stays unused.
    const int32_t index = recordOf(n)->index;
    if (index >= DH_AGREEMENT_MIN_INDEX && index <= DH_AGREEMENT_MAX_INDEX) used[index] = true;
  }
  // Freed indexes are reused: with 1, 2 and 4 held, the new record gets 3.
  int32_t index = DH_AGREEMENT_MIN_INDEX;
  while (index <= DH_AGREEMENT_MAX_INDEX && used[index]) ++index;
  if (index > DH_AGREEMENT_MAX_INDEX) return RC_CARD_MEMORY;
  auto* record = static_cast<DhAgreement*>(toolAlloc(sizeof(DhAgreement)));
  if (record == nullptr) return RC_NO_MEMORY;
  std::memset(record, 0, sizeof *record);
  record->curve = curve;
  record->index = index;
  listInsertBefore(&record->link, list);
  *out = record;
  return RC_OK;
}

DhAgreement* dhAgreementFind(ToolListNode* list, int32_t index) {
  if (!listUsable(list)) return nullptr;
  for (ToolListNode* n = list->next; n != list; n = n->next)
    if (recordOf(n)->index == index) return recordOf(n);
  return nullptr;
}

void dhAgreementFree(DhAgreement* agreement) {
  if (agreement == nullptr) return;
  // A zeroed record that was never linked has a null next and is just freed.
  if (agreement->link.next != nullptr) listRemove(&agreement->link);
  toolFree(agreement);
}

void dhAgreementDropAll(ToolListNode* list) {
  if (!listUsable(list)) return;
  ToolListNode* link;
  while ((link = listPopFirst(list)) != nullptr) toolFree(recordOf(link));
}
