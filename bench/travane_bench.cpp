// Travane's card tree build over the fake minidriver and the reader fake: a card with 200 files in
// four directories and 256 containers (each with a key), rebuilt as the Refresh button does.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTreeWidget>

#include <cstdio>
#include <memory>
#include <string>

#include "fake_winscard.h"
#include "fakemd_state.h"
#include "fixture.h"
#include "scarddlg.h"
#include "scoped_hive.h"
#include "travane_dlg.h"
#include "ui_seam.h"

namespace {
// These 14 bytes are repeated as text in the registry entry that main writes. Change both
// together, or the inserted card no longer matches the Fake Card entry.
const std::vector<uint8_t> kAtr = {0x3b, 0xd5, 0x18, 0x00, 0x81, 0x31, 0xfe, 0x7d, 0x9d, 0xab, 0x46, 0x39, 0xd6, 0x61};

void noCursor() {}
travane::BoxAnswer noBox(QWidget*, const QString&, const QString&, travane::BoxIcon, travane::BoxButtons) {
  return travane::BoxAnswer::Ok;
}
QString noFile(QWidget*, const QString&, const QString&) { return QString(); }
// Message boxes answer Ok at once, file choosers return an empty name and the cursor hooks do
// nothing, so no step waits for a user.
const travane::UiSeam kQuiet = {noBox, noFile, noFile, noCursor, noCursor};

void BM_TreeBuildFake(benchmark::State& state) {
  fakescard::reset();
  fakescard::state().service = true;
  fakescard::addReader("Fake Reader 00 00", kAtr);
  fakemd::reset();
  auto& s = fakemd::script();
  s.freeSpace.dwMaxKeyContainers = 256;
  s.enumDirectoriesResult = 0;
  s.directories = {"mscp", "d1", "d2", "d3"};
  // Five entries, the first being the root, so i % 5 puts 40 files in each place. File 7 lands in
  // d1 as file7 with 7 bytes, and file0 is empty.
  const char* dirs[] = {"", "mscp", "d1", "d2", "d3"};
  for (int i = 0; i < 200; ++i) {
    fakemd::File f;
    f.directory = dirs[i % 5];
    f.name = "file" + std::to_string(i);
    f.content.assign(static_cast<size_t>(i), 0x42);
    s.files.push_back(f);
  }
  // Fills indexes 0 to 255, matching the 256 containers announced in freeSpace above.
  for (unsigned i = 0; i < 256; ++i) s.containers[i].signatureKey.assign(276, 0);

  CTravaneDlg dlg;
  // Chooses the reader in advance so that OnConnect can finish unattended. The choice is cleared
  // straight afterwards.
  scarddlg::setAutoSelect("Fake Reader 00 00", 3000);
  dlg.OnConnect();
  scarddlg::setAutoSelect(nullptr, 0);
  // A version still at zero is taken as a failed connection, and the loop is then not entered.
  if (dlg.cardData().dwVersion == 0) {
    state.SkipWithError("the fake card did not connect");
    return;
  }
  for (auto _ : state) {
    dlg.BuildCardTree();
    benchmark::DoNotOptimize(dlg.tree()->topLevelItemCount());
  }
  // The log was last reset before connecting, so it also holds the calls made by OnConnect. The
  // divisor counts those as one more build: after 9 iterations the total is divided by 10.
  state.counters["minidriver calls per build"] =
      static_cast<double>(fakemd::log().calls.size()) / static_cast<double>(state.iterations() + 1);
  dlg.Disconnect();
}
BENCHMARK(BM_TreeBuildFake)->Unit(benchmark::kMillisecond);
}  // namespace

int main(int argc, char** argv) {
  // Qt reads the platform name while QApplication is constructed, so this must come first. The
  // offscreen platform needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // Installed before any dialog exists, so the connection made in the benchmark already uses the
  // quiet answers.
  travane::setUiSeam(&kQuiet);
  kovratest::TempFolder folder("travane-bench");
  std::string body = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Fake Card]\r\n"
                     "\"ATR\"=hex:3b,d5,18,00,81,31,fe,7d,9d,ab,46,39,d6,61\r\n";
  // Adds the path of the fake minidriver to the same card entry, which ties the ATR above to that
  // module.
  body += kovratest::regString("80000001", FAKEMD_PATH);
  // Declared after the folder that contains its file, so it is destroyed before the folder is. It
  // has to stay in scope for the whole run.
  kovratest::ScopedMachineHive hive(folder.file("machine.reg"), body);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
