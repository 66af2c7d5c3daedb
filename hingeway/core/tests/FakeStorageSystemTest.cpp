// The storage system of volumes in memory: lookups, the sector rules of its
// streams, snapshots that only answer, and an image backup of the backup
// program restored into it byte for byte.

#include "hgwy/FakeStorageSystem.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "CoreTestSupport.h"
#include "basq/EnforcingStream.h"
#include "basq/Error.h"
#include "hgwy/ApiCore.h"
#include "hgwy/LongTask.h"
#include "hgwy/RestoreSupport.h"
#include "strx/AppConfig.h"
#include "strx/RestoreClient.h"
#include "strxtest/TempDir.h"

namespace {

namespace fs = std::filesystem;
using basq::P;
using basq::String;
using coretest::errorText;
using strx::CFakeStorageSystem;
using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

const String kVolA = u"\\\\?\\Volume{00000001-0000-0000-0000-000000000000}\\";
const String kVolB = u"\\\\?\\Volume{00000002-0000-0000-0000-000000000000}\\";

// Builds a volume record over a memory buffer of dataBytes. The stated size stays 1048576 whatever
// dataBytes is, so a volume can claim more than its buffer holds, as b below does. The empty path
// at the end is needed: the constructor takes a buffer or a file path and refuses both together.
P<CFakeStorageSystem::CVolInfo> volume(const String& id, int64_t dataBytes, std::vector<const char16_t*> mounts,
                                       const char* devicePath) {
  basq::TArray<WindowsPath> mountPoints;
  for (const char16_t* m : mounts) mountPoints.add(WindowsPath(m));
  P<CFakeStorageSystem::CVolInfo> v(new CFakeStorageSystem::CVolInfo(
      basq::CVolumeID::fromWindowsVolumeName(id), 1048576, 4096, 4096, mountPoints, u"0A0B", u"NTFS",
      new basq::TBuffer<unsigned char>(static_cast<size_t>(dataBytes)), WindowsPath()));
  // The device path is no constructor argument, so it is set afterwards; it must be there before a
  // test looks the volume up by a name such as testvol0.
  v->devicePath = String(devicePath);
  return v;
}

// googletest builds a new fixture for each test, so what one test writes into a volume is not seen
// by the next. The fixture keeps its own pointers to the volumes, so a test can look into a buffer
// after a stream has written to it.
struct FakeStorage : ::testing::Test {
  P<CFakeStorageSystem> system{new CFakeStorageSystem(0)};
  P<CFakeStorageSystem::CVolInfo> a = volume(kVolA, 1048576, {u"C:\\Mount\\A"}, "testvol0");
  // 100 bytes short of its stated size: 1048476 bytes are 255 whole blocks of 4096 and 3996 bytes
  // over. The cluster count and the read alignment checked below depend on this.
  P<CFakeStorageSystem::CVolInfo> b = volume(kVolB, 1048576 - 100, {u"E:\\"}, "testvol1");
  FakeStorage() {
    system->addVolume(a.get());
    system->addVolume(b.get());
  }
  static basq::CVolumePointer byId(const String& id) {
    return basq::CVolumePointer(basq::CVolumeID::fromWindowsVolumeName(id));
  }
};

TEST_F(FakeStorage, VolumesAreFoundByIdDevicePathAndMountPoint) {
  int64_t size = 0;
  int logical = 0, physical = 0;
  system->getVolumeSizeInfo(basq::CVolumePointer(String(u"testvol1")), size, logical, physical);
  EXPECT_EQ(size, 1048576);
  EXPECT_EQ(system->getVolumeSerialNumber(basq::CVolumePointer(String(u"testvol0"))), u"0A0B");
  EXPECT_EQ(errorText([&] { system->getVolumeSerialNumber(basq::CVolumePointer(String(u"testvol7"))); }),
            "Volume 'testvol7' not found. [:-1]");
  // An unknown volume is simply not accessible, whereas asking for its serial number throws.
  EXPECT_TRUE(system->isVolumeAccessible(byId(kVolA)));
  EXPECT_FALSE(system->isVolumeAccessible(basq::CVolumePointer(String(u"testvol9"))));

  // A mount point must match in full, while a path may lie several levels below one, and its ..
  // parts are resolved before the match. C:\Mount is only the parent of a mount point and is
  // therefore not found.
  EXPECT_EQ(system->getVolumeIDFromMountPoint(WindowsPath(u"E:\\")).toString(), kVolB);
  EXPECT_EQ(system->getVolumeIDFromPathOnVolume(WindowsPath(u"C:\\Mount\\A\\x\\y\\z")).toString(), kVolA);
  EXPECT_EQ(system->getVolumeIDFromPathOnVolume(WindowsPath(u"C:\\Mount\\..\\Mount\\A\\x")).toString(), kVolA);
  EXPECT_EQ(errorText([&] { system->getVolumeIDFromPathOnVolume(WindowsPath(u"D:\\x\\y")); }),
            "No volume with path 'D:\\x\\y' was found. [:-1]");
  EXPECT_EQ(errorText([&] { system->getVolumeIDFromMountPoint(WindowsPath(u"C:\\Mount")); }),
            "No volume with mount point 'C:\\Mount' was found. [:-1]");

  EXPECT_EQ(system->getStorageSystemInfoFromVolumes({})->getVolumes().getCount(), 0u);
  P<strx::CStorageSystemInfo> info = system->getStorageSystemInfoFromVolumes({byId(kVolB)});
  ASSERT_EQ(info->getVolumes().getCount(), 1u);
  const strx::CVolumeInfo& record = *info->getVolumes()[0];
  EXPECT_EQ(record.getID(), kVolB);
  EXPECT_EQ(record.getTotalSpaceBytes(), 1048576);
  EXPECT_EQ(record.getFreeSpaceBytes(), 0);
  ASSERT_EQ(record.getMountPoints().getCount(), 1u);
  EXPECT_EQ(record.getMountPoints()[0], u"E:\\");
  const String unknown = u"\\\\?\\Volume{00000009-0000-0000-0000-000000000000}\\";
  // One unknown id fails the whole call, even when a known one comes before it.
  EXPECT_EQ(errorText([&] { system->getStorageSystemInfoFromVolumes({byId(kVolA), byId(unknown)}); }),
            "Volume '" + unknown.toUTF8() + "' not found. [:-1]");

  EXPECT_EQ(errorText([&] { system->getVolumeFreeSpace(byId(kVolA)); }), "Free space unknown [:-1]");
  int64_t first = -1, cluster = 0, sector = 0, clusters = 0;
  // The clusters are counted from the buffer and rounded down: 1048476 / 4096 gives 255, where the
  // stated size would give 256.
  system->getVolumeClusterInfo(byId(kVolB), first, cluster, sector, clusters);
  EXPECT_EQ(clusters, (1048576 - 100) / 4096);
  // The stale entry shows that this call empties its output list, unlike the bad cluster reader
  // below, which keeps the 7 it is given.
  basq::TArray<String> disks{u"stale"};
  system->getDiskPathsFromVolume(byId(kVolA), disks);
  EXPECT_EQ(disks.getCount(), 0u);
  EXPECT_EQ(errorText([&] { system->getDiskSignature(u"\\\\.\\PhysicalDrive0"); }),
            "Disk '\\\\.\\PhysicalDrive0' not found. [:-1]");
  EXPECT_NE(errorText([&] { system->createVolumeUsedMaskReader(byId(kVolA)); }).find("Used mask not supported"),
            std::string::npos);
  basq::TArray<int64_t> bad{7};
  EXPECT_TRUE(system->createVolumeBadClusterListReader(byId(kVolA))->tryGetBadClusterList(0, 100, bad));
  EXPECT_EQ(bad.getCount(), 1u) << "an empty list leaves out unchanged";
  system->unregisterVolumeRemovalListener(basq::CVolumeID::fromWindowsVolumeName(kVolA), nullptr);
}

TEST_F(FakeStorage, StreamsKeepSectorRulesOnlyWhereTheDataIsWholeSectors) {
  struct Case {
    const char* volume;
    int64_t readAlign, writeAlign;
  };
  // testvol0 holds 256 whole sectors of 4096, so both of its streams ask for alignment. testvol1
  // ends inside a sector, so its reads may start at any byte, but its writes keep the 4096 rule.
  for (const Case c : {Case{"testvol0", 4096, 4096}, Case{"testvol1", 1, 4096}}) {
    SCOPED_TRACE(c.volume);
    const basq::CVolumePointer pointer{String(c.volume)};
    P<basq::IInStream> in = system->createVolumeInStream(pointer, basq::CVolumeID(), 0);
    P<basq::IOutStream> out = system->createVolumeOutStream(pointer, false);
    int64_t position = 0, buffer = 0, best = 0;
    basq::IAlignedStreamBase::getAlignInfo(in.get(), position, buffer, best);
    EXPECT_EQ(position, c.readAlign);
    EXPECT_EQ(buffer, c.readAlign);
    basq::IAlignedStreamBase::getAlignInfo(out.get(), position, buffer, best);
    EXPECT_EQ(position, c.writeAlign);
    // The buffer's own address is aligned, so the refusals below come from the length of 100 and
    // from the shift by 512 alone.
    alignas(4096) static unsigned char block[8192];
    for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<unsigned char>(i * 7);
    EXPECT_NE(errorText([&] { out->write(block, 100); }), "no error") << "a part of a sector";
    EXPECT_NE(errorText([&] { out->write(block + 512, 4096); }), "no error") << "an unaligned buffer";
    // The seek sets the position anew after the two refused writes. The write then covers bytes
    // 4096 to 12287, so the read at 8192 must give the second half of block.
    out->seek(4096);
    out->write(block, 8192);
    // What is written is read back through the read stream.
    alignas(4096) static unsigned char back[4096];
    in->seek(8192);
    in->read(back, 4096);
    EXPECT_EQ(std::memcmp(back, block + 4096, 4096), 0);
    // Both sides must agree: a read of 100 bytes succeeds where the read alignment is 1 and fails
    // where it is 4096.
    EXPECT_EQ(c.readAlign == 1, errorText([&] { in->read(back, 100); }) == "no error");
  }
  EXPECT_EQ(a->data->getUsed(), 1048576u) << "writes inside the volume do not grow it";
}

TEST_F(FakeStorage, SnapshotsOnlyAnswer) {
  P<strx::IVolumeSnapshot> snapshot = system->createSnapshotFactory()->createSnapshot(nullptr, false);
  // For a known volume the answer follows the second argument; an unknown one throws even when
  // that argument is true.
  EXPECT_FALSE(snapshot->addVolume(basq::CVolumeID::fromWindowsVolumeName(kVolA), false));
  EXPECT_TRUE(snapshot->addVolume(basq::CVolumeID::fromWindowsVolumeName(kVolA), true));
  EXPECT_NE(errorText([&] {
              snapshot->addVolume(basq::CVolumeID::fromWindowsVolumeName(
                                      u"\\\\?\\Volume{00000009-0000-0000-0000-000000000000}\\"),
                                  true);
            }).find("not found"),
            std::string::npos);
  // id starts as volume A, so finding B in it proves that the call overwrote it. The refused call
  // afterwards leaves it invalid, and that invalid id is what getShadowDevicePath receives below.
  basq::CVolumeID id = basq::CVolumeID::fromWindowsVolumeName(kVolA);
  EXPECT_TRUE(snapshot->addVolumeByRoot(WindowsPath(u"E:\\"), true, &id));
  EXPECT_EQ(id.toString(), kVolB);
  EXPECT_FALSE(snapshot->addVolumeByRoot(WindowsPath(u"E:\\"), false, &id));
  EXPECT_FALSE(id.isValid());
  snapshot->make(nullptr);
  EXPECT_TRUE(snapshot->getSetID().startsWith(u"{"));
  EXPECT_TRUE(snapshot->getShadowDevicePath(id).isEmpty());
  EXPECT_THROW(snapshot->simulateTearDownFailure(), basq::CNotImplementedError);
}

TEST(FakeStorageVolumes, AVolumeHoldsABufferOrAFileNeverBoth) {
  auto make = [](basq::TBuffer<unsigned char>* data, const char16_t* file) {
    return errorText([&] {
      P<CFakeStorageSystem::CVolInfo> v(new CFakeStorageSystem::CVolInfo(
          basq::CVolumeID(), 4096, 512, 512, {}, String(), u"NTFS", data, WindowsPath(file)));
    });
  };
  EXPECT_EQ(make(new basq::TBuffer<unsigned char>(4096), u"C:\\vol.img"),
            "You can only specify either pData or dataFilePath [:-1]");
  EXPECT_EQ(make(nullptr, u""), "You must specify either pData or dataFilePath [:-1]");
}

// Restored into memory by the core's restore thread.
TEST(FakeStorageRestore, AnImageBackupIsRestoredIntoMemoryByteForByte) {
  coretest::loadConfiguration();
  strxtest::TempDir dir;
  const coretest::ImageBackup backup = coretest::makeImageBackup(dir);
  // A fatal assertion inside a helper ends only the helper, so the test has to stop itself here
  // before it uses a half-made backup.
  ASSERT_FALSE(::testing::Test::HasFailure());

  strxtest::CTestMachine core;
  // D: is the host's whole file tree, so folders outside C:, such as those in dir, also have a
  // drive to be named under.
  core.write("drives.ini", "[drives]\nC=" + core.hostFolder("") + "\nD=/\n");
  core.setEnv("TMPDIR", core.hostFolder("tmp"));
  const basq::CURI storage(basq::fromHostPath(backup.folder), false);
  P<CFakeStorageSystem> volumes;
  // The call returns while the restore may still be running, so the buffer can be compared only
  // after the wait. The storage system itself comes back through the last argument.
  hgwy::StartedRestore restore =
      hgwy::restoreImageVolumesToFakeStorage(storage, strx::backupFormatImage, u"", Ziza::WStringMap(), &volumes);
  ASSERT_TRUE(coretest::waitUntilRestoreFinished(*restore.client));
  EXPECT_EQ(restore.client->getErrorCount(), 0);
  EXPECT_FALSE(restore.client->getAborted());
  ASSERT_TRUE(volumes);
  P<CFakeStorageSystem::CVolInfo> restored = volumes->findVolume(basq::CVolumePointer(String(u"testvol0")));
  // The sizes are asserted first, since memcmp would otherwise read past the shorter buffer.
  ASSERT_EQ(restored->data->getUsed(), backup.bytes.size());
  EXPECT_EQ(std::memcmp(restored->data->getData(), backup.bytes.data(), backup.bytes.size()), 0);

  // A backup folder without a finished revision has nothing to restore.
  fs::create_directories(dir.file("empty"));
  // The error is thrown by the call itself, so there is no client to wait for.
  EXPECT_EQ(errorText([&] {
              hgwy::restoreImageVolumesToFakeStorage(basq::CURI(basq::fromHostPath(dir.file("empty")), false),
                                                     strx::backupFormatImage, u"", Ziza::WStringMap());
            }),
            "Plan has no backup data [lwk:planHasNoBackupData]");
}

// The same restore through the core, followed as a restore task.
struct FakeStorageRestoreTask : coretest::CoreMachine {};

TEST_F(FakeStorageRestoreTask, TheCoreFollowsItToASuccessfulEnd) {
  strxtest::TempDir dir;
  const coretest::ImageBackup backup = coretest::makeImageBackup(dir);
  ASSERT_FALSE(HasFailure());
  hgwy::ApiCore core;
  initCore(core, {.ipcSuffix = u"-fakeimg", .serviceInProcess = true});
  std::shared_ptr<hgwy::LongTask> task = core.beginRestoreImageBackupVolumesToFakeStorage(
      basq::CURI(basq::fromHostPath(backup.folder), false), u"", Ziza::WStringMap());
  ASSERT_TRUE(coretest::waitUntilFinished(*task));
  // A null error means success. The streamed text is evaluated only when the assertion fails, so
  // what() is not called through null.
  ASSERT_FALSE(task->getError()) << task->getError()->what();
  // The restore log tells of the one volume, begun and finished.
  const auto log = task->getErrorLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0]->getText().starts_with("Beginning to restore drive from backup: ")) << log[0]->getText();
  EXPECT_TRUE(log[1]->getText().starts_with("Finished restoring drive from backup: ")) << log[1]->getText();
  EXPECT_EQ(task->getResultJson(), "");
}

}  // namespace
