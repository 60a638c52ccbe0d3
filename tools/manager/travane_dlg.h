// Travane's main dialog (dialog 102, caption "Travane"): the minidriver host, the card tree, the
// status lines and the command buttons.
#pragma once

#include <QByteArray>
#include <QDialog>
#include <QIcon>
#include <QTimer>

#include <memory>

#include "kovra/cardmod.h"
#include "minidriver_host.h"

class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QTextEdit;
class QTreeWidget;
class QTreeWidgetItem;

class CTravaneDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CTravaneDlg(QWidget* parent = nullptr);
  ~CTravaneDlg() override;

  // ---- the minidriver host ----
  // Button 1010: connect through the selection dialog, or disconnect.
  void OnConnect();
  // Loads the card's minidriver and acquires a context, or refreshes the host state when one is
  // open. True on success.
  bool LoadMiniDriver(SCARDCONTEXT context, SCARDHANDLE card, bool checkOnly);
  // Releases context, card, PC/SC context and module, and resets the window.
  void Disconnect();
  // The selection dialog's callbacks (user data: the dialog).
  static SCARDHANDLE SelectCardConnect(SCARDCONTEXT context, LPSTR reader, LPSTR cards, PVOID user);
  static BOOL SelectCardCheck(SCARDCONTEXT context, SCARDHANDLE card, PVOID user);
  static void SelectCardDisconnect(SCARDCONTEXT context, SCARDHANDLE card, PVOID user);
  // Timer 1: the card-removal watch.
  void OnTimer();

  // ---- the card tree ----
  void BuildCardTree();
  void OnRefresh();
  void ShowCardError(DWORD code, const char* text = nullptr);
  void ClearInfoView();
  void FormatFileNode(QTreeWidgetItem* item);
  void FormatContainerNode(QTreeWidgetItem* item, unsigned number);
  void OnTreeSelChanged();
  // A key on the tree (Qt key code). Returns true when it was a command key.
  bool OnTreeKeyDown(int key);
  // The context menu of the focused item, at a global position.
  void OnContextMenu(const QPoint& globalPos);
  // Exit (button 2, Escape, the close box).
  void OnCancel();
  void OnSysCommand(int id);
  // `BumpCacheFreshness`: adds to the counters of the root's cardcf.
  void BumpCacheFreshness(unsigned files, unsigned containers, unsigned pins);

  // ---- login state (used by the login commands) ----
  void UpdateLoginStatus();
  // The administrator's challenge-response with the settings file's current key; 0 or the failing
  // status.
  DWORD AdminChallengeResponse();

  // State, open to the commands and the tests.
  MinidriverHost& host() { return m_host; }
  // Why the last LoadMiniDriver refused the card ("" after a success), for the unattended run.
  const QByteArray& lastRefusal() const { return m_lastRefusal; }
  CARD_DATA& cardData() { return m_host.cardData; }
  bool m_loginFlags[7] = {};
  char m_rememberedPin[33] = {};
  void ClearLoginState();

  // Selection state written by the key and menu handlers.
  QByteArray m_selectedName;
  QByteArray m_selectedParent;
  BYTE m_selectedContainer = 0;
  BYTE m_selectedRole = 0;

  QTreeWidget* tree() const { return m_tree; }
  QTreeWidgetItem* cardItem() const { return m_cardItem; }
  QTimer& removalTimer() { return m_removalTimer; }
  // The seed of the PIN pad's key shuffle: the id of timer 1.
  unsigned pinPadSeed() const { return m_pinPadSeed; }
  // The four status texts (1009, 1005, 1006, 1007).
  QString statusText(int id) const;
  // The menu that OnContextMenu would show for the focused item (0: none), after remembering the
  // selection as OnContextMenu does.
  int MenuForFocusedItem();
  // The command an Insert or Delete key would run for the focused item (0: none).
  int KeyCommandForFocusedItem(int key);
  // The pop-up of a context menu ("Mini-Driver "), items without a handler disabled.
  std::unique_ptr<QMenu> CreateContextMenu(int menu);
  // Ends the dialog (Exit, Escape, the close box): stops the watch and disconnects first.
  void done(int result) override;

  // Hooks of the information views (Parts of the tool not built in yet run ClearInfoView).
  void ShowMinidriverInfo();
  void ShowContainersSummary();
  void ShowContainerInfo(unsigned number);
  void ShowPinInfo(unsigned role);
  void ShowFileView(const QByteArray& directory, const QByteArray& name, const BYTE* data, DWORD size);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void OnInitDialog();
  void ClearStatusTexts();
  void SetStatusText(int id, const QByteArray& text);
  void ResetWindow();
  void RememberSelection(QTreeWidgetItem* item);
  void RunCommand(int command);
  QTreeWidgetItem* addFileItem(QTreeWidgetItem* parent, const QByteArray& directory, const char* name);
  void listDirectory(const QByteArray& name, QTreeWidgetItem*& lastDirectory, bool always);
  void RestoreLogin();

  MinidriverHost m_host;
  QByteArray m_lastRefusal;
  QIcon m_hIcon;
  QTreeWidget* m_tree = nullptr;
  QTextEdit* m_info = nullptr;
  QPushButton* m_connect = nullptr;
  QPushButton* m_exit = nullptr;
  QPushButton* m_about = nullptr;
  QPushButton* m_buttons[5] = {};  // 3..7
  QLineEdit* m_status[4] = {};      // 1009, 1005, 1006, 1007
  QProgressBar* m_progress = nullptr;
  QTreeWidgetItem* m_cardItem = nullptr;
  QTreeWidgetItem* m_rootItem = nullptr;
  QTreeWidgetItem* m_containersItem = nullptr;
  QTreeWidgetItem* m_pinsItem = nullptr;
  QTimer m_removalTimer;
  int m_progressStep = 0;
  unsigned m_pinPadSeed = 0;
  bool m_closing = false;
};
