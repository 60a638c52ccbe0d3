// Travane's main dialog: controls, the card tree and its dispatch.
#include "travane_dlg.h"

#include <QCloseEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QScreen>
#include <QPushButton>
#include <QTextEdit>
#include <QTreeWidget>

#include <cstring>

#include "about_dlg.h"
#include "bump_cache.h"
#include "card_tree.h"
#include "commands.h"
#include "convert.h"
#include "csp_callbacks.h"
#include "des.h"
#include "platform/profile.h"
#include "resource.h"
#include "ui_seam.h"

namespace {
// Runs the main window: builds a tree of the card's files, containers and PINs by calling the
// CARD_DATA entries of the loaded module, and turns selections, keys and right clicks in it into
// views and commands. BuildCardTree needs a filled m_host; it replaces the branches under the card
// item, then RestoreLogin repeats a remembered login. Data roles on each item hold its kind, name,
// directory or number, because the visible text gets reformatted. A dwVersion of 0 stands for no
// usable card and is tested before the tree's handlers call the module.
constexpr int kProgressMax = 15;
constexpr unsigned kRemovalTimerId = 1;
constexpr char kSettingsFile[] = "Travane.ini";
constexpr char kDefaultAdminKey[] = "B4E81F3A6C29D07E5A13F8C64B9E02D7A5C3168F0E4B7D29";
constexpr DWORD kEnumDirectories = 1;  // CardEnumFiles: list the directories

// A null item gives the zero value of ItemKind, so RememberSelection can ask for the kind of the
// card item's missing parent.
ItemKind kindOf(const QTreeWidgetItem* item) {
  return item ? static_cast<ItemKind>(item->data(0, kRoleKind).toInt()) : ItemKind{};
}
QByteArray nameOf(const QTreeWidgetItem* item) { return item->data(0, kRoleName).toByteArray(); }
QByteArray ansiText(const QTreeWidgetItem* item) { return item ? item->text(0).toLocal8Bit() : QByteArray(); }
// Keeps what stands before the first blank, at most 255 bytes: "ab cd" gives "ab", and a text that
// begins with a blank gives an empty result.
QByteArray cutAtBlank(const QByteArray& text) {
  const int blank = text.indexOf(' ');
  return (blank < 0 ? text : text.left(blank)).left(255);
}

// A parent takes ownership of the new item; with a null parent the caller must hand it to the
// tree, as OnInitDialog does.
QTreeWidgetItem* makeItem(QTreeWidgetItem* parent, const QByteArray& text, ItemKind kind) {
  auto* item = new QTreeWidgetItem(parent);
  item->setText(0, QString::fromLocal8Bit(text));
  item->setData(0, kRoleKind, static_cast<int>(kind));
  return item;
}

// The names of a multi-string of `length` bytes: each up to its NUL, never past the end.
std::vector<QByteArray> splitNames(const char* names, DWORD length) {
  std::vector<QByteArray> out;
  if (names == nullptr) return out;
  DWORD at = 0;
  // An empty name ends the list before `length` does: the 6 bytes "a", NUL, "bc", NUL, NUL give
  // "a" from offset 0 and "bc" from offset 2, then stop at offset 5. A last name without its NUL
  // is still taken, cut at `length`.
  while (at < length && names[at] != '\0') {
    DWORD end = at;
    while (end < length && names[end] != '\0') ++end;
    out.emplace_back(names + at, static_cast<int>(end - at));
    at = end + 1;
  }
  return out;
}

QPushButton* makeButton(QWidget* parent, const char* text, const char* name, int x, int y, int w, int h) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(name);
  button->setGeometry(x, y, w, h);
  // Push buttons in a QDialog are auto-default unless told otherwise, and Enter would press the
  // focused one; the constructor turns this back on for Connect.
  button->setAutoDefault(false);
  return button;
}

QLineEdit* makeStatus(QWidget* parent, const char* name, int x, int y, int w) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setReadOnly(true);
  edit->setGeometry(x, y, w, 24);
  return edit;
}
}  // namespace

CTravaneDlg::CTravaneDlg(QWidget* parent) : QDialog(parent) {
  setObjectName("IDD_TRAVANE_DIALOG");
  setWindowTitle(kTravaneTitle);
  // A fixed frame with title bar, window menu and minimise box (573 x 345 dialog units).
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFixedSize(860, 561);

  m_tree = new QTreeWidget(this);
  m_tree->setObjectName("IDC_CARD_TREE");
  m_tree->setGeometry(12, 12, 336, 462);
  m_tree->setHeaderHidden(true);
  m_tree->setColumnCount(1);
  m_tree->setRootIsDecorated(true);
  m_tree->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  m_tree->header()->setStretchLastSection(false);
  m_tree->setContextMenuPolicy(Qt::CustomContextMenu);
  m_tree->setEnabled(false);
  // The focused tree would handle key presses itself; the filter offers them to OnTreeKeyDown
  // first.
  m_tree->installEventFilter(this);
  QFont fixed("Monospace");
  fixed.setStyleHint(QFont::TypeWriter);
  m_tree->setFont(fixed);

  m_progress = new QProgressBar(this);
  m_progress->setObjectName("IDC_PROGRESS");
  // Lies within the tree's rectangle, so the bar and the tree are shown in turn, never together.
  m_progress->setGeometry(12, 230, 336, 22);
  m_progress->hide();

  m_info = new QTextEdit(this);
  m_info->setObjectName("IDC_INFO_VIEW");
  m_info->setReadOnly(true);
  m_info->setGeometry(360, 12, 488, 376);
  m_info->setEnabled(false);

  m_status[0] = makeStatus(this, "IDC_STATUS_MINIDRIVER", 360, 396, 488);
  m_status[1] = makeStatus(this, "IDC_STATUS_CAPABILITIES", 360, 424, 240);
  m_status[2] = makeStatus(this, "IDC_STATUS_FREE_SPACE", 608, 424, 240);
  m_status[3] = makeStatus(this, "IDC_STATUS_LOGIN", 360, 452, 488);

  static const char* const kButtonTexts[5] = {"&Login...", "&Refresh", "Change &PIN...", "&Unblock PIN...",
                                              "&Admin Key..."};
  static const char* const kButtonNames[5] = {"IDC_LOGIN", "IDC_REFRESH", "IDC_CHANGE_PIN", "IDC_UNBLOCK_PIN",
                                              "IDC_ADMIN_KEY"};
  // Buttons 98 wide at steps of 104: the fifth starts at 12 + 4 * 104 = 428 and ends at 526, left
  // of Connect at 644.
  for (int i = 0; i < 5; ++i) {
    m_buttons[i] = makeButton(this, kButtonTexts[i], kButtonNames[i], 12 + i * 104, 516, 98, 30);
    m_buttons[i]->hide();
  }
  // Login, PIN change, unblock and the administrator key arrive with the login commands.
  for (int i : {0, 2, 3, 4}) m_buttons[i]->setEnabled(false);
  connect(m_buttons[1], &QPushButton::clicked, this, &CTravaneDlg::OnRefresh);

  m_connect = makeButton(this, "&Connect...", "IDC_CONNECT", 644, 516, 100, 30);
  m_connect->setDefault(true);
  m_connect->setAutoDefault(true);
  m_exit = makeButton(this, "Exit", "IDCANCEL", 750, 516, 98, 30);
  // Qt has no window menu of its own: the About command is a small button under the tree.
  m_about = makeButton(this, kAboutCommandText, "IDM_ABOUTBOX", 12, 482, 150, 26);

  connect(m_connect, &QPushButton::clicked, this, &CTravaneDlg::OnConnect);
  connect(m_exit, &QPushButton::clicked, this, &CTravaneDlg::OnCancel);
  connect(m_about, &QPushButton::clicked, this, [this] { OnSysCommand(IDM_ABOUTBOX); });
  connect(m_tree, &QTreeWidget::currentItemChanged, this, [this] { OnTreeSelChanged(); });
  connect(m_tree, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    // A right click selects the item under the mouse, or keeps the focused one.
    if (QTreeWidgetItem* hit = m_tree->itemAt(pos)) m_tree->setCurrentItem(hit);
    OnContextMenu(m_tree->viewport()->mapToGlobal(pos));
  });

  m_removalTimer.setObjectName("removalTimer");
  m_removalTimer.setInterval(500);
  connect(&m_removalTimer, &QTimer::timeout, this, &CTravaneDlg::OnTimer);

  // Has to come last, since it fills the tree and starts the timer made above.
  OnInitDialog();
}

CTravaneDlg::~CTravaneDlg() {
  m_removalTimer.stop();
  // Catches a dialog destroyed without passing through done(); any one of the three still being
  // set is reason enough to disconnect.
  if (m_host.card != 0 || m_host.module != nullptr || m_host.context != 0) Disconnect();
  ClearLoginState();
}

void CTravaneDlg::OnInitDialog() {
  setWindowIcon(m_hIcon);
  m_host = MinidriverHost{};
  ClearLoginState();
  // This item lasts as long as the tree: ResetWindow only empties its text, while the three
  // branches below it are deleted and made anew.
  m_cardItem = makeItem(nullptr, "", ItemKind::Card);
  m_tree->addTopLevelItem(m_cardItem);
  m_removalTimer.start();
  m_pinPadSeed = kRemovalTimerId;
  // Subtracting the window's own centre turns the screen's centre into a top left corner. With
  // 1920 x 1080 available from the origin, (959, 539) less (429, 280) moves the window to (530,
  // 259).
  if (QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
}

QString CTravaneDlg::statusText(int id) const {
  switch (id) {
    case IDC_STATUS_MINIDRIVER: return m_status[0]->text();
    case IDC_STATUS_CAPABILITIES: return m_status[1]->text();
    case IDC_STATUS_FREE_SPACE: return m_status[2]->text();
    case IDC_STATUS_LOGIN: return m_status[3]->text();
    default: return QString();
  }
}

void CTravaneDlg::SetStatusText(int id, const QByteArray& text) {
  // An id other than the first three lands in the login line, unlike statusText, which returns an
  // empty text for an unknown id.
  QLineEdit* edit = id == IDC_STATUS_MINIDRIVER     ? m_status[0]
                    : id == IDC_STATUS_CAPABILITIES ? m_status[1]
                    : id == IDC_STATUS_FREE_SPACE   ? m_status[2]
                                                    : m_status[3];
  edit->setText(QString::fromLocal8Bit(text));
  // Shows the beginning of a text too long for the field instead of its end.
  edit->setCursorPosition(0);
}

void CTravaneDlg::ClearStatusTexts() {
  for (QLineEdit* edit : m_status) edit->clear();
}

void CTravaneDlg::ClearLoginState() {
  std::memset(m_loginFlags, 0, sizeof m_loginFlags);
  // Unlike memset, explicit_bzero is not dropped when the compiler sees no later read of the
  // buffer, so the PIN really leaves memory.
  explicit_bzero(m_rememberedPin, sizeof m_rememberedPin);
}

void CTravaneDlg::ClearInfoView() {
  m_info->clear();
  m_info->setEnabled(true);
}

// Puts the window back into its state without a card. The remembered login goes too, so a later
// BuildCardTree has nothing to repeat. Handles and the module are not touched here.
void CTravaneDlg::ResetWindow() {
  m_progress->hide();
  m_tree->show();
  m_tree->setEnabled(false);
  for (QPushButton* button : m_buttons) button->hide();
  ClearStatusTexts();
  m_buttons[0]->setText("&Login...");
  ClearLoginState();
  m_info->clear();
  m_info->setEnabled(false);
  // The loop goes over the addresses of the members so that each pointer itself becomes null.
  // Deleting an item also removes its children and takes it out of its parent; a branch that was
  // not built, such as PINs below version six, is null and does no harm.
  for (QTreeWidgetItem** branch : {&m_rootItem, &m_containersItem, &m_pinsItem}) {
    delete *branch;
    *branch = nullptr;
  }
  m_cardItem->setText(0, QString());
  m_host.maxContainers = 0;
  m_host.containersAvailable = 0;
  m_connect->setText("&Connect...");
}

// Exit, Escape and the close box all arrive here through OnCancel. The flag lets the teardown run
// once even if done is entered again, and the timer stops first so that OnTimer does not run on a
// connection being taken down.
void CTravaneDlg::done(int result) {
  if (!m_closing) {
    m_closing = true;
    m_removalTimer.stop();
    Disconnect();
  }
  QDialog::done(result);
}

void CTravaneDlg::OnCancel() { done(QDialog::Rejected); }

void CTravaneDlg::closeEvent(QCloseEvent* event) {
  OnCancel();
  event->accept();
}

void CTravaneDlg::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    OnCancel();
    return;
  }
  QDialog::keyPressEvent(event);
}

bool CTravaneDlg::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_tree && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Returning true ends the event here, so that G does not also start the tree's keyboard
    // search. Arrows and other keys go on to the tree.
    if (OnTreeKeyDown(key->key())) return true;
  }
  return QDialog::eventFilter(watched, event);
}

void CTravaneDlg::OnSysCommand(int id) {
  // The low four bits are ignored, as is usual for Windows system commands, so ids 16 to 31 all
  // open the About box.
  if ((id & 0xFFF0) == IDM_ABOUTBOX) {
    CAboutDlg about(this);
    about.exec();
  }
}

// A refresh reads everything from the card again and also repeats a remembered login.
void CTravaneDlg::OnRefresh() { BuildCardTree(); }

void CTravaneDlg::ShowCardError(DWORD code, const char* text) {
  travane::ui().messageBox(this, "Mini-Driver Error", CardErrorText(code, text), travane::BoxIcon::Error,
                           travane::BoxButtons::Ok);
}

// ---- the card tree ----

QTreeWidgetItem* CTravaneDlg::addFileItem(QTreeWidgetItem* parent, const QByteArray& directory, const char* name) {
  QTreeWidgetItem* item = makeItem(parent, name, ItemKind::File);
  item->setData(0, kRoleName, QByteArray(name));
  item->setData(0, kRoleDirectory, directory);
  // Needs both roles set above, since it reads the name and directory back from the item. If the
  // card gives no file information, the plain name stays.
  FormatFileNode(item);
  return item;
}

// Adds one directory and its files under the root item. SCARD_E_FILE_NOT_FOUND counts as a
// directory that exists but is empty; after another error the directory appears only with
// `always`, without files. lastDirectory changes only when an item was added, so the caller's
// earlier value survives a skipped name.
void CTravaneDlg::listDirectory(const QByteArray& name, QTreeWidgetItem*& lastDirectory, bool always) {
  CARD_DATA& cd = m_host.cardData;
  LPSTR names = nullptr;
  DWORD length = 0;
  // The entry takes a writable string; data() detaches this copy, so the caller's name stays as it
  // was.
  QByteArray dir = name;
  const DWORD rc = cd.pfnCardEnumFiles ? cd.pfnCardEnumFiles(&cd, dir.data(), &names, &length, 0)
                                       : static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE);
  const bool shown = rc == 0 || rc == static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND);
  if (shown || always) {
    QTreeWidgetItem* item = makeItem(m_rootItem, name, ItemKind::Directory);
    item->setData(0, kRoleName, name);
    lastDirectory = item;
    if (rc == 0)
      for (const QByteArray& file : splitNames(names, length)) addFileItem(item, name, file.constData());
  }
  // Stands outside the test of rc, so a buffer left by a failed call is released as well.
  if (names) CspFree(names);
}

// Rebuilds the whole tree from the card, in the order root files, directories, containers, PINs.
// It serves both a new connection and a refresh, so old branches are dropped first. The card item
// is reused.
void CTravaneDlg::BuildCardTree() {
  m_connect->setText("&Disconnect");
  travane::WaitCursor wait;
  m_progress->show();
  m_tree->hide();
  m_progress->setRange(0, kProgressMax);
  m_progressStep = 1;
  // The number of steps is not known beforehand, so the bar counts 1, 2, 3 and then rests at 15
  // however many directories, containers or PINs follow.
  auto advance = [this] {
    m_progress->setValue(m_progressStep);
    if (m_progressStep < kProgressMax) ++m_progressStep;
  };
  CARD_DATA& cd = m_host.cardData;
  if (cd.dwVersion == 0) {
    Disconnect();
    return;
  }
  const bool v6 = cd.dwVersion >= CARD_DATA_VERSION_SIX;
  // Deleting and adding items can move the current item. Without the block each move would run
  // OnTreeSelChanged, which reads from the card in the middle of the build.
  QSignalBlocker blockSelection(m_tree);
  // The module works with the handles in CARD_DATA, so they are set from the host before the first
  // call below.
  cd.hSCardCtx = m_host.context;
  cd.hScard = m_host.card;
  for (QTreeWidgetItem** branch : {&m_rootItem, &m_containersItem, &m_pinsItem}) {
    delete *branch;
    *branch = nullptr;
  }
  m_cardItem->setText(0, QString::fromLocal8Bit(QByteArray(m_host.readerName) + " (" + m_host.cardName + ")"));
  m_rootItem = makeItem(m_cardItem, "root", ItemKind::Root);
  m_containersItem = makeItem(m_cardItem, "Containers", ItemKind::Containers);
  if (v6) m_pinsItem = makeItem(m_cardItem, "PINs", ItemKind::Pins);
  advance();

  // Root files.
  LPSTR names = nullptr;
  DWORD length = 0;
  // A null directory means the root of the card.
  if (cd.pfnCardEnumFiles && cd.pfnCardEnumFiles(&cd, nullptr, &names, &length, 0) == 0) {
    for (const QByteArray& file : splitNames(names, length)) {
      addFileItem(m_rootItem, QByteArray(), file.constData());
      // The card identifier is picked up in passing. The 16 bytes are cleared first and at most 16
      // copied: a 10-byte file leaves the last 6 at zero, and of a 20-byte file the first 16
      // count.
      if (file == szCARD_IDENTIFIER_FILE && cd.pfnCardReadFile) {
        PBYTE data = nullptr;
        DWORD size = 0;
        QByteArray cardid = szCARD_IDENTIFIER_FILE;
        if (cd.pfnCardReadFile(&cd, nullptr, cardid.data(), 0, &data, &size) == 0) {
          m_host.cardIdRead = true;
          std::memset(m_host.cardId, 0, sizeof m_host.cardId);
          if (data) std::memcpy(m_host.cardId, data, size < sizeof m_host.cardId ? size : sizeof m_host.cardId);
        }
        if (data) CspFree(data);
      }
    }
  }
  if (names) CspFree(names);
  advance();

  // "mscp", then the other directories: as the module lists them, or as the settings file names them.
  QTreeWidgetItem* lastDirectory = nullptr;
  listDirectory(szBASE_CSP_DIR, lastDirectory, false);
  advance();
  // The pointer was just released. If the next call fails without writing to it, an old value
  // would be freed a second time after the directories.
  names = nullptr;
  length = 0;
  if (cd.pfnCardEnumFiles && cd.pfnCardEnumFiles(&cd, nullptr, &names, &length, kEnumDirectories) == 0) {
    for (const QByteArray& dir : splitNames(names, length)) {
      // Already listed above, ahead of the others; taking it again would show it twice.
      if (dir == szBASE_CSP_DIR) continue;
      listDirectory(dir, lastDirectory, true);
      if (lastDirectory) lastDirectory->setExpanded(true);
      advance();
    }
  } else {
    // Used when the module cannot list directories. Names are parted by '|': "mscp||abc" gives
    // "mscp", an empty name and "abc", of which only "abc" is tried. As these names are only
    // candidates, `always` is false and one the card does not confirm stays out of the tree.
    char dirList[2048] = {};
    win::GetPrivateProfileStringA("CONFIG", "DirList", "", dirList, sizeof dirList, kSettingsFile);
    for (const QByteArray& dir : QByteArray(dirList).split('|')) {
      if (dir.isEmpty() || dir == szBASE_CSP_DIR) continue;
      listDirectory(dir, lastDirectory, false);
      advance();
    }
  }
  if (names) CspFree(names);

  // Containers.
  for (DWORD number = 0; number < m_host.maxContainers; ++number) {
    QTreeWidgetItem* item = makeItem(m_containersItem, ContainerItemText(number), ItemKind::Container);
    item->setData(0, kRoleNumber, static_cast<int>(number));
    FormatContainerNode(item, number);
    advance();
  }

  // PINs.
  if (v6) {
    PIN_SET pins = 0;
    DWORD got = 0;
    if (cd.pfnCardGetProperty(&cd, CP_CARD_LIST_PINS, reinterpret_cast<PBYTE>(&pins), sizeof pins, &got, 0) == 0) {
      // Bit n of the set stands for role n, and bit 0 is not looked at. A set of 0x06 has bits 1
      // and 2, so roles 1 and 2 get an item.
      for (unsigned role = 1; role <= 7; ++role) {
        if ((pins & (1u << role)) == 0) continue;
        QTreeWidgetItem* item = makeItem(m_pinsItem, PinRoleText(role), ItemKind::Pin);
        item->setData(0, kRoleNumber, static_cast<int>(role));
        advance();
      }
    }
  }

  // Must stay ahead of RestoreLogin, which may log the administrator in again; in the other order
  // that login would be lost at once.
  if (cd.pfnCardDeauthenticate) {
    WCHAR admin[] = wszCARD_USER_ADMIN;
    cd.pfnCardDeauthenticate(&cd, admin, 0);
  }

  m_cardItem->setExpanded(true);
  m_rootItem->setExpanded(true);
  if (lastDirectory) lastDirectory->setExpanded(true);
  m_containersItem->setExpanded(true);
  if (m_pinsItem) m_pinsItem->setExpanded(true);
  m_progress->hide();
  m_tree->show();
  m_tree->setEnabled(true);
  for (QPushButton* button : m_buttons) button->show();

  RestoreLogin();

  blockSelection.unblock();
  m_tree->setFocus();
  // Signals are live again, so a change of the current item runs OnTreeSelChanged. Selecting an
  // item that is already current sends no signal; going through the other branches first makes the
  // last step a real change, and the card's own view is what remains. The PINs item is null below
  // version six.
  for (QTreeWidgetItem* item : {m_cardItem, m_pinsItem, m_containersItem, m_cardItem})
    if (item) m_tree->setCurrentItem(item);
}

// Repeats the login the flags remember, as user for flag 0 or as administrator for flag 1, with
// flag 0 taking precedence. On failure the flag is cleared and the button reads Login again, so
// flags and button agree; only the administrator's failure opens an error box. The status line is
// refreshed in either case.
void CTravaneDlg::RestoreLogin() {
  CARD_DATA& cd = m_host.cardData;
  if (m_loginFlags[0]) {
    DWORD attempts = 0;
    WCHAR user[] = wszCARD_USER_USER;
    // Relies on the remembered PIN ending in a NUL within its buffer.
    const DWORD length = static_cast<DWORD>(std::strlen(m_rememberedPin));
    const DWORD rc = cd.pfnCardAuthenticatePin
                         ? cd.pfnCardAuthenticatePin(&cd, user, reinterpret_cast<PBYTE>(m_rememberedPin), length,
                                                     &attempts)
                         : static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE);
    if (rc == 0) {
      m_buttons[0]->setText("&Logout");
    } else {
      m_loginFlags[0] = false;
      m_buttons[0]->setText("&Login...");
    }
  } else if (m_loginFlags[1]) {
    const DWORD rc = AdminChallengeResponse();
    if (rc == 0) {
      m_buttons[0]->setText("&Logout");
    } else {
      m_loginFlags[1] = false;
      m_buttons[0]->setText("&Login...");
      ShowCardError(rc);
    }
  }
  UpdateLoginStatus();
}

// Logs the administrator in by fetching a challenge, encrypting it with the key from the settings
// and sending the result back. Returns 0 or the first error, including the module's own code.
DWORD CTravaneDlg::AdminChallengeResponse() {
  CARD_DATA& cd = m_host.cardData;
  if (cd.pfnCardGetChallenge == nullptr || cd.pfnCardAuthenticateChallenge == nullptr)
    return SCARD_E_UNSUPPORTED_FEATURE;
  PBYTE challenge = nullptr;
  DWORD length = 0;
  DWORD rc = cd.pfnCardGetChallenge(&cd, &challenge, &length);
  if (rc != 0) {
    if (challenge) CspFree(challenge);
    return rc;
  }
  char keyText[50] = {};
  win::GetPrivateProfileStringA("CONFIG", "AdminKey", kDefaultAdminKey, keyText, sizeof keyText, kSettingsFile);
  uint8_t key[24] = {};
  const size_t digits = std::strlen(keyText);
  // Two digits make one byte, so 48 digits fill the 24 key bytes. keyText has room for 49
  // characters, and the cap keeps the last from being converted.
  HexToBin(keyText, static_cast<uint32_t>(digits < 48 ? digits : 48), key);
  uint8_t response[24] = {};
  const uint8_t iv[8] = {};
  // The response is as long as the challenge and has to fit in 24 bytes; an empty or longer
  // challenge ends as SCARD_E_INVALID_PARAMETER without asking the card to check anything. The key
  // is passed as three parts of 8 bytes. With a zero IV, an 8-byte challenge is simply one
  // encrypted block.
  const bool served = challenge != nullptr && length > 0 && length <= sizeof response &&
                      TripleDesCbcCrypt(DES_MODE_ENCRYPT, challenge, length, iv, key, key + 8, key + 16, response) == 1;
  if (challenge) {
    // Wiped before the release, because the buffer may not be touched after CspFree.
    explicit_bzero(challenge, length);
    CspFree(challenge);
  }
  explicit_bzero(key, sizeof key);
  explicit_bzero(keyText, sizeof keyText);
  rc = served ? cd.pfnCardAuthenticateChallenge(&cd, response, length, nullptr)
              : static_cast<DWORD>(SCARD_E_INVALID_PARAMETER);
  explicit_bzero(response, sizeof response);
  return rc;
}

// Asks the card who is logged in, which needs version six. With an older module or a failed query
// haveState stays false, and the formatter is told to do without the card's answer; the host's own
// flags are passed in both cases.
void CTravaneDlg::UpdateLoginStatus() {
  CARD_DATA& cd = m_host.cardData;
  PIN_SET state = 0;
  bool haveState = false;
  if (cd.dwVersion >= CARD_DATA_VERSION_SIX && cd.pfnCardGetProperty) {
    DWORD got = 0;
    haveState = cd.pfnCardGetProperty(&cd, CP_CARD_AUTHENTICATED_STATE, reinterpret_cast<PBYTE>(&state),
                                      sizeof state, &got, 0) == 0;
  }
  SetStatusText(IDC_STATUS_LOGIN, FormatLoginStatus(haveState, state, m_loginFlags));
}

// Replaces the item's text with name, size and access condition. The name comes from its role, not
// from the text, so formatting the same item again does not pile up additions.
void CTravaneDlg::FormatFileNode(QTreeWidgetItem* item) {
  CARD_DATA& cd = m_host.cardData;
  if (cd.dwVersion == 0 || cd.pfnCardGetFileInfo == nullptr) return;
  QByteArray name = nameOf(item);
  QByteArray dir = item->data(0, kRoleDirectory).toByteArray();
  CARD_FILE_INFO info{};
  // The caller states the structure version it expects before the call.
  info.dwVersion = CARD_FILE_INFO_CURRENT_VERSION;
  if (cd.pfnCardGetFileInfo(&cd, dir.isEmpty() ? nullptr : dir.data(), name.data(), &info) != 0) return;
  item->setText(0, QString::fromLocal8Bit(FormatFileText(name, info.cbFileSize, info.AccessCondition)));
}

void CTravaneDlg::FormatContainerNode(QTreeWidgetItem* item, unsigned number) {
  CARD_DATA& cd = m_host.cardData;
  if (cd.dwVersion == 0) return;
  CONTAINER_INFO info{};
  info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
  const bool ok = cd.pfnCardGetContainerInfo && cd.pfnCardGetContainerInfo(&cd, static_cast<BYTE>(number), 0, &info) == 0;
  const QByteArray text = ok ? FormatContainerText(ContainerItemText(number), info.pbSigPublicKey, info.cbSigPublicKey,
                                                   info.pbKeyExPublicKey, info.cbKeyExPublicKey)
                             : FormatContainerText(ContainerItemText(number), nullptr, 0, nullptr, 0);
  item->setText(0, QString::fromLocal8Bit(text));
  // The text is built from the two key blobs, so they are released only after it. After a failed
  // call the fields are left alone.
  if (ok) {
    if (info.pbSigPublicKey) CspFree(info.pbSigPublicKey);
    if (info.pbKeyExPublicKey) CspFree(info.pbKeyExPublicKey);
  }
}

// Chooses the view for the newly selected item. All kinds but files return from within the switch;
// a file goes on below, where it is read from the card at each selection.
void CTravaneDlg::OnTreeSelChanged() {
  CARD_DATA& cd = m_host.cardData;
  if (cd.dwVersion == 0) return;
  QTreeWidgetItem* item = m_tree->currentItem();
  if (item == nullptr) return;
  const bool v6 = cd.dwVersion >= CARD_DATA_VERSION_SIX;
  switch (kindOf(item)) {
    case ItemKind::Card: ShowMinidriverInfo(); return;
    case ItemKind::Containers: ShowContainersSummary(); return;
    case ItemKind::Container: ShowContainerInfo(static_cast<unsigned>(item->data(0, kRoleNumber).toInt())); return;
    case ItemKind::Pins:
      if (v6) ClearInfoView();
      return;
    case ItemKind::Pin:
      if (v6) ShowPinInfo(static_cast<unsigned>(item->data(0, kRoleNumber).toInt()));
      return;
    case ItemKind::Root:
    case ItemKind::Directory:
      m_info->clear();
      m_info->setEnabled(false);
      return;
    case ItemKind::File: break;
  }
  travane::WaitCursor wait;
  QByteArray name = nameOf(item);
  QByteArray dir = item->data(0, kRoleDirectory).toByteArray();
  LPSTR dirArg = dir.isEmpty() ? nullptr : dir.data();
  CARD_FILE_INFO info{};
  info.dwVersion = CARD_FILE_INFO_CURRENT_VERSION;
  // File information is asked for first: if that fails, the view is emptied without a message,
  // whereas a failed read after it opens the error box.
  if (cd.pfnCardGetFileInfo == nullptr || cd.pfnCardGetFileInfo(&cd, dirArg, name.data(), &info) != 0) {
    m_info->clear();
    m_info->setEnabled(false);
    return;
  }
  PBYTE data = nullptr;
  DWORD size = 0;
  const DWORD rc = cd.pfnCardReadFile ? cd.pfnCardReadFile(&cd, dirArg, name.data(), 0, &data, &size)
                                      : static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE);
  if (rc != 0)
    ShowCardError(rc);
  else
    ShowFileView(dir, name, data, size);
  // ShowFileView only borrows the buffer, which is gone after this line.
  if (data) CspFree(data);
}

// Notes name, parent and number of the item for the command that follows, since a handler receives
// only the dialog. Files and directories use the stored name, which may contain blanks and carries
// no size; other kinds use their text up to the first blank.
void CTravaneDlg::RememberSelection(QTreeWidgetItem* item) {
  QTreeWidgetItem* parent = item->parent();
  const ItemKind kind = kindOf(item);
  m_selectedName = kind == ItemKind::File || kind == ItemKind::Directory ? nameOf(item).left(255)
                                                                         : cutAtBlank(ansiText(item));
  // A file in the root has an empty directory role and gets "root" as its parent.
  if (kind == ItemKind::File) {
    const QByteArray dir = item->data(0, kRoleDirectory).toByteArray();
    m_selectedParent = dir.isEmpty() ? QByteArray("root") : dir.left(255);
  } else if (kindOf(parent) == ItemKind::Containers) {
    m_selectedParent = ansiText(parent).left(255);
  } else {
    m_selectedParent = cutAtBlank(ansiText(parent));
  }
  if (kind == ItemKind::Container) m_selectedContainer = static_cast<BYTE>(item->data(0, kRoleNumber).toInt());
  if (kind == ItemKind::Pin) m_selectedRole = static_cast<BYTE>(item->data(0, kRoleNumber).toInt());
}

// Expects Insert or Delete: a key other than Insert is treated as Delete, so OnTreeKeyDown filters
// first. The root item can receive a file but not be deleted, hence its 0.
int CTravaneDlg::KeyCommandForFocusedItem(int key) {
  QTreeWidgetItem* item = m_tree->currentItem();
  if (item == nullptr || m_host.cardData.dwVersion == 0) return 0;
  const bool insert = key == Qt::Key_Insert;
  switch (kindOf(item)) {
    case ItemKind::Card: return insert ? ID_MD_CREATE_BASE_CSP_FS : ID_MD_ERASE_CARD;
    case ItemKind::Container: return insert ? ID_MD_LOAD_CONTAINER : ID_MD_DELETE_CONTAINER;
    case ItemKind::File: return insert ? ID_MD_UPDATE_FILE : ID_MD_DELETE_FILE;
    case ItemKind::Directory: return insert ? ID_MD_CREATE_FILE : ID_MD_DELETE_DIRECTORY;
    case ItemKind::Root: return insert ? ID_MD_CREATE_FILE : 0;
    default: return 0;
  }
}

// Returns true for a key it has taken, even if nothing could be done, so Insert, Delete and G do
// not reach the tree when no card is connected.
bool CTravaneDlg::OnTreeKeyDown(int key) {
  CARD_DATA& cd = m_host.cardData;
  if (key == Qt::Key_Insert || key == Qt::Key_Delete) {
    QTreeWidgetItem* item = m_tree->currentItem();
    if (cd.dwVersion == 0 || item == nullptr) return true;
    // Has to precede RunCommand, or the handler would work with the item of an earlier command.
    RememberSelection(item);
    const int command = KeyCommandForFocusedItem(key);
    if (command != 0) RunCommand(command);
    return true;
  }
  if (key == Qt::Key_G) {
    // The property call below belongs to version six; this test also covers a dwVersion of 0.
    if (cd.dwVersion < CARD_DATA_VERSION_SIX) return true;
    BYTE guid[16];
    std::memset(guid, 0x11, sizeof guid);
    const DWORD rc = cd.pfnCardSetProperty ? cd.pfnCardSetProperty(&cd, CP_CARD_GUID, guid, sizeof guid, 0)
                                           : static_cast<DWORD>(SCARD_E_UNSUPPORTED_FEATURE);
    if (rc != 0)
      ShowCardError(rc, "Update GUID Info");
    else
      BumpCacheFreshness(1, 1, 0);
    return true;
  }
  return false;
}

// A command without a handler does nothing; CreateContextMenu greys such entries, but the keys can
// still reach this point.
void CTravaneDlg::RunCommand(int command) {
  if (travane::CommandHandler handler = travane::commandHandler(command)) handler(*this);
}

// Also remembers the selection, even when the item's kind turns out to have no menu.
int CTravaneDlg::MenuForFocusedItem() {
  QTreeWidgetItem* item = m_tree->currentItem();
  if (item == nullptr || m_host.cardData.dwVersion == 0) return 0;
  RememberSelection(item);
  switch (kindOf(item)) {
    case ItemKind::Card: return IDR_MENU_CARD;
    case ItemKind::Container: return IDR_MENU_CONTAINER;
    case ItemKind::Directory: return IDR_MENU_DIRECTORY;
    case ItemKind::File: return IDR_MENU_FILE;
    case ItemKind::Pin: return IDR_MENU_PIN;
    case ItemKind::Root: return IDR_MENU_ROOT;
    default: return 0;
  }
}

// The dialog is the parent for display, yet the unique_ptr deletes the menu; a deleted QObject
// leaves its parent's list, so it is not deleted twice.
std::unique_ptr<QMenu> CTravaneDlg::CreateContextMenu(int menu) {
  auto popup = std::make_unique<QMenu>("Mini-Driver ", this);
  popup->setObjectName(QString("menu%1").arg(menu));
  for (const travane::MenuItem& entry : travane::menuItemsOf(menu)) {
    if (entry.command == 0) {
      popup->addSeparator();
      continue;
    }
    QAction* action = popup->addAction(QString("  ") + entry.text);
    action->setObjectName(entry.name);
    action->setData(entry.command);
    action->setEnabled(travane::commandHandler(entry.command) != nullptr);
  }
  return popup;
}

void CTravaneDlg::OnContextMenu(const QPoint& globalPos) {
  const int menu = MenuForFocusedItem();
  if (menu == 0) return;
  std::unique_ptr<QMenu> popup = CreateContextMenu(menu);
  QAction* chosen = popup->exec(globalPos);
  // A dismissed menu gives null. The action belongs to popup, so its command is read while popup
  // is alive.
  if (chosen != nullptr) RunCommand(chosen->data().toInt());
}

// Counts are narrowed to 16 bits for files and containers and 8 for PINs, so 256 PIN changes would
// arrive as 0. The member hides the free function of the same name, which is why the call needs
// the leading "::".
void CTravaneDlg::BumpCacheFreshness(unsigned files, unsigned containers, unsigned pins) {
  CARD_DATA& cd = m_host.cardData;
  if (cd.dwVersion == 0) return;
  ::BumpCacheFreshness(cd, static_cast<uint16_t>(files), static_cast<uint16_t>(containers),
                       static_cast<uint8_t>(pins));
}

// ---- information views not built in yet ----
void CTravaneDlg::ShowMinidriverInfo() { ClearInfoView(); }
void CTravaneDlg::ShowContainersSummary() { ClearInfoView(); }
void CTravaneDlg::ShowContainerInfo(unsigned) { ClearInfoView(); }
void CTravaneDlg::ShowPinInfo(unsigned) { ClearInfoView(); }
void CTravaneDlg::ShowFileView(const QByteArray&, const QByteArray&, const BYTE*, DWORD) { ClearInfoView(); }
