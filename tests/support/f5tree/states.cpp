// The named fixture states (tests/support/f5tree/README.md describes each).
#include <map>
#include <functional>

#include "f5tree.h"

#ifndef F5TREE_FIXTURE_DIR
#error "F5TREE_FIXTURE_DIR names <build>/tests/fixtures/format5"
#endif

namespace f5tree {

namespace {

using namespace attr;

// In this mode buildBase skips both roles, the policy and files 0x0004 to 0x0007, and it leaves
// the label and the container list free to change because no user PIN exists to guard them.
std::unique_ptr<Token> oneFactor() {
  Config c;
  c.mode = Mode::OneFactor;
  c.serial = 0x4B56F501;
  c.label = "One Factor";
  return std::make_unique<Token>(c);
}

std::unique_ptr<Token> plain() {
  Config c;
  c.serial = 0x4B56F502;
  c.label = "Plain Token";
  return std::make_unique<Token>(c);
}

std::unique_ptr<Token> secure() {
  Config c;
  c.mode = Mode::Secure;
  c.serial = 0x4B56F503;
  c.label = "Secure Token";
  // The count goes big-endian into file 0x000D, so 1500 is stored as 00 00 05 DC. Where it is left
  // unset, that file is not created and key derivation falls back to 999.
  c.iterations = 1500;
  return std::make_unique<Token>(c);
}

std::unique_ptr<Token> legacy() {
  Config c;
  c.serial = 0x4B56F504;
  c.label = "Legacy Token";
  // A size below 43 makes securePins() false, and buildRole then cuts the PIN-information file to
  // its first 20 bytes, which are the current salt alone.
  c.pinFileSize = 20;
  c.policyBytes = 9;
  c.versionMajor = 3;
  c.versionMinor = 0x20;
  return std::make_unique<Token>(c);
}

std::unique_ptr<Token> full() {
  Config c;
  c.serial = 0x4B56F505;
  c.label = "Full Token";
  auto t = std::make_unique<Token>(c);
  // On an empty directory the ids run from 0x0001 to 0x0100. This reaches the limit that record()
  // enforces, so one more record on this token throws.
  t->fill(256);
  return t;
}

// Plain, both roles, a record of each kind 0-7 (0001, 1000, ..., 7000), foreign ids 8001 (EF) and 9002
// (DF), an older kind-3 layout (3001), a kind-5 record that does not expand (5001), an empty kind-0 file
// (0002), and 0008 naming the kind-3 key.
std::unique_ptr<Token> objectsState() {
  Config c;
  c.serial = 0x4B56F506;
  c.label = "Objects Token";
  // The constructor writes this list to file 0x0008, so the id has to be settled here, before the
  // record at 0x3000 exists. Each entry becomes two big-endian bytes, the first being 30 00.
  c.keyContainers = {0x3000, 0, 0};
  auto t = std::make_unique<Token>(c);
  // Shared by the private-key records below, which copy it and append their own label and id.
  // kPrivate is what makes record() ask for the user PIN.
  const Attrs key = {flag(kSign, true), flag(kDecrypt, true), flag(kSensitive, true), flag(kPrivate, true)};
  // 0000 is never an id: the first data object is 0001.
  t->record(0, 0x0001, {text(kLabel, "data"), text(kApplication, "f5tree"), bin(kValue, {1, 2, 3}),
                        flag(kPrivate, false)});
  t->record(1, 0x1000, {num(kCertificateCategory, 0), text(kLabel, "certificate"), bin(kId, {0x01}),
                        bin(kValue, fixtureFile("x509/rsa2048.der"))});
  // The modulus is filler and does not belong to the key loaded for 0x3000. The certificate, this
  // record and the private key are tied together by the id 01.
  t->record(2, 0x2000, {flag(kVerify, true), flag(kEncrypt, true), text(kLabel, "rsa public"), bin(kId, {0x01}),
                        bin(kModulus, Bytes(256, 0xC5)), bin(kPublicExponent, {0x01, 0x00, 0x01})});
  Attrs rsa = key;
  rsa.push_back(text(kLabel, "rsa private"));
  rsa.push_back(bin(kId, {0x01}));
  rsa.push_back(text(kCapiKeyContainer, "container-3000"));
  t->record(3, 0x3000, rsa);
  t->record(4, 0x4000, {num(kKeyType, 0x1F), bin(kValue, Bytes(16, 0x4A)), text(kLabel, "aes"), bin(kId, {0x04}),
                        flag(kEncrypt, true), flag(kPrivate, true)});
  const Bytes p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  t->record(5, 0x5000, {flag(kVerify, true), bin(kEcParams, p256), bin(kEcPoint, Bytes(67, 0x04)),
                        text(kLabel, "ec public"), bin(kId, {0x06})});
  Attrs ec = key;
  ec.push_back(bin(kEcParams, p256));
  ec.push_back(text(kLabel, "ec private"));
  ec.push_back(bin(kId, {0x06}));
  t->record(6, 0x6000, ec);
  // The attributes carry no key value. record() puts a 24-byte key object in the DF itself, and
  // kValueLen has to agree with that size.
  t->record(7, 0x7000, {num(kKeyType, 0x15), num(kValueLen, 24), text(kLabel, "des3"), bin(kId, {0x07}),
                        flag(kPrivate, true)});
  // Foreign ids: an EF and a DF.
  t->raw(objectPath(0x8001), {0xDE, 0xAD}, conditions({{3, kFree}}));
  t->rawDf(objectPath(0x9002), conditions({{8, kFree}}));
  // An older kind-3 layout (up to the unwrap template: no KSP, always-login, key references).
  const Ac open = conditions({{3, kFree}, {1, kFree}, {4, kFree}, {5, kFree}});
  Attrs old = key;
  old.push_back(text(kLabel, "old layout"));
  t->record(3, 0x3001, old);
  // Copied out first because raw() removes the file that holds these conditions before it creates
  // the replacement.
  const Ac oldAc = t->applet().findFile(recordPath(0x3001))->ac;
  // record() has already made the DF, its key object and a record in the current layout. Replacing
  // just the record file keeps the key usable beside the shorter attributes.
  t->raw(recordPath(0x3001), encodeRecord(3, old, 9), oldAc);
  // A kind-5 record whose EC parameters run past the end of the file.
  Bytes broken = {0x00, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x06, 0x08};
  // raw() accepts a path that does not exist yet, and it bypasses encodeRecord(), which is how
  // malformed content gets onto the token.
  t->raw(objectPath(0x5001), broken, open);
  // An empty data-object file.
  t->raw(objectPath(0x0002), {}, open);
  return t;
}

// The login states: both roles with PINs, two history entries.
Config loginConfig(uint32_t serial, Mode mode) {
  Config c;
  c.mode = mode;
  c.serial = serial;
  c.userPin = kUserPin;
  c.adminPin = kAdminPin;
  c.history = {"4321", "1111"};
  return c;
}

std::unique_ptr<Token> loginPlain() {
  // Without secure mode each role gets its login key and no messaging keys or alternate set, even
  // though both PINs are set.
  Config c = loginConfig(0x4B56F507, Mode::Plain);
  c.label = "Login Plain";
  return std::make_unique<Token>(c);
}

std::unique_ptr<Token> loginSecure() {
  Config c = loginConfig(0x4B56F508, Mode::Secure);
  c.label = "Login Secure";
  c.iterations = 1500;
  return std::make_unique<Token>(c);
}

std::unique_ptr<Token> loginRsm() {
  Config c = loginConfig(0x4B56F509, Mode::Secure);
  c.label = "Login RSM";
  // Iterations stay unset here, so these keys use the default count of 999, unlike those of
  // loginSecure().
  c.rsm = true;
  return std::make_unique<Token>(c);
}

std::unique_ptr<Token> loginPending() {
  Config c = loginConfig(0x4B56F50A, Mode::Secure);
  c.label = "Login Pending";
  // A change of the user PIN caught half-way: the current key set still comes from kUserPin, the
  // alternate set comes from kNewUserPin, and byte 40 of the PIN-information file is 1.
  c.pending = Config::Pending{false, kNewUserPin, false};
  return std::make_unique<Token>(c);
}

}  // namespace

const std::vector<std::string>& stateNames() {
  // Kept by hand in step with the keys of kBuilders in buildState(); a name listed here but absent
  // there would throw when it is built.
  static const std::vector<std::string> kNames = {"onefactor", "plain",       "secure",    "legacy",
                                                  "full",      "objects",     "login-plain", "login-secure",
                                                  "login-rsm", "login-pending"};
  return kNames;
}

std::unique_ptr<Token> buildState(const std::string& name) {
  static const std::map<std::string, std::function<std::unique_ptr<Token>()>> kBuilders = {
      {"onefactor", oneFactor}, {"plain", plain}, {"secure", secure}, {"legacy", legacy},
      {"full", full},           {"objects", objectsState},    {"login-plain", loginPlain},
      {"login-secure", loginSecure}, {"login-rsm", loginRsm}, {"login-pending", loginPending},
  };
  auto it = kBuilders.find(name);
  if (it == kBuilders.end()) throw Error("f5tree: no state " + name);
  // Every call builds a fresh token that the caller owns, so changing one does not affect later
  // calls with the same name.
  return it->second();
}

// Joins strings without checking the name or the disk: "plain" gives plain.state in the build's
// fixture directory.
std::string statePath(const std::string& name) { return std::string(F5TREE_FIXTURE_DIR) + "/" + name + ".state"; }

}  // namespace f5tree
