/*
 * Builds simulated cards from option lists, hands them to the slot adapter and exposes them
 * through one static driver table. The state is global, so a successful inprocOpen must be
 * followed by inprocClose before the next open. Removal, insertion and log reading take the same
 * slot mutex as the driver's apdu entry, so they fall between exchanges.
 */
#include "inproc.h"

#include "slot_adapter.h"

namespace ksim {

namespace {
SlotDriver g_descriptor;
bool g_open = false;
int32_t g_cards = 0;

uint32_t inprocInit() {
  g_descriptor.slotCount = g_cards;
  return 0;
}
uint32_t inprocFinal() { return 0; }
}  // namespace

SlotDriver* inprocOpen(const std::vector<std::vector<std::string>>& cards, std::string* error) {
  if (g_open) {
    if (error) *error = "the in-process simulator is already open";
    return nullptr;
  }
  // Slots gather in a local vector first: if a later card fails, the earlier ones are destroyed
  // and the globals stay untouched.
  std::vector<std::unique_ptr<SimSlot>> slots;
  for (size_t i = 0; i < cards.size(); ++i) {
    CardOptions options;
    if (!parseOptions(cards[i], false, options, error)) return nullptr;
    auto slot = std::make_unique<SimSlot>();
    slot->card = Card::open(options, error);
    if (!slot->card) return nullptr;
    slot->card->keepLogInMemory(true);
    slot->readerName = "Kovra SIM 00 0" + std::to_string(i);
    slots.push_back(std::move(slot));
  }
  adapterSetSlots(std::move(slots));
  g_cards = int32_t(cards.size());
  // The reset must precede adapterFillEntries, or it would wipe the entries filled in there.
  g_descriptor = SlotDriver{};
  g_descriptor.name = "sim-inproc";
  g_descriptor.init = inprocInit;
  g_descriptor.final = inprocFinal;
  adapterFillEntries(&g_descriptor);
  g_open = true;
  return &g_descriptor;
}

void inprocClose() {
  adapterClearSlots();
  g_descriptor = SlotDriver{};
  g_cards = 0;
  g_open = false;
}

bool inprocRemove(int index) {
  SimSlot* slot = adapterSlot(index);
  if (!slot) return false;
  std::lock_guard<std::mutex> lock(slot->mutex);
  slot->card->remove();
  return true;
}

bool inprocInsert(int index) {
  SimSlot* slot = adapterSlot(index);
  if (!slot) return false;
  std::lock_guard<std::mutex> lock(slot->mutex);
  slot->card->insert();
  return true;
}

std::vector<std::string> inprocLog(int index) {
  SimSlot* slot = adapterSlot(index);
  if (!slot) return {};
  std::lock_guard<std::mutex> lock(slot->mutex);
  return slot->card->memoryLog();
}

}  // namespace ksim
