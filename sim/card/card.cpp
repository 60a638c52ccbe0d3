/*
 * Runs a simulated card: transmit takes a command through presence, power, fault injection,
 * parsing and routing to the selected applet, then saves changed state and logs the exchange.
 * Absence is a flag with an optional return time, which present() checks whenever it is called, so
 * no timer or thread is involved. Applets only mark themselves changed; the card collects their
 * blobs and writes them. A card has to come from open, which creates the applets before it loads
 * their state.
 */
#include "card.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "companion.h"
#include "escape.h"
#include "kovra/slotdriver.h"

namespace ksim {

// Monotonic time keeps log offsets and timed returns unaffected by changes to the wall clock; 2 s
// and 500000000 ns give 2500.
int64_t monotonicMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::unique_ptr<Card> Card::open(const CardOptions& options, std::string* error) {
  std::unique_ptr<Card> card(new Card());
  card->options_ = options;
  card->startMs_ = monotonicMs();
  // An explicit hex ATR takes precedence over the numbered one.
  card->tokenAtr_ = options.atrHex.empty() ? numberedAtr(options.atrNumber) : options.atrHex;
  if (card->tokenAtr_.empty()) {
    if (error) *error = "no ATR";
    return nullptr;
  }
  card->presentedAtr_ =
      options.virtualReader ? std::vector<uint8_t>(kSimVirtualAtr, kSimVirtualAtr + SIM_VIRTUAL_ATR_LENGTH)
                            : card->tokenAtr_;
  std::string identityError = checkMainAppletIdentity(options);
  if (!identityError.empty()) {
    if (error) *error = identityError;
    return nullptr;
  }
  // Must be added first: resetAll selects the front applet by default.
  card->applets_.push_back(makeMainApplet(options));
  if (options.mainCompanion) {
    CompanionConfig companion;
    if (!options.companionAdminPin.empty())
      std::copy(options.companionAdminPin.begin(), options.companionAdminPin.end(), companion.adminPin.begin());
    if (options.companionCapacity) companion.capacity = size_t(options.companionCapacity);
    companion.rngSeed = options.companionSeed;
    companion.joinedSm = options.companionJoinedSm;
    card->applets_.push_back(makeCompanionApplet(companion));
  }
  if (options.testApplet) card->applets_.push_back(makeLoopbackApplet());
  if (!options.logPath.empty()) {
    // Appends to an existing log, creates a new one for the owner only, and refuses a path whose
    // last part is a symbolic link.
    card->logFd_ = ::open(options.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (card->logFd_ < 0) {
      if (error) *error = "cannot open the log " + options.logPath + ": " + std::strerror(errno);
      return nullptr;
    }
  }
  if (!options.statePath.empty()) {
    if (!card->state_.open(options.statePath, card->blobs_, error)) return nullptr;
    card->hasState_ = true;
    // An applet with no stored blob keeps its initial state. A blob whose AID matches no applet
    // stays in blobs_ and is written back at the next save.
    for (auto& applet : card->applets_) {
      auto it = card->blobs_.find(applet->aid());
      if (it != card->blobs_.end() && !applet->load(it->second)) {
        if (error) *error = "refusing " + options.statePath + ": an applet's blob is not its own";
        return nullptr;
      }
    }
  }
  card->event("card started");
  return card;
}

Card::~Card() {
  flush();
  if (logFd_ >= 0) close(logFd_);
}

// The result of the write is ignored, so a full disk does not stop the card.
void Card::logLine(const std::string& line) {
  if (keepMemoryLog_) memoryLog_.push_back(line);
  if (logFd_ >= 0) {
    std::string text = line + "\n";
    ssize_t n = write(logFd_, text.data(), text.size());
    (void)n;
  }
}

void Card::event(const std::string& text) {
  logLine("- " + std::to_string(monotonicMs() - startMs_) + " " + text);
}

void Card::resetAll() {
  for (auto& applet : applets_) applet->resetTransient();
  selected_ = options_.noDefaultApplet ? nullptr : applets_.front().get();
}

void Card::powerOn() {
  if (!present()) return;
  powered_ = true;
  resetAll();
  event("power on");
}

// Also run on a card that is already off: transient state is dropped and pending state saved
// again, but the event is logged only when power was really on.
void Card::powerOff() {
  bool was = powered_;
  powered_ = false;
  for (auto& applet : applets_) applet->resetTransient();
  selected_ = nullptr;
  flush();
  if (was) event("power off");
}

void Card::reset() {
  if (!present()) return;
  powered_ = true;
  resetAll();
  event("reset");
}

// Ends a timed absence once its moment has passed. The card comes back unpowered, so the next
// command powers it on with fresh transient state.
bool Card::present() {
  if (gone_ && backAt_ >= 0 && monotonicMs() >= backAt_) {
    gone_ = false;
    backAt_ = -1;
    powered_ = false;
    event("card back");
  }
  return !gone_;
}

int64_t Card::msUntilBack() {
  // Called for its side effect: a card whose time is up returns now and is not reported as still
  // away.
  present();
  if (!gone_ || backAt_ < 0) return -1;
  int64_t left = backAt_ - monotonicMs();
  return left < 0 ? 0 : left;
}

// Turns a timed absence into one that lasts until insert(); a card already gone for good logs
// nothing more.
void Card::remove() {
  if (gone_ && backAt_ < 0) return;
  powerOff();
  gone_ = true;
  backAt_ = -1;
  event("card removed");
}

void Card::insert() {
  if (!gone_) return;
  gone_ = false;
  backAt_ = -1;
  powered_ = false;
  event("card inserted");
}

uint32_t Card::escape(uint32_t code, const uint8_t* in, size_t inLength, std::vector<uint8_t>& out) {
  out.clear();
  uint32_t rc;
  if (!present()) rc = SLOT_RC_CARD_REMOVED;
  else if (code != SLOT_IOCTL_READER_ESCAPE) rc = SLOT_RC_NOT_SUPPORTED;
  else rc = escapeAnswer(options_.escape, in, inLength, out);
  // Not a command: the fault counters of --sw, --tear, --remove-at and --remove-after count APDUs only.
  char status[16];
  std::snprintf(status, sizeof status, "rc=%08X", rc);
  logLine("E " + std::to_string(monotonicMs() - startMs_) + " " + (in && inLength ? bytesToHex(in, inLength) : "-") +
          " " + (rc ? std::string(status) : out.empty() ? std::string("-") : bytesToHex(out.data(), out.size())));
  return rc;
}

void Card::flush() {
  saveIfChanged();
  if (logFd_ >= 0) fdatasync(logFd_);
}

// Gathers the blobs of changed applets and writes the whole map once. After a failed write blobs_
// still holds the new content, so the next change writes it too.
void Card::saveIfChanged() {
  bool changed = false;
  for (auto& applet : applets_) {
    if (!applet->changed) continue;
    applet->changed = false;
    changed = true;
    std::vector<uint8_t> blob = applet->save();
    if (blob.empty())
      blobs_.erase(applet->aid());
    else
      blobs_[applet->aid()] = blob;
  }
  if (!changed || !hasState_) return;
  std::string error;
  if (!state_.save(blobs_, &error)) {
    lastError_ = error;
    event("state not saved: " + error);
  }
}

// The whole AID must match; a shortened one finds nothing.
Applet* Card::find(const std::vector<uint8_t>& aid) {
  for (auto& applet : applets_)
    if (applet->aid() == aid) return applet.get();
  return nullptr;
}

// Only 00 A4 04 00 is a selection here; other forms of A4 go to the selected applet. An unknown
// AID answers 6A82 and leaves the current selection and its transient state alone.
Response Card::route(const Command& c) {
  if (c.cla == 0x00 && c.ins == 0xA4 && c.p1 == 0x04 && c.p2 == 0x00) {
    Applet* next = find(c.data);
    if (!next) return Response::status(0x6A82);
    // Selecting the applet that is already selected resets its transient state as well.
    if (selected_) selected_->resetTransient();
    selected_ = next;
    return next->select(c);
  }
  if (!selected_) return Response::status(0x6D00);
  return selected_->process(c);
}

Card::Outcome Card::transmit(const uint8_t* command, size_t length, std::vector<uint8_t>& response) {
  response.clear();
  if (!present()) return Outcome::Absent;
  if (!powered_) {
    powered_ = true;
    resetAll();
    event("power on (command while off)");
  }
  // Counted before parsing, so malformed commands count towards the fault positions, while
  // commands sent to an absent card do not.
  uint64_t n = ++commands_;
  std::string commandHex = bytesToHex(command, length);
  // With tearAfter 3, commands 1 to 3 run and the fourth is lost before it reaches an applet.
  if (options_.tearAfter && !tearDone_ && n == options_.tearAfter + 1) {
    tearDone_ = true;
    powerOff();
    gone_ = true;
    backAt_ = monotonicMs() + options_.tearMs;
    event("fault: tear at command " + std::to_string(n) + " " + commandHex + ", back in " +
          std::to_string(options_.tearMs) + " ms");
    return Outcome::Lost;
  }
  // Here the number names the lost command itself: removeAt 4 loses the fourth. A negative
  // removeMs keeps the card away until insert().
  if (options_.removeAt && n == options_.removeAt) {
    powerOff();
    gone_ = true;
    backAt_ = options_.removeMs >= 0 ? monotonicMs() + options_.removeMs : -1;
    event("fault: removed at command " + std::to_string(n) + " " + commandHex +
          (options_.removeMs >= 0 ? ", back in " + std::to_string(options_.removeMs) + " ms" : ""));
    return Outcome::Lost;
  }
  Response r;
  // A forced status word replaces the whole run: the command is neither parsed nor routed, so
  // applet state does not change.
  auto fault = options_.swFaults.find(n);
  if (fault != options_.swFaults.end()) {
    r = Response::status(fault->second);
    event("fault: status word " + bytesToHex(encodeResponse(r).data(), 2) + " for command " + std::to_string(n));
  } else {
    Command c;
    if (!parseCommand(command, length, c)) {
      r = Response::status(0x6700);
    } else {
      r = route(c);
      // The applet has already run at this point, so its state changes stand even though the host
      // gets 6F00. The beyondNe flag lifts the Ne limit but not that of 2046 bytes.
      if ((!r.beyondNe && r.data.size() > c.ne) || r.data.size() > kMaxResponseData) {
        event("simulator fault: answer of " + std::to_string(r.data.size()) + " bytes for Ne " +
              std::to_string(c.ne) + ", sent 6F00");
        r = Response::status(0x6F00);
      }
    }
    // Saving comes before the answer is handed over, so the host does not see a success whose
    // state was never put up for saving.
    saveIfChanged();
  }
  if (options_.removeAfter && n == options_.removeAfter) {
    // The command ran and its state is saved; the answer never reaches the host.
    powerOff();
    gone_ = true;
    backAt_ = options_.removeAfterMs >= 0 ? monotonicMs() + options_.removeAfterMs : -1;
    event("fault: removed after command " + std::to_string(n) + " " + commandHex +
          (options_.removeAfterMs >= 0 ? ", back in " + std::to_string(options_.removeAfterMs) + " ms" : ""));
    return Outcome::Lost;
  }
  response = encodeResponse(r);
  logLine(std::to_string(n) + " " + std::to_string(monotonicMs() - startMs_) + " " + commandHex + " " +
          bytesToHex(response.data(), response.size()));
  return Outcome::Answered;
}

}  // namespace ksim
