// One applet of the simulated card. The shell routes SELECT by AID and every other command to the
// selected applet; an applet keeps transient state (lost at deselection, power-on and reset) and may keep
// persistent state, saved and loaded as one blob.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apdu.h"
#include "options.h"

namespace kovrasim {
class MainApplet;
}

namespace ksim {

class Applet {
 public:
  virtual ~Applet() = default;
  virtual const std::vector<uint8_t>& aid() const = 0;
  // The applet's answer to its own SELECT.
  virtual Response select(const Command& command) = 0;
  virtual Response process(const Command& command) = 0;
  // Drops transient state (deselection, power-on, reset).
  virtual void resetTransient() {}
  virtual std::vector<uint8_t> save() const { return {}; }
  // False when the blob is not one this applet wrote.
  virtual bool load(const std::vector<uint8_t>& blob) { return blob.empty(); }
  // Set by a command that changed persistent state; the shell saves and clears it.
  bool changed = false;
};

extern const std::vector<uint8_t> kMainAid;       // A0 00 00 03 12 02 02
extern const std::vector<uint8_t> kCompanionAid;  // A0 00 00 01 64 "Morvek" 01
extern const std::vector<uint8_t> kLoopbackAid;   // F0 4B 56 4C 4F 4F 50

std::unique_ptr<Applet> makeMainAppletStub();
// The main applet's card model (sim/mainapplet) with the options' factory profile.
std::unique_ptr<Applet> makeMainApplet(const CardOptions& options);
// Test hooks: the main applet's card model behind an applet made by makeMainApplet, null for another one.
kovrasim::MainApplet* mainAppletModel(Applet* applet);
// Empty when the options' identity gives a configuration block the GET DATA answer can carry, else why not.
std::string checkMainAppletIdentity(const CardOptions& options);
std::unique_ptr<Applet> makeCompanionAppletStub();
// Test applet: 80 E0 echo, 80 E2 Ne counting bytes, 80 E4 P1P2 as status word, 80 E6/E8 write/read a
// persistent blob of up to 255 bytes.
std::unique_ptr<Applet> makeLoopbackApplet();

}  // namespace ksim
