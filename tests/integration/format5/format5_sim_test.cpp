// Record files and the token object of the on-card format against the in-process simulated token: what
// the card holds after creates of short and long records, rewrites that grow and shrink, label writes,
// deletion and collection, and what reads back through a fresh refresh.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "../shared/sim_tap.h"
#include "format5/format5.h"
#include "format5/record_codec.h"
#include "format5_test.h"
#include "inproc.h"
#include "ossl.h"
#include "pkcs11/attr.h"
#include "pkcs11/ckdefs.h"
#include "refresh.h"
#include "table.h"
#include "token/cardfs.h"

using kvjtable::Bytes;

namespace {
const uint8_t kOpen8[8] = {0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF};

// Builds the expected card bytes of a data record: label, an empty field, the value, another empty
// field, each behind its own length prefix. An empty field still contributes its prefix. The value
// is filled with 0x5A, so templates compared against this must use the same filler.
Bytes dataRecord(const std::string& label, size_t valueLength) {
  Bytes r;
  uint8_t p[3];
  auto put = [&](const Bytes& v) {
    const int32_t n = format5PutLength(p, static_cast<int32_t>(v.size()));
    for (int32_t i = 0; i < n; ++i) r.push_back(p[i]);
    for (uint8_t b : v) r.push_back(b);
  };
  put(Bytes(label.begin(), label.end()));
  put({});
  put(Bytes(valueLength, 0x5A));
  put({});
  return r;
}

using f5test::Template;

// Two contexts share one driver and slot. The code under test runs on context, with its caches;
// checker sends plain file commands, to lay out files and to see what the card really holds
// without going through those caches.
class Format5Sim : public ::testing::Test {
 protected:
  TokenContext context{};
  TokenContext checker{};
  std::vector<std::string> cardOptions;
  void SetUp() override {
    std::string error;
    SlotDriver* driver = ksim::inprocOpen({cardOptions}, &error);
    ASSERT_NE(driver, nullptr) << error;
    ASSERT_EQ(driver->init(), 0u);
    // The wrapper has to be in place before the slot is opened and before checker copies the
    // driver, so that commands from both contexts pass through the tap, where they are logged and
    // can be made to fail.
    context.driver = Tap::wrap(driver);
    ASSERT_EQ(context.driver->initSlot(&context.slot), 0u);
    Tap::onRemove = [] { ksim::inprocRemove(0); };
    // Copied only after initSlot has filled in the slot; an earlier copy would leave checker with
    // an unopened one.
    checker.driver = context.driver;
    checker.slot = context.slot;
    TokenContext* c = &checker;
    // Each create lands in the currently selected directory, so the parent is selected first.
    // 0x5000 is selected again before 0x0002 is created, to put that file beside 0x0220 and not
    // inside it.
    ASSERT_EQ(kvj_CREATE_FILE(c, 1, 0x6666, 0, kOpen8, nullptr, nullptr, 0), 0);
    ASSERT_EQ(kvjtable::selectPath(c, {0x6666}), 0);
    ASSERT_EQ(kvj_CREATE_FILE(c, 1, 0x5000, 0, kOpen8, nullptr, nullptr, 0), 0);
    ASSERT_EQ(kvjtable::selectPath(c, {0x6666, 0x5000}), 0);
    ASSERT_EQ(kvj_CREATE_FILE(c, 1, 0x0220, 0, kOpen8, nullptr, nullptr, 0), 0);
    ASSERT_EQ(kvjtable::selectPath(c, {0x6666, 0x5000}), 0);
    ASSERT_EQ(kvj_CREATE_FILE(c, 2, 0x0002, 3, kOpen8, nullptr, nullptr, 0), 0);
    // No select comes before this write: it relies on the create having left the new file current.
    // The three bytes fill the file exactly.
    ASSERT_EQ(kvj_WRITE(c, 0, reinterpret_cast<const uint8_t*>("tok"), 3), 0);
    ASSERT_EQ(cachetest::refresh(&context), 0);
    // Drops the setup commands, leaving in the log only what a test sends itself.
    Tap::log.clear();
  }
  // Also called from inside a test to get a fresh card, so it must leave everything ready for
  // another SetUp. The caches are released while the driver is still up.
  void TearDown() override {
    cachetest::release(&context);
    context.driver->finalSlot(&context.slot);
    context.driver->final();
    ksim::inprocClose();
  }
  // Reads the whole file through checker, sized by what the select reports. False means the select
  // or the read failed, which the tests use as "not on the card"; an empty file gives true with no
  // read sent.
  bool cardContent(std::initializer_list<uint16_t> ids, Bytes* out) {
    std::vector<uint16_t> p(ids);
    KvjFileInfo info{};
    if (kvj_SELECT_FILE(&checker, p.data(), static_cast<int32_t>(p.size()), &info) != 0) return false;
    out->assign(info.size, 0);
    return info.size == 0 || kvj_READ(&checker, 0, out->data(), info.size) == 0;
  }
  // Reads the label through the context under test, unlike cardContent. The 300-byte buffer just
  // holds the longest label used here, and a failure returns a text that matches no expected
  // label.
  std::string label(uint16_t id) {
    AttrNode node;
    attrInit(&node, CKA_LABEL);
    uint8_t buffer[300];
    node.value = buffer;
    node.length = sizeof buffer;
    if (format5ReadAttr(&context, id, &node) != 0 || node.error != 0) return "<error>";
    return std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(node.length));
  }
};
}  // namespace

TEST_F(Format5Sim, RecordsOnTheCard) {
  for (size_t value : {100u, 400u}) {
    SCOPED_TRACE(value);
    // The value length doubles as the file id, so both records stay on the card side by side and
    // record 100 can be checked and deleted at the end.
    const uint16_t id = static_cast<uint16_t>(value);
    Template t;
    t.ulong(CKA_CLASS, 0).text(CKA_LABEL, "new").text(CKA_APPLICATION, "").bytes(CKA_VALUE, Bytes(value, 0x5A))
        .text(CKA_OBJECT_ID, "");
    ASSERT_EQ(format5CreateRegularFile(&context, id, &t.t), 0);
    Bytes on;
    ASSERT_TRUE(cardContent({0x6666, 0x5000, 0x0220, id}, &on));
    EXPECT_EQ(on, dataRecord("new", value));
    // Growth and shrink in place, read back after a fresh refresh.
    for (const std::string& l : {std::string(300, 'g'), std::string("s")}) {
      Template w;
      // Only the label is in the template; the comparison below also proves that the value and the
      // empty fields survive the rewrite. The label goes from 3 to 300 characters and then down to
      // 1.
      w.text(CKA_LABEL, l);
      ASSERT_EQ(format5WriteRegular(&context, id, &w.t), 0);
      ASSERT_TRUE(cardContent({0x6666, 0x5000, 0x0220, id}, &on));
      EXPECT_EQ(on, dataRecord(l, value));
      ASSERT_EQ(cachetest::refresh(&context, false), 0);
      EXPECT_EQ(label(id), l);
    }
  }
  // An unexpandable record is collected; the others stay.
  ASSERT_EQ(kvjtable::selectPath(&checker, {0x6666, 0x5000, 0x0220}), 0);
  ASSERT_EQ(kvj_CREATE_FILE(&checker, 2, 0x0007, 2, kOpen8, nullptr, nullptr, 0), 0);
  // The prefix announces five bytes but only one follows, so the record cannot expand. Collecting
  // it must report 2 bytes, the size of the file.
  const uint8_t broken[2] = {0x05, 'a'};
  ASSERT_EQ(kvj_WRITE(&checker, 0, broken, 2), 0);
  // The file was created through checker, behind the context's back, so the context needs a
  // refresh to learn of it before collecting.
  ASSERT_EQ(cachetest::refresh(&context), 0);
  int32_t bytes = 0;
  ASSERT_EQ(format5GarbageCollection(&context, 1, &bytes), 0u);
  EXPECT_EQ(bytes, 2);
  Bytes on;
  EXPECT_FALSE(cardContent({0x6666, 0x5000, 0x0220, 0x0007}, &on));
  EXPECT_TRUE(cardContent({0x6666, 0x5000, 0x0220, 100}, &on));
  ASSERT_EQ(format5DelRegular(&context, 100), 0);
  EXPECT_FALSE(cardContent({0x6666, 0x5000, 0x0220, 100}, &on));
}

TEST_F(Format5Sim, LabelGrowthAndShrink) {
  for (const std::string& l : {std::string(32, 'L'), std::string("ab"), std::string()}) {
    Template w;
    w.text(CKA_LABEL, l);
    ASSERT_EQ(format5WriteObject(&context, F5H_TOKEN_INFO, &w.t, nullptr), 0u);
    Bytes on;
    ASSERT_TRUE(cardContent({0x6666, 0x5000, 0x0002}, &on));
    // An empty label is stored as a single zero byte, not as an empty file, and must still read
    // back with length 0.
    EXPECT_EQ(on, l.empty() ? Bytes{0} : Bytes(l.begin(), l.end()));
    ASSERT_EQ(cachetest::refresh(&context, false), 0);
    uint8_t out[32];
    const int32_t n = format5ReadLabel(&context, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)), l);
  }
}

// A guarded shrink and a long create, the card pulled before each of their commands in turn: after the
// card is back and a fresh refresh, the record reads as the old one, the new one, or (inside the guard) does
// not expand, and then the collection takes it away; a next change works.
TEST_F(Format5Sim, PulledBeforeEveryCommand) {
  struct Change {
    const char* name;
    bool exists;
    bool guarded;
  } changes[] = {{"guarded shrink", true, true}, {"long create", false, true}};
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    const Bytes before = dataRecord(std::string(20, 'o'), 500);
    const Bytes after = change.exists ? dataRecord("n", 280) : dataRecord("c", 450);
    // The one change under test, kept in a lambda so that the counting run and every interrupted
    // run send the same commands.
    auto run = [&]() {
      if (change.exists) {
        Template w;
        w.text(CKA_LABEL, "n").bytes(CKA_VALUE, Bytes(280, 0x5A));
        return format5WriteRegular(&context, 0x0001, &w.t);
      }
      Template t;
      t.ulong(CKA_CLASS, 0).text(CKA_LABEL, "c").text(CKA_APPLICATION, "").bytes(CKA_VALUE, Bytes(450, 0x5A))
          .text(CKA_OBJECT_ID, "");
      return format5CreateRegularFile(&context, 0x0001, &t.t);
    };
    // Writes the old record through checker and refreshes, so the rewrite starts from a known card
    // state. For the create there is nothing to lay out.
    auto prepare = [&]() {
      if (!change.exists) return;
      ASSERT_EQ(kvjtable::selectPath(&checker, {0x6666, 0x5000, 0x0220}), 0);
      ASSERT_EQ(kvj_CREATE_FILE(&checker, 2, 0x0001, static_cast<uint16_t>(before.size()), kOpen8, nullptr, nullptr, 0), 0);
      ASSERT_EQ(kvj_WRITE(&checker, 0, before.data(), static_cast<int32_t>(before.size())), 0);
      ASSERT_EQ(cachetest::refresh(&context), 0);
    };
    // A clean run on a fresh card counts the commands.
    TearDown();
    // The fixture has already opened a card, so each restart closes it first. Every TearDown here
    // is followed by a SetUp, which leaves one open card for the fixture's own final TearDown.
    SetUp();
    prepare();
    // Cleared after prepare, so the count covers the change alone and gives the upper bound for k.
    Tap::log.clear();
    ASSERT_EQ(run(), 0);
    const size_t commands = Tap::log.size();
    ASSERT_GT(commands, 1u);
    for (size_t k = 1; k <= commands; ++k) {
      SCOPED_TRACE(k);
      TearDown();
      SetUp();
      prepare();
      // Armed only after prepare, so the setup goes through undisturbed and the card is pulled at
      // the k-th command of the change. With k = 1 nothing of the change has reached the card.
      Tap::faults.push_back({Bytes{}, static_cast<int>(k), 0, true});
      EXPECT_NE(run(), 0);
      // Disarmed before the card returns, so that the recovery commands below run without faults.
      Tap::faults.clear();
      ksim::inprocInsert(0);
      cachetest::release(&context);
      // The caches are released first and zeroed afterwards, and the remembered path is
      // invalidated, so the refresh has to rely on the card and not on what was known before the
      // pull.
      std::memset(static_cast<void*>(&context.pubCache), 0, sizeof context.pubCache);
      std::memset(static_cast<void*>(&context.prvCache), 0, sizeof context.prvCache);
      context.currentPath.length = -1;
      ASSERT_EQ(cachetest::refresh(&context), 0);
      Bytes on;
      const bool present = cardContent({0x6666, 0x5000, 0x0220, 0x0001}, &on);
      const Format5LayoutItem* layout = format5KindLayout(0);
      // Expansion is tested on the raw card bytes with the layout of class 0, the class the create
      // uses. The label is read only if this holds.
      const bool expands = present && format5RecordExpands(layout, on.data(), static_cast<int32_t>(on.size()));
      const std::string l = present && expands ? label(0x0001) : "";
      // For the create, the old state is that no file exists.
      const bool readsOld = change.exists ? (expands && l == std::string(20, 'o')) : !present;
      const bool readsNew = expands && l == (change.exists ? "n" : "c");
      EXPECT_TRUE(readsOld || readsNew || (change.guarded && present && !expands)) << on.size();
      if (present && !expands) {
        int32_t bytes = 0;
        ASSERT_EQ(format5GarbageCollection(&context, 1, &bytes), 0u);
        EXPECT_FALSE(cardContent({0x6666, 0x5000, 0x0220, 0x0001}, &on));
      } else if (present) {
        Template w;
        w.text(CKA_LABEL, "next");
        // Uses the same id again, to show that the interrupted change left nothing behind that
        // blocks a later one.
        EXPECT_EQ(format5WriteRegular(&context, 0x0001, &w.t), 0);
        EXPECT_EQ(label(0x0001), "next");
      }
    }
  }
}
