// Changes of the on-card format torn at every command, on the in-process simulated card built by the
// tree builder: the card pulled before command k, pulled after it (the command ran, its answer lost), or
// answering 6581 or 6982 in its place. After the card is back and a fresh refresh, the changed file holds
// the old bytes or the new ones (or, inside a guard, a record that does not expand, which the collection
// then takes away cleanly), the public cache agrees with the card, and a next change works.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "../shared/sim_tap.h"
#include "applet.h"
#include "card_session.h"
#include "f5tree.h"
#include "format5/format5.h"
#include "format5/record_codec.h"
#include "format5_test.h"
#include "login.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "token/cache_records.h"
#include "token/cardfs.h"

namespace {

using f5tree::bin;
using f5tree::Bytes;
using f5tree::text;
using namespace f5tree::attr;

// The swept tree: the `objects` content plus a 500-byte data object 0010, three records that do not
// expand (0030-0032) and a label to grow and shrink.
const f5tree::Attrs kOld = {text(kLabel, std::string(20, 'o')), text(kApplication, ""), bin(kValue, Bytes(500, 'o')),
                            bin(kObjectId, {})};
f5tree::Attrs with(f5tree::Attrs attrs, const f5tree::Attr& a) {
  for (f5tree::Attr& x : attrs)
    if (x.type == a.type) x = a;
  return attrs;
}

std::string sweptState() {
  static const std::string path = [] {
    std::unique_ptr<f5tree::Token> t = f5tree::buildState("objects");
    t->record(0, 0x0010, kOld);
    const f5tree::Ac open = f5tree::conditions({{3, f5tree::kFree}, {1, f5tree::kFree}, {4, f5tree::kFree}, {5, f5tree::kFree}});
    for (uint16_t id : {0x0030, 0x0031, 0x0032}) t->raw(f5tree::objectPath(id), {0x05, 'a'}, open);
    const std::string p = kovratest::testEnv().tempDir + "/tears-source.state";
    t->save(p);
    return p;
  }();
  return path;
}

using f5test::Template;

std::optional<Bytes> cardFile(const f5tree::Path& path) {
  std::optional<Bytes> out;
  ksim::inprocWithCard(0, [&](ksim::Card& card) {
    kovrasim::MainApplet* model = ksim::mainAppletModel(card.applet(ksim::kMainAid));
    if (model) out = model->readPastAc(path);
  });
  return out;
}

// What a change leaves: the old state, the new one, or a record that does not expand.
enum class Seen { Old, New, Garbage, Other };

struct Change {
  const char* name;
  std::function<uint32_t(TokenContext*)> run;
  std::function<Seen()> seen;
  bool guarded;  // a guard may leave an unexpandable record
};

bool cardExists(const f5tree::Path& path) {
  bool found = false;
  ksim::inprocWithCard(0, [&](ksim::Card& card) {
    kovrasim::MainApplet* model = ksim::mainAppletModel(card.applet(ksim::kMainAid));
    found = model && model->findFile(path) != nullptr;
  });
  return found;
}

// A file reads as a record when it starts with the record's bytes: what follows belongs to no item.
bool readsAs(const std::optional<Bytes>& on, const std::optional<Bytes>& record) {
  if (!on || !record) return !on && !record;
  return on->size() >= record->size() && std::equal(record->begin(), record->end(), on->begin());
}

Seen recordSeen(uint16_t id, const std::optional<Bytes>& oldBytes, const std::optional<Bytes>& newBytes) {
  const std::optional<Bytes> on = cardFile(f5tree::objectPath(id));
  if (readsAs(on, oldBytes)) return Seen::Old;
  if (readsAs(on, newBytes)) return Seen::New;
  if (on && !format5RecordExpands(format5KindLayout(id >> 12), on->data(), static_cast<int32_t>(on->size())))
    return Seen::Garbage;
  return Seen::Other;
}

Seen bytesSeen(const f5tree::Path& path, const Bytes& oldBytes, const Bytes& newBytes) {
  const std::optional<Bytes> on = cardFile(path);
  if (on == oldBytes) return Seen::Old;
  if (on == newBytes) return Seen::New;
  return Seen::Other;
}

// The label as its readers take it: at most 32 bytes, up to the first zero byte.
Seen labelSeen(const std::string& oldLabel, const std::string& newLabel) {
  const std::optional<Bytes> on = cardFile(f5tree::child(f5tree::kTokenDf, 0x0002));
  if (!on) return Seen::Other;
  std::string label;
  for (size_t i = 0; i < on->size() && i < 32 && (*on)[i] != 0; ++i) label.push_back(static_cast<char>((*on)[i]));
  return label == oldLabel ? Seen::Old : label == newLabel ? Seen::New : Seen::Other;
}

uint32_t create(TokenContext* c, uint16_t id, size_t value, bool modifiable) {
  Template t;
  t.ulong(CKA_CLASS, 0).text(CKA_LABEL, "new").text(CKA_APPLICATION, "").bytes(CKA_VALUE, Bytes(value, 'n'))
      .text(CKA_OBJECT_ID, "");
  if (!modifiable) t.ulong(CKA_MODIFIABLE, 0);
  return static_cast<uint32_t>(format5CreateRegularFile(c, id, &t.t));
}

uint32_t rewrite(TokenContext* c, const f5tree::Attr& a) {
  Template t;
  t.bytes(a.type, a.bytes);
  return static_cast<uint32_t>(format5WriteRegular(c, 0x0010, &t.t));
}

Bytes dataRecord(size_t value) { return f5tree::encodeRecord(0, {text(kLabel, "new"), bin(kValue, Bytes(value, 'n'))}); }



std::vector<Change> changes() {
  const Bytes old0010 = f5tree::encodeRecord(0, kOld);
  auto rewriteOf = [old0010](const char* name, f5tree::Attr a, bool guarded) {
    const Bytes next = f5tree::encodeRecord(0, with(kOld, a));
    return Change{name, [a](TokenContext* c) { return rewrite(c, a); },
                  [old0010, next] { return recordSeen(0x0010, old0010, next); }, guarded};
  };
  const Bytes label32(32, 'L');
  std::vector<Change> list = {
      {"create of 100 bytes", [](TokenContext* c) { return create(c, 0x0020, 100, true); },
       [] { return recordSeen(0x0020, std::nullopt, dataRecord(100)); }, false},
      {"create of 400 bytes", [](TokenContext* c) { return create(c, 0x0021, 400, true); },
       [] { return recordSeen(0x0021, std::nullopt, dataRecord(400)); }, true},
      {"create of 400 bytes, not writable", [](TokenContext* c) { return create(c, 0x0022, 400, false); },
       [] { return recordSeen(0x0022, std::nullopt, dataRecord(400)); }, true},
      rewriteOf("1-byte rewrite", text(kLabel, "p" + std::string(19, 'o')), false),
      rewriteOf("guarded rewrite", bin(kValue, Bytes(500, 'q')), true),
      rewriteOf("growth", bin(kValue, Bytes(700, 'o')), true),
      rewriteOf("shrink", bin(kValue, Bytes(280, 'o')), true),
      {"delete", [](TokenContext* c) { return static_cast<uint32_t>(format5DelRegular(c, 0x0010)); },
       [old0010] { return recordSeen(0x0010, old0010, std::nullopt); }, false},
      {"label growth",
       [label32](TokenContext* c) {
         Template t;
         t.bytes(CKA_LABEL, label32);
         return format5WriteObject(c, F5H_TOKEN_INFO, &t.t, nullptr);
       },
       [] { return labelSeen("Objects Token", std::string(32, 'L')); },
       false},
      {"label shrink",
       [](TokenContext* c) {
         Template t;
         t.text(CKA_LABEL, "t");
         return format5WriteObject(c, F5H_TOKEN_INFO, &t.t, nullptr);
       },
       [] { return labelSeen("Objects Token", "t"); },
       false},
      {"policy",
       [](TokenContext* c) {
         Template t;
         t.ulong(KVCKA_PIN_MIN_LEN, 6);
         return static_cast<uint32_t>(format5WritePQ(c, &t.t));
       },
       [] {
         const std::optional<Bytes> on = cardFile(f5tree::child(f5tree::kTokenDf, 0x0003));
         if (!on || on->size() != 30) return Seen::Other;
         return (*on)[6] == 4 ? Seen::Old : (*on)[6] == 6 ? Seen::New : Seen::Other;
       },
       false},
      {"default key container cleared",
       [](TokenContext* c) {
         Template t;
         t.bytes(KVCKA_CAPI_DEFAULT_KC, {});
         return static_cast<uint32_t>(format5WriteCapi(c, &t.t));
       },
       [] { return bytesSeen(f5tree::child(f5tree::kTokenDf, 0x0008), {0x30, 0, 0, 0, 0, 0}, Bytes(6, 0)); }, false},
      {"collection of three records",
       [](TokenContext* c) {
         int32_t bytes = 0;
         return format5GarbageCollection(c, 1, &bytes);
       },
       [] {
         int gone = 0;
         for (uint16_t id : {0x0030, 0x0031, 0x0032}) {
           const std::optional<Bytes> on = cardFile(f5tree::objectPath(id));
           if (!on) ++gone;
           else if (*on != Bytes{0x05, 'a'}) return Seen::Other;
         }
         // Each record unchanged or gone: a collection stopped half-way is the old state, to be finished.
         return gone == 3 ? Seen::New : Seen::Old;
       },
       false},
  };
  return list;
}

struct Mode {
  const char* name;
  bool remove, after;
  uint16_t sw;
};
const Mode kModes[] = {{"pulled before", true, false, 0},
                       {"pulled after, answer lost", true, true, 0},
                       {"6581", false, false, 0x6581},
                       {"6982", false, false, 0x6982}};

class Format5Tears : public ::testing::TestWithParam<size_t> {
 protected:
  logintest::CardSession card;

  // A fresh copy of the swept tree, no cache file, both roles logged in with the builder's keys.
  void start() {
    std::filesystem::remove_all(kovratest::testEnv().tempDir + "/Kovra.cache");
    const std::string copy = kovratest::testEnv().tempDir + "/tears.state";
    std::filesystem::copy_file(sweptState(), copy, std::filesystem::copy_options::overwrite_existing);
    card.wrapDriver = &Tap::wrap;
    ASSERT_TRUE(card.open({"--state", copy}));
    Tap::onRemove = [] { ksim::inprocRemove(0); };
    logIn();
    Tap::log.clear();
  }
  void logIn() {
    ASSERT_EQ(logintest::loginWithKey(&card.context, false, f5tree::Config{}.userKey), 0);
    ASSERT_EQ(logintest::loginWithKey(&card.context, true, f5tree::Config{}.adminKey), 0);
  }
  // Every file record of the public cache against the card.
  std::string consistency() {
    std::string problems;
    KvCache* cache = &card.context.pubCache;
    for (int32_t offset = 0; cache->data != nullptr && offset < cache->length;) {
      CacheRecordView r{};
      if (!cacheRecordAt(cache->data, cache->length, offset, &r)) return problems + "bad area;";
      offset += r.size;
      const std::string key = r.key;
      if (key.rfind("fs_", 0) != 0) continue;
      const size_t last = key.rfind('_');
      const std::string kind = key.substr(last + 1);
      f5tree::Path path;
      for (size_t at = 3; at + 4 <= last; at += 5) path.push_back(static_cast<uint16_t>(std::stoul(key.substr(at, 4), nullptr, 16)));
      const std::optional<Bytes> on = cardFile(path);
      if (kind == "info") {
        CardFileInfo cached{};
        std::memcpy(&cached, r.value, sizeof cached);
        if ((cached.id != 0) != cardExists(path)) problems += key + ": existence differs;";
        else if (on && cached.type == 2 && static_cast<size_t>(cached.size) != on->size()) problems += key + ": size differs;";
      } else if (kind == "data") {
        if (!on || *on != Bytes(r.value, r.value + r.dataLen)) problems += key + ": content differs;";
      }
    }
    return problems;
  }
};

TEST_P(Format5Tears, EveryCommand) {
  {
    const Change change = changes()[GetParam()];
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(change.run(&card.context), 0u);
    const size_t commands = Tap::log.size();
    ASSERT_GT(commands, 0u);

    ASSERT_EQ(change.seen(), Seen::New);
    for (const Mode& mode : kModes) {
      SCOPED_TRACE(mode.name);
      for (size_t k = 1; k <= commands; ++k) {
        SCOPED_TRACE(k);
        ASSERT_NO_FATAL_FAILURE(start());
        Tap::faults.push_back({Bytes{}, static_cast<int>(k), mode.sw, mode.remove, mode.after});
        const uint32_t rc = change.run(&card.context);
        Tap::faults.clear();
        if (mode.remove) {
          EXPECT_NE(rc, 0u);
          ksim::inprocInsert(0);
        }
        ASSERT_EQ(card.reopenContext(), 0);
        const Seen seen = change.seen();
        EXPECT_TRUE(seen == Seen::Old || seen == Seen::New || (change.guarded && seen == Seen::Garbage))
            << static_cast<int>(seen);
        if (rc == 0) {
          EXPECT_EQ(seen, Seen::New);
        }
        // A fresh refresh sees the card as it is; a collection takes a torn record away; a next change works.
        ASSERT_NO_FATAL_FAILURE(logIn());
        int32_t bytes = 0;
        EXPECT_EQ(format5GarbageCollection(&card.context, 1, &bytes), 0u);
        Template next;
        next.text(CKA_LABEL, "next");
        EXPECT_EQ(format5WriteObject(&card.context, F5H_TOKEN_INFO, &next.t, nullptr), 0u);
        EXPECT_EQ(consistency(), "");
        ASSERT_EQ(card.reopenContext(), 0);
        uint8_t out[32];
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(format5ReadLabel(&card.context, out))), "next");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, Format5Tears, ::testing::Range<size_t>(0, changes().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name = changes()[info.param].name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace
