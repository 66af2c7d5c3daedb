// The restore task over restores the core starts from storages of the
// backup program: through the service (diff against the source), a copy
// of one item (cmp), an aborted one; and the restore log in the user's
// words.

#include <gtest/gtest.h>

#include <filesystem>

#include "CoreTestSupport.h"
#include "basq/Log.h"
#include "hgwy/ApiCore.h"
#include "hgwy/JsonText.h"
#include "hgwy/LongTask.h"
#include "hgwy/RestoreSupport.h"
#include "hgwy/RestoreTask.h"
#include "strx/RestoreClient.h"
#include "strx/RestoreLog.h"

namespace {

namespace fs = std::filesystem;
using basq::P;
using basq::String;
using coretest::json;

// Fixture with the service in the test's own process and a small source tree: a nested file, a
// short one and one of 100000 bytes. A test first calls backup() to make a storage from that tree,
// then restores from it and compares with data.
struct RestoreTasks : coretest::CoreMachine {
  hgwy::ApiCore core;
  std::string data = machine.hostFolder("data");
  std::string storages = machine.hostFolder("storages");

  RestoreTasks() {
    strxtest::writeFile(machine.hostFolder("data/Docs/Sub") + "/deep.txt", "deep down");
    strxtest::writeFile(data + "/Docs/b.txt", "bee");
    strxtest::writeFile(data + "/top.txt", std::string(100000, 't'));
    initCore(core, {.ipcSuffix = u"-rtask", .serviceInProcess = true});
  }
  // Runs the backup tool to its end before returning, so a caller can restore at once. Storage and
  // control folder are named after the format: "standard" gives storages/standard and
  // storages/control-standard, so two formats in one test do not collide.
  basq::CURI backup(const std::string& format) {
    const std::string storage = storages + "/" + format;
    strxtest::mustRunTool(
        coretest::backupToolCommand(data, storage, storages + "/control-" + format, format, "STRX_PASSWORD=pw "));
    return basq::CURI(basq::fromHostPath(storage), false);
  }
  static String passwordOf(const std::string& format) { return format == "standard" ? u"pw" : u""; }
  static void pollUntilFinished(hgwy::LongTask& task) {
    ASSERT_TRUE(coretest::waitUntilFinished(task, std::chrono::seconds(600)));
  }
  // The folder below root that holds the restored "top.txt".
  static std::string restoredData(const std::string& root) {
    // The restore may place the tree below further folders, so its root is found by a file that
    // lies directly in data: root/x/data/top.txt gives root/x/data. The name occurs once in the
    // source, which keeps the answer unique.
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.path().filename() == "top.txt") return e.path().parent_path().string();
    return std::string();
  }
};

}  // namespace

// A core whose machine runs no backup service.
struct RestoreWithoutService : coretest::CoreMachine {
  hgwy::ApiCore core;
  RestoreWithoutService() { initCore(core, {.ipcSuffix = u"-rnone"}); }
};

// The destination of a restore the service never took is not made: the
// request fails for want of the service (the API's 502) and leaves nothing.
TEST_F(RestoreWithoutService, ARestoreThatFindsNoServiceMakesNoDestination) {
  const std::string storage = machine.hostFolder("storage");
  // The last part is appended here rather than asked of hostFolder, because the check at the end
  // needs a folder that nothing has made beforehand.
  const std::string dest = machine.hostFolder(".") + "/never-made";
  try {
    core.beginRestoreFileBackup(basq::CURI(basq::fromHostPath(storage), false), u"", Ziza::WStringMap(),
                                basq::CURI(basq::fromHostPath(dest), false), false, 0,
                                Ziza::FileRestoreSelectionEntryList());
    ADD_FAILURE() << "begun";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("lwk:errorConnectingToBackupService"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(RestoreTasks, TheServiceRestoresBothFormatsIntoAnEmptyFolder) {
  for (const std::string format : {"standard", "fileCopy"}) {
    SCOPED_TRACE(format);
    const basq::CURI storage = backup(format);
    const std::string dest = machine.hostFolder("restored-" + format);
    P<basq::CLogCapture> log(new basq::CLogCapture());
    std::shared_ptr<hgwy::LongTask> task =
        core.beginRestoreFileBackup(storage, passwordOf(format), Ziza::WStringMap(),
                                    basq::CURI(basq::fromHostPath(dest), false), false, 0,
                                    Ziza::FileRestoreSelectionEntryList());
    pollUntilFinished(*task);
    // The streamed message is evaluated only when the assertion fails, so what() is not called on
    // a null error.
    ASSERT_FALSE(task->getError()) << task->getError()->what();
    EXPECT_TRUE(task->getErrorLog().empty());
    EXPECT_EQ(task->getResultJson(), "");
    EXPECT_TRUE(log->contains(u"Restore task finished successfully", basq::LogInfo));
    const std::string restored = restoredData(dest);
    ASSERT_FALSE(restored.empty());
    // diff -r exits with 0 only if both trees hold the same names and contents, so a missing file
    // and a surplus one both fail.
    const strxtest::ToolResult diff =
        strxtest::runTool("diff -r " + strxtest::shellQuote(data) + " " + strxtest::shellQuote(restored));
    EXPECT_EQ(diff.exitCode, 0) << diff.out;
  }
}

TEST_F(RestoreTasks, OneItemCopiedOutIsWhereTheResultSays) {
  const basq::CURI storage = backup("standard");
  Ziza::FolderItemList items = core.listFileBackupFolder(storage, u"pw", Ziza::WStringMap(),
                                                         Ziza::BackupStorageFormat::FileStandard(), u"root", 0);
  std::shared_ptr<Ziza::FolderItem> top;
  // Goes down from the root one level at a time, through the first item of each listing, until a
  // level holds top.txt. An empty listing ends the loop with top still null, which the assertion
  // below reports; the check for empty also guards items[0].
  while (!top && !items.empty()) {
    for (const auto& item : items)
      if (item->getDisplayName() == "top.txt") top = item;
    if (!top)
      items = core.listFileBackupFolder(storage, u"pw", Ziza::WStringMap(), Ziza::BackupStorageFormat::FileStandard(),
                                        String::fromUTF8(items[0]->getItemId()), 0);
  }
  ASSERT_TRUE(top);
  const std::string dest = machine.hostFolder("copies");
  std::shared_ptr<hgwy::LongTask> task = core.beginCopyFileBackupItemToFolder(
      storage, u"pw", Ziza::WStringMap(), Ziza::BackupStorageFormat::FileStandard(),
      String::fromUTF8(top->getItemId()), 0, String(windowsPathOf(dest)));
  pollUntilFinished(*task);
  ASSERT_FALSE(task->getError());
  const std::string result = task->getResultJson();
  EXPECT_EQ(task->getResultJson(), result) << "made once";
  const std::string path = Ziza::parseJsonText(result)["path"];
  ASSERT_TRUE(fs::exists(path)) << result;
  EXPECT_EQ(strxtest::runTool("cmp " + strxtest::shellQuote(path) + " " + strxtest::shellQuote(data + "/top.txt"))
                .exitCode,
            0);
}

// A finished restore's log replaced by one with every kind of entry.
TEST_F(RestoreTasks, EachEntryOfTheRestoreLogInTheUsersWords) {
  const basq::CURI storage = backup("standard");
  // Started at the lower level, without a ready-made task, because the test needs the temporary
  // folder to reach the log in it.
  hgwy::StartedRestore restore = core.startRestoreFileBackup(
      storage, u"pw", Ziza::WStringMap(), basq::CURI(basq::fromHostPath(machine.hostFolder("r")), false), false, 0,
      Ziza::FileRestoreSelectionEntryList());
  hgwy::RestoreTask task(restore.client.get(), restore.tempFolder.get());
  pollUntilFinished(task);
  // getErrorLog() reads this file when it is called, so what is written here after the restore has
  // finished is what the task reports.
  const basq::TPathImpl<basq::CWindowsPathTraits> logPath = restore.tempFolder->getPath() << String(u"restoreLog.txt");
  {
    P<strx::CRestoreLogWriter> writer(new strx::CRestoreLogWriter(logPath, true, false));
    const basq::CError error(u"disk gone");
    const basq::CURI volume(u"file:///C:/image/vol");
    const basq::CURI folder(u"file:///C:/r/Docs");
    writer->onVolumeRestoreBegin(volume, u"\\\\.\\PhysicalDrive1");
    writer->onVolumeRestoreEnd(volume, u"\\\\.\\PhysicalDrive1");
    // Same path and error as the next call, yet the texts differ: failing to reach the next folder
    // is fatal to the restore, failing to reach the next item gives up the remaining items of that
    // folder.
    writer->onNextFolderError(strx::CBackupPath(u"C:\\data\\Docs"), error);
    writer->onNextItemError(strx::CBackupPath(u"C:\\data\\Docs"), error);
    writer->onRestoreItemError(strx::CBackupPath(u"C:\\data\\top.txt"), error);
    writer->onPreserveDestFolderModifiedTimeError(folder, error);
    writer->onCreateDestFolderError(folder, error);
    writer->onVolumeRestoreFatalError(error);
    writer->flush();
  }
  std::vector<std::string> texts;
  for (const auto& entry : task.getErrorLog()) {
    texts.push_back(entry->getText());
    EXPECT_GT(entry->getUnixTime(), 1'600'000'000);
  }
  const std::string why = " [disk gone]";
  // Compared as a whole, so the number and order of the entries count too. The begin and end
  // entries carry no error, the fatal volume error is the bare text, and the others have it
  // appended in brackets.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Beginning to restore drive from backup: C:\\image\\vol",
                       "Finished restoring drive from backup: C:\\image\\vol",
                       "FATAL ERROR: Cannot advance to next source folder after 'C:\\data\\Docs'. Aborting!" + why,
                       "ERROR: Cannot advance to next source item in folder 'C:\\data\\Docs'. Skipping remaining items "
                       "in that folder!" + why,
                       "ERROR: Cannot restore source item 'C:\\data\\top.txt'." + why,
                       "WARNING: Modification time of destination folder 'C:\\r\\Docs' could not be preserved. It "
                       "will be incorrect." + why,
                       "ERROR: Unable to create destination folder 'C:\\r\\Docs'. Its contents will not be restored." +
                           why,
                       "disk gone",
                   }));
  // Without a log and without an error there is nothing to tell (the list
  // was made of a missing error).
  fs::remove(basq::toHostPath(logPath));
  EXPECT_TRUE(task.getErrorLog().empty());
}

TEST_F(RestoreTasks, AnAbortedRestoreReportsTheAbort) {
  const basq::CURI storage = backup("standard");
  std::shared_ptr<hgwy::RestoreTask> task;
  {
    // The started restore is gone at the end of this block, while the task is still used after it,
    // so the task has to keep alive what it needs of the client and the temporary folder.
    hgwy::StartedRestore restore = core.startRestoreFileBackup(
        storage, u"pw", Ziza::WStringMap(), basq::CURI(basq::fromHostPath(machine.hostFolder("a")), false), false, 0,
        Ziza::FileRestoreSelectionEntryList());
    task = std::make_shared<hgwy::RestoreTask>(restore.client.get(), restore.tempFolder.get());
  }
  EXPECT_EQ(task->getProgress(), -1.0) << "before the first status";
  task->abort();
  pollUntilFinished(*task);
  // A restore this small can be over before the abort arrives. The task then counts as not
  // aborted, and the test is skipped rather than failed.
  if (!task->getAborted()) GTEST_SKIP() << "the restore ended before the abort reached it";
  ASSERT_TRUE(task->getError());
  EXPECT_STREQ(task->getError()->what(), "The restoration was aborted. [lwk:restoreHadErrors]");
}
