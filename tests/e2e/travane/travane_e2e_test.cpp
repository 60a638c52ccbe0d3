// Travane through a real pcscd: the selection dialog lists kovra-vcard's readers, the host connects,
// reads the ATR and the card database, loads the registered module and builds the tree; pulling the
// card (SIGUSR1 to the card) resets the window, putting it back (SIGUSR2) lets Connect work again.
#include <QApplication>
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

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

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

std::string hiveBody() {
  std::string body = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Kovra Token]\r\n"
                     "\"ATR\"=hex:3b,d5,18,00,81,31,fe,7d,9d,ab,46,39,d6,61\r\n"
                     "\"ATRMask\"=hex:ff,ff,ff,ff,ff,ff,ff,ff,ff,ff,ff,ff,ff,ff\r\n";
  return body + kovratest::regString("80000001", FAKEMD_PATH) + "\r\n";
}

int cardPid(const char* slot) {
  const char* pid = std::getenv(slot);
  return pid ? std::atoi(pid) : 0;
}

int s_boxes = 0;
travane::BoxAnswer countBox(QWidget*, const QString&, const QString&, travane::BoxIcon, travane::BoxButtons) {
  ++s_boxes;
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
}  // namespace

class TravaneE2eTest : public QObject {
  Q_OBJECT
  std::unique_ptr<kovratest::TempFolder> m_dir;
  std::unique_ptr<kovratest::ScopedMachineHive> m_hive;

 private slots:
  void initTestCase() {
    m_dir = std::make_unique<kovratest::TempFolder>("travane-e2e");
    m_hive = std::make_unique<kovratest::ScopedMachineHive>(m_dir->file("machine.reg"), hiveBody());
    QVERIFY(m_hive->ok());
    QVERIFY(chdir(m_dir->path().c_str()) == 0);
    travane::setUiSeam(&kDouble);
  }
  void init() {
    fakemd::reset();
    s_boxes = 0;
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
    // kovra1's token has ATR 4, which no card entry names: "Unknown card", never accepted.
    CTravaneDlg dlg;
    bool sawUnknown = false;
    auto* timer = new QTimer(&dlg);
    timer->setInterval(50);
    QObject::connect(timer, &QTimer::timeout, [&sawUnknown] {
      QWidget* modal = QApplication::activeModalWidget();
      if (modal == nullptr || modal->objectName() != "SelectCardDialog") return;
      auto* list = modal->findChild<QListWidget*>("readerList");
      for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->text().startsWith(kKovra1) && list->item(i)->text().contains("Unknown card")) sawUnknown = true;
    });
    timer->start();
    connectTo(dlg, kKovra1, 2500);
    timer->stop();
    QVERIFY(sawUnknown);
    QCOMPARE(dlg.cardData().dwVersion, DWORD{0});
    QCOMPARE(fakemd::log().contextsAcquired, 0);
  }

  void cardPulledAndBack() {
    const int pid = cardPid("KOVRA_VCARD_PID_KOVRA0");
    QVERIFY(pid > 0);
    CTravaneDlg dlg;
    connectTo(dlg, kKovra0);
    QVERIFY(dlg.cardData().dwVersion != 0);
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
};

QTEST_MAIN(TravaneE2eTest)
#include "travane_e2e_test.moc"
