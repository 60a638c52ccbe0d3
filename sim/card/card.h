// The simulated card: power, applet selection, faults, state file and exchange log. Not thread-safe:
// its front ends serialise access (one mutex per card).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "applet.h"
#include "options.h"
#include "state.h"

namespace ksim {

class Card {
 public:
  // A card with the given options; null with a message when its state or log file cannot be used.
  static std::unique_ptr<Card> open(const CardOptions& options, std::string* error);
  ~Card();

  // The ATR the card presents (the virtual reader's fixed ATR with --virtual-reader).
  const std::vector<uint8_t>& atr() const { return presentedAtr_; }
  // The token's own ATR (--atr N or --atr-hex).
  const std::vector<uint8_t>& tokenAtr() const { return tokenAtr_; }

  enum class Outcome {
    Answered,  // `response` holds data and status word
    Lost,      // the command was neither run nor answered: the card has just gone
    Absent,    // no card
  };
  Outcome transmit(const uint8_t* command, size_t length, std::vector<uint8_t>& response);

  void powerOn();
  void powerOff();
  void reset();
  bool powered() const { return powered_; }

  // Presence; a card gone for a limited time comes back freshly powered once it has passed.
  bool present();
  // Milliseconds until a card gone for a limited time returns; -1 when present or gone until inserted.
  int64_t msUntilBack();
  void remove();
  void insert();

  // The applet registered under an AID, null when none.
  Applet* applet(const std::vector<uint8_t>& aid) { return find(aid); }

  // Reader escape 0x9C41264C (escape.h; other codes SLOT_RC_NOT_SUPPORTED, a gone card
  // SLOT_RC_CARD_REMOVED). Not a command: logged as `E MS INPUT OUTPUT`, never counted by the faults.
  uint32_t escape(uint32_t code, const uint8_t* in, size_t inLength, std::vector<uint8_t>& out);

  // Commands seen since the card started (across power cycles).
  uint64_t commandCount() const { return commands_; }
  const std::vector<std::string>& memoryLog() const { return memoryLog_; }
  void keepLogInMemory(bool on) { keepMemoryLog_ = on; }
  // Saves state still pending and syncs the log.
  void flush();
  // A failure to save the state (reported once, the card goes on in memory).
  const std::string& lastError() const { return lastError_; }

 private:
  Card() = default;
  void event(const std::string& text);
  void logLine(const std::string& line);
  void resetAll();
  void saveIfChanged();
  Response route(const Command& command);
  Applet* find(const std::vector<uint8_t>& aid);

  CardOptions options_;
  std::vector<uint8_t> presentedAtr_, tokenAtr_;
  std::vector<std::unique_ptr<Applet>> applets_;
  Applet* selected_ = nullptr;
  bool powered_ = false;
  bool gone_ = false;
  int64_t backAt_ = -1;  // monotonic ms when a gone card returns, -1 never
  bool tearDone_ = false;
  uint64_t commands_ = 0;
  int64_t startMs_ = 0;
  StateFile state_;
  StateBlobs blobs_;
  bool hasState_ = false;
  int logFd_ = -1;
  std::vector<std::string> memoryLog_;
  bool keepMemoryLog_ = false;
  std::string lastError_;
};

int64_t monotonicMs();

}  // namespace ksim
