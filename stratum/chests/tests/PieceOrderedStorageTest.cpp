#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reliq/CipherManager.h"
#include "strx/DataItemCreator.h"
#include "strx/PieceOrderedStorage.h"
#include "strxtest/DataItemTools.h"
#include "strxtest/MemoryStorage.h"

using basq::P;
using basq::String;
using namespace strx;

namespace {

P<CBackupParams> plainParams() {
  P<CBackupParams> p(new CBackupParams());
  p->setCipher(reliq::CCipherManager::get().getCipher("null").get());
  p->setIDCipher(reliq::CCipherManager::get().getCipher("null").get());
  p->setEncryptPassword(basq::TCryptBuffer<char>::fromString("pw"));
  p->setEncryptKeyIterations(1);
  return p;
}

// Announces the content as an item and, when the storage gives it a slot,
// feeds and finishes it, leaving its pieces to the workers' order.
bool storeWithoutWaiting(IBackupStorage* storage, CPieceWorkers* workers, const CBackupParams* p,
                         const std::string& content, const char* name) {
  const int64_t size = static_cast<int64_t>(content.size());
  P<CDataItemCreator> c(new CDataItemCreator(storage, CBackupPath(String(name)), u"", p->calcBlockSize(size),
                                             strxtest::fullDigestOf(*p, content), size, u"Zm9sZGVy-1", String(), p,
                                             workers));
  c->leaveCommitsToCaller();
  CDataItemCreator::InitResult init;
  while ((init = c->doInit()) == CDataItemCreator::initPending) {
  }
  if (init == CDataItemCreator::initItemExists) return false;
  strxtest::feedBlocks(*c, content, nullptr, p->getBlockDigestType().get());
  c->finish();
  return true;
}

}  // namespace

// A file stored again under its name in another folder while the first
// one's pieces are still in flight: the second announcement settles them
// first, so the storage finds the item and stores it once, as with one
// thread; the pieces of other files after them stay in flight, with a third
// copy too.
TEST(PieceOrderedStorage, AnItemAnnouncedAgainWhileItsPartsAreInFlightIsFound) {
  P<CBackupParams> p = plainParams();
  const std::string content = strxtest::randomContent(300000, 7), other = strxtest::randomContent(200000, 8);
  std::vector<std::string> names[2];
  int uploads[2] = {0, 0};
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    P<strxtest::CMemoryBackupStorage> memory(new strxtest::CMemoryBackupStorage());
    P<CPieceWorkers> workers(threads > 1 ? new CPieceWorkers(threads) : nullptr);
    P<IBackupStorage> storage = workers ? P<IBackupStorage>(new CPieceOrderedStorage(memory.get(), workers.get()))
                                        : P<IBackupStorage>(memory.get());
    EXPECT_TRUE(storeWithoutWaiting(storage.get(), workers.get(), p.get(), content, "C:\\a\\one.bin"));
    if (workers) {
      EXPECT_TRUE(workers->hasPending());
      EXPECT_EQ(memory->uploads, 0) << "nothing was left in flight";
    }
    // Other content goes on without waiting.
    EXPECT_TRUE(storeWithoutWaiting(storage.get(), workers.get(), p.get(), other, "C:\\a\\other.bin"));
    if (workers) {
      EXPECT_TRUE(workers->hasPending());
    }
    EXPECT_FALSE(storeWithoutWaiting(storage.get(), workers.get(), p.get(), content, "C:\\b\\one.bin"));
    // The storage answered that one from what it holds: a third copy needs no wait.
    EXPECT_FALSE(storeWithoutWaiting(storage.get(), workers.get(), p.get(), content, "C:\\c\\one.bin"));
    if (workers) {
      EXPECT_TRUE(workers->hasPending()) << "the other file's pieces were settled as well";
      workers->commitAll();
    }
    const int at = threads > 1;
    for (const auto& [name, file] : memory->files) names[at].push_back(name.toUTF8());
    uploads[at] = memory->uploads;
  }
  EXPECT_EQ(names[1], names[0]);
  EXPECT_EQ(uploads[1], uploads[0]);
  EXPECT_GE(uploads[0], 2);
}
