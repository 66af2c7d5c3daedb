#pragma once
// The encryption password of a plan's storage: a local storage's password is
// kept in the plan's control folder ("localParams", readable by its owner
// only); any other storage is asked for it.

#include "basq/Buffer.h"
#include "strx/SecretFiles.h"
#include "strx/StorageInterfaces.h"

namespace strx {

// Behind a read-only wrapper, the wrapped storage counts. basq::CCastError
// when the storage is not local and does not offer its password.
void loadEncryptPasswordForStorage(basq::TCryptBuffer<char>& password, IReadOnlyBackupStorage* storage,
                                   SecretsFolder controlFolder);

}  // namespace strx
