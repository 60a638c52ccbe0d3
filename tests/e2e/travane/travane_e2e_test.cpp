// Travane through a real pcscd: the selection dialog lists kovra-vcard's readers, the host connects,
// reads the ATR and the card database, loads the registered module and builds the tree; pulling the
// card (SIGUSR1 to the card) resets the window, putting it back (SIGUSR2) lets Connect work again.
// The first rows run the fake minidriver registered for the token's ATR; the kovramd rows register
// the real libkovramd.so instead (a hive of their own, with the module's temporary folder).
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "cardmod_fixtures.h"
#include "fakemd_state.h"
#include "fixture.h"
#include "platform/module.h"
#include "resource.h"
#include "scarddlg.h"
#include "scoped_hive.h"
#include "travane_dlg.h"
#include "ui_seam.h"

namespace {
const char* const kKovra0 = "Kovra VPCD 00 00";
const char* const kKovra1 = "Kovra VPCD 00 01";
const char* const kCardKey = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\";
const char* const kAtr2 = "\"ATR\"=hex:3b,d5,18,00,81,31,fe,7d,9d,ab,46,39,d6,61\r\n";
// kovra1's token (--atr-hex in CMakeLists.txt): a T=1 ATR the module does not know.
const char* const kForeignAtr = "\"ATR\"=hex:3b,d5,18,00,81,31,fe,7d,4b,52,56,41,31,c1\r\n";
const char* const kMask14 = "\"ATRMask\"=hex:ff,ff,ff,ff,ff,ff,ff,ff,ff,ff,ff,ff,ff,ff\r\n";

std::string hiveBody() {
  std::string body = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Kovra Token]\r\n"
                     "\"ATR\"=hex:3b,d5,18,00,81,31,fe,7d,9d,ab,46,39,d6,61\r\n"
                     "\"ATRMask\"=hex:ff,ff,ff,ff,ff,ff,ff,ff,ff,ff,ff,ff,ff,ff\r\n";
  return body + kovratest::regString("80000001", FAKEMD_PATH) + "\r\n";
}

// libkovramd.so for the token ("Kovra Token") and for kovra1's foreign ATR ("Foreign Token"), and
// the module's temporary folder.
std::string kovramdHiveBody(const std::string& tempDir) {
  return std::string(kCardKey) + "Kovra Token]\r\n" + kAtr2 + kMask14 + kovratest::regString("80000001", KOVRAMD_PATH) +
         "\r\n" + kCardKey + "Foreign Token]\r\n" + kForeignAtr + kMask14 +
         kovratest::regString("80000001", KOVRAMD_PATH) +
         "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvanta\\Authentication\\Nexo\\General]\r\n" +
         kovratest::regString("TempDir", tempDir) + "\r\n";
}

// The tree as the unattended run prints it: one text a line, two blanks a level.
void dumpTree(const QTreeWidgetItem* item, int depth, QStringList& out) {
  out << QString(2 * depth, ' ') + item->text(0);
  for (int i = 0; i < item->childCount(); ++i) dumpTree(item->child(i), depth + 1, out);
}
QStringList treeLines(CTravaneDlg& dlg) {
  QStringList out;
  if (dlg.cardItem() != nullptr) dumpTree(dlg.cardItem(), 0, out);
  for (int id : {IDC_STATUS_MINIDRIVER, IDC_STATUS_CAPABILITIES, IDC_STATUS_FREE_SPACE, IDC_STATUS_LOGIN})
    out << dlg.statusText(id);
  return out;
}

// The child of `item` whose text is `name` or starts with `name` and a blank; null if none.
QTreeWidgetItem* childNamed(QTreeWidgetItem* item, const QString& name) {
  for (int i = 0; i < item->childCount(); ++i) {
    const QString text = item->child(i)->text(0);
    if (text == name || text.startsWith(name + ' ')) return item->child(i);
  }
  return nullptr;
}

// cardcf of the root as the module reads it: the status and the bytes.
std::pair<DWORD, QByteArray> readCardcf(CARD_DATA& cd) {
  PBYTE data = nullptr;
  DWORD size = 0;
  char name[] = "cardcf";
  const DWORD rc = cd.pfnCardReadFile(&cd, nullptr, name, 0, &data, &size);
  QByteArray bytes;
  if (rc == 0) bytes = QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size));
  if (data != nullptr) cd.pfnCspFree(data);
  return {rc, bytes};
}

int cardPid(const char* slot) {
  const char* pid = std::getenv(slot);
  return pid ? std::atoi(pid) : 0;
}

int s_boxes = 0;
QString s_lastBox;
travane::BoxAnswer countBox(QWidget*, const QString&, const QString& text, travane::BoxIcon, travane::BoxButtons) {
  ++s_boxes;
  s_lastBox = text;
  return travane::BoxAnswer::Ok;
}
QString noFile(QWidget*, const QString&, const QString&) { return QString(); }
void noCursor() {}
const travane::UiSeam kDouble = {countBox, noFile, noFile, noCursor, noCursor};

void connectTo(CTravaneDlg& dlg, const char* reader, int timeoutMs = 5000) {
  scarddlg::setAutoSelect(reader, timeoutMs);
  dlg.OnConnect();
  scarddlg::setAutoSelect(nullptr, 0);
}

// connectTo, noting the last text the selection dialog showed for `reader`'s row.
QString connectWatchingRow(CTravaneDlg& dlg, const char* reader, int timeoutMs) {
  QString row;
  QTimer timer;
  timer.setInterval(50);
  QObject::connect(&timer, &QTimer::timeout, [&row, reader] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || modal->objectName() != "SelectCardDialog") return;
    auto* list = modal->findChild<QListWidget*>("readerList");
    for (int i = 0; i < list->count(); ++i)
      if (list->item(i)->text().startsWith(reader)) row = list->item(i)->text();
  });
  timer.start();
  connectTo(dlg, reader, timeoutMs);
  return row;
}
}  // namespace

class TravaneE2eTest : public QObject {
  Q_OBJECT
  std::unique_ptr<kovratest::TempFolder> m_dir;
  std::unique_ptr<kovratest::ScopedMachineHive> m_hive;

  // The kovramd rows' hive, with a temporary folder of this run.
  std::unique_ptr<kovratest::ScopedMachineHive> kovramdHive() {
    const std::string temp = m_dir->file("kovramd-temp");
    std::filesystem::create_directories(temp);
    return std::make_unique<kovratest::ScopedMachineHive>(m_dir->file("kovramd.reg"), kovramdHiveBody(temp));
  }

  // The tree of a token without containers: the module's default 16 empty containers, the user and
  // administrator PINs of "PIN List", free space unknown, nobody logged in.
  static QStringList kovramdTreeLines() {
    QStringList lines = {"Kovra VPCD 00 00 (Kovra Token)", "  root", "  Containers"};
    for (int i = 0; i < 16; ++i)
      lines << QString("    %1(Signature Key: Empty, Exchange Key: Empty)")
                   .arg(QString("Container #%1").arg(i), -20);
    lines << "  PINs"
          << "    User"
          << "    Admin" << QString("Mini-Driver: ") + KOVRAMD_PATH + "(v7)"
          << "Cert Comp: TRUE | Key Gen: TRUE"
          << "Free Memory: Unknown | Free Containers: ? / ?"
          << "Login: No";
    return lines;
  }

  // Refresh rebuilds the same tree and texts; G is refused without an administrator login ("Update GUID
  // Info") and cardcf is left as it was.
  void refreshAndGuidKeepState(CTravaneDlg& dlg) {
    const QStringList before = treeLines(dlg);
    dlg.OnRefresh();
    QCOMPARE(treeLines(dlg), before);
    QCOMPARE(s_boxes, 0);
    const auto cardcf = readCardcf(dlg.cardData());
    QVERIFY(dlg.OnTreeKeyDown(Qt::Key_G));
    QCOMPARE(s_boxes, 1);
    QVERIFY2(s_lastBox.endsWith("(0x8010006A)\nUpdate GUID Info"), qPrintable(s_lastBox));
    QCOMPARE(readCardcf(dlg.cardData()), cardcf);
    QCOMPARE(treeLines(dlg), before);
  }

 private slots:
  void initTestCase() {
    m_dir = std::make_unique<kovratest::TempFolder>("travane-e2e");
    m_hive = std::make_unique<kovratest::ScopedMachineHive>(m_dir->file("machine.reg"), hiveBody());
    QVERIFY(m_hive->ok());
    QVERIFY(chdir(m_dir->path().c_str()) == 0);
    QVERIFY(QDir().mkpath(TRAVANE_SCREENSHOT_DIR));  // a fresh build has no screenshots yet
    travane::setUiSeam(&kDouble);
  }
  void init() {
    fakemd::reset();
    s_boxes = 0;
    s_lastBox.clear();
  }
  void cleanup() {
    QVERIFY(win::GetModuleHandleA(FAKEMD_PATH) == nullptr);
    QCOMPARE(fakemd::log().contextsAcquired, fakemd::log().contextsDeleted);
  }

  void connectsOnKovra0() {
    CTravaneDlg dlg;
    connectTo(dlg, kKovra0);
    QCOMPARE(dlg.cardItem()->text(0), QString("Kovra VPCD 00 00 (Kovra Token)"));
    QCOMPARE(dlg.statusText(IDC_STATUS_MINIDRIVER), QString("Mini-Driver: ") + FAKEMD_PATH + "(v7)");
    QCOMPARE(dlg.host().atrLength, DWORD{14});
    QCOMPARE(dlg.cardData().cbAtr, DWORD{14});
    QVERIFY(dlg.cardData().hScard != 0 && dlg.cardData().hSCardCtx != 0);
    QCOMPARE(s_boxes, 0);
    dlg.Disconnect();
  }

  void unknownCardIsRefused() {
    // kovra1's token has an ATR no card entry of this hive names: "Unknown card", never accepted.
    CTravaneDlg dlg;
    const QString row = connectWatchingRow(dlg, kKovra1, 2500);
    QVERIFY2(row.contains("Unknown card"), qPrintable(row));
    QCOMPARE(dlg.cardData().dwVersion, DWORD{0});
    QCOMPARE(fakemd::log().contextsAcquired, 0);
  }

  void cardPulledAndBack_data() {
    QTest::addColumn<bool>("kovramd");
    QTest::newRow("fake minidriver") << false;
    QTest::newRow("libkovramd.so") << true;
  }
  void cardPulledAndBack() {
    QFETCH(bool, kovramd);
    std::unique_ptr<kovratest::ScopedMachineHive> hive;
    if (kovramd) hive = kovramdHive();
    const int pid = cardPid("KOVRA_VCARD_PID_KOVRA0");
    QVERIFY(pid > 0);
    CTravaneDlg dlg;
    connectTo(dlg, kKovra0);
    QVERIFY(dlg.cardData().dwVersion != 0);
    QVERIFY(dlg.statusText(IDC_STATUS_MINIDRIVER).contains(kovramd ? KOVRAMD_PATH : FAKEMD_PATH));
    QCOMPARE(kill(pid, SIGUSR1), 0);
    QTRY_VERIFY_WITH_TIMEOUT(dlg.host().card == 0, 10000);
    QCOMPARE(dlg.findChild<QPushButton*>("IDC_CONNECT")->text(), QString("&Connect..."));
    QCOMPARE(dlg.cardItem()->childCount(), 0);
    QCOMPARE(kill(pid, SIGUSR2), 0);
    connectTo(dlg, kKovra0, 10000);
    QVERIFY(dlg.cardData().dwVersion != 0);
    dlg.Disconnect();
  }

  void unattendedProgram() {
    const QString shot = QString(TRAVANE_SCREENSHOT_DIR) + "/travane-e2e-unattended.png";
    QFile::remove(shot);
    QProcess travane;
    travane.setWorkingDirectory(QString::fromStdString(m_dir->path()));
    travane.start(TRAVANE_EXE, {"--select", kKovra0, "--screenshot", shot});
    QVERIFY(travane.waitForFinished(60000));
    const QString out = QString::fromLocal8Bit(travane.readAllStandardOutput());
    QCOMPARE(travane.exitCode(), 0);
    QVERIFY2(out.startsWith("Kovra VPCD 00 00 (Kovra Token)\n  root\n"), qPrintable(out));
    QVERIFY(out.contains("\n  Containers\n"));
    QVERIFY(out.contains("(v7)\n"));
    QVERIFY(out.contains("screenshot: " + shot));
    QImage image(shot);
    QCOMPARE(image.size(), QSize(860, 561));
  }

  // ---- the real libkovramd.so ----

  void kovramdOnFactoryToken() {
    auto hive = kovramdHive();
    QVERIFY(hive->ok());
    CTravaneDlg dlg;
    connectTo(dlg, kKovra0, 10000);
    const QStringList expected = kovramdTreeLines();
    QCOMPARE(treeLines(dlg).mid(0, expected.size()), expected);
    QCOMPARE(dlg.cardData().dwVersion, DWORD{7});
    refreshAndGuidKeepState(dlg);
    if (QTest::currentTestFailed()) return;
    dlg.Disconnect();
    QCOMPARE(dlg.host().card, SCARDHANDLE{0});
  }

  void kovramdOnFilesToken() {
    // kovra0 holds a copy of the card module's `files` fixture (CMakeLists.txt).
    auto hive = kovramdHive();
    QVERIFY(hive->ok());
    CTravaneDlg dlg;
    for (const bool dirList : {false, true}) {
      if (dirList) QVERIFY(kovratest::writeFile(m_dir->file("Travane.ini"), "[CONFIG]\nDirList=dir1|empty1\n"));
      connectTo(dlg, kKovra0, 10000);
      QTreeWidgetItem* root = dlg.cardItem() ? childNamed(dlg.cardItem(), "root") : nullptr;
      QVERIFY(root != nullptr);
      // The root as a host without a login sees it: the protected files (access 5 and 6) are not
      // listed, a UserWriteExecute file (ac2) gives no information, so its name stands alone (-1).
      struct Row {
        const char* name;
        int size;
      };
      const Row rows[] = {{"cardcf", 6}, {"cardapps", 8}, {"ac1", 12},  {"ac2", -1},  {"ac3", 12},
                          {"big", 1500}, {"empty", 0},    {"cardid", 16}, {"mscp", -1}};
      QStringList names;
      for (int i = 0; i < root->childCount(); ++i) names << root->child(i)->text(0).section(' ', 0, 0);
      QStringList expected;
      for (const Row& r : rows) expected << r.name;
      if (dirList) expected << cardmodfx::kFilesDir << cardmodfx::kFilesEmptyDir;
      QCOMPARE(names, expected);
      for (const Row& r : rows) {
        const QString text = childNamed(root, r.name)->text(0);
        if (r.size < 0)
          QCOMPARE(text, QString(r.name));
        else if (std::strcmp(r.name, "cardapps") == 0)
          QCOMPARE(text, "cardapps" + QString(9, ' ') + "(Size: 8 bytes, AC: Everyone Read & User Write)");
        else
          QVERIFY2(text.contains(QString("(Size: %1 bytes, AC: ").arg(r.size)), qPrintable(text));
      }
      QTreeWidgetItem* mscp = childNamed(root, "mscp");
      QCOMPARE(mscp->childCount(), 1);
      QVERIFY(childNamed(mscp, "cmapfile") != nullptr);
      if (!dirList) {
        dlg.Disconnect();
        continue;
      }
      // The directories the settings file names: one holding a file, one empty and childless.
      QTreeWidgetItem* dir = childNamed(root, cardmodfx::kFilesDir);
      QCOMPARE(dir->childCount(), 1);
      QTreeWidgetItem* inner = childNamed(dir, cardmodfx::kFilesDirFile);
      QVERIFY(inner != nullptr);
      QVERIFY2(inner->text(0).contains("(Size: 3 bytes, AC: "), qPrintable(inner->text(0)));
      QCOMPARE(childNamed(root, cardmodfx::kFilesEmptyDir)->childCount(), 0);
      refreshAndGuidKeepState(dlg);
      if (QTest::currentTestFailed()) return;
      dlg.Disconnect();
    }
    std::remove(m_dir->file("Travane.ini").c_str());
  }

  void kovramdRefusesForeignAtr() {
    // kovra1's ATR is registered for libkovramd.so, which does not know it: every version offered is
    // refused, the card is never accepted and nothing stays open.
    auto hive = kovramdHive();
    QVERIFY(hive->ok());
    CTravaneDlg dlg;
    const QString row = connectWatchingRow(dlg, kKovra1, 2500);
    QVERIFY2(row.contains("Foreign Token"), qPrintable(row));
    QCOMPARE(dlg.lastRefusal(), QByteArray("the minidriver ") + KOVRAMD_PATH + " refused interface versions 7 to 3");
    QCOMPARE(dlg.cardData().dwVersion, DWORD{0});
    QCOMPARE(dlg.host().card, SCARDHANDLE{0});
    QCOMPARE(dlg.host().context, SCARDCONTEXT{0});
    QCOMPARE(s_boxes, 0);
  }

  void kovramdUnattendedProgram() {
    auto hive = kovramdHive();
    QVERIFY(hive->ok());
    const QString shot = QString(TRAVANE_SCREENSHOT_DIR) + "/travane-kovramd.png";
    QFile::remove(shot);
    QProcess travane;
    travane.setWorkingDirectory(QString::fromStdString(m_dir->path()));
    travane.start(TRAVANE_EXE, {"--select", kKovra0, "--screenshot", shot});
    QVERIFY(travane.waitForFinished(60000));
    const QString out = QString::fromLocal8Bit(travane.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(travane.readAllStandardError());
    QVERIFY2(travane.exitCode() == 0, qPrintable(out + err));
    QVERIFY2(out.startsWith(kovramdTreeLines().join("\n") + "\n"), qPrintable(out));
    QVERIFY2(out.contains("\nscreenshot: " + shot + "\n"), qPrintable(out));
    QVERIFY2(!err.contains("Sanitizer"), qPrintable(err));
    QCOMPARE(QImage(shot).size(), QSize(860, 561));
  }
};

QTEST_MAIN(TravaneE2eTest)
#include "travane_e2e_test.moc"
