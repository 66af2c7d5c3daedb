#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "FilesTestSupport.h"
#include "basq/DeviceManager.h"
#include "basq/DiskStream.h"
#include "basq/Files.h"

using namespace basq;
using namespace basq::test;

namespace {

const char* kVolE = "\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\";
const char* kVolF = "\\\\?\\Volume{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}\\";

class CEvents : public CBase, public IVolumeEventListener {
 public:
  std::vector<std::string> added, removed;
  void onVolumeAdded(const String& n, VOLUME_EVENT_TYPE) override { added.push_back(n.toUTF8()); }
  void onVolumeRemoved(const String& n, VOLUME_EVENT_TYPE) override { removed.push_back(n.toUTF8()); }
  String getUserFriendlyAppName() override { return u"test"; }
};

}  // namespace

class Volumes : public ::testing::Test, public CMachineFixture {
 protected:
  void SetUp() override {
    std::filesystem::resize_file((writeFile(host("disk0.img"), ""), host("disk0.img")), 1 << 20);
    std::filesystem::create_directories(host("vf"));
    devices = "[disk.0]\npath=" + host("disk0.img") + "\nserial=SN-0\nlabel=Disk zero\n\n" +
              "[volume.e]\nid=" + kVolE + "\ndisk=0\noffset=65536\nlength=131072\nmount=E:\\\nfilesystem=NTFS\n" +
              "label=Data\nclusterBytes=4096\n\n" + "[volume.f]\nid=" + kVolF + "\nfolder=" + host("vf") +
              "\nmount=F:\\\nmount=C:\\mnt\\f\nremovable=true\n";
    writeFile(root() / "devices.ini", devices);
  }
  std::string devices;
};

TEST_F(Volumes, IDsAndPointers) {
  CVolumeID id = CVolumeID::fromString(kVolE);
  EXPECT_TRUE(id.isValid());
  EXPECT_EQ(id.getWindowsVolumeName(), kVolE);
  EXPECT_EQ(id.getTypeDependentPart(), "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(CVolumeID::fromWindowsVolumeName("\\\\?\\Volume{11111111-2222-3333-4444-555555555555}"), id);
  EXPECT_FALSE(CVolumeID::fromString("garbage").isValid());
  EXPECT_EQ(CVolumeID().toString(), "");
  CVolumePointer p(id);
  EXPECT_EQ(p.getDevicePath(), "\\\\?\\Volume{11111111-2222-3333-4444-555555555555}");
}

TEST_F(Volumes, InfoFromTheDeviceTable) {
  P<COnDemandVolumeInfo> e = COnDemandVolumeInfo::fromRoot("e:\\");
  EXPECT_EQ(e->getID().toString(), kVolE);
  EXPECT_EQ(e->getFileSystemString(), "NTFS");
  EXPECT_EQ(e->getLabel(), "Data");
  EXPECT_EQ(e->getDiskNumber(), 0);
  EXPECT_EQ(e->getLength(), 131072);
  EXPECT_EQ(e->getUserFriendliestMountPoint().toString(), "E:\\");
  P<COnDemandVolumeInfo> f = COnDemandVolumeInfo::fromID(CVolumeID::fromString(kVolF));
  EXPECT_TRUE(f->isRemovable());
  EXPECT_EQ(f->getMountPoints().size(), 2u);
  EXPECT_GT(f->getFreeSpace(), 0);
  // Drives without a record are volumes too, with a stable ID.
  P<COnDemandVolumeInfo> c1 = COnDemandVolumeInfo::fromRoot("C:\\");
  P<COnDemandVolumeInfo> c2 = COnDemandVolumeInfo::fromRoot("C:\\");
  EXPECT_TRUE(c1->getID().isValid());
  EXPECT_EQ(c1->getID(), c2->getID());
  try {
    COnDemandVolumeInfo::fromRoot("C:\\not-a-root\\");
    ADD_FAILURE();
  } catch (const CError& err) {
    EXPECT_EQ(err.getDomain(), "sys");
    EXPECT_EQ(err.getCode(), 87);
  }
  // A directory-backed volume is where its mount points lead.
  writeFile(host("vf/inside.txt"), "v");
  EXPECT_TRUE(fileExists("F:\\inside.txt"));
  EXPECT_TRUE(fileExists("C:\\mnt\\f\\inside.txt"));
  EXPECT_EQ(fromHostPath(host("vf/inside.txt")).toString(), "F:\\inside.txt");
  EXPECT_EQ(getVolumeRootPath("C:\\mnt\\f\\inside.txt").toString(), "C:\\mnt\\f\\");
  EXPECT_EQ(getVolumeRootPath("E:\\x").toString(), "E:\\");

  COnDemandStorageInfo disk("\\\\.\\PhysicalDrive0");
  EXPECT_EQ(disk.getSerialNumber(), "SN-0");
  EXPECT_EQ(disk.getTotalSpace(), 1 << 20);
  EXPECT_EQ(disk.getVolumes().size(), 1u);
  EXPECT_EQ(COnDemandStorageVolumeInfo::getDiskNumbersForRootPath("E:\\"), std::vector<int>{0});
  EXPECT_THROW(COnDemandStorageInfo("\\\\.\\PhysicalDrive7"), CError);

  P<CDeviceManager> dm = CDeviceManager::get();
  TArray<String> disks = dm->getPartitionableDevicePaths();
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0], "\\\\.\\PhysicalDrive0");
  TArray<TPathImpl<CWindowsPathTraits>> roots;
  dm->getWindowsDriveRoots(roots);
  EXPECT_EQ(roots.size(), 2u);  // C: and W: of the drive map
  TArray<P<COnDemandVolumeInfo>> internal;
  dm->getBestGuessInternalDiskVolumeInfos(internal);
  for (const auto& v : internal) EXPECT_FALSE(v->isRemovable());
}

// Most paths come plain ("X:\a\b") and are mapped without being normalized
// first: every spelling of a path must still reach the same host path, on a
// drive and below a folder volume's mount point.
TEST_F(Volumes, EverySpellingOfAPathMapsToOneHostPath) {
  const std::string vf = host("vf");
  const struct {
    const char* path;
    std::string expected;
  } cases[] = {
      {"C:\\mnt\\f\\x\\y", vf + "/x/y"},
      {"c:\\MNT\\F\\x\\y", vf + "/x/y"},
      {"C:\\mnt/f/x\\y", vf + "/x/y"},
      {"C:\\mnt\\f\\.\\x\\y\\", vf + "/x/y"},
      {"C:\\mnt\\f", vf},
      {"C:\\mnt\\fx\\y", "/mnt/fx/y"},
      {"C:\\mnt\\f\\..\\g", "/mnt/g"},
      {"F:\\a\\b", vf + "/a/b"},
      {"f:\\a\\..\\a\\b", vf + "/a/b"},
      {"W:\\a\\b", host("a/b")},
      {"W:\\a\\\\b", host("a/b")},
      {"w:\\.x\\..y\\...", host(".x/..y/...")},
      {"W:\\\u00e9t\u00e9\\a b \\c.", host("\u00e9t\u00e9/a b /c.")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(toHostPath(TPathImpl<CWindowsPathTraits>(String(c.path))), c.expected) << c.path;
  EXPECT_THROW(toHostPath(TPathImpl<CWindowsPathTraits>(String("C:\\.."))), CBadPathError);
}

TEST_F(Volumes, VolumeStreamsStayInsideTheirRange) {
  P<CVolumeStream> vol = new CVolumeStream(CVolumePointer(CVolumeID::fromString(kVolE)), IIOStream::accessReadWrite);
  EXPECT_EQ(vol->getLength(), 131072);
  vol->write("VOLUME", 6);
  vol->seek(131072 - 2);
  EXPECT_THROW(vol->write("xyz", 3), CIOError);
  vol->flush();
  P<CDiskStream> disk = new CDiskStream("\\\\.\\PhysicalDrive0", IIOStream::accessRead);
  EXPECT_EQ(disk->getLength(), 1 << 20);
  char buf[6];
  disk->seek(65536);
  disk->read(buf, 6);
  EXPECT_EQ(std::string(buf, 6), "VOLUME");
  EXPECT_EQ(disk->getAlignInfo().positionAlign, 512);
  EXPECT_THROW(disk->write("x", 1), CIOError);
  EXPECT_NO_THROW(winReloadDiskPartitionTable(disk->getHandle(), "\\\\.\\PhysicalDrive0"));
  EXPECT_EQ(CFileSystemError::getProblem([&]() -> CError {
              try {
                CVolumeStream folderVolume(CVolumePointer(CVolumeID::fromString(kVolF)), IIOStream::accessRead);
              } catch (const CError& e) {
                return e;
              }
              return CError();
            }()),
            CFileSystemError::notSupported);
}

// A volume whose record or disk leaves the device table reads as a
// detached device does; once it is back its streams read again.
TEST_F(Volumes, VolumeStreamsFailWhileTheirDeviceIsDetached) {
  const std::string withoutDisk = devices.substr(devices.find("[volume.e]"));
  const std::string withoutVolume = devices.substr(0, devices.find("[volume.e]")) + devices.substr(devices.find("[volume.f]"));
  for (const std::string& detached : {withoutDisk, withoutVolume}) {
    writeFile(root() / "devices.ini", devices);
    P<CVolumeStream> vol = new CVolumeStream(CVolumePointer(CVolumeID::fromString(kVolE)), IIOStream::accessRead);
    char buf[512];
    vol->read(buf, sizeof buf);
    writeFile(root() / "devices.ini", detached);
    for (int lax = 0; lax < 2; ++lax) {
      try {
        if (lax) vol->readLax(buf, sizeof buf);
        else vol->read(buf, sizeof buf);
        ADD_FAILURE() << "read a detached volume";
      } catch (const CFileSystemError& e) {
        EXPECT_EQ(e.getProblem(), CFileSystemError::deviceLost) << e.what();
      }
    }
    EXPECT_EQ(vol->getPosition(), 512) << "nothing was read";
    writeFile(root() / "devices.ini", devices);
    EXPECT_EQ(vol->readLax(buf, sizeof buf), 512);
  }
}

TEST_F(Volumes, EventsForVolumesThatComeAndGo) {
  P<CDeviceManager> dm = CDeviceManager::get();
  P<CEvents> events = new CEvents();
  dm->registerGlobalVolumeEventListener(events);
  writeFile(root() / "devices.ini",
            devices + "\n[volume.g]\nid=\\\\?\\Volume{99999999-0000-0000-0000-000000000000}\\\nfolder=" + host("vf") +
                "\nmount=G:\\\n");
  dm->rescan();
  writeFile(root() / "devices.ini", "");
  dm->rescan();
  dm->unregisterGlobalVolumeEventListener(events);
  ASSERT_FALSE(events->added.empty());
  EXPECT_EQ(events->added[0], "G:\\");
  std::sort(events->removed.begin(), events->removed.end());
  EXPECT_EQ(events->removed, (std::vector<std::string>{"C:\\mnt\\f\\", "E:\\", "F:\\", "G:\\"}));
}

TEST_F(Volumes, MountingChangesTheDeviceTable) {
  CVolumePointer f(CVolumeID::fromString(kVolF));
  mountVolume(f, "C:\\mnt\\again");
  writeFile(host("vf/m.txt"), "m");
  EXPECT_TRUE(fileExists("C:\\mnt\\again\\m.txt"));
  EXPECT_EQ(COnDemandVolumeInfo::fromRoot("C:\\mnt\\again\\")->getID(), f.getID());
  EXPECT_THROW(mountVolume(CVolumePointer(CVolumeID::fromString(kVolE)), "C:\\mnt\\again"), CFileSystemError);
  unmountVolume("C:\\mnt\\again");
  EXPECT_THROW(COnDemandVolumeInfo::fromRoot("C:\\mnt\\again\\"), CError);
  EXPECT_THROW(unmountVolume("C:\\mnt\\again"), CFileSystemError);
  EXPECT_FALSE(isVolumeLockedWithBitLocker("E:\\"));
  writeFile(root() / "devices.ini", devices + "bitlocker=locked\n");
  EXPECT_TRUE(isVolumeLockedWithBitLocker("F:\\"));
}
