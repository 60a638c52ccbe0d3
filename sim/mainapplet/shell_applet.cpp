// The main applet's card model behind the card shell's applet interface: registered by AID, transient
// state dropped on the shell's resets, persistent state in the shell's state file.
#include <cstring>

#include "applet.h"
#include "main_applet.h"
#include "options.h"

namespace ksim {
namespace {

kovrasim::MainAppletProfile::Identity identityOf(const std::string& name) {
  using Identity = kovrasim::MainAppletProfile::Identity;
  return name == "legacy" ? Identity::Legacy : name == "v18" ? Identity::V18 : Identity::Current;
}

class MainAppletShell : public Applet {
 public:
  explicit MainAppletShell(const kovrasim::MainAppletProfile& profile)
      : aid_(kovrasim::kMainAppletAid, kovrasim::kMainAppletAid + 7), model_(profile) {
    // A fresh token state is persistent from its creation (random volatile data and serial).
    changed = true;
  }
  const std::vector<uint8_t>& aid() const override { return aid_; }
  kovrasim::MainApplet& model() { return model_; }
  Response select(const Command& command) override { return run(command); }
  Response process(const Command& command) override { return run(command); }
  void resetTransient() override { model_.reset(); }
  std::vector<uint8_t> save() const override { return model_.save(); }
  bool load(const std::vector<uint8_t>& blob) override {
    if (blob.empty()) return true;
    if (!model_.load(blob.data(), blob.size())) return false;
    changed = false;
    return true;
  }

 private:
  Response run(const Command& c) {
    // Back to the wire form: the model keeps its own parser.
    std::vector<uint8_t> raw = {c.cla, c.ins, c.p1, c.p2};
    size_t lc = c.data.size();
    bool extended = c.extended || lc > 255 || c.ne > 256;
    if (lc) {
      if (extended) {
        raw.push_back(0);
        raw.push_back(uint8_t(lc >> 8));
      }
      raw.push_back(uint8_t(lc));
      raw.insert(raw.end(), c.data.begin(), c.data.end());
    }
    if (c.ne) {
      if (extended) {
        if (!lc) raw.push_back(0);
        raw.push_back(uint8_t(c.ne >> 8));
      }
      raw.push_back(uint8_t(c.ne));
    }
    std::vector<uint8_t> out = model_.apdu(raw);
    kovrasim::simWipe(raw);
    Response r;
    if (out.size() < 2) return Response::status(0x6F00);
    r.sw = uint16_t(out[out.size() - 2] << 8 | out[out.size() - 1]);
    r.data.assign(out.begin(), out.end() - 2);
    kovrasim::simWipe(out);
    // Commands that may change persistent state (login tries, objects, files, keys, volatile data).
    static const uint8_t readOnly[] = {0xA4, 0xCA, 0x1C, 0x17, 0x07, 0x18, 0x01, 0x08, 0x09};
    if (std::memchr(readOnly, c.ins, sizeof readOnly) == nullptr) changed = true;
    return r;
  }

  std::vector<uint8_t> aid_;
  kovrasim::MainApplet model_;
};

}  // namespace

std::unique_ptr<Applet> makeMainApplet(const CardOptions& options) {
  kovrasim::MainAppletProfile profile;
  profile.companion = options.mainCompanion;
  profile.deviceKeys = options.mainDeviceKeys;
  profile.eraseFirst = options.mainEraseFirst;
  if (options.appletKey.size() == 48) std::memcpy(profile.appletKey.data(), options.appletKey.data(), 48);
  if (options.serial >= 0) profile.serial = uint32_t(options.serial);
  profile.identity = identityOf(options.identity);
  profile.getData = options.getDataOverrides;
  profile.cfgItems = options.cfgItemOverrides;
  return std::make_unique<MainAppletShell>(profile);
}

kovrasim::MainApplet* mainAppletModel(Applet* applet) {
  auto* shell = dynamic_cast<MainAppletShell*>(applet);
  return shell ? &shell->model() : nullptr;
}

std::string checkMainAppletIdentity(const CardOptions& options) {
  // The block's size does not depend on the serial's value.
  kovrasim::MainAppletProfile profile;
  profile.serial = 0;
  profile.companion = options.mainCompanion;
  profile.cfgItems = options.cfgItemOverrides;
  profile.identity = identityOf(options.identity);
  kovrasim::MainApplet model(profile);
  if (model.configBlock().size() > 254) return "--cfg-item: a configuration block over 254 bytes is refused";
  return {};
}

}  // namespace ksim
