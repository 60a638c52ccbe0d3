// A host of the card module loaded as a host loads it (dlopen of KOVRA_MD_LIB, CardAcquireContext, the
// function table), on a reader behind a private pcscd (KOVRA_MD_READER unless named): one PC/SC connection
// and one context record; every entry call runs inside a PC/SC transaction of its own unless the caller
// holds one (`begin`/`end`) or turned them off. Also the card's APDU log (KOVRA_MD_CARD_LOG).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kovra/cardmod.h"
#include "mdhost.h"

namespace loaded {

inline const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

inline MdAcquire module() {
  static MdAcquire acquire = mdLoadModule(env("KOVRA_MD_LIB"));
  return acquire;
}

// The commands of the card's log, as bytes, in order (the log's lines: number, time, command, answer).
inline std::vector<std::vector<uint8_t>> loggedCommands() {
  std::ifstream in(env("KOVRA_MD_CARD_LOG"));
  std::string line;
  std::vector<std::vector<uint8_t>> commands;
  while (std::getline(in, line)) {
    const size_t a = line.find(' ');
    const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    const size_t end = line.find(' ', b + 1);
    const std::string hex = line.substr(b + 1, end == std::string::npos ? std::string::npos : end - b - 1);
    // Event lines ("- 5 card started") carry no command.
    if (hex.empty() || hex.size() % 2 != 0 || hex.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) continue;
    std::vector<uint8_t> command;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) command.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    commands.push_back(command);
  }
  return commands;
}

// Lines of the card's log whose command has this class and instruction (hex, e.g. "8015"); with
// `succeeded` only those the card answered with 9000.
inline int logged(const std::string& classIns, bool succeeded = false) {
  std::ifstream in(env("KOVRA_MD_CARD_LOG"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    size_t a = line.find(' ');
    size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos || line.compare(b + 1, classIns.size(), classIns) != 0) continue;
    if (succeeded && (line.size() < 4 || line.compare(line.size() - 4, 4, "9000") != 0)) continue;
    ++n;
  }
  return n;
}

struct Host {
  MdPcsc pcsc{};
  CARD_DATA* card = nullptr;
  bool connected = false;
  // Inside a transaction of the caller: calls do not take one of their own.
  bool held = false;
  // Whether calls outside the caller's transaction take one of their own.
  bool transactions = true;

  explicit Host(const char* reader = nullptr) {
    connected = mdPcscConnect(&pcsc, reader != nullptr ? reader : env("KOVRA_MD_READER")) == 0;
  }
  ~Host() {
    if (held) end();
    release();
    if (connected) mdPcscDisconnect(&pcsc);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  void release() {
    if (card != nullptr && card->pvVendorSpecific != nullptr && card->pfnCardDeleteContext != nullptr)
      call([&] { return card->pfnCardDeleteContext(card); });
    mdCardDataFree(card);
    card = nullptr;
  }
  void make(uint32_t version) {
    release();
    card = mdCardDataNew(version, pcsc.atr, pcsc.atrLength, "Kovra", pcsc.context, pcsc.card);
  }
  // The host's transaction over a sequence of calls.
  uint32_t begin() {
    const uint32_t rc = mdPcscBegin(&pcsc);
    held = rc == 0;
    return rc;
  }
  void end() {
    mdPcscEnd(&pcsc);
    held = false;
  }
  DWORD call(const std::function<DWORD()>& f) {
    if (held || !transactions) return f();
    mdPcscBegin(&pcsc);
    DWORD rc = f();
    mdPcscEnd(&pcsc);
    return rc;
  }
  DWORD acquire(uint32_t version = 7) {
    make(version);
    return call([&] { return module()(card, 0); });
  }
  DWORD read(const char* dir, const char* file, std::vector<uint8_t>* out) {
    PBYTE data = nullptr;
    DWORD length = 0;
    DWORD rc = call([&] { return card->pfnCardReadFile(card, const_cast<char*>(dir), const_cast<char*>(file), 0, &data, &length); });
    if (rc == 0 && out != nullptr) out->assign(data, data + length);
    if (rc == 0) mdFreeBlock(data);
    return rc;
  }
  DWORD write(const char* dir, const char* file, std::vector<uint8_t> data) {
    return call([&] {
      return card->pfnCardWriteFile(card, const_cast<char*>(dir), const_cast<char*>(file), 0, data.data(),
                                    static_cast<DWORD>(data.size()));
    });
  }
  DWORD list(const char* dir, std::vector<std::string>* names) {
    LPSTR buffer = nullptr;
    DWORD length = 0;
    DWORD rc = call([&] { return card->pfnCardEnumFiles(card, const_cast<char*>(dir), &buffer, &length, 0); });
    if (rc != 0) return rc;
    EXPECT_GE(length, 2u);
    EXPECT_EQ(buffer[length - 1], '\0');
    EXPECT_EQ(buffer[length - 2], '\0');
    names->clear();
    for (const char* n = buffer; n < buffer + length - 1; n += std::strlen(n) + 1) names->push_back(n);
    mdFreeBlock(buffer);
    return rc;
  }
  DWORD info(const char* dir, const char* file, DWORD* size, int* access, DWORD version = 1) {
    CARD_FILE_INFO fi;
    std::memset(&fi, 0, sizeof fi);
    fi.dwVersion = version;
    DWORD rc = call([&] { return card->pfnCardGetFileInfo(card, const_cast<char*>(dir), const_cast<char*>(file), &fi); });
    if (size != nullptr) *size = fi.cbFileSize;
    if (access != nullptr) *access = fi.AccessCondition;
    return rc;
  }
  DWORD login(const std::string& pin) {
    std::string copy = pin;
    return call([&] {
      return card->pfnCardAuthenticatePin(card, const_cast<LPWSTR>(u"user"), reinterpret_cast<PBYTE>(copy.data()),
                                          static_cast<DWORD>(copy.size()), nullptr);
    });
  }
};

}  // namespace loaded
