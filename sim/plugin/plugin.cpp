// The token-simulator plug-in: one slot, the virtual reader's token. Nothing runs at load; init reads
// its options from KOVRA_SIM_OPTIONS (kovra-vcard's syntax) and makes the card.
#include <cstdio>
#include <cstdlib>

#include "slot_adapter.h"

#define KOVRA_SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
uint32_t pluginInit();
uint32_t pluginFinal();

SlotDriver g_descriptor = [] {
  SlotDriver d{};
  d.name = "sim";
  d.init = pluginInit;
  d.final = pluginFinal;
  ksim::adapterFillEntries(&d);
  return d;
}();
SlotDriver* g_interface = &g_descriptor;

uint32_t pluginInit() {
  // A second init replaces the card (and releases its state file first).
  ksim::adapterClearSlots();
  g_descriptor.slotCount = 0;
  ksim::CardOptions options;
  std::string error;
  if (!ksim::parseOptions(ksim::splitWords(secure_getenv("KOVRA_SIM_OPTIONS")), false, options, &error)) {
    std::fprintf(stderr, "token simulator: KOVRA_SIM_OPTIONS: %s\n", error.c_str());
    return SLOT_RC_BAD_ARGUMENT;
  }
  auto slot = std::make_unique<ksim::SimSlot>();
  slot->card = ksim::Card::open(options, &error);
  if (!slot->card) {
    std::fprintf(stderr, "token simulator: %s\n", error.c_str());
    return SLOT_RC_GENERAL;
  }
  slot->readerName = "ZUL VR 00 00";
  std::vector<std::unique_ptr<ksim::SimSlot>> slots;
  slots.push_back(std::move(slot));
  ksim::adapterSetSlots(std::move(slots));
  g_descriptor.slotCount = 1;
  return 0;
}

uint32_t pluginFinal() {
  ksim::adapterClearSlots();
  g_descriptor.slotCount = 0;
  return 0;
}
}  // namespace

#ifndef KOVRA_SIM_WITHOUT_VERSION
KOVRA_SIM_EXPORT const char NEXO_VERSION_9_0[] = "9.0";
#endif

KOVRA_SIM_EXPORT SlotDriver** getInterface(void) { return &g_interface; }
