#include "strx/ReadOnlyStorage.h"

#include "strx/LocalStorage.h"

namespace strx {

namespace {

basq::P<IReadOnlyBackupStorage> openLocal(basq::IFileSystem* fileSystem, const basq::CURI& chestFolder,
                                          const basq::CURI& tempFolder, basq::IBase* owner) {
  basq::P<CLocalStorage> storage(new CLocalStorage(fileSystem, chestFolder, tempFolder, false,
                                                   basq::TPathImpl<basq::CWindowsPathTraits>(), owner));
  return storage.get();
}

}  // namespace

CReadOnlyLocalStorage::CReadOnlyLocalStorage(basq::IFileSystem* fileSystem, const basq::CURI& chestFolder,
                                             const basq::CURI& tempFolder, basq::IBase* owner)
    : CReadOnlyBackupStorageWrapper(openLocal(fileSystem, chestFolder, tempFolder, owner).get()) {}

}  // namespace strx
