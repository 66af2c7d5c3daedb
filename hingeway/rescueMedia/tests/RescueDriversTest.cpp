/*
 * Tests which host drivers go into the rescue image. The end-to-end tests set up a
 * RescueTestMachine, fill its driver store, run a whole ISO creation and then read back from the
 * kit's call log which drivers DISM was asked to add. The machine has to exist before the store is
 * written and has to outlive the run, because the log is read from its files. The last test needs
 * no machine: it hands a driver database to decideDriverImport and compares the decision for each
 * class.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "RescueTestMachine.h"
#include "hgwy/RMBCreator.h"
#include "hgwy/RMBDriverSelection.h"

namespace {

using namespace rescuetest;
using strxtest::writeFile;

// An empty cls leaves the Class line out altogether, which gives a driver without a class rather
// than one with an empty class name.
std::string inf(const char* cls, const char* provider, const char* driverVer) {
  std::string t = "[Version]\r\n";
  if (*cls) t += std::string("Class=") + cls + "\r\n";
  return t + "Provider=" + provider + "\r\nDriverVer=" + driverVer + "\r\n";
}

// The driver store that DISM's /Export-Driver hands out.
void makeDriverStore(const RescueTestMachine& machine) {
  const std::string s = machine.c("store/");
  std::filesystem::create_directories(s + "a");
  std::filesystem::create_directories(s + "b");
  std::filesystem::create_directories(s + "x");
  std::filesystem::create_directories(s + "p");
  std::filesystem::create_directories(s + "a&b");
  writeFile(s + "a/e1000.inf", inf("Net", "Intel Corp", "01/01/2019,10.0.1.5"));
  writeFile(s + "b/e1000.inf", inf("Net", "Intel Corp", "01/01/2018,10.0.2.0"));
  writeFile(s + "x/ext.inf", inf("Extension", "Winsim", "01/01/2020,1.0"));
  writeFile(s + "p/ntprint.inf", inf("USB", "Microsoft", "01/01/2020,1.0"));
  writeFile(s + "p/noclass.inf", inf("", "Nobody", "01/01/2020,1.0"));
  writeFile(s + "a&b/amp.inf", inf("Net", "Amp", "01/01/2020,1.0"));
  machine.script("kit", "[dism.export-driver]\nsource=" + machine.c("store") + "\n");
}

// The drivers DISM was asked to add, by their last folder and name.
std::vector<std::string> addedDrivers(const RescueTestMachine& machine) {
  std::vector<std::string> out;
  std::ifstream in(machine.rootFile("kit/calls.log"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("dism.add-driver", 0) != 0) continue;
    // The 9 is the length of /Driver: with its opening quote; the path runs from there to the next
    // quote.
    const size_t at = line.find("/Driver:\"");
    std::string path = line.substr(at + 9, line.find('"', at + 9) - at - 9);
    std::replace(path.begin(), path.end(), '\\', '/');
    // Finds the second slash from the end, so that a path ending in store/b/e1000.inf gives
    // b/e1000.inf. The folder is kept because both e1000 copies have the same file name.
    const size_t cut = path.rfind('/', path.rfind('/') - 1);
    out.push_back(path.substr(cut + 1));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Returns void because GoogleTest's ASSERT macros need that. A failed one leaves only this helper;
// the calling test runs on.
void createWithHostDrivers(int architecture, std::vector<std::string> classes) {
  auto c = std::make_shared<IsoConfiguration>();
  c->setArchitecture(architecture);
  c->setPayloadFolder(RescueTestMachine::payloadFolder());
  c->setIsoPath("C:\\Temp\\rescue.iso");
  c->setAddHostDrivers(true);
  c->getDriverClasses() = std::move(classes);
  basq::P<RecordingListener> listener(new RecordingListener);
  auto creator = makeCreator(listener.get());
  ASSERT_TRUE(creator->initialize());
  // Status 3 has to arrive before create is called, and status 6 ends the run, after which the
  // callers read the call log.
  listener->waitForStatus(3);
  ASSERT_TRUE(creator->create(c));
  listener->waitForStatus(6);
  EXPECT_EQ(listener->statuses(), (std::vector<int32_t>{0, 3, 6}));
}

TEST(RescueHostDrivers, NewestPerKeyBySelectedClassesWithoutExcludedOnes) {
  RescueTestMachine machine;
  makeDriverStore(machine);
  createWithHostDrivers(1, {"-extended-"});
  // The older copy of e1000, the excluded ntprint, the class-less one and
  // the path cmd.exe cannot take are left out.
  EXPECT_EQ(addedDrivers(machine), (std::vector<std::string>{"b/e1000.inf", "x/ext.inf"}));
}

TEST(RescueHostDrivers, AllClassesTakeTheClassless) {
  RescueTestMachine machine;
  makeDriverStore(machine);
  // The entry -all- also brings in p/noclass.inf, which -extended- left out. It does not lift the
  // exclusion patterns: ntprint stays out although its class usb is named as well.
  createWithHostDrivers(1, {"usb", "-all-"});
  EXPECT_EQ(addedDrivers(machine), (std::vector<std::string>{"b/e1000.inf", "p/noclass.inf", "x/ext.inf"}));
}

TEST(RescueHostDrivers, ThirtyTwoBitTargetOnASixtyFourBitHostTakesNone) {
  RescueTestMachine machine;
  makeDriverStore(machine);
  createWithHostDrivers(0, {"-all-"});
  EXPECT_TRUE(addedDrivers(machine).empty());
  // The store is not even exported for this target, so the empty list does not come from filtering
  // afterwards.
  EXPECT_EQ(strxtest::readFile(machine.rootFile("kit/calls.log")).find("dism.export-driver"), std::string::npos);
}

TEST(RescueHostDrivers, ClassesAndPatternsDecideWhichDriversGo) {
  using Keys = std::vector<basq::String>;
  // Keys are the file name, an underscore and the provider in lower case without blanks. Drivers
  // without a class stand under "unknown".
  const std::map<basq::String, std::set<basq::String>> database{
      {"extension", {"ext.inf_winsim"}},
      {"net", {"e1000.inf_intelcorp", "amp.inf_amp"}},
      {"unknown", {"noclass.inf_nobody"}},
      {"usb", {"ntprint.inf_microsoft", "hub.inf_microsoft"}}};
  struct Case {
    std::vector<std::string> entries;
    Keys patterns;
    // Per class of the database, in its order: not selected, or the keys
    // excluded and included.
    std::vector<std::pair<Keys, Keys>> selected;  // {} for a class left out
    // Tells a class left out from a selected one, since {} in the list above could mean either.
    std::vector<bool> taken;
  };
  // Net and usb are taken even with no entries. Patterns match anywhere in a key: "inf_" excludes
  // every driver, yet the classes still count as selected.
  const std::vector<Case> cases{
      {{}, {}, {{}, {{}, {"amp.inf_amp", "e1000.inf_intelcorp"}}, {}, {{}, {"hub.inf_microsoft", "ntprint.inf_microsoft"}}},
       {false, true, false, true}},
      {{"-extended-"}, {"ntprint"},
       {{{}, {"ext.inf_winsim"}}, {{}, {"amp.inf_amp", "e1000.inf_intelcorp"}}, {}, {{"ntprint.inf_microsoft"}, {"hub.inf_microsoft"}}},
       {true, true, false, true}},
      {{"usb", "-all-"}, {"inf_"},
       {{{"ext.inf_winsim"}, {}}, {{"amp.inf_amp", "e1000.inf_intelcorp"}, {}}, {{"noclass.inf_nobody"}, {}},
        {{"hub.inf_microsoft", "ntprint.inf_microsoft"}, {}}},
       {true, true, true, true}},
      {{"unknown"}, {"amp"},
       {{}, {{"amp.inf_amp"}, {"e1000.inf_intelcorp"}}, {{}, {"noclass.inf_nobody"}},
        {{}, {"hub.inf_microsoft", "ntprint.inf_microsoft"}}},
       {false, true, true, true}},
  };
  for (const Case& c : cases) {
    const auto decisions = decideDriverImport(database, selectDriverClasses(c.entries), c.patterns);
    ASSERT_EQ(decisions.size(), database.size());
    for (size_t i = 0; i < decisions.size(); ++i) {
      SCOPED_TRACE(decisions[i].driverClass.toUTF8() + " with " + std::to_string(c.entries.size()) + " entries");
      EXPECT_EQ(decisions[i].selected, c.taken[i]);
      // The driver count covers the whole class, whether or not it is selected. Decisions come in
      // the order of the map, which lets the index i serve both.
      EXPECT_EQ(decisions[i].drivers, std::next(database.begin(), i)->second.size());
      if (!c.taken[i]) {
        EXPECT_TRUE(decisions[i].included.empty() && decisions[i].excluded.empty());
        continue;
      }
      EXPECT_EQ(decisions[i].excluded, c.selected[i].first);
      EXPECT_EQ(decisions[i].included, c.selected[i].second);
    }
  }
}

}  // namespace
