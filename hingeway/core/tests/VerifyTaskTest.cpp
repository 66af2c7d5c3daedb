// The verify task over storages the tools made: a data-based storage with a
// truncated data item and an index row deleted by sqlite3, an image backup
// with a disk file removed, clean ones, a dropped verification; and which
// plans the core verifies.

#include <gtest/gtest.h>

#include "CoreTestSupport.h"
#include "basq/FileSystemLogin.h"
#include "basq/Log.h"
#include "hgwy/ApiCore.h"
#include "hgwy/VerifyTask.h"
#include "strx/BackupPlan.h"
#include "strx/BackupPlanDirectory.h"
#include "strx/EngineEnums.h"

using basq::P;
using basq::String;
using coretest::errorText;
using coretest::json;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> verify(const std::string& storage, int format, const std::string& password = "pw") {
  P<basq::CFileSystemLoginManager> logins(new basq::CFileSystemLoginManager());
  hgwy::VerifyTask task(basq::CURI(basq::fromHostPath(storage), false), logins.get(), String::fromUTF8(password),
                        format);
  EXPECT_TRUE(coretest::waitUntilFinished(task, std::chrono::seconds(600)));
  EXPECT_FALSE(task.getError()) << task.getError()->what();
  const json result = json::parse(task.getResultJson());
  EXPECT_TRUE(result.contains("errorList")) << task.getResultJson();
  return result.value("errorList", std::vector<std::string>());
}

}  // namespace

struct VerifyTask : coretest::CoreMachine {
  std::string source = machine.hostFolder("src");
  std::string storage = machine.hostFolder("st");

  VerifyTask() {
    std::string random;
    for (int i = 0; i < 200000; ++i) random += char((i * 7919 + i / 13) & 0xff);
    strxtest::writeFile(source + "/big.bin", random);
    strxtest::writeFile(machine.hostFolder("src/sub") + "/a.txt", "hi");
    machine.setEnv("STRX_PASSWORD", "pw");
  }
  void backUp(const std::string& format = "standard") {
    strxtest::mustRunTool(coretest::backupToolCommand(source, storage, machine.hostFolder("ctl"), format));
  }
  std::string sql(const std::string& query) {
    return strxtest::mustRunTool("sqlite3 " + strxtest::shellQuote(storage + "/index") + " " +
                                 strxtest::shellQuote(query));
  }
};

TEST_F(VerifyTask, DamageOfADataBasedStorageIsNamedInTheUsersWords) {
  backUp();
  EXPECT_EQ(verify(storage, strx::backupFormatStandard), std::vector<std::string>());
  // The data item of big.bin loses its tail; another stored file loses its
  // index row.
  const std::string item = sql("SELECT id FROM files WHERE name LIKE 'D-%' ORDER BY size DESC LIMIT 1");
  const std::string orphan = sql("SELECT id FROM files WHERE name LIKE 'R-%-B-%'");
  ASSERT_FALSE(item.empty());
  ASSERT_FALSE(orphan.empty());
  const std::string itemFile = storage + "/0/0/0/" + std::to_string(std::stoi(item));
  const std::string orphanFile = storage + "/0/0/0/" + std::to_string(std::stoi(orphan));
  fs::resize_file(itemFile, fs::file_size(itemFile) / 2);
  sql("DELETE FROM files WHERE id = " + orphan);
  const std::vector<std::string> problems = verify(storage, strx::backupFormatStandard);
  std::vector<std::string> expected = {"Corrupted data file '" + windowsPathOf(itemFile) + "'",
                                       "Corrupted backup index (missing entry for '" + windowsPathOf(orphanFile) +
                                           "')"};
  if (std::stoi(orphan) < std::stoi(item)) std::swap(expected[0], expected[1]);
  EXPECT_EQ(problems, expected);
}

TEST_F(VerifyTask, ARemovedDiskFileOfAnImageIsNamed) {
  // One FAT volume on an MBR disk of the machine.
  const std::string disk = machine.hostFolder("") + "/disk.img";
  const std::string volume = machine.hostFolder("") + "/vol.img";
  strxtest::mustRunTool("truncate -s 24M " + disk + " && printf 'label: dos\\nstart=2048, size=40960, type=c\\n' | "
                        "sfdisk -q " + disk + " && truncate -s 20M " + volume + " && mkfs.fat -F 16 -s 4 " + volume +
                        " >/dev/null && dd if=" + volume + " of=" + disk + " bs=512 seek=2048 conv=notrunc status=none");
  const std::string id = "\\\\?\\Volume{00000058-0000-0000-0000-00000000000c}\\";
  machine.write("devices.ini", "[disk.0]\npath=" + disk + "\n[volume.a]\nid=" + id +
                                   "\ndisk=0\noffset=1048576\nlength=20971520\nfilesystem=FAT\nclusterBytes=2048\n"
                                   "snapshot=1\n");
  const std::string backup = machine.hostFolder("") + "/image";
  strxtest::mustRunTool(strxtest::shellQuote(coretest::buildDir() + "/tools/strx_image") + " " +
                        strxtest::shellQuote(backup) + " " + strxtest::shellQuote(machine.hostFolder("ictl")) + " " +
                        strxtest::shellQuote("\\\\?\\Volume{00000058-0000-0000-0000-00000000000c}\\") + " >/dev/null");
  EXPECT_EQ(verify(backup, strx::backupFormatImage, ""), std::vector<std::string>());
  std::string volumeFolder;
  for (const auto& e : fs::recursive_directory_iterator(backup))
    if (e.path().filename() == "disk-s00000.vmdk" && e.path().parent_path().filename().string().find("Volume{") !=
                                                          std::string::npos)
      volumeFolder = e.path().parent_path().string();
  ASSERT_FALSE(volumeFolder.empty());
  fs::remove(volumeFolder + "/disk-s00000.vmdk");
  const std::vector<std::string> problems = verify(backup, strx::backupFormatImage, "");
  EXPECT_EQ(problems, std::vector<std::string>{"Disk data is corrupted: " + windowsPathOf(volumeFolder)});
}

TEST_F(VerifyTask, ADroppedVerificationEndsAloneWithWhatItFound) {
  backUp();
  P<basq::CLogCapture> log(new basq::CLogCapture());
  {
    P<basq::CFileSystemLoginManager> logins(new basq::CFileSystemLoginManager());
    hgwy::VerifyTask task(basq::CURI(basq::fromHostPath(storage), false), logins.get(), u"pw",
                          strx::backupFormatStandard);
  }
  EXPECT_TRUE(strxtest::waitForRecord(*log, u"Long task Verify finished successfully"));
}

// The core's plans: the file-copy formats are refused before anything is
// opened; a data-based plan verifies its storage.
struct VerifyPlans : VerifyTask {
  hgwy::ApiCore core;
  VerifyPlans() {
    initCore(core, {.ipcSuffix = u"-verify"});
  }
  void addPlan(const std::string& id, strx::BackupFormat format) {
    machine.hostFolder("ctl-" + id);
    P<strx::CBackupPlan> plan = coretest::makeFilePlan(id, "C:\\src", "C:\\", "C:\\ctl-" + id);
    plan->getOptions()->setFormat(format);
    core.getPlanDirectory()->add(plan.get());
  }
};

TEST_F(VerifyPlans, OnlyVerifiableFormatsGetATask) {
  EXPECT_EQ(errorText([&] { core.beginVerifyPlan(u"missing"); }), "Plan not found [lwk:planNotFound]");
  for (strx::BackupFormat format : {strx::backupFormatFileCopy, strx::backupFormatFileZIP}) {
    const std::string id = "copy" + std::to_string(int(format));
    addPlan(id, format);
    EXPECT_FALSE(core.isVerifyPlanSupported(String::fromUTF8(id)));
    EXPECT_EQ(errorText([&] { core.beginVerifyPlan(String::fromUTF8(id)); }), "Not supported [lwk:notSupported]");
  }
  // The plan's storage is C:\backup: the tool's storage moved there.
  backUp();
  fs::rename(storage, machine.hostFolder("") + "/backup");
  addPlan("std", strx::backupFormatStandard);
  std::shared_ptr<hgwy::LongTask> task = core.beginVerifyPlan(u"std");
  ASSERT_TRUE(coretest::waitUntilFinished(*task));
  EXPECT_FALSE(task->getError());
  EXPECT_EQ(task->getResultJson(), R"({"errorList":[]})");
}
