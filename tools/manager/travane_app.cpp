// Travane's application object.
#include "travane_app.h"

#include <QApplication>
#include <QPixmap>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>

#include "resource.h"
#include "scarddlg.h"
#include "travane_dlg.h"

namespace {
// Reads the command line, shows the main dialog and, when a reader and a picture file are named,
// drives that dialog without a user. Run stores the two options in members, InitInstance acts on
// them, and the result travels back to Run through m_exitCode. The unattended steps run in a timer
// callback inside the dialog's own event loop, so connecting, reporting and closing all happen
// while exec is still on the stack.
constexpr int kUnattendedTimeoutMs = 10000;

void describeItem(QString& out, QTreeWidgetItem* item, int level) {
  out += QString(level * 2, ' ') + item->text(0) + "\n";
  for (int i = 0; i < item->childCount(); ++i) describeItem(out, item->child(i), level + 1);
}
}  // namespace

QString CTravaneApp::DescribeWindow(CTravaneDlg& dlg) {
  QString out;
  for (int i = 0; i < dlg.tree()->topLevelItemCount(); ++i) describeItem(out, dlg.tree()->topLevelItem(i), 0);
  for (int id : {IDC_STATUS_MINIDRIVER, IDC_STATUS_CAPABILITIES, IDC_STATUS_FREE_SPACE, IDC_STATUS_LOGIN})
    out += dlg.statusText(id) + "\n";
  return out;
}

int CTravaneApp::Run(int& argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(kTravaneTitle);
  const QStringList args = QApplication::arguments();
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == "--select" && i + 1 < args.size()) {
      m_select = args[++i];
    } else if (args[i] == "--screenshot" && i + 1 < args.size()) {
      m_screenshot = args[++i];
    } else {
      std::fprintf(stderr, "usage: travane [--select READER --screenshot FILE]\n");
      return 2;
    }
  }
  // Both empty or both set passes, so InitInstance needs to test only m_select.
  if (m_select.isEmpty() != m_screenshot.isEmpty()) {
    std::fprintf(stderr, "travane: --select and --screenshot go together\n");
    return 2;
  }
  InitInstance();
  return m_exitCode;
}

bool CTravaneApp::InitInstance() {
  CTravaneDlg dlg;
  if (m_select.isEmpty()) {
    dlg.exec();
    return false;
  }
  const QByteArray reader = m_select.toLocal8Bit();
  scarddlg::setAutoSelect(reader.constData(), kUnattendedTimeoutMs);
  // The zero delay queues this until exec runs the event loop; dlg outlives it because exec
  // returns first.
  QTimer::singleShot(0, &dlg, [this, &dlg] {
    dlg.OnConnect();
    if (!dlg.lastRefusal().isEmpty())
      std::fprintf(stderr, "travane: %s\n", dlg.lastRefusal().constData());
    const bool connected = dlg.host().card != 0 && dlg.cardData().dwVersion != 0;
    std::fputs(DescribeWindow(dlg).toLocal8Bit().constData(), stdout);
    const QPixmap shot = dlg.grab();
    if (shot.save(m_screenshot, "PNG"))
      std::printf("screenshot: %s\n", m_screenshot.toLocal8Bit().constData());
    else
      std::fprintf(stderr, "travane: cannot write %s\n", m_screenshot.toLocal8Bit().constData());
    std::fflush(stdout);
    m_exitCode = connected ? 0 : 1;
    dlg.OnCancel();
  });
  dlg.exec();
  // Withdraws the automatic choice while the bytes of `reader` are still alive.
  scarddlg::setAutoSelect(nullptr, 0);
  return false;
}
