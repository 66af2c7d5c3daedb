#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "RescueTestMachine.h"
#include "hgwy/RMBCreator.h"

namespace {

using namespace rescuetest;
using strxtest::writeFile;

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
    const size_t at = line.find("/Driver:\"");
    std::string path = line.substr(at + 9, line.find('"', at + 9) - at - 9);
    std::replace(path.begin(), path.end(), '\\', '/');
    const size_t cut = path.rfind('/', path.rfind('/') - 1);
    out.push_back(path.substr(cut + 1));
  }
  std::sort(out.begin(), out.end());
  return out;
}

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
  createWithHostDrivers(1, {"usb", "-all-"});
  EXPECT_EQ(addedDrivers(machine), (std::vector<std::string>{"b/e1000.inf", "p/noclass.inf", "x/ext.inf"}));
}

TEST(RescueHostDrivers, ThirtyTwoBitTargetOnASixtyFourBitHostTakesNone) {
  RescueTestMachine machine;
  makeDriverStore(machine);
  createWithHostDrivers(0, {"-all-"});
  EXPECT_TRUE(addedDrivers(machine).empty());
  EXPECT_EQ(strxtest::readFile(machine.rootFile("kit/calls.log")).find("dism.export-driver"), std::string::npos);
}

}  // namespace
