/*
 * Implements the driver's entry points on top of simulated cards held in one global slot list. An
 * entry maps the host's slot index to a SimSlot, locks that slot's mutex for the card call, then
 * copies the result into the host's buffers. The list must be set before the host uses a slot and
 * must outlive the calls in progress.
 */
#include "slot_adapter.h"

#include <cstring>

namespace ksim {

namespace {
// Position here is the slot index. The per-slot mutexes guard the cards, not this vector, so
// replacing or clearing it must not overlap an entry call.
std::vector<std::unique_ptr<SimSlot>> g_slots;

// With two slots, indexes 0 and 1 resolve; -1 and 2 give null. The sign is tested before the cast,
// which would turn -1 into a huge value.
SimSlot* slotOf(const TokenSlot* slot) {
  if (!slot || slot->index < 0 || size_t(slot->index) >= g_slots.size()) return nullptr;
  return g_slots[size_t(slot->index)].get();
}

// Records the error in the slot as well as returning it, so the caller must have ruled out a null
// slot.
uint32_t fail(TokenSlot* slot, uint32_t rc) {
  slot->lastError = int32_t(rc);
  slot->transport = 0;
  return rc;
}

uint32_t simInitSlot(TokenSlot* slot) {
  SimSlot* sim = slotOf(slot);
  if (!sim) return SLOT_RC_BAD_ARGUMENT;
  std::lock_guard<std::mutex> lock(sim->mutex);
  const std::vector<uint8_t>& atr = sim->card->tokenAtr();
  std::memset(slot->atr, 0, sizeof slot->atr);
  std::memcpy(slot->atr, atr.data(), atr.size() < sizeof slot->atr ? atr.size() : sizeof slot->atr);
  slot->atrLength = int32_t(atr.size());
  std::memset(slot->name, 0, sizeof slot->name);
  // Copying at most size - 1 bytes into the zeroed field keeps a long name terminated.
  std::strncpy(slot->name, sim->readerName.c_str(), sizeof slot->name - 1);
  slot->readerSlot = 1;
  slot->slotKind = slot->index < 0 ? 32 : 8;
  slot->serial = slot->index < 0 ? 1 : -1;
  slot->lastError = 0;
  return 0;
}

uint32_t simFinalSlot(TokenSlot* slot) {
  if (!slot) return SLOT_RC_BAD_ARGUMENT;
  slot->hCard = 0;
  slot->hContext = 0;
  slot->lastActivity = 0;
  slot->lastError = 0;
  return 0;
}

uint32_t simReleaseSlot(TokenSlot* slot) {
  if (!slot) return SLOT_RC_BAD_ARGUMENT;
  slot->lastError = 0;
  slot->lastActivity = 0;
  slot->releasedAt = uint64_t(monotonicMs());
  return 0;
}

uint32_t simReserved1(TokenSlot*) { return 0; }
uint32_t simUpdateAllSlots() { return 0; }
uint32_t simLock(TokenSlot*) { return 0; }
uint32_t simUnlock(TokenSlot*, int32_t) { return 0; }
uint32_t simReserved2(TokenSlot*) { return 48; }

uint32_t simApdu(TokenSlot* slot, const uint8_t* command, uint32_t commandLength, uint8_t* response,
                 uint32_t* responseLength) {
  if (!slot) return SLOT_RC_BAD_ARGUMENT;
  SimSlot* sim = slotOf(slot);
  if (!sim || !command || !response || !responseLength) return fail(slot, SLOT_RC_BAD_ARGUMENT);
  // Command and response may share one buffer.
  std::vector<uint8_t> copy(command, command + commandLength);
  slot->lastActivity = uint64_t(monotonicMs());
  std::vector<uint8_t> answer;
  Card::Outcome outcome;
  {
    std::lock_guard<std::mutex> lock(sim->mutex);
    outcome = sim->card->transmit(copy.data(), copy.size(), answer);
  }
  if (outcome != Card::Outcome::Answered) return fail(slot, SLOT_RC_CARD_REMOVED);
  // On entry *responseLength is the buffer's capacity. A 258-byte answer with room for 256 fails
  // here and leaves the buffer untouched, but the card has already run the command, so a retry
  // runs it again.
  if (answer.size() > *responseLength) return fail(slot, SLOT_RC_BAD_LENGTH);
  std::memcpy(response, answer.data(), answer.size());
  *responseLength = uint32_t(answer.size());
  return 0;
}

uint32_t simIoctl(TokenSlot* slot, uint32_t code, const uint8_t* in, uint32_t inLength, uint8_t* out,
                  uint32_t* outLength) {
  if (!slot) return SLOT_RC_BAD_ARGUMENT;
  SimSlot* sim = slotOf(slot);
  // A null input is accepted when its length is 0. Unlike simApdu, errors here are returned
  // without touching lastError.
  if (!sim || !outLength || (inLength && !in)) return SLOT_RC_BAD_ARGUMENT;
  slot->lastActivity = uint64_t(monotonicMs());
  if (code != SLOT_IOCTL_READER_ESCAPE) return SLOT_RC_NOT_SUPPORTED;
  std::vector<uint8_t> copy(in, in + inLength);
  std::vector<uint8_t> answer;
  uint32_t rc;
  {
    std::lock_guard<std::mutex> lock(sim->mutex);
    rc = sim->card->escape(code, copy.data(), copy.size(), answer);
  }
  if (rc != 0) return rc;
  // An empty answer needs no output buffer; a null one is refused only when there are bytes to
  // deliver.
  if (answer.size() > *outLength || (!answer.empty() && !out)) return SLOT_RC_BAD_LENGTH;
  if (!answer.empty()) std::memcpy(out, answer.data(), answer.size());
  *outLength = uint32_t(answer.size());
  return 0;
}
}  // namespace

void adapterFillEntries(SlotDriver* d) {
  d->initSlot = simInitSlot;
  d->finalSlot = simFinalSlot;
  d->releaseSlot = simReleaseSlot;
  d->reserved1 = simReserved1;
  d->updateAllSlots = simUpdateAllSlots;
  d->lock = simLock;
  d->unlock = simUnlock;
  d->apdu = simApdu;
  d->reserved2 = simReserved2;
  d->ioctl = simIoctl;
}

void adapterSetSlots(std::vector<std::unique_ptr<SimSlot>> slots) { g_slots = std::move(slots); }
void adapterClearSlots() { g_slots.clear(); }
size_t adapterSlotCount() { return g_slots.size(); }
// The pointer is borrowed from the list and dangles once the slots are replaced or cleared.
SimSlot* adapterSlot(int index) { return index >= 0 && size_t(index) < g_slots.size() ? g_slots[size_t(index)].get() : nullptr; }

}  // namespace ksim
