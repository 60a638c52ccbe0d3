// Applet stubs of the main and companion applets (SELECT only) and the loopback test applet.
#include "applet.h"

namespace ksim {

const std::vector<uint8_t> kMainAid = {0xA0, 0x00, 0x00, 0x03, 0x12, 0x02, 0x02};
const std::vector<uint8_t> kCompanionAid = {0xA0, 0x00, 0x00, 0x01, 0x64, 'M', 'o', 'r', 'v', 'e', 'k', 0x01};
const std::vector<uint8_t> kLoopbackAid = {0xF0, 0x4B, 0x56, 0x4C, 0x4F, 0x4F, 0x50};

namespace {

// Answers its SELECT with 9000 and everything else with 6D00; its command set comes later.
class StubApplet : public Applet {
 public:
  // Keeps its own copy of the AID, so the argument need not outlive the call.
  explicit StubApplet(const std::vector<uint8_t>& aid) : aid_(aid) {}
  const std::vector<uint8_t>& aid() const override { return aid_; }
  Response select(const Command&) override { return Response::status(0x9000); }
  Response process(const Command&) override { return Response::status(0x6D00); }

 private:
  std::vector<uint8_t> aid_;
};

// Its blob is persistent state: resetTransient is not overridden, so the content survives
// deselection, power cycles and reset.
class LoopbackApplet : public Applet {
 public:
  const std::vector<uint8_t>& aid() const override { return kLoopbackAid; }
  Response select(const Command&) override { return Response::status(0x9000); }
  Response process(const Command& c) override {
    if (c.cla != 0x80) return Response::status(0x6E00);
    switch (c.ins) {
      case 0xE0:
        // The echo is not cut to Ne here; Card::transmit checks the answer's length afterwards.
        return Response{c.data, 0x9000};
      case 0xE2: {
        Response r;
        r.data.resize(c.ne);
        // The count wraps at 256: for Ne 300 the last byte is 299 modulo 256, 0x2B.
        for (uint32_t i = 0; i < c.ne; ++i) r.data[i] = uint8_t(i);
        return r;
      }
      case 0xE4:
        // P1 6A with P2 82 answers 6A82, so a test can provoke any status word.
        return Response::status(uint16_t(c.p1 << 8 | c.p2));
      case 0xE6:
        // An extended command can carry more than 255 bytes; load refuses such a blob, so it must
        // not be stored.
        if (c.data.size() > 255) return Response::status(0x6700);
        // Writing the same content again leaves the changed flag alone and so causes no save.
        if (blob_ != c.data) {
          blob_ = c.data;
          changed = true;
        }
        return Response::status(0x9000);
      case 0xE8:
        return Response{blob_, 0x9000};
      default:
        return Response::status(0x6D00);
    }
  }
  // An empty blob makes the card drop this applet's entry from the saved state.
  std::vector<uint8_t> save() const override { return blob_; }
  bool load(const std::vector<uint8_t>& blob) override {
    if (blob.size() > 255) return false;
    blob_ = blob;
    return true;
  }

 private:
  std::vector<uint8_t> blob_;
};

}  // namespace

std::unique_ptr<Applet> makeMainAppletStub() { return std::make_unique<StubApplet>(kMainAid); }
std::unique_ptr<Applet> makeCompanionAppletStub() { return std::make_unique<StubApplet>(kCompanionAid); }
std::unique_ptr<Applet> makeLoopbackApplet() { return std::make_unique<LoopbackApplet>(); }

}  // namespace ksim
