// Travane's application object. Any number of instances may run.
//
// Unattended run: `travane --select READER --screenshot FILE` lets the selection dialog take READER
// once it holds a card and press OK when the card passed the check (else it cancels after 10 s);
// after the tree is built Travane prints the tree (two blanks a level) and the status texts, saves
// its window to FILE, prints the file's path and ends: 0 when a card is connected, else 1.
#pragma once

#include <QString>

class CTravaneDlg;

class CTravaneApp {
 public:
  // Makes the Qt application, runs InitInstance and returns the exit code.
  int Run(int& argc, char** argv);
  // Shows the main dialog modally (or runs the unattended connection); false when it ends.
  bool InitInstance();

  // The tree and status texts as the unattended run prints them.
  static QString DescribeWindow(CTravaneDlg& dlg);

 private:
  QString m_select;
  QString m_screenshot;
  int m_exitCode = 0;
};

extern CTravaneApp theApp;
