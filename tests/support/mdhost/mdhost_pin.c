/* The host's PIN commands: a user login with a PIN, the administrator's login by challenge and response
 * (the response computed here with the administrator key), PIN and key changes, the unblock and the
 * logout. Each runs inside the one PC/SC transaction its caller holds, so that no other process can take
 * the card's challenge between the two entries. */
#include <stdio.h>
#include <string.h>

#include "kovra/cardmod.h"
#include "mdhost.h"

/* Runs one PIN command chosen by args[0] and prints the code of each card entry it calls. The
   administrator's login, the key change and the unblock share a path: parseKey decodes the 24-byte
   key, respond fetches a challenge and computes the 8-byte response, and the next entry spends it.
   mdPinCommand returns the number of arguments consumed, 0 for a command or form it does not
   match, and -1 for a malformed key or a role logout the card does not offer; the card's code goes
   to *result. */
static void reportPin(const char* entry, DWORD rc) { printf("%s: 0x%08X\n", entry, (unsigned)rc); }

static void reportAttempts(DWORD attempts) {
  /* mdPinCommand starts the counter at this value, so finding it here means the card gave no
     count. */
  if (attempts == 0xFFFFFFFFu) return;
  printf("attempts remaining %u\n", (unsigned)attempts);
}

static int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Exactly 24 bytes of hexadecimal. */
static int parseKey(const char* text, uint8_t key[24]) {
  /* With the length fixed at 48, the highest index read below, 2 * 23 + 1 = 47, is the last digit. */
  if (strlen(text) != 48) return -1;
  for (int i = 0; i < 24; ++i) {
    const int high = hexDigit(text[2 * i]), low = hexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return -1;
    key[i] = (uint8_t)(high * 16 + low);
  }
  return 0;
}

static const WCHAR kUser[] = u"user";
static const WCHAR kAdmin[] = u"admin";

/* CardGetChallenge, then the response under `key`. */
static DWORD respond(struct _CARD_DATA* card, const uint8_t key[24], uint8_t response[8]) {
  PBYTE challenge = NULL;
  DWORD length = 0;
  DWORD rc = card->pfnCardGetChallenge(card, &challenge, &length);
  reportPin("CardGetChallenge", rc);
  if (rc != 0) return rc;
  /* The length is tested first, so the cipher reads 8 bytes only from a challenge that has exactly
     8. */
  const int ok = length == 8 && mdDes3CbcZeroIv(key, challenge, 8, response) == 0;
  /* Freed before the outcome is looked at, so the failure path releases the block too. */
  mdFreeBlock(challenge);
  if (!ok) {
    fprintf(stderr, "kovra-mdhost: no response to a challenge of %u bytes\n", (unsigned)length);
    /* A failure on the host's side is returned like a card code, which makes the callers skip the
       entry that needs the response. */
    return (DWORD)SCARD_F_INTERNAL_ERROR;
  }
  return 0;
}

int mdPinCommand(struct _CARD_DATA* card, char** args, int count, uint32_t* result) {
  const char* command = args[0];
  DWORD rc = 0;
  DWORD attempts = 0xFFFFFFFFu;
  uint8_t key[24];
  uint8_t response[8];
  int used = 0;
  if (strcmp(command, "login") == 0 && count >= 3 && strcmp(args[1], "user") == 0) {
    /* The PIN goes out as the characters typed, without the terminating zero. */
    rc = card->pfnCardAuthenticatePin(card, (LPWSTR)kUser, (PBYTE)args[2], (DWORD)strlen(args[2]), &attempts);
    reportPin("CardAuthenticatePin", rc);
    reportAttempts(attempts);
    used = 3;
  } else if (strcmp(command, "login") == 0 && count >= 3 && strcmp(args[1], "admin") == 0) {
    used = 3;
    /* A malformed key ends the command before the card is asked for a challenge. */
    if (parseKey(args[2], key) != 0) return -1;
    rc = respond(card, key, response);
    if (rc == 0) {
      rc = card->pfnCardAuthenticateChallenge(card, response, 8, &attempts);
      reportPin("CardAuthenticateChallenge", rc);
      reportAttempts(attempts);
    }
  } else if (strcmp(command, "chpin") == 0 && count >= 4 &&
             (strcmp(args[1], "user") == 0 || strcmp(args[1], "admin") == 0)) {
    used = 4;
    /* args[2] is the current value and args[3] the new one. Both are sent as plain characters for
       either role, not decoded from hexadecimal. */
    rc = card->pfnCardChangeAuthenticator(card, (LPWSTR)(strcmp(args[1], "user") == 0 ? kUser : kAdmin),
                                          (PBYTE)args[2], (DWORD)strlen(args[2]), (PBYTE)args[3],
                                          (DWORD)strlen(args[3]), 0, CARD_AUTHENTICATE_PIN_PIN, &attempts);
    reportPin("CardChangeAuthenticator", rc);
    reportAttempts(attempts);
  } else if (strcmp(command, "chkey") == 0 && count >= 3) {
    used = 3;
    uint8_t newKey[24];
    /* Both keys are parsed before the challenge, so a typing error in the new one changes nothing
       on the card. */
    if (parseKey(args[1], key) != 0 || parseKey(args[2], newKey) != 0) return -1;
    rc = respond(card, key, response);
    if (rc == 0) {
      /* The response proves the old key; the new key itself is sent as 24 raw bytes. */
      rc = card->pfnCardChangeAuthenticator(card, (LPWSTR)kAdmin, response, 8, newKey, 24, 0,
                                            CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE, &attempts);
      reportPin("CardChangeAuthenticator", rc);
      reportAttempts(attempts);
    }
    /* newKey exists only in this branch, so it is cleared here; key and response are cleared at
       the common end. */
    memset(newKey, 0, sizeof newKey);
  } else if (strcmp(command, "unblock") == 0 && count >= 3) {
    used = 3;
    if (parseKey(args[1], key) != 0) return -1;
    rc = respond(card, key, response);
    if (rc == 0) {
      /* The administrator's response authorises the call, and args[2] becomes the user's new PIN.
         This entry reports no attempts. */
      rc = card->pfnCardUnblockPin(card, (LPWSTR)kUser, response, 8, (PBYTE)args[2], (DWORD)strlen(args[2]), 0,
                                   CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE);
      reportPin("CardUnblockPin", rc);
    }
  } else if (strcmp(command, "logout") == 0) {
    used = 1;
    if (count >= 2 && (strcmp(args[1], "user") == 0 || strcmp(args[1], "admin") == 0)) {
      used = 2;
      /* The version is tested before the pointer because the Ex entry belongs to the version 6
         table. */
      if (card->dwVersion < 6 || card->pfnCardDeauthenticateEx == NULL) return -1;
      rc = card->pfnCardDeauthenticateEx(card, strcmp(args[1], "user") == 0 ? CREATE_PIN_SET(ROLE_USER)
                                                                             : CREATE_PIN_SET(ROLE_ADMIN), 0);
      reportPin("CardDeauthenticateEx", rc);
    } else {
      /* Without a role word only the command itself is consumed, and the user is logged out. */
      rc = card->pfnCardDeauthenticate(card, (LPWSTR)kUser, 0);
      reportPin("CardDeauthenticate", rc);
    }
  }
  memset(key, 0, sizeof key);
  memset(response, 0, sizeof response);
  *result = rc;
  return used;
}
