// The routes that run the API program's own tools, over a real facade on a
// machine with its powershell.exe and volumes of real file systems: volume
// scans and repairs as progress streams, the boot-time check, BitLocker
// unlocks, the PowerShell window, and the share login check against Samba.

#include <algorithm>
#include <fstream>
#include <thread>

#include "RouteTestSupport.h"
#include "basq/NetworkAutoMounter.h"
#include "basq/Registry.h"
#include "hgwy/UrlSafeShortId.h"
#include "lampwick/FamilyHandlers.h"
#include "lampwick/ResponseRecords.h"
#include "lampwick/StatusRecords.h"
#include "strxtest/RunTool.h"
#include "strxtest/SambaServer.h"
#include "strxtest/WaitFor.h"
#include "win/DeploymentKit.h"

namespace {

using namespace routetest;
using namespace Lampwick::Handlers;
using LampwickLib::Util::ModelUtil;

// Used both in the device table and for the id in the routes; the two must name the same volume or
// the routes would not find it.
constexpr const char* kVolumeName = "\\\\?\\Volume{0e000000-0000-0000-0000-000000000001}\\";

struct ToolMachine : RouteMachine {
  std::string image = machine.hostFolder("disks") + "/fat.img";
  // The volume name contains backslashes, a question mark and braces, which cannot stand as they
  // are in a url path, hence the encoded id.
  std::string volumeId = hgwy::encodeUrlSafeShortId(basq::String::fromUTF8(kVolumeName)).toUTF8();

  // Sets up the folders, the tools, one real FAT image and its device entry, and then mounts the
  // four route families. The volume starts out locked, and the BitLocker test relies on that.
  explicit ToolMachine(AccessRights rights = AccessRights::Admin) : RouteMachine(rights) {
    machine.write("folders.ini", "[windows]\nprofiles=" + machine.hostFolder("profiles") + "\nsystem=" +
                                     machine.hostFolder("System32") + "\n");
    win::installSystemTools();
    // With -C the size counts blocks of 1024 bytes, so the image has 16 MiB. FAT16 is forced
    // because spoil() reads the 16-bit count of sectors per FAT, which is zero on FAT32.
    strxtest::runTool("mkfs.fat -F 16 -C " + image + " 16384 >/dev/null");
    machine.write("devices.ini", std::string("[volume.e]\nid=") + kVolumeName + "\nimage=" + image +
                                     "\nmount=E:\\\nfilesystem=FAT\nbitlocker=locked\nbitlockerPassword=Open-Sesame-1\n");
    mount<StorageVolumesHandler>("storageVolumes");
    mount<BitLockerHandler>("bitLocker");
    mount<OpenAppHandler>("openApp");
    mount<UrlsHandler>("urls");
  }
  // The log does not exist until a first call is recorded, so an absent file is reported as empty
  // text rather than as an error.
  std::string calls() const {
    const std::string log = machine.root().string() + "/powershell/calls.log";
    return std::filesystem::exists(log) ? strxtest::readFile(log) : std::string();
  }
  // The second FAT disagrees with the first: fsck.fat finds an error.
  void spoil() {
    // Opened for reading and writing together, because opening for output alone would truncate the
    // image.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char bpb[32];
    f.read(reinterpret_cast<char*>(bpb), sizeof bpb);
    // Both counts are little-endian 16-bit fields of the boot sector: reserved sectors at byte 14
    // and sectors per FAT at byte 22. The shift binds tighter than the or, so no parentheses are
    // needed.
    const unsigned reserved = bpb[14] | bpb[15] << 8, fatSectors = bpb[22] | bpb[23] << 8;
    // The second FAT follows the reserved sectors and the first FAT. With 4 reserved and 32 FAT
    // sectors it would start at 36 * 512 = 18432, and the write would go to 18496, which is entry
    // 32 of two bytes each. The seek is also what allows a write after a read on the same stream.
    f.seekp(static_cast<std::streamoff>((reserved + fatSectors) * 512 + 64));
    f.write("\x37\x13\x37\x13", 4);
  }
  // Takes the closing record of a stream; an empty stream fails the test and is parsed as "null"
  // so that back() is not called on nothing.
  static Model::TaskProgress last(const Answer& stream) {
    EXPECT_FALSE(stream.events.empty()) << stream.body;
    return ModelUtil::ParseModelJson<Model::TaskProgress>(stream.events.empty() ? "null" : stream.events.back());
  }
};

struct UnelevatedToolMachine : ToolMachine {
  UnelevatedToolMachine() : ToolMachine(AccessRights::Normal) {}
};

TEST_F(ToolMachine, ScansAndRepairsStreamTheirProgressAndResult) {
  const std::string volume = "storageVolumes/" + volumeId;
  const Answer clean = ask("GET", volume + "/scanForErrors");
  // Two events are the minimum for an opening record at progress 0 and a closing one at 1.
  ASSERT_GE(clean.events.size(), 2u) << clean.body;
  EXPECT_EQ(ModelUtil::ParseModelJson<Model::TaskProgress>(clean.events.front()).Progress, 0.0);
  Model::TaskProgress done = last(clean);
  EXPECT_TRUE(done.Finished);
  EXPECT_EQ(done.Progress, 1.0);
  // Asserted because the result is optional and is dereferenced right after.
  ASSERT_TRUE(done.Result);
  EXPECT_EQ(done.Result->Status, 200);
  EXPECT_EQ(done.Result->Reason, "OK");
  EXPECT_EQ(done.Result->BodyJson, "");
  // FAT goes to Win32_Volume's Chkdsk, by drive letter.
  EXPECT_NE(calls().find("File\tpowershell.exe -NoProfile -ExecutionPolicy Bypass -File "), std::string::npos);

  // Done after the clean scan, so the same volume gives first a good and then a bad result.
  spoil();
  // A scan that finds errors ends with a result of status 500, and the tool's own words are in the
  // error's log, not in its message.
  done = last(ask("GET", volume + "/scanForErrors"));
  ASSERT_TRUE(done.Result);
  EXPECT_EQ(done.Result->Status, 500);
  EXPECT_EQ(done.Result->Reason, "unknownError");
  const auto body = nlohmann::json::parse(done.Result->BodyJson.value_or("null"));
  EXPECT_EQ(body["error"]["message"], "Failed");
  ASSERT_EQ(body["error"]["log"].size(), 1u) << body.dump();
  EXPECT_EQ(body["error"]["log"][0]["text"], "fsck.fat found errors on the volume (exit code 1). [ErrorsFound,Chkdsk]");

  // Works on the image that spoil() damaged. The scan before it must have left the damage in place
  // for this step to mean anything.
  done = last(ask("GET", volume + "/repairErrors"));
  ASSERT_TRUE(done.Result);
  EXPECT_EQ(done.Result->Status, 200) << done.Result->BodyJson.value_or("");
  // An independent look at the image: -n makes fsck.fat change nothing, and echo prints its exit
  // code, so "0" confirms that the repair reached the file.
  EXPECT_EQ(strxtest::runTool("fsck.fat -n " + image + " >/dev/null 2>&1; echo $?").out, "0\n");
}

TEST_F(ToolMachine, TheBootTimeCheckIsScheduledAndCancelled) {
  const std::string route = "storageVolumes/" + volumeId + "/scanAndRepairAtBoot";
  // The steps depend on each other, since each GET tells what the PUTs before it left behind. The
  // second PUT of true shows that repeating it is accepted, and the last step sends a JSON string
  // where a boolean is needed.
  const struct {
    std::string method, body;
    int status;
    std::string answer;
  } steps[] = {
      {"GET", "", 200, "false"}, {"PUT", "true", 204, ""},   {"PUT", "true", 204, ""},
      {"GET", "", 200, "true"},  {"PUT", "false", 204, ""},  {"GET", "", 200, "false"},
      {"PUT", "\"yes\"", 400, ""},
  };
  for (const auto& s : steps) {
    const Answer a = ask(s.method, route, s.body.empty() ? std::nullopt : std::optional(s.body));
    EXPECT_EQ(a.status, s.status) << s.method << " " << s.body << ": " << a.body;
    if (!s.answer.empty()) {
      EXPECT_EQ(a.body, s.answer) << s.method << " " << s.body;
    }
  }
  // The table ended with the check cancelled, so it is scheduled once more to look at the
  // registry. The whole list is compared: an entry left over from the repeated PUT would show up
  // as a second string.
  ask("PUT", route, "true");
  EXPECT_EQ(basq::CRegistryKey(basq::CRegistryKey::hiveLocalMachine,
                               u"SYSTEM\\CurrentControlSet\\Control\\Session Manager")
                .getMultiStringValue(u"BootExecute"),
            std::vector<basq::String>{u"autocheck autochk /p \\??\\E:"});
}

TEST_F(ToolMachine, BitLockerUnlocksWithTheRightPasswordOnly) {
  // The answer follows the state of the volume: an error here while it is locked, and 204 further
  // down once the password has opened it.
  const Answer dialog = ask("POST", "bitLocker/unlockVolumeWithSystemUi", R"({"rootPath":"E:\\"})");
  EXPECT_EQ(dialog.code(), "bitLockerVolumeNotUnlocked") << dialog.body;
  const Answer wrong =
      ask("POST", "bitLocker/unlockVolumeWithPassword", R"({"rootPath":"E:\\","password":"wrong-Secret-7"})");
  EXPECT_EQ(wrong.status, 500) << wrong.body;
  EXPECT_EQ(wrong.code(), "internalError");
  EXPECT_EQ(wrong.message(), "UnlockWithPassphrase failed with 2150694951");
  // The failed attempt must leave the volume locked, or the right password below would prove
  // nothing.
  EXPECT_EQ(ask("POST", "bitLocker/volumeInfo", R"({"rootPath":"E:\\"})").body, R"({"isLocked":true})");
  const Answer right =
      ask("POST", "bitLocker/unlockVolumeWithPassword", R"({"rootPath":"E:\\","password":"Open-Sesame-1"})");
  EXPECT_EQ(right.status, 204) << right.body;
  EXPECT_EQ(ask("POST", "bitLocker/volumeInfo", R"({"rootPath":"E:\\"})").body, R"({"isLocked":false})");
  EXPECT_EQ(ask("POST", "bitLocker/unlockVolumeWithSystemUi", R"({"rootPath":"E:\\"})").status, 204);
  // Searching for a part of the password also finds it where its dashes were escaped or it was cut
  // up.
  EXPECT_EQ(calls().find("Sesame"), std::string::npos);
  EXPECT_EQ(calls().find("wrong-Secret"), std::string::npos);
  // Nor in the facade's log.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(logs)) {
    if (!entry.is_regular_file()) continue;
    const std::string text = strxtest::readFile(entry.path().string());
    EXPECT_EQ(text.find("Sesame"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("wrong-Secret"), std::string::npos) << entry.path();
  }
}

TEST_F(ToolMachine, PowerShellOpensInTheProfileOrTheGivenFolder) {
  EXPECT_EQ(ask("GET", "openApp/powerShell").status, 204);
  EXPECT_EQ(ask("POST", "openApp/powerShell", R"({"workingDirectory":"C:\\"})").status, 204);
  // Each window records its start as it comes up.
  EXPECT_TRUE(strxtest::waitFor(
      "two windows' starts among the calls", [&] { return calls(); },
      [](const std::string& text) { return std::count(text.begin(), text.end(), '\n') >= 2; }));
  // The routes answer before the windows have written their lines, hence the wait above. The exact
  // comparison then also rules out a third call. The lines do not tell the working folder.
  EXPECT_EQ(calls(), "Interactive\tpowershell.exe -NoExit -NoLogo\nInteractive\tpowershell.exe -NoExit -NoLogo\n");
}

TEST_F(UnelevatedToolMachine, AdministratorToolsGoToTheHelperWithTheirBody) {
  const std::string volume = "storageVolumes/" + volumeId;
  // Empty text in body means that no body is sent. An empty adminBody is still a value: the answer
  // must hold a body for the helper, and an absent one would not compare equal to "".
  const struct {
    std::string method, target, body, adminBody;
  } cases[] = {
      {"GET", volume + "/scanForErrors", "", ""},
      {"GET", volume + "/repairErrors", "", ""},
      {"PUT", volume + "/scanAndRepairAtBoot", "true", "true"},
      {"PUT", volume + "/scanAndRepairAtBoot", "false", "false"},
      {"POST", "bitLocker/unlockVolumeWithPassword", R"({"rootPath":"E:","password":"pw"})",
       R"({"rootPath":"E:","password":"pw"})"},
  };
  for (const auto& c : cases) {
    const Answer answer = ask(c.method, c.target, c.body.empty() ? std::nullopt : std::optional(c.body));
    EXPECT_EQ(answer.code(), "adminAccessRequired") << c.target << ": " << answer.body;
    EXPECT_EQ(answer.adminBody, c.adminBody) << c.target;
  }
  // Reading the schedule needs no administrator, and "false" shows that the refused PUT of true
  // changed nothing.
  EXPECT_EQ(ask("GET", volume + "/scanAndRepairAtBoot").body, "false");
  // No tool may have been started by the unelevated facade itself.
  EXPECT_TRUE(calls().empty());
}

// The share check first, then the core's: a wrong login is refused without
// asking the core; a right one is confirmed by it.
// The share check finds the server on the machine's share port; the core's
// check on the login's.
struct WithSamba {
  strxtest::SambaServer samba;
  WithSamba() { basq::CNetworkAutoMounter::get().setDefaultPort(samba.running() ? samba.port() : 0); }
  // The mounter is one object for the whole process, so the port is put back to 0 for the tests
  // that follow.
  ~WithSamba() { basq::CNetworkAutoMounter::get().setDefaultPort(0); }
};

// The order of the bases matters: the server runs and the port is set before ToolMachine builds
// its facade, and both outlast it on the way down.
struct ShareLoginRoutes : WithSamba, ToolMachine {
  // Skipping here keeps the test body from running at all on a machine where Samba cannot be
  // started.
  void SetUp() override {
    if (!samba.running()) GTEST_SKIP() << samba.whyNot();
  }
  // The user and password are pasted into the JSON text without escaping, so they must not contain
  // quotes or backslashes.
  Model::VerifyLoginResponse verify(const std::string& user, const std::string& password) {
    const Answer a = ask("POST", "urls/verifyLogin",
                         R"({"url":"file://127.0.0.1/share","loginInfo":[{"name":"user","associatedValue":")" + user +
                             R"("},{"name":"password","associatedValue":")" + password +
                             R"("},{"name":"port","associatedValue":")" + std::to_string(samba.port()) + R"("}]})");
    EXPECT_EQ(a.status, 200) << a.body;
    return ModelUtil::ParseModelJson<Model::VerifyLoginResponse>(a.status == 200 ? a.body : "null");
  }
};

TEST_F(ShareLoginRoutes, RightAndWrongLoginsAndThePasswordInNoLog) {
  const auto right = verify("root", strxtest::SambaServer::password());
  const auto wrong = verify("root", "wrong-Secret-7");
  // The logs are gathered after both logins, so one text serves for the order of events and for
  // the search for passwords.
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(logs))
    if (entry.is_regular_file()) all += strxtest::readFile(entry.path().string());
  EXPECT_TRUE(right.LoginOk) << all;
  EXPECT_EQ(right.UserIfKnown, "root");
  EXPECT_FALSE(wrong.LoginOk) << all;
  EXPECT_EQ(wrong.UserIfKnown, "");
  // The right login went on to the core, which agreed; the wrong one stopped at the share check.
  const size_t wrongAt = all.find("API: Login is wrong");
  ASSERT_NE(wrongAt, std::string::npos) << all;
  // A missing message would give npos, which is larger than any position, so this one comparison
  // proves that the agreement was logged and that it came before the refusal.
  EXPECT_LT(all.find("Api: Windows agrees that the login is correct. Accepting it."), wrongAt);
  EXPECT_NE(all.find("Api: The SMB check could not log in. Final result: ", wrongAt), std::string::npos);
  // The search starts at the wrong login's record, because the right login before it did go on to
  // the core.
  EXPECT_EQ(all.find("Api: Passing login check on to ApiCore.", wrongAt), std::string::npos);
  // Covers the right password as well as the wrong one, since a successful login could leak just
  // as easily.
  EXPECT_EQ(all.find(strxtest::SambaServer::password()), std::string::npos);
  EXPECT_EQ(all.find("wrong-Secret-7"), std::string::npos);
}

}  // namespace
