/*
 * Copies one source volume into an image backup through a chain of threads: a reader fills the
 * first queue, an analyzer or differ passes grains to the second, a preparer to the third, and a
 * writer stores them. The constructor picks the VMDK or the grist chain, works out where the pass
 * starts and whether it updates a previous revision, and builds the stages without starting them.
 * Grain size and queues must be settled first, because each stage is handed them when it is made.
 * After that, start() runs the stages, waitFinished() is polled, getBytesProcessed() reports
 * progress and stop() ends them, at the latest from the destructor.
 */
#include "strx/VolumeBackuper.h"

#include <algorithm>

#include "basq/Error.h"
#include "basq/Log.h"
#include "diskform/VMDKDisk.h"
#include "strx/PieceWorkers.h"
#include "strx/VolumeBackupDestDataSink.h"
#include "strx/VolumeGrainHashes.h"
#include "strx/VolumePassStart.h"

namespace strx {

int32_t CVolumeBackuperTuning::threadsFor(int32_t asked) {
  return CPieceWorkers::threadsFor(asked, kMaxAutomaticThreads);
}

using basq::P;
using basq::String;
using basq::toString;

namespace {
// The memory budget that the default block and queue sizes derive from, a fixed figure of
// the image pipeline rather than a share of the machine's memory.
constexpr int64_t kPipelineMemory = 536870912;  // 512 MiB
// The VMDK sparse extent's grain: 128 sectors of 512 bytes.
constexpr int64_t kVMDKGrainSize = 65536;

String quoted(const basq::CURI& uri) { return "'" + uri.toString() + "'"; }
}  // namespace

// The result is the number of grains that travel together in one packet. A 65536-byte grain gives
// 536870912 / 3145728 = 170, rounded down.
int32_t CVolumeBackuper::getDefaultGrainCountPerBlock(BackupFormat format, int32_t grainSize) {
  if (format == backupFormatImageGrist) return 1;
  // The divisors 48 and 8 keep the queues and the reader's pool (queue size x 4 + 9 blocks)
  // within kPipelineMemory: 170 grains per VMDK block, a queue of 63 for hash-file grains.
  const int32_t n = int32_t(kPipelineMemory / (int64_t(grainSize) * 48));
  // Grains above roughly 10.6 MiB make the division yield 0, and a block must hold at least one
  // grain.
  return n < 1 ? 1 : n;
}

int32_t CVolumeBackuper::getDefaultQueueSize(BackupFormat format, int32_t grainSize) {
  // The pipeline's fixed bounds: 5 packets per queue for VMDK, 5 to 128 for hash-file grains.
  if (format != backupFormatImageGrist) return 5;
  // A 1 MiB grain gives 64 - 1 = 63. A 64 KiB grain gives 1023, which is cut to 128, and a 16 MiB
  // grain gives 3, which is raised to 5.
  const int64_t k = kPipelineMemory / (int64_t(grainSize) * 8) - 1;
  return k > 128 ? 128 : (k < 5 ? 5 : int32_t(k));
}

// Must run before any stage is built, since makeReader, makeVMDKPreparer and the writers take
// their queues, grain size or pool size from the members set here. For both counts -1 means "use
// the default", which depends on m_format; other values are taken as given. grainSize must be
// positive because the defaults divide by it.
void CVolumeBackuper::initGrainAndQueueStuff(int32_t grainSize, int32_t grainCountPerBlock, int32_t queueSize) {
  m_grainSize = grainSize;
  if (grainCountPerBlock == -1) grainCountPerBlock = getDefaultGrainCountPerBlock(m_format, grainSize);
  if (queueSize == -1) queueSize = getDefaultQueueSize(m_format, grainSize);
  m_grainCountPerBlock = grainCountPerBlock;
  m_queueSize = queueSize;
  m_queue1 = new CVolumeBackupPacketQueue(queueSize);
  m_queue2 = new CVolumeBackupPacketQueue(queueSize);
  m_queue3 = new CVolumeBackupPacketQueue(queueSize);
  // Three full queues take up 3 x queueSize packets, and the rest is left for those that the
  // stages hold in hand. A queue size of 5 gives 29, and 63 gives 261.
  m_maxRecyclePoolSize = queueSize * 4 + 9;
  basq::logInfo("Volume backuper parameters determined (grainSize: " + toString(grainSize) +
                ", grainCountPerBlock: " + toString(grainCountPerBlock) + ", queueSize: " + toString(queueSize) +
                ", maxRecyclePoolSize: " + toString(m_maxRecyclePoolSize) + ")");
}

// Opens the stream and analyzers of the source, then hands everything to the pipeline for the
// format. No stage runs yet, but a grist pass may already have stored its backup state by the time
// this returns.
CVolumeBackuper::CVolumeBackuper(BackupFormat format, IImageBackupSourceVolume* sourceVolume,
                                 basq::IFileSystem* fileSystem, CImageBackupRevisionInfo* revision,
                                 CImageBackupRevisionInfo* previousRevision, const String& password,
                                 basq::CSignal* unpause, int grainCountPerBlock, int queueSize, IPaceController* pace,
                                 const CTuning& tuning, basq::P<IRunHooks> hooks)
    : m_format(format), m_fileSystem(fileSystem), m_sourceVolume(sourceVolume), m_unpause(unpause), m_pace(pace),
      m_grainHashSize(CVolumeDataAnalyzer::getGrainHashSize()), m_finished(new basq::CSignal(false)) {
  // In the grist format a block is exactly one grain. The default of -1 passes because it resolves
  // to 1.
  if (format == backupFormatImageGrist && grainCountPerBlock != 1 && grainCountPerBlock != -1)
    throw basq::CInvalidArgError("CVolumeBackuper constructor", "grainCountPerBlock must be 1 for grist format",
                                 {{"grainCountPerBlock", toString(grainCountPerBlock)}});
  CPipelineSetup setup;
  setup.volumeInfo = revision->getVolumeInfo(sourceVolume->getID());
  setup.previousRevision = previousRevision;
  setup.password = password;
  setup.grainCountPerBlock = grainCountPerBlock;
  setup.queueSize = queueSize;
  setup.tuning = tuning;
  setup.stream = sourceVolume->createStream();
  setup.freeSpace = sourceVolume->tryCreateFreeSpaceAnalyzer();
  setup.badClusters = sourceVolume->tryCreateBadClusterAnalyzer();
  setup.length = setup.stream->getLength();
  setup.freeSpaceBytes = sourceVolume->tryGetVolumeFreeSpace();
  if (format == backupFormatImage || format == backupFormatImageVDKE) {
    initVMDKPipeline(setup);
  } else if (format == backupFormatImageGrist) {
    initGristPipeline(setup);
  } else {
    throw basq::CInvalidArgError("CVolumeBackuper constructor",
                                 "Invalid backup format: " + toString(static_cast<int>(format)));
  }
  // The reader gets its copy first, since the move on the next line leaves the local pointer unfit
  // for further use.
  if (m_reader) m_reader->setRunHooks(hooks);
  if (m_writer) m_writer->setRunHooks(std::move(hooks));
}

CVolumeBackuper::~CVolumeBackuper() {
  // An exception that left a destructor would end the process, so a failed stop is logged instead.
  // The stop has to happen here because running stages still use the queues and signals this
  // object holds.
  try {
    stop();
  } catch (const std::exception& e) {
    basq::logError(e, "Stopping the volume backup pipeline failed");
  }
}

void CVolumeBackuper::makeReader(const CPipelineSetup& setup) {
  m_reader = new CVolumeReader(setup.stream.get(), setup.freeSpace.get(), setup.badClusters.get(), m_queue1, m_unpause,
                               m_grainSize, m_grainCountPerBlock, m_maxRecyclePoolSize, m_pace);
}

// The previous revision's record of this volume when this pass updates
// it, which only a reverse incremental one is.
P<CImageBackupRevisionVolumeInfo> CVolumeBackuper::reverseIncrementalPrevious(const CPipelineSetup& setup) const {
  // Null means that there is nothing to update: no previous revision, no record of this volume in
  // it, or a record of another backup type. An incomplete record is logged but still returned, so
  // the pass goes on with it.
  if (!setup.previousRevision) return nullptr;
  P<CImageBackupRevisionVolumeInfo> previous = setup.previousRevision->findVolumeInfo(m_sourceVolume->getID());
  if (!previous || previous->getBackupType() != volumeBackupReverseIncremental) return nullptr;
  if (!previous->isComplete())
    basq::logError("CVolumeBackuper found an incomplete reverse incremental revision in '" +
                   previous->getVolumeBackupFolderURI().toString() + "'. Updating it anyway.");
  return previous;
}

// Makes one grain preparer per thread. Must run before the writer is built, because it may change
// which queue m_queue3 refers to. The grain size is passed in 512-byte sectors, so 65536 bytes
// become 128.
void CVolumeBackuper::makeVMDKPreparer(const CPipelineSetup& setup, bool compressed) {
  std::vector<P<IVolumeGrainPreparer>> grainPreparers;
  for (int32_t i = 0; i < CTuning::threadsFor(setup.tuning.preparerThreads); ++i)
    grainPreparers.emplace_back(
        new CVolumeGrainPreparer_VMDK(m_grainSize / 512, compressed, setup.tuning.compressionLevel));
  m_preparer = new CVolumeDataPreparer(m_queue2, m_queue3, grainPreparers, m_unpause, m_grainSize);
  // When there is no work for this stage it is dropped and both names refer to one queue, so the
  // writer takes its packets straight from the analyzer. Without the second assignment the writer
  // would wait on a queue that nobody fills.
  if (!m_preparer->doesAnything()) {
    m_preparer = nullptr;
    m_queue3 = m_queue2;
  }
}

// The current revision's disk must be a full backup. A previous reverse incremental revision is a
// child disk on top of it, and a pass that updates it works on both. The order matters: grain size
// from the disk, then the stored hashes, then the plan, then the stages that suit the plan.
void CVolumeBackuper::initVMDKPipeline(const CPipelineSetup& setup) {
  const basq::CURI folder = setup.volumeInfo->getVolumeBackupFolderURI();
  if (setup.volumeInfo->getBackupType() != volumeBackupFull)
    throw basq::CError("Internal error. Latest revision of volume backup is not a full backup (folder: '" +
                       folder.toString() + "')");
  // Parents of the disks must stay inside the backup folder.
  const basq::CURI backupFolder = folder.getParent().getParent().toNormalized();
  const P<CImageBackupRevisionVolumeInfo> previous = reverseIncrementalPrevious(setup);
  const bool updatePrevious = previous != nullptr;
  const String diskName = CImageBackupRevisionVolumeInfo::getDiskFileName(m_format);
  const basq::CURI disk = (folder << diskName).toNormalized();
  const basq::CURI hashFile = folder << CImageBackupRevisionVolumeInfo::getGrainHashFileName();
  bool compressed = false;
  {
    // Opened for reading just to learn the compression and the grain size. The inner scope gives
    // up this reference before a sink is made for the same disk.
    P<diskform::CVMDKDisk> d = new diskform::CVMDKDisk(m_fileSystem, disk, basq::IIOStream::accessRead, setup.password,
                                                       -1, nullptr, nullptr, backupFolder);
    compressed = d->getCompressed();
    initGrainAndQueueStuff(int32_t(d->getGrainSizeBytes()), setup.grainCountPerBlock, setup.queueSize);
  }
  P<CVolumeGrainHashReader_SingleFile> hashReader =
      new CVolumeGrainHashReader_SingleFile(m_fileSystem, hashFile, m_grainHashSize);
  // Counted before the hash writer is created on the same file, so the number reflects what
  // earlier passes left behind, whatever the writer does when it opens.
  const int64_t storedHashes = hashReader->getHashCount();
  const int64_t volumeSize = m_sourceVolume->getVolumeSize();
  // The number of hashes is rounded up so that a partial last grain gets one too: 100000 bytes
  // with 65536-byte grains need 2.
  P<CVolumeGrainHashWriter_SingleFile> hashWriter = new CVolumeGrainHashWriter_SingleFile(
      m_fileSystem, hashFile, (volumeSize + m_grainSize - 1) / m_grainSize, m_grainHashSize, true);
  makeVMDKPreparer(setup, compressed);
  basq::CURI prevDisk, parent;
  if (updatePrevious) {
    // Provisional, as the plan below sets the type again and may choose a full pass if the
    // previous disk turns out not to be a child of the current one.
    m_passType = PassTypeReverseIncremental;
    basq::logInfo("Starting new pass of reverse incremental VMDK backup to " + quoted(disk) + ".");
    prevDisk = (previous->getVolumeBackupFolderURI() << diskName).toNormalized();
    P<diskform::CVMDKDisk> d = new diskform::CVMDKDisk(m_fileSystem, prevDisk, basq::IIOStream::accessRead,
                                                       setup.password, -1, nullptr, nullptr, backupFolder);
    // Both this and the current disk's URI are normalized, because the plan rests on their being
    // equal and two spellings of one path must not look like a broken chain.
    parent = d->getParentDiskMainURI().toNormalized();
  }
  // The third value is the number of bytes that the stored hashes cover: 1000 hashes of 65536-byte
  // grains stand for 65536000 bytes. Set against the stream length, it shows how far an earlier
  // initial pass came.
  const CVMDKPassPlan plan = planVMDKPass({updatePrevious, parent == disk, storedHashes * m_grainSize, setup.length});
  m_passType = plan.type;
  if (plan.type == PassTypeReverseIncremental) {
    m_diskURIForSpaceInfo = prevDisk;
    makeReader(setup);
    m_analyzer = new CVolumeDataAnalyzerAndDiffer(m_queue1, m_queue2, m_unpause, m_grainSize, hashReader,
                                                  CTuning::threadsFor(setup.tuning.analyzerThreads));
    // This sink is given the previous disk as well as the current one. The full passes below pass
    // an empty URI in its place.
    P<CVolumeBackupDestDataSink_VMDK> sink = new CVolumeBackupDestDataSink_VMDK(
        m_fileSystem, disk, hashWriter, m_grainSize, setup.password, prevDisk, backupFolder);
    m_writer = new CVolumeBackupWriter_ReverseIncremental(m_queue3, m_unpause, m_finished, sink, m_pace);
    return;
  }
  if (plan.previousNotChild)
    basq::logError("CORRUPTION detected: image backup previous revision is reverse incremental but does not have the "
                   "current revision as its parent. Simply doing a full backup without updating the previous "
                   "revision (prevRevDiskPath: " +
                   prevDisk.toString() + ", currDiskPath: " + disk.toString() +
                   ", parent of prevRevDisk: " + parent.toString() + ").");
  m_diskURIForSpaceInfo = disk;
  P<CVolumeBackupDestDataSink_VMDK> sink = new CVolumeBackupDestDataSink_VMDK(
      m_fileSystem, disk, hashWriter, m_grainSize, setup.password, basq::CURI(), backupFolder);
  if (plan.type == PassTypeFullInitial) {
    // A resumed pass reads only from resumeAt onwards, so the part before it is not compared with
    // the volume as it is now. That is why another pass is requested. The seek comes before
    // makeReader, so the reader is handed a stream that already stands at the right place.
    if (plan.resumeAt > 0) {
      basq::logInfo("Resuming initial pass of full VMDK backup to " + quoted(disk) + " (" + toString(plan.resumeAt) +
                    " bytes initialized)");
      setup.stream->seek(plan.resumeAt);
      m_needAnotherPass = true;
    } else {
      basq::logInfo("Starting initial pass of full VMDK backup to " + quoted(disk) + ".");
    }
    makeReader(setup);
    // The initial pass uses the plain analyzer, which gets no hash reader and so compares nothing
    // with stored hashes. The other passes use the differ.
    m_analyzer = new CVolumeDataAnalyzer(m_queue1, m_queue2, m_unpause, m_grainSize,
                                         CTuning::threadsFor(setup.tuning.analyzerThreads));
    m_writer = new CVolumeBackupWriter_Full_InitialPass(m_queue3, m_unpause, m_finished, sink, volumeSize, m_pace);
  } else {
    // The initial pass counts as done in full, so progress continues from there: 10 GiB into the
    // second pass of a 100 GiB volume is reported as 110 GiB, in line with the doubled total from
    // calcBytesToProcess. A negative free space figure means unknown and adds nothing.
    m_progressOffset = setup.length;
    m_freeProgressOffset = setup.freeSpaceBytes < 0 ? 0 : setup.freeSpaceBytes;
    basq::logInfo("Starting secondary pass of full VMDK backup to " + quoted(disk) + ".");
    makeReader(setup);
    m_analyzer = new CVolumeDataAnalyzerAndDiffer(m_queue1, m_queue2, m_unpause, m_grainSize, hashReader,
                                                  CTuning::threadsFor(setup.tuning.analyzerThreads));
    m_writer = new CVolumeBackupWriter_Full_SecondaryPass(m_queue3, m_unpause, m_finished, sink, m_pace);
  }
}

// Finds the volume's folder below "base" by volume ID, so a volume already recorded there keeps
// its folder even if its friendly name has changed since. Otherwise it returns the path that a new
// folder would get, without creating it. The optional exists flag tells the two cases apart.
basq::CURI CVolumeBackuper::getGristBaseFolder(basq::IFileSystem* fileSystem, const basq::CURI& backupFolder,
                                               IImageBackupSourceVolume* sourceVolume, bool* exists) {
  const basq::CURI base = backupFolder.toNormalized() << "base";
  if (exists) *exists = false;
  if (fileSystem->folderExists(base)) {
    P<CImageBackupRevisionInfo> info = CImageBackupRevisionInfo::fromFolder(
        fileSystem, base, CImageBackupRevisionInfo::kWithVolumeInfos, CImageBackupRevisionInfo::kNoTimeFromName,
        CImageBackupRevisionInfo::kReadNow);
    if (P<CImageBackupRevisionVolumeInfo> volume = info->findVolumeInfo(sourceVolume->getID())) {
      if (exists) *exists = true;
      return volume->getVolumeBackupFolderURI();
    }
  }
  return CImageBackupRevisionInfo::makeVolumeFolderURIForCreation(base, sourceVolume->getFriendlyNameForPathComponent(),
                                                                  sourceVolume->getID());
}

// Carries out the plan made from the stored state and the present shadow copy: logs the case, sets
// up the progress figures, stores the changed state and returns the stream position to start from.
// A changed shadow copy ID matters because the data before the resume position was read from
// another copy.
int64_t CVolumeBackuper::startGristPass(CVolumeBackupState& state, const CPipelineSetup& setup) {
  const String s0 = state.getShadowCopyID();
  const String s = m_sourceVolume->getShadowCopyID();
  const String id = m_sourceVolume->getID();
  const CGristPassStart plan = planGristPassStart(
      {state.getResumePosition(), state.getNeedAnotherPass(), s0, s, setup.length});
  switch (plan.kind) {
    case CGristPassStart::passAgain:
      basq::logInfo("Previous grist volume backup pass has finished, but another pass is necessary (volumeID: " + id +
                    ", needAnotherPass: " + (state.getNeedAnotherPass() ? "true" : "false") +
                    ", shadowCopyID: '" + s + "', oldShadowCopyID: '" + s0 + "'). Starting at position 0.");
      break;
    case CGristPassStart::alreadyDone:
      basq::logInfo("Grist volume backup was already finished in previous session and shadow copy is still the "
                    "same - not backing up again (volumeID: " + id + ").");
      break;
    case CGristPassStart::resumeOnNewCopy:
      basq::logWarning("Grist volume backup resumes with new shadow copy ID ('" + s + "' instead of old '" + s0 +
                       "'). Scheduling second pass.");
      break;
    case CGristPassStart::resume:
    case CGristPassStart::startOnNewCopy: break;
  }
  // After a finished first pass, the whole volume is added to the reported position. With the half
  // factor, position 40 GiB is reported as 20 GiB, which leaves the upper half of the scale for
  // the second pass.
  if (plan.progress == CGristPassStart::progressAfterFirst) {
    m_progressOffset = setup.length;
    m_freeProgressOffset = setup.freeSpaceBytes < 0 ? 0 : setup.freeSpaceBytes;
  } else if (plan.progress == CGristPassStart::progressHalf) {
    m_progressFactor = 0.5;
  }
  // Flag and position are changed only if the plan carries a value for them. The shadow copy ID is
  // stored along with them, because the next session compares it with its own to decide whether it
  // can simply resume.
  if (plan.store) {
    if (plan.needAnotherPass) state.setNeedAnotherPass(*plan.needAnotherPass);
    if (plan.resumePosition) state.setResumePosition(*plan.resumePosition);
    state.setShadowCopyID(s);
    state.store();
  }
  return plan.start;
}

// Builds the grist chain on the shared base folder, not on the revision's own volume folder, which
// appears here just to find the base and in the log.
void CVolumeBackuper::initGristPipeline(const CPipelineSetup& setup) {
  const basq::CURI volumeFolder = setup.volumeInfo->getVolumeBackupFolderURI();
  const basq::CURI base =
      getGristBaseFolder(m_fileSystem, volumeFolder.getParent().getParent().toNormalized(), m_sourceVolume);
  CGristDiskHashHeader header;
  header.load(m_fileSystem, base);
  int32_t gristSize;
  {
    P<grist::CGristDisk> disk =
        new grist::CGristDisk(m_fileSystem, base, setup.password, basq::IIOStream::accessRead, 10);
    gristSize = disk->getGristSize();
    // Checked before the size is used, since the default queue size and the hash position below
    // both divide by it.
    if (gristSize < 1)
      throw basq::CError("Invalid grist size encountered in grist disk.", String(), -1,
                         {{"volumeFolderURI", base.toString()}, {"gristSize", toString(gristSize)}});
    initGrainAndQueueStuff(gristSize, setup.grainCountPerBlock, setup.queueSize);
    // The header named a digest we know (it was loaded); a volume its
    // hash file names cannot cover is refused before anything is read.
    header.checkGrainCount(disk->getGrainCount(), base);
    P<CVolumeBackupState> state = new CVolumeBackupState(m_fileSystem, base);
    P<CGristHashAccessor> accessor = new CGristHashAccessor(m_fileSystem, base, header, state);
    P<CVolumeGrainHashReader_Grist> hashReader = new CVolumeGrainHashReader_Grist(accessor);
    std::vector<P<IVolumeGrainPreparer>> grainPreparers;
    // All grain preparers are handed this same object, so any state it keeps is shared between
    // them.
    P<grist::CGristDataPreparer> dataPreparer = disk->createDataPreparer();
    for (int32_t i = 0; i < CTuning::threadsFor(setup.tuning.preparerThreads); ++i)
      grainPreparers.emplace_back(new CVolumeGrainPreparer_Grist(dataPreparer));

    // Stream and stored hashes must both begin at this position. With 1 MiB grains, a start of
    // 10485760 means seeking the stream to that byte and the hash reader to hash 10.
    const int64_t start = startGristPass(*state, setup);
    // Read back only now, because startGristPass may just have changed the flag.
    m_needAnotherPass = state->getNeedAnotherPass();
    m_preparer = new CVolumeDataPreparer(m_queue2, m_queue3, grainPreparers, m_unpause, m_grainSize);
    const bool update = setup.previousRevision != nullptr;
    m_passType = update ? PassTypeReverseIncremental : PassTypeFullUnknown;
    const String word = update ? "reverse incremental" : "full";
    if (start != 0) {
      basq::logInfo("Resuming " + word + " grist backup pass to " + quoted(base) + " at (" + toString(start) +
                    ")  with final volume folder " + quoted(volumeFolder));
      setup.stream->seek(start);
    } else {
      basq::logInfo("Starting " + word + " grist backup pass to " + quoted(base) + " with final volume folder " +
                    quoted(volumeFolder));
    }
    // The differ compares each grain with the stored hash of the same grain:
    // a resumed pass starts its hashes where its stream starts.
    hashReader->seekToHash(start / m_grainSize);
    m_streamStart = start;
    makeReader(setup);
    // Differ and writer are also kept under their concrete types, since getBytesProcessed needs
    // figures from them that the general stage members are not used for. A set m_gristWriter also
    // tells that method which way to calculate.
    m_differ = new CVolumeDataAnalyzerAndDiffer(m_queue1, m_queue2, m_unpause, m_grainSize, hashReader);
    m_analyzer = m_differ;
    m_gristWriter = new CVolumeBackupWriter_Grist(m_queue3, m_unpause, m_finished, m_fileSystem, base, m_grainSize,
                                                  setup.password, state, accessor, m_pace);
    m_writer = m_gristWriter;
  }
}

// Lists the stages in the order the data flows. The preparer may be absent, as a VMDK pass drops
// it when it has nothing to do. The pointers are borrowed from the members.
std::vector<basq::CThread*> CVolumeBackuper::stages() const {
  std::vector<basq::CThread*> out;
  if (m_reader) out.push_back(m_reader);
  if (m_analyzer) out.push_back(m_analyzer);
  if (m_preparer) out.push_back(m_preparer);
  if (m_writer) out.push_back(m_writer);
  return out;
}

// Starts from the end of the chain, so each consumer is running before the stage that feeds it. If
// one of the starts throws, stop() still ends the earlier ones, because it asks each stage whether
// it has started.
void CVolumeBackuper::start() {
  m_started = true;
  m_writer->start();
  if (m_preparer) m_preparer->start();
  m_analyzer->start();
  m_reader->start();
}

// Works in rounds over all stages rather than finishing them one by one, since a stage may be
// blocked on a queue shared with its neighbour. The stop request goes out first, so a thread woken
// by the queue interrupt already finds it. Joining comes last, and stages that never started are
// left out.
void CVolumeBackuper::stop() {
  const auto all = stages();
  for (auto* t : all) t->signalStop();
  for (const auto& q : {m_queue1, m_queue2, m_queue3})
    if (q) q->interrupt();
  for (auto* t : all)
    if (t->hasStarted()) t->stop(false);
  for (auto* t : all)
    if (t->hasStarted()) t->join(false);
}

// Returns true once m_finished is set, which is handed to no stage but the writer. After a timeout
// it joins the stages that have ended, which does not block. A reader that is through with its
// input is also such a stage, so the same thread may be joined again on later calls.
bool CVolumeBackuper::waitFinished(int32_t timeoutMillis) {
  if (m_finished->wait(int64_t(timeoutMillis))) return true;
  for (auto* t : stages())
    if (t->hasStarted() && !t->isAlive()) t->join(true);
  return false;
}

// A VMDK pass reports the reader's position. A grist pass reports the writer's position plus the
// grains the differ has counted as skipped, and must then estimate how much of that was free
// space, because the reader is ahead and only it knows the free bytes. The pass offset is added
// before the factor is applied.
int64_t CVolumeBackuper::getBytesProcessed(int64_t* freeBytes) {
  int64_t free = 0;
  const int64_t position = m_reader->getCurrPosition(&free);
  if (m_gristWriter) {
    const int64_t x = m_gristWriter->getApproximatePosition() +
                      int64_t(m_grainSize) * m_differ->getThrownAwayStreakSkippedPackageStreakGrainCount();
    // The reader's share of free bytes is applied to x. The guard avoids dividing by zero before
    // anything is read.
    const double rho = position > 0 ? double(free) / double(position) : 0.0;
    const int64_t e = int64_t(double(x) * rho);
    const int64_t f = std::max(e, m_freeEstimate);
    // Keeps free and used from falling while x grows, with their sum equal to x. From zero, x =
    // 100 and a share of 0.25 give 25 free and 75 used. If x = 120 and a share of 0.5 follow, 60
    // free would push used down to 60, so used stays at 75 and free becomes 45.
    if (x - f >= m_usedEstimate) {
      m_freeEstimate = f;
      m_usedEstimate = x - f;
    } else {
      m_freeEstimate = x - m_usedEstimate;
    }
    if (freeBytes) *freeBytes = int64_t(double(m_freeEstimate + m_freeProgressOffset) * m_progressFactor);
    return int64_t(double(x + m_progressOffset) * m_progressFactor);
  }
  if (freeBytes) *freeBytes = int64_t(double(free + m_freeProgressOffset) * m_progressFactor);
  return int64_t(double(position + m_progressOffset) * m_progressFactor);
}

CBadSectorInfo CVolumeBackuper::getBadSectorInfo() const { return m_reader->getBadSectorInfo(); }

void CVolumeBackuper::setErrorFaker(IBackupErrorFaker* faker) { m_writer->setErrorFaker(faker); }

// Works out the totals from the files on disk, without building a pipeline. bytesToProcess covers
// all the passes expected, so it can be twice the volume size, and bytesAlreadyProcessed is the
// part that earlier sessions have done.
void CVolumeBackuper::calcBytesToProcess(basq::IFileSystem* fileSystem, BackupFormat format,
                                         CImageBackupRevisionVolumeInfo* volumeInfo,
                                         CImageBackupRevisionVolumeInfo* previousVolumeInfo,
                                         CImageBackupRevisionVolumeInfo* baseVolumeInfo, int64_t volumeSize,
                                         int64_t& bytesToProcess, int64_t& bytesAlreadyProcessed) {
  bytesToProcess = 0;
  bytesAlreadyProcessed = 0;
  if (format != backupFormatImage && format != backupFormatImageVDKE && format != backupFormatImageGrist)
    throw basq::CInvalidArgError("CVolumeBackuper::calcBytesToProcess",
                                 "Invalid format value: " + toString(static_cast<int>(format)));
  // Without a record of this volume there is nothing to resume, so one pass over the volume is
  // expected.
  if (!volumeInfo) {
    bytesToProcess = volumeSize;
    return;
  }
  if (format == backupFormatImageGrist) {
    bytesToProcess = volumeSize;
    if (!baseVolumeInfo) return;
    P<CVolumeBackupState> state = new CVolumeBackupState(fileSystem, baseVolumeInfo->getVolumeBackupFolderURI());
    const int64_t r = state->getResumePosition();
    if (r != 0) {
      // A finished, negative or too large position counts as the whole volume. With 100 GiB, a
      // position of 30 GiB and another pass needed, the result is 200 GiB to process and 30 GiB
      // done.
      bytesAlreadyProcessed = (r == CVolumeBackupState::kResumePositionFinished || r < 0 || r >= volumeSize)
                                  ? volumeSize
                                  : r;
      if (state->getNeedAnotherPass()) bytesToProcess += volumeSize;
    }
    return;
  }
  // Updating a reverse incremental revision is a single pass from the beginning, so nothing counts
  // as done.
  if ((previousVolumeInfo && previousVolumeInfo->getBackupType() == volumeBackupReverseIncremental) ||
      volumeInfo->getBackupType() != volumeBackupFull) {
    bytesToProcess = volumeSize;
    return;
  }
  const basq::CURI hashFile =
      volumeInfo->getVolumeBackupFolderURI() << CImageBackupRevisionVolumeInfo::getGrainHashFileName();
  int64_t size = 0;
  if (fileSystem->fileExists(hashFile)) size = fileSystem->getFileInfo(hashFile, true)->getSize();
  // Whole hashes in the file show how far the first pass came, and a partial one at the end is
  // dropped by the division. The disk is not opened here, so the grain size is taken to be
  // kVMDKGrainSize: 1600 hashes mean 100 MiB.
  const int64_t k = size / CVolumeDataAnalyzer::getGrainHashSize();
  const int64_t done = k >= 1 ? k * kVMDKGrainSize : 0;
  // Any stored hash means a second pass, as a resumed initial pass asks for one and a completed
  // one is followed by one. The cap is needed because the last grain can reach past the end: 2
  // hashes cover 131072 bytes of a 100000-byte volume.
  bytesToProcess = volumeSize + (done > 0 ? volumeSize : 0);
  bytesAlreadyProcessed = std::min(done, volumeSize);
}

}  // namespace strx
