#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "RescueTestMachine.h"
#include "hgwy/RMBCreator.h"

namespace {

using namespace rescuetest;
using strxtest::mustRunTool;
using strxtest::runTool;
using strxtest::shellQuote;
using strxtest::writeFile;

basq::P<RecordingListener> makeUsb(char16_t letter) {
  auto c = std::make_shared<UsbConfiguration>();
  c->setArchitecture(1);
  c->setPayloadFolder(RescueTestMachine::payloadFolder());
  c->setDriveLetter(letter);
  basq::P<RecordingListener> listener(new RecordingListener);
  auto creator = makeCreator(listener.get());
  EXPECT_TRUE(creator->initialize());
  listener->waitForStatus(3);
  EXPECT_TRUE(creator->create(c));
  listener->waitForStatus(6);
  return listener;
}

// A disk image as a loop device with its partitions (root only).
class LoopDisk {
 public:
  LoopDisk(const std::string& image, int megabytes) {
    mustRunTool("truncate -s " + std::to_string(megabytes) + "M " + shellQuote(image));
    mustRunTool("printf 'label: dos\\nstart=2048, type=c\\n' | sfdisk -q " + shellQuote(image));
    device = mustRunTool("losetup -P --show -f " + shellQuote(image));
    while (!device.empty() && device.back() == '\n') device.pop_back();
  }
  ~LoopDisk() {
    if (!device.empty()) runTool("losetup -d " + device);
  }
  std::string device;
};

TEST(RescueUsb, StickIsFormattedFat32AndHoldsTheMedia) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  RescueTestMachine machine;
  LoopDisk disk(machine.c("stick.img"), 256);
  writeFile(machine.rootFile("devices.ini"), "[disk.1]\npath=" + disk.device +
                                                 "\nremovable=1\n[volume.stick]\nid=\\\\?\\Volume{5717c4e2-0000-0000-"
                                                 "0000-100000000000}\\\ndisk=1\noffset=1048576\nlength=267386880\n"
                                                 "mount=E:\\\nremovable=1\n");
  auto listener = makeUsb(u'E');
  EXPECT_EQ(listener->statuses(), (std::vector<int32_t>{0, 3, 6}));
  const std::string table = mustRunTool("sfdisk -d " + disk.device);
  EXPECT_NE(table.find("bootable"), std::string::npos) << table;
  EXPECT_NE(table.find(disk.device + "p1"), std::string::npos) << table;
  EXPECT_EQ(table.find(disk.device + "p2"), std::string::npos) << table;
  // The partition as a file of its own (partition device nodes need udev).
  const std::string part = shellQuote(machine.c("part.img"));
  mustRunTool("dd if=" + disk.device + " of=" + part + " bs=1M skip=1 status=none");
  mustRunTool("fsck.fat -n " + part);
  const std::string files = mustRunTool("MTOOLS_SKIP_CHECK=1 mdir -i " + part + " ::/sources");
  EXPECT_NE(files.find("boot"), std::string::npos) << files;
  EXPECT_NE(mustRunTool("MTOOLS_SKIP_CHECK=1 mdir -i " + part + " ::/").find("RESCUE"), std::string::npos);
}

TEST(RescueUsb, RefusesAnythingButARemovableDriveLetter) {
  RescueTestMachine machine;
  writeFile(machine.c("fixed.img"), std::string(1 << 20, '\0'));
  writeFile(machine.rootFile("devices.ini"), "[disk.1]\npath=" + machine.c("fixed.img") +
                                                 "\n[volume.fixed]\nid=\\\\?\\Volume{1}\\\ndisk=1\nmount=D:\\\n");
  for (char16_t letter : {u'D', u'1', u'Q'}) {
    auto listener = makeUsb(letter);
    EXPECT_EQ(listener->statuses(), (std::vector<int32_t>{0, 3, -1, 6})) << char(letter);
  }
  EXPECT_FALSE(std::filesystem::exists(machine.rootFile("kit/calls.log")) &&
               strxtest::readFile(machine.rootFile("kit/calls.log")).find("diskpart") != std::string::npos);
}

}  // namespace

namespace {

// The diskpart scripts left in the temporary folder, oldest first.
std::vector<std::string> diskpartScripts(const RescueTestMachine& machine) {
  std::vector<std::pair<std::filesystem::file_time_type, std::string>> found;
  for (const auto& e : std::filesystem::directory_iterator(machine.c("Temp")))
    if (e.path().filename().string().rfind("rmc", 0) == 0 && e.path().filename().string().rfind("rmc_out", 0) != 0)
      found.emplace_back(e.last_write_time(), strxtest::readFile(e.path().string()));
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

void stickOfMegabytes(const RescueTestMachine& machine, int64_t megabytes) {
  writeFile(machine.c("stick.img"), std::string(4096, '\0'));
  writeFile(machine.rootFile("devices.ini"),
            "[disk.1]\npath=" + machine.c("stick.img") + "\nremovable=1\n[volume.stick]\nid=\\\\?\\Volume{7}\\\n"
            "disk=1\noffset=1048576\nlength=" + std::to_string(megabytes << 20) + "\nmount=E:\\\n");
}

const std::string kRepartition =
    "select volume E\r\nclean\r\nconvert mbr\r\ncreate partition primary SIZE=%\r\n"
    "format FS=FAT32 LABEL=\"Rescue\" QUICK\r\nassign LETTER=E\r\nactive\r\n";

std::string repartition(const char* size) {
  std::string s = kRepartition;
  return s.replace(s.find('%'), 1, size);
}

TEST(RescueUsbScripts, FailedFormatRepartitionsToTheWholeVolume) {
  RescueTestMachine machine;
  stickOfMegabytes(machine, 16000);
  machine.script("kit", "[diskpart]\nexit=4\n");
  auto listener = makeUsb(u'E');
  EXPECT_EQ(listener->statuses(), (std::vector<int32_t>{0, 3, -1, 6}));
  EXPECT_EQ(diskpartScripts(machine),
            (std::vector<std::string>{"select volume E\r\nformat FS=FAT32 LABEL=\"Rescue\" QUICK\r\nactive\r\n",
                                      repartition("16000")}));
}

TEST(RescueUsbScripts, VolumesAbove26GBAreCappedAndTriedOnce) {
  RescueTestMachine machine;
  stickOfMegabytes(machine, 26625);
  machine.script("kit", "[diskpart]\nexit=4\n");
  auto listener = makeUsb(u'E');
  EXPECT_EQ(listener->statuses(), (std::vector<int32_t>{0, 3, -1, 6}));
  EXPECT_EQ(diskpartScripts(machine), (std::vector<std::string>{repartition("24576")}));
}

TEST(RescueUsbScripts, VolumeOf26624MBIsFormattedInPlace) {
  RescueTestMachine machine;
  stickOfMegabytes(machine, 26624);
  machine.script("kit", "[diskpart]\nexit.2=4\nexit.1=4\n");
  makeUsb(u'E');
  const auto scripts = diskpartScripts(machine);
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[1], repartition("26624"));
}

}  // namespace
