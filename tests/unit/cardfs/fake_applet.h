// A fake set of applet primitives for the cached card file system: an in-memory file tree with access
// conditions (positions: read 0, delete 1, write 2, resize 3, administration 4), the card's current
// file, volatile data, token data, a log of every call and countdown faults. The file system is checked
// against it: every cached "fs_" record must match the tree.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "applet/kvj.h"
#include "token/cardfs.h"
#include "token/token_ops.h"

namespace fakecard {
using Bytes = std::vector<uint8_t>;

struct Node {
  uint16_t id = 0;
  bool df = false;
  uint8_t ac[10] = {0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Bytes content;
  std::vector<std::unique_ptr<Node>> children;
  Node* parent = nullptr;
  Node* child(uint16_t id) const {
    for (const auto& c : children)
      if (c->id == id) return c.get();
    return nullptr;
  }
};

struct Call {
  std::string op;  // "select", "dir", "delete", "create", "resize", "read", "write", "admin", "put", "getdata", "cfg", "pin", "rsa"
  int32_t a = 0;   // offset, id or size
  int32_t b = 0;   // length
  std::string path;
};

// One fault: the n-th call (1-based) of `op` from now answers `rc`; `partial` bytes of a write land first.
struct Fault {
  std::string op;
  int32_t countdown = 0;
  int32_t rc = 0;
  int32_t partial = 0;
  bool persistent = false;
};

struct Fake {
  Node root;
  Node* current = nullptr;     // the card's current file (null: nothing selected since the reset)
  uint8_t volatileData[16] = {};
  std::map<uint8_t, Bytes> getData;
  Bytes cfgBlock;
  std::map<uint8_t, CardObjectInfo> pins;
  std::map<uint8_t, KvjRsaKeyInfo> rsa;
  std::vector<Call> calls;
  std::vector<Fault> faults;
  bool enforce = true;         // check access conditions against the context's login flags
  int32_t createDataLimit = 300;  // a create with more initial data is not supported
  bool resizeSupported = true;
  uint32_t kind = 2;
  AppletOps ops{};

  Fake();
  // A path from the root ("6666/5000/000B"); created with its parents when `make`.
  Node* find(const std::vector<uint16_t>& path) const;
  Node* addDf(const std::vector<uint16_t>& path, const uint8_t ac[10] = nullptr);
  Node* addFile(const std::vector<uint16_t>& path, const Bytes& content, const uint8_t ac[10] = nullptr);
  size_t count(const std::string& op) const;
  void clearCalls() { calls.clear(); }
  // The card forgets its selection (as a refresh does).
  void reset() { current = nullptr; }
};

Fake& fake();
void install(Fake* fake);

CardPath path(std::initializer_list<uint16_t> ids);
std::string pathText(const std::vector<uint16_t>& ids);

// Every "fs_" record of both caches against the tree; the empty string when all match, else what differs.
std::string consistency(TokenContext* context, const Fake& fake);
}  // namespace fakecard
