// One fuzz input for the answer parsers of the file and key selections: the first byte picks the parser
// (0 companion SELECT FILE and its conversion to CardFileInfo, 1 companion GET RSA PUBLIC KEY, 2 main
// applet SELECT FILE), the rest is the card's answer. Every result is checked against what the parser
// promises. Shared by the fuzz target and its replay of the corpus.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "applet/mvk_parse.h"
#include "token/cardfs.h"
#include "tool/rc.h"

namespace answersfuzz {

inline void check(bool ok) {
  if (!ok) abort();
}

inline void companionSelect(const uint8_t* data, int32_t length) {
  MvkFileInfo info;
  std::memset(&info, 0xA5, sizeof info);
  MvkFileInfo before = info;
  const uint16_t id = length > 0 ? static_cast<uint16_t>(0x00D0 + data[0]) : 0x3F00;
  const int32_t rc = mvkParseSelectAnswer(data, length, id, &info);
  if (rc != RC_OK) {
    check(rc == RC_GENERAL);
    check(std::memcmp(&info, &before, sizeof info) == 0);  // untouched
    return;
  }
  check(info.type == MVK_TYPE_FILE || info.type == MVK_TYPE_OBJECT || info.type == MVK_TYPE_DIR);
  check(info.id == id && info.deactivated == 0);
  for (uint8_t c : info.counter) check(c <= 0x0F);
  if (info.type == MVK_TYPE_DIR) check(info.size == 0);
  CardFileInfo card;
  std::memset(&card, 0x5A, sizeof card);
  mvkToCardFileInfo(&info, &card);
  check(card.id == info.id && card.size == info.size);
  check(card.type == (info.type == MVK_TYPE_DIR ? 1 : 2));
  check(card.deactivated == 0);
  if (info.type != MVK_TYPE_FILE)
    for (uint8_t c : card.ac) check(c == 0xFF);
  if (info.type != MVK_TYPE_OBJECT) check(card.retry == 0 && card.retryMax == 0 && card.unlock == 0);
  for (uint8_t b : card.reserved1) check(b == 0);
  // A deactivated directory as mvk_SELECT_FILE reports it carries the mark.
  MvkFileInfo off = info;
  off.type = MVK_TYPE_DIR;
  off.deactivated = 1;
  mvkToCardFileInfo(&off, &card);
  check(card.deactivated == 1 && card.type == 1);
}

inline void companionPublicKey(const uint8_t* data, int32_t length) {
  uint8_t modulus[256];
  std::memset(modulus, 0xA5, sizeof modulus);
  uint32_t exponent = 0xA5A5A5A5u;
  int32_t bits = -7;
  const int32_t rc = mvkParseRsaPublicKey(data, length, &exponent, modulus, &bits);
  if (rc != RC_OK) {
    check(rc == RC_GENERAL);
    check(bits == -7 && exponent == 0xA5A5A5A5u);
    for (uint8_t b : modulus) check(b == 0xA5);
    return;
  }
  check(bits == 1024 || bits == 2048);
  if (bits == 1024)
    for (int i = 128; i < 256; ++i) check(modulus[i] == 0xA5);
}

inline void mainSelect(const uint8_t* data, int32_t length) {
  static KvjApdu apdu;
  std::memset(&apdu, 0, sizeof apdu);
  const int32_t n = length < APDU_MAX_RESPONSE ? length : APDU_MAX_RESPONSE;
  if (n > 0) std::memcpy(apdu.buffer, data, static_cast<size_t>(n));
  apdu.le = n;
  KvjFileInfo info;
  std::memset(&info, 0, sizeof info);
  kvjParseSelectAnswer(&apdu, &info);
  // The answer itself is left as it came.
  check(n == 0 || std::memcmp(apdu.buffer, data, static_cast<size_t>(n)) == 0);
}

inline void runOne(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return;
  const int32_t length = static_cast<int32_t>(size - 1);
  switch (data[0] % 3) {
    case 0: companionSelect(data + 1, length); break;
    case 1: companionPublicKey(data + 1, length); break;
    default: mainSelect(data + 1, length); break;
  }
}

}  // namespace answersfuzz
