// The in-process simulator driver for tests: one card per slot, no daemon. One instance at a time.
#pragma once
#include <string>
#include <vector>

#include "card.h"
#include "kovra/slotdriver.h"

namespace ksim {

// Opens the driver with one card per entry of `cards` (each in kovra-vcard's option syntax). Its init
// sets slotCount; slots are named "Kovra SIM 00 0N". Null with a message on bad options or state.
SlotDriver* inprocOpen(const std::vector<std::vector<std::string>>& cards, std::string* error);
void inprocClose();

// Card removal and insertion while the driver is open (false for an unknown index).
bool inprocRemove(int index);
bool inprocInsert(int index);
// A copy of the card's in-memory log.
std::vector<std::string> inprocLog(int index);

}  // namespace ksim
