/*
 * Checks when a detector that waits for the drive of a backup folder records an arrival, using a
 * volume table simulated in a temporary folder. The fixture writes that table as ini files, and a
 * rescan of the shared device manager turns a changed table into volume events. One test goes
 * through this whole path, while the other two call onVolumeAdded directly. setDevices changes
 * just the file, so a rescan has to follow it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "basq/DeviceManager.h"
#include "strx/BackupDriveConnectDetector.h"
#include "strxtest/TempDir.h"

using basq::CTime;
using basq::CURI;
using basq::P;
using strx::CBackupDriveConnectDetector;
namespace fs = std::filesystem;

namespace {

const char* kVolD = "\\\\?\\Volume{dddddddd-0000-0000-0000-000000000001}\\";
const char* kVolE = "\\\\?\\Volume{eeeeeeee-0000-0000-0000-000000000002}\\";

struct DriveConnect : ::testing::Test {
  strxtest::TempDir dir;
  void SetUp() override {
    fs::create_directories(dir.path() / "root");
    fs::create_directories(dir.path() / "d" / "Backups");
    fs::create_directories(dir.path() / "e");
    ::setenv("WINSIM_ROOT", (dir.path() / "root").c_str(), 1);
    std::ofstream(dir.path() / "root" / "drives.ini")
        << "[drives]\nC=/\n";  // D: and E: exist only while the device table lists them
    setDevices(false, false);
    basq::CDeviceManager::get()->rescan();
  }
  // The device manager is shared and outlives the test, so its volumes are emptied here while dir
  // still exists.
  void TearDown() override {
    setDevices(false, false);
    basq::CDeviceManager::get()->rescan();
  }
  void setDevices(bool d, bool e) {
    // The whole table is rewritten, so a volume whose flag is false disappears. The stream closes
    // on return, which flushes the file before the caller rescans.
    std::ofstream devices(dir.path() / "root" / "devices.ini", std::ios::trunc);
    if (d) devices << "[volume.d]\nid=" << kVolD << "\nfolder=" << (dir.path() / "d").string() << "\nmount=D:\\\n\n";
    if (e) devices << "[volume.e]\nid=" << kVolE << "\nfolder=" << (dir.path() / "e").string() << "\nmount=E:\\\n";
  }
};

TEST_F(DriveConnect, ArrivalsOfTheBackupDriveAreSeenAndOthersAreNot) {
  P<CBackupDriveConnectDetector> detector = new CBackupDriveConnectDetector(CURI("file:///D:/Backups"));
  ASSERT_TRUE(detector->isWaitingForDrive());
  setDevices(false, true);
  basq::CDeviceManager::get()->rescan();
  EXPECT_FALSE(detector->getLastArrivalEventTime().isValid());  // E: came, not D:
  setDevices(true, true);
  basq::CDeviceManager::get()->rescan();
  EXPECT_TRUE(detector->getLastArrivalEventTime().isValid());
  setDevices(false, true);
  basq::CDeviceManager::get()->rescan();
  EXPECT_FALSE(detector->getLastArrivalEventTime().isValid());  // removed again
  EXPECT_TRUE(detector->stopWaitingForDrive());
  EXPECT_FALSE(detector->stopWaitingForDrive());
}

TEST_F(DriveConnect, SharesAndPathsWithoutADriveAreNotWatched) {
  for (const char* uri : {"file://nas/share/Backups", "smb://host/x"}) {
    P<CBackupDriveConnectDetector> detector = new CBackupDriveConnectDetector(CURI(uri));
    EXPECT_FALSE(detector->isWaitingForDrive()) << uri;
    // Delivered by hand, so the detector itself has to ignore the event when its URI names no
    // drive.
    detector->onVolumeAdded("D:\\", basq::IVolumeEventListener::eventArrival);
    EXPECT_FALSE(detector->getLastArrivalEventTime().isValid());
  }
}

TEST_F(DriveConnect, ArrivalsCountOnlyInsideTheirWindowAndWhileTheFolderExists) {
  setDevices(true, false);  // the drive is there, so its backup folder exists
  basq::CDeviceManager::get()->rescan();
  const CTime ten = CTime::fromCTime(1'700'000'000);
  basq::CTime::setClock([&] { return ten; });
  P<CBackupDriveConnectDetector> detector = new CBackupDriveConnectDetector(CURI("file:///D:/Backups"));
  // The lower-case letter has to match the D: of the URI.
  auto arrive = [&] { detector->onVolumeAdded("d:\\", basq::IVolumeEventListener::eventArrival); };
  const auto s = [&](int seconds) { return ten + basq::CTimeSpan::fromSeconds(seconds); };
  struct Case {
    int notBefore, notAfter;
    bool arrived, kept;
  };
  // The arrival is at second 0. The window 5 to 30 opens after it, so it is dropped as stale; -60
  // to 30 contains it; -60 to -1 ends before it, so it is not reported but stays recorded.
  const Case cases[] = {{5, 30, false, false}, {-60, 30, true, true}, {-60, -1, false, true}};
  for (const Case& c : cases) {
    arrive();
    EXPECT_EQ(detector->hasDriveArrived(s(c.notBefore), s(c.notAfter)), c.arrived) << c.notBefore << " " << c.notAfter;
    EXPECT_EQ(detector->getLastArrivalEventTime().isValid(), c.kept);
  }
  arrive();
  fs::remove_all(dir.path() / "d" / "Backups");
  EXPECT_FALSE(detector->hasDriveArrived(s(-60), s(30)));  // the folder is gone: forgotten
  EXPECT_FALSE(detector->getLastArrivalEventTime().isValid());
  arrive();
  // The limit lies one second after the arrival, which makes it old enough to drop.
  detector->cleanUpOldEvent(s(1));
  EXPECT_FALSE(detector->getLastArrivalEventTime().isValid());
  // The clock is global and its lambda refers to the local ten, so it must be removed before the
  // test returns.
  basq::CTime::setClock(nullptr);
  detector->stopWaitingForDrive();
}

}  // namespace
