/*
 * Gives tests two views of one storage folder: a storage subclass that writes and reads through
 * the storage's own code, and a fixture base that reads the same folder with outside tools, so
 * index rows and stored files can be compared. Storages opened from one fixture share its file
 * system object, so a hook set there also reaches those already open.
 */
#pragma once
// A local storage in a temporary folder, with its primitive operations
// opened up for tests.

#include <string>

#include "ChestsTestUtil.h"
#include "basq/SimpleType.h"
#include "strx/LocalStorage.h"

namespace chesttest {

class CTestLocalStorage : public strx::CLocalStorage {
 public:
  using CLocalStorage::CLocalStorage;
  using CLocalStorage::deleteFilesWithPrefix;
  using CLocalStorage::deleteStorageFile;
  using CLocalStorage::renameFilesWithPrefix;
  using CLocalStorage::storageFileExists;
  using CLocalStorage::storeFileImpl;

  void put(const std::string& name, const std::string& data) {
    // The length is narrowed to 32 bits, so data must stay below 2 GiB.
    storeFileImpl(basq::String(name), data.data(), static_cast<int32_t>(data.size()));
  }
  // The whole data, or "<none>".
  std::string get(const std::string& name, int64_t offset = 0, int64_t size = -1) {
    // Size -1 reads to the end; offset 4 with size 3 of "0123456789" gives "456".
    basq::P<basq::TBuffer<unsigned char>> b = readFileData(basq::String(name), offset, size);
    return b ? std::string(reinterpret_cast<const char*>(b->getData()), b->getUsed()) : std::string("<none>");
  }
};

template <class T>
T resultOf(const basq::P<strx::IOperation>& op) {
  EXPECT_TRUE(op->waitFinished(-1));
  // The reference cast throws std::bad_cast unless T is exactly the stored type, such as int64_t
  // for a run ID.
  return dynamic_cast<basq::TSimpleType<T>&>(*op->getResult()).getValue();
}

class StorageFolder {
 public:
  // Declared before baseFolder, whose initializer uses it.
  strxtest::TempDir dir;
  basq::P<CTunedFileSystem> fs{new CTunedFileSystem()};
  std::string baseFolder = dir.file("storage");
  std::string base() const { return baseFolder; }
  basq::CURI baseURI() const { return uriOf(base()); }
  basq::CURI tempURI() const { return uriOf(dir.path().string()); }

  basq::P<CTestLocalStorage> open(bool withWriteCache = false,
                                  const basq::TPathImpl<basq::CWindowsPathTraits>& postponed = {}) {
    return new CTestLocalStorage(fs.get(), baseURI(), tempURI(), withWriteCache, postponed, nullptr);
  }
  // The outside view of the folder and of its index.
  std::vector<std::vector<std::string>> tree() const { return decode("tree", {base()}); }
  // A separate process reads the index, so files still waiting in a write cache have no row here
  // until a flush.
  std::vector<std::vector<std::string>> indexRows() const {
    auto r = strxtest::runTool("sqlite3 " + strxtest::shellQuote(base() + "/index") +
                               " 'select id,name,size from files order by id'");
    return rowsOf(r.out);
  }
  // The tree's stored files as id, name, size: what the index must say.
  std::vector<std::vector<std::string>> treeAsIndexRows() const {
    std::vector<std::vector<std::string>> rows;
    for (const auto& r : tree())
      if (r[0] != "other") rows.push_back({r[0], r[1], r[2]});
    return rows;
  }
};

}  // namespace chesttest
