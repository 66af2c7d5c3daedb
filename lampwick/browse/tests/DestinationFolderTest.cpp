// The destination folder of a copy out of a backup, as a client names it:
// full Windows paths reach their host folders through the machine's drives;
// relative, host-only, unreachable and malformed paths are refused with
// texts that say why.

#include <gtest/gtest.h>

#include <filesystem>

#include "lampwick/DestinationFolder.h"
#include "nlohmann/json.hpp"
#include "strxtest/TestMachine.h"

namespace {

namespace fs = std::filesystem;

using LampwickLib::FileSystem::DestinationFolderError;
using LampwickLib::FileSystem::HostFolderOfDestination;
using LampwickLib::FileSystem::ParseDestinationFolder;

// Runs both steps, so the refusal cases need not say whether the parser or the drive lookup
// throws.
std::string hostFolderOf(const std::string& text) { return HostFolderOfDestination(ParseDestinationFolder(text)); }

TEST(DestinationFolder, AFullWindowsPathReachesItsHostFolder) {
  strxtest::CTestMachine machine;
  // C: points into the test machine's own folder and D: at the host's root, which shows that the
  // drive table decides the prefix.
  machine.write("drives.ini", "[drives]\nC=" + machine.hostFolder("") + "\nD=/\nN=//nas/share\n");
  // For a path that ends in a slash, parent_path drops just that slash: "/m/" gives "/m". The
  // expected paths can then add their own.
  const std::string c = fs::path(machine.hostFolder("")).parent_path().string();
  const struct {
    const char* text;
    std::string host;
  } cases[] = {
      {"C:\\Users\\me\\Restored", c + "/Users/me/Restored"},
      {"c:/Users//me/./Restored\\", c + "/Users/me/Restored"},
      {"C:\\Users\\me\\..\\ann", c + "/Users/ann"},
      {"\\\\?\\C:\\Users\\me", c + "/Users/me"},
      {"C:\\", c},
      {"D:\\tmp\\x", "/tmp/x"},
  };
  for (const auto& k : cases) EXPECT_EQ(hostFolderOf(k.text), k.host) << k.text;
  // Parsing turns slashes round and drops the doubled and trailing ones, but keeps the drive
  // letter's case as given.
  EXPECT_EQ(ParseDestinationFolder("c:/Users//me/").toUTF8(), "c:\\Users\\me");
}

TEST(DestinationFolder, WhatNoCopyCanTakeIsRefusedAndSaysWhy) {
  strxtest::CTestMachine machine;
  machine.write("drives.ini", "[drives]\nC=" + machine.hostFolder("") + "\nN=//nas/share\n");
  const struct {
    // A std::string, because the NUL case needs its length of 6 stated; a plain C string would end
    // after "C:\a".
    std::string text;
    const char* message;
  } cases[] = {
      {"", "destFolderPath must be set"},
      {"Restored", "destFolderPath must be a full path with a drive, such as C:\\Restored: Restored"},
      {"C:Restored", "destFolderPath must be a full path with a drive, such as C:\\Restored: C:Restored"},
      {"\\Users\\me", "destFolderPath must be a full path with a drive, such as C:\\Restored: \\Users\\me"},
      // A host path is no Windows path: it would hang on the service's drive.
      {"/tmp/restored", "destFolderPath must be a full path with a drive, such as C:\\Restored: /tmp/restored"},
      {std::string("C:\\a\0b", 6), "destFolderPath holds a NUL character"},
      {"C:\\..\\x", "destFolderPath is not a valid path"},
      {"Q:\\x", "Cannot copy to Q:\\x: The drive Q: does not exist"},
      {"N:\\x", "Cannot copy to N:\\x: The drive is a network share, which is not reachable on this machine"},
      {"\\\\nas\\share\\x", "Cannot copy to \\\\nas\\share\\x: Network share paths are not reachable on this machine"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    try {
      hostFolderOf(k.text);
      // Reached when nothing was thrown, so an accepted path fails the test instead of passing
      // unnoticed.
      ADD_FAILURE() << "taken";
    } catch (const DestinationFolderError& e) {
      // Compares the beginning alone, so a message may go on after the expected text; the full
      // message is printed on a mismatch.
      EXPECT_EQ(e.Message().substr(0, std::string(k.message).size()), k.message) << e.Message();
      // Bad form and unreachable drives are answered alike, as status 400 with one error code.
      EXPECT_EQ(e.GetResponse().Status(), 400);
      EXPECT_EQ(nlohmann::json::parse(e.GetResponse().MakeBodyString())["error"]["code"], "invalidRequestData");
    }
  }
}

}  // namespace
