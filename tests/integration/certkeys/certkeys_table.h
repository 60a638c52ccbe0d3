// Certificate and RSA private-key objects of the on-card format end to end: one table of creates,
// finds, attribute reads, private-key operations checked by OpenSSL and deletes, run on a plain and a
// secure token through any slot driver (the in-process simulator or "pcsc" with a private pcscd).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ossl.h"
#include "pkcs11/attr.h"
#include "token/token_context.h"

namespace certkeys {

using Bytes = std::vector<uint8_t>;

extern const Bytes kUserPin;
extern const Bytes kAdminPass;

// A template that frees itself.
struct Template {
  AttrTemplate t;
  Template() { tmplInit(&t); }
  ~Template() { tmplFree(&t); }
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;
  Template& ulong(uint32_t type, uint32_t v);
  Template& bytes(uint32_t type, const Bytes& b);
  Template& text(uint32_t type, const std::string& s) { return bytes(type, Bytes(s.begin(), s.end())); }
  // A node without a value (a length query, or a node a routine fills).
  Template& empty(uint32_t type);
  Template& without(uint32_t type);
};

// The token: 6666, 5000 with its files (000A byte 1 = secure), 0220, 0008, both PINs; the user and the
// administrator logged in (without PINs: a token of one factor). The context must be refreshed already.
void buildToken(TokenContext* c, bool secure, bool withPins = true);
// A fresh process's view: logins and caches gone, then both roles logged in again.
void relogin(TokenContext* c);

// Complete creation templates (every item of the record).
void certTemplate(Template& t, const Bytes& value, bool isPrivate, const std::string& label = "cert");
void rsaKeyTemplate(Template& t, bool isPrivate, const std::string& container = "container");
// The key's components as an import template carries them (leading zeros kept as given).
void rsaComponents(Template& t, const ossl::RsaKey& key, const Bytes& p);

// One attribute of an object: its value, or its error (the node's, or the read's) in `error`.
Bytes readAttr(TokenContext* c, uint32_t handle, uint32_t type, uint32_t* error = nullptr);
uint32_t readUlong(TokenContext* c, uint32_t handle, uint32_t type);
std::vector<uint32_t> find(TokenContext* c, uint32_t clazz, int64_t keyType = -1);

// An RSA key of OpenSSL whose dP is shorter than half the modulus (found by drawing keys); false when none
// turned up.
bool shortDpKey(int bits, ossl::RsaKey& key);

struct Step {
  const char* group;
  std::string name;
  // snapshot: the card's persistent state now (empty when the runner has none).
  std::function<void(TokenContext*, const std::function<std::string()>& snapshot)> run;
};
// The lifecycle rows for one token kind; each uses gtest assertions and leaves the token as it found it.
std::vector<Step> lifecycleTable(bool secure);

}  // namespace certkeys
