// Image backups made by the backup program, restored through the core onto
// a disk and a volume of the machine's device table, and read as a stream.

#include <gtest/gtest.h>

#include <filesystem>

#include "CoreTestSupport.h"
#include "hgwy/ApiCore.h"
#include "hgwy/BackupAccessor.h"
#include "hgwy/LongTask.h"
#include "hgwy/NativeInStream.h"
#include "hgwy/UrlSafeShortId.h"
#include "strxtest/TempDir.h"

namespace {

using basq::String;
using coretest::bytesAt;
using coretest::errorText;
namespace fs = std::filesystem;

// The partitions of a disk image as sfdisk reads them, without the
// file's name.
std::string partitionTable(const std::string& disk) {
  // sfdisk names the disk file on its device line and at the head of each partition line, so the
  // entry for whole.img1 becomes one for DISK1. Without this, the dumps of two different files
  // could not be equal.
  return strxtest::mustRunTool("sfdisk -d " + strxtest::shellQuote(disk) + " | sed 's|^" + disk +
                               "|DISK|; /^device:/d'");
}

// The backup's machine had one 1 MiB volume at 1 MiB of a 4 MiB disk; this
// machine has two empty 4 MiB disks, the first with a volume where the
// backed-up one was.
struct ImageRestores : coretest::CoreMachine {
  // Members are initialised in the order they are declared: backup is made in dir, and storage is
  // taken from backup, so these must keep their order.
  strxtest::TempDir dir;
  coretest::ImageBackup backup = coretest::makeImageBackup(dir);
  std::string volumeDisk = machine.hostFolder("disks") + "/volume.img";
  std::string wholeDisk = machine.hostFolder("disks") + "/whole.img";
  const char* destVolume = "\\\\?\\Volume{00000003-0000-0000-0000-000000000001}\\";
  hgwy::ApiCore core;
  basq::CURI storage{basq::fromHostPath(backup.folder), false};
  std::shared_ptr<hgwy::ImageBackupRevision> revision;
  std::shared_ptr<hgwy::ImageBackupVolume> volume;

  ImageRestores() {
    // Grown from nothing, both disks read as zeros, which the check for untouched bytes before the
    // volume relies on.
    for (const std::string& disk : {volumeDisk, wholeDisk})
      strxtest::mustRunTool("truncate -s 4M " + strxtest::shellQuote(disk));
    // The core is started only after its disks are described. The volume lies in the second MiB of
    // disk 3, bytes 1048576 to 2097151.
    machine.write("devices.ini", "[disk.3]\npath=" + volumeDisk + "\n[disk.4]\npath=" + wholeDisk +
                                     "\n[volume.dest]\nid=" + destVolume +
                                     "\ndisk=3\noffset=1048576\nlength=1048576\n");
    initCore(core, {.ipcSuffix = u"-image", .serviceInProcess = true});
    hgwy::BackupAccessor accessor(storage.toString(false), Ziza::WStringMap());
    revision = accessor.openImageBackup()->getRevisions().back();
    // Picks the volume that holds data. It stays null if the revision has only a disk meta volume,
    // so the tests that use it assert it first.
    for (const auto& v : revision->getVolumes())
      if (!v->isDiskMetaVolume()) volume = v;
  }
  // An assertion that fails here returns from follow only; the calling test goes on to its own
  // checks.
  void follow(const std::shared_ptr<hgwy::LongTask>& task) {
    ASSERT_TRUE(coretest::waitUntilFinished(*task));
    ASSERT_FALSE(task->getError()) << task->getError()->what();
  }
};

TEST_F(ImageRestores, AVolumeComesBackOntoTheVolumeItIsMappedTo) {
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(volume);
  Ziza::ImageRestoreVolumeMappingList mappings;
  auto mapping = std::make_shared<Ziza::ImageRestoreVolumeMapping>();
  mapping->setVolumeIdInBackup(volume->getVolumeId().toUTF8());
  // The source is named by its plain volume id, the destination by the short id form of its volume
  // name.
  mapping->setDestStorageVolumeId(hgwy::encodeUrlSafeShortId(String(destVolume)).toUTF8());
  mappings.AddLast(mapping);
  follow(core.beginRestoreImageBackupVolumes(storage, u"", Ziza::WStringMap(), revision->getRevisionId(), mappings));
  // A check of a plain boolean, so a failure does not print a MiB of bytes.
  EXPECT_TRUE(bytesAt(volumeDisk, 1 << 20, 1 << 20) == backup.bytes) << "the volume's bytes";
  EXPECT_EQ(bytesAt(volumeDisk, 0, 1 << 20), std::string(1 << 20, '\0')) << "nothing before it";

  // A volume or revision the backup does not hold: nothing starts.
  mapping->setVolumeIdInBackup("\\\\?\\Volume{00000000-0000-0000-0000-00000000dead}\\");
  EXPECT_EQ(errorText([&] {
              core.beginRestoreImageBackupVolumes(storage, u"", {}, revision->getRevisionId(), mappings);
            }),
            "Image backup volume not found. [lwk:invalidImageBackupVolume]");
  EXPECT_EQ(errorText([&] {
              // The mappings still name the unknown volume, so this message appears only because
              // the revision is looked up before the volumes.
              core.beginRestoreImageBackupVolumes(storage, u"", {}, hgwy::encodeUrlSafeShortId(u"nosuch"), mappings);
            }),
            "Image backup revision not found. [lwk:invalidImageBackupRevision]");
}

TEST_F(ImageRestores, ADiskComesBackWithItsPartitionTableAndVolume) {
  ASSERT_FALSE(HasFailure());
  const auto disks = revision->getDisks();
  ASSERT_EQ(disks.size(), 1u);
  Ziza::ImageRestoreDiskMappingList mappings;
  auto mapping = std::make_shared<Ziza::ImageRestoreDiskMapping>();
  mapping->setSourceDiskSignature(disks.front()->getDiskSignature());
  // PhysicalDrive4 is disk.4 of the device table, which is whole.img.
  mapping->setDestStorageDeviceId(hgwy::encodeUrlSafeShortId(u"\\\\.\\PhysicalDrive4").toUTF8());
  mappings.AddLast(mapping);
  follow(core.beginRestoreImageBackupDisks(storage, u"", Ziza::WStringMap(), revision->getRevisionId(), mappings));
  EXPECT_EQ(partitionTable(wholeDisk), partitionTable(backup.disk));
  EXPECT_TRUE(bytesAt(wholeDisk, 1 << 20, 1 << 20) == backup.bytes) << "the volume's bytes";
}

TEST_F(ImageRestores, AVolumesDataReadsAsItWasBackedUp) {
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(volume);
  std::shared_ptr<hgwy::NativeInStream> data = core.openImageBackupVolumeData(
      storage, Ziza::BackupStorageFormat::ImageVmdk(), u"", Ziza::WStringMap(), String::fromUTF8(volume->getUri()));
  ASSERT_EQ(data->getLength(), static_cast<int64_t>(backup.bytes.size()));
  std::string read(backup.bytes.size(), '\0');
  for (size_t done = 0; done < read.size();) {
    // A read may give fewer bytes than asked, so the loop counts what came, and a result of 0 or
    // less ends the test instead of looping forever. Asking for 65536 near the end cannot overrun
    // the string, as the stream's length was asserted equal to its size.
    const int32_t n = data->read(read.data() + done, 65536);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
  EXPECT_TRUE(read == backup.bytes);
  // The loop has left the stream at its end, so this also shows that it can go back.
  data->seek(4096);
  char four[4];
  EXPECT_EQ(data->read(four, 4), 4);
  EXPECT_EQ(std::string(four, 4), backup.bytes.substr(4096, 4));
  data->close();
}

}  // namespace
