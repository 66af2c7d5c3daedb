// BitLocker unlocks through the machine's powershell.exe, which checks the
// password it reads on standard input against devices.ini.

#include <gtest/gtest.h>

#include <filesystem>

#include "LocalToolsTestSupport.h"
#include "basq/Volume.h"
#include "lampwick/BitLockerUtil.h"

namespace {

using LampwickLib::Util::BitLockerUnlockError;
using LampwickLib::Util::BitLockerUtil;
using Lampwick::LogLevel;

constexpr const char* kPassword = "Tr0ub4dor&3 'x'";
constexpr const char* kRecovery = "111111-222222-333333-444444-555555-666666-777777-888888";

struct LockedVolume : ::testing::Test, localtoolstest::PowerShellMachine {
  localtoolstest::RecordingLogger logger;
  LockedVolume() {
    machine.write("devices.ini", std::string("[volume.e]\nid=\\\\?\\Volume{0e000000-0000-0000-0000-000000000001}\\\n"
                                             "folder=") +
                                     machine.hostFolder("e") +
                                     "\nmount=E:\\\nfilesystem=NTFS\nbitlocker=locked\nbitlockerPassword=" + kPassword +
                                     "\nbitlockerRecoveryPassword=" + kRecovery + "\n");
  }
  bool locked() const { return basq::isVolumeLockedWithBitLocker(basq::TPathImpl<basq::CWindowsPathTraits>(u"E:\\")); }
  // The password is nowhere: not in a command line, a script or a log.
  void expectNoPassword(const std::string& password) {
    EXPECT_EQ(calls().find(password), std::string::npos) << calls();
    EXPECT_EQ(logger.All().find(password), std::string::npos) << logger.All();
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
  }
};

TEST_F(LockedVolume, ThePasswordUnlocksOnTheFirstAttempt) {
  ASSERT_TRUE(locked());
  const auto result = BitLockerUtil::UnlockVolumeWithPasswordAsAdmin("E:\\", kPassword, logger);
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(result.StdOut, "UnlockWithPassphrase succeeded.");
  EXPECT_FALSE(locked());
  EXPECT_EQ(logger.LevelOf("Trying to unlock BitLocker drive E: with WMI method UnlockWithPassphrase."),
            LogLevel::Info);
  EXPECT_EQ(logger.LevelOf("Volume successfully unlocked.\nOutput: UnlockWithPassphrase succeeded.\nError Output: "),
            LogLevel::Info);
  EXPECT_EQ(logger.LevelOf("Bitlocker unlock"), std::nullopt);
  expectNoPassword(kPassword);
  EXPECT_NE(calls().find("Command\tpowershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command \"& '"),
            std::string::npos)
      << calls();
}

TEST_F(LockedVolume, ARecoveryPasswordUnlocksOnTheSecondAttempt) {
  // Without its trailing backslash the root path names the same drive.
  const auto result = BitLockerUtil::UnlockVolumeWithPasswordAsAdmin("E:", kRecovery, logger);
  EXPECT_EQ(result.StdOut, "UnlockWithNumericalPassword succeeded.");
  EXPECT_FALSE(locked());
  int errors = 0;
  for (const auto& e : logger.Entries()) errors += e.level == LogLevel::Error;
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(logger.LevelOf("Bitlocker unlock with password failed. Trying again using the password as recover "
                           "password.\nExit Code: -2144272345\nOutput: \nError Output: UnlockWithPassphrase failed "
                           "with 2150694951"),
            LogLevel::Error)
      << logger.All();
  expectNoPassword(kRecovery);
}

TEST_F(LockedVolume, AWrongPasswordOrAnUnknownDriveFailsWithTheFirstAttemptsError) {
  struct Case {
    const char* root;
    const char* password;
    const char* error;
  };
  const Case cases[] = {
      {"E:\\", "wrong-Secret-7", "UnlockWithPassphrase failed with 2150694951"},
      {"Q:\\", "wrong-Secret-8", "BitLocker volume not found in WMI for drive 'Q:'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    try {
      BitLockerUtil::UnlockVolumeWithPasswordAsAdmin(c.root, c.password, logger);
      ADD_FAILURE() << "unlocked";
    } catch (const BitLockerUnlockError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_EQ(logger.LevelOf("Bitlocker unlock failed.\nExit Code: "), LogLevel::Error);
    expectNoPassword(c.password);
  }
  EXPECT_TRUE(locked());
}

TEST_F(LockedVolume, AFailureWithoutErrorOutputHasTheGeneralText) {
  control("[Command]\nexit=5\n");
  try {
    BitLockerUtil::UnlockVolumeWithPasswordAsAdmin("E:\\", kPassword, logger);
    ADD_FAILURE() << "unlocked";
  } catch (const BitLockerUnlockError& e) {
    EXPECT_STREQ(e.what(), "Bitlocker unlock failed.");
  }
  expectNoPassword(kPassword);
}

TEST_F(LockedVolume, TheDriveIsAnUnexpandedLiteralInTheScript) {
  const std::string script = BitLockerUtil::MakeUnlockScript("E:'; Remove-Item $x; '", "UnlockWithPassphrase", "Passphrase");
  EXPECT_NE(script.find("$drive = 'E:''; Remove-Item $x; '''\n"), std::string::npos) << script;
  EXPECT_NE(script.find("$method = 'UnlockWithPassphrase'\n"), std::string::npos);
  EXPECT_NE(script.find("$argumentName = 'Passphrase'\n"), std::string::npos);
}

TEST_F(LockedVolume, TheSystemDialogIsAskedForAndNeverFails) {
  BitLockerUtil::UnlockVolumeWithSystemUi("E:\\", logger);
  EXPECT_EQ(logger.LevelOf("ShellExecute unlock-bde did not return a process object"), LogLevel::Error);
  EXPECT_EQ(strxtest::readFile((machine.root() / "shell/calls.log").string()), "unlock-bde\tE:\\\n");
  EXPECT_TRUE(locked());
}

}  // namespace
