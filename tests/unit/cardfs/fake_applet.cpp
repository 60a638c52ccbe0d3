// The fake applet primitives.
#include "fake_applet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "token/cache_records.h"
#include "token/kvcache.h"
#include "token/kvj_token.h"
#include "token/token_context.h"
#include "tool/protmem.h"

namespace fakecard {
namespace {
// Shared by every operation below, because the table's functions receive only a TokenContext. It
// is not owned: install() sets it, and it must point to a live Fake before fake() or an operation
// runs.
Fake* g_fake = nullptr;

// Joins the ids as four lower-case hex digits with slashes, so {0x6666, 0x000B} gives "6666/000b".
// A count of 0 gives the empty string. A part needs at most six bytes: slash, four digits and the
// terminator.
std::string idsText(const uint16_t* ids, int32_t count) {
  std::string text;
  char part[8];
  for (int32_t i = 0; i < count; ++i) {
    snprintf(part, sizeof part, "%s%04x", i ? "/" : "", ids[i]);
    text += part;
  }
  return text;
}

std::string currentText() {
  std::vector<uint16_t> ids;
  // Climbs from the current node through the parents and puts each id in front, so the text reads
  // from the top down. The root's own id is left out, so a selected root and no selection both
  // give "".
  for (Node* n = g_fake->current; n != nullptr && n != &g_fake->root; n = n->parent) ids.insert(ids.begin(), n->id);
  return idsText(ids.data(), static_cast<int32_t>(ids.size()));
}

// The log entry, then the fault that applies to it, if any (0 otherwise).
int32_t enter(const char* op, int32_t a = 0, int32_t b = 0, int32_t* partial = nullptr) {
  // Logged before the faults are looked at, so a call that is made to fail still counts. The path
  // is the selection before the operation changes it.
  g_fake->calls.push_back({op, a, b, currentText()});
  for (auto it = g_fake->faults.begin(); it != g_fake->faults.end(); ++it) {
    if (it->op != op) continue;
    // Each matching call lowers the countdown. With 2, the first call leaves 1 and passes, and the
    // second reaches 0 and fails. When one fault fires, later entries for the same operation are
    // not counted down by that call.
    if (--it->countdown > 0) continue;
    // Copied out first, because erase() below destroys the entry that the iterator points to.
    const int32_t rc = it->rc;
    if (partial != nullptr) *partial = it->partial;
    if (it->persistent) {
      // Back to 1, so the next matching call brings it to 0 again and the fault repeats until a
      // test removes it.
      it->countdown = 1;
    } else {
      g_fake->faults.erase(it);
    }
    return rc;
  }
  return 0;
}

// Judges one condition byte of the node against the login flags in the context. A byte outside the
// four listed values, such as the 0xFF in the default conditions, refuses everybody while
// enforcement is on.
bool allowed(TokenContext* context, const Node* node, int position) {
  if (!g_fake->enforce) return true;
  const uint8_t c = node->ac[position];
  if (c == 0x00) return true;
  if (c == 0x11) return context->userLoggedIn != 0;
  if (c == 0x21) return context->adminLoggedIn != 0;
  if (c == 0x63) return context->userLoggedIn != 0 || context->adminLoggedIn != 0;
  return false;
}

// The directory that create and delete work in: the current node if it is a directory, otherwise
// the one holding the current file. Null when nothing is selected, which callers must check.
Node* dfOfCurrent() {
  Node* n = g_fake->current;
  if (n == nullptr) return nullptr;
  return n->df ? n : n->parent;
}

int32_t opSelect(TokenContext*, const uint16_t* path, int32_t count, CardFileInfo* info) {
  int32_t rc = enter("select");
  // Replaces the old selection in the log with the requested path, before the fault is returned,
  // so a failed select also shows its target.
  g_fake->calls.back().path = idsText(path, count);
  if (rc != 0) return rc;
  // The walk starts at the root whatever is selected now, and a count of 0 selects the root
  // itself.
  Node* n = &g_fake->root;
  for (int32_t i = 0; i < count && n != nullptr; ++i) n = n->child(path[i]);
  if (n == nullptr) return RC_NOT_FOUND;
  // Reached only once the whole path is resolved, so a failed select leaves the former selection
  // in place.
  g_fake->current = n;
  if (info != nullptr) {
    info->id = n->id;
    info->size = n->df ? 0 : static_cast<uint16_t>(n->content.size());
    info->type = n->df ? 1 : 2;
    memcpy(info->ac, n->ac, 10);
  }
  return 0;
}

int32_t opDirectory(TokenContext*, uint16_t** list, int32_t* count) {
  *list = nullptr;
  *count = 0;
  if (int32_t rc = enter("dir")) return rc;
  Node* df = g_fake->current;
  if (df == nullptr || !df->df) return RC_GENERAL;
  // An empty directory is a success with a null list and a count of 0, and nothing is allocated.
  if (df->children.empty()) return 0;
  *list = static_cast<uint16_t*>(toolAlloc(static_cast<int>(2 * df->children.size())));
  // Two bytes per id, in the order the children were added. The array comes from toolAlloc and
  // passes to the caller.
  for (size_t i = 0; i < df->children.size(); ++i) (*list)[i] = df->children[i]->id;
  *count = static_cast<int32_t>(df->children.size());
  return 0;
}

int32_t opDeleteFile(TokenContext* context, uint16_t id) {
  if (int32_t rc = enter("delete", id)) return rc;
  // The id is looked up in the directory around the selection, so a selected file can be deleted
  // by its own id.
  Node* df = dfOfCurrent();
  if (df == nullptr) return RC_GENERAL;
  Node* n = df->child(id);
  if (n == nullptr) return RC_NOT_FOUND;
  if (!allowed(context, n, 1)) return RC_ACCESS_DENIED;
  // A directory that still has children is refused, so a delete cannot take a whole subtree with
  // it.
  if (!n->children.empty()) return RC_BAD_STATE;
  df->children.erase(std::find_if(df->children.begin(), df->children.end(),
                                  [&](const std::unique_ptr<Node>& c) { return c.get() == n; }));
  // The erased node may have been the current file, and its memory is gone by now. Moving the
  // selection to the directory keeps it from dangling.
  g_fake->current = df;
  return 0;
}

int32_t opCreateFile(TokenContext*, uint8_t type, uint16_t id, int32_t size, const uint8_t* ac, const uint8_t*,
                     const uint8_t* data) {
  if (int32_t rc = enter("create", id, size)) return rc;
  // Marks creates that carry initial content, so a test can tell them from creates followed by
  // separate writes.
  g_fake->calls.back().path += data != nullptr ? " data" : "";
  // The limit concerns only initial content. With the default of 300, 300 bytes are accepted and
  // 301 refused, while a create without data may be larger.
  if (data != nullptr && size > g_fake->createDataLimit) return RC_NOT_SUPPORTED;
  Node* df = dfOfCurrent();
  if (df == nullptr) return RC_GENERAL;
  if (df->child(id) != nullptr) return RC_EXISTS;
  auto node = std::make_unique<Node>();
  node->id = id;
  node->df = type == 1;
  memcpy(node->ac, ac, 10);
  // The content gets its full size here, filled with zeros, and the initial data is then copied
  // over it. Later writes must fit into this size.
  if (!node->df) node->content.assign(static_cast<size_t>(size), 0);
  if (data != nullptr) memcpy(node->content.data(), data, static_cast<size_t>(size));
  node->parent = df;
  // The new node becomes the selection. The raw pointer stays valid after the move below, since
  // only the unique_ptr moves and not the node.
  g_fake->current = node.get();
  df->children.push_back(std::move(node));
  return 0;
}

int32_t opResize(TokenContext* context, int32_t size) {
  if (int32_t rc = enter("resize", size)) return rc;
  if (!g_fake->resizeSupported) return RC_NOT_SUPPORTED;
  Node* n = g_fake->current;
  if (n == nullptr || n->df) return RC_GENERAL;
  if (!allowed(context, n, 3)) return RC_ACCESS_DENIED;
  // Growing keeps the old bytes and appends zeros; shrinking cuts off the tail.
  n->content.resize(static_cast<size_t>(size), 0);
  return 0;
}

int32_t opRead(TokenContext* context, int32_t offset, uint8_t* buffer, int32_t length, uint8_t) {
  if (int32_t rc = enter("read", offset, length)) return rc;
  Node* n = g_fake->current;
  if (n == nullptr || n->df) return RC_GENERAL;
  if (!allowed(context, n, 0)) return RC_ACCESS_DENIED;
  // A range that passes the end is refused as a whole, with no short read: in a 16-byte file,
  // offset 10 with length 6 works and length 7 fails.
  if (offset + length > static_cast<int32_t>(n->content.size())) return RC_GENERAL;
  memcpy(buffer, n->content.data() + offset, static_cast<size_t>(length));
  return 0;
}

int32_t opWrite(TokenContext* context, int32_t offset, const uint8_t* data, int32_t length, uint8_t) {
  int32_t partial = 0;
  Node* n = g_fake->current;
  // Unlike in the other operations a fault does not return at once, because part of the data may
  // still have to land.
  const int32_t rc = enter("write", offset, length, &partial);
  // An injected code wins over the selection and access errors, but the range check further down
  // wins over the injected code.
  if (n == nullptr || n->df) return rc != 0 ? rc : RC_GENERAL;
  if (!allowed(context, n, 2)) return rc != 0 ? rc : RC_ACCESS_DENIED;
  if (offset + length > static_cast<int32_t>(n->content.size())) return RC_GENERAL;
  // Models an interrupted write. With length 16 and a partial of 5, the first five bytes change,
  // the rest keep their old values, and the fault code is returned.
  const int32_t landed = rc != 0 ? std::min(partial, length) : length;
  memcpy(n->content.data() + offset, data, static_cast<size_t>(landed));
  return rc;
}

int32_t opAdminFile(TokenContext* context, uint8_t, const uint8_t* ac) {
  if (int32_t rc = enter("admin")) return rc;
  Node* n = g_fake->current;
  if (n == nullptr) return RC_GENERAL;
  // The old condition decides about its own replacement. The new conditions count from the next
  // call on.
  if (!allowed(context, n, 4)) return RC_ACCESS_DENIED;
  memcpy(n->ac, ac, 10);
  return 0;
}

int32_t opGetData(TokenContext*, uint8_t mode, uint8_t* buffer, int32_t* length) {
  if (int32_t rc = enter("getdata", mode)) return rc;
  auto it = g_fake->getData.find(mode);
  if (it == g_fake->getData.end()) return RC_NOT_FOUND;
  // On entry the length is the buffer's capacity, on success the size of the data. A buffer that
  // is too small leaves both buffer and length untouched.
  if (static_cast<int32_t>(it->second.size()) > *length) return RC_BAD_LENGTH;
  memcpy(buffer, it->second.data(), it->second.size());
  *length = static_cast<int32_t>(it->second.size());
  return 0;
}

int32_t opGetConfigBlock(TokenContext*, uint8_t* buffer, int32_t* length) {
  if (int32_t rc = enter("cfg")) return rc;
  if (static_cast<int32_t>(g_fake->cfgBlock.size()) > *length) return RC_BAD_LENGTH;
  memcpy(buffer, g_fake->cfgBlock.data(), g_fake->cfgBlock.size());
  *length = static_cast<int32_t>(g_fake->cfgBlock.size());
  return 0;
}

int32_t opGetPinInfo(TokenContext*, uint8_t id, CardObjectInfo* info) {
  if (int32_t rc = enter("pin", id)) return rc;
  auto it = g_fake->pins.find(id);
  if (it == g_fake->pins.end()) return RC_NOT_FOUND;
  *info = it->second;
  return 0;
}

int32_t opGetRsaKeyInfo(TokenContext*, uint8_t id, KvjRsaKeyInfo* info) {
  if (int32_t rc = enter("rsa", id)) return rc;
  auto it = g_fake->rsa.find(id);
  if (it == g_fake->rsa.end()) return RC_NOT_FOUND;
  *info = it->second;
  return 0;
}

int32_t putVolatileData(TokenContext*, const uint8_t* data) {
  if (int32_t rc = enter("put")) return rc;
  memcpy(g_fake->volatileData, data, 16);
  return 0;
}

}  // namespace

// Fills the operation table so that code calling through it reaches this fake. Nothing is selected
// yet, so a test has to select before it reads or creates.
Fake::Fake() {
  root.id = 0x3F00;
  root.df = true;
  ops.kind = 2;
  // These two type values must agree with the ones opSelect reports and opCreateFile accepts.
  ops.dfType = 1;
  ops.efType = 2;
  ops.freeMemMode = 0x14;
  // The one function in the table that is not defined in this file.
  ops.opMapObjectKind = kvjOpMapObjectKind;
  ops.putVolatileData = putVolatileData;
  ops.opSelect = opSelect;
  ops.opDirectory = opDirectory;
  ops.opDeleteFile = opDeleteFile;
  ops.opCreateFile = opCreateFile;
  ops.opResize = opResize;
  ops.opRead = opRead;
  ops.opWrite = opWrite;
  ops.opAdminFile = opAdminFile;
  ops.opGetData = opGetData;
  ops.opGetConfigBlock = opGetConfigBlock;
  ops.opGetPinInfo = opGetPinInfo;
  ops.opGetRsaKeyInfo = opGetRsaKeyInfo;
}

Fake& fake() { return *g_fake; }
void install(Fake* f) { g_fake = f; }

// The path leaves out the root's own id, so an empty path returns the root. The result is null as
// soon as one step is missing.
Node* Fake::find(const std::vector<uint16_t>& path) const {
  const Node* n = &root;
  for (uint16_t id : path) {
    n = n->child(id);
    if (n == nullptr) return nullptr;
  }
  return const_cast<Node*>(n);
}

namespace {
// Walks the path and adds each missing step as a directory with default conditions. Nodes that
// already exist are kept as they are.
Node* make(Node* root, const std::vector<uint16_t>& path) {
  Node* n = root;
  for (uint16_t id : path) {
    Node* c = n->child(id);
    if (c == nullptr) {
      auto node = std::make_unique<Node>();
      node->id = id;
      node->df = true;
      node->parent = n;
      c = node.get();
      n->children.push_back(std::move(node));
    }
    n = c;
  }
  return n;
}
}  // namespace

Node* Fake::addDf(const std::vector<uint16_t>& path, const uint8_t ac[10]) {
  Node* n = make(&root, path);
  if (ac != nullptr) memcpy(n->ac, ac, 10);
  return n;
}

Node* Fake::addFile(const std::vector<uint16_t>& path, const Bytes& content, const uint8_t ac[10]) {
  Node* n = make(&root, path);
  // make() creates the last step as a directory too, so it is turned into a file here, while its
  // parents stay directories.
  n->df = false;
  n->content = content;
  // Without conditions a new file keeps the defaults of Node, whose first five positions are 0x00
  // and so open to everyone.
  if (ac != nullptr) memcpy(n->ac, ac, 10);
  return n;
}

size_t Fake::count(const std::string& op) const {
  return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.op == op; }));
}

CardPath path(std::initializer_list<uint16_t> ids) {
  CardPath p{};
  for (uint16_t id : ids) cardPathAppend(&p, id);
  return p;
}

std::string pathText(const std::vector<uint16_t>& ids) { return idsText(ids.data(), static_cast<int32_t>(ids.size())); }

namespace {
// "fs_6666_5000_info" -> {0x6666, 0x5000} and "info".
bool parseKey(const std::string& key, std::vector<uint16_t>* ids, std::string* kind) {
  if (key.rfind("fs_", 0) != 0) return false;
  const size_t last = key.rfind('_');
  // Refuses a key whose only underscore is the one in the prefix, such as "fs_info". A key like
  // "fs__info" passes and gives no ids, which means the root.
  if (last < 3) return false;
  *kind = key.substr(last + 1);
  std::string middle = key.substr(3, last - 3);
  ids->clear();
  size_t at = 0;
  while (at < middle.size()) {
    // Each step takes four hex digits and then skips the separator. "6666_5000" is read at 0 and
    // at 5.
    ids->push_back(static_cast<uint16_t>(std::stoul(middle.substr(at, 4), nullptr, 16)));
    at += 5;
  }
  return true;
}

std::string checkCache(KvCache* cache, const Fake& fake) {
  std::string problems;
  // A protected cache whose data is not open yet is opened first, since the records can be walked
  // only in the open data. It is left open afterwards.
  if (!cache->pub && cache->protectedBlock != nullptr && cache->data == nullptr)
    pbOpen(cache->protectedBlock, &cache->data);
  for (int32_t offset = 0; offset < cache->length;) {
    CacheRecordView r{};
    // Without a valid record there is no size to step by, so the walk ends here and returns the
    // problems found so far.
    if (!cacheRecordAt(cache->data, cache->length, offset, &r)) return problems + "bad area;";
    offset += r.size;
    std::vector<uint16_t> ids;
    std::string kind;
    if (!parseKey(r.key, &ids, &kind)) continue;
    const Node* n = fake.find(ids);
    const std::string where = std::string(r.key) + ": ";
    if (kind == "info") {
      CardFileInfo info{};
      memcpy(&info, r.value, sizeof info);
      // A record with id 0 remembers that the file does not exist, so it is wrong exactly when the
      // tree has the file.
      if (info.id == 0) {
        if (n != nullptr) problems += where + "cached as missing;";
      } else if (n == nullptr) {
        problems += where + "missing on the card;";
      } else if (info.id != n->id || info.type != (n->df ? 1 : 2) ||
                 info.size != (n->df ? 0 : n->content.size()) || memcmp(info.ac, n->ac, 10) != 0) {
        problems += where + "differs;";
      }
    } else if (kind == "data") {
      if (n == nullptr || n->df || Bytes(r.value, r.value + r.dataLen) != n->content) problems += where + "content differs;";
    } else if (kind == "dir") {
      std::vector<uint16_t> cached(static_cast<size_t>(r.dataLen / 2));
      if (!cached.empty()) memcpy(cached.data(), r.value, cached.size() * 2);
      std::vector<uint16_t> card;
      if (n != nullptr)
        for (const auto& c : n->children) card.push_back(c->id);
      // Both lists are sorted, so only the set of ids has to match and not the order of the
      // listing.
      std::sort(cached.begin(), cached.end());
      std::sort(card.begin(), card.end());
      if (n == nullptr || cached != card) problems += where + "listing differs;";
    }
  }
  return problems;
}
}  // namespace

std::string consistency(TokenContext* context, const Fake& fake) {
  return checkCache(&context->pubCache, fake) + checkCache(&context->prvCache, fake);
}
}  // namespace fakecard
