// The local tools' routes through the running program, as curl sees them:
// a volume scan as an event stream under curl -N, the boot-time check, and
// the BitLocker unlock with a wrong and a right password.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CurlFetch.h"
#include "ProgramMachine.h"
#include "hgwy/UrlSafeShortId.h"
#include "win/DeploymentKit.h"

namespace {

using handlerstest::Answer;
using handlerstest::eventsOf;
using handlerstest::fetch;
using handlerstest::withBody;
using nlohmann::json;
using strxtest::shellQuote;

struct LocalToolsProgram : handlerstest::ProgramMachine {
  std::string image = machine.hostFolder("disks") + "/fat.img";
  // The encoded id has to come from the same volume name as the entry in devices.ini below.
  std::string volume =
      "storageVolumes/" +
      hgwy::encodeUrlSafeShortId(u"\\\\?\\Volume{0e000000-0000-0000-0000-000000000001}\\").toUTF8();

  // The folders, tools and device table are in place before the program is started on the last
  // line, so it finds the machine complete.
  LocalToolsProgram() {
    machine.write("folders.ini", "[windows]\nprofiles=" + machine.hostFolder("profiles") + "\nsystem=" +
                                     machine.hostFolder("System32") + "\n");
    win::installSystemTools();
    // 8192 blocks of 1024 bytes make an image of 8 MiB.
    strxtest::runTool("mkfs.fat -C " + image + " 8192 >/dev/null");
    machine.write("devices.ini",
                  "[volume.e]\nid=\\\\?\\Volume{0e000000-0000-0000-0000-000000000001}\\\nimage=" + image +
                      "\nmount=E:\\\nfilesystem=FAT32\nbitlocker=locked\nbitlockerPassword=Open-Sesame-2\n");
    start("-local-tools");
  }
};

TEST_F(LocalToolsProgram, ScanBootCheckAndUnlockAnswerAsTheirTablesSay) {
  // -N turns off curl's output buffering, as a client following a live stream would.
  Answer a = fetch("-N", url + volume + "/scanForErrors");
  EXPECT_EQ(a.status, 200) << a.head;
  EXPECT_NE(a.head.find("text/event-stream"), std::string::npos) << a.head;
  const std::vector<json> events = eventsOf(a.body);
  // Two events at least, so that the first and the last are different records.
  ASSERT_GE(events.size(), 2u) << a.body;
  EXPECT_EQ(events.front()["progress"], 0.0);
  EXPECT_EQ(events.front()["finished"], false);
  EXPECT_EQ(events.back()["finished"], true);
  // The HTTP status above says that the stream opened; the scan's own outcome is this one.
  EXPECT_EQ(events.back()["result"]["status"], 200) << a.body;
  EXPECT_EQ(events.back()["result"]["reason"], "OK");

  // The three requests form a sequence: not scheduled at first, then scheduled, then read back as
  // scheduled by a separate curl run.
  EXPECT_EQ(fetch("", url + volume + "/scanAndRepairAtBoot").body, "false");
  a = fetch(withBody("PUT", "true"), url + volume + "/scanAndRepairAtBoot");
  EXPECT_EQ(a.status, 204) << a.head << a.body;
  EXPECT_EQ(fetch("", url + volume + "/scanAndRepairAtBoot").body, "true");

  // The wrong password goes first, while the volume is still locked, so the refusal is a real one.
  a = fetch(withBody("POST", R"({"rootPath":"E:\\","password":"wrong-Secret-9"})"), url + "bitLocker/unlockVolumeWithPassword");
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(json::parse(a.body)["error"]["code"], "internalError");
  EXPECT_EQ(json::parse(a.body)["error"]["message"], "UnlockWithPassphrase failed with 2150694951");
  a = fetch(withBody("POST", R"({"rootPath":"E:\\","password":"Open-Sesame-2"})"), url + "bitLocker/unlockVolumeWithPassword");
  EXPECT_EQ(a.status, 204) << a.body;
  EXPECT_EQ(fetch(withBody("POST", R"({"rootPath":"E:\\"})"), url + "bitLocker/volumeInfo").body, R"({"isLocked":false})");
  // Not on the program's standard error either.
  const std::string err = program->errors();
  // The error output is read after both unlock requests, so it covers the refused and the accepted
  // password.
  EXPECT_EQ(err.find("wrong-Secret-9"), std::string::npos);
  EXPECT_EQ(err.find("Open-Sesame-2"), std::string::npos);
}

}  // namespace
