// The card's state file and log.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "card.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Gives a test its own directory under /tmp and deletes it with its contents on destruction.
// Declare it before the cards that use its paths: locals are destroyed in reverse order, so those
// cards are gone before the directory is.
struct Folder {
  std::string path;
  Folder() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char name[] = "/tmp/kovra-sim-XXXXXX";
    path = mkdtemp(name);
  }
  ~Folder() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string file(const char* name) const { return path + "/" + name; }
};

// A parse failure is recorded but does not stop the call. The tests read a null result as a
// refusal and look for its reason in error.
std::unique_ptr<ksim::Card> open(const std::vector<std::string>& words, std::string* error) {
  ksim::CardOptions options;
  EXPECT_TRUE(ksim::parseOptions(words, false, options, error));
  return ksim::Card::open(options, error);
}

// Returns response data and status word together as hex, so a command without data gives "9000".
// Any outcome other than Answered gives "-", which equals no hex string a test expects.
std::string send(ksim::Card& card, const char* command) {
  bool ok = false;
  Bytes c = ksim::hexToBytes(command, &ok);
  Bytes r;
  if (card.transmit(c.data(), c.size(), r) != ksim::Card::Outcome::Answered) return "-";
  return ksim::bytesToHex(r.data(), r.size());
}

// Binary mode keeps the bytes exact for later comparison. A file that can't be opened reads as an
// empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// SELECT by name: the length 07 covers F04B564C4F4F50, and the closing 00 is Le.
const char* kSelectLoop = "00A4040007F04B564C4F4F5000";

TEST(SimState, BlobOutlivesTheCard) {
  Folder folder;
  std::string state = folder.file("card.state");
  std::string error;
  {
    auto card = open({"--test-applet", "--state", state}, &error);
    ASSERT_NE(card, nullptr) << error;
    ASSERT_EQ(send(*card, kSelectLoop), "9000");
    // The 03 is the data length, so C0 FF EE is what gets stored. The 80E8 command at the end of
    // the test reads it back from another card object.
    ASSERT_EQ(send(*card, "80E6000003C0FFEE"), "9000");
    // Written at once, mode 0600.
    struct stat st {};
    ASSERT_EQ(stat(state.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second card on the same file is refused while the first lives.
    auto second = open({"--test-applet", "--state", state}, &error);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
  }
  // The block above has to end first: its end destroys the first card, and while that card lived
  // this open would be refused as in use.
  auto again = open({"--test-applet", "--state", state}, &error);
  ASSERT_NE(again, nullptr) << error;
  ASSERT_EQ(send(*again, kSelectLoop), "9000");
  // The stored three bytes come back followed by the status word 9000. The new card needed its own
  // SELECT first.
  EXPECT_EQ(send(*again, "80E8000000"), "C0FFEE9000");
}

TEST(SimState, ForeignOrCorruptFilesAreRefusedAndKept) {
  Folder folder;
  std::string error;
  std::string state = folder.file("card.state");
  {
    auto card = open({"--test-applet", "--state", state}, &error);
    ASSERT_NE(card, nullptr);
    send(*card, kSelectLoop);
    send(*card, "80E6000002ABCD");
  }
  // Read after the card's block has closed, so these are the bytes a finished card leaves behind.
  std::string good = slurp(state);
  ASSERT_FALSE(good.empty());
  // Three ways to be wrong: text that was never a state file, a good file one byte short, and a
  // full-length copy whose content is altered on the next line.
  std::vector<std::string> bad = {"hello, world", good.substr(0, good.size() - 1), good};
  // Flipping the lowest bit of byte 20 leaves the length as it was, so a length check alone would
  // not notice this case.
  bad[2][20] = char(bad[2][20] ^ 1);
  for (const auto& content : bad) {
    { std::ofstream(state, std::ios::binary | std::ios::trunc) << content; }
    auto card = open({"--test-applet", "--state", state}, &error);
    EXPECT_EQ(card, nullptr);
    EXPECT_NE(error.find("refusing"), std::string::npos) << error;
    EXPECT_EQ(slurp(state), content);  // never reformatted
  }
  ksim::StateBlobs blobs;
  // The undamaged bytes still decode, which shows that the refusals above come from the damage and
  // not from the saved file itself.
  EXPECT_TRUE(ksim::decodeState(Bytes(good.begin(), good.end()), blobs, &error));
  // The loopback applet's blob and the main applet's token state (kept from its creation).
  EXPECT_EQ(blobs.size(), 2u);
}

TEST(SimState, SymbolicLinksAreRefused) {
  Folder folder;
  std::string target = folder.file("target");
  { std::ofstream(target) << "x"; }
  std::string link = folder.file("card.state");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::string error;
  // The link points to an existing, readable file, so it is the link itself that must cause the
  // refusal. The one-byte target then shows whether anything was written through it.
  EXPECT_EQ(open({"--state", link}, &error), nullptr);
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  EXPECT_EQ(slurp(target), "x");
  // The same link is now given as the log. Truncating or appending through it would change the "x"
  // compared on the next line.
  EXPECT_EQ(open({"--log", link}, &error), nullptr);
  EXPECT_EQ(slurp(target), "x");
}

TEST(SimLog, OneLinePerExchangeAndEvents) {
  Folder folder;
  std::string log = folder.file("card.log");
  std::string error;
  {
    // The --sw value pairs a command number with a status word: command 2 is to answer 6581, as
    // the log lines checked below show.
    auto card = open({"--log", log, "--sw", "2:6581"}, &error);
    ASSERT_NE(card, nullptr) << error;
    send(*card, "00A4040007A000000312020200");
    send(*card, "00B0000000");
    card->powerOff();
  }
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = slurp(log);
  EXPECT_NE(text.find("1 "), std::string::npos);
  EXPECT_NE(text.find(" 00A4040007A000000312020200 9000\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" 00B0000000 6581\n"), std::string::npos) << text;
  EXPECT_NE(text.find("fault: status word 6581 for command 2"), std::string::npos) << text;
  // The test never powers the card on itself, so the first command does it, and the log gives that
  // as the reason.
  EXPECT_NE(text.find("power on (command while off)"), std::string::npos) << text;
  EXPECT_NE(text.find("power off"), std::string::npos) << text;
}

}  // namespace
