// Quillet's dialog and single-instance start, on the offscreen platform.
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "about_dlg.h"
#include "fixture.h"
#include "quillet_app.h"
#include "quillet_dlg.h"
#include "resource.h"
#include "warning.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Warning = std::pair<QString, QString>;  // text, caption

// Filled by recordWarning and emptied by init(), so a test counts just the warnings it caused
// itself.
std::vector<Warning> s_warnings;

// Takes the place of the message box once initTestCase() has installed it. It returns at once, so
// a click that ends in a warning does not wait for somebody to close a box.
void recordWarning(QWidget* /*parent*/, const QString& text, const QString& caption) {
  s_warnings.emplace_back(text, caption);
}

const char* const kKeyPath = "SOFTWARE\\Veltrane\\Cryptography\\MiniDriver";

QString hexOf(const Bytes& bytes) { return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())).toHex().toUpper()); }

// fromHex skips characters that are not hex digits, so a mistyped constant gives fewer bytes
// rather than an error.
Bytes bytesOf(const QString& hex) {
  QByteArray raw = QByteArray::fromHex(hex.toLatin1());
  return Bytes(raw.begin(), raw.end());
}

// A .reg line list of bytes: "hex:01,02,...".
std::string regHex(const Bytes& bytes) {
  std::string out = "hex:";
  // Two digits and the NUL need three of the four bytes.
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    if (i) out += ",";
    out += buf;
  }
  return out;
}

// The caller ends each value line with its own CRLF; an empty string gives a key without values.
std::string keySection(const std::string& values) {
  return std::string("[HKEY_LOCAL_MACHINE\\") + kKeyPath + "]\r\n" + values;
}

// The expected response: DES-EDE3-CBC under the key with a zero IV, by OpenSSL.
QString oracleResponse(const Bytes& key24, const Bytes& challenge) {
  // A failed fetch or allocation is not handled here: the chain below stops at the null pointer,
  // and both free functions accept null.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const unsigned char iv[8] = {};
  unsigned char out[16];
  int n = 0, m = 0;
  // Padding is switched off so that the 8-byte challenge gives exactly one 8-byte block. With
  // padding a second block would follow and n + m would be 16.
  bool ok = cipher && ctx && EVP_EncryptInit_ex2(ctx, cipher, key24.data(), iv, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_EncryptUpdate(ctx, out, &n, challenge.data(), static_cast<int>(challenge.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  // This text can never equal a hex response, so a failure here shows up in the caller's
  // comparison.
  if (!ok || n + m != 8) return "oracle failed";
  return hexOf(Bytes(out, out + 8));
}

// The dialog with its controls found by their object names.
struct Dialog {
  // Must stay the first member: members are initialised in the order of declaration, and the
  // pointers below are looked up in dlg. The controls belong to the dialog and die with it.
  CQuilletDlg dlg;
  QLineEdit* challenge;
  QLineEdit* key;
  QLineEdit* response;
  QPushButton* calculate;
  QPushButton* about;

  Dialog()
      : challenge(dlg.findChild<QLineEdit*>("IDC_CHALLENGE")),
        key(dlg.findChild<QLineEdit*>("IDC_ADMIN_KEY")),
        response(dlg.findChild<QLineEdit*>("IDC_RESPONSE")),
        calculate(dlg.findChild<QPushButton*>("IDC_CALCULATE_RESPONSE")),
        about(dlg.findChild<QPushButton*>("IDM_ABOUTBOX")) {}

  // findChild gives null for a name it does not find, so this tells a renamed control from a wrong
  // behaviour before a pointer is used.
  bool complete() const { return challenge && key && response && calculate && about; }

  // Waits until the window is really exposed; tests that depend on focus, key presses or layout
  // call this first.
  bool show() {
    dlg.show();
    return QTest::qWaitForWindowExposed(&dlg);
  }
};

// Binds to `path` and closes without removing it: what a crashed instance leaves behind.
bool makeStaleSocket(const QString& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  QByteArray p = QFile::encodeName(path);
  // The path and its NUL must both fit into sun_path. As addr starts zeroed, the copy below needs
  // no terminator of its own.
  if (static_cast<size_t>(p.size()) >= sizeof addr.sun_path) {
    ::close(fd);
    return false;
  }
  std::memcpy(addr.sun_path, p.constData(), static_cast<size_t>(p.size()));
  // bind creates the socket file and fails if the path already exists, so the path must be free.
  // There is no listen, and closing the descriptor leaves the file, so later connections to it are
  // refused.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok && QFileInfo::exists(path);
}

// Three different 8-byte DES keys in a row, so that mixing up or repeating a part would show in
// the response.
const Bytes kKey = bytesOf("0123456789ABCDEFFEDCBA987654321089ABCDEF01234567");
const Bytes kChallenge = bytesOf("1122334455667788");

}  // namespace

// Qt Test runs the private slots in the order of declaration: initTestCase() once at the start,
// init() and cleanup() around every test and every data row. The tests share the temporary folder,
// the hive file in it and s_warnings. A Dialog reads the hive while it is constructed, so a test
// that needs another hive writes it before creating one.
class QuilletTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();

  void errorMessagesInOrder_data();
  void errorMessagesInOrder();
  void failedCheckChangesNothing();
  void typedAndPastedTextIsUpperCase();
  void editLimitsAndReadOnlyResponse();
  void keyFieldShowsAllDigits();
  void prefillFromRegistry_data();
  void prefillFromRegistry();
  void prefillFromDropIn();
  void equalKeysGiveSingleDes();
  void knownResponseTwiceWithCaretAtEnd();
  void enterAndEscapeEndTheDialog();
  void aboutBox();
  void secondInstanceRaisesTheFirst();
  void staleSocketIsReplaced();
  void secondStartOfTheProgramExits();
  void screenshot();

 private:
  bool writeMachineHive(const std::string& body) { return kovratest::writeHiveBody(hive_.toStdString(), body); }
  // Where the tests expect the instance socket: under the folder that TMPDIR names, which
  // initTestCase() sets to tmp_.
  QString socketPath() const { return QDir(tmp_->path()).filePath(CQuilletApp::InstanceName()); }

  // Removes the folder, with the hive and any socket left in it, when the test object is
  // destroyed.
  std::unique_ptr<QTemporaryDir> tmp_;
  QString hive_;
};

void QuilletTest::initTestCase() {
  tmp_ = std::make_unique<QTemporaryDir>();
  QVERIFY(tmp_->isValid());
  // The instance socket lives in the temporary folder: a private one per test process.
  qputenv("TMPDIR", QFile::encodeName(tmp_->path()));
  // Shows that Qt has taken up the new TMPDIR. Otherwise the socket would land in the common
  // temporary folder, where a running Quillet of the same user could answer the tests.
  QCOMPARE(QDir::tempPath(), QDir(tmp_->path()).canonicalPath());
  hive_ = QDir(tmp_->path()).filePath("machine.reg");
  // Set in the process environment, so the programs started by secondStartOfTheProgramExits()
  // inherit it as well.
  qputenv("KOVRA_MACHINE_HIVE", QFile::encodeName(hive_));
  quillet::setWarningBox(recordWarning);
}

// The hive is written anew each time because some tests replace it. Unless a test does so, its
// dialog starts with kKey in the key field.
void QuilletTest::init() {
  s_warnings.clear();
  QVERIFY(writeMachineHive(keySection("\"AdminKey\"=" + regHex(kKey) + "\r\n")));
}

void QuilletTest::cleanup() {
  // No test leaves a modal box behind.
  if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
}

// The rows with several faults fix which one is reported: the challenge before the key when both
// have the same kind of fault, and a wrong length before a bad digit in the same field.
void QuilletTest::errorMessagesInOrder_data() {
  QTest::addColumn<QString>("challenge");
  QTest::addColumn<QString>("key");
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("caption");
  const QString key = hexOf(kKey);
  const QString challenge = hexOf(kChallenge);
  QTest::newRow("empty challenge, empty key") << "" << "" << "Invalid Challenge length." << "Challenge Error";
  QTest::newRow("empty challenge, bad key") << "" << "12G" << "Invalid Challenge length." << "Challenge Error";
  // 15 digits, one short of the 16 that 8 bytes need.
  QTest::newRow("short challenge") << "112233445566778" << key << "Invalid Challenge length." << "Challenge Error";
  QTest::newRow("47-digit key") << challenge << key.left(47) << "Invalid Admin Key length." << "Admin Key Error";
  QTest::newRow("bad lengths of both, bad digits") << "11 2" << "XY" << "Invalid Challenge length." << "Challenge Error";
  // The space counts as a character: the text has 16, passes the length check and fails on its
  // value.
  QTest::newRow("space in challenge") << "11223344 5667788" << key << "Invalid Challenge value." << "Challenge Error";
  QTest::newRow("bad digits in both") << "112233445566778G" << key.left(47) + "G" << "Invalid Challenge value."
                                      << "Challenge Error";
  // Replaces the digit at index 20 and keeps the length at 48, so that the value check is the one
  // to fail.
  QTest::newRow("bad key digit") << challenge << key.left(20) + "G" + key.mid(21) << "Invalid Admin Key value."
                                 << "Admin Key Error";
}

void QuilletTest::errorMessagesInOrder() {
  QFETCH(QString, challenge);
  QFETCH(QString, key);
  QFETCH(QString, text);
  QFETCH(QString, caption);
  Dialog d;
  QVERIFY(d.complete());
  d.challenge->setText(challenge);
  d.key->setText(key);
  d.calculate->click();
  // Exactly one warning: the checks stop at the first fault even where a row has several.
  QCOMPARE(s_warnings.size(), size_t(1));
  QCOMPARE(s_warnings[0].first, text);
  QCOMPARE(s_warnings[0].second, caption);
  QCOMPARE(d.response->text(), QString());
}

void QuilletTest::failedCheckChangesNothing() {
  Dialog d;
  d.challenge->setText(hexOf(kChallenge));
  d.calculate->click();
  QVERIFY(s_warnings.empty());
  const QString first = d.response->text();
  QCOMPARE(first, oracleResponse(kKey, kChallenge));
  // 14 digits, a space and a digit make 16 characters, so the length is right and the value is
  // wrong.
  d.challenge->setText("11223344556677 8");
  d.calculate->click();
  QCOMPARE(s_warnings.size(), size_t(1));
  // The earlier response stays although it no longer belongs to the challenge on show.
  QCOMPARE(d.response->text(), first);
  QCOMPARE(d.challenge->text(), QString("11223344556677 8"));
  QCOMPARE(d.key->text(), hexOf(kKey));
}

void QuilletTest::typedAndPastedTextIsUpperCase() {
  Dialog d;
  QVERIFY(d.show());
  const Bytes key = bytesOf("a1b2c3d4e5f60718293a4b5c6d7e8f90abcdefabcdef0123");
  const Bytes challenge = bytesOf("deadbeefcafe0042");

  // Typed.
  d.challenge->setFocus();
  QTest::keyClicks(d.challenge, "deadbeefcafe0042");
  QCOMPARE(d.challenge->text(), QString("DEADBEEFCAFE0042"));

  // Pasted, over the prefilled key.
  QApplication::clipboard()->setText("a1b2c3d4e5f60718293a4b5c6d7e8f90abcdefabcdef0123");
  d.key->setFocus();
  // The prefilled key already takes up all 48 places. Without the selection the pasted text would
  // find no room.
  d.key->selectAll();
  QTest::keySequence(d.key, QKeySequence::Paste);
  QCOMPARE(d.key->text(), QString("A1B2C3D4E5F60718293A4B5C6D7E8F90ABCDEFABCDEF0123"));

  d.calculate->click();
  QVERIFY(s_warnings.empty());
  QCOMPARE(d.response->text(), oracleResponse(key, challenge));

  // Pasted into the middle of a typed text.
  d.challenge->clear();
  QTest::keyClicks(d.challenge, "00");
  QApplication::clipboard()->setText("ab");
  // With the caret between the two zeros, pasting "ab" must give "0AB0": upper case, and inserted
  // rather than appended.
  d.challenge->setCursorPosition(1);
  d.challenge->paste();
  QCOMPARE(d.challenge->text(), QString("0AB0"));
}

void QuilletTest::editLimitsAndReadOnlyResponse() {
  Dialog d;
  QCOMPARE(d.challenge->maxLength(), 16);
  QCOMPARE(d.key->maxLength(), 48);
  QCOMPARE(d.response->maxLength(), 16);
  QVERIFY(d.response->isReadOnly());
  QVERIFY(!d.challenge->isReadOnly());
  QVERIFY(!d.key->isReadOnly());
  QCOMPARE(d.challenge->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
  QVERIFY(d.show());
  // 20 digits are typed and the last four must be dropped. Below, 60 pasted characters are cut to
  // 48 in the same way.
  QTest::keyClicks(d.challenge, "00112233445566778899");
  QCOMPARE(d.challenge->text(), QString("0011223344556677"));
  QApplication::clipboard()->setText(QString(60, QChar('b')));
  d.key->selectAll();
  d.key->paste();
  QCOMPARE(d.key->text(), QString(48, QChar('B')));
  QTest::keyClicks(d.response, "12");
  QCOMPARE(d.response->text(), QString());
  QCOMPARE(d.dlg.windowTitle(), QString("Quillet"));
  QVERIFY(d.dlg.width() >= 412);  // wider where the key needs it
  QCOMPARE(d.dlg.height(), 323);
  // Equal minimum and maximum sizes mean that the user cannot resize the dialog.
  QCOMPARE(d.dlg.minimumSize(), d.dlg.maximumSize());
  // Opening the dialog puts the focus here. The key clicks sent to the response and the paste into
  // the key go straight to those widgets and do not move it.
  QCOMPARE(QApplication::focusWidget(), d.challenge);
  QCOMPARE(d.calculate->text(), QString("Calculate &Response"));
  QCOMPARE(d.about->text(), QString("&About Quillet..."));
  for (const char* name : {"Challenge", "Admin Key", "Response"}) {
    bool found = false;
    for (QLabel* label : d.dlg.findChildren<QLabel*>()) found = found || label->text() == name;
    QVERIFY2(found, name);
  }
}

// The 48 digits of the key fit its field in the dialog's font: the caret's place before the first digit
// and after the last lie inside the field and are the text's whole width apart, so nothing scrolls away.
void QuilletTest::keyFieldShowsAllDigits() {
  Dialog d;
  QVERIFY(d.complete());
  QVERIFY(d.show());
  const QString text = d.key->text();
  QCOMPARE(text.size(), 48);
  const QFontMetrics metrics(d.key->font());
  const int textWidth = metrics.horizontalAdvance(text);
  // Necessary but not enough, since the frame and margins take some of the width too; the caret
  // positions below settle it.
  QVERIFY2(d.key->width() > textWidth, qPrintable(QString("field %1, digits %2").arg(d.key->width()).arg(textWidth)));
  // Moving the caret scrolls a line edit when needed, so each rectangle is read after its own
  // move. If the text did scroll, both carets would still lie in the field, but less than
  // textWidth apart.
  auto caretAt = [&](int position) {
    d.key->setCursorPosition(position);
    return d.key->inputMethodQuery(Qt::ImCursorRectangle).toRect();
  };
  const QRect end = caretAt(48);
  const QRect start = caretAt(0);
  QVERIFY(d.key->rect().contains(start.center()));
  QVERIFY(d.key->rect().contains(end.center()));
  QCOMPARE(end.left() - start.left(), textWidth);
  // The three fields stay one column, inside the dialog.
  QCOMPARE(d.challenge->geometry().left(), d.key->geometry().left());
  QCOMPARE(d.response->width(), d.key->width());
  QVERIFY(d.dlg.rect().contains(d.key->geometry()));
  QVERIFY(d.dlg.rect().contains(d.calculate->geometry()));
}

// Each row is a whole hive body and the key text expected from it. A missing value or key and an
// empty hive all lead to 48 zeros.
void QuilletTest::prefillFromRegistry_data() {
  QTest::addColumn<QString>("body");
  QTest::addColumn<QString>("expected");
  const QString zeros(48, QChar('0'));
  const Bytes k16(kKey.begin(), kKey.begin() + 16);
  Bytes k25 = kKey;
  k25.push_back(0x99);
  auto section = [](const std::string& values) { return QString::fromStdString(keySection(values)); };
  QTest::newRow("24 bytes") << section("\"AdminKey\"=" + regHex(kKey) + "\r\n") << hexOf(kKey);
  // A short value fills the field from the left: 16 bytes give 32 digits, followed by 16 zeros.
  QTest::newRow("16 bytes") << section("\"AdminKey\"=" + regHex(k16) + "\r\n") << hexOf(k16) + QString(16, QChar('0'));
  // One byte too many is not cut to 24: the whole value is dropped and the field shows zeros.
  QTest::newRow("25 bytes") << section("\"AdminKey\"=" + regHex(k25) + "\r\n") << zeros;
  QTest::newRow("name in other case") << section("\"adminkey\"=" + regHex(kKey) + "\r\n") << hexOf(kKey);
  QTest::newRow("no value") << section("\"Other\"=" + regHex(kKey) + "\r\n") << zeros;
  QTest::newRow("no key") << QString("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane]\r\n") << zeros;
  QTest::newRow("empty hive") << QString() << zeros;
  // The type is not checked: a DWORD delivers its four bytes, little-endian.
  QTest::newRow("dword") << section("\"AdminKey\"=dword:0a0b0c0d\r\n") << QString("0D0C0B0A") + QString(40, QChar('0'));
}

void QuilletTest::prefillFromRegistry() {
  QFETCH(QString, body);
  QFETCH(QString, expected);
  QVERIFY(writeMachineHive(body.toStdString()));
  Dialog d;
  QCOMPARE(d.key->text(), expected);
  QCOMPARE(d.challenge->text(), QString());
  QCOMPARE(d.response->text(), QString());
  // Even a missing or oversized value is passed over without a warning.
  QVERIFY(s_warnings.empty());
}

void QuilletTest::prefillFromDropIn() {
  // The key kept in a drop-in of machine.d/ beside the hive, as the README tells administrators.
  QVERIFY(writeMachineHive(keySection("\"Other\"=dword:00000001\r\n")));
  const QString folder = QDir(tmp_->path()).filePath("machine.d");
  QVERIFY(QDir().mkpath(folder));
  const std::string dropIn = QDir(folder).filePath("quillet.reg").toStdString();
  // The main hive written above has the key section without AdminKey, so the digits checked below
  // can come from this file alone.
  QVERIFY(kovratest::writeHiveBody(dropIn, keySection("\"AdminKey\"=" + regHex(kKey) + "\r\n")));
  // Fixes the mode at owner read and write, whatever the umask or the helper gave the file.
  QCOMPARE(::chmod(dropIn.c_str(), 0600), 0);
  {
    Dialog d;
    QCOMPARE(d.key->text(), hexOf(kKey));
  }
  // init() rewrites the main hive but not machine.d, so the drop-in has to go before the next
  // tests.
  QVERIFY(QFile::remove(QString::fromStdString(dropIn)));
}

void QuilletTest::equalKeysGiveSingleDes() {
  // DES known answer: key 133457799BBCDFF1, plain text 0123456789ABCDEF.
  Dialog d;
  // With three equal keys, encrypt, decrypt, encrypt comes down to a single DES encryption, and
  // with a zero IV one CBC block equals the plain block cipher. The published value thus checks
  // the dialog without the help of oracleResponse().
  d.key->setText("133457799BBCDFF1133457799BBCDFF1133457799BBCDFF1");
  d.challenge->setText("0123456789ABCDEF");
  d.calculate->click();
  QVERIFY(s_warnings.empty());
  QCOMPARE(d.response->text(), QString("85E813540F0AB405"));
}

void QuilletTest::knownResponseTwiceWithCaretAtEnd() {
  Dialog d;
  QVERIFY(d.show());
  QCOMPARE(d.key->text(), hexOf(kKey));  // prefilled
  QTest::keyClicks(d.challenge, "1122334455667788");
  const QString expected = oracleResponse(kKey, kChallenge);
  for (int round = 0; round < 2; ++round) {
    d.response->setFocus();
    // In the second round this selects the 16 digits of the first, so the checks below show that a
    // new calculation clears the selection and puts the caret at the end.
    d.response->selectAll();
    d.calculate->click();
    QVERIFY(s_warnings.empty());
    QCOMPARE(d.response->text(), expected);
    QCOMPARE(d.response->cursorPosition(), 16);
    QVERIFY(!d.response->hasSelectedText());
  }
  // The fields keep their texts.
  QCOMPARE(d.challenge->text(), hexOf(kChallenge));
  QCOMPARE(d.key->text(), hexOf(kKey));
}

void QuilletTest::enterAndEscapeEndTheDialog() {
  {
    Dialog d;
    QVERIFY(d.show());
    QTest::keyClicks(d.challenge, "1122334455667788");
    QTest::keyClick(d.challenge, Qt::Key_Return);
    QVERIFY(!d.dlg.isVisible());
    QCOMPARE(d.dlg.result(), int(QDialog::Accepted));
    // Enter in an edit field closes the dialog as accepted without calculating, although the
    // challenge and key are complete.
    QCOMPARE(d.response->text(), QString());
  }
  {
    Dialog d;
    QVERIFY(d.show());
    QTest::keyClick(d.key, Qt::Key_Escape);
    QVERIFY(!d.dlg.isVisible());
    QCOMPARE(d.dlg.result(), int(QDialog::Rejected));
  }
  {
    // Enter on the focused button presses it and the dialog stays.
    Dialog d;
    QVERIFY(d.show());
    d.challenge->setText(hexOf(kChallenge));
    d.calculate->setFocus();
    QTest::keyClick(d.calculate, Qt::Key_Return);
    QVERIFY(d.dlg.isVisible());
    QCOMPARE(d.response->text(), oracleResponse(kKey, kChallenge));
  }
}

// The click on the About button does not return while the box is open, so a timer started
// beforehand has to inspect and close the box from inside its event loop.
void QuilletTest::aboutBox() {
  Dialog d;
  QVERIFY(d.show());
  QString title, texts;
  bool hadIcon = false, seen = false;
  QTimer poll;
  connect(&poll, &QTimer::timeout, this, [&] {
    auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
    // The timer may fire before the box is up; it then tries again 20 ms later.
    if (!about || !about->isVisible()) return;
    // Stopped first, so the box is inspected once even if events are processed further down.
    poll.stop();
    seen = true;
    title = about->windowTitle();
    for (QLabel* label : about->findChildren<QLabel*>()) {
      if (!label->pixmap().isNull()) hadIcon = true;
      // The newline marks the end of each label, so the version check below would not accept
      // "Version 1.0.1".
      texts += label->text() + "\n";
    }
    QDir().mkpath(QUILLET_SCREENSHOT_DIR);
    about->grab().save(QString(QUILLET_SCREENSHOT_DIR) + "/quillet-about.png");
    auto* ok = about->findChild<QPushButton*>("IDOK");
    // The box must be closed either way: left open, it would keep the click below from returning.
    if (ok) ok->click(); else about->reject();
  });
  poll.start(20);
  d.about->click();  // modal: returns when the box is closed
  // Tells a box that never appeared from one with the wrong contents.
  QVERIFY(seen);
  QCOMPARE(title, QString("About Quillet"));
  QVERIFY2(texts.contains("Quillet, Version 1.0\n"), qPrintable(texts));
  QVERIFY2(texts.contains("Copyright"), qPrintable(texts));
  QVERIFY(hadIcon);
  QVERIFY(d.dlg.isVisible());
}

void QuilletTest::secondInstanceRaisesTheFirst() {
  QVERIFY(!CQuilletApp::ActivatePreviousInstance());  // nobody runs yet
  Dialog d;
  QVERIFY(d.show());
  d.dlg.showMinimized();
  QTRY_VERIFY(d.dlg.isMinimized());
  // Declared after the dialog and so destroyed before it, while the window passed to
  // ListenForLaterInstances() still exists.
  CQuilletApp first;
  QVERIFY(first.ListenForLaterInstances(&d.dlg));
  QCOMPARE(CQuilletApp::InstanceName(), QString("Quillet-%1").arg(getuid()));
  QVERIFY(QFileInfo::exists(socketPath()));
  // Owner only.
  struct stat st{};
  QCOMPARE(::stat(QFile::encodeName(socketPath()).constData(), &st), 0);
  // No permission bit for the group or for others may be set on the socket.
  QCOMPARE(st.st_mode & 0077, mode_t(0));

  QVERIFY(CQuilletApp::ActivatePreviousInstance());
  // The listener lives in this same process, so the window comes back only once the event loop has
  // run; QTRY_VERIFY runs it while waiting.
  QTRY_VERIFY(!d.dlg.isMinimized());
  QVERIFY(d.dlg.isVisible());

  first.StopListening();
  // Once listening has stopped, a new start must again find nobody and take itself for the first.
  QVERIFY(!CQuilletApp::ActivatePreviousInstance());
}

void QuilletTest::staleSocketIsReplaced() {
  QVERIFY(makeStaleSocket(socketPath()));
  // The file alone must not count as a running instance, since nothing accepts connections on it.
  QVERIFY(!CQuilletApp::ActivatePreviousInstance());
  Dialog d;
  CQuilletApp first;
  // A plain bind would fail on the file left behind, so success here means that it was replaced.
  QVERIFY(first.ListenForLaterInstances(&d.dlg));
  QVERIFY(CQuilletApp::ActivatePreviousInstance());
  // This dialog was never shown, so the request from a later start also has to make a hidden
  // window visible.
  QTRY_VERIFY(d.dlg.isVisible());
}

void QuilletTest::secondStartOfTheProgramExits() {
  QVERIFY(makeStaleSocket(socketPath()));  // a crashed earlier run
  // Carries over the TMPDIR and hive set by initTestCase(), so both runs and this test meet at the
  // same socket.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  QProcess firstRun;
  firstRun.setProcessEnvironment(env);
  firstRun.setProcessChannelMode(QProcess::ForwardedChannels);
  firstRun.start(QUILLET_EXE, {});
  QVERIFY(firstRun.waitForStarted());
  // The first run claims the name; the test's own probe brings it forward, which does no harm.
  QTRY_VERIFY_WITH_TIMEOUT(CQuilletApp::ActivatePreviousInstance(), 20000);

  QProcess secondRun;
  secondRun.setProcessEnvironment(env);
  secondRun.setProcessChannelMode(QProcess::ForwardedChannels);
  secondRun.start(QUILLET_EXE, {});
  // The second run has to end by itself, with status 0, while the first goes on running.
  QVERIFY(secondRun.waitForFinished(20000));
  QCOMPARE(secondRun.exitStatus(), QProcess::NormalExit);
  QCOMPARE(secondRun.exitCode(), 0);
  QCOMPARE(firstRun.state(), QProcess::Running);

  // terminate() sends SIGTERM on Unix. How the first run ends is left unchecked; it just has to be
  // gone before the test returns.
  firstRun.terminate();
  QVERIFY(firstRun.waitForFinished(20000));
}

void QuilletTest::screenshot() {
  Dialog d;
  QVERIFY(d.show());
  QTest::keyClicks(d.challenge, "1122334455667788");
  d.calculate->click();
  QCOMPARE(d.response->text(), oracleResponse(kKey, kChallenge));
  QVERIFY(QDir().mkpath(QUILLET_SCREENSHOT_DIR));
  const QString path = QString(QUILLET_SCREENSHOT_DIR) + "/quillet.png";
  QPixmap shot = d.dlg.grab();
  // The picture must cover the whole dialog. The sizes agree at a device pixel ratio of 1, as
  // pixmaps count device pixels.
  QCOMPARE(shot.size(), d.dlg.size());
  QVERIFY(shot.save(path));
  qInfo("screenshot: %s", qPrintable(path));
}

// Supplies main() with a QApplication. The moc output is included below because the Q_OBJECT class
// is declared in a source file and not in a header.
QTEST_MAIN(QuilletTest)
#include "quillet_test.moc"
