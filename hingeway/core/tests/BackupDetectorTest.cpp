// Finding backups in a folder: real storages of every kind that the backup
// programs write, among junk, a folder deep down and damaged storages.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <tuple>

#include "CoreTestSupport.h"
#include "basq/Log.h"
#include "basq/Thread.h"
#include "hgwy/ApiCore.h"
#include "hgwy/BackupDetector.h"
#include "hgwy/JsonText.h"
#include "basq/LocalFileSystem.h"
#include "strx/LocalStorage.h"
#include "strx/PasswordCheckInfo.h"
#include "strx/StorageFileSystems.h"
#include "strxtest/ForwardingFileSystem.h"

namespace {

namespace fs = std::filesystem;
using basq::P;
using basq::String;
using coretest::json;

// Notes every thread that asks whether a folder exists.
class ThreadCountingFileSystem : public strxtest::CForwardingFileSystem {
 public:
  using CForwardingFileSystem::CForwardingFileSystem;
  // Records the calling thread's ID, then forwards the query. The lock covers only the insert;
  // held during the forwarded call it would make the pool's threads wait for each other.
  bool folderExists(const basq::CURI& uri) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_threads.insert(basq::CThread::getCurrentID());
    }
    return CForwardingFileSystem::folderExists(uri);
  }
  // Returns a copy made under the lock, so the test can erase its own thread's ID from the result
  // without touching the recorded set.
  std::set<uint64_t> threads() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_threads;
  }

 private:
  std::mutex m_mutex;
  // Guarded by m_mutex. As a set it counts a thread once, however many folders that thread asks
  // about.
  std::set<uint64_t> m_threads;
};

// "made" holds one master storage of each kind, and "scan" is the folder searched. Building each
// kind once and copying it spares a backup run for every sub-folder.
struct BackupDetection : coretest::CoreMachine {
  std::string data = machine.hostFolder("data");
  std::string made = machine.hostFolder("made");
  std::string scan = machine.hostFolder("scan");

  BackupDetection() {
    fs::create_directories(data + "/Docs");
    strxtest::writeFile(data + "/Docs/a.txt", "a");
    strxtest::writeFile(data + "/top.txt", "top");
  }

  // The backup program's storage of the data folder.
  void backUp(const std::string& storage, const std::string& format, const std::string& flags = "") {
    // The flags are appended directly to the format, so they must begin with a space: "fileZIP" +
    // " --encrypt". The control path is a sibling of the storage, not inside it, so copying a
    // storage folder leaves it behind.
    strxtest::mustRunTool(coretest::backupToolCommand(data, storage, storage + ".ctl", format + flags,
                                                      "STRX_PASSWORD=pw "));
  }
  // A zip storage as a plan makes it holds the check of its password (the
  // backup program leaves that to the plan).
  void zipBackUp(const std::string& storage, const std::string& password) {
    backUp(storage, "fileZIP", password.empty() ? "" : " --encrypt");
    P<basq::IFileSystem> files(new basq::CFileSystem());
    // This also runs for the empty password. A password that isn't empty has to be "pw", the one
    // backUp() hands to the tool, or the check would belong to another password than the backup.
    strx::CPasswordCheckInfo::storePasswordCheckFile(
        files.get(), strx::CLocalStorage::getEncryptPasswordCheckFileURI(uriOf(storage)), String::fromUTF8(password));
  }
  // The image program's backup of one FAT volume of the machine.
  void imageBackUp(const std::string& storage) {
    const std::string disk = machine.hostFolder("") + "/disk.img";
    const std::string volume = machine.hostFolder("") + "/vol.img";
    // The sizes here must agree with devices.ini below. The partition starts at sector 2048, and
    // 2048 * 512 = 1048576 is the offset; 40960 * 512 = 20971520 is the length and also the 20M of
    // the volume file. Four sectors per cluster give clusterBytes=2048. notrunc keeps dd from
    // cutting off the disk after the volume.
    strxtest::mustRunTool("truncate -s 24M " + disk + " && printf 'label: dos\\nstart=2048, size=40960, type=c\\n' | "
                          "sfdisk -q " + disk + " && truncate -s 20M " + volume + " && mkfs.fat -F 16 -s 4 " + volume +
                          " >/dev/null && dd if=" + volume + " of=" + disk + " bs=512 seek=2048 conv=notrunc status=none");
    // The same ID names the volume in devices.ini and on the image tool's command line, so both
    // must be built from this one string.
    const std::string id = "\\\\?\\Volume{00000058-0000-0000-0000-00000000000c}\\";
    machine.write("devices.ini", "[disk.0]\npath=" + disk + "\n[volume.a]\nid=" + id +
                                     "\ndisk=0\noffset=1048576\nlength=20971520\nfilesystem=FAT\nclusterBytes=2048\n"
                                     "snapshot=1\n");
    strxtest::mustRunTool(strxtest::shellQuote(coretest::buildDir() + "/tools/strx_image") + " " +
                          strxtest::shellQuote(storage) + " " + strxtest::shellQuote(storage + ".ctl") + " " +
                          strxtest::shellQuote(id) + " >/dev/null");
  }
  static basq::CURI uriOf(const std::string& host) { return basq::CURI(basq::fromHostPath(host), false); }
  static void copyTree(const std::string& from, const std::string& to) {
    // Creates only the parent, since fs::copy makes the last folder itself. The "deeper/standard"
    // copies need this, as their "deeper" folder doesn't exist yet.
    fs::create_directories(fs::path(to).parent_path());
    fs::copy(from, to, fs::copy_options::recursive);
  }
};

using Row = std::tuple<std::string, bool, std::string, std::string, std::string>;

// Turns each backup into a comparable tuple, with its URI cut down to the part below the scanned
// folder: "" for that folder itself, "/f199" for a sub-folder. The order of the backups is kept,
// so comparing the rows checks the order too.
std::vector<Row> rowsOf(const std::vector<std::shared_ptr<Ziza::DetectedBackup>>& backups, const std::string& scanUri) {
  std::vector<Row> rows;
  for (const auto& b : backups) {
    std::string uri = b->getBackupStorageUri();
    EXPECT_EQ(uri.rfind(scanUri, 0), 0u) << uri;
    rows.emplace_back(uri.substr(scanUri.size()), b->isEncrypted(), b->getPlanNameIfAvailable(),
                      b->getPlanType().getValue(), b->getStorageFormat().getValue());
  }
  return rows;
}

TEST_F(BackupDetection, RealStoragesAmongTwoHundredSubFoldersAreFoundOnABoundedPool) {
  // The storages every kind of plan writes, and two that are damaged.
  backUp(made + "/standard", "standard");
  backUp(made + "/copy", "fileCopy");
  zipBackUp(made + "/zip", "");
  zipBackUp(made + "/zipEncrypted", "pw");
  imageBackUp(made + "/image");
  copyTree(made + "/copy", made + "/noPlan");
  fs::remove(made + "/noPlan/__plan__");
  // A folder whose only file is an unreadable properties file. It must yield an error in the log
  // and no row.
  fs::create_directories(made + "/noFormat");
  strxtest::writeFile(made + "/noFormat/__storageProperties__", "junk");

  // The folder scanned is itself a file-copy storage (its "data" folder is
  // no backup); a tenth of its 200 sub-folders hold storages, another
  // tenth one a level too deep, the rest are junk.
  backUp(scan, "fileCopy");
  strxtest::writeFile(scan + "/notes.txt", "a file, not a folder");
  const std::vector<std::string> kinds = {"standard", "copy", "zip", "zipEncrypted", "image", "noPlan", "noFormat"};
  std::vector<Row> expected = {{"", false, "sample", "file", "fileCopy"}};
  // Every tenth i gets a storage, and i / 10 picks its kind in turn: i = 0 makes f199 "standard",
  // i = 10 makes f189 "copy". Of these 20 folders, i = 60 and i = 130 are "noFormat", which leaves
  // 18 rows plus the one for the scanned folder.
  for (int i = 0; i < 200; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "f%03d", 199 - i);  // created in the reverse of the records' order
    const std::string folder = scan + "/" + name;
    const std::string kind = kinds[size_t(i / 10) % kinds.size()];
    if (i % 10 == 0) {
      copyTree(made + "/" + kind, folder);
      const std::string n = "/" + std::string(name);
      // "noFormat" has no line here, so reporting such a folder would fail the comparison. The two
      // encrypted kinds expect an empty plan name.
      if (kind == "standard") expected.emplace_back(n, true, "", "file", "fileStandard");
      if (kind == "copy") expected.emplace_back(n, false, "sample", "file", "fileCopy");
      if (kind == "zip") expected.emplace_back(n, false, "sample", "file", "fileZip");
      if (kind == "zipEncrypted") expected.emplace_back(n, true, "", "file", "fileZip");
      if (kind == "image") expected.emplace_back(n, false, "image", "image", "imageVmdk");
      if (kind == "noPlan") expected.emplace_back(n, false, "", "file", "fileCopy");
    } else if (i % 10 == 1) {
      // No row is expected for these, so a search that went below the direct sub-folders would
      // fail the test.
      copyTree(made + "/standard", folder + "/deeper/standard");
    } else if (i % 2) {
      // Digits 3, 5, 7 and 9 arrive here, as 1 was taken above; the even ones left over become
      // empty folders.
      fs::create_directories(folder);
      strxtest::writeFile(folder + "/junk.bin", "junk");
    } else {
      fs::create_directories(folder);
    }
  }
  // Tuples compare by path first, so this is path order with "" in front. The detected rows aren't
  // sorted: the detector itself has to return them in this order.
  std::sort(expected.begin(), expected.end());

  P<basq::CLogCapture> log(new basq::CLogCapture());
  P<ThreadCountingFileSystem> fileSystem(new ThreadCountingFileSystem(strx::createFileSystemForBackup().get()));
  P<basq::CFileSystemLoginManager> logins(new basq::CFileSystemLoginManager());
  const auto backups = hgwy::BackupDetector::detectBackupsInFolder(fileSystem.get(), uriOf(scan), logins.get());

  EXPECT_EQ(rowsOf(backups, uriOf(scan).toString(false).toUTF8()), expected);
  std::set<uint64_t> threads = fileSystem->threads();
  // The calling thread may query folders as well, and it isn't part of the pool.
  threads.erase(basq::CThread::getCurrentID());
  EXPECT_LE(threads.size(), size_t(hgwy::BackupDetector::kPoolSize)) << "201 folders, a pool of 8 threads";
  EXPECT_TRUE(log->contains(u"Unable to load the backup plan from detected backup '"));
  // f069 is the folder made at i = 130 (199 - 130 = 69), where 13 % 7 = 6 picks "noFormat".
  EXPECT_TRUE(log->contains(u"Error examining potential backup in '" + uriOf(scan + "/f069").toString(true)));
}

TEST_F(BackupDetection, TheTaskSearchesTheAlternateFolderAfterTheFirstAndNothingThatIsMissing) {
  hgwy::ApiCore core;
  initCore(core, {.ipcSuffix = u"-detect", .serviceInProcess = true});
  zipBackUp(machine.hostFolder("first") + "/b", "");
  backUp(machine.hostFolder("second") + "/a", "fileCopy");
  // Runs one detection task to its end and returns "folder format" for each backup, in the order
  // of the result. It also expects no error, so a missing folder must count as an empty result,
  // not as a failure.
  const auto detect = [&](const std::string& folder, const std::string& alternate) {
    // An empty argument stays an empty String instead of becoming the URI of an empty path; that
    // is how a call without an alternate folder is made.
    const auto text = [](const std::string& f) { return f.empty() ? String() : uriOf(f).toString(false); };
    std::shared_ptr<hgwy::LongTask> task =
        core.beginDetectBackupsInFolder(text(folder), text(alternate), Ziza::WStringMap());
    EXPECT_TRUE(coretest::waitUntilFinished(*task));
    EXPECT_FALSE(task->getError());
    std::vector<std::string> found;
    const json result = json::parse(task->getResultJson());
    for (const json& b : result["backups"])
      found.push_back(fs::path(b["backupStorageUri"].get<std::string>()).filename().string() + " " +
                      b["storageFormat"].get<std::string>());
    return found;
  };
  // The first folder's backup is named "b" and the second's "a", so a result sorted over both
  // folders would come out the other way round.
  EXPECT_EQ(detect(machine.hostFolder("first"), machine.hostFolder("second")),
            (std::vector<std::string>{"b fileZip", "a fileCopy"}));
  EXPECT_EQ(detect(machine.hostFolder("first"), ""), std::vector<std::string>{"b fileZip"});
  EXPECT_EQ(detect(machine.hostFolder("nowhere"), ""), std::vector<std::string>());
}

}  // namespace
