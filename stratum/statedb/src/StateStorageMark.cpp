/*
 * Decides whether a state database belongs to a given backup storage. The database carries a mark,
 * saved as a blob, with a run ID and the SHA-256 of that run's begin file, or the bytes of a begin
 * file whose run is still pending. judgeStateOfStorage() loads the mark and compares it with the
 * begin file downloaded from the storage. Where the mark does not settle it, the newest run ID in
 * the storage is compared with the highest one in the database.
 */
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
constexpr size_t kDigestSize = 32;
constexpr int64_t kDigestBytes = static_cast<int64_t>(kDigestSize);
// The judge opens the database as the run's bootstrapper does.
constexpr int64_t kNoBlockHashCache = 0;
constexpr int32_t kBusyTimeoutMillis = 10000;

P<TBuffer<unsigned char>> downloaded(IOperation& op) {
  op.waitFinished(-1);
  return basq::castTo<TBuffer<unsigned char>>(op.getResult());
}

// Returns -1 for a storage without runs, which beginFileIs() answers with false.
int64_t newestRunID(IReadOnlyBackupStorage* storage) {
  P<IOperation> op = storage->listLastRuns(-1, false, basq::CTime());
  op->waitFinished(-1);
  P<CRunList> runs = basq::castTo<CRunList>(op->getResult());
  // A result of another type must not pass for an empty list, as that would change the verdict.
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
  const TBuffer<unsigned char> none(kDigestSize);
  // Without a run or a full-size digest, 32 filler bytes are written, so that the fields behind
  // them keep their offsets.
  const TBuffer<unsigned char>& digest = runID >= 0 && beginFileDigest.getUsed() == kDigestSize ? beginFileDigest : none;
  out.writeUInt8(kVersion).writeInt64(runID).write(digest.getData(), kDigestBytes);
  out.writeInt32(static_cast<int32_t>(pendingBeginFile.getUsed()));
  out.write(pendingBeginFile.getData(), static_cast<int64_t>(pendingBeginFile.getUsed()));
  db.storeBlob(blobName(), &stream.getBuffer());
}

// Returns false only if no mark is stored; a blob that does not parse throws. A caller can thus
// tell a missing mark from a damaged one.
bool CStateStorageMark::loadFrom(CBackupStateDB& db) {
  P<TBuffer<unsigned char>> blob = db.loadBlob(blobName());
  if (!blob) return false;
  // The fixed part is 1 + 8 + 32 + 4 = 45 bytes, so a blob of 50 bytes must announce exactly 5
  // pending bytes.
  const size_t head = 1 + 8 + kDigestSize + 4;
  const auto invalid = [&] {
    return CStreamFormatError("The state's mark of its storage ('" + blobName() + "') does not load.",
                              CStreamFormatError::invalidContent);
  };
  if (blob->getUsed() < head || (*blob)[0] != kVersion) throw invalid();
  basq::CBufferStream stream(blob.get());
  basq::CDataInStream in(stream);
  in.readUInt8();
  runID = in.readInt64();
  beginFileDigest.resize(kDigestSize);
  in.read(beginFileDigest.getData(), kDigestBytes);
  // Without a run the stored digest bytes are filler and must not be taken for a digest.
  if (runID < 0) beginFileDigest.resize(0);
  const int32_t pending = in.readInt32();
  // Requires an exact fit, which refuses cut blobs as well as ones with extra bytes at the end.
  if (pending < 0 || static_cast<size_t>(pending) != blob->getUsed() - head) throw invalid();
  pendingBeginFile.resize(static_cast<size_t>(pending));
  if (pending > 0) in.read(pendingBeginFile.getData(), pending);
  return true;
}

namespace {

bool beginFileIs(IReadOnlyBackupStorage* storage, int64_t runID, const TBuffer<unsigned char>& digest) {
  if (runID < 0) return false;
  P<IOperation> op = storage->downloadBeginRunFile(runID, runTypeFull);
  P<TBuffer<unsigned char>> file = downloaded(*op);
  return file && CStateStorageMark::digestOf(*file) == digest;
}

}  // namespace

StateOfStorage judgeStateOfStorage(CBackupStateDB& db, IReadOnlyBackupStorage* storage) {
  CStateStorageMark mark;
  if (mark.loadFrom(db)) {
    // A mark with a run settles the question either way; the run numbers below are not consulted,
    // since a different storage could hold the same ones.
    if (mark.runID >= 0) return beginFileIs(storage, mark.runID, mark.beginFileDigest) ? StateOfStorage::belongs
                                                                                        : StateOfStorage::foreign;
    // The state's first run here was killed once its begin may have reached
    // the storage: the storage's newest run is that one, or none of it is.
    if (!mark.pendingBeginFile.isEmpty() &&
        beginFileIs(storage, newestRunID(storage), CStateStorageMark::digestOf(mark.pendingBeginFile)))
      return StateOfStorage::belongs;
  }
  // Reached without a mark, or when a mark without a run found no matching begin file. A database
  // with no item info describes nothing yet, so it is neither belonging nor foreign.
  if (!db.hasAnyItemInfo()) return StateOfStorage::none;
  return newestRunID(storage) == db.getHighestNodeLastBackupRunID() ? StateOfStorage::belongs
                                                                     : StateOfStorage::foreign;
}

StateOfStorage judgeStateOfPlan(const basq::String& controlFolder, IReadOnlyBackupStorage* storage) {
  const basq::TPathImpl<basq::CWindowsPathTraits> path = basq::TPathImpl<basq::CWindowsPathTraits>(controlFolder)
                                                         << basq::String("stateDB");
  // Checked before the database is opened, so a plan without a state file gets its answer without
  // one being opened.
  if (controlFolder.isEmpty() || !basq::fileExists(path)) return StateOfStorage::none;
  P<CBackupStateDB> db(new CBackupStateDB(path.toString(), kNoBlockHashCache, kBusyTimeoutMillis));
  return judgeStateOfStorage(*db, storage);
}

}  // namespace strx
