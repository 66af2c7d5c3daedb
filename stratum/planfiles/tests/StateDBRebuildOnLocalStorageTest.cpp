// The state database rebuilder over the local storage, whose listing groups
// each folder's files; here because these tests see both the storages and
// the state database.

#include <gtest/gtest.h>

#include "basq/LocalFileSystem.h"
#include "strx/LocalStorage.h"
#include "strxtest/StateDBRebuildWorld.h"
#include "strxtest/TempDir.h"

namespace strx {
namespace {

class CFilledLocalStorage : public CLocalStorage {
 public:
  using CLocalStorage::CLocalStorage;
  using CLocalStorage::storeFileImpl;
};

TEST(StateDBRebuilder, RebuildsFromTheLocalStorageTheRowsTheBackupsWrote) {
  for (bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "resumed at every step" : "in one go");
    strxtest::TempDir dir;
    rebuildtest::RebuildWorld w;
    basq::P<CBackupStateDB> source(new CBackupStateDB(basq::String(dir.file("source")), 1 << 20, 10000));
    const int64_t highest = rebuildtest::writeSampleBackups(w, *source);

    // The same files, stored by the local storage.
    basq::P<basq::IFileSystem> fs(new basq::CFileSystem());
    basq::P<CFilledLocalStorage> storage(new CFilledLocalStorage(
        fs, basq::CURI(basq::fromHostPath(dir.file("storage")), false),
        basq::CURI(basq::fromHostPath(dir.path().string()), false), false, {}, nullptr));
    for (const auto& [name, file] : w.storage->files)
      storage->storeFileImpl(name, file.bytes.data(), static_cast<int32_t>(file.bytes.size()));

    basq::P<CBackupStateDB> db(new CBackupStateDB(basq::String(dir.file("rebuilt")), 1 << 20, 10000));
    db->setNeedRebuild(true);
    EXPECT_EQ(w.rebuild(db, resume, storage), highest);
    EXPECT_FALSE(db->getNeedRebuild());
    db = nullptr;
    source = nullptr;
    const std::string rows = rebuildtest::dumpRows(dir.file("rebuilt"));
    EXPECT_NE(rows.find("C:\\/Docs/a.bin"), std::string::npos);
    EXPECT_EQ(rows, rebuildtest::dumpRows(dir.file("source")));
  }
}

}  // namespace
}  // namespace strx
