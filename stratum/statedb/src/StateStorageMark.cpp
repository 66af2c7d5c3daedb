#include "strx/StateStorageMark.h"

#include <algorithm>

#include "basq/Files.h"
#include "basq/Stream.h"
#include "reliq/DigestManager.h"
#include "strx/EngineErrors.h"
#include "strx/IOperation.h"
#include "strx/RunList.h"

namespace strx {

using basq::P;
using basq::TBuffer;

namespace {

constexpr uint8_t kVersion = 1;
constexpr int64_t kDigestSize = 32;
// The judge opens the database as the run's bootstrapper does.
constexpr int64_t kNoBlockHashCache = 0;
constexpr int32_t kBusyTimeoutMillis = 10000;

P<TBuffer<unsigned char>> downloaded(IOperation& op) {
  op.waitFinished(-1);
  return basq::castTo<TBuffer<unsigned char>>(op.getResult());
}

int64_t newestRunID(IReadOnlyBackupStorage* storage) {
  P<IOperation> op = storage->listLastRuns(-1, false, basq::CTime());
  op->waitFinished(-1);
  P<CRunList> runs = basq::castTo<CRunList>(op->getResult());
  if (!runs) throw basq::CCastError("none", "strx::CRunList");
  int64_t newest = -1;
  for (const P<CRunListEntry>& run : runs->getEntries()) newest = std::max(newest, run->getRunID());
  return newest;
}

}  // namespace

TBuffer<unsigned char> CStateStorageMark::digestOf(const TBuffer<unsigned char>& beginFile) {
  return reliq::CDigestManager::get().getType(u"sha256")->digestOf(beginFile.getData(), beginFile.getUsed());
}

void CStateStorageMark::storeIn(CBackupStateDB& db) const {
  basq::CBufferStream stream;
  basq::CDataOutStream out(stream);
  out.writeUInt8(kVersion).writeInt64(runID).write(beginFileDigest.getData(),
                                                   static_cast<int64_t>(beginFileDigest.getUsed()));
  db.storeBlob(blobName(), &stream.getBuffer());
}

bool CStateStorageMark::loadFrom(CBackupStateDB& db) {
  P<TBuffer<unsigned char>> blob = db.loadBlob(blobName());
  if (!blob) return false;
  if (blob->getUsed() != 1 + 8 + kDigestSize || (*blob)[0] != kVersion)
    throw CStreamFormatError("The state's mark of its storage ('" + blobName() + "') does not load.",
                             CStreamFormatError::invalidContent);
  basq::CBufferStream stream(blob.get());
  basq::CDataInStream in(stream);
  in.readUInt8();
  runID = in.readInt64();
  beginFileDigest.resize(kDigestSize);
  in.read(beginFileDigest.getData(), kDigestSize);
  return true;
}

StateOfStorage judgeStateOfStorage(CBackupStateDB& db, IReadOnlyBackupStorage* storage) {
  if (!db.hasAnyItemInfo()) return StateOfStorage::none;
  CStateStorageMark mark;
  if (!mark.loadFrom(db))
    return newestRunID(storage) == db.getHighestNodeLastBackupRunID() ? StateOfStorage::belongs
                                                                       : StateOfStorage::foreign;
  P<IOperation> op = storage->downloadBeginRunFile(mark.runID, runTypeFull);
  P<TBuffer<unsigned char>> file = downloaded(*op);
  return file && CStateStorageMark::digestOf(*file) == mark.beginFileDigest ? StateOfStorage::belongs
                                                                              : StateOfStorage::foreign;
}

StateOfStorage judgeStateOfPlan(const basq::String& controlFolder, IReadOnlyBackupStorage* storage) {
  const basq::TPathImpl<basq::CWindowsPathTraits> path = basq::TPathImpl<basq::CWindowsPathTraits>(controlFolder)
                                                         << basq::String("stateDB");
  if (controlFolder.isEmpty() || !basq::fileExists(path)) return StateOfStorage::none;
  P<CBackupStateDB> db(new CBackupStateDB(path.toString(), kNoBlockHashCache, kBusyTimeoutMillis));
  return judgeStateOfStorage(*db, storage);
}

}  // namespace strx
