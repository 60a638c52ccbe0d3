// Token context: what every token, applet and on-card-format routine receives. Data only; lower layers
// may include this header to reach the fields they own.
#pragma once
#include <cstdint>

#include "kovra/slotdriver.h"
#include "token/kvcache.h"
#include "tool/tool.h"

struct AppletOps;
struct KvjApdu;
struct ProtectedBuffer;
struct TokenContext;

// Progress of a format run: percentage of the bytes counted by its dry run, and the command about to be
// sent; a non-zero answer cancels the command (and the format) with that answer.
typedef int32_t (*KvjProgressCallback)(void* progressContext, int32_t percent, const KvjApdu* apdu);
// The outside performance counter: one private-key operation or key generation and its duration.
typedef void (*KvjPerfCallback)(uint32_t kind, uint32_t mechanism, uint32_t keyType, uint32_t bits,
                                uint64_t durationMs, int32_t source, const uint16_t* appletVersion,
                                const uint16_t* osRelease, int32_t notReaderSlot, int32_t secureMessaging);
// Installed by the token layer: the applet version (major low byte, minor high byte) and the OS release.
typedef void (*KvjVersionReader)(TokenContext* context, uint16_t* appletVersion, uint16_t* osRelease);

struct TokenContext {
  SlotDriver* driver;  // null: APDUs are recorded instead of sent
  TokenSlot slot;
  uint64_t savedCard;  // card handles saved and restored around each card-module call
  uint64_t lastCard;
  uint8_t* recordedApdu;  // the last APDU built without a slot driver (wiping allocator)
  int32_t recordedApduLength;

  // ---- main applet: exchange and secure messaging ----
  uint8_t smChallenge[8];   // card challenge that command MACs cover
  int32_t smChallengeUses;  // commands it may still serve
  uint8_t smNonce[8];       // host nonce that response MACs cover
  int32_t smNonceUses;
  int32_t kvjSelected;      // the main applet is known to be selected in this transaction
  int32_t probe;            // dry run of a format: count bytes, send nothing
  int32_t probeBytes;
  int32_t probeCommands;   // commands counted with probeBytes
  int32_t probeTotal;
  void* progressContext;
  KvjProgressCallback progressCallback;
  uint16_t appletVersion;   // passed with performance reports
  uint16_t osRelease;
  int32_t versionRead;      // appletVersion and osRelease were read
  KvjPerfCallback perfCallback;      // null: no performance counter
  KvjVersionReader versionReader;    // null: version and release stay 0
  // ---- companion applet state that SELECT of the main applet resets ----
  int32_t mvkSelected;
  int32_t mvkUserVerified;
  int32_t mvkSmOpen;
  // ---- companion applet: the secure channel's keys and counter (wiped on every close), and the login
  // flags that a select of either applet clears ----
  uint8_t mvkSmEncKey[16];  // encryption key, two-key triple DES
  uint8_t mvkSmMacKey[16];  // MAC key of the retail MAC
  uint8_t mvkSmSsc[8];      // send sequence counter, big-endian; zeroed when the channel opens
  int32_t userLoggedIn;
  int32_t adminLoggedIn;
  // ---- cached file system: the selected path; length -1 means nothing is known to be selected ----
  CardPath currentPath;
  // ---- token identity and caches ----
  uint8_t serialNumber[16];  // the serial number as the applet reports it, space-padded; keys the caches
  uint8_t cacheMarker[16];   // the cache marker of the applet's volatile data
  int32_t markerRenewed;     // the marker was renewed in this transaction
  uint8_t fwRecord[8];       // firmware and product record
  int32_t fwLoaded;          // fwRecord was read
  KvCache pubCache;          // public cache, kept in a file
  KvCache prvCache;          // private cache, memory only
  int32_t loginSeen;
  // ---- login secrets kept for later commands (null: none) ----
  ProtectedBuffer* userSecret;
  ProtectedBuffer* adminSecret;
  ProtectedBuffer* secondAuthSecret;
  const AppletOps* appletOps;  // the applet primitives of the token kind
  // ---- the challenge of the last unblock request, for the response that completes it ----
  uint8_t unblockChallenge[8];
  int32_t unblockChallengeKept;
};
