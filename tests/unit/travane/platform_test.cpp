// The message table and the settings-file reader of the platform layer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/message.h"
#include "platform/profile.h"
#include "platform/win.h"

namespace {
TEST(FormatMessage, TableAndErrors) {
  struct Case {
    DWORD code;
    bool known;
  };
  // The unknown rows include the codes right after each PC/SC range, 0x80100035 and 0x80100070.
  const Case cases[] = {{0x80100001u, true},  {0x80100024u, true},  {0x80100069u, true}, {0x8010006Fu, true},
                        {13, true},           {14, true},           {24, true},          {80, true},
                        {122, true},          {145, true},          {170, true},         {1306, true},
                        {1325, true},         {1330, true},         {0x80100070u, false}, {0x80100035u, false},
                        {87, false},          {0, false}};
  for (const Case& c : cases) {
    char buffer[256] = "x";
    const DWORD n = win::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, c.code,
                                        0, buffer, sizeof buffer, nullptr);
    if (c.known) {
      EXPECT_GT(n, 0u) << std::hex << c.code;
      // The returned count leaves out the NUL.
      EXPECT_EQ(n, std::string(buffer).size());
      EXPECT_EQ(std::string(buffer).find('\n'), std::string::npos);
    } else {
      EXPECT_EQ(n, 0u) << std::hex << c.code;
      // The last error is read right after the failing call, before another call can replace it.
      EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
    }
  }
  // Every PC/SC code of the range has a text.
  for (DWORD code = 0x80100001u; code <= 0x80100034u; ++code) EXPECT_NE(win::systemMessageText(code), nullptr);
  for (DWORD code = 0x80100065u; code <= 0x8010006Fu; ++code) EXPECT_NE(win::systemMessageText(code), nullptr);

  char small[8] = "keep";
  // A text that does not fit is refused as a whole and the buffer keeps its content, unlike the
  // settings reader below, which cuts the value.
  EXPECT_EQ(win::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x80100069u, 0, small, sizeof small, nullptr), 0u);
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_STREQ(small, "keep");
  EXPECT_EQ(win::FormatMessageA(FORMAT_MESSAGE_FROM_STRING, "x", 1, 0, small, sizeof small, nullptr), 0u);
  EXPECT_EQ(win::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Gives each test its own temporary folder. The settings file does not exist until write() is
// called, which the missing-file test depends on.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/travane-ini-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    path_ = dir_ + "/Travane.ini";
  }
  // rmdir takes only an empty folder, so the file goes first. Its removal fails when the test
  // wrote none, and that result is ignored.
  void TearDown() override {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // read.
  void write(const std::string& body) { std::ofstream(path_) << body; }
  // The '#' filling exposes a missing terminator: the text would run on into it and no longer
  // match the returned count.
  std::string get(const char* section, const char* key, const char* def, DWORD size = 64) {
    std::string out(size, '#');
    const DWORD n = win::GetPrivateProfileStringA(section, key, def, out.data(), size, path_.c_str());
    EXPECT_EQ(n, std::string(out.c_str()).size());
    return out.c_str();
  }
  std::string dir_, path_;
};

TEST_F(ProfileTest, ValuesCommentsCaseAndDefaults) {
  // Blanks and the carriage return around a value are dropped, as are the quotes of AdminKey. Of
  // the two DirList lines in the section the first wins, and the one behind a semicolon is
  // skipped.
  write("; a comment\n[config]\n  DirList =  d1|d2|d3  \r\n;DirList=commented\ndirlist=second\n"
        "AdminKey=\"0011\"\n[ADMIN_KEY]\nAdminKeyNb=2\n");
  EXPECT_EQ(get("CONFIG", "DirList", ""), "d1|d2|d3");
  EXPECT_EQ(get("Config", "ADMINKEY", ""), "0011");
  EXPECT_EQ(get("ADMIN_KEY", "AdminKeyNb", "0"), "2");
  EXPECT_EQ(get("ADMIN_KEY", "DirList", "none"), "none");
  // A null default acts as an empty one.
  EXPECT_EQ(get("NOPE", "DirList", nullptr), "");
  EXPECT_EQ(get("CONFIG", "DirList", "", 5), "d1|d");  // cut to size - 1
}

TEST_F(ProfileTest, MissingFileGivesTheDefault) {
  EXPECT_EQ(get("CONFIG", "AdminKey", "B4E8"), "B4E8");
  char out[4] = "abc";
  // With size 0 nothing is written, not even a terminator.
  EXPECT_EQ(win::GetPrivateProfileStringA("CONFIG", "AdminKey", "x", out, 0, path_.c_str()), 0u);
  EXPECT_STREQ(out, "abc");
}
}  // namespace
