// Quillet's main dialog.
#include "quillet_dlg.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QValidator>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "about_dlg.h"
#include "des.h"
#include "platform/registry.h"
#include "resource.h"
#include "warning.h"

namespace {

constexpr int kChallengeDigits = 16;
constexpr int kAdminKeyDigits = 48;
constexpr int kResponseDigits = 16;
constexpr size_t kTextChars = 128;  // room for the texts read from the edits, plus a terminator
// The frame as its pictures are drawn (275 x 199 dialog units), the edits' column in it, and the
// background's column that is repeated when the dialog is wider.
constexpr int kFrameWidth = 412;
constexpr int kFrameHeight = 323;
constexpr int kColumnWidth = 228;
constexpr int kStretchColumn = 270;

// The administrator key and the challenge, in process-wide storage; wiped as soon as they have
// served (after the prefill, after each computation and when the dialog ends).
uint8_t s_adminKey[24];
uint8_t s_challenge[8];

void wipeSecrets() {
  explicit_bzero(s_adminKey, sizeof s_adminKey);
  explicit_bzero(s_challenge, sizeof s_challenge);
}

// Turns every typed or pasted letter into upper case, one character for one, so that the length
// limit keeps its meaning.
class UpperCaseValidator : public QValidator {
 public:
  using QValidator::QValidator;
  State validate(QString& input, int& /*pos*/) const override {
    for (QChar& c : input) c = c.toUpper();
    return Acceptable;
  }
};

// True when every character is "0"-"9" or "A"-"F".
bool IsUpperHexString(const char* text) {
  for (const char* p = text; *p; ++p)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'A' && *p <= 'F'))) return false;
  return true;
}

// Copies an edit's text into a terminated buffer of kTextChars + 1 characters. A character
// outside Latin-1 becomes "?", which no hex check accepts.
void readEditText(const QLineEdit* edit, char (&out)[kTextChars + 1]) {
  std::memset(out, 0, sizeof out);
  QByteArray latin = edit->text().left(static_cast<int>(kTextChars)).toLatin1();
  std::memcpy(out, latin.constData(), static_cast<size_t>(latin.size()));
  explicit_bzero(latin.data(), static_cast<size_t>(latin.size()));
}

QLineEdit* makeEdit(QWidget* parent, const char* name, int maxLength, const QFont& font) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setMaxLength(maxLength);
  edit->setAlignment(Qt::AlignCenter);
  edit->setFont(font);
  edit->setValidator(new UpperCaseValidator(edit));
  return edit;
}

// The width an edit needs to show `digits` hexadecimal digits of its font whole: the widest run of one
// digit, the caret, the edit's own margins, some air and the style's frame.
int widthForDigits(const QLineEdit* edit, int digits) {
  constexpr int kEditMargin = 2;  // QLineEdit's horizontal margin inside its contents, each side
  constexpr int kRoom = 4;        // and a little air between the digits and the frame, each side
  const QFontMetrics metrics(edit->font());
  int widest = 0;
  for (char c : std::string_view("0123456789ABCDEF"))
    widest = std::max(widest, metrics.horizontalAdvance(QString(digits, QLatin1Char(c))));
  const QMargins text = edit->textMargins();
  const QSize contents(widest + 1 + 2 * (kEditMargin + kRoom) + text.left() + text.right(), metrics.height());
  QStyleOptionFrame option;
  option.initFrom(edit);
  option.lineWidth = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
  option.midLineWidth = 0;
  option.state |= QStyle::State_Sunken;
  return edit->style()->sizeFromContents(QStyle::CT_LineEdit, &option, contents, edit).width();
}

QLabel* makeLabel(QWidget* parent, const char* text, QLineEdit* buddy, int x, int y) {
  auto* label = new QLabel(text, parent);
  label->setBuddy(buddy);
  label->setGeometry(x, y, 254, 18);
  return label;
}

}  // namespace

void quilletInitResources() {
  static const bool registered = [] {
    Q_INIT_RESOURCE(quillet);
    return true;
  }();
  (void)registered;
}

CQuilletDlg::CQuilletDlg(QWidget* parent) : QDialog(parent) {
  quilletInitResources();
  setObjectName("IDD_QUILLET_DIALOG");
  setWindowTitle(kQuilletTitle);
  // A fixed frame with title bar, window menu and minimise box (275 x 199 dialog units).
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  m_hIcon = QIcon(kIconResource);
  m_background = QPixmap(kBackgroundResource);

  auto* side = new QLabel(this);
  side->setObjectName("IDC_SIDE_PICTURE");
  side->setPixmap(QPixmap(kSidePictureResource));
  side->setGeometry(16, 16, 112, 246);

  QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  m_challenge = makeEdit(this, "IDC_CHALLENGE", 0, digits);
  m_adminKey = makeEdit(this, "IDC_ADMIN_KEY", 0, digits);
  m_response = makeEdit(this, "IDC_RESPONSE", 0, digits);
  m_response->setReadOnly(true);
  makeLabel(this, "Challenge", m_challenge, 156, 28);
  makeLabel(this, "Admin Key", m_adminKey, 156, 90);
  makeLabel(this, "Response", m_response, 156, 152);
  // The edits' column is as wide as the key's 48 digits need (an administrator checks the key whole),
  // at least the frame's own 228 pixels; the dialog and the panel behind it widen with it.
  const int column = std::max(kColumnWidth, widthForDigits(m_adminKey, kAdminKeyDigits));
  m_widen = column - kColumnWidth;
  setFixedSize(kFrameWidth + m_widen, kFrameHeight);
  m_challenge->setGeometry(156, 48, column, 26);
  m_adminKey->setGeometry(156, 110, column, 26);
  m_response->setGeometry(156, 172, column, 26);

  m_calculate = new QPushButton("Calculate &Response", this);
  m_calculate->setObjectName("IDC_CALCULATE_RESPONSE");
  m_calculate->setGeometry(156 + (column - 160) / 2, 218, 160, 30);
  connect(m_calculate, &QPushButton::clicked, this, &CQuilletDlg::OnCalculateResponse);

  // Qt has no window menu of its own: the About command is a small button under the picture.
  m_about = new QPushButton(kAboutCommandText, this);
  m_about->setObjectName("IDM_ABOUTBOX");
  m_about->setGeometry(16, 280, 140, 28);
  connect(m_about, &QPushButton::clicked, this, [this] { OnSysCommand(IDM_ABOUTBOX); });

  // Enter goes to the dialog (see keyPressEvent), never to a default button.
  for (QPushButton* button : {m_calculate, m_about}) {
    button->setAutoDefault(false);
    button->setDefault(false);
  }
  setTabOrder(m_challenge, m_adminKey);
  setTabOrder(m_adminKey, m_response);
  setTabOrder(m_response, m_calculate);
  setTabOrder(m_calculate, m_about);

  OnInitDialog();
}

CQuilletDlg::~CQuilletDlg() { wipeSecrets(); }

void CQuilletDlg::OnInitDialog() {
  setWindowIcon(m_hIcon);
  m_challenge->setMaxLength(kChallengeDigits);
  m_adminKey->setMaxLength(kAdminKeyDigits);
  m_response->setMaxLength(kResponseDigits);

  ReadAdminKeyFromRegistry();
  char text[kTextChars] = {};
  BinToHex(s_adminKey, sizeof s_adminKey, text);
  m_adminKey->setText(QString::fromLatin1(text));
  m_adminKey->setCursorPosition(0);  // show the start of the key
  explicit_bzero(text, sizeof text);
  wipeSecrets();
  m_challenge->setFocus();
}

void CQuilletDlg::ReadAdminKeyFromRegistry() {
  std::memset(s_adminKey, 0, sizeof s_adminKey);
  HKEY key = nullptr;
  if (win::RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Cryptography\\MiniDriver", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return;
  DWORD size = sizeof s_adminKey;
  // Neither the result nor the type is checked: whatever the query delivered stays, the rest keeps
  // its zeros. A value longer than the buffer delivers nothing, so the key stays all zero.
  LONG rc = win::RegQueryValueExW(key, u"AdminKey", nullptr, nullptr, s_adminKey, &size);
  if (rc == ERROR_MORE_DATA) std::memset(s_adminKey, 0, sizeof s_adminKey);
  win::RegCloseKey(key);
}

void CQuilletDlg::OnCalculateResponse() {
  if (m_challenge->text().size() != kChallengeDigits) {
    quillet::showWarning(this, "Invalid Challenge length.", "Challenge Error");
    return;
  }
  if (m_adminKey->text().size() != kAdminKeyDigits) {
    quillet::showWarning(this, "Invalid Admin Key length.", "Admin Key Error");
    return;
  }
  char challengeText[kTextChars + 1];
  char keyText[kTextChars + 1];
  readEditText(m_challenge, challengeText);
  readEditText(m_adminKey, keyText);
  const bool challengeOk = IsUpperHexString(challengeText);
  const bool keyOk = IsUpperHexString(keyText);
  if (challengeOk && keyOk) {
    HexToBin(challengeText, kChallengeDigits, s_challenge);
    HexToBin(keyText, kAdminKeyDigits, s_adminKey);
  }
  explicit_bzero(challengeText, sizeof challengeText);
  explicit_bzero(keyText, sizeof keyText);
  if (!challengeOk) {
    quillet::showWarning(this, "Invalid Challenge value.", "Challenge Error");
    return;
  }
  if (!keyOk) {
    quillet::showWarning(this, "Invalid Admin Key value.", "Admin Key Error");
    return;
  }

  const uint8_t iv[8] = {};
  uint8_t response[8] = {};
  TripleDesCbcCrypt(DES_MODE_ENCRYPT, s_challenge, sizeof s_challenge, iv, s_adminKey, s_adminKey + 8,
                    s_adminKey + 16, response);
  wipeSecrets();
  char responseText[kTextChars] = {};
  BinToHex(response, sizeof response, responseText);
  m_response->setText(QString::fromLatin1(responseText));
  m_response->deselect();
  m_response->setCursorPosition(kResponseDigits);
}

void CQuilletDlg::OnSysCommand(int id) {
  if (id == IDM_ABOUTBOX) {
    CAboutDlg about(this);
    about.setWindowIcon(m_hIcon);
    about.exec();
  }
}

void CQuilletDlg::done(int result) {
  wipeSecrets();
  QDialog::done(result);
}

void CQuilletDlg::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  // The picture's columns are alike across the panel: a wider dialog repeats the one at kStretchColumn.
  const int h = m_background.height();
  painter.drawPixmap(QRect(0, 0, kStretchColumn, h), m_background, QRect(0, 0, kStretchColumn, h));
  painter.drawPixmap(QRect(kStretchColumn, 0, 1 + m_widen, h), m_background, QRect(kStretchColumn, 0, 1, h));
  const int rest = m_background.width() - kStretchColumn - 1;
  painter.drawPixmap(QRect(kStretchColumn + 1 + m_widen, 0, rest, h), m_background, QRect(kStretchColumn + 1, 0, rest, h));
}

void CQuilletDlg::keyPressEvent(QKeyEvent* event) {
  const bool plain = event->modifiers() == Qt::NoModifier ||
                     (event->modifiers() == Qt::KeypadModifier && event->key() == Qt::Key_Enter);
  if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    // As in a dialog of the platform: Enter presses the button that has the focus, and anywhere
    // else it is the dialog's OK, which ends it.
    if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
      button->click();
    } else {
      accept();
    }
    return;
  }
  QDialog::keyPressEvent(event);
}
