/*
 * Drives a real format call against a simulated card inside the test process and reads the outcome
 * from the simulator's own model, past the access conditions. Opening a card brings up driver,
 * slot and token context in that order, and closing undoes them in reverse. The views look at card
 * 0 of the simulator, so they describe the one card the rig has open. The factory values have to
 * be in the machine hive before a format that needs them.
 */
#include "format_rig.h"

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>

#include "companion.h"
#include "fixture.h"
#include "inproc.h"
#include "main_applet.h"
#include "test_env.h"
#include "tool/tool.h"

namespace formattest {

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

void useFactoryValues() {
  std::ifstream in(std::string(KOVRA_FIXTURE_DIR) + "/format/factory.reg", std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  // The first line is the registry file's header and is not part of the hive; a text without a
  // line break gives an empty hive.
  const size_t header = text.find('\n');
  kovratest::setMachineHive(header == std::string::npos ? "" : text.substr(header + 1));
}

void dropFactoryValues() { kovratest::resetHives(); }

// Stops at the first step that fails and leaves ok_ false, so tests check ok() before using the
// card.
Card::Card(std::vector<std::string> options) {
  std::string error;
  driver_ = ksim::inprocOpen({options}, &error);
  if (!driver_ || driver_->init() != 0 || driver_->initSlot(&slot_) != 0) return;
  ok_ = kformat::rigOpen(rig_, driver_, &slot_) == 0;
}

Card::~Card() {
  // The rig's context was opened over the driver and the slot, so it is closed while both still
  // exist.
  kformat::rigClose(rig_);
  if (driver_) {
    driver_->finalSlot(&slot_);
    driver_->final();
    ksim::inprocClose();
  }
}

uint32_t Card::format(kformat::Request& request, uint32_t flags) {
  // Clears the thread's status so that lastStatus() afterwards tells of this format and not of an
  // earlier call.
  if (pkcsThreadData()) pkcsThreadData()->lastStatus = 0;
  return kvjInitTokenEx(&rig_.context, request.get(), flags);
}

uint32_t Card::format(const std::string& preset) {
  kformat::Request request;
  kformat::fillPreset(preset, request);
  return format(request);
}

namespace {
// Does not call fn when the card has no main applet. The views then return their initial value: an
// empty dump, no file, false or zero bytes.
void withModel(const std::function<void(kovrasim::MainApplet&)>& fn) {
  ksim::inprocWithCard(0, [&](ksim::Card& card) {
    kovrasim::MainApplet* model = ksim::mainAppletModel(card.applet(ksim::kMainAid));
    if (model) fn(*model);
  });
}
}  // namespace

std::string Card::dump() {
  std::string out;
  withModel([&](kovrasim::MainApplet& m) { out = m.dump(); });
  return out;
}

std::optional<Bytes> Card::file(const std::vector<uint16_t>& path) {
  std::optional<Bytes> out;
  withModel([&](kovrasim::MainApplet& m) { out = m.readPastAc(path); });
  return out;
}

bool Card::exists(const std::vector<uint16_t>& path) {
  bool out = false;
  withModel([&](kovrasim::MainApplet& m) { out = m.findFile(path) != nullptr; });
  return out;
}

std::array<uint8_t, 8> Card::ac(const std::vector<uint16_t>& path) {
  std::array<uint8_t, 8> out{};
  withModel([&](kovrasim::MainApplet& m) {
    // An empty path stands for the MF; a path that is not found leaves eight zero bytes.
    kovrasim::SimFile* f = path.empty() ? &m.mf() : m.findFile(path);
    if (f) out = f->ac;
  });
  return out;
}

std::array<uint8_t, 48> Card::appletKey() {
  std::array<uint8_t, 48> out{};
  withModel([&](kovrasim::MainApplet& m) { out = m.appletKey(); });
  return out;
}

std::string Card::companionTree() {
  std::string out;
  ksim::inprocWithCard(0, [&](ksim::Card& card) {
    auto* companion = dynamic_cast<ksim::CompanionApplet*>(card.applet(ksim::kCompanionAid));
    if (companion) out = companion->dumpTree();
  });
  return out;
}

std::vector<std::string> Card::commands(size_t from) {
  std::vector<std::string> out;
  const std::vector<std::string> log = ksim::inprocLog(0);
  for (size_t i = from; i < log.size(); ++i) {
    std::istringstream line(log[i]);
    std::string number, ms, command;
    line >> number >> ms >> command;
    // Log lines whose first field is "-" or "E" carry no command and are left out, so the result's
    // size is a count of commands.
    if (number == "-" || number == "E") continue;
    out.push_back(command);
  }
  return out;
}

size_t Card::logSize() { return ksim::inprocLog(0).size(); }

int32_t Card::lastStatus() {
  const ThreadRecord* thread = pkcsThreadDataPeek();
  return thread ? thread->lastStatus : 0;
}

}  // namespace formattest
