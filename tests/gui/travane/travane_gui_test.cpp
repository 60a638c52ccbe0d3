// Travane's main window, minidriver host and selection dialog on the offscreen platform, over the
// reader fake and the fake minidriver.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "card_tree.h"
#include "commands.h"
#include "csp_callbacks.h"
#include "fake_winscard.h"
#include "fakemd_state.h"
#include "fixture.h"
#include "platform/module.h"
#include "platform/winscard.h"
#include "resource.h"
#include "scarddlg.h"
#include "scoped_hive.h"
#include "travane_app.h"
#include "travane_dlg.h"
#include "ui_seam.h"

namespace {
using Bytes = std::vector<uint8_t>;

// Drives Travane's main dialog and the card selection dialog through their real widgets and
// callbacks, while a fake reader service and a fake minidriver answer from scripts and log what
// they were asked. A test sets up the script, connects either through the dialog or by calling the
// selection callbacks directly, then compares tree texts, status lines, recorded boxes and call
// logs. The fakes, the UI seam, the command handlers and the auto-select setting are process-wide,
// so init resets the fakes and counters and the tests undo the rest themselves. After each test,
// cleanup compares acquisitions with releases, so a test has to end with its card, context and
// module given back.
const char* const kReader = "Fake Reader 00 00";
const char* const kReader2 = "Other Reader 01 00";
const Bytes kAtr = {0x3b, 0xd5, 0x18, 0x00, 0x81, 0x31, 0xfe, 0x7d, 0x9d, 0xab, 0x46, 0x39, 0xd6, 0x61};
const Bytes kOtherAtr = {0x3b, 0xd5, 0x18, 0x00, 0x81, 0x31, 0x3a, 0x7d, 0xde, 0x2d, 0x8e, 0x74, 0x00, 0x33};
// Differs from kOtherAtr in the last byte alone, 0x44 against 0x33, and has no entry in any hive
// written here. It stands for a card that the database does not know, even though a near match is
// registered.
const Bytes kUnknownAtr = {0x3b, 0xd5, 0x18, 0x00, 0x81, 0x31, 0x3a, 0x7d, 0xde, 0x2d, 0x8e, 0x74, 0x00, 0x44};
// 33 bytes: T0 FF, TD1 F1, TD2 F1, TD3 71, 15 historical bytes, TCK.
const Bytes kLongAtr = {0x3b, 0xff, 0x11, 0x00, 0x00, 0xf1, 0x11, 0x00, 0x00, 0xf1, 0x11,
                        0x00, 0x00, 0x71, 0x11, 0x00, 0x00, 0x41, 0x42, 0x43, 0x44, 0x45,
                        0x46, 0x47, 0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f, 0x00};

// Writes bytes in the binary notation of a .reg file: {0x3b, 0xd5} becomes "hex:3b,d5", and an
// empty vector gives a bare "hex:".
std::string regHex(const Bytes& bytes) {
  std::string out = "hex:";
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    if (i) out += ",";
    out += buf;
  }
  return out;
}

// Builds the registry section for one card. An empty module leaves out the "80000001" value, which
// gives a card that has a name but no minidriver. The blank line at the end closes the section, so
// several results can be joined into one hive body.
std::string cardEntry(const std::string& name, const Bytes& atr, const std::string& module) {
  std::string body = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\" + name + "]\r\n";
  body += "\"ATR\"=" + regHex(atr) + "\r\n";
  if (!module.empty()) body += kovratest::regString("80000001", module);
  return body + "\r\n";
}

// The UI seam's double: scripted answers, recorded boxes, counted cursor pushes and pops.
struct Box {
  QString caption, text;
  travane::BoxIcon icon;
};
std::vector<Box> s_boxes;
int s_cursorPushes = 0;
int s_cursorPops = 0;
// Answers Ok at once and keeps what would have been shown, so that an unattended run does not stop
// at a modal box. The offered buttons are not recorded.
travane::BoxAnswer recordBox(QWidget*, const QString& caption, const QString& text, travane::BoxIcon icon,
                             travane::BoxButtons) {
  s_boxes.push_back({caption, text, icon});
  return travane::BoxAnswer::Ok;
}
// Returns a null string, which is how QFileDialog reports a cancelled choice. It serves both file
// entries of the seam.
QString noFile(QWidget*, const QString&, const QString&) { return QString(); }
void pushCursor() { ++s_cursorPushes; }
void popCursor() { ++s_cursorPops; }
// Filled by position, so the order has to follow the fields of travane::UiSeam. setUiSeam is given
// its address, which is why it has static storage.
const travane::UiSeam kDouble = {recordBox, noFile, noFile, pushCursor, popCursor};

int s_commandRuns = 0;
// Stands in for a wired menu command; the count shows whether a key press reached the handler.
void recordCommand(CTravaneDlg&) { ++s_commandRuns; }

// Runs `step` on the active modal widget once one is shown (the selection dialog).
void onModal(std::function<void(QWidget*)> step) {
  auto* timer = new QTimer;
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [timer, step] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      // Another modal widget, such as the about box, is passed over and the polling goes on.
      if (modal->objectName() == "SelectCardDialog") {
        // Stopped before the step runs, because steps wait with qWait or QTRY macros. Those spin
        // the event loop, and a running timer would start the same step a second time.
        timer->stop();
        timer->deleteLater();
        step(modal);
      }
    }
  });
  timer->start();
}

// Lists the subtree depth first, parent before children, with two blanks per level: the card has
// none, "root" two and a file in the root four. One list comparison therefore checks texts, order
// and nesting together.
QStringList treeLines(QTreeWidgetItem* item, int level = 0) {
  QStringList out{QString(level * 2, ' ') + item->text(0)};
  for (int i = 0; i < item->childCount(); ++i) out += treeLines(item->child(i), level + 1);
  return out;
}

// Returns the first item in the same depth-first order whose text starts with the prefix, the root
// included, or null if there is none. Prefixes are case-sensitive and must be distinct enough:
// "Container" alone would already match the "Containers" heading.
QTreeWidgetItem* findItem(QTreeWidgetItem* root, const QString& prefix) {
  if (root->text(0).startsWith(prefix)) return root;
  for (int i = 0; i < root->childCount(); ++i)
    if (QTreeWidgetItem* hit = findItem(root->child(i), prefix)) return hit;
  return nullptr;
}

// The OpenSSL triple-DES CBC of data under a 24-byte key and a zero IV.
Bytes tripleDes(const Bytes& key, const Bytes& data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint8_t iv[8] = {};
  Bytes out(data.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key.data(), iv);
  // Without this, OpenSSL would append a full padding block, turning an 8-byte challenge into 16
  // bytes of output. With padding off the data must be a multiple of 8 bytes. The call comes after
  // the init because it acts on a context that is already set up.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  // The buffer was allocated 16 bytes larger than the data; it is cut to what the two calls
  // reported, so 8 bytes in give 8 bytes out.
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// Describes a card file filled with 0x5A bytes; tests that care about the data overwrite the
// content afterwards. An empty dir puts the file under "root". As the expected tree below shows,
// ac 1 reads as everyone read and user write, 3 as everyone read and admin write, 5 as user read
// and write, and 6 as admin read and write.
fakemd::File file(const std::string& dir, const std::string& name, size_t size, DWORD ac) {
  fakemd::File f;
  f.directory = dir;
  f.name = name;
  f.accessCondition = ac;
  f.content.assign(size, 0x5A);
  return f;
}
}  // namespace

namespace {
// A selection record with callbacks of the test's own.
SCARDHANDLE testConnect(SCARDCONTEXT ctx, LPSTR reader, LPSTR, PVOID user) {
  ++*static_cast<int*>(user);
  SCARDHANDLE h = 0;
  DWORD p = 0;
  return win::SCardConnectA(ctx, reader, SCARD_SHARE_SHARED, 3, &h, &p) == 0 ? h : 0;
}
BOOL acceptCheck(SCARDCONTEXT, SCARDHANDLE, PVOID) { return TRUE; }
BOOL refuseCheck(SCARDCONTEXT, SCARDHANDLE, PVOID) { return FALSE; }
// Leaves the card as it is instead of resetting it. The context is ignored, so a test may pass 0
// for it.
void testDisconnect(SCARDCONTEXT, SCARDHANDLE card, PVOID) { win::SCardDisconnect(card, SCARD_LEAVE_CARD); }

// A complete, valid request for GetOpenCardNameA; a test changes the one field it is about. ocn
// points into this object's own buffers and counter, so a Record must not be copied or moved. The
// destructor releases the context but no card handle: a card returned by a successful selection
// has to be disconnected by the test.
struct Record {
  OPENCARDNAMEA ocn{};
  char reader[256] = {};
  char card[256] = {};
  int connects = 0;
  SCARDCONTEXT ctx = 0;
  Record() {
    win::SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
    ocn.dwStructSize = sizeof ocn;
    ocn.hSCardContext = ctx;
    ocn.lpstrRdr = reader;
    ocn.nMaxRdr = sizeof reader;
    ocn.lpstrCard = card;
    ocn.nMaxCard = sizeof card;
    ocn.lpstrTitle = "Select Smart Card";
    ocn.pvUserData = &connects;
    ocn.lpfnConnect = testConnect;
    ocn.lpfnCheck = acceptCheck;
    ocn.lpfnDisconnect = testDisconnect;
  }
  ~Record() { win::SCardReleaseContext(ctx); }
};

}  // namespace

// Qt Test runs the private slots below as tests, except for the four setup and teardown slots.
// Dialogs and Records are locals of the test bodies, so their destructors have run by the time
// cleanup compares the counters.
class TravaneGuiTest : public QObject {
  Q_OBJECT
 private:
  std::unique_ptr<kovratest::TempFolder> m_dir;
  // Declared after m_dir and so destroyed before it, since its machine.reg lies in that folder.
  std::unique_ptr<kovratest::ScopedMachineHive> m_hive;
  std::string m_cwd;

  // Replaces the whole machine hive. The old one is dropped first because both use the same
  // machine.reg: a plain assignment would build the new hive and only then destroy the old one,
  // whose teardown would come after the new setup.
  void writeHive(const std::string& body) {
    m_hive.reset();
    m_hive = std::make_unique<kovratest::ScopedMachineHive>(m_dir->file("machine.reg"), body);
    QVERIFY(m_hive->ok());
  }
  // Two cards bound to the fake minidriver, told apart by ATR, and one that is named but has no
  // module.
  void standardHive() {
    writeHive(cardEntry("Fake Card", kAtr, FAKEMD_PATH) + cardEntry("Long Card", kLongAtr, FAKEMD_PATH) +
              cardEntry("Nobody's Card", kOtherAtr, ""));
  }
  // init removes the file again, so a test that does not call this runs without DirList and
  // AdminKey.
  void writeIni(const std::string& body) { QVERIFY(kovratest::writeFile(m_dir->file("Travane.ini"), body)); }

  // Connects through the real selection dialog, which takes `reader` unattended.
  static void connectTo(CTravaneDlg& dlg, const char* reader, int timeoutMs = 3000) {
    // The setting outlives this call, so it is cleared after OnConnect; otherwise a dialog opened
    // later would choose a reader by itself instead of waiting for the clicks of a test. Tests
    // that expect a refusal pass a timeout of 1200 ms in place of 3000.
    scarddlg::setAutoSelect(reader, timeoutMs);
    dlg.OnConnect();
    scarddlg::setAutoSelect(nullptr, 0);
  }
  // By the Windows contract, GetModuleHandleA takes no reference, so asking does not keep the
  // module loaded.
  static bool fakeLoaded() { return win::GetModuleHandleA(FAKEMD_PATH) != nullptr; }
  static void expectBalancedCursor() { QCOMPARE(s_cursorPushes, s_cursorPops); }

 private slots:
  void initTestCase() {
    m_dir = std::make_unique<kovratest::TempFolder>("travane-gui");
    char cwd[4096];
    QVERIFY(getcwd(cwd, sizeof cwd) != nullptr);
    m_cwd = cwd;
    QVERIFY(chdir(m_dir->path().c_str()) == 0);  // Travane.ini is read from the working directory
    travane::setUiSeam(&kDouble);
  }
  // The working directory goes back to where it was before m_dir is destroyed along with the test
  // object.
  void cleanupTestCase() {
    travane::setUiSeam(nullptr);
    m_hive.reset();
    QVERIFY(chdir(m_cwd.c_str()) == 0);
  }
  // The starting point for a test is a running service, one reader holding the kAtr card, a
  // freshly reset minidriver script and the standard hive. readers[0] in the tests is therefore
  // kReader. The result of remove is ignored, as most tests leave no Travane.ini behind.
  void init() {
    fakescard::reset();
    fakescard::state().service = true;
    fakescard::addReader(kReader, kAtr);
    fakemd::reset();
    s_boxes.clear();
    s_cursorPushes = s_cursorPops = 0;
    s_commandRuns = 0;
    std::remove(m_dir->file("Travane.ini").c_str());
    standardHive();
  }
  void cleanup() {
    // Every test ends with no card, no context and no module.
    QVERIFY(!fakeLoaded());
    QCOMPARE(fakescard::state().handles.size(), size_t{0});
    // Totals are compared here, not what is open at the moment, so a release too many is noticed
    // as well as one too few.
    QCOMPARE(fakescard::state().contextsEstablished, fakescard::state().contextsReleased);
    QCOMPARE(fakemd::log().contextsAcquired, fakemd::log().contextsDeleted);
    QCOMPARE(CspCacheCount(), 0);
    expectBalancedCursor();
  }

  // Bit n of acceptedVersions accepts version n. With bits 4 and 3 set, 7, 6 and 5 are refused and
  // 4 is taken; 3 would be accepted too but must not be offered, since the search stops at the
  // first success.
  void versionsDownToFour() {
    fakemd::script().acceptedVersions = (1u << 4) | (1u << 3);
    CTravaneDlg dlg;
    connectTo(dlg, kReader);
    // Offered once: the context the check opened serves the connection.
    QCOMPARE(fakemd::log().offeredVersions, (std::vector<DWORD>{7, 6, 5, 4}));
    QVERIFY(dlg.statusText(IDC_STATUS_MINIDRIVER).endsWith(QString(FAKEMD_PATH) + "(v4)"));
    QVERIFY(dlg.statusText(IDC_STATUS_MINIDRIVER).startsWith("Mini-Driver: "));
    // A version 4 context has no property calls, so the free space has to come from
    // CardQueryFreeSpace. versionSeven checks the opposite pair.
    QCOMPARE(fakemd::countCalls("CardQueryFreeSpace 0"), 1);
    QCOMPARE(fakemd::countCalls("CardGetProperty"), 0);
    QCOMPARE(dlg.statusText(IDC_STATUS_FREE_SPACE), QString("Free Memory: 4096 Bytes | Free Containers: 3 / 4"));
    QCOMPARE(dlg.statusText(IDC_STATUS_CAPABILITIES), QString("Cert Comp: TRUE | Key Gen: TRUE"));
    QCOMPARE(dlg.statusText(IDC_STATUS_LOGIN), QString("Login: No"));
    dlg.Disconnect();
  }

  // The module accepts version 7 but leaves the CardGetProperty entry null. The host then has to
  // treat the context as version 5 throughout: in the status line, in dwVersion, in the free space
  // query and by leaving out the PINs branch.
  void versionSevenWithoutGetPropertyIsFive() {
    fakemd::script().nullEntries = {"CardGetProperty"};
    CTravaneDlg dlg;
    connectTo(dlg, kReader);
    QVERIFY(dlg.statusText(IDC_STATUS_MINIDRIVER).endsWith("(v5)"));
    QCOMPARE(dlg.cardData().dwVersion, DWORD{5});
    QCOMPARE(fakemd::countCalls("CardQueryFreeSpace"), 1);
    QVERIFY(findItem(dlg.cardItem(), "PINs") == nullptr);
    dlg.Disconnect();
  }

  void versionSeven() {
    CTravaneDlg dlg;
    connectTo(dlg, kReader);
    // The last offer being 7 means that the first one was accepted, as offers go downwards from
    // there.
    QCOMPARE(fakemd::log().offeredVersions.back(), DWORD{7});
    QVERIFY(dlg.statusText(IDC_STATUS_MINIDRIVER).endsWith("(v7)"));
    QCOMPARE(fakemd::countCalls("CardGetProperty Free Space 16 0"), 1);
    QCOMPARE(fakemd::countCalls("CardQueryFreeSpace"), 0);
    QCOMPARE(dlg.cardItem()->text(0), QString("Fake Reader 00 00 (Fake Card)"));
    QVERIFY(findItem(dlg.cardItem(), "PINs") != nullptr);
    QVERIFY(dlg.tree()->isEnabled());
    QCOMPARE(dlg.findChild<QPushButton*>("IDC_CONNECT")->text(), QString("&Disconnect"));
    // isVisibleTo tells whether the button would show if the dialog did. isVisible would be false
    // here in either case, because this test does not show the dialog.
    QVERIFY(dlg.findChild<QPushButton*>("IDC_REFRESH")->isVisibleTo(&dlg));
    QCOMPARE(dlg.tree()->currentItem(), dlg.cardItem());
    // Refresh builds the same tree.
    const QStringList before = treeLines(dlg.cardItem());
    dlg.findChild<QPushButton*>("IDC_REFRESH")->click();
    // The texts were copied into `before`, and cardItem() is asked again, so the comparison does
    // not depend on items from before the refresh.
    QCOMPARE(treeLines(dlg.cardItem()), before);
    dlg.findChild<QPushButton*>("IDC_CONNECT")->click();  // disconnects
    QCOMPARE(dlg.findChild<QPushButton*>("IDC_CONNECT")->text(), QString("&Connect..."));
  }

  // With no bit set the host has to go down from 7 to 3 and then give up without a message box.
  // The dialog then runs until its timeout.
  void everyVersionRefused() {
    fakemd::script().acceptedVersions = 0;
    CTravaneDlg dlg;
    connectTo(dlg, kReader, 1200);
    QCOMPARE(fakemd::log().contextsAcquired, 0);
    QVERIFY(fakemd::log().offeredVersions.size() >= 5);
    // The first five offers are compared and later ones tolerated, so the test does not depend on
    // how often the card is tried before the timeout.
    QCOMPARE(std::vector<DWORD>(fakemd::log().offeredVersions.begin(), fakemd::log().offeredVersions.begin() + 5),
             (std::vector<DWORD>{7, 6, 5, 4, 3}));
    QVERIFY(s_boxes.empty());
    QCOMPARE(dlg.host().card, SCARDHANDLE{0});
    QCOMPARE(dlg.cardData().dwVersion, DWORD{0});
  }

  // Calls the selection callbacks directly, without the dialog, so that the verdict of
  // SelectCardCheck and the reason in lastRefusal can be examined.
  void moduleWithoutExport() {
    // A module that loads but has no CardAcquireContext: refused, no message.
    const std::string noExport = FAKEMD_PATH;
    // Takes the directory of FAKEMD_PATH and appends the name of the state library: "/x/a.so"
    // gives "/x/libkovra_fakemd_state.so". It is a real library that loads, so the refusal comes
    // from the missing entry point and not from a failed load.
    const std::string state = noExport.substr(0, noExport.rfind('/')) + "/libkovra_fakemd_state.so";
    writeHive(cardEntry("Fake Card", kAtr, state));
    CTravaneDlg dlg;
    SCARDCONTEXT ctx = 0;
    QCOMPARE(win::SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
    // From here the context belongs to the dialog, and dlg.Disconnect releases it. The test does
    // not release it itself; cleanup would notice a second release.
    dlg.host().context = ctx;
    char reader[64];
    // The callback takes a writable LPSTR, so the constant name is copied into a local buffer.
    std::snprintf(reader, sizeof reader, "%s", kReader);
    const SCARDHANDLE card = CTravaneDlg::SelectCardConnect(ctx, reader, nullptr, &dlg);
    QVERIFY(card != 0);
    QCOMPARE(CTravaneDlg::SelectCardCheck(ctx, card, &dlg), FALSE);
    QVERIFY(s_boxes.empty());
    QVERIFY(dlg.lastRefusal().endsWith(" has no CardAcquireContext"));
    QCOMPARE(dlg.cardData().dwVersion, DWORD{0});
    // The card goes first and the context after it with Disconnect, since the handle was opened in
    // that context.
    CTravaneDlg::SelectCardDisconnect(ctx, card, &dlg);
    dlg.Disconnect();
  }

  // Checks two refusals on one open handle by changing the reader's ATR in between. The second
  // check has to read the ATR afresh and clear "Nobody's Card" from the host, or the name of the
  // previous card would remain.
  void noRegisteredModule() {
    fakescard::state().readers[0].atr = kOtherAtr;  // in the database, no "80000001"
    CTravaneDlg dlg;
    SCARDCONTEXT ctx = 0;
    win::SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
    dlg.host().context = ctx;
    char reader[64];
    std::snprintf(reader, sizeof reader, "%s", kReader);
    const SCARDHANDLE card = CTravaneDlg::SelectCardConnect(ctx, reader, nullptr, &dlg);
    QCOMPARE(CTravaneDlg::SelectCardCheck(ctx, card, &dlg), FALSE);
    QCOMPARE(dlg.statusText(IDC_STATUS_MINIDRIVER), QString("Mini-Driver: <UNKNOWN>"));
    QCOMPARE(QByteArray(dlg.host().cardName), QByteArray("Nobody's Card"));
    // No database entry at all: no name, no lookup.
    fakescard::state().readers[0].atr = kUnknownAtr;
    QCOMPARE(CTravaneDlg::SelectCardCheck(ctx, card, &dlg), FALSE);
    QCOMPARE(dlg.statusText(IDC_STATUS_MINIDRIVER), QString("Mini-Driver: <UNKNOWN>"));
    QCOMPARE(QByteArray(dlg.host().cardName), QByteArray());
    // In neither case was a module asked for a version, so the refusal came before any
    // CardAcquireContext.
    QVERIFY(fakemd::log().offeredVersions.empty());
    CTravaneDlg::SelectCardDisconnect(ctx, card, &dlg);
    dlg.Disconnect();
  }

  // A registry value without a directory is shown in the status line but not loaded. Loading a
  // bare file name would leave the choice of file to the loader's search path.
  void relativeModulePath() {
    writeHive(cardEntry("Fake Card", kAtr, "libkovra_fakemd.so"));
    CTravaneDlg dlg;
    SCARDCONTEXT ctx = 0;
    win::SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
    dlg.host().context = ctx;
    char reader[64];
    std::snprintf(reader, sizeof reader, "%s", kReader);
    const SCARDHANDLE card = CTravaneDlg::SelectCardConnect(ctx, reader, nullptr, &dlg);
    QCOMPARE(CTravaneDlg::SelectCardCheck(ctx, card, &dlg), FALSE);
    QCOMPARE(dlg.statusText(IDC_STATUS_MINIDRIVER), QString("Mini-Driver: libkovra_fakemd.so"));
    QCOMPARE(dlg.host().module, HMODULE{nullptr});
    CTravaneDlg::SelectCardDisconnect(ctx, card, &dlg);
    dlg.Disconnect();
  }

  void treeWithDirListAndContainers() {
    auto& s = fakemd::script();
    s.files = {file("", "cardapps", 8, 1), file("", "cardcf", 6, 6), file("", "cardid", 16, 3),
               file("mscp", "cmapfile", 0, 1), file("d2", "inner", 3, 5)};
    // Distinct bytes, so that reading 16 at index 15 below shows that the identifier was copied in
    // order and to its end.
    s.files[2].content = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The two errors are told apart: d1 reports that no file was found and appears as an empty
    // directory, while d3 denies access and is left out of the tree.
    s.enumResults = {{"d1", static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND)}, {"d3", static_cast<DWORD>(SCARD_E_NO_ACCESS)}};
    s.freeSpace.dwMaxKeyContainers = 2;
    // 276 bytes is the length of an RSA 2048 public key blob: 20 bytes of headers and a 256-byte
    // modulus, and 256 * 8 = 2048 bits as the tree shows. Container #1 is given no key and reads
    // "Empty" twice.
    s.containers[0].signatureKey.assign(276, 0);
    // One bit per role: 0x26 is binary 100110, so bits 1, 2 and 5 are set, which gives User, Admin
    // and Role#5.
    s.pinList = 0x26;
    writeIni("[CONFIG]\nDirList=d1|d2|d3\n");
    CTravaneDlg dlg;
    connectTo(dlg, kReader);
    const QStringList expected = {
        "Fake Reader 00 00 (Fake Card)",
        "  root",
        "    cardapps         (Size: 8 bytes, AC: Everyone Read & User Write)",
        "    cardcf              (Size: 6 bytes, AC: Admin Read & Write)",
        "    cardid              (Size: 16 bytes, AC: Everyone Read & Admin Write)",
        "    mscp",
        "      cmapfile            (Size: 0 bytes, AC: Everyone Read & User Write)",
        "    d1",
        "    d2",
        "      inner               (Size: 3 bytes, AC: User Read & Write)",
        "  Containers",
        "    Container #0        (Signature Key: 2048 bits, Exchange Key: Empty)",
        "    Container #1        (Signature Key: Empty, Exchange Key: Empty)",
        "  PINs",
        "    User",
        "    Admin",
        "    Role#5",
    };
    QCOMPARE(treeLines(dlg.cardItem()), expected);
    // The root is passed as a null directory name, which the log writes as "(null)".
    QCOMPARE(fakemd::countCalls("CardEnumFiles (null) 1"), 1);
    QVERIFY(dlg.host().cardIdRead);
    QCOMPARE(dlg.host().cardId[15], BYTE{16});
    QCOMPARE(fakemd::countCalls("CardDeauthenticate admin 0"), 1);
    QCOMPARE(dlg.findChild<QProgressBar*>("IDC_PROGRESS")->maximum(), 15);
    QVERIFY(!dlg.findChild<QProgressBar*>("IDC_PROGRESS")->isVisibleTo(&dlg));
    // The directories the module lists itself come instead of DirList.
    fakemd::script().enumDirectoriesResult = 0;
    // d1 comes from DirList alone and has to vanish. "empty" has no file in the script, so it has
    // to appear without children, while d2 keeps its one file.
    fakemd::script().directories = {"mscp", "d2", "empty"};
    dlg.OnRefresh();
    QVERIFY(findItem(dlg.cardItem(), "d1") == nullptr);
    QVERIFY(findItem(dlg.cardItem(), "empty") != nullptr);
    QCOMPARE(findItem(dlg.cardItem(), "empty")->childCount(), 0);
    QCOMPARE(findItem(dlg.cardItem(), "d2")->childCount(), 1);
    dlg.Disconnect();
  }

  // Covers the limits of the container branch: 0xFFFFFFFF falls back to 16 items, 1000 is cut to
  // 256, and 0 gives an empty branch. The selected container is kept in a BYTE, so 256 items,
  // numbered 0 to 255, are as many as can be told apart.
  void containerCounts() {
    struct Case {
      DWORD maximum;
      int items;
    };
    for (const Case& c : {Case{0xFFFFFFFF, 16}, Case{1000, 256}, Case{0, 0}}) {
      fakemd::script().freeSpace.dwMaxKeyContainers = c.maximum;
      CTravaneDlg dlg;
      connectTo(dlg, kReader);
      QTreeWidgetItem* containers = findItem(dlg.cardItem(), "Containers");
      QCOMPARE(containers->childCount(), c.items);
      // The last item is compared, which shows that the numbering runs without gaps to the end.
      // With no items the index would be -1, so the check is left out.
      if (c.items) QVERIFY(containers->child(c.items - 1)->text(0).startsWith(ContainerItemText(c.items - 1)));
      dlg.Disconnect();
    }
  }

  // The file names "a" and "a b" share a prefix and one contains a blank. Taking the name from the
  // displayed text up to the first blank would read the wrong file, so the selection has to use
  // the data stored with the item.
  void identityIsItemData() {
    fakemd::script().files = {file("", "a", 1, 1), file("", "a b", 2, 1)};
    CTravaneDlg dlg;
    connectTo(dlg, kReader);
    QTreeWidgetItem* ab = findItem(dlg.cardItem(), "a b");
    QVERIFY(ab != nullptr);
    // Cleared so that the counts below cover the selection alone and not the reads made while
    // connecting.
    fakemd::log().calls.clear();
    dlg.tree()->setCurrentItem(ab);
    QCOMPARE(fakemd::countCalls("CardReadFile (null) a b 0"), 1);
    QCOMPARE(fakemd::countCalls("CardReadFile (null) a 0"), 0);
    QCOMPARE(dlg.MenuForFocusedItem(), IDR_MENU_FILE);
    QCOMPARE(dlg.m_selectedName, QByteArray("a b"));
    QCOMPARE(dlg.m_selectedParent, QByteArray("root"));
    // A file whose read fails shows the error box; one whose info fails empties the view.
    fakemd::script().files[1].readResult = static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION);
    // The selection moves away first because Qt reports a change of the current item only if it
    // really changes. Setting "a b" again directly would not read the file a second time.
    dlg.tree()->setCurrentItem(dlg.cardItem());
    dlg.tree()->setCurrentItem(ab);
    QCOMPARE(s_boxes.size(), size_t{1});
    QCOMPARE(s_boxes[0].caption, QString("Mini-Driver Error"));
    QVERIFY(s_boxes[0].text.endsWith("(0x8010006A)"));
    expectBalancedCursor();
    dlg.Disconnect();
  }

  void versionFiveHasNoPins() {
    fakemd::script().acceptedVersions = 1u << 5;
    CTravaneDlg dlg;
    connectTo(dlg, kReader);
    QCOMPARE(dlg.cardData().dwVersion, DWORD{5});
    QVERIFY(findItem(dlg.cardItem(), "PINs") == nullptr);
    fakemd::log().calls.clear();
    // The key counts as handled even though a version 5 card has no property to set: the call
    // returns true and nothing reaches the module.
    QVERIFY(dlg.OnTreeKeyDown(Qt::Key_G));
    QVERIFY(fakemd::log().calls.empty());
    dlg.Disconnect();
  }

  void menusPerItem() {
    fakemd::script().files = {file("", "f", 1, 1), file("d2", "g", 1, 1)};
    fakemd::script().enumDirectoriesResult = 0;
    fakemd::script().directories = {"d2"};
    fakemd::script().freeSpace.dwMaxKeyContainers = 1;
    CTravaneDlg dlg;
    connectTo(dlg, kReader);
    struct Case {
      const char* prefix;
      int menu;
    };
    // Menu 0 marks the headings, which have no context menu. The blank in "f " ties the prefix to
    // the padded file name, and "Container #0" needs its number because the heading starts with
    // the same word.
    const Case cases[] = {{"Fake Reader", IDR_MENU_CARD}, {"root", IDR_MENU_ROOT},      {"f ", IDR_MENU_FILE},
                          {"d2", IDR_MENU_DIRECTORY},     {"Container #0", IDR_MENU_CONTAINER},
                          {"Admin", IDR_MENU_PIN},        {"Containers", 0},           {"PINs", 0}};
    for (const Case& c : cases) {
      QTreeWidgetItem* item = findItem(dlg.cardItem(), c.prefix);
      QVERIFY2(item != nullptr, c.prefix);
      dlg.tree()->setCurrentItem(item);
      QCOMPARE(dlg.MenuForFocusedItem(), c.menu);
    }
    // Role 2 comes from the Admin item and matches bit 2 of the PIN list. The two headings visited
    // after it leave the value unchanged.
    QCOMPARE(dlg.m_selectedRole, BYTE{2});
    dlg.tree()->setCurrentItem(findItem(dlg.cardItem(), "Container #0"));
    dlg.MenuForFocusedItem();
    QCOMPARE(dlg.m_selectedContainer, BYTE{0});
    QCOMPARE(dlg.m_selectedParent, QByteArray("Containers"));

    // Each menu: its title, its items with two leading blanks, all disabled until wired.
    for (int menu : {IDR_MENU_CARD, IDR_MENU_FILE, IDR_MENU_CONTAINER, IDR_MENU_ROOT, IDR_MENU_DIRECTORY, IDR_MENU_PIN}) {
      // The caller owns the menu, so it is freed at the end of each round, before the next one is
      // built.
      std::unique_ptr<QMenu> popup = dlg.CreateContextMenu(menu);
      QCOMPARE(popup->title(), QString("Mini-Driver "));
      const std::vector<travane::MenuItem> items = travane::menuItemsOf(menu);
      QCOMPARE(popup->actions().size(), static_cast<qsizetype>(items.size()));
      for (int i = 0; i < popup->actions().size(); ++i) {
        QAction* action = popup->actions()[i];
        // Command 0 in the item table stands for a separator, which has no text, data or name to
        // compare.
        if (items[static_cast<size_t>(i)].command == 0) {
          QVERIFY(action->isSeparator());
          continue;
        }
        QCOMPARE(action->text(), QString("  ") + items[static_cast<size_t>(i)].text);
        QCOMPARE(action->data().toInt(), items[static_cast<size_t>(i)].command);
        QCOMPARE(action->objectName(), QString(items[static_cast<size_t>(i)].name));
        QVERIFY(!action->isEnabled());
      }
    }
    QCOMPARE(travane::menuItemsOf(IDR_MENU_CONTAINER).size(), size_t{9});
    travane::setCommandHandler(ID_MD_DELETE_FILE, recordCommand);
    // A new menu is built because the handler was set after the earlier ones. The temporary menu
    // lives until the end of this expression, so reading its action here is valid.
    QVERIFY(dlg.CreateContextMenu(IDR_MENU_FILE)->actions()[1]->isEnabled());
    // Handlers are shared by the whole process; one left behind would make the next test find an
    // enabled item.
    travane::setCommandHandler(ID_MD_DELETE_FILE, nullptr);
    dlg.Disconnect();
  }

  void keysDispatch() {
    fakemd::script().files = {file("", "cardcf", 6, 6), file("d2", "g", 1, 1)};
    // Two 16-bit little-endian counters follow the first two bytes: containers = 1 at offset 2 and
    // files = 2 at offset 4. After one G they read 2 and 3.
    fakemd::script().files[0].content = {0, 0, 1, 0, 2, 0};
    fakemd::script().enumDirectoriesResult = 0;
    fakemd::script().directories = {"d2"};
    fakemd::script().freeSpace.dwMaxKeyContainers = 1;
    CTravaneDlg dlg;
    connectTo(dlg, kReader);
    struct Case {
      const char* prefix;
      int key;
      int command;
    };
    // Command 0 means that the key does nothing on that item, for example Delete on the root. The
    // lookup is tested for each row, the key press itself only where there is a command.
    const Case cases[] = {
        {"Fake Reader", Qt::Key_Insert, ID_MD_CREATE_BASE_CSP_FS}, {"Fake Reader", Qt::Key_Delete, ID_MD_ERASE_CARD},
        {"Container #0", Qt::Key_Insert, ID_MD_LOAD_CONTAINER},   {"Container #0", Qt::Key_Delete, ID_MD_DELETE_CONTAINER},
        {"cardcf", Qt::Key_Insert, ID_MD_UPDATE_FILE},            {"cardcf", Qt::Key_Delete, ID_MD_DELETE_FILE},
        {"d2", Qt::Key_Insert, ID_MD_CREATE_FILE},                {"d2", Qt::Key_Delete, ID_MD_DELETE_DIRECTORY},
        {"root", Qt::Key_Insert, ID_MD_CREATE_FILE},              {"root", Qt::Key_Delete, 0},
        {"Containers", Qt::Key_Insert, 0},                        {"PINs", Qt::Key_Delete, 0},
    };
    for (const Case& c : cases) {
      dlg.tree()->setCurrentItem(findItem(dlg.cardItem(), c.prefix));
      QCOMPARE(dlg.KeyCommandForFocusedItem(c.key), c.command);
      if (c.command == 0) continue;
      s_commandRuns = 0;
      // Installed just before the key press and removed right after it, so a count of 1 shows that
      // this key ran this command once and no other row had a part in it.
      travane::setCommandHandler(c.command, recordCommand);
      QTest::keyClick(dlg.tree(), static_cast<Qt::Key>(c.key));
      travane::setCommandHandler(c.command, nullptr);
      QCOMPARE(s_commandRuns, 1);
    }
    // G: the card identifier 16 x 0x11, then cardcf containers + 1 and files + 1.
    fakemd::log().calls.clear();
    QTest::keyClick(dlg.tree(), Qt::Key_G);
    // Sixteen bytes of 0x11 are logged as 32 hexadecimal digits '1'.
    QCOMPARE(fakemd::countCalls("CardSetProperty Card Identifier " + std::string(32, '1') + " 0"), 1);
    QCOMPARE(fakemd::script().files[0].content, (Bytes{0, 0, 2, 0, 3, 0}));
    // A refusal: the error box with "Update GUID Info", no bump.
    fakemd::script().setPropertyResult = static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE);
    QTest::keyClick(dlg.tree(), Qt::Key_G);
    QCOMPARE(s_boxes.size(), size_t{1});
    QVERIFY(s_boxes[0].text.endsWith("(0x80100022)\nUpdate GUID Info"));
    // The counters stay at 2 and 3 because the property has to be set before cardcf is touched.
    // Raising them after a refusal would announce a change that did not happen.
    QCOMPARE(fakemd::script().files[0].content, (Bytes{0, 0, 2, 0, 3, 0}));
    dlg.Disconnect();
  }

  void userReLogin() {
    CTravaneDlg dlg;
    connectTo(dlg, kReader);
    // The flag and the PIN are set directly, which puts the dialog in the state it has after a
    // user login without going through the PIN entry.
    dlg.m_loginFlags[0] = true;
    std::snprintf(dlg.m_rememberedPin, sizeof dlg.m_rememberedPin, "%s", "1234");
    fakemd::log().calls.clear();
    dlg.OnRefresh();
    const auto& calls = fakemd::log().calls;
    auto deauth = std::find(calls.begin(), calls.end(), "CardDeauthenticate admin 0");
    auto auth = std::find(calls.begin(), calls.end(), "CardAuthenticatePin user");
    // Both calls must be present before their positions are compared. The refresh has to drop the
    // admin login first and then log the user in again.
    QVERIFY(deauth != calls.end() && auth != calls.end() && deauth < auth);
    // The PIN is sent as its four characters, without the terminating zero.
    QCOMPARE(fakemd::log().lastPin, (Bytes{'1', '2', '3', '4'}));
    QCOMPARE(dlg.findChild<QPushButton*>("IDC_LOGIN")->text(), QString("&Logout"));
    QVERIFY(dlg.m_loginFlags[0]);
    // A refused PIN clears the flag silently.
    fakemd::script().authenticatePinResult = static_cast<DWORD>(SCARD_W_WRONG_CHV);
    dlg.OnRefresh();
    QVERIFY(!dlg.m_loginFlags[0]);
    QCOMPARE(dlg.findChild<QPushButton*>("IDC_LOGIN")->text(), QString("&Login..."));
    QVERIFY(s_boxes.empty());
    dlg.Disconnect();
    // Disconnect empties the remembered PIN, so a later card cannot be logged in with it.
    QCOMPARE(dlg.m_rememberedPin[0], '\0');
  }

  void adminReLogin() {
    // 48 hexadecimal digits make the 24 bytes that three-key triple DES needs.
    const std::string keyHex = "0123456789ABCDEFFEDCBA98765432100011223344556677";
    writeIni("[CONFIG]\nAdminKey=" + keyHex + "\n");
    CTravaneDlg dlg;
    connectTo(dlg, kReader);
    dlg.m_loginFlags[1] = true;
    fakemd::log().calls.clear();
    dlg.OnRefresh();
    const QByteArray key = QByteArray::fromHex(QByteArray::fromStdString(keyHex));
    const Bytes expected = tripleDes(Bytes(key.begin(), key.end()), fakemd::script().challenge);
    // The response has to be the challenge encrypted under the AdminKey from the ini file.
    QCOMPARE(fakemd::log().lastResponse, expected);
    // The challenge, at once the response (no entry between), with a null counter.
    const auto& calls = fakemd::log().calls;
    auto challenge = std::find(calls.begin(), calls.end(), "CardGetChallenge");
    // Both conditions are tested before challenge + 1 is read below: the entry must exist and must
    // not be the last one in the log.
    QVERIFY(challenge != calls.end() && challenge + 1 != calls.end());
    QVERIFY((challenge + 1)->rfind("CardAuthenticateChallenge ", 0) == 0);
    // " null" has five characters. The length is tested first because size() - 5 would wrap around
    // on a shorter entry.
    QVERIFY((challenge + 1)->size() > 5 && (challenge + 1)->substr((challenge + 1)->size() - 5) == " null");
    QCOMPARE(dlg.findChild<QPushButton*>("IDC_LOGIN")->text(), QString("&Logout"));
    // A refused response: the flag cleared, the error box.
    fakemd::script().authenticateChallengeResult = static_cast<DWORD>(SCARD_W_WRONG_CHV);
    dlg.OnRefresh();
    // Unlike a refused user PIN, a refused admin response is reported in a box as well as clearing
    // the flag.
    QVERIFY(!dlg.m_loginFlags[1]);
    QCOMPARE(s_boxes.size(), size_t{1});
    QVERIFY(s_boxes[0].text.endsWith("(0x8010006B)"));
    // A challenge length triple DES cannot take: nothing sent.
    dlg.m_loginFlags[1] = true;
    // Three bytes are not a multiple of the 8-byte block, so no response can be computed. The flag
    // has to be cleared here too, although the module refused nothing.
    fakemd::script().challenge = {1, 2, 3};
    // Clearing the log invalidates the iterators taken above; they are not used after this point.
    fakemd::log().calls.clear();
    dlg.OnRefresh();
    QCOMPARE(fakemd::countCalls("CardAuthenticateChallenge"), 0);
    QVERIFY(!dlg.m_loginFlags[1]);
    dlg.Disconnect();
  }

  void lentCallbacks() {
    // The script makes the module use what the host lends it: the padding callback once and the
    // cache with 129 tags, followed by a repeat of the first.
    fakemd::script().callPad = true;
    fakemd::script().cacheAdds = 129;
    fakemd::script().duplicateTag = true;
    CTravaneDlg dlg;
    connectTo(dlg, kReader);
    QCOMPARE(fakemd::log().padResult, DWORD{0});
    // A 256-byte PKCS#1 signature block stored in reverse: the type byte 1 is at index 254, the
    // zero separator at 35, and the data fills 0 to 34, so index 0 holds its last byte.
    QCOMPARE(fakemd::log().padded.size(), size_t{256});
    QCOMPARE(fakemd::log().padded[0], BYTE{1});
    QCOMPARE(fakemd::log().padded[35], BYTE{0});
    QCOMPARE(fakemd::log().padded[254], BYTE{1});
    // 129 adds and a re-add of "tag0".
    const std::vector<DWORD>& results = fakemd::log().cacheResults;
    QCOMPARE(results.size(), size_t{130});
    for (size_t i = 0; i < 128; ++i) QCOMPARE(results[i], DWORD{0});
    // The table takes 128 entries, so the 129th add, at index 128, is refused. Only a tag that is
    // already there can still be stored, which is why the count stays at 128.
    QCOMPARE(results[128], static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
    QCOMPARE(results[129], DWORD{0});  // the table is full, but "tag0" is replaced in place
    QCOMPARE(CspCacheCount(), 128);
    dlg.Disconnect();
    QCOMPARE(CspCacheCount(), 0);
  }

  void cardPulled() {
    CTravaneDlg dlg;
    QCOMPARE(dlg.removalTimer().interval(), 500);
    QVERIFY(dlg.removalTimer().isActive());
    QCOMPARE(dlg.removalTimer().objectName(), QString("removalTimer"));
    connectTo(dlg, kReader);
    QVERIFY(fakeLoaded());
    fakescard::pull(kReader);
    // Called directly, which saves waiting for the 500 ms interval; the end of this test lets the
    // timer find the removal by itself.
    dlg.OnTimer();
    QCOMPARE(fakemd::log().contextsDeleted, 1);
    QCOMPARE(fakescard::state().lastDisposition, DWORD{SCARD_LEAVE_CARD});
    QVERIFY(!fakeLoaded());
    // The card item itself stays in the tree, emptied of text and children, so it can be filled
    // again by the next connection.
    QCOMPARE(dlg.cardItem()->text(0), QString());
    QCOMPARE(dlg.cardItem()->childCount(), 0);
    QVERIFY(!dlg.tree()->isEnabled());
    for (const char* name : {"IDC_LOGIN", "IDC_REFRESH", "IDC_CHANGE_PIN", "IDC_UNBLOCK_PIN", "IDC_ADMIN_KEY"})
      QVERIFY(!dlg.findChild<QPushButton*>(name)->isVisibleTo(&dlg));
    QCOMPARE(dlg.findChild<QPushButton*>("IDC_CONNECT")->text(), QString("&Connect..."));
    QCOMPARE(dlg.statusText(IDC_STATUS_MINIDRIVER), QString());
    // The card back: Connect works again.
    fakescard::insert(kReader);
    connectTo(dlg, kReader);
    QVERIFY(dlg.cardData().dwVersion != 0);
    // SCARD_ABSENT on the connected reader counts as pulled too, found by the timer itself.
    fakescard::state().statusForced = true;
    fakescard::state().statusState = SCARD_ABSENT;
    fakescard::state().statusReader = kReader;
    // Spins the event loop until the timer notices the absence; 2000 ms leaves room for several
    // ticks of 500 ms. The removal disconnects the card, so no Disconnect follows.
    QTRY_COMPARE_WITH_TIMEOUT(dlg.host().card, SCARDHANDLE{0}, 2000);
    QVERIFY(!fakeLoaded());
  }

  // An absent state counts as a removal only if it names the connected reader, and a failing
  // status query such as a timeout does not count either. Treating either as a removal would drop
  // a working connection.
  void absentElsewhereStaysConnected() {
    CTravaneDlg dlg;
    connectTo(dlg, kReader);
    fakescard::state().statusForced = true;
    fakescard::state().statusState = SCARD_ABSENT;
    fakescard::state().statusReader = kReader2;
    dlg.OnTimer();
    QVERIFY(dlg.host().card != 0);
    fakescard::state().statusForced = false;
    fakescard::state().statusResult = SCARD_E_TIMEOUT;  // any other failure keeps the connection
    dlg.OnTimer();
    QVERIFY(dlg.host().card != 0);
    fakescard::state().statusResult = 0;
    dlg.Disconnect();
  }

  void cancelLeavesNothing() {
    CTravaneDlg dlg;
    // Queued before OnConnect, which blocks until the dialog closes.
    onModal([](QWidget* modal) { modal->findChild<QPushButton*>("cancelButton")->click(); });
    dlg.OnConnect();
    QCOMPARE(dlg.host().module, HMODULE{nullptr});
    QCOMPARE(dlg.cardData().dwVersion, DWORD{0});
    QCOMPARE(dlg.host().context, SCARDCONTEXT{0});
    QCOMPARE(fakemd::log().contextsAcquired, fakemd::log().contextsDeleted);
    // Equal counts could also mean 0 and 0; this shows that a context really was opened and had to
    // be undone on cancel.
    QVERIFY(fakemd::log().contextsAcquired >= 1);  // the candidate was checked, then dropped
  }

  void secondCandidateDropsTheFirst() {
    fakescard::addReader(kReader2, kAtr);
    CTravaneDlg dlg;
    SCARDCONTEXT ctx = 0;
    win::SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
    dlg.host().context = ctx;
    char first[64], second[64];
    std::snprintf(first, sizeof first, "%s", kReader);
    std::snprintf(second, sizeof second, "%s", kReader2);
    const SCARDHANDLE a = CTravaneDlg::SelectCardConnect(ctx, first, nullptr, &dlg);
    QCOMPARE(CTravaneDlg::SelectCardCheck(ctx, a, &dlg), TRUE);
    QVERIFY(fakeLoaded());
    const SCARDHANDLE b = CTravaneDlg::SelectCardConnect(ctx, second, nullptr, &dlg);
    QCOMPARE(CTravaneDlg::SelectCardCheck(ctx, b, &dlg), TRUE);
    // Two contexts opened and one deleted: accepting the second candidate drops the first one's
    // context, so the dialog holds a single card context at a time.
    QCOMPARE(fakemd::log().contextsAcquired, 2);
    QCOMPARE(fakemd::log().contextsDeleted, 1);
    QCOMPARE(QByteArray(dlg.host().readerName), QByteArray(kReader2));
    // The host now keeps handle b, which Disconnect closes. Handle a was opened by this test's own
    // call and is closed here.
    win::SCardDisconnect(a, SCARD_LEAVE_CARD);
    dlg.Disconnect();
  }

  void longAtrArrivesWhole() {
    fakescard::state().readers[0].atr = kLongAtr;
    CTravaneDlg dlg;
    connectTo(dlg, kReader);
    // 33 bytes is the longest ATR that ISO 7816-3 allows, so a buffer one byte too small or a cut
    // copy would show here. The lookup by the full ATR then has to find "Long Card".
    QCOMPARE(dlg.host().atrLength, DWORD{33});
    QCOMPARE(dlg.cardData().cbAtr, DWORD{33});
    QCOMPARE(std::memcmp(dlg.host().atr, kLongAtr.data(), 33), 0);
    QCOMPARE(QByteArray(dlg.host().cardName), QByteArray("Long Card"));
    dlg.Disconnect();
    // An ATR the reader cannot deliver refuses the card.
    fakescard::state().getAttribResult = SCARD_E_INSUFFICIENT_BUFFER;
    connectTo(dlg, kReader, 1200);
    QCOMPARE(dlg.cardData().dwVersion, DWORD{0});
  }

  void throwingDeleteContextStillResets() {
    fakemd::script().throwingEntry = "CardDeleteContext";
    CTravaneDlg dlg;
    connectTo(dlg, kReader);
    QVERIFY(dlg.cardData().dwVersion != 0);
    // Set before Disconnect so that cleanup finds equal counts. What this test is about comes
    // below: the card handle, the module and the button have to be reset although the module
    // threw.
    fakemd::log().contextsDeleted = fakemd::log().contextsAcquired;  // the throw ends the deletion early
    dlg.Disconnect();
    QCOMPARE(dlg.findChild<QPushButton*>("IDC_CONNECT")->text(), QString("&Connect..."));
    QCOMPARE(dlg.host().card, SCARDHANDLE{0});
    QVERIFY(!fakeLoaded());
  }

  void exitDisconnects() {
    CTravaneDlg dlg;
    dlg.show();
    connectTo(dlg, kReader);
    QVERIFY(fakeLoaded());
    dlg.findChild<QPushButton*>("IDCANCEL")->click();
    // The timer has to stop on exit, or a later tick would ask for the state of a card that is
    // already closed.
    QVERIFY(!dlg.removalTimer().isActive());
    QCOMPARE(dlg.host().card, SCARDHANDLE{0});
    QCOMPARE(fakemd::log().contextsDeleted, 1);
  }

  void aboutBoxAndWindow() {
    CTravaneDlg dlg;
    dlg.show();
    QCOMPARE(dlg.windowTitle(), QString("Travane"));
    QCOMPARE(dlg.size(), QSize(860, 561));
    QVERIFY(dlg.windowFlags() & Qt::WindowMinimizeButtonHint);
    QCOMPARE(dlg.findChild<QPushButton*>("IDC_CONNECT")->text(), QString("&Connect..."));
    QVERIFY(dlg.findChild<QPushButton*>("IDC_CONNECT")->isDefault());
    QVERIFY(!dlg.tree()->isEnabled());
    QCOMPARE(dlg.pinPadSeed(), 1u);
    bool sawAbout = false;
    // onModal accepts only the selection dialog, so the about box needs a timer of its own.
    // Capturing sawAbout by reference works because the click below does not return until the box
    // is closed.
    auto* timer = new QTimer(&dlg);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [&sawAbout, timer] {
      QWidget* modal = QApplication::activeModalWidget();
      if (modal == nullptr || modal->objectName() != "IDD_ABOUTBOX") return;
      // Stopped before the OK click, so that no further tick acts on a box that is closing.
      timer->stop();
      sawAbout = modal->windowTitle() == "About Travane" &&
                 modal->findChild<QLabel*>("IDC_STATIC_VERSION")->text() == "Travane Version 2.3.2.0";
      modal->findChild<QPushButton*>("IDOK")->click();
    });
    timer->start();
    dlg.findChild<QPushButton*>("IDM_ABOUTBOX")->click();
    QVERIFY(sawAbout);
    // Escape ends the program's dialog, stopping the removal watch first.
    QTest::keyClick(&dlg, Qt::Key_Escape);
    QVERIFY(!dlg.isVisible());
    QVERIFY(!dlg.removalTimer().isActive());
  }

  void screenshots() {
    QDir().mkpath(TRAVANE_SCREENSHOT_DIR);
    fakemd::script().files = {file("", "cardapps", 8, 1), file("", "cardcf", 6, 6), file("mscp", "cmapfile", 0, 1)};
    fakemd::script().freeSpace.dwMaxKeyContainers = 4;
    fakemd::script().containers[0].signatureKey.assign(276, 0);
    CTravaneDlg dlg;
    dlg.show();
    QVERIFY(dlg.grab().save(QString(TRAVANE_SCREENSHOT_DIR) + "/travane-fake-disconnected.png"));
    onModal([](QWidget* modal) {
      // Gives the dialog time to poll the reader and draw its list, so that the picture does not
      // show an empty one.
      QTest::qWait(600);
      QVERIFY(modal->grab().save(QString(TRAVANE_SCREENSHOT_DIR) + "/travane-fake-select.png"));
      QTRY_VERIFY(modal->findChild<QPushButton*>("okButton")->isEnabled());
      modal->findChild<QPushButton*>("okButton")->click();
    });
    dlg.OnConnect();
    QVERIFY(dlg.cardData().dwVersion != 0);
    const QPixmap tree = dlg.grab();
    QCOMPARE(tree.size(), QSize(860, 561));
    QVERIFY(tree.save(QString(TRAVANE_SCREENSHOT_DIR) + "/travane-fake-tree.png"));
    QVERIFY(CTravaneApp::DescribeWindow(dlg).contains("Mini-Driver: "));
    dlg.Disconnect();
  }

  // ---- the selection dialog alone ----
  void dialogRefusesBadRecords() {
    // Each entry damages one field of an otherwise valid record: a wrong size, the three kinds of
    // filter, or a missing check callback while the other two callbacks are set.
    std::vector<std::function<void(OPENCARDNAMEA&)>> faults = {
        [](OPENCARDNAMEA& r) { r.dwStructSize = 92; },
        [](OPENCARDNAMEA& r) { r.lpstrCardNames = const_cast<LPSTR>("Fake Card\0"); },
        [](OPENCARDNAMEA& r) { r.lpstrGroupNames = const_cast<LPSTR>("SCard$DefaultReaders\0"); },
        [](OPENCARDNAMEA& r) { r.cguidInterfaces = 1; },
        [](OPENCARDNAMEA& r) { r.lpfnCheck = nullptr; },
    };
    for (auto& fault : faults) {
      // A new record for each fault keeps the faults from adding up, so each one has to cause the
      // refusal alone.
      Record r;
      fault(r.ocn);
      QCOMPARE(win::GetOpenCardNameA(&r.ocn), SCARD_E_INVALID_PARAMETER);
      // The record is refused before the connect callback is called, so no card is touched.
      QCOMPARE(r.connects, 0);
    }
  }

  void dialogShowsANewCard() {
    fakescard::state().readers[0].present = false;
    Record r;
    onModal([](QWidget* modal) {
      auto* list = modal->findChild<QListWidget*>("readerList");
      QTRY_COMPARE(list->count(), 1);
      QVERIFY(list->item(0)->text().endsWith("No card"));
      QVERIFY(!modal->findChild<QPushButton*>("okButton")->isEnabled());
      fakescard::insert(kReader);
      // The count is tested again first because the list may be rebuilt while waiting, and item(0)
      // would be null at a moment when it is empty.
      QTRY_VERIFY_WITH_TIMEOUT(list->count() == 1 && list->item(0)->text().endsWith("Fake Card"), 1000);
      QTRY_VERIFY(modal->findChild<QPushButton*>("okButton")->isEnabled());
      modal->findChild<QPushButton*>("okButton")->click();
    });
    QCOMPARE(win::GetOpenCardNameA(&r.ocn), SCARD_S_SUCCESS);
    QVERIFY(r.ocn.hCardHandle != 0);
    QCOMPARE(QByteArray(r.reader), QByteArray(kReader));
    QCOMPARE(QByteArray(r.card), QByteArray("Fake Card"));
    // On success the open connection passes to the caller, so the test has to close it.
    testDisconnect(0, r.ocn.hCardHandle, nullptr);
  }

  void dialogRefusedCheckDisablesOk() {
    Record r;
    r.ocn.lpfnCheck = refuseCheck;
    onModal([](QWidget* modal) {
      // A button that stays disabled gives no event to wait for, so the dialog is given a fixed
      // 700 ms in which it could wrongly enable it or connect again.
      QTest::qWait(700);
      QVERIFY(!modal->findChild<QPushButton*>("okButton")->isEnabled());
      QCOMPARE(fakescard::state().handles.size(), size_t{0});  // the refused card was disconnected
      modal->findChild<QPushButton*>("cancelButton")->click();
    });
    QCOMPARE(win::GetOpenCardNameA(&r.ocn), SCARD_W_CANCELLED_BY_USER);
    QCOMPARE(r.connects, 1);  // not offered again while it stays in
  }

  void dialogSwappedCardIsCheckedAgain() {
    // The candidate's card is pulled and another put in between two polls: the candidate is dropped
    // and the new card checked.
    Record r;
    onModal([&r](QWidget* modal) {
      QTRY_VERIFY(modal->findChild<QPushButton*>("okButton")->isEnabled());
      QCOMPARE(r.connects, 1);
      // Both calls run without returning to the event loop, so no poll can see the reader empty.
      // The dialog has to recognise the exchange although a card is present before and after.
      fakescard::pull(kReader);
      fakescard::insert(kReader);
      QTRY_COMPARE_WITH_TIMEOUT(r.connects, 2, 2000);
      QTRY_VERIFY(modal->findChild<QPushButton*>("okButton")->isEnabled());
      // One handle open means that the old candidate was disconnected when the new card was
      // checked.
      QCOMPARE(fakescard::state().handles.size(), size_t{1});
      modal->findChild<QPushButton*>("cancelButton")->click();
    });
    QCOMPARE(win::GetOpenCardNameA(&r.ocn), SCARD_W_CANCELLED_BY_USER);
    QCOMPARE(fakescard::state().handles.size(), size_t{0});
  }

  void dialogShortReaderBuffer() {
    Record r;
    // "Fake Reader 00 00" needs 18 bytes with its terminator. The selection succeeds in the dialog
    // and fails when the name is handed over, so the card that was already connected has to be
    // closed again.
    r.ocn.nMaxRdr = 5;
    onModal([](QWidget* modal) {
      QTRY_VERIFY(modal->findChild<QPushButton*>("okButton")->isEnabled());
      modal->findChild<QPushButton*>("okButton")->click();
    });
    QCOMPARE(win::GetOpenCardNameA(&r.ocn), SCARD_E_INSUFFICIENT_BUFFER);
    QCOMPARE(r.ocn.hCardHandle, SCARDHANDLE{0});
    QCOMPARE(fakescard::state().handles.size(), size_t{0});
  }

  void dialogCancelEscapeClose() {
    const std::vector<std::function<void(QWidget*)>> ways = {
        [](QWidget* m) { m->findChild<QPushButton*>("cancelButton")->click(); },
        [](QWidget* m) { QTest::keyClick(m, Qt::Key_Escape); },
        [](QWidget* m) { m->close(); },
    };
    for (const auto& way : ways) {
      Record r;
      onModal([way](QWidget* modal) {
        // Waits until the candidate is accepted and its connection open; closing earlier would not
        // show that each of the three ways releases it.
        QTRY_VERIFY(modal->findChild<QPushButton*>("okButton")->isEnabled());
        way(modal);
      });
      QCOMPARE(win::GetOpenCardNameA(&r.ocn), SCARD_W_CANCELLED_BY_USER);
      QCOMPARE(fakescard::state().handles.size(), size_t{0});
    }
  }
};

// Creates the QApplication and runs the test slots in the order of their declaration, with init
// and cleanup around each. The moc output is included below because a class with Q_OBJECT is
// defined in this source file.
QTEST_MAIN(TravaneGuiTest)
#include "travane_gui_test.moc"
