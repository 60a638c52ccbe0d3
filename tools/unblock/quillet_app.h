// Quillet's application object: one instance per user and desktop session. A second start finds the
// first through a per-user local socket named after the window title, brings it forward and ends.
#pragma once

#include <QString>

#include <memory>

class QLocalServer;
class QWidget;

class CQuilletApp {
 public:
  CQuilletApp();
  ~CQuilletApp();
  CQuilletApp(const CQuilletApp&) = delete;
  CQuilletApp& operator=(const CQuilletApp&) = delete;

  // Makes the Qt application, runs InitInstance and returns the exit code (always 0).
  int Run(int& argc, char** argv);

  // Hands the start to a running instance, or shows the main dialog modally. Returns false in both
  // cases: the program ends when this returns.
  bool InitInstance();

  // True when another instance of this user answered on the socket (it then brings its dialog
  // forward); false when none runs, including a socket left behind by a crashed one.
  static bool ActivatePreviousInstance();

  // Claims the socket for this instance (removing a stale one first); each later start that
  // connects brings `mainWindow` forward. False when the socket cannot be claimed; the program then
  // runs on without it.
  bool ListenForLaterInstances(QWidget* mainWindow);
  void StopListening();

  // "Quillet-<uid>": the socket's name, in the temporary folder.
  static QString InstanceName();

  // Restores `mainWindow` when it is minimised and brings it, or the modal box it shows, forward.
  static void BringForward(QWidget* mainWindow);

 private:
  std::unique_ptr<QLocalServer> m_server;
};

extern CQuilletApp theApp;
