// Window handles registered by this process (see window.h).
#include "platform/window.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace win {
namespace {
// Keeps a process-wide list of window handles under one mutex; a handle counts as a window from
// its registration until it is unregistered. The list is reached through registered(), which does
// no locking itself, so callers take lock() first.
std::mutex& lock() {
  static std::mutex m;
  return m;
}
std::vector<HWND>& registered() {
  static std::vector<HWND>* list = new std::vector<HWND>();  // outlives every static destructor
  return *list;
}
}  // namespace

BOOL IsWindow(HWND window) {
  if (!window) return FALSE;
  std::lock_guard<std::mutex> guard(lock());
  const auto& list = registered();
  return std::find(list.begin(), list.end(), window) != list.end() ? TRUE : FALSE;
}

void registerWindow(HWND window) {
  if (!window) return;
  std::lock_guard<std::mutex> guard(lock());
  auto& list = registered();
  // Registrations are not counted: a handle added twice is stored once, and one unregisterWindow
  // removes it.
  if (std::find(list.begin(), list.end(), window) == list.end()) list.push_back(window);
}

void unregisterWindow(HWND window) {
  std::lock_guard<std::mutex> guard(lock());
  auto& list = registered();
  // An unknown handle leaves the list unchanged.
  list.erase(std::remove(list.begin(), list.end(), window), list.end());
}
}  // namespace win
