/*
 * Opens a chest folder for reading and puts the storage behind a wrapper that passes password
 * questions on to it. The copies of the index are settled before the storage is opened on the
 * folder, and overlapping part reads are switched on before a caller gets hold of it.
 */
#include "strx/ReadOnlyStorage.h"

#include "basq/Error.h"
#include "strx/IndexCopies.h"
#include "strx/LocalStorage.h"

namespace strx {

namespace {

basq::P<IReadOnlyBackupStorage> openLocal(basq::IFileSystem* fileSystem, const basq::CURI& chestFolder,
                                          const basq::CURI& tempFolder, basq::IBase* owner) {
  // Of several copies of the index, the one the stored files vouch for.
  settleIndexCopies(fileSystem, chestFolder, tempFolder, IndexCopiesUse::reading);
  basq::P<CLocalStorage> storage(new CLocalStorage(fileSystem, chestFolder, tempFolder, false,
                                                   basq::TPathImpl<basq::CWindowsPathTraits>(), owner));
  // Nothing changes the files under a reader: its downloads of part files may
  // overlap.
  storage->setDeferredPartReads(true);
  return storage.get();
}

}  // namespace

// A wrapped storage that lacks the interface counts as a no here, while getChestEncryptPassword()
// throws CCastError in the same case, since it has no password to return.
bool CReadOnlyBackupStorageWrapper::usesControlFolderEncryptPassword() {
  auto* source = dynamic_cast<IEncryptPasswordSource*>(m_inner.get());
  return source && source->usesControlFolderEncryptPassword();
}

basq::P<basq::TCryptBuffer<char>> CReadOnlyBackupStorageWrapper::getChestEncryptPassword() {
  auto* provider = dynamic_cast<IChestEncryptPassword*>(m_inner.get());
  if (!provider) throw basq::CCastError("IReadOnlyBackupStorage", "IChestEncryptPassword");
  return provider->getChestEncryptPassword();
}

// The pointer that openLocal() returns lives only until the base constructor ends, so the base
// must hold a reference of its own by then.
CReadOnlyLocalStorage::CReadOnlyLocalStorage(basq::IFileSystem* fileSystem, const basq::CURI& chestFolder,
                                             const basq::CURI& tempFolder, basq::IBase* owner)
    : CReadOnlyBackupStorageWrapper(openLocal(fileSystem, chestFolder, tempFolder, owner).get()) {}

}  // namespace strx
