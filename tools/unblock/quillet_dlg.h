// Quillet's main dialog (dialog 102, caption "Quillet"): the administrator types the token's 8-byte
// challenge, the 24-byte administrator key is prefilled from the machine's registry, and the button
// shows the triple-DES response.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QPixmap>

class QLineEdit;
class QPushButton;
class QLabel;

class CQuilletDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CQuilletDlg(QWidget* parent = nullptr);
  ~CQuilletDlg() override;

  // Ends the dialog (close box, Escape, Enter outside a button) and wipes the secrets it held.
  void done(int result) override;

 public slots:
  // Button IDC_CALCULATE_RESPONSE: checks both texts and shows the response, or warns.
  void OnCalculateResponse();
  // The window commands; IDM_ABOUTBOX opens the About box modally, others are ignored.
  void OnSysCommand(int id);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void OnInitDialog();
  void ReadAdminKeyFromRegistry();

  QIcon m_hIcon;
  QPixmap m_background;
  QLineEdit* m_challenge = nullptr;
  QLineEdit* m_adminKey = nullptr;
  QLineEdit* m_response = nullptr;
  QPushButton* m_calculate = nullptr;
  QPushButton* m_about = nullptr;
  int m_widen = 0;  // pixels the dialog is wider than its pictures, so that the key shows whole
};
