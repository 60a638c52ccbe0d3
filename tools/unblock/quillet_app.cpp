// Quillet's application object and its single-instance socket.
#include "quillet_app.h"

#include <QApplication>
#include <QIcon>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QWidget>

#include <unistd.h>

#include "quillet_dlg.h"
#include "resource.h"

namespace {
// Applied separately to connecting and to writing, so a later start can block for up to about two
// seconds.
constexpr int kConnectTimeoutMs = 1000;
}

// Defaulted here because the header only forward-declares QLocalServer, and unique_ptr needs the
// complete type to delete it.
CQuilletApp::CQuilletApp() = default;
CQuilletApp::~CQuilletApp() = default;

QString CQuilletApp::InstanceName() {
  return QStringLiteral("%1-%2").arg(QLatin1String(kQuilletTitle)).arg(static_cast<qulonglong>(getuid()));
}

// QApplication keeps a reference to argc, so the caller's variable must outlive it.
int CQuilletApp::Run(int& argc, char** argv) {
  QApplication app(argc, argv);
  quilletInitResources();
  QApplication::setApplicationName(kQuilletTitle);
  QApplication::setWindowIcon(QIcon(kIconResource));
  InitInstance();
  return 0;
}

bool CQuilletApp::InitInstance() {
  // Must come before listening, which removes the socket name and would cut a running instance off
  // from later starts.
  if (ActivatePreviousInstance()) return false;
  CQuilletDlg dlg;
  ListenForLaterInstances(&dlg);
  dlg.exec();
  StopListening();
  return false;
}

bool CQuilletApp::ActivatePreviousInstance() {
  QLocalSocket socket;
  socket.connectToServer(InstanceName());
  if (!socket.waitForConnected(kConnectTimeoutMs)) return false;
  // Any connection is the request; the line only makes it readable for a person tracing it.
  socket.write("activate\n");
  // No event loop runs yet in this process, so the wait is what drives the write.
  socket.waitForBytesWritten(kConnectTimeoutMs);
  socket.disconnectFromServer();
  return true;
}

bool CQuilletApp::ListenForLaterInstances(QWidget* mainWindow) {
  StopListening();
  auto server = std::make_unique<QLocalServer>();
  // Has to be set before listen(); it limits the socket to the same user.
  server->setSocketOptions(QLocalServer::UserAccessOption);
  // Nobody answered on the name, so a socket file that is still there belongs to an instance that
  // ended without removing it.
  QLocalServer::removeServer(InstanceName());
  if (!server->listen(InstanceName())) return false;
  QPointer<QWidget> target(mainWindow);
  QLocalServer* raw = server.get();
  // With the server as context object, the connection ends with it and the captured raw pointer
  // cannot dangle.
  QObject::connect(raw, &QLocalServer::newConnection, raw, [raw, target] {
    // One signal may stand for several waiting peers, so the queue is drained.
    while (QLocalSocket* peer = raw->nextPendingConnection()) {
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      peer->disconnectFromServer();
      if (target) BringForward(target);
    }
  });
  m_server = std::move(server);
  return true;
}

void CQuilletApp::StopListening() {
  // Does nothing without a server, so repeated calls are harmless.
  if (m_server) m_server->close();
  m_server.reset();
}

void CQuilletApp::BringForward(QWidget* mainWindow) {
  if (mainWindow->isMinimized())
    mainWindow->setWindowState((mainWindow->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  mainWindow->show();
  mainWindow->raise();
  QWidget* front = QApplication::activeModalWidget();
  if (front == nullptr || (front != mainWindow && !mainWindow->isAncestorOf(front))) front = mainWindow;
  front->raise();
  front->activateWindow();
}
