// The in-memory storage of the tests keeps the contract of every storage,
// so what the engine's readers and writers learn on it holds on the real
// ones.

#include <gtest/gtest.h>

#include "strxtest/MemoryStorage.h"
#include "strxtest/StorageContract.h"

TEST(MemoryStorageContract, KeepsTheStorageContract) {
  basq::P<strxtest::CMemoryBackupStorage> storage(new strxtest::CMemoryBackupStorage());
  strxtest::StorageUnderTest s;
  s.open = [&] { return strxtest::OpenedStorage::writable(storage.get()); };
  s.setLost = [&](bool lost) { storage->lost = lost; };
  strxtest::expectStorageContract(s);
}
