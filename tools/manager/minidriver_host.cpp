// The minidriver host: connection, module, CARD_DATA, capabilities, free space, the removal watch
// and the release of all of it.
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <cstdio>
#include <cstring>
#include <string>

#include "card_tree.h"
#include "convert.h"
#include "csp_callbacks.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/winscard.h"
#include "resource.h"
#include "scarddlg.h"
#include "travane_dlg.h"
#include "ui_seam.h"

namespace {
// Connects to a smart card, loads the minidriver registered for it and holds both until they are
// released. OnConnect opens the selection dialog, whose callbacks connect a candidate, try it with
// LoadMiniDriver in check-only mode and drop it again; the chosen card then gets a full
// LoadMiniDriver pass. They all work on m_host, which is how a module loaded for the check is
// still there for the full pass. CardDeleteContext must run before FreeLibrary, because its code
// lies in the module. Disconnect releases everything, also when OnTimer finds the card gone.
constexpr char kSmartCardsKey[] = "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\";
constexpr char kModuleValue[] = "80000001";

void copyWide(WCHAR (&out)[kHostNameChars], const char* ansi) {
  const WCHAR* wide = AnsiToWide(ansi);
  size_t n = 0;
  // The last element is kept for the terminator, so longer names are cut.
  while (n + 1 < kHostNameChars && wide[n] != 0) {
    out[n] = wide[n];
    ++n;
  }
  out[n] = 0;
}

// The registered module path of a card ("" when none): a REG_SZ of at most 255 bytes.
void readModulePath(const char* cardName, char (&path)[kHostPathBytes]) {
  std::memset(path, 0, sizeof path);
  if (cardName[0] == '\0') return;
  const std::string keyName = std::string(kSmartCardsKey) + cardName + "\\";
  HKEY key = nullptr;
  if (win::RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return;
  DWORD type = 0;
  // One byte is held back because a REG_SZ value may be stored without a terminator; the zero
  // written below then ends the path.
  DWORD size = sizeof path - 1;
  if (win::RegQueryValueExA(key, kModuleValue, nullptr, &type, reinterpret_cast<LPBYTE>(path), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    std::memset(path, 0, sizeof path);
  path[sizeof path - 1] = '\0';
  win::RegCloseKey(key);
}
}  // namespace

// The ATR and card name are lent as pointers into host, not as copies, so host must stay in place
// while the minidriver context lives. Fields the module fills in are left alone, which lets
// LoadMiniDriver call this on a context already acquired.
void FillLentFields(CARD_DATA& card, MinidriverHost& host) {
  card.pbAtr = host.atr;
  card.cbAtr = host.atrLength;
  card.pwszCardName = host.cardNameW;
  card.pfnCspAlloc = CspAlloc;
  card.pfnCspReAlloc = CspReAlloc;
  card.pfnCspFree = CspFree;
  card.pfnCspCacheAddFile = CspCacheAddFile;
  card.pfnCspCacheLookupFile = CspCacheLookupFile;
  card.pfnCspCacheDeleteFile = CspCacheDeleteFile;
  card.pvCacheContext = &g_cspCacheContext;
  card.pfnCspPadData = CspPadData;
  card.hSCardCtx = host.context;
  card.hScard = host.card;
  card.pfnCspGetDHAgreement = CspGetDHAgreement;
  card.pfnCspUnpadData = CspUnpadData;
}

// Only reports; nothing is refused here. The result points into a static string and holds until
// the next call.
const char* MissingUnconditionalEntries(const CARD_DATA& card) {
  static std::string line;
  line.clear();
  auto note = [](const char* name, bool missing) {
    if (!missing) return;
    line += line.empty() ? "" : ", ";
    line += name;
  };
  note("CardDeleteContext", card.pfnCardDeleteContext == nullptr);
  note("CardQueryCapabilities", card.pfnCardQueryCapabilities == nullptr);
  // LoadMiniDriver reads the free space through CardGetProperty from version 6 on and through
  // CardQueryFreeSpace below it, so only the one in use is asked for.
  if (card.dwVersion >= 6)
    note("CardGetProperty", card.pfnCardGetProperty == nullptr);
  else
    note("CardQueryFreeSpace", card.pfnCardQueryFreeSpace == nullptr);
  note("CardEnumFiles", card.pfnCardEnumFiles == nullptr);
  note("CardGetFileInfo", card.pfnCardGetFileInfo == nullptr);
  note("CardReadFile", card.pfnCardReadFile == nullptr);
  note("CardGetContainerInfo", card.pfnCardGetContainerInfo == nullptr);
  return line.c_str();
}

void CTravaneDlg::OnConnect() {
  // The destructor enables the button again on every way out, including the early returns.
  struct EnableAgain {
    QPushButton* button;
    ~EnableAgain() { button->setEnabled(true); }
  } enableAgain{m_connect};
  m_connect->setEnabled(false);
  if (m_host.card != 0) {
    Disconnect();
    return;
  }
  if (m_host.context == 0) win::SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_host.context);
  std::memset(m_host.readerName, 0, sizeof m_host.readerName);
  std::memset(m_host.cardName, 0, sizeof m_host.cardName);

  OPENCARDNAMEA ocn{};
  ocn.dwStructSize = sizeof ocn;
  ocn.hwndOwner = reinterpret_cast<HWND>(static_cast<QWidget*>(this));
  ocn.hSCardContext = m_host.context;
  ocn.lpstrRdr = m_host.readerName;
  ocn.nMaxRdr = kHostNameChars;
  ocn.lpstrCard = m_host.cardName;
  ocn.nMaxCard = kHostNameChars;
  ocn.lpstrTitle = "Select Smart Card";
  ocn.dwFlags = SC_DLG_FORCE_UI;
  ocn.pvUserData = this;
  ocn.dwShareMode = SCARD_SHARE_SHARED;
  ocn.dwPreferredProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
  ocn.lpfnConnect = SelectCardConnect;
  ocn.lpfnCheck = SelectCardCheck;
  ocn.lpfnDisconnect = SelectCardDisconnect;
  const LONG rc = win::GetOpenCardNameA(&ocn);
  m_host.cardIdRead = false;
  // Disconnect also serves a cancelled selection: it releases the context and whatever the
  // callbacks left in m_host.
  if (rc != SCARD_S_SUCCESS || ocn.hCardHandle == 0) {
    Disconnect();
    return;
  }
  m_host.card = ocn.hCardHandle;
  // A module and context left by the check callback are reused here; this pass adds the version,
  // the capabilities and the free space.
  LoadMiniDriver(m_host.context, m_host.card, false);
  BuildCardTree();
}

SCARDHANDLE CTravaneDlg::SelectCardConnect(SCARDCONTEXT context, LPSTR reader, LPSTR, PVOID user) {
  auto* dlg = static_cast<CTravaneDlg*>(user);
  SCARDHANDLE handle = 0;
  DWORD protocol = 0;
  if (win::SCardConnectA(context, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle,
                         &protocol) != SCARD_S_SUCCESS)
    return 0;
  // Stored now so that SelectCardDisconnect can tell this candidate by its handle.
  dlg->m_host.card = handle;
  std::snprintf(dlg->m_host.readerName, sizeof dlg->m_host.readerName, "%s", reader);
  return handle;
}

// Releases what an earlier candidate left before loading for this one. Otherwise LoadMiniDriver
// would find a module and a nonzero dwVersion in m_host and go on using them for a different card.
BOOL CTravaneDlg::SelectCardCheck(SCARDCONTEXT context, SCARDHANDLE card, PVOID user) {
  auto* dlg = static_cast<CTravaneDlg*>(user);
  MinidriverHost& host = dlg->m_host;
  if (host.cardData.dwVersion != 0) {
    try {
      if (host.cardData.pfnCardDeleteContext) host.cardData.pfnCardDeleteContext(&host.cardData);
    } catch (...) {
    }
    std::memset(&host.cardData, 0, sizeof host.cardData);
  }
  if (host.module != nullptr) {
    win::FreeLibrary(host.module);
    host.module = nullptr;
  }
  return dlg->LoadMiniDriver(context, card, true) ? TRUE : FALSE;
}

void CTravaneDlg::SelectCardDisconnect(SCARDCONTEXT, SCARDHANDLE card, PVOID user) {
  auto* dlg = static_cast<CTravaneDlg*>(user);
  MinidriverHost& host = dlg->m_host;
  // A candidate the dialog drops takes its context and module with it, so that neither outlives
  // the card it was opened for.
  if (host.card == card) {
    if (host.cardData.dwVersion != 0) {
      try {
        if (host.cardData.pfnCardDeleteContext) host.cardData.pfnCardDeleteContext(&host.cardData);
      } catch (...) {
      }
      std::memset(&host.cardData, 0, sizeof host.cardData);
    }
    if (host.module != nullptr) {
      win::FreeLibrary(host.module);
      host.module = nullptr;
    }
    host.card = 0;
  }
  // Comes after CardDeleteContext, so the module still has an open card handle while it cleans up.
  win::SCardDisconnect(card, SCARD_LEAVE_CARD);
}

// Identifies the card by its ATR, finds and loads the module, then acquires a context, skipping
// the steps whose result is already in m_host. With checkOnly it stops there; otherwise it goes on
// to query the card and fill the status lines. A false result leaves its reason in m_lastRefusal.
bool CTravaneDlg::LoadMiniDriver(SCARDCONTEXT context, SCARDHANDLE card, bool checkOnly) {
  travane::WaitCursor wait;
  CARD_DATA& cd = m_host.cardData;
  m_host.card = card;
  SetStatusText(IDC_STATUS_MINIDRIVER, "");

  std::memset(m_host.atr, 0, sizeof m_host.atr);
  DWORD atrLength = sizeof m_host.atr;
  m_host.atrLength =
      win::SCardGetAttrib(card, SCARD_ATTR_ATR_STRING, m_host.atr, &atrLength) == SCARD_S_SUCCESS &&
              atrLength <= sizeof m_host.atr
          ? atrLength
          : 0;
  std::memset(m_host.cardName, 0, sizeof m_host.cardName);
  if (m_host.atrLength > 0) {
    DWORD chars = sizeof m_host.cardName;
    // The call can return several names, each ended by a zero; read as a plain string, cardName
    // stands for the first one.
    win::SCardListCardsA(context, m_host.atr, nullptr, 0, m_host.cardName, &chars);
    m_host.cardName[sizeof m_host.cardName - 1] = '\0';
  }
  m_host.readerName[sizeof m_host.readerName - 1] = '\0';
  copyWide(m_host.readerNameW, m_host.readerName);
  copyWide(m_host.cardNameW, m_host.cardName);
  ClearStatusTexts();
  m_lastRefusal.clear();
  if (m_host.atrLength == 0) {
    std::memset(&cd, 0, sizeof cd);
    m_lastRefusal = "the card's ATR cannot be read";
    return false;
  }

  DWORD version = 0;
  if (m_host.module == nullptr) {
    readModulePath(m_host.cardName, m_host.path);
    if (m_host.path[0] == '\0') {
      SetStatusText(IDC_STATUS_MINIDRIVER, "Mini-Driver: <UNKNOWN>");
      std::memset(&cd, 0, sizeof cd);
      m_lastRefusal = QByteArray("no minidriver is registered for the card \"") + m_host.cardName + "\"";
      return false;
    }
    m_host.module = win::LoadLibraryA(m_host.path);
    SetStatusText(IDC_STATUS_MINIDRIVER, QByteArray("Mini-Driver: ") + m_host.path);
  }
  if (m_host.module == nullptr) {
    m_lastRefusal = QByteArray("the minidriver ") + m_host.path + " cannot be loaded";
    return false;
  }

  // An acquired context is kept and only its lent fields are renewed, so that it carries the
  // handles and lengths just stored.
  if (cd.dwVersion != 0) {
    FillLentFields(cd, m_host);
    SetStatusText(IDC_STATUS_MINIDRIVER, QByteArray("Mini-Driver: ") + m_host.path);
    version = cd.dwVersion;
  } else {
    auto acquire = reinterpret_cast<PFN_CARD_ACQUIRE_CONTEXT>(win::GetProcAddress(m_host.module, "CardAcquireContext"));
    if (acquire == nullptr) {
      m_lastRefusal = QByteArray("the minidriver ") + m_host.path + " has no CardAcquireContext";
      return false;
    }
    DWORD rc = SCARD_E_UNSUPPORTED_FEATURE;
    // Offers versions from 7 down to 3 and stops at the first one accepted: a module that knows
    // only 5 refuses 7 and 6 and is taken on the third try. The structure is wiped before each
    // offer so that nothing a refused try wrote is carried into the next.
    for (version = CARD_DATA_VERSION_SEVEN; version >= 3; --version) {
      std::memset(&cd, 0, sizeof cd);
      FillLentFields(cd, m_host);
      cd.dwVersion = version;
      rc = acquire(&cd, 0);
      if (rc == 0) break;
    }
    if (rc != 0) {
      std::memset(&cd, 0, sizeof cd);
      ClearStatusTexts();
      m_lastRefusal = QByteArray("the minidriver ") + m_host.path + " refused interface versions 7 to 3";
      return false;
    }
    // A module may answer with another version than it was offered; only the offered one counts.
    cd.dwVersion = version;
    // A module without CardGetProperty is treated as version 5, which sends the free-space query
    // below to CardQueryFreeSpace. The unguarded CardGetProperty call there relies on this.
    if (version >= CARD_DATA_VERSION_SIX && cd.pfnCardGetProperty == nullptr) cd.dwVersion = CARD_DATA_VERSION_FIVE;
    version = cd.dwVersion;
    const char* missing = MissingUnconditionalEntries(cd);
    if (missing[0] != '\0') std::fprintf(stderr, "travane: the minidriver leaves these entries empty: %s\n", missing);
  }
  if (checkOnly) return true;

  SetStatusText(IDC_STATUS_MINIDRIVER,
                QByteArray("Mini-Driver: ") + m_host.path + "(v" + QByteArray::number(version) + ")");

  CARD_CAPABILITIES caps{};
  caps.dwVersion = CARD_CAPABILITIES_CURRENT_VERSION;
  // The structure starts zeroed, so a module without this entry shows both capabilities as FALSE.
  if (cd.pfnCardQueryCapabilities) cd.pfnCardQueryCapabilities(&cd, &caps);
  m_host.certificateCompression = caps.fCertificateCompression;
  SetStatusText(IDC_STATUS_CAPABILITIES, FormatCapabilitiesStatus(caps.fCertificateCompression, caps.fKeyGen));

  CARD_FREE_SPACE_INFO space{};
  space.dwVersion = CARD_FREE_SPACE_INFO_CURRENT_VERSION;
  if (version < CARD_DATA_VERSION_SIX) {
    if (cd.pfnCardQueryFreeSpace) cd.pfnCardQueryFreeSpace(&cd, 0, &space);
  } else {
    DWORD length = 0;
    cd.pfnCardGetProperty(&cd, CP_CARD_FREE_SPACE, reinterpret_cast<PBYTE>(&space), sizeof space, &length, 0);
  }
  SetStatusText(IDC_STATUS_FREE_SPACE,
                FormatFreeSpaceStatus(space.dwBytesAvailable, space.dwKeyContainersAvailable, space.dwMaxKeyContainers));
  // The status line has already shown the raw value; only the stored limit is clamped, so a card
  // reporting 300 containers is kept as 256 and an unknown maximum as 16.
  m_host.maxContainers = ClampMaxContainers(space.dwMaxKeyContainers);
  m_host.containersAvailable = space.dwKeyContainersAvailable;

  UpdateLoginStatus();
  return true;
}

// Copes with a half-finished connection, since each resource is tested on its own. The order
// matters: first the minidriver's context, then the card, the resource manager's context and last
// the module.
void CTravaneDlg::Disconnect() {
  MinidriverHost& host = m_host;
  if (host.card != 0) {
    m_tree->setEnabled(false);
    if (host.cardData.dwVersion != 0) {
      // A module that throws here must not keep the card, the context or itself.
      try {
        if (host.cardData.pfnCardDeleteContext) host.cardData.pfnCardDeleteContext(&host.cardData);
      } catch (...) {
      }
    }
    win::SCardDisconnect(host.card, SCARD_LEAVE_CARD);
    host.card = 0;
  }
  // The function pointers lead into the module about to be unloaded, and a zero dwVersion makes
  // the next LoadMiniDriver acquire a new context.
  std::memset(&host.cardData, 0, sizeof host.cardData);
  if (host.context != 0) {
    win::SCardReleaseContext(host.context);
    host.context = 0;
  }
  if (host.module != nullptr) {
    win::FreeLibrary(host.module);
    host.module = nullptr;
  }
  ResetWindow();
  // The cache is keyed by tag alone, so files left from this card would be handed out for the next
  // one.
  CspCacheClear();
}

void CTravaneDlg::OnTimer() {
  if (m_host.card == 0) return;
  char reader[kHostNameChars] = {};
  DWORD readerChars = sizeof reader;
  DWORD state = 0;
  DWORD protocol = 0;
  BYTE atr[kHostAtrBytes] = {};
  DWORD atrLength = sizeof atr;
  const LONG rc = win::SCardStatusA(m_host.card, reader, &readerChars, &state, &protocol, atr, &atrLength);
  reader[sizeof reader - 1] = '\0';
  // A removed card counts at once, an absent one only when the reader's name equals the one saved
  // on connecting. Any other result, errors included, leaves the connection open until a later
  // tick.
  if (rc == SCARD_W_REMOVED_CARD ||
      (rc == SCARD_S_SUCCESS && state == SCARD_ABSENT && std::strcmp(reader, m_host.readerName) == 0))
    Disconnect();
}
