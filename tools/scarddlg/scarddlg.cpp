// The card-selection dialog.
#include "scarddlg.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cstring>
#include <string>
#include <vector>

#include "platform/winscard.h"

namespace scarddlg {
namespace {
// An empty name means attended use. The dialog reads the timeout once, when it is built, but the
// name again at every poll.
std::string s_autoReader;
int s_autoTimeoutMs = 0;

// Folds only A-Z, so the result does not depend on the locale; other bytes must match exactly.
bool sameReader(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// One reader as seen by one poll. If its status cannot be read, the defaults stay and the row
// shows as holding no card.
struct ReaderRow {
  std::string reader;
  bool present = false;
  bool exclusive = false;
  DWORD events = 0;  // the reader's event counter: a change means another card (or the same one again)
  std::string card;  // first card-database name for the ATR, "Unknown card" when none
};

// Holds at most one candidate: m_handle is nonzero while a card is connected, and m_checked is set
// once the caller's check accepted it. OK is enabled only in that second state. Both the poll
// timer and the user's selection lead to tryCandidate, and dropCandidate is the one place that
// disconnects.
class SelectCardDialog : public QDialog {
 public:
  SelectCardDialog(OPENCARDNAMEA* record, QWidget* owner) : QDialog(owner), m_record(record) {
    setObjectName("SelectCardDialog");
    setWindowTitle(QString::fromLocal8Bit(record->lpstrTitle ? record->lpstrTitle : ""));
    setModal(true);
    m_list = new QListWidget(this);
    m_list->setObjectName("readerList");
    m_status = new QLabel(this);
    m_status->setObjectName("statusText");
    m_ok = new QPushButton("OK", this);
    m_ok->setObjectName("okButton");
    m_ok->setEnabled(false);
    m_ok->setDefault(true);
    m_cancel = new QPushButton("Cancel", this);
    m_cancel->setObjectName("cancelButton");
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_ok);
    buttons->addWidget(m_cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("Select a reader and its smart card:", this));
    layout->addWidget(m_list, 1);
    layout->addWidget(m_status);
    layout->addLayout(buttons);
    resize(460, 300);

    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_list, &QListWidget::currentRowChanged, this, [this](int) { onSelection(); });
    m_poll.setInterval(kPollMs);
    connect(&m_poll, &QTimer::timeout, this, [this] { poll(); });
    // Without a positive timeout an unattended dialog keeps waiting until its card arrives or
    // someone closes it.
    if (!s_autoReader.empty() && s_autoTimeoutMs > 0) {
      m_autoTimeout.setSingleShot(true);
      m_autoTimeout.setInterval(s_autoTimeoutMs);
      connect(&m_autoTimeout, &QTimer::timeout, this, &QDialog::reject);
      m_autoTimeout.start();
    }
    poll();
    // Must follow the first poll: in unattended use that poll may already call accept(), and
    // done() then stops this timer. Started afterwards, it ticks inside exec() and accepts there.
    m_poll.start();
  }

  // The connected, checked candidate after OK; 0 otherwise.
  SCARDHANDLE candidate() const { return m_checked ? m_handle : 0; }
  // The references point into the dialog, and dropCandidate empties the strings, so copy them
  // before either ends.
  const std::string& candidateReader() const { return m_candidateReader; }
  const std::string& candidateCard() const { return m_candidateCard; }

  // Drops the candidate (its disconnect callback runs once).
  void dropCandidate() {
    if (m_handle != 0) {
      // The member is zeroed before the callback runs, so a nested drop finds nothing left to
      // disconnect.
      const SCARDHANDLE handle = m_handle;
      m_handle = 0;
      m_record->lpfnDisconnect(m_record->hSCardContext, handle, m_record->pvUserData);
    }
    m_checked = false;
    m_candidateReader.clear();
    m_candidateCard.clear();
    m_ok->setEnabled(false);
  }

  // OK, Cancel, Escape and the close box all end here. The timers stop first so that no later tick
  // connects another card. Only an accepted, checked candidate stays connected for the caller.
  void done(int result) override {
    m_poll.stop();
    m_autoTimeout.stop();
    if (result != QDialog::Accepted || !m_checked) dropCandidate();
    QDialog::done(result);
  }

 private:
  // Asks for the list size first, then for the names. A failure of either call gives no rows,
  // which makes poll drop the candidate.
  std::vector<ReaderRow> readRows() {
    std::vector<ReaderRow> rows;
    const SCARDCONTEXT ctx = m_record->hSCardContext;
    DWORD chars = 0;
    if (win::SCardListReadersA(ctx, nullptr, nullptr, &chars) != SCARD_S_SUCCESS || chars == 0) return rows;
    // The extra zero ends the walk below even if the names fill the whole reported size.
    std::vector<char> names(chars + 1, '\0');
    if (win::SCardListReadersA(ctx, nullptr, names.data(), &chars) != SCARD_S_SUCCESS) return rows;
    // The names are zero-terminated strings in a row, closed by an empty one: for "AB\0C\0\0" the
    // pointer moves by 3 to "C", then by 2 to the end.
    for (const char* p = names.data(); p < names.data() + names.size() && *p; p += std::strlen(p) + 1) {
      ReaderRow row;
      row.reader = p;
      SCARD_READERSTATEA state{};
      state.szReader = p;
      // With this state and a timeout of 0 the call reports the current state at once instead of
      // waiting for a change.
      state.dwCurrentState = SCARD_STATE_UNAWARE;
      if (win::SCardGetStatusChangeA(ctx, 0, &state, 1) == SCARD_S_SUCCESS) {
        // The low word holds the state flags and the high word the event counter: 0x00030020 means
        // a card is present and the counter stands at 3.
        const DWORD flags = state.dwEventState & 0xFFFFu;
        row.present = (flags & SCARD_STATE_PRESENT) != 0;
        row.exclusive = (flags & SCARD_STATE_EXCLUSIVE) != 0;
        row.events = state.dwEventState >> 16;
        if (row.present) {
          char cards[256] = {};
          DWORD cardChars = sizeof cards;
          // An ATR length beyond the array counts as no ATR, and the card is then listed as
          // unknown.
          const DWORD atrLength = state.cbAtr <= sizeof state.rgbAtr ? state.cbAtr : 0;
          if (atrLength > 0 &&
              win::SCardListCardsA(ctx, state.rgbAtr, nullptr, 0, cards, &cardChars) == SCARD_S_SUCCESS &&
              cards[0] != '\0') {
            cards[sizeof cards - 1] = '\0';
            // The buffer may hold several names; the assignment stops at the first zero and so
            // takes the first one.
            row.card = cards;
          } else {
            row.card = "Unknown card";
          }
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  static QString rowText(const ReaderRow& row) {
    QString text = QString::fromLocal8Bit(row.reader.c_str()) + "    ";
    if (!row.present) return text + "No card";
    text += QString::fromLocal8Bit(row.card.c_str());
    // Only a mark: such a row can still be selected and tried.
    if (row.exclusive) text += "    In use";
    return text;
  }

  void poll() {
    const std::vector<ReaderRow> rows = readRows();
    const int before = m_list->currentRow();
    // The selection is carried over by name because row numbers shift: with B selected in A, B,
    // removing A moves B from row 1 to row 0.
    const std::string selected = before >= 0 && before < static_cast<int>(m_rows.size()) ? m_rows[before].reader : "";
    m_rows = rows;
    // Rebuilding the list fires currentRowChanged. Without this flag onSelection would drop and
    // reconnect the candidate at every poll.
    m_updating = true;
    m_list->clear();
    int select = -1;
    for (size_t i = 0; i < m_rows.size(); ++i) {
      m_list->addItem(rowText(m_rows[i]));
      if (!selected.empty() && m_rows[i].reader == selected) select = static_cast<int>(i);
    }
    // An unattended reader overrides the selection whenever it holds a card. Otherwise the first
    // row with a card is chosen, but only at the first poll, so later polls do not select for the
    // user.
    if (!autoReader().empty()) {
      for (size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].present && sameReader(m_rows[i].reader, autoReader())) select = static_cast<int>(i);
    } else if (select < 0 && !m_started) {
      for (size_t i = 0; i < m_rows.size() && select < 0; ++i)
        if (m_rows[i].present) select = static_cast<int>(i);
    }
    m_started = true;
    m_list->setCurrentRow(select);
    m_updating = false;

    // The candidate's card left, or its reader is gone: drop it.
    const ReaderRow* row = select >= 0 ? &m_rows[static_cast<size_t>(select)] : nullptr;
    // Comparing the counter catches a swap between two polls, when a card is present both times
    // but the counter went from, say, 4 to 6.
    if (m_handle != 0 &&
        (row == nullptr || !row->present || row->reader != m_candidateReader || row->events != m_candidateEvents))
      dropCandidate();
    // A selected reader that now holds a card gets its chance; a refused card only once it was replaced.
    if (row != nullptr && row->reader == m_refusedReader && row->events != m_refusedEvents) m_refusedReader.clear();
    // Comes after the drop, so a replaced card is released and its successor tried within the same
    // poll.
    if (m_handle == 0 && row != nullptr && row->present && row->reader != m_refusedReader)
      tryCandidate(*row);
    if (row == nullptr || !row->present) m_refusedReader.clear();
    if (m_rows.empty()) m_status->setText("No smart card reader is available.");
    if (m_checked && !autoReader().empty() && sameReader(m_candidateReader, autoReader())) accept();
  }

  // Drops the candidate even when the new row is empty. Clearing the refusal lets the user retry a
  // card by selecting another row and coming back.
  void onSelection() {
    if (m_updating) return;
    dropCandidate();
    m_refusedReader.clear();
    const int index = m_list->currentRow();
    if (index < 0 || index >= static_cast<int>(m_rows.size())) return;
    const ReaderRow& row = m_rows[static_cast<size_t>(index)];
    if (!row.present) {
      m_status->setText("The reader holds no card.");
      return;
    }
    tryCandidate(row);
  }

  // Needs m_handle to be 0, which both callers ensure; otherwise the old connection would be
  // overwritten and never released. The names are copied because the callback takes writable
  // strings.
  void tryCandidate(const ReaderRow& row) {
    std::vector<char> reader(row.reader.begin(), row.reader.end());
    reader.push_back('\0');
    std::vector<char> card(row.card.begin(), row.card.end());
    card.push_back('\0');
    const SCARDHANDLE handle =
        m_record->lpfnConnect(m_record->hSCardContext, reader.data(), card.data(), m_record->pvUserData);
    if (handle == 0) {
      refuse(row, "The card cannot be connected.");
      return;
    }
    // Recorded before the check, so that dropCandidate can disconnect the card if the check
    // refuses it.
    m_handle = handle;
    m_candidateReader = row.reader;
    m_candidateEvents = row.events;
    m_candidateCard = row.card;
    if (!m_record->lpfnCheck(m_record->hSCardContext, handle, m_record->pvUserData)) {
      dropCandidate();
      refuse(row, "This card cannot be used.");
      return;
    }
    m_checked = true;
    m_ok->setEnabled(true);
    m_status->setText("The card is ready.");
  }

  // A refused card is not offered again until it leaves or the user selects another row.
  void refuse(const ReaderRow& row, const char* text) {
    // The counter identifies this insertion: a card refused at 4 is skipped while the counter
    // stays 4 and tried again once it differs.
    m_refusedReader = row.reader;
    m_refusedEvents = row.events;
    m_ok->setEnabled(false);
    m_status->setText(text);
  }

  static const std::string& autoReader() { return s_autoReader; }

  OPENCARDNAMEA* m_record;
  QListWidget* m_list = nullptr;
  QLabel* m_status = nullptr;
  QPushButton* m_ok = nullptr;
  QPushButton* m_cancel = nullptr;
  QTimer m_poll;
  QTimer m_autoTimeout;
  std::vector<ReaderRow> m_rows;
  bool m_updating = false;
  bool m_started = false;
  SCARDHANDLE m_handle = 0;
  bool m_checked = false;
  std::string m_candidateReader;
  std::string m_candidateCard;
  DWORD m_candidateEvents = 0;
  std::string m_refusedReader;  // refused while its card stays in
  DWORD m_refusedEvents = 0;
};
}  // namespace

void setAutoSelect(const char* reader, int timeoutMs) {
  s_autoReader = reader ? reader : "";
  s_autoTimeoutMs = timeoutMs;
}
}  // namespace scarddlg

namespace win {
LONG GetOpenCardNameA(LPOPENCARDNAMEA record) {
  if (record == nullptr || record->dwStructSize != sizeof(OPENCARDNAMEA) || record->lpstrGroupNames != nullptr ||
      record->lpstrCardNames != nullptr || record->rgguidInterfaces != nullptr || record->cguidInterfaces != 0 ||
      record->lpfnConnect == nullptr || record->lpfnCheck == nullptr || record->lpfnDisconnect == nullptr ||
      record->lpstrRdr == nullptr || record->nMaxRdr == 0 || record->lpstrCard == nullptr || record->nMaxCard == 0)
    return SCARD_E_INVALID_PARAMETER;
  // Cleared before the dialog opens, so the record holds no handle on the cancelled and
  // short-buffer paths.
  record->hCardHandle = 0;
  scarddlg::SelectCardDialog dialog(record, reinterpret_cast<QWidget*>(record->hwndOwner));
  if (dialog.exec() != QDialog::Accepted || dialog.candidate() == 0) return SCARD_W_CANCELLED_BY_USER;
  const std::string& reader = dialog.candidateReader();
  const std::string& card = dialog.candidateCard();
  // Both sizes, including the terminator, are checked before anything is copied, so a failure
  // leaves both buffers untouched. A 5-character buffer takes a name of up to 4.
  if (reader.size() + 1 > record->nMaxRdr || card.size() + 1 > record->nMaxCard) {
    dialog.dropCandidate();
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  std::memcpy(record->lpstrRdr, reader.c_str(), reader.size() + 1);
  std::memcpy(record->lpstrCard, card.c_str(), card.size() + 1);
  // From here the caller owns the connection; destroying the dialog does not disconnect it.
  record->hCardHandle = dialog.candidate();
  return SCARD_S_SUCCESS;
}
}  // namespace win
