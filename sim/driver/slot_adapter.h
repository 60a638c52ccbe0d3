// The SlotDriver entries of the simulator, shared by the in-process driver and the plug-in. Each slot
// index owns one card behind its own mutex (every context on the virtual reader shares the token).
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "card.h"
#include "kovra/slotdriver.h"

namespace ksim {

struct SimSlot {
  std::mutex mutex;
  std::unique_ptr<Card> card;
  std::string readerName;
};

// Fills every entry of `driver` except init and final.
void adapterFillEntries(SlotDriver* driver);
// The cards behind the slots (index 0..n-1); replaces and destroys any earlier set.
void adapterSetSlots(std::vector<std::unique_ptr<SimSlot>> slots);
void adapterClearSlots();
size_t adapterSlotCount();
// The slot of an index, or null.
SimSlot* adapterSlot(int index);

}  // namespace ksim
