// kovra-format: the host format as a tool. Formats a simulated token in process (--state FILE) or a
// token in a PC/SC reader (--reader NAME) with a preset request, and prints the result, the thread
// status, the commands and bytes sent to each applet and the time taken. --manifest writes what a later
// test needs to know of the token (PINs, pass phrase, serial, options).
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "applet/pcsc.h"
#include "format5/format5.h"
#include "format5/format_init.h"
#include "format_presets.h"
#include "inproc.h"
#include "pkcs11/ckdefs.h"
#include "platform/winscard.h"
#include "tool/tool.h"

// Runs one format and reports on it. main parses the options, attaches the library through
// DllMain, fills a Request from the preset, lets the options override it and opens a Rig on a
// driver wrapped by counted. Commands then pass through countingApdu, which adds to g_counts until
// main prints the totals. The rig is closed before the slot and driver, or the PC/SC handles, that
// it works on. The manifest comes last, from the request and a serial copied out of the rig. The
// exit code is 0 for success, 1 for a failed run and 2 for bad arguments.
extern "C" BOOL DllMain(HMODULE module, DWORD reason, void* reserved);

namespace {

const char kUsage[] =
    "usage: kovra-format (--state FILE [--sim OPTIONS] | --reader NAME) [--preset P]\n"
    "                    [--label TEXT] [--user-pin PIN] [--so-pin PHRASE] [--current-key HEX] [--new-key HEX]\n"
    "                    [--iterations N] [--dry-run] [--progress] [--manifest FILE]\n"
    "presets: sim plain one-factor fips rsm cc cc-2ndauth device-keys erase-first (default plain)\n";

// Commands and bytes per applet, told apart by the last SELECT by AID.
struct Counts {
  // Both arrays are indexed by applet. Commands sent before the first SELECT by AID count for
  // index 0.
  int commands[2] = {0, 0};
  long bytes[2] = {0, 0};
  int applet = 0;  // 0 main, 1 companion
};
Counts g_counts;
// The apdu callback gets no context pointer of its own, so the wrapped driver and the counts are
// kept file-wide.
SlotDriver* g_inner = nullptr;
SlotDriver g_outer;

// Hands the command on unchanged. The applet is switched before the call, so a SELECT counts under
// the applet it names, even when it fails.
uint32_t countingApdu(TokenSlot* slot, const uint8_t* command, uint32_t length, uint8_t* response,
                      uint32_t* responseLength) {
  // The AID starts at offset 5, after the header and length byte, so command[9] is its fifth byte.
  // A SELECT with another P1 picks a file and leaves the applet as it was. The length is tested
  // first, which keeps short commands from being read past their end.
  if (length >= 12 && command[1] == 0xA4 && command[2] == 0x04)
    g_counts.applet = command[9] == 0x64 ? 1 : 0;  // A0 00 00 01 64 ...: the companion applet
  const uint32_t rc = g_inner->apdu(slot, command, length, response, responseLength);
  g_counts.commands[g_counts.applet]++;
  // The response length is added only on success: a 13-byte command with a 2-byte answer adds 15,
  // a failed one adds 13.
  g_counts.bytes[g_counts.applet] += static_cast<long>(length) + (rc == 0 ? *responseLength : 0);
  return rc;
}

// Copies the whole driver table and replaces one entry, so the other calls go straight to the
// driver's own functions. There is a single g_outer, so a second call would redirect the first
// wrapper as well.
SlotDriver* counted(SlotDriver* driver) {
  g_inner = driver;
  g_outer = *driver;
  g_outer.apdu = countingApdu;
  return &g_outer;
}

int32_t progress(void*, int32_t percent, const KvjApdu*) {
  std::printf("progress %d%%\n", percent);
  return 0;
}

// Reads two characters per byte, so "0A1B..." gives 0x0A, 0x1B and so on. On false, out may
// already be partly written.
bool hex16(const std::string& text, uint8_t out[16]) {
  if (text.size() != 32) return false;
  for (int i = 0; i < 16; ++i) {
    unsigned v = 0;
    if (std::sscanf(text.c_str() + 2 * i, "%2x", &v) != 1) return false;
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// Splits at whitespace, with no quoting: a single --sim option cannot contain a space.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Writes a temporary file beside the target and renames it, so a reader of path finds the old
// manifest or the whole new one, not a part.
bool writeManifest(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  // The manifest holds PINs, so the file is created for its owner alone. O_NOFOLLOW makes the open
  // fail if the temporary name is a symbolic link.
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as a failure. The fsync comes before the rename so that the new name does
  // not appear ahead of its contents.
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  close(fd);
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Returns the exit code for bad usage, so that main can return the call directly.
int fail(const char* text) {
  std::fprintf(stderr, "kovra-format: %s\n%s", text, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string state, sim, reader, presetName = "plain", manifest, label, userPin, soPin, currentKey, newKey;
  long iterations = -1;
  // The Given flags tell an option with an empty value from one left out: --label "" sets an empty
  // label. The two keys have no flag, so an empty key counts as not given.
  bool dryRun = false, showProgress = false, labelGiven = false, userGiven = false, soGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the following argument and moves i past it, whatever it looks like: a value that
    // begins with dashes is not read as an option.
    auto next = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--state") ok = next(state);
    else if (a == "--sim") ok = next(sim);
    else if (a == "--reader") ok = next(reader);
    else if (a == "--preset") ok = next(presetName);
    else if (a == "--manifest") ok = next(manifest);
    else if (a == "--label") ok = labelGiven = next(label);
    else if (a == "--user-pin") ok = userGiven = next(userPin);
    else if (a == "--so-pin") ok = soGiven = next(soPin);
    else if (a == "--current-key") ok = next(currentKey);
    else if (a == "--new-key") ok = next(newKey);
    else if (a == "--iterations") {
      std::string v;
      ok = next(v);
      char* end = nullptr;
      iterations = ok ? std::strtol(v.c_str(), &end, 10) : -1;
      // The number must end where the text ends, so "10x" is refused. A negative count is refused
      // too, which keeps -1 free to mean not given.
      ok = ok && end && *end == 0 && iterations >= 0 && iterations <= 1000000;
    } else if (a == "--dry-run") dryRun = true;
    else if (a == "--progress") showProgress = true;
    else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else return fail(("unknown argument " + a).c_str());
    if (!ok) return fail(("bad value for " + a).c_str());
  }
  // The two are equal when both or neither are given, so exactly one must be present.
  if (state.empty() == reader.empty()) return fail("give --state FILE or --reader NAME");
  const kformat::Preset* preset = kformat::findPreset(presetName);
  if (!preset) return fail(("unknown preset " + presetName).c_str());

  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  int status = 1;
  {
    kformat::Request request;
    kformat::fillPreset(presetName, request);
    if (labelGiven) {
      // Changes the value in the preset's own label node, so the template does not end up with two
      // labels.
      AttrNode* node = tFind(&request.token(), CKA_LABEL);
      if (node) attrSetBytes(node, label.data(), static_cast<int32_t>(label.size()));
    }
    // A new PIN keeps the preset's retry count; 5 here, and 10 for the pass phrase, apply when
    // that count is zero.
    if (userGiven) request.setUser(userPin, request.get()->userRetry ? request.get()->userRetry : 5);
    if (soGiven) request.setSo(soPin, request.get()->soRetry ? request.get()->soRetry : 10);
    if (iterations >= 0) kformat::addUlong(request.token(), KVCKA_USER_PIN_ITER, static_cast<uint32_t>(iterations));
    uint8_t key[16];
    if (!currentKey.empty()) {
      if (!hex16(currentKey, key)) return fail("--current-key takes 32 hex digits");
      kformat::addBytes(request.currentKey(), CKA_VALUE, key, 16);
    }
    if (!newKey.empty()) {
      if (!hex16(newKey, key)) return fail("--new-key takes 32 hex digits");
      kformat::addBytes(request.newKey(), CKA_VALUE, key, 16);
    }
    if (showProgress) request.get()->progressCallback = progress;

    SlotDriver* driver = nullptr;
    TokenSlot slot{};
    SCARDCONTEXT pcsc = 0;
    SCARDHANDLE card = 0;
    std::string error;
    std::vector<std::string> options = preset->simOptions;
    if (!state.empty()) {
      options.insert(options.end(), {"--state", state, "--serial", preset->serial});
      for (const std::string& w : words(sim)) options.push_back(w);
      driver = ksim::inprocOpen({options}, &error);
      if (!driver || driver->init() != 0 || driver->initSlot(&slot) != 0) {
        std::fprintf(stderr, "kovra-format: the simulated token does not start: %s\n", error.c_str());
        return 1;
      }
    } else {
      DWORD protocol = 0;
      if (win::SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &pcsc) != SCARD_S_SUCCESS ||
          win::SCardConnectA(pcsc, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) !=
              SCARD_S_SUCCESS) {
        std::fprintf(stderr, "kovra-format: cannot connect to \"%s\"\n", reader.c_str());
        if (pcsc) win::SCardReleaseContext(pcsc);
        return 1;
      }
      driver = &pcscSlotDriver;
      slot.hContext = pcsc;
      slot.hCard = card;
      // A reader name longer than the field is cut and still terminated. The connection above used
      // the full name.
      std::snprintf(slot.name, sizeof slot.name, "%s", reader.c_str());
      slot.readerSlot = 1;
    }
    kformat::Rig rig;
    // A reader's token is opened as the card module opens it, by the state refresh.
    int32_t rc = state.empty() ? kformat::rigOpenRefreshed(rig, counted(driver), &slot)
                               : kformat::rigOpen(rig, counted(driver), &slot);
    // The clock starts after the rig is open, so the time covers the format alone, while the
    // command counts also include those of the open.
    const auto start = std::chrono::steady_clock::now();
    if (rc == 0) {
      // Clears what opening the rig may have left, so that the status printed below belongs to the
      // format.
      if (pkcsThreadData()) pkcsThreadData()->lastStatus = 0;
      rc = static_cast<int32_t>(kvjInitTokenEx(&rig.context, request.get(), dryRun ? uint32_t{KVJ_FORMAT_DRY_RUN_ONLY} : 0u));
    }
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    const ThreadRecord* thread = pkcsThreadDataPeek();
    std::printf("result 0x%X\nstatus 0x%X\n", static_cast<uint32_t>(rc),
                static_cast<uint32_t>(thread ? thread->lastStatus : 0));
    if (dryRun)
      std::printf("dry run: %d commands, %d bytes\n", rig.context.probeCommands, rig.context.probeBytes);
    std::printf("main applet: %d commands, %ld bytes\ncompanion applet: %d commands, %ld bytes\n%ld ms\n",
                g_counts.commands[0], g_counts.bytes[0], g_counts.commands[1], g_counts.bytes[1], ms);
    // The serial is copied before rigClose ends the context. The 17th byte stays zero, so a full
    // 16-character serial is still terminated.
    char serial[17] = {};
    std::memcpy(serial, rig.context.serialNumber, 16);
    kformat::rigClose(rig);
    if (state.empty()) {
      // SCARD_LEAVE_CARD disconnects without resetting the card.
      win::SCardDisconnect(card, SCARD_LEAVE_CARD);
      win::SCardReleaseContext(pcsc);
    } else {
      // These calls use the driver itself, not the counting wrapper, and undo the opening steps in
      // reverse: slot, driver, simulator.
      driver->finalSlot(&slot);
      driver->final();
      ksim::inprocClose();
    }
    status = rc == 0 ? 0 : 1;
    // A dry run or a failed format writes no manifest, so an older file at that path stays as it
    // was.
    if (rc == 0 && !manifest.empty() && !dryRun) {
      // The serial may fill all 16 bytes or be padded with spaces: "AB12" and twelve spaces
      // becomes "AB12".
      std::string sn(serial, strnlen(serial, 16));
      while (!sn.empty() && sn.back() == ' ') sn.pop_back();
      std::string text = "preset=" + presetName + "\nserial=" + sn +
                         "\nuser-pin=" + request.userPin() + "\nso-pin=" + request.soPin();
      // The administrator key of the pass phrase (the card module's challenge and response take it).
      if (!request.soPin().empty()) {
        uint8_t key[24];
        format5SoKeyFromPassphrase(reinterpret_cast<const uint8_t*>(request.soPin().data()),
                                   static_cast<int32_t>(request.soPin().size()), key);
        static const char kDigits[] = "0123456789ABCDEF";
        text += "\nadmin-key=";
        // High nibble first: 0x3F gives "3F", and the 24 bytes give 48 digits.
        for (uint8_t b : key) {
          text += kDigits[b >> 4];
          text += kDigits[b & 15];
        }
        kvZeroMemory(key, sizeof key);
      }
      text += "\nsim-options=";
      for (size_t i = 0; i < preset->simOptions.size(); ++i) text += (i ? " " : "") + preset->simOptions[i];
      text += "\n";
      if (!writeManifest(manifest, text)) {
        std::fprintf(stderr, "kovra-format: cannot write %s\n", manifest.c_str());
        // The token is formatted by now, but the run still counts as failed, because a later test
        // would lack the manifest.
        status = 1;
      }
      kvZeroMemory(text.data(), static_cast<int32_t>(text.size()));
    }
  }
  // The block above has ended, so the request's destructor has already run when the library is
  // detached.
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  return status;
}
