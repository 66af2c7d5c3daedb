/*
 * Fetches the encryption password for a storage, either from the control folder, if the storage
 * says that it uses that one, or from the storage itself. A storage that offers neither way, or
 * gives a null password, ends in an error, and the caller's buffer is then not assigned.
 */
#include "strx/StoragePassword.h"

#include "basq/Error.h"

namespace strx {

void loadEncryptPasswordForStorage(basq::TCryptBuffer<char>& password, IReadOnlyBackupStorage* storage,
                                   SecretsFolder controlFolder) {
  if (!storage) throw basq::CInvalidArgError("loadEncryptPasswordForStorage", "no storage");
  auto* source = dynamic_cast<IEncryptPasswordSource*>(storage);
  if (source && source->usesControlFolderEncryptPassword()) {
    loadEncryptPasswordFromFileSystemLocation(password, controlFolder);
    return;
  }
  auto* provider = dynamic_cast<IChestEncryptPassword*>(storage);
  if (!provider) throw basq::CCastError("IReadOnlyBackupStorage", "IChestEncryptPassword");
  basq::P<basq::TCryptBuffer<char>> chestPassword = provider->getChestEncryptPassword();
  if (!chestPassword) throw basq::CError("The storage gave no encryption password.", basq::String(), -1);
  password = *chestPassword;
}

}  // namespace strx
