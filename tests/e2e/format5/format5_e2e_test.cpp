// The on-card format through "pcsc", a private pcscd and kovra-vcard (scripts/with-pcscd) on trees from
// the tree builder: the `objects` tree lists and reads as it does in process, with the same commands; and
// a guarded shrink torn by kovra-vcard's --tear at each of its commands (the card restarted from a fresh
// copy each time) leaves the old record, one that does not expand, or the new one, and never anything else.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../../integration/shared/sim_tap.h"
#include "../shared/card_restart.h"
#include "../shared/pcsc_token.h"
#include "applet/kvj.h"
#include "card_session.h"
#include "f5tree.h"
#include "format5/format5.h"
#include "format5/record_codec.h"
#include "format5_test.h"
#include "login.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "pkcs11/handle.h"
#include "pkcs11/object.h"
#include "pkcs11/token.h"
#include "refresh.h"
#include "token/cardfs.h"
#include "token/token_ops.h"
#include "tool/tool.h"

namespace {

using f5tree::Bytes;

std::string freshCopy(const std::string& source) {
  const std::string copy = kovratest::testEnv().tempDir + "/format5-e2e.state";
  std::filesystem::remove(copy);
  std::filesystem::copy_file(source, copy);
  std::filesystem::remove_all(kovratest::testEnv().tempDir + "/Kovra.cache");
  return copy;
}

std::string label(TokenContext* context, uint16_t id) {
  AttrNode n;
  attrInit(&n, CKA_LABEL);
  uint8_t buffer[300];
  n.value = buffer;
  n.length = sizeof buffer;
  if (format5ReadAttr(context, id, &n) != 0 || n.error != 0) return "<error>";
  return std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(n.length));
}

// What one session on the `objects` tree reads, and the commands it takes.
struct Reading {
  std::vector<uint32_t> listing;
  std::vector<std::string> labels;
  std::string tokenLabel;
  size_t commands = 0;
};

Reading readObjects(TokenContext* context) {
  Reading r;
  Tap::log.clear();
  EXPECT_EQ(cachetest::refresh(context), 0);
  EXPECT_EQ(logintest::loginWithKey(context, false, f5tree::Config{}.userKey), 0);
  r.listing = f5test::findObjects(context);
  for (uint32_t id : r.listing) r.labels.push_back(label(context, static_cast<uint16_t>(id)));
  AttrTemplate t;
  tmplInit(&t);
  AttrNode* n = nullptr;
  tmplAddBuffer(&t, CKA_LABEL, 5, &n);
  std::memcpy(n->value, "e2e-w", 5);
  EXPECT_EQ(format5WriteObject(context, F5H_TOKEN_INFO, &t, nullptr), 0u);
  tmplFree(&t);
  uint8_t out[32];
  r.tokenLabel.assign(reinterpret_cast<char*>(out), static_cast<size_t>(format5ReadLabel(context, out)));
  EXPECT_EQ(cachetest::endCall(context), 0);
  r.commands = Tap::log.size();
  cachetest::release(context);
  return r;
}

// `read` on a token context of the `objects` tree: in process, then through the private pcscd on a fresh
// copy of the tree; every command goes through the tap.
template <typename Read>
auto inProcessThenThroughPcscd(Read read) -> std::pair<decltype(read(nullptr)), decltype(read(nullptr))> {
  decltype(read(nullptr)) local, remote;
  {
    std::filesystem::remove_all(kovratest::testEnv().tempDir + "/Kovra.cache");
    logintest::CardSession card;
    card.wrapDriver = &Tap::wrap;
    EXPECT_TRUE(card.openState("objects"));
    cachetest::release(&card.context);
    local = read(&card.context);
  }
  pid_t pid = restartCard(runningCard(), {"--state", freshCopy(f5tree::statePath("objects"))});
  EXPECT_GT(pid, 0);
  if (pid <= 0) return {local, remote};
  {
    Token token;
    EXPECT_TRUE(token.connected());
    token.context()->driver = Tap::wrap(token.context()->driver);
    if (token.connected()) remote = read(token.context());
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return {local, remote};
}

TEST(Format5Pcsc, ObjectsReadAsInProcess) {
  const auto [local, remote] = inProcessThenThroughPcscd(readObjects);
  EXPECT_EQ(remote.listing, (std::vector<uint32_t>{0x0001, 0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000, 0x7000,
                                                    0x3001, 0x5001, 0x0002}));
  EXPECT_EQ(remote.listing, local.listing);
  EXPECT_EQ(remote.labels, local.labels);
  EXPECT_EQ(remote.tokenLabel, "e2e-w");
  EXPECT_EQ(remote.commands, local.commands);
}

// What the object layer finds on the `objects` tree for a token over `from`'s driver and slot: the key
// containers (class 0x80005001) and the objects of the kind-3 key's CKA_ID, as engine handles in the
// order found, and the commands taken.
struct Found {
  std::vector<uint32_t> containers, byId;
  Bytes id;
  size_t commands = 0;
};

std::vector<uint32_t> engineHandles(PkcsToken* token, AttrTemplate* search) {
  ToolListNode out;
  listInit(&out);
  EXPECT_EQ(obFind(token, search, &out), 0);
  std::vector<uint32_t> engines;
  for (ToolListNode* n = out.next; n != &out; n = n->next) {
    PkcsObject* o = obFindByHandle(token, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reinterpret_cast<ToolValueNode*>(n)->value)));
    engines.push_back(o != nullptr ? o->engineHandle : 0xDEADu);
  }
  listFreeAll(&out);
  return engines;
}

Found findThroughObjectLayer(TokenContext* from) {
  Found f;
  pkcsHandleTableInit();
  PkcsToken* token = tokenCreate(nullptr, -1);
  EXPECT_NE(token, nullptr);
  if (token == nullptr) return f;
  token->ops = &kvjTokenOps;
  TokenContext* c = &token->context;
  c->driver = from->driver;
  c->slot = from->slot;
  c->currentPath.length = -1;
  Tap::log.clear();
  EXPECT_EQ(cachetest::refresh(c), 0);
  EXPECT_EQ(logintest::loginWithKey(c, false, f5tree::Config{}.userKey), 0);
  AttrTemplate t;
  tmplInit(&t);
  tmplAddUlong(&t, CKA_CLASS, 0x80005001U, nullptr);
  f.containers = engineHandles(token, &t);
  tmplFree(&t);
  AttrNode n;
  attrInit(&n, CKA_ID);
  uint8_t id[64];
  n.value = id;
  n.length = sizeof id;
  EXPECT_EQ(format5ReadAttr(c, 0x3000, &n), 0u);
  if (n.error == 0 && n.length > 0) f.id.assign(id, id + n.length);
  tmplInit(&t);
  AttrNode* idNode = nullptr;
  tmplAddBuffer(&t, CKA_ID, static_cast<int32_t>(f.id.size()), &idNode);
  if (!f.id.empty()) std::memcpy(idNode->value, f.id.data(), f.id.size());
  f.byId = engineHandles(token, &t);
  tmplFree(&t);
  EXPECT_EQ(cachetest::endCall(c), 0);
  f.commands = Tap::log.size();
  while (token->objects.next != &token->objects) obFree(reinterpret_cast<PkcsObject*>(token->objects.next));
  kvjLogout(c);
  cachetest::release(c);
  c->driver = nullptr;
  tokenDestroy(token);
  return f;
}

TEST(Format5Pcsc, ObjectLayerFindsAsInProcess) {
  const auto [local, remote] = inProcessThenThroughPcscd(findThroughObjectLayer);
  // The RSA key containers (the old-layout record first), then the EC one.
  EXPECT_EQ(remote.containers, (std::vector<uint32_t>{0x3001, 0x3000, 0x6000}));
  EXPECT_EQ(remote.containers, local.containers);
  ASSERT_FALSE(remote.id.empty());
  EXPECT_EQ(remote.id, local.id);
  EXPECT_EQ(remote.byId, local.byId);
  // By the key's CKA_ID: its certificate; the private key stays out of a search that is not for key
  // containers while the token requires a login.
  EXPECT_EQ(remote.byId, (std::vector<uint32_t>{0x1000}));
  EXPECT_EQ(remote.commands, local.commands);
}

// The torn change: 0010's 500-byte value cut to 280 bytes, a span of more than 240 bytes (guarded).
const f5tree::Attrs kOld = {f5tree::text(CKA_LABEL, "shrink me"), f5tree::bin(CKA_VALUE, Bytes(500, 'o'))};

std::string shrinkState() {
  std::unique_ptr<f5tree::Token> t = f5tree::buildState("plain");
  t->record(0, 0x0010, kOld);
  const std::string path = kovratest::testEnv().tempDir + "/format5-e2e-source.state";
  t->save(path);
  return path;
}

uint32_t shrink(TokenContext* context) {
  AttrTemplate t;
  tmplInit(&t);
  AttrNode* n = nullptr;
  tmplAddBuffer(&t, CKA_VALUE, 280, &n);
  std::memset(n->value, 'o', 280);
  const uint32_t rc = static_cast<uint32_t>(format5WriteRegular(context, 0x0010, &t));
  tmplFree(&t);
  return rc;
}

std::optional<Bytes> recordOnCard(TokenContext* context) {
  const uint16_t path[4] = {0x6666, 0x5000, 0x0220, 0x0010};
  KvjFileInfo info{};
  if (kvj_SELECT_FILE(context, path, 4, &info) != 0) return std::nullopt;
  Bytes out(info.size);
  if (info.size && kvj_READ(context, 0, out.data(), info.size) != 0) return std::nullopt;
  context->currentPath.length = -1;
  return out;
}

enum Seen { kOldSeen, kGarbageSeen, kNewSeen, kOtherSeen };

Seen classify(const std::optional<Bytes>& on) {
  const Bytes oldRecord = f5tree::encodeRecord(0, kOld);
  const Bytes newRecord = f5tree::encodeRecord(0, {f5tree::text(CKA_LABEL, "shrink me"), f5tree::bin(CKA_VALUE, Bytes(280, 'o'))});
  auto startsWith = [&](const Bytes& record) {
    return on && on->size() >= record.size() && std::equal(record.begin(), record.end(), on->begin());
  };
  if (startsWith(oldRecord)) return kOldSeen;
  if (startsWith(newRecord)) return kNewSeen;
  if (on && !format5RecordExpands(format5KindLayout(0), on->data(), static_cast<int32_t>(on->size()))) return kGarbageSeen;
  return kOtherSeen;
}

TEST(Format5Pcsc, GuardedShrinkTornByTheCard) {
  const std::string source = shrinkState();
  pid_t pid = restartCard(runningCard(), {"--state", freshCopy(source)});
  ASSERT_GT(pid, 0);
  // A clean run counts the commands before the change and those of the change.
  size_t before = 0, change = 0;
  {
    Token token;
    ASSERT_TRUE(token.connected());
    token.context()->driver = Tap::wrap(token.context()->driver);
    Tap::log.clear();
    ASSERT_EQ(cachetest::refresh(token.context()), 0);
    before = Tap::log.size();
    ASSERT_EQ(shrink(token.context()), 0u);
    change = Tap::log.size() - before;
    EXPECT_EQ(classify(recordOnCard(token.context())), kNewSeen);
    cachetest::release(token.context());
  }
  ASSERT_GT(change, 3u);
  std::set<Seen> seen;
  for (size_t k = 1; k <= change; ++k) {
    SCOPED_TRACE(k);
    // --tear N: command N + 1 does not run.
    pid = restartCard(pid, {"--state", freshCopy(source), "--tear", std::to_string(before + k - 1) + ":200"});
    ASSERT_GT(pid, 0);
    {
      Token token;
      ASSERT_TRUE(token.connected());
      ASSERT_EQ(cachetest::refresh(token.context()), 0);
      EXPECT_NE(shrink(token.context()), 0u);
      cachetest::release(token.context());
    }
    usleep(400 * 1000);
    Token token;
    ASSERT_TRUE(token.connected());
    ASSERT_EQ(cachetest::refresh(token.context()), 0);
    const Seen s = classify(recordOnCard(token.context()));
    EXPECT_NE(s, kOtherSeen);
    seen.insert(s);
    if (s == kGarbageSeen) {
      ASSERT_EQ(logintest::loginWithKey(token.context(), false, f5tree::Config{}.userKey), 0);
      int32_t bytes = 0;
      EXPECT_EQ(format5GarbageCollection(token.context(), 1, &bytes), 0u);
      EXPECT_EQ(recordOnCard(token.context()), std::nullopt);
    }
    cachetest::release(token.context());
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  // Torn before the guard, inside the span and before the final resize.
  EXPECT_EQ(seen, (std::set<Seen>{kOldSeen, kGarbageSeen, kNewSeen}));
}

}  // namespace
