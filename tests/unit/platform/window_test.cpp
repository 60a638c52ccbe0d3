// Window handles: a handle is a window exactly while it is registered.
#include <gtest/gtest.h>

#include "platform/window.h"

namespace {

TEST(Window, OnlyRegisteredHandlesAreWindows) {
  HWND a = reinterpret_cast<HWND>(0x1000), b = reinterpret_cast<HWND>(0x2000);
  EXPECT_FALSE(win::IsWindow(nullptr));
  EXPECT_FALSE(win::IsWindow(a));
  win::registerWindow(a);
  win::registerWindow(a);
  win::registerWindow(nullptr);
  EXPECT_TRUE(win::IsWindow(a));
  EXPECT_FALSE(win::IsWindow(b));
  EXPECT_FALSE(win::IsWindow(nullptr));
  win::unregisterWindow(a);  // once is enough, though it was registered twice
  EXPECT_FALSE(win::IsWindow(a));
  win::unregisterWindow(b);  // unknown: ignored
  EXPECT_FALSE(win::IsWindow(b));
}

}  // namespace
