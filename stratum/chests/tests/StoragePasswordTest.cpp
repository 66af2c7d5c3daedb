/*
 * Checks where loadEncryptPasswordForStorage takes the password from. Storages that use the
 * control folder get the one in its localParams file, a storage with a password of its own is
 * asked for it, and a storage that offers neither, or a null one, ends in an error. Two small
 * classes each add one of these two interfaces to a recording storage, and both are also tried
 * inside CReadOnlyBackupStorageWrapper, which must not hide what the inner storage offers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "basq/LocalFileSystem.h"
#include "strx/AsyncLocalStorage.h"
#include "strx/BackupStorageProxyServer.h"
#include "strx/ReadOnlyStorage.h"
#include "strx/StoragePassword.h"
#include "RecordingStorage.h"
#include "strxtest/TempDir.h"

using basq::CURI;
using basq::P;
using basq::TCryptBuffer;
using namespace strx;
namespace fs = std::filesystem;

namespace {

CURI uriOf(const fs::path& p) { return CURI(basq::fromHostPath(p.string()), false); }
SecretsFolder pathOf(const fs::path& p) { return basq::fromHostPath(p.string()); }

// Takes exactly getUsed() characters, so a terminator counted into the buffer would make the
// comparisons fail.
std::string text(const TCryptBuffer<char>& b) { return std::string(b.getData(), b.getUsed()); }

// Offers a password but not the control-folder interface. The test that uses it never writes
// localParams, so the expected text can only come from this class.
class CWithPassword : public strxtest::CRecordingStorage, public virtual IChestEncryptPassword {
 public:
  P<TCryptBuffer<char>> getChestEncryptPassword() override {
    return new TCryptBuffer<char>(TCryptBuffer<char>::fromString("chest secret"));
  }
};

// A storage of no chest class that keeps the plan's password in the control
// folder: the storage is asked, not its class.
class CControlFolderStorage : public strxtest::CRecordingStorage, public virtual IEncryptPasswordSource {
 public:
  bool usesControlFolderEncryptPassword() override { return true; }
};

struct StoragePassword : ::testing::Test {
  strxtest::TempDir dir;
  P<basq::IFileSystem> files = new basq::CFileSystem();
  fs::path control = dir.path() / "control";

  void SetUp() override {
    fs::create_directories(control);
    fs::create_directories(dir.path() / "chest");
    fs::create_directories(dir.path() / "work" / "postponedOps");
  }
  P<CAsyncLocalStorage> asyncStorage() {
    return new CAsyncLocalStorage(files, uriOf(dir.path() / "chest"), uriOf(dir.path() / "tmp"), false, 0,
                                  pathOf(dir.path() / "work" / "storageState"),
                                  pathOf(dir.path() / "work" / "postponedOps"), nullptr);
  }
};

}  // namespace

TEST_F(StoragePassword, LocalStoragesReadTheOwnerOnlyFileOfTheControlFolder) {
  // The path comes from the library while the check below spells out localParams, so the test also
  // fixes the file's name.
  storePasswordInFile(TCryptBuffer<char>::fromString("local secret"), getControlFolderEncryptPasswordFilePath(pathOf(control)));
  struct stat st {};
  ASSERT_EQ(::stat((control / "localParams").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: 0600 lets the owner read and
  // write, and group and others do nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  P<CAsyncLocalStorage> async = asyncStorage();
  P<CReadOnlyLocalStorage> readOnly(
      new CReadOnlyLocalStorage(files, uriOf(dir.path() / "chest"), uriOf(dir.path() / "tmp"), nullptr));
  P<CReadOnlyBackupStorageWrapper> wrappedAsync(new CReadOnlyBackupStorageWrapper(async.get()));
  P<CControlFolderStorage> other(new CControlFolderStorage());
  P<CReadOnlyBackupStorageWrapper> wrappedOther(new CReadOnlyBackupStorageWrapper(other.get()));
  // Bare, inner, wrapped and read-only storages must all lead to the same file. The list holds
  // plain pointers, so the P variables above have to live until the loop ends.
  for (IReadOnlyBackupStorage* storage : std::initializer_list<IReadOnlyBackupStorage*>{
           async.get(), async->getInnerStorage().get(), readOnly.get(), wrappedAsync.get(), other.get(),
           wrappedOther.get()}) {
    // A new buffer for each storage: a load that wrote nothing could not pass with the text of the
    // one before.
    TCryptBuffer<char> password;
    loadEncryptPasswordForStorage(password, storage, pathOf(control));
    EXPECT_EQ(text(password), "local secret");
  }
  // A chest's own password does not count for a local storage.
  fs::remove(control / "localParams");
  TCryptBuffer<char> password;
  // With the file gone the load has to fail, not hand back an empty password.
  EXPECT_THROW(loadEncryptPasswordForStorage(password, async.get(), pathOf(control)), basq::CError);
}

TEST_F(StoragePassword, OtherStoragesAreAskedOrRefused) {
  P<CWithPassword> chest = new CWithPassword();
  P<CReadOnlyBackupStorageWrapper> wrapped(new CReadOnlyBackupStorageWrapper(chest.get()));
  for (IReadOnlyBackupStorage* storage : std::initializer_list<IReadOnlyBackupStorage*>{chest.get(), wrapped.get()}) {
    TCryptBuffer<char> password;
    loadEncryptPasswordForStorage(password, storage, pathOf(control));
    EXPECT_EQ(text(password), "chest secret");
  }
  P<strxtest::CRecordingStorage> plain = new strxtest::CRecordingStorage();
  TCryptBuffer<char> password;
  // A storage with neither interface and a null storage are refused with different error types.
  EXPECT_THROW(loadEncryptPasswordForStorage(password, plain.get(), pathOf(control)), basq::CCastError);
  EXPECT_THROW(loadEncryptPasswordForStorage(password, nullptr, pathOf(control)), basq::CInvalidArgError);
}
