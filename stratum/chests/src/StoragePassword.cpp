#include "strx/StoragePassword.h"

#include "basq/Error.h"
#include "strx/AsyncLocalStorage.h"
#include "strx/BackupStorageProxyServer.h"
#include "strx/LocalStorage.h"
#include "strx/ReadOnlyStorage.h"

namespace strx {

void loadEncryptPasswordForStorage(basq::TCryptBuffer<char>& password, IReadOnlyBackupStorage* storage,
                                   SecretsFolder controlFolder) {
  if (!storage) throw basq::CInvalidArgError("loadEncryptPasswordForStorage", "no storage");
  if (auto* wrapper = dynamic_cast<CReadOnlyBackupStorageWrapper*>(storage)) storage = wrapper->getInnerStorage().get();
  if (dynamic_cast<CLocalStorage*>(storage) || dynamic_cast<CAsyncLocalStorage*>(storage)) {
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
