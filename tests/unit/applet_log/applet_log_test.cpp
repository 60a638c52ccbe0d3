// Every public routine of both applets logs in the front end's calling order: its record, the arguments
// by name, the execute step, the body, and the leave step with the result it returns. No secret byte
// (PIN, key, challenge, PIN block) reaches the log except as a sensitive buffer.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../kvj/script.h"
#include "applet/kvj.h"
#include "applet/mvk_cmd.h"
#include "applet/mvk_iso.h"
#include "crypto/crypto.h"
#include "nexolog_recorder.h"
#include "tool/log.h"
#include "tool/tool.h"

using namespace kvjtest;

namespace {

// Drives applet routines against scripted card answers and checks what each one writes to the log.
// main loads a recorder module into g_recorder before anything logs, and the fixture then looks up
// the recorder's count, get and clear functions in it. Each test hands run() a table of named
// calls and a list of secrets. run() clears the recorder, makes one call, reads the events back
// and checks their order, the result and the absence of secrets. The recorder's events are shared
// by the whole process, so the clear before each call is what ties the events to one row.
void* g_recorder = nullptr;

// Casts the symbol's address to whatever function type the caller names, so nothing here checks
// that F fits the symbol. A missing symbol gives null, which SetUp turns into a failed assertion
// before any call is made.
template <typename F>
F entry(const char* name) {
  return reinterpret_cast<F>(dlsym(g_recorder, name));
}

// Looks for the needle as one unbroken run of bytes, so a secret logged in part or split over two
// events is not found. A null or too short buffer holds nothing. An empty needle would match any
// buffer that is not null, so the secrets passed to run() must not be empty.
bool contains(const uint8_t* hay, int32_t n, const Bytes& needle) {
  if (!hay || n < static_cast<int32_t>(needle.size())) return false;
  // The bound includes the last place where the needle still fits: with 10 bytes and a needle of
  // 8, i takes 0, 1 and 2.
  for (int32_t i = 0; i + static_cast<int32_t>(needle.size()) <= n; ++i)
    if (std::memcmp(hay + i, needle.data(), needle.size()) == 0) return true;
  return false;
}

// name must be exactly the name the routine logs, because run() compares it with the first event
// and also uses it to label failures. call returns the routine's result, which run() expects to
// find again in the leave event.
struct Row {
  const char* name;
  std::function<int32_t(TokenContext*)> call;
};

class AppletLog : public ::testing::Test {
 protected:
  // g_recorder is null when main could not load the module, so that failure shows up here as a
  // failed test. The assertions are fatal because run() calls through these pointers without
  // checking them again.
  void SetUp() override {
    ASSERT_NE(nullptr, g_recorder);
    count = entry<NexoRecorderCountFn>("nexoRecorderCount");
    get = entry<NexoRecorderGetFn>("nexoRecorderGet");
    clear = entry<NexoRecorderClearFn>("nexoRecorderClear");
    ASSERT_TRUE(count && get && clear);
    ASSERT_EQ(2, logBind());
  }
  void TearDown() override { kvjSetDefaultAdminKey(nullptr); }

  // Runs each row on a fresh scripted context and checks the order of its record's events.
  void run(const char* module, const std::vector<Row>& rows, const std::vector<Bytes>& secrets) {
    // An ASSERT that fails inside this loop returns from run(), so the rows after it are not
    // tried. An EXPECT that fails lets the remaining checks and rows go on.
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      // The script is static and outlives a row, so it is reset here before this row's answers are
      // queued.
      Script::reset();
      TokenContext context;
      freshContext(context);
      // Every answer is an error, which the exchange logs: a late execute step shows up as body events
      // before it.
      for (int i = 0; i < 8; ++i) Script::answers.push_back(hex("6F00"));
      // Clearing comes after the context and script are set up and right before the call. An event
      // left from the setup would take the first place, where the prepare event is expected.
      clear();
      int32_t rc = row.call(&context);
      // The count is taken after the routine has returned, so the vector covers the whole call,
      // including its leave step.
      std::vector<NexoRecorderEvent> events(static_cast<size_t>(count()));
      for (size_t i = 0; i < events.size(); ++i) ASSERT_EQ(1, get(static_cast<int32_t>(i), &events[i]));
      // front() and back() below need at least one event. A routine that logs nothing stops here.
      ASSERT_FALSE(events.empty());
      const NexoRecorderEvent& first = events.front();
      ASSERT_EQ(first.kind, NEXOREC_PREPARE);
      EXPECT_STREQ(first.module, module);
      EXPECT_STREQ(first.name, row.name);
      // The handle tells this routine's record from others that may be opened during the same
      // call. Only execute and leave events carrying it count as the routine's own.
      const void* h = first.handle;
      // Arguments only, up to this record's one execute step.
      size_t execute = 0;
      // Zero means "not found yet" and cannot clash with a real position, since event 0 is the
      // prepare event. With prepare, number, buffer, execute, the loop accepts 1 and 2, sets
      // execute to 3 and stops. Events after that point may be of any kind.
      for (size_t i = 1; i < events.size() && !execute; ++i) {
        if (events[i].kind == NEXOREC_EXECUTE && events[i].handle == h) {
          execute = i;
        } else {
          // An execute event with another handle also lands here and fails, so no other record may
          // start executing before this one does.
          EXPECT_TRUE(events[i].kind == NEXOREC_NUMBER || events[i].kind == NEXOREC_BUFFER)
              << "event " << i << " of kind " << events[i].kind << " before the execute step";
        }
      }
      ASSERT_NE(execute, 0u) << "no execute step";
      int executes = 0;
      // Counts over the whole list, because the loop above stops at the first match and would miss
      // a second execute step. Execute events of other handles are not counted.
      for (const NexoRecorderEvent& e : events) executes += e.kind == NEXOREC_EXECUTE && e.handle == h;
      EXPECT_EQ(executes, 1);
      // The record ends last, with the routine's result.
      const NexoRecorderEvent& last = events.back();
      // Being last means that nothing, not even the end of another record, may be logged after the
      // routine's own leave step.
      EXPECT_EQ(last.kind, NEXOREC_LEAVE);
      EXPECT_EQ(last.handle, h);
      // rc is what the caller received, so a routine that logs one result and returns another
      // fails here.
      EXPECT_EQ(static_cast<int32_t>(last.value), rc);
      // Looks at all events, not just the arguments: a secret in a body event or in the leave step
      // fails too. The kind of event makes no difference, so a buffer marked sensitive passes only
      // if its event carries none of the secret's bytes.
      for (size_t i = 0; i < events.size(); ++i)
        for (const Bytes& secret : secrets) EXPECT_FALSE(contains(events[i].data, events[i].dataSize, secret)) << "event " << i;
    }
  }

  // Null until SetUp fills them. gtest builds a new fixture object for each test, so the lookup is
  // repeated each time.
  NexoRecorderCountFn count = nullptr;
  NexoRecorderGetFn get = nullptr;
  NexoRecorderClearFn clear = nullptr;
};

// Counts up in steps of 7 and wraps at 256: seq(8, 0xC3) gives C3 CA D1 D8 DF E6 ED F4. The uneven
// pattern is unlikely to turn up in a log by chance, which is what the secret search relies on.
Bytes seq(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i * 7);
  return b;
}

TEST_F(AppletLog, MainAppletRoutines) {
  // Nine bytes; the rows pass the length as a literal 9, so the two must change together.
  const Bytes pin = {'Z', 'q', '9', 's', 'e', 'c', 'r', 'e', 't'};
  // The starts decide which sequences overlap. key48 runs through key from index 16, as 0x31 + 16
  // * 7 = 0xA1, so a log holding all of key48 is reported for both secrets.
  const Bytes key = seq(24, 0xA1), key48 = seq(48, 0x31), newKey = seq(48, 0x63), challenge = seq(8, 0xC3);
  const Bytes d32 = seq(32, 0x5B);
  const uint8_t ac[8] = {0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF};
  const uint8_t sm[16] = {0, 0, 0, 0, 0x13, 0x15, 0x12};
  const uint16_t path[2] = {0x6666, 0x5000};
  // Shared by the rows as their output buffer and never checked. The largest read asks for 300
  // bytes, so 600 leaves room.
  uint8_t out[600] = {};
  // Passed by address, so a call may change it. The later rows that need a certain capacity set it
  // again first: 100 for the PKCS#1 decryption, 132 for the ECC public key.
  int32_t length = 16;
  KvjFileInfo file{};
  KvjPinInfo info{};
  // Only the size is set; the other fields stay zero, which is enough for rows whose subject is
  // the log.
  KvjRsaKeyInfo rsa{};
  rsa.bits = 1024;
  uint16_t* list = nullptr;
  int32_t n = 0, a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
  uint32_t exponent = 0;
  // The lambdas capture the locals above by reference, which works because run() finishes before
  // they go out of scope. The second kvj_VERIFY_PIN row passes a null PIN: a call with a bad
  // argument must still log its execute and leave steps. Two rows may share a name, as each is run
  // and cleared separately.
  run("javaApplet",
      {
          {"kvj_SELECT_APPLET", [](TokenContext* x) { return kvj_SELECT_APPLET(x); }},
          {"kvj_GET_DATA", [&](TokenContext* x) { return kvj_GET_DATA(x, 0x11, out, &length); }},
          {"kvj_GET_VOLATILE_DATA", [&](TokenContext* x) { return kvj_GET_VOLATILE_DATA(x, out, &length); }},
          {"kvj_PUT_VOLATILE_DATA", [&](TokenContext* x) { return kvj_PUT_VOLATILE_DATA(x, key.data()); }},
          {"kvj_GET_CHALLENGE", [&](TokenContext* x) { return kvj_GET_CHALLENGE(x, 1, out, 8); }},
          {"kvj_EXTERNAL_AUTHENTICATE", [&](TokenContext* x) { return kvj_EXTERNAL_AUTHENTICATE(x, 0x11, challenge.data(), 8); }},
          {"kvj_VERIFY_PIN", [&](TokenContext* x) { return kvj_VERIFY_PIN(x, pin.data(), 9); }},
          {"kvj_VERIFY_PIN", [&](TokenContext* x) { return kvj_VERIFY_PIN(x, nullptr, 9); }},
          {"kvj_RESET_SECURITY", [](TokenContext* x) { return kvj_RESET_SECURITY(x, 0x11); }},
          {"kvj_SEND_RAW_APDU", [&](TokenContext* x) { Bytes r = hex("80AA0000") ; return kvj_SEND_RAW_APDU(x, r.data(), 4); }},
          {"kvj_SELECT_FILE", [&](TokenContext* x) { return kvj_SELECT_FILE(x, path, 2, &file); }},
          {"kvj_CREATE_FILE", [&](TokenContext* x) { return kvj_CREATE_FILE(x, 2, 1, 40, ac, sm, key.data(), 24); }},
          {"kvj_DELETE_FILE", [](TokenContext* x) { return kvj_DELETE_FILE(x, 1); }},
          {"kvj_WIPE", [](TokenContext* x) { return kvj_WIPE(x); }},
          {"kvj_READ_BINARY", [&](TokenContext* x) { return kvj_READ_BINARY(x, 0, out, 4); }},
          {"kvj_READ", [&](TokenContext* x) { return kvj_READ(x, 0, out, 300); }},
          {"kvj_UPDATE_BINARY", [&](TokenContext* x) { return kvj_UPDATE_BINARY(x, 0, key.data(), 24); }},
          {"kvj_WRITE", [&](TokenContext* x) { return kvj_WRITE(x, 0, key.data(), 24); }},
          {"kvj_RESIZE_BINARY", [](TokenContext* x) { return kvj_RESIZE_BINARY(x, 30); }},
          {"kvj_DIRECTORY", [&](TokenContext* x) { return kvj_DIRECTORY(x, &list, &n); }},
          {"kvj_ADMIN_FILE", [&](TokenContext* x) { return kvj_ADMIN_FILE(x, ac); }},
          {"kvj_DELETE_OBJECT", [](TokenContext* x) { return kvj_DELETE_OBJECT(x, 0x31); }},
          {"kvj_ADMIN_OBJECT", [&](TokenContext* x) { return kvj_ADMIN_OBJECT(x, 0x31, ac, sm); }},
          {"kvj_CREATE_MAC3_TEST", [&](TokenContext* x) { return kvj_CREATE_MAC3_TEST(x, nullptr, 0x11, ac, sm, 3, 0, key.data()); }},
          {"kvj_CREATE_PIN", [&](TokenContext* x) { return kvj_CREATE_PIN(x, ac, pin.data(), 9); }},
          {"kvj_CREATE_SM_OBJECT", [&](TokenContext* x) { return kvj_CREATE_SM_OBJECT(x, 0x12, 4, 1, ac, sm, key.data()); }},
          {"kvj_CREATE_LOGICAL_TEST", [&](TokenContext* x) { const uint8_t ids[3] = {0x11, 0x21, 0xFF}; return kvj_CREATE_LOGICAL_TEST(x, ac, ids); }},
          {"kvj_SET_USAGE_COUNTER", [](TokenContext* x) { return kvj_SET_USAGE_COUNTER(x, 5); }},
          {"kvj_SET_OBJECT_DATA", [&](TokenContext* x) { return kvj_SET_OBJECT_DATA(x, nullptr, 0x12, 0x10, key.data(), 24); }},
          {"kvj_UNBLOCK_OBJECT", [&](TokenContext* x) { return kvj_UNBLOCK_OBJECT(x, 0x11, key.data()); }},
          {"kvj_GET_RSA_KEY_INFO", [&](TokenContext* x) { return kvj_GET_RSA_KEY_INFO(x, 0x31, &a, &b, &c, &d, &e, &f); }},
          {"kvj_GET_SECRET_KEY_INFO", [&](TokenContext* x) { return kvj_GET_SECRET_KEY_INFO(x, &a, &b); }},
          {"kvj_GET_TEST_OBJECT_INFO", [&](TokenContext* x) { return kvj_GET_TEST_OBJECT_INFO(x, 0x11, &info); }},
          {"kvj_RSA_EXEC_RAW", [&](TokenContext* x) { return kvj_RSA_EXEC_RAW(x, nullptr, 32, d32.data(), out); }},
          {"kvj_RSA_EXEC_PKCS1_SIGN", [&](TokenContext* x) { return kvj_RSA_EXEC_PKCS1_SIGN(x, nullptr, 128, d32.data(), 32, out); }},
          {"kvj_RSA_EXEC_PKCS1_DECRYPT", [&](TokenContext* x) { length = 100; return kvj_RSA_EXEC_PKCS1_DECRYPT(x, nullptr, 32, d32.data(), out, &length); }},
          {"kvj_RSA_SIGN_INIT", [](TokenContext* x) { return kvj_RSA_SIGN_INIT(x, nullptr, 1); }},
          {"kvj_RSA_SIGN_UPDATE", [&](TokenContext* x) { return kvj_RSA_SIGN_UPDATE(x, nullptr, d32.data(), 32); }},
          {"kvj_RSA_SIGN_FINAL", [&](TokenContext* x) { return kvj_RSA_SIGN_FINAL(x, nullptr, 128, out); }},
          {"kvj_EXPORT_PUB_KEY", [&](TokenContext* x) { return kvj_EXPORT_PUB_KEY(x, 0x31, 0, &exponent, out); }},
          {"kvj_GEN_RSA_KEY_PAIR", [&](TokenContext* x) { return kvj_GEN_RSA_KEY_PAIR(x, nullptr, ac, sm, &rsa); }},
          {"kvj_CREATE_RSA_KEY", [&](TokenContext* x) { return kvj_CREATE_RSA_KEY(x, nullptr, ac, sm, 3, &rsa); }},
          {"kvj_CREATE_ECC_KEY", [&](TokenContext* x) { return kvj_CREATE_ECC_KEY(x, nullptr, ac, sm, path, 2, d32.data(), 32, nullptr, 0); }},
          {"kvj_GEN_ECC_KEY_PAIR", [&](TokenContext* x) { return kvj_GEN_ECC_KEY_PAIR(x, nullptr, ac, sm, 256, path, 2, 0); }},
          {"kvj_EXPORT_ECC_PUB_KEY", [&](TokenContext* x) { length = 132; return kvj_EXPORT_ECC_PUB_KEY(x, out, &length); }},
          {"kvj_ECDSA", [&](TokenContext* x) { return kvj_ECDSA(x, nullptr, d32.data(), 32, out, 64); }},
          {"kvj_ECDH", [&](TokenContext* x) { Bytes q = seq(64, 9); return kvj_ECDH(x, nullptr, q.data(), 64, out, 32); }},
          {"kvj_CHANGE_APPLET_KEY", [&](TokenContext* x) { return kvj_CHANGE_APPLET_KEY(x, key48.data(), newKey.data(), challenge.data(), challenge.data()); }},
          {"kvj_FORMAT", [&](TokenContext* x) { return kvj_FORMAT(x, ac, key.data(), challenge.data()); }},
          {"kvj_ERASE_FILES", [&](TokenContext* x) { return kvj_ERASE_FILES(x, key.data(), challenge.data()); }},
      },
      {pin, key, key48, newKey, challenge, d32});
  // The caller owns the list that kvj_DIRECTORY hands out. This line is reached even if run()
  // stopped early, because a fatal failure returns only from run().
  toolFree(list);
}

// Same checks for the second applet, whose records carry another module name.
TEST_F(AppletLog, CompanionAppletRoutines) {
  // The rows pass content's length as a literal 40. Both sequences are secrets here, including the
  // file content that is written.
  const Bytes block = seq(16, 0x27), content = seq(40, 0x91);
  // The array length differs with the call: 8 bytes for a file, 12 for a directory, and the 14
  // below for PIN, logical and RSA objects.
  const uint8_t ac8[8] = {0, 1, 0, 1, 0, 1, 0, 1}, ac12[12] = {0, 1, 0, 1, 0, 1, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t ac14[14] = {0xFF, 0xFF, 0x40, 0x01};
  const uint16_t path[2] = {0x5000, 0x0001};
  uint8_t out[600] = {}, publicValue[256] = {};
  // Read with the most significant byte first, the 256 bytes are the number 5, so mvk_OPEN_SM gets
  // a value that is not zero.
  publicValue[255] = 5;
  MvkFileInfo info{};
  KvRsaKey rsa{};
  rsa.bits = 1024;
  uint32_t exponent = 0;
  int32_t bits = 0;
  // Two rows repeat a routine with a bad argument, a null path and a length of -1, and expect the
  // same complete record. Each row has a fresh context, so nothing is left of the earlier
  // mvk_OPEN_SM row; the mvk_CHANGE_RSA_KEY row therefore sets mvkSmOpen itself.
  run("MorvekApplet",
      {
          {"mvk_SELECT_APPLET", [](TokenContext* x) { return mvk_SELECT_APPLET(x); }},
          {"mvk_GENERATE_SM_KEY", [](TokenContext* x) { return mvk_GENERATE_SM_KEY(x); }},
          {"mvk_GET_SM_PUBLIC_KEY", [&](TokenContext* x) { return mvk_GET_SM_PUBLIC_KEY(x, out); }},
          {"mvk_OPEN_SM", [&](TokenContext* x) { return mvk_OPEN_SM(x, publicValue); }},
          {"mvk_CLOSE_SM", [](TokenContext* x) { return mvk_CLOSE_SM(x); }},
          {"mvk_SELECT_FILE", [&](TokenContext* x) { return mvk_SELECT_FILE(x, path, 2, &info); }},
          {"mvk_SELECT_FILE", [&](TokenContext* x) { return mvk_SELECT_FILE(x, nullptr, 2, &info); }},
          {"mvk_READ_BINARY", [&](TokenContext* x) { return mvk_READ_BINARY(x, 0, out, 10); }},
          {"mvk_READ", [&](TokenContext* x) { return mvk_READ(x, 0, out, 300); }},
          {"mvk_UPDATE_BINARY", [&](TokenContext* x) { return mvk_UPDATE_BINARY(x, 0, content.data(), 40); }},
          {"mvk_UPDATE_BINARY", [&](TokenContext* x) { return mvk_UPDATE_BINARY(x, 0, content.data(), -1); }},
          {"mvk_WRITE", [&](TokenContext* x) { return mvk_WRITE(x, 0, content.data(), 40); }},
          {"mvk_DELETE_FILE", [](TokenContext* x) { return mvk_DELETE_FILE(x); }},
          {"mvk_DELETE_DIR", [](TokenContext* x) { return mvk_DELETE_DIR(x); }},
          {"mvk_ACTIVATE_FILE", [](TokenContext* x) { return mvk_ACTIVATE_FILE(x); }},
          {"mvk_DEACTIVATE_FILE", [](TokenContext* x) { return mvk_DEACTIVATE_FILE(x); }},
          {"mvk_CREATE_FILE", [&](TokenContext* x) { return mvk_CREATE_FILE(x, 0x0001, 40, ac8); }},
          {"mvk_CREATE_DIR", [&](TokenContext* x) { return mvk_CREATE_DIR(x, 0x5000, ac12); }},
          {"mvk_CREATE_PIN", [&](TokenContext* x) { return mvk_CREATE_PIN(x, 0x0001, 0, 2, block.data(), ac14); }},
          {"mvk_CREATE_LOGICAL", [&](TokenContext* x) { const uint8_t rule[4] = {0x89, 0x02, 0x00, 0x01}; return mvk_CREATE_LOGICAL(x, 0x0004, rule, 4, ac14); }},
          {"mvk_CREATE_RSA_KEY", [&](TokenContext* x) { return mvk_CREATE_RSA_KEY(x, 0, ac14, 1024); }},
          {"mvk_VERIFY", [&](TokenContext* x) { return mvk_VERIFY(x, 1, block.data()); }},
          {"mvk_UNLOCK", [](TokenContext* x) { return mvk_UNLOCK(x, 1); }},
          {"mvk_CHANGE_PIN", [&](TokenContext* x) { return mvk_CHANGE_PIN(x, 1, block.data()); }},
          {"mvk_CHANGE_RSA_KEY", [&](TokenContext* x) { x->mvkSmOpen = 1; return mvk_CHANGE_RSA_KEY(x, 0, &rsa); }},
          {"mvk_GENERATE_KEY_PAIR", [](TokenContext* x) { return mvk_GENERATE_KEY_PAIR(x, 0, 1024, 65537); }},
          {"mvk_GET_RSA_PUBLIC_KEY", [&](TokenContext* x) { return mvk_GET_RSA_PUBLIC_KEY(x, 5, &exponent, out, &bits); }},
          {"mvk_RSA_SIGN", [&](TokenContext* x) { return mvk_RSA_SIGN(x, 16, block.data(), out); }},
      },
      {block, content});
}

}  // namespace

// The test has its own main because the recorder must be in the process before the first logging
// call. A failed dlopen is not reported here; each fixture test then fails in SetUp.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Loaded before any logging call, so that the front end takes the module already in the process.
  g_recorder = dlopen(APPLETLOG_RECORDER, RTLD_NOW | RTLD_GLOBAL);
  toolSetNotYetAttached(false);
  cryptoInitDefaultRng();
  return RUN_ALL_TESTS();
}
