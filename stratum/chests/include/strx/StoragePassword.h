#pragma once
// The encryption password of a plan's storage: a local storage's password is
// kept in the plan's control folder ("localParams", readable by its owner
// only); any other storage is asked for it.

#include "basq/Buffer.h"
#include "strx/SecretFiles.h"
#include "strx/StorageInterfaces.h"

namespace strx {

// The storage says where its password is (IEncryptPasswordSource, a
// read-only wrapper as the storage it wraps); basq::CCastError when it keeps
// it in no control folder and does not hand out its chest's.
void loadEncryptPasswordForStorage(basq::TCryptBuffer<char>& password, IReadOnlyBackupStorage* storage,
                                   SecretsFolder controlFolder);

}  // namespace strx
