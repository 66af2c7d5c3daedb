// Every stored record's load, from the bytes a storage or a state file
// gives back. The first byte picks the record; a new record adds one line
// to the table.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "../FuzzSupport.h"
#include "../StorageSession.h"
#include "basq/FileStream.h"
#include "basq/FileSystem.h"
#include "basq/FileSystemLogin.h"
#include "basq/LocalFileSystem.h"
#include "basq/Thread.h"
#include "basq/URISelector.h"
#include "reliq/CipherManager.h"
#include "reliq/DigestManager.h"
#include "reliq/Digests.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/AccountStatus.h"
#include "strx/BackgroundBackupWorkEstimator.h"
#include "strx/BackupDataInfo.h"
#include "strx/BackupFileSystem.h"
#include "strx/BackupItem.h"
#include "strx/BackupRunBaseFoldersOrVolumeRoots.h"
#include "strx/BackupRunManager.h"
#include "strx/BackupStateDBRebuilder.h"
#include "strx/BackupStatistics.h"
#include "strx/BackupStatus.h"
#include "strx/BackupStorageProperties.h"
#include "strx/BackupStorageTraits.h"
#include "strx/BackupTimeTracker.h"
#include "strx/BackupUserCommands.h"
#include "strx/BackupVerifierOp.h"
#include "strx/BeginRunFile.h"
#include "strx/DataBasedFileID.h"
#include "strx/DataBatch.h"
#include "strx/DataItemBlockHashes.h"
#include "strx/DataItemHeader.h"
#include "strx/DiffDataAnalyzer.h"
#include "strx/Differ.h"
#include "strx/DirectZaravoZedxyClientChannel.h"
#include "strx/FileCopyBackupDirector.h"
#include "strx/FileCopyFolderBackuper.h"
#include "strx/FileCopyStorage.h"
#include "strx/FileHasher.h"
#include "strx/FileSet.h"
#include "strx/FileSystemFilterDescription.h"
#include "strx/FileSystemIteratorFilterWorker.h"
#include "strx/FolderBackupManager.h"
#include "strx/FolderBasedFileDesc.h"
#include "strx/FolderContentsPacker.h"
#include "strx/FolderDiff.h"
#include "strx/FolderIndexCreator.h"
#include "strx/FolderIndexData.h"
#include "strx/FolderIndexFile.h"
#include "strx/FolderIndexMetaInfo.h"
#include "strx/FolderItem.h"
#include "strx/GarbageCollector.h"
#include "strx/ImageBackupPreparer.h"
#include "strx/LazyInitFileSystemProxy.h"
#include "strx/LegacyNetLogins.h"
#include "strx/LegacyRunInfo.h"
#include "strx/LegacyStateFiles.h"
#include "strx/LocalStorage.h"
#include "strx/LocalStorageDB.h"
#include "strx/NodeIDManager.h"
#include "strx/PasswordCheckInfo.h"
#include "strx/PostponedStorageOps.h"
#include "strx/RollingCheckSum.h"
#include "strx/RunInfoBase.h"
#include "strx/RunList.h"
#include "strx/Schedule.h"
#include "strx/VolumeIDManager.h"

namespace {

using Load = std::function<void(basq::CDataInStream&)>;
using Store = std::function<void(basq::CDataOutStream&)>;

// One stored record: how it is read, and how our writer writes one (for
// the seeds; none where the writer lives elsewhere).
struct Entry {
  // The table entries fill these fields by position, so the order name, load, seed, envelope,
  // envelopeAt has to stay. The name also ends up in the seed's name, as in "ours-md5-state", and
  // in the message about a seed without an envelope.
  const char* name;
  // Runs inside strxfuzz::tolerate for a fuzzer input. It has to build its own objects or use the
  // shared ones behind the static getters below, since one process calls it for many inputs.
  Load load;
  // An empty function makes StrxFuzzSeeds skip the entry. The entry still takes its place in the
  // table, so the selectors of later entries do not move when a seed is added or dropped.
  Store seed;
  // When true, the input must pass fewIterations before load runs, and a seed of this entry must
  // pass it too or seed writing aborts.
  bool envelope = false;
  // Must equal the size of the plain bytes that the record's reader takes before its envelope: 13
  // for a data batch file, kFolderIndexHeadSize for folder index files, 0 for the run files. With
  // a wrong offset the iteration check would look at unrelated bytes.
  size_t envelopeAt = 0;  // bytes before the envelope (a plain header)
};

// Like the envelope harness, this one leaves key iteration counts above a
// small figure to the unit tests.
bool fewIterations(const Entry& entry, const uint8_t* data, size_t size) {
  // The size test must come first because size_t is unsigned: with size 5 and envelopeAt 9 the
  // subtraction would wrap to a huge length. An input shorter than its plain header therefore
  // gives false and is skipped.
  return size >= entry.envelopeAt &&
         strxfuzz::envelopeHasFewIterations(data + entry.envelopeAt, size - entry.envelopeAt);
}

// For types with a default constructor, load(in) and a const store(out). The lambda keeps its own
// copy of sample, which has to live as long as the table. Pass a filled sample where a default
// object would give a seed with little in it, as the folder-contents entry does.
template <class T>
Entry record(const char* name, T sample = T()) {
  // A new T for each call, so nothing read from one input is left for the next. The envelope
  // fields keep their defaults, which means that such a record is loaded without an iteration
  // check.
  return {name, [](basq::CDataInStream& in) { T().load(in); },
          [sample](basq::CDataOutStream& out) { sample.store(out); }};
}

// Shared by the readers of enveloped files and built on first use. Its password must stay the one
// plainParams sets, because readFolderIndexPart opens with this cache the parts that were written
// with those parameters.
reliq::CPasswordKeyCache& keyCache() {
  static reliq::CPasswordKeyCache cache(basq::TCryptBuffer<char>::fromString("fuzz password"));
  return cache;
}

// For readers whose load takes the stream and a key cache. The entry has no seed but is marked as
// enveloped, so its inputs go through the iteration check at envelopeAt before a Reader is made.
template <class Reader>
Entry runFile(const char* name, size_t envelopeAt = 0) {
  return {name, [](basq::CDataInStream& in) { Reader().load(in, &keyCache()); }, nullptr, true, envelopeAt};
}

// A folder index file's envelope follows its plain header (a version byte
// and two entry counts).
constexpr size_t kFolderIndexHeadSize = 1 + 4 + 4;

// The local storage's records and the format files it keeps.
std::vector<Entry> storageEntries() {
  return {
      {"postponed-op", [](basq::CDataInStream& in) { strx::CPostponedStorageOp::load(in); },
       [](basq::CDataOutStream& out) {
         // The seed holds one concrete kind of operation, while the load goes through
         // CPostponedStorageOp::load, which has to find the kind from the stored bytes.
         strx::CPostponedDataItemHeadUpload(5, u"E", u"A", u"rev-1", u"B", "head", 4).store(out);
       }},
      {"password-check-info", [](basq::CDataInStream& in) { strx::CPasswordCheckInfo info(&in); },
       [](basq::CDataOutStream& out) {
         strx::CPasswordCheckInfo(u"pw", strx::CPasswordCheckInfo::kLegacyIterations).store(out);
       }},
      record<strx::CDataBatchHeader>("data-batch-header"),
      {"data-batch-file",
       [](basq::CDataInStream& in) {
         // After load the entries are walked with next() until it returns false. The loop body
         // stays empty because the parsing inside next() is what gets exercised.
         strx::CDataBatchReader reader;
         reader.load(in, &keyCache());
         while (reader.next()) {
         }
       },
       nullptr, true, 13},
      record<strx::CBeginRunInfo>("begin-run-info"),
      runFile<strx::CBeginRunFileReader>("begin-run-file"),
      {"data-item-header", [](basq::CDataInStream& in) { strx::CDataItemHeader().load(in, true); },
       [](basq::CDataOutStream& out) {
         // A base item and one part of 100 bytes give the header some optional content. The load
         // passes true; the entry after this one reads the shorter form with false and has no
         // seed.
         strx::CDataItemHeader h;
         h.setBaseDataItemID(u"base");
         h.getPartPayloadSizes().add(100);
         h.store(out);
       }},
      {"data-item-header-short", [](basq::CDataInStream& in) { strx::CDataItemHeader().load(in, false); }, nullptr},
      {"paged-entry-enum-state",
       [](basq::CDataInStream& in) { strx::CLocalStorageDB::CPagedEntryEnum::createFromStoredData(in); },
       [](basq::CDataOutStream& out) { strx::CLocalStorageDB::CPagedEntryEnum(nullptr, u"R-", u"R-1").storeState(out); }},
      // Folder index files and the block hashes of a data item.
      record<strx::CFolderIndexHeader>("folder-index-header"),
      runFile<strx::CFolderIndexReader>("folder-index-file", kFolderIndexHeadSize),
      {"data-item-block-hashes",
       [](basq::CDataInStream& in) {
         // The hashes keep their digest type: a counted one.
         basq::P<reliq::IDigestType> md5 = new reliq::CDigestType_MD5;
         strx::CDataItemBlockHashes(md5.get()).load(in);
       },
       nullptr},
  };
}

// Covers a digest's saved state in the middle of a message. One template serves the four digest
// types in the table, and a further type needs a createDigest() whose result has update, loadState
// and storeState.
template <class DigestType>
Entry digestState(const char* name) {
  return {name, [](basq::CDataInStream& in) { DigestType().createDigest()->loadState(in); },
          [](basq::CDataOutStream& out) {
            // The three bytes fed in are less than the 64-byte block of MD5 and SHA-256, so the
            // stored state has a partly filled block as well as the running values.
            basq::P<reliq::IDigest> d = DigestType().createDigest();
            d->update("abc", 3);
            d->storeState(out);
          }};
}

// The delta engine's states: a sink that takes everything, a source file
// whose streams are fixed bytes, and states stored part way.
class CDiscardingSink : public basq::CBase, public virtual strx::IDiffDataSink {
 public:
  // The differ reports its results here and they are dropped; a load is judged by whether the walk
  // ends, not by the differences found.
  void blockDiffed(int64_t, int64_t, const unsigned char*, int32_t, const unsigned char*, int32_t,
                   const strx::CBackupDataBlockInfo*, const strx::CBackupDataInfo*) override {}
  // Agrees with the 512 used by fuzzAnalyzer, fuzzParams and fuzzOldData. Change them together, or
  // the differ would be asked for blocks of another size than the old data has.
  int32_t getPreferredBlockSize() const override { return 512; }
  void finish() override {}
};

// Static, so that the pointer from data() stays valid for callers. The diff-analyzer seed reads
// 700 bytes from it, which sets a lower bound on the length.
const std::string& sampleBytes() {
  static const std::string bytes(1000, 'q');
  return bytes;
}

// Builds a new stream for each call, so two readers never share a read position. The content is
// fixed, which lets a state stored by a seed be resumed later over the same bytes.
basq::P<basq::CBufferStream> fuzzNewData() {
  basq::P<basq::CBufferStream> s(new basq::CBufferStream());
  // Writes the first byte of i in memory, on a little-endian machine i modulo 256. The pattern
  // repeats every 256 bytes, so the five full blocks of 512 are identical, and 3000 - 5 * 512 =
  // 440 bytes remain as a tail.
  for (int i = 0; i < 3000; ++i) s->write(&i, 1);
  // Writing leaves the position at the end; without the rewind a reader would find no data.
  s->seek(0);
  return s;
}

// The file hasher's source. Whatever path or state it is asked for, it answers with the same two
// streams of fuzzNewData bytes, so a run depends on the loaded state and not on files of the
// machine.
class CFixedFileSystem : public basq::CBase, public virtual strx::IBackupFileSystem {
  class CManager : public basq::CBase, public virtual strx::IFileStreamManager {
   public:
    const basq::TArray<basq::String>& getStreamIDs() const override { return m_ids; }
    basq::P<basq::IInStream> openStream(const basq::String&) override { return fuzzNewData(); }
    // Writes nothing, and createStreamManagerWithState below reads nothing. The two must stay
    // matched: a byte written here and not read there would shift the rest of the hasher's state.
    void storeState(basq::CDataOutStream&) const override {}

   private:
    // Two ids, so the hasher has to move from one stream to the next instead of ending after the
    // first.
    basq::TArray<basq::String> m_ids{basq::String(), basq::String(u"winmeta")};
  };

 public:
  bool waitInitialized(int) override { return true; }
  basq::P<strx::IFileStreamManager> createStreamManager(const strx::CBackupPath&, bool,
                                                        basq::IFileInfoBase::Type) override {
    return basq::P<strx::IFileStreamManager>(new CManager());
  }
  basq::P<strx::IFileStreamManager> createStreamManagerWithState(basq::CDataInStream&) override {
    return basq::P<strx::IFileStreamManager>(new CManager());
  }
  // This file system has no ids to offer: the volume id here and both ids in tryGetFileIDs are -1
  // for whatever path is asked. File info and the iterator are null, so it can only serve code
  // that works through stream managers.
  int64_t tryGetTemporaryVolumeID(const strx::CBackupPath&, bool) override { return -1; }
  void tryGetFileIDs(const strx::CBackupPath&, bool, int64_t& v, int64_t& f) override { v = f = -1; }
  basq::P<strx::IBackupFileInfo> getFileInfo(const strx::CBackupPath&, bool) override { return nullptr; }
  basq::P<strx::IBackupFileSystemIterator> createIterator() override { return nullptr; }
};

// Block size 512, with one digest type for the blocks and a wider one that adds Adler-32. A loaded
// state must be given the same size and types it was stored with, which is why the seed and the
// load both come through here. The callers leave next null.
basq::P<strx::CDiffDataAnalyzer> fuzzAnalyzer(strx::IDiffDataSink* next = nullptr) {
  return basq::P<strx::CDiffDataAnalyzer>(new strx::CDiffDataAnalyzer(
      512, reliq::CDigestManager::get().getType("md4-sha1"), reliq::CDigestManager::get().getType("md4-sha1-adler32"),
      next));
}

// The file hasher's parameters, for the seed as well as for the load, so that both work with
// blocks of 512.
basq::P<strx::CBackupParams> fuzzParams() {
  basq::P<strx::CBackupParams> p(new strx::CBackupParams());
  p->setDefaultBlockSize(512);
  return p;
}

// Old data of 4 blocks of 512 and a tail, from the bytes fuzzNewData gives.
basq::P<strx::CBackupDataInfo> fuzzOldData() {
  // Since old and new data start with the same bytes, the differ finds blocks that match. As the
  // bytes repeat every 256, the four full old blocks are equal and share one checksum, which gives
  // the block map several entries under one key.
  basq::P<basq::CBufferStream> s = fuzzNewData();
  basq::P<strx::CDiffDataAnalyzer> a = fuzzAnalyzer();
  // 2100 = 4 * 512 + 52, so there is a tail of 52 bytes. The size must stay below the 3000 bytes
  // that fuzzNewData gives and must not be a multiple of 512, or the tail case is lost.
  unsigned char buf[2100];
  s->read(buf, sizeof buf);
  a->blockDiffed(0, sizeof buf, buf, sizeof buf, nullptr, 0, nullptr, nullptr);
  // The hashes are read after finish(), because the last 52 bytes do not fill a block and have to
  // be closed first.
  a->finish();
  basq::P<strx::CBackupDataInfo> info(new strx::CBackupDataInfo());
  info->setBlockSize(512);
  // Must name the block digest type that fuzzAnalyzer uses, as the digests copied below come from
  // that analyzer.
  info->setBlockDigestTypeID(u"md4-sha1");
  info->setRollingCheckSumTypeID(u"rsync");
  for (int32_t i = 0; i < a->getBlockHashes()->getBlockCount(); ++i) {
    uint32_t sum;
    const unsigned char* digest;
    a->getBlockHashes()->getBlock(i, sum, digest);
    strx::CBackupDataBlockInfo b;
    b.setRollingCheckSum(sum);
    // 36 bytes are an MD4 digest of 16 followed by a SHA-1 digest of 20. Another block digest type
    // in fuzzAnalyzer needs another length here.
    b.getDigestData().assign(digest, 36);
    b.setStart(int64_t(i) * 512);
    // For i = 3 the rest is 2100 - 1536 = 564 and the size is capped at 512; for i = 4 the rest is
    // 2100 - 2048 = 52, which is the tail's size.
    b.setSize(std::min<int64_t>(512, int64_t(sizeof buf) - int64_t(i) * 512));
    // Full blocks are found by their checksum and go into the map. The short last one is kept
    // apart as the tail fragment, since it cannot match a window of 512 bytes.
    if (b.getSize() == 512)
      info->getFullSizeBlockMap().add(sum, b);
    else
      info->setTailFragmentBlockInfo(new strx::CBackupDataBlockInfo(b));
  }
  return info;
}

// The garbage collectors' states name storage enumerations: they load
// against an empty local storage in the private folder.
basq::P<strx::CLocalStorage> gcStorage() {
  // The lambda runs once, on first use, and the storage then stays for the life of the process.
  // The collectors, the rebuilder and RunDriverWorld share it, so something that one input leaves
  // in it is there for the next.
  static basq::P<strx::CLocalStorage> storage = [] {
    basq::P<basq::IFileSystem> fs(new basq::CFileSystem());
    const basq::CURI base(basq::fromHostPath(strxfuzz::privateFolder() + "/gc-storage"), false);
    const basq::CURI temp(basq::fromHostPath(strxfuzz::privateFolder()), false);
    return basq::P<strx::CLocalStorage>(new strx::CLocalStorage(fs, base, temp, false, {}, nullptr));
  }();
  return storage;
}

// A counted cache for the collectors and the rebuilder, which are handed a P instead of the plain
// pointer that keyCache() serves. The static reference keeps it alive between inputs.
basq::P<reliq::CPasswordKeyCache> gcKeys() {
  static basq::P<reliq::CPasswordKeyCache> keys(
      new reliq::CPasswordKeyCache(basq::TCryptBuffer<char>::fromString("fuzz password")));
  return keys;
}

// A new provider for each call, over the one shared storage, so the run status that a collector
// sees belongs to the storage it works on.
basq::P<strx::IBackupRunStatusProvider> gcRuns() {
  return new strx::CBackupStorageRunStatusProvider(gcStorage());
}

// The rebuilder writes what a loaded state holds into a database of its own.
basq::P<strx::CBackupStateDB> rebuiltStateDB() {
  // Opened once and kept open; the rebuilders of later inputs write into the same database.
  static basq::P<strx::CBackupStateDB> db(
      new strx::CBackupStateDB(basq::String(strxfuzz::privateFolder() + "/stateDB"), 1 << 20, 1000));
  return db;
}

// Hints that are never due; a cursor's state is one time.
class CNoHints : public basq::CBase, public virtual strx::IFolderGCHintManager {
  class CCursor : public basq::CBase, public virtual strx::IFolderGCHintCursor {
   public:
    // With no hint to give, the path and finishCurrent have nothing to report, and a hint-based
    // collector comes to its end without visiting a folder.
    bool next() override { return false; }
    basq::String getFolderPath() override { return basq::String(); }
    void finishCurrent() override {}
    // One 64-bit value, which createCursor(in) reads back and ignores. Writer and reader must take
    // the same number of bytes, because the cursor's state lies inside the collector's state and
    // what follows would otherwise be misread.
    void storeState(basq::CDataOutStream& out) override { out.writeInt64(0); }
  };

 public:
  void addHint(const basq::String&, const basq::CTime&, bool) override {}
  basq::P<strx::IFolderGCHintCursor> createCursor(basq::CDataInStream& in) override {
    in.readInt64();
    return new CCursor();
  }
  basq::P<strx::IFolderGCHintCursor> createCursor(const basq::CTime&) override { return new CCursor(); }
};

// The background work estimator's state (a stored one that is not finished
// walks again; releasing it stops the walk).
// The image preparer's "preparerState" (the record read from the stream).
Entry imagePreparerStateEntry() {
  return {"image-preparer-state",
          [](basq::CDataInStream& in) {
            // Starts from an empty path; what the record holds comes from load.
            strx::CImageBackupPreparerState state{strx::CImageBackupPreparerState::WindowsPath()};
            state.load(in);
          },
          [](basq::CDataOutStream& out) {
            // Written by hand, field by field. The 2 must agree with the number of key and value
            // pairs that the loop writes after it, so a third volume in the list needs a 3 here.
            out.writeInt32(1);
            out.writeString(u"{5c3e}");
            out.writeInt32(2);
            for (const char* key : {"\\\\?\\Volume{a}\\", "\\\\?\\Volume{b}\\"}) {
              out.writeString(basq::String(key));
              out.writeString(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7");
            }
          }};
}

// The direct proxy channel's queue, kept with a run's checkpoint, loaded and
// delivered to a proxy server over a fresh local storage, as a resumed run
// delivers it. A request that keeps failing becomes the channel's blocking
// error after its tries, so every input ends.
Entry directChannelStateEntry() {
  // The load does more than parse: it starts deliveries on the channel's worker and waits for
  // them, so the input ends when the queue is empty or blocked. The seed is built from the
  // requests of a recorded session and therefore holds requests that a server can carry out.
  return {"direct-channel-state",
          [](basq::CDataInStream& in) {
            // Must be declared before the channel and the Stop guard. Locals go in reverse order,
            // so the worker is stopped first, then the channel is let go, and the storage under
            // the proxy server goes last. Being fresh for each input, it does not carry deliveries
            // over to the next.
            strxfuzz::CFreshLocalStorage storage("channel-storage");
            basq::P<strx::CDirectZaravoZedxyClientChannel> channel(
                new strx::CDirectZaravoZedxyClientChannel(new strx::CBackupStorageProxyServer(storage.get(), 3), 10));
            // Its owner stops its worker before letting it go, also when a delivery failed.
            struct Stop {
              strx::CDirectZaravoZedxyClientChannel* channel;
              ~Stop() { channel->stop(true); }
            } stop{channel.get()};
            // Set before loadState so that the tries after a failed request follow each other at
            // once. With pauses between them, an input with a failing request could use up the
            // wait below.
            channel->setRetryBackOffMillis(0);
            // May throw on malformed bytes; the Stop guard is already in place at this point and
            // stops the worker on that way out too.
            channel->loadState(in);
            if (!channel->waitDecoupledDone(20000)) {
              std::fprintf(stderr, "the channel neither delivered its queue nor met a blocking error in 20 s\n");
              std::abort();
            }
          },
          [](basq::CDataOutStream& out) {
            // A recorded session's decoupled requests, with a sync point after the second.
            strxfuzz::recordSession([&](const strxfuzz::CRecordingChannel& recorded) {
              // Layout: a byte, the number of queue elements, then the elements, each led by a
              // bool that is true for a request and false for a sync point.
              const std::vector<std::string>& queued = recorded.decoupled;
              out.writeUInt8(1);
              // The count includes the sync point, which the loop writes after the second request.
              // Three requests give 4 elements: request, request, sync point, request. A single
              // request gives 1, as the loop then never reaches i = 1 and no sync point is
              // written.
              out.writeInt32(static_cast<int32_t>(queued.size()) + (queued.size() > 1 ? 1 : 0));
              for (size_t i = 0; i < queued.size(); ++i) {
                out.writeBool(true);
                // The request's bytes go in as recorded, with no length in front, so the reader
                // has to find their end from the request itself.
                out.write(queued[i].data(), static_cast<int64_t>(queued[i].size()));
                out.writeString(basq::String());
                if (i != 1) continue;
                out.writeBool(false);
                out.writeString(u"checkpoint-2");
              }
            });
          }};
}

// A file-copy run's director and its folders' states, kept with the run's
// checkpoint in the control folder: loaded as a resumed run loads them,
// the folders' over a file-copy storage of this process.
struct FileCopyRun {
  basq::P<basq::CSignal> unpause = new basq::CSignal(true);
  basq::P<strx::CInterruptManager> interrupts = new strx::CInterruptManager();
  basq::P<strx::CFileCopyStorage> storage;
  basq::P<strx::IBackupFileSystem> source{new strx::CBackupFileSystem(nullptr, nullptr)};
  const strx::CBackupPath folder{u"|:p|/srv/a"};
  FileCopyRun() {
    basq::IFileSystem* local = basq::CFileSystem::getDefault().get();
    const basq::CURI base(basq::fromHostPath(strxfuzz::privateFolder() + "/file-copy-storage"), false);
    // Prepares the folder on disk before the storage object is made over it. Both calls must get
    // the same base and format constant.
    strx::CFileCopyStorage::ensureStorageFolderInitialized(local, base, strx::backupFormatFileCopy, false, false);
    storage = new strx::CFileCopyStorage(local, base, basq::CURI(basq::fromHostPath(strxfuzz::privateFolder()), false),
                                         strx::backupFormatFileCopy, false, basq::String(), nullptr);
  }
  // Ties the destination to the source folder by deriving it from the same path. The state goes to
  // the constructor, so loading happens there; a caller that wants just the load can drop the
  // result, as the file-copy-folder-state entry does.
  basq::P<strx::CFileCopyFolderBackuper> folderBackuper(strx::CFileCopyBackupDirector& director,
                                                        basq::CDataInStream* state) {
    return new strx::CFileCopyFolderBackuper(storage.get(), storage->getDestPath(folder), source.get(), folder,
                                             strx::CFolderContents(), nullptr, basq::CTimeSpan::fromSeconds(60),
                                             interrupts.get(), nullptr, &director, state);
  }
};

// Made on first use and shared by later inputs, because setting up the storage folder for each
// input would be slow. The directors and folder backupers are made anew for each input.
FileCopyRun& fileCopyRun() {
  static FileCopyRun run;
  return run;
}

// As a folder backuper writes its state, with finished files and folders
// and a sub-folder's state.
basq::TBuffer<unsigned char> fileCopyFolderState() {
  // The sub-folder's state goes into a buffer of its own first, because its length has to be
  // written in front of it in the parent's state.
  basq::CBufferStream sub;
  {
    basq::CDataOutStream out(sub);
    out.writeString(u"folder").writeInt32(1);
    strx::CBackupStatistics().store(out);
    out.writeInt32(1).writeInt64(0).writeInt64(0).writeBool(false).writeInt64(0);
  }
  basq::CBufferStream folder;
  basq::CDataOutStream out(folder);
  out.writeString(u"folder").writeInt32(1);
  strx::CBackupStatistics().store(out);
  // The 2 counts the finished file names after it. In the two lines below, the 1 before "b" and
  // the 1 before "c" count entries in the same way, so a name added to a list needs its count
  // raised.
  out.writeInt32(1).writeInt64(2).writeString(u"x.txt").writeString(u"y.txt");
  out.writeInt64(1).writeString(u"b").writeBool(false);
  // The length must be exactly that of the bytes written next; both come from the sub buffer. The
  // nested state of "c" has the same head as this one, but its lists are empty, which ends the
  // nesting.
  out.writeInt64(1).writeString(u"c").writeInt32(static_cast<int32_t>(sub.getBuffer().getUsed()));
  out.write(sub.getBuffer().getData(), static_cast<int64_t>(sub.getBuffer().getUsed()));
  // Returned by value, since the stream that owns the buffer ends with this function.
  return folder.getBuffer();
}

std::vector<Entry> fileCopyRunEntries() {
  return {
      {"file-copy-director-state",
       [](basq::CDataInStream& in) {
         FileCopyRun& run = fileCopyRun();
         // Given &in, the director reads its state while it is constructed. No folder is backed up
         // afterwards; the object is released at the end of the call.
         strx::CFileCopyBackupDirector director(run.unpause.get(), run.interrupts.get(), 10, &in);
       },
       [](basq::CDataOutStream& out) {
         // As the director writes it, with a finished folder and a folder's state.
         out.writeInt32(1).writeInt64(4096);
         strx::CBackupStatistics().store(out);
         out.writeInt64(1).writeString(u"|:p|/srv/done");
         const basq::TBuffer<unsigned char> folder = fileCopyFolderState();
         // The path is the one FileCopyRun uses for its folder. The folder's state follows with
         // its length in front, so the seed nests three levels: the director, /srv/a, and its
         // sub-folder c.
         out.writeInt64(1).writeString(u"|:p|/srv/a").writeInt32(static_cast<int32_t>(folder.getUsed()));
         out.write(folder.getData(), static_cast<int64_t>(folder.getUsed()));
       }},
      {"file-copy-folder-state",
       [](basq::CDataInStream& in) {
         FileCopyRun& run = fileCopyRun();
         // Here the director starts without a state (nullptr), and the input goes to the folder
         // backuper alone. This reaches the folder format without a valid director state around
         // it.
         basq::P<strx::CFileCopyBackupDirector> director(
             new strx::CFileCopyBackupDirector(run.unpause.get(), run.interrupts.get(), 10, nullptr));
         run.folderBackuper(*director, &in);
       },
       [](basq::CDataOutStream& out) {
         const basq::TBuffer<unsigned char> folder = fileCopyFolderState();
         out.write(folder.getData(), static_cast<int64_t>(folder.getUsed()));
       }},
  };
}

// A file's stream manager as a checkpoint holds it, read back and asked for
// its streams.
Entry fileStreamManagerStateEntry() {
  return {"file-stream-manager-state",
          [](basq::CDataInStream& in) {
            basq::P<strx::CBackupFileSystem> fs(new strx::CBackupFileSystem(nullptr, nullptr));
            // Asking for the stream ids makes the manager use the path and flags it has just read,
            // and so goes one step further than the load.
            fs->createStreamManagerWithState(in)->getStreamIDs();
          },
          [](basq::CDataOutStream& out) {
            strx::CFileStreamManager(strx::CBackupPath(u"C:\\data\\a.txt"), false, nullptr, nullptr, true).storeState(out);
          }};
}

Entry workEstimatorEntry() {
  // Gives a new file system for each call. The lambdas below take it by copy, as they outlive this
  // function.
  auto fileSystem = [] {
    return basq::P<strx::IBackupFileSystem>(new strx::CBackupFileSystem(nullptr, nullptr));
  };
  return {"work-estimator-state",
          [fileSystem](basq::CDataInStream& in) {
            // Built straight from the stored state; the estimator is released at the end of the
            // call, whether or not its walk has come to an end.
            basq::P<strx::CBackgroundBackupWorkEstimator> e(
                new strx::CBackgroundBackupWorkEstimator(fileSystem().get(), in, 0, nullptr));
          },
          [fileSystem](basq::CDataOutStream& out) {
            std::vector<basq::P<strx::IFileSet>> v{basq::P<strx::IFileSet>(new strx::CFileSet(
                strx::CBackupPathSet(basq::String(u"C:\\nothing-here")), u"*", strx::CFileSet::Recursive,
                strx::CFileSet::FoldersTransparent, strx::CFileSet::CaseInsensitive))};
            basq::P<basq::ITEnum<basq::P<strx::IFileSet>>> sets(new basq::TEnum<basq::P<strx::IFileSet>>(v));
            basq::P<strx::CBackgroundBackupWorkEstimator> e(
                new strx::CBackgroundBackupWorkEstimator(sets.get(), fileSystem().get(), 0, nullptr));
            while (!e->isFinished()) basq::CThread::sleep(1);
            // Stored after the loop above has seen the walk finish, so the seed holds a finished
            // state with final sums and does not vary with the timing of the worker.
            e->storeState(out);
          }};
}

// Loaded collectors also take a few steps over the empty storage.
template <class Collector>
void runSome(Collector& c) {
  // The limit of 16 ends an input whose loaded state never reports that it is finished.
  // isFinished() is asked first, so a collector that was stored as finished is not worked again.
  for (int i = 0; i < 16 && !c.isFinished(); ++i) c.work();
}

// The states of a run's source walk and of its file-system proxies.
std::vector<Entry> sourceEntries() {
  // Makes the file sets and their enumerator anew for each call, so the seeds do not share one.
  // The seed lambdas capture it by copy because they are run after this function has returned.
  auto sampleSets = [] {
    std::vector<basq::P<strx::IFileSet>> v{basq::P<strx::IFileSet>(
        new strx::CFileSet(strx::CBackupPathSet(basq::String(u"C:\\data")), u"*.txt", strx::CFileSet::Recursive,
                           strx::CFileSet::FoldersTransparent, strx::CFileSet::CaseInsensitive))};
    return basq::P<basq::ITEnum<basq::P<strx::IFileSet>>>(new basq::TEnum<basq::P<strx::IFileSet>>(v));
  };
  return {
      {"filter-description", [](basq::CDataInStream& in) { strx::CFileSystemFilterDescription d(in); },
       [sampleSets](basq::CDataOutStream& out) { strx::CFileSystemFilterDescription(sampleSets()).store(out); }},
      {"filter-worker-state",
       [](basq::CDataInStream& in) { strx::CFileSystemIteratorFilterWorker(nullptr, nullptr, in); },
       [sampleSets](basq::CDataOutStream& out) {
         strx::CFileSystemIteratorFilterWorker(nullptr, nullptr, sampleSets()).storeState(out);
       }},
      {"folder-contents-packer-state",
       [](basq::CDataInStream& in) { strx::CThreadedFolderContentsPacker::loadWalk(nullptr, nullptr, in, true); },
       [sampleSets](basq::CDataOutStream& out) {
         // The walk's state goes into its own buffer because its length precedes it in the
         // packer's format: one byte, a 32-bit length, then that many bytes of walk.
         basq::CBufferStream walk;
         basq::CDataOutStream walkOut(walk);
         strx::CFileSystemIteratorFilterWorker(nullptr, nullptr, sampleSets()).storeState(walkOut);
         out.writeUInt8(1).writeInt32(int32_t(walk.getBuffer().getUsed()));
         out.write(walk.getBuffer().getData(), int64_t(walk.getBuffer().getUsed()));
       }},
      {"lazy-proxy-stream-manager-state",
       [](basq::CDataInStream& in) {
         basq::P<strx::CLazyInitFileSystemProxy> proxy(
             new strx::CLazyInitFileSystemProxy(new strx::CBackupFileSystem(nullptr, nullptr)));
         // Goes through the proxy rather than the wrapped file system. The seed's state likewise
         // comes from a manager that a proxy made, so both sides agree on the layout.
         proxy->createStreamManagerWithState(in);
       },
       [](basq::CDataOutStream& out) {
         basq::P<strx::CLazyInitFileSystemProxy> proxy(
             new strx::CLazyInitFileSystemProxy(new strx::CBackupFileSystem(nullptr, nullptr)));
         proxy->createStreamManager(strx::CBackupPath(u"C:\\data\\a.txt"), false, basq::IFileInfoBase::typeUnknown)
             ->storeState(out);
       }},
  };
}

// Parameters without a secret, for the writers whose state is read back.
const strx::CBackupParams* plainParams() {
  // Returns a plain pointer into a static object, valid until the process ends, so writers may
  // keep it while they work. The password matches that of keyCache().
  static basq::P<strx::CBackupParams> params = [] {
    basq::P<strx::CBackupParams> p(new strx::CBackupParams());
    p->setCipher(reliq::CCipherManager::get().getCipher("null").get());
    p->setEncryptPassword(basq::TCryptBuffer<char>::fromString("fuzz password"));
    // One iteration keeps key derivation cheap and the written envelopes below the limit of
    // fewIterations. With a count above that limit StrxFuzzSeeds would abort on the folder index
    // parts.
    p->setEncryptKeyIterations(1);
    return p;
  }();
  return params.get();
}

// The static reference keeps the type alive, so the plain pointers that callers take with get()
// remain valid after the returned handle is gone.
basq::PC<reliq::IDigestType> blockDigestType() {
  static basq::P<reliq::IDigestType> type(new reliq::CDigestType_MD4_SHA1());
  return type;
}

// Three entries of different kinds: a file with two data streams, a symbolic link that is also a
// known hard link, and a deleted name. They are added in name order, a.txt, b, c; for parts that
// break this order see rewrittenFolderIndexPartEntry.
void addSampleEntries(strx::CFolderIndexWriter& w) {
  strx::CFolderIndexMetaInfo file;
  file.setType(basq::IFileInfoBase::typeFile);
  file.setSize(12);
  file.setFlags(strx::CFolderIndexMetaInfo::flagWindowsInfo | strx::CFolderIndexMetaInfo::flagUnixInfo);
  // The first stream lies in a container of its own and the second, winmeta, in a data batch. The
  // batch form also needs the digest ids and the full digest, so the two take different paths
  // through the writer and the reader.
  strx::CFolderIndexData data[2];
  data[0].setContainerID("D-item");
  data[1].setID("winmeta");
  data[1].setContainerType(strx::DataBatchContainer);
  data[1].setContainerID("P-1a-B-0");
  data[1].setBlockDigestID_Batch(static_cast<strx::DigestID>(7));
  data[1].setFullDigestID_Batch(static_cast<strx::DigestID>(8));
  data[1].getFullDigestData_Batch().setUsed(20);
  w.addEntry(u"a.txt", true, 4, file, data, 2);
  strx::CFolderIndexMetaInfo link;
  link.setType(basq::IFileInfoBase::typeSymLink);
  link.setSymLinkType(basq::IFileInfoBase::symLinkFile);
  link.setSymLinkTargetPath(u"C:\\target");
  w.addEntryWithKnownHardLink(u"b", false, 4, link, nullptr, 0, strx::CBackupPath(u"C:\\a.txt"));
  w.markAsDeleted(u"c");
}

// Three blocks with the checksums 0, 77 and 154 and the same digest. The digest is passed without
// a length, so the array must be at least as long as the block digest type's 36 bytes; 64 is
// enough.
strx::CDataItemBlockHashes sampleBlockHashes() {
  strx::CDataItemBlockHashes h(blockDigestType().get());
  unsigned char digest[64] = {1, 2, 3};
  for (uint32_t i = 0; i < 3; ++i) h.addBlock(i * 77, digest);
  return h;
}

// The time is fixed instead of taken from the clock, so the seeds made from it are the same on
// each run.
strx::CFolderContents sampleContents() {
  strx::CFolderContents c;
  c.getItems().emplace(basq::IFileInfoBase::typeFile, basq::String("report.txt"), 1234, basq::CTime::fromMicros(1700000000000000));
  return c;
}

// Loads a part and then visits its entries and the data of each entry. next() decides when the
// walk ends, and getCurrDataCount() bounds the inner index, so a count taken from the input is
// never exceeded by the caller.
void readFolderIndexPart(basq::CDataInStream& in) {
  strx::CFolderIndexReader r;
  r.load(in, &keyCache());
  for (int n = 0; r.next(); ++n)
    for (int32_t i = 0; i < r.getCurrDataCount(); ++i) r.getCurrData(i);
}

// Parts as a rewrite leaves them: entries out of name order, one name twice.
Entry rewrittenFolderIndexPartEntry(const char* name, std::vector<const char16_t*> names) {
  // names is captured by value because the seed runs after this function has returned. Its
  // pointers must refer to strings that live as long as the table; the callers pass literals.
  return {name, readFolderIndexPart, [names](basq::CDataOutStream& out) {
            strx::CFolderIndexWriter w(plainParams());
            strx::CFolderIndexMetaInfo file;
            file.setType(basq::IFileInfoBase::typeFile);
            strx::CFolderIndexData data;
            data.setContainerType(strx::DataBatchContainer);
            data.setContainerID("P-1a-B-0");
            data.setBlockDigestID_Batch(static_cast<strx::DigestID>(1));
            data.setFullDigestID_Batch(static_cast<strx::DigestID>(3));
            data.getFullDigestData_Batch().setUsed(20);
            for (const char16_t* n : names) {
              // Moves the offset on by one for each entry, so that two entries with the same name
              // still point to different places in the batch.
              data.setBatchOffset(data.getBatchOffset() + 1);
              w.addEntry(n, true, 4, file, &data, 1);
            }
            w.store(out);
          },
          true, kFolderIndexHeadSize};
}

// Folder index parts, the writers' and creator's states, block hashes and
// the old run manager state; after the others, so that their seeds keep
// their selectors.
std::vector<Entry> dataFormatEntries() {
  return {
      {"folder-index-part", readFolderIndexPart,
       [](basq::CDataOutStream& out) {
         strx::CFolderIndexWriter w(plainParams());
         addSampleEntries(w);
         w.store(out);
       },
       true, kFolderIndexHeadSize},
      {"folder-index-writer-state", [](basq::CDataInStream& in) { strx::CFolderIndexWriter(plainParams(), in); },
       [](basq::CDataOutStream& out) {
         // storeState saves a writer that is still collecting entries, in contrast to store in the
         // entry before, which writes a complete part with its envelope. The load must therefore
         // go to the constructor that resumes a writer, with the same parameters.
         strx::CFolderIndexWriter w(plainParams());
         addSampleEntries(w);
         w.storeState(out);
       }},
      {"folder-index-creator-state",
       [](basq::CDataInStream& in) { strx::CFolderIndexCreator(nullptr, plainParams(), in); },
       [](basq::CDataOutStream& out) {
         strx::CFolderIndexCreator c(nullptr, u"YWJj-1a", plainParams(), strx::folderIndexFileTypeFull, 10);
         c.markAsDeleted(u"x");
         c.storeState(out);
       }},
      {"end-run-writer-state", [](basq::CDataInStream& in) { strx::CEndRunFileWriter(plainParams(), in); },
       [](basq::CDataOutStream& out) {
         strx::CEndRunFileWriter w(plainParams());
         w.getRunInfo().addRootFolderPath(strx::CBackupPath(u"C:\\Users"));
         w.storeState(out);
       }},
      {"data-item-block-hash-slices",
       [](basq::CDataInStream& in) {
         // The first slice is read with load and the others with loadAppend until the stream ends.
         // Both work on the one object, whose digest type has to be the one the slices were stored
         // with.
         strx::CDataItemBlockHashes h(blockDigestType().get());
         h.load(in);
         while (!in.isEndOfStream()) h.loadAppend(in);
       },
       [](basq::CDataOutStream& out) {
         strx::CDataItemBlockHashes h = sampleBlockHashes();
         // The slices meet without a gap or an overlap: two blocks from index 0, then one from
         // index 2, which together make the three blocks of sampleBlockHashes.
         h.storePartial(out, 0, 2);
         h.storePartial(out, 2, 1);
       }},
      {"run-manager-old-state",
       [](basq::CDataInStream& in) { strx::CLegacyBackupRunManager(strx::CWindowsFilePath(), false).loadOldState(&in); },
       [](basq::CDataOutStream& out) { out.writeUInt8(1).writeUInt64(2).writeInt64(5).writeInt64(9); }},
  };
}

// The folder backup manager's state, read against an empty storage, state
// database and file system in the private folder.
struct RunDriverWorld {
  // The order matters, as later objects are given the earlier ones: volumeIDs needs the file
  // system, nodeIDs needs db, fileSystem and volumeIDs, and runManager needs db. The members are
  // declared in the same order, so they are released from the last user back.
  RunDriverWorld() {
    fileSystem = new strx::CBackupFileSystem(nullptr, nullptr);
    db = new strx::CBackupStateDB(basq::String(strxfuzz::privateFolder() + "/stateDB"), 1 << 20, 1000);
    volumeIDs = new strx::CVolumeIDManager(fileSystem);
    nodeIDs = new strx::CNodeIDManager(db, fileSystem, volumeIDs, strx::CWindowsFilePath());
    runManager = new strx::CBackupRunManager(db, 1);
  }
  // Passes the same objects as the seed does when it creates its manager. The state refers to them
  // and does not contain them.
  basq::P<strx::CFolderBackupManager> load(basq::CDataInStream& in) {
    return new strx::CFolderBackupManager(runManager, gcStorage(), db, fileSystem, volumeIDs, nodeIDs, plainParams(),
                                          nullptr, in);
  }
  basq::P<strx::IBackupFileSystem> fileSystem;
  basq::P<strx::CBackupStateDB> db;
  basq::P<strx::CVolumeIDManager> volumeIDs;
  basq::P<strx::CNodeIDManager> nodeIDs;
  basq::P<strx::CBackupRunManager> runManager;
};

// One world for the process, since opening a state database for each input would be slow. What a
// loaded manager changes in it is seen by later inputs.
RunDriverWorld& runDriverWorld() {
  static RunDriverWorld world;
  return world;
}

std::vector<Entry> runDriverEntries() {
  return {
      {"folder-backup-manager-state", [](basq::CDataInStream& in) { runDriverWorld().load(in); },
       [](basq::CDataOutStream& out) {
         RunDriverWorld& w = runDriverWorld();
         basq::P<strx::CFolderBackupManager> m(new strx::CFolderBackupManager(
             w.runManager, gcStorage(), w.db, w.fileSystem, w.volumeIDs, w.nodeIDs, plainParams(), nullptr,
             strx::CBackupPath(u"C:\\data"), 1, sampleContents(), basq::CTimeSpan::fromMicros(0), true, false));
         m->storeState(out);
       }},
      // A plan's run-time sums, read from their file and then counted on.
      {"backup-time-tracker-state",
       [](basq::CDataInStream& in) {
         strxfuzz::privateFolder();  // the machine root that C: lies in
         const basq::TPathImpl<basq::CWindowsPathTraits> file(u"C:\\timeState", true);
         {
           // The tracker reads a file and not a stream, so the input is copied into one first. The
           // inner scope and the close() make sure that the bytes are written and the file is
           // released before loadState opens it.
           basq::CWindowsFileOutStream out(file);
           // A negative remainder is raised to 0 before the conversion; turned into size_t, -1
           // would ask for an enormous vector. An empty input gives an empty file.
           std::vector<char> bytes(size_t(std::max<int64_t>(in.getRemaining(), 0)));
           in.read(bytes.data(), int64_t(bytes.size()));
           out.write(bytes.data(), int64_t(bytes.size()));
           out.close();
         }
         basq::P<strx::CBackupTimeTracker> t(new strx::CBackupTimeTracker(file));
         t->loadState();
         // A fixed start instead of the clock, so an input gives the same sums again. The calls
         // then follow in rising time: active at 0, paused from second 1 to 2, prepared at 3,
         // queried at 4, inactive at 5, stored at 6. They add these spans to the sums that came
         // from the file.
         const basq::CTime now = basq::CTime::fromMicros(1700000000000000);
         t->onActivate(true, now);
         t->onPause(true, now + basq::CTimeSpan::fromSeconds(1));
         t->onPause(false, now + basq::CTimeSpan::fromSeconds(2));
         t->onPrepareFinished(now + basq::CTimeSpan::fromSeconds(3));
         basq::CTimeSpan prepare;
         t->getBackupRunElapsedTime(&prepare, now + basq::CTimeSpan::fromSeconds(4));
         t->onActivate(false, now + basq::CTimeSpan::fromSeconds(5));
         t->storeState(now + basq::CTimeSpan::fromSeconds(6));
       },
       [](basq::CDataOutStream& out) {
         out.writeUInt8(3).writeInt64(90000000).writeInt64(20000000).writeInt64(5000000).writeInt64(1000000);
       }},
  };
}

// An entry's index is its selector: StrxFuzzSeeds stores the index with the seed and the harness
// looks it up again. An entry put in the middle would make the existing seeds after it load other
// records, so new ones go at the end of the list below.
const std::vector<Entry>& entries() {
  static const std::vector<Entry> table = {
      record<strx::CChestStatus>("chest-status", strx::CChestStatus(3, u"chest", 1000)),
      record<strx::CAccountStatus>("account-status"),
      record<strx::CBackupStorageTraits>("storage-traits"),
      record<strx::CLegacyNetLogins>("net-logins"),
      record<strx::CFolderIndexMetaInfo>("folder-index-meta-info"),
      record<strx::CFolderItem>("folder-item"),
      record<strx::CFolderContents>("folder-contents", sampleContents()),
      record<strx::CUserCommand>("user-command"),
      record<strx::CBackupUserCommands>("user-commands"),
      {"schedule-entry",
       [](basq::CDataInStream& in) {
         // The load begins with a daily entry while the seed stores a weekly one, so reading the
         // seed has to replace the kind and not just the times.
         strx::CScheduleEntry(strx::CScheduleEntry::daily, 0, 0, 0, basq::CTimeFields::monday, 1, 1).load(in);
       },
       [](basq::CDataOutStream& out) {
         strx::CScheduleEntry(strx::CScheduleEntry::weekly, 10, 30, 0, basq::CTimeFields::friday, 1, 2).store(out);
       }},
      record<strx::CSchedule>("schedule"),
      record<strx::CBackupStorageProperties>("storage-properties"),
      record<strx::CFileTypeValues>("file-type-values"),
      record<strx::CFolderIndexData>("folder-index-data"),
      record<strx::CBackupStatistics>("statistics"),
      record<strx::CBackupRunBaseFoldersOrVolumeRoots>("run-base-folders"),
      {"run-base-folders-legacy",
       [](basq::CDataInStream& in) { strx::CBackupRunBaseFoldersOrVolumeRoots().loadLegacyData(in); }, nullptr},
      record<strx::CFolderBasedFileDesc>("folder-based-file-desc"),
      record<strx::CDataBasedFileDesc>("data-based-file-desc"),
      {"folder-diff", [](basq::CDataInStream& in) { strx::CFolderDiff diff(&in); },
       [](basq::CDataOutStream& out) {
         // Null in place of earlier contents, so the diff describes the folder with nothing to
         // compare it to.
         const strx::CFolderContents now = sampleContents();
         strx::CFolderDiff(now, nullptr, true).store(out);
       }},
      {"backup-item-tree", [](basq::CDataInStream& in) { basq::P<strx::CBackupItem>(new strx::CBackupItem)->loadTree(in); },
       [](basq::CDataOutStream& out) { basq::P<strx::CBackupItem>(new strx::CBackupItem)->storeTree(out); }},
      {"volume-id-state", [](basq::CDataInStream& in) { strx::CVolumeIDManager(nullptr).loadState(in); },
       [](basq::CDataOutStream& out) { strx::CVolumeIDManager(nullptr).storeState(out); }},
      record<strx::CLegacyRunInfo>("legacy-run-info"),
      record<strx::CEndRunInfo>("end-run-info"),
      record<strx::CRunListEntry>("run-list-entry"),
      record<strx::CRunList>("run-list"),
      runFile<strx::CLegacyRunFileReader>("legacy-run-file"),
      runFile<strx::CEndRunFileReader>("end-run-file"),
      {"uri-selector", [](basq::CDataInStream& in) { basq::CURISelector::load(in); },
       [](basq::CDataOutStream& out) {
         basq::CURISelector sel;
         sel.addScheme("file").addHost("server").addPath("/share");
         sel.store(out);
       }},
      {"logins", [](basq::CDataInStream& in) { basq::CFileSystemLoginManager().loadLoginInfo(in); },
       [](basq::CDataOutStream& out) { basq::CFileSystemLoginManager().storeLoginInfo(out); }},
      digestState<reliq::CDigestType_MD5>("md5-state"),
      digestState<reliq::CDigestType_SHA256>("sha256-state"),
      digestState<reliq::CDigestType_Adler32>("adler32-state"),
      digestState<reliq::CDigestType_MD4_SHA1_Adler32>("md4-sha1-adler32-state"),
      record<strx::CBackupStatus>("backup-status"),
      {"verifier-op-state",
       [](basq::CDataInStream& in) {
         // The verifier gets no collaborators: reading and writing its state must work without
         // them, so the entry stops after loadState and does not run the operation.
         basq::P<strx::CBackupVerifierOp>(new strx::CBackupVerifierOp(nullptr, nullptr, nullptr, nullptr))->loadState(in);
       },
       [](basq::CDataOutStream& out) {
         basq::P<strx::CBackupVerifierOp>(new strx::CBackupVerifierOp(nullptr, nullptr, nullptr, nullptr))->storeState(out);
       }},
      {"backup-data-block-info", [](basq::CDataInStream& in) { strx::CBackupDataBlockInfo b(&in); },
       [](basq::CDataOutStream& out) {
         strx::CBackupDataBlockInfo b;
         b.setRollingCheckSum(0x024A0126u);
         b.getDigestData().assign(reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16);
         b.setSize(65536);
         b.store(out);
       }},
      {"backup-data-info", [](basq::CDataInStream& in) { strx::CBackupDataInfo info(&in); },
       [](basq::CDataOutStream& out) {
         // Describes 10 bytes in blocks of 4: full blocks at 0 and 4 and a tail of 2 at 8. Both
         // full blocks are filed under checksum 0, so the seed has two blocks for one key, a case
         // that the loader must keep apart.
         strx::CBackupDataInfo info;
         info.setBlockSize(4);
         info.setRollingCheckSumTypeID(u"rsync");
         strx::CBackupDataBlockInfo b;
         b.setSize(4);
         info.getFullSizeBlockMap().add(0, b);
         b.setStart(4);
         info.getFullSizeBlockMap().add(0, b);
         b.setStart(8);
         b.setSize(2);
         info.setTailFragmentBlockInfo(new strx::CBackupDataBlockInfo(b));
         info.store(out);
       }},
      {"rolling-checksum-state", [](basq::CDataInStream& in) { strx::CRollingCheckSum().loadState(in); },
       [](basq::CDataOutStream& out) {
         strx::CRollingCheckSum c;
         c.begin(reinterpret_cast<const unsigned char*>("abc"), 3);
         c.storeState(out);
       }},
      {"diff-analyzer-state", [](basq::CDataInStream& in) { fuzzAnalyzer()->loadState(in); },
       [](basq::CDataOutStream& out) {
         basq::P<strx::CDiffDataAnalyzer> a = fuzzAnalyzer();
         // 700 bytes are one full block of 512 and 188 bytes of the next. finish() is not called,
         // so the stored state has a finished block and a pending one.
         a->blockDiffed(0, 700, reinterpret_cast<const unsigned char*>(sampleBytes().data()), 700, nullptr, 0, nullptr,
                        nullptr);
         a->storeState(out);
       }},
      // A loaded differ is also run to its end, which walks what it loaded.
      {"differ-state",
       [](basq::CDataInStream& in) {
         // The differ reads from the underlying stream, not from the data stream around it; the
         // seed stores through out.getStream() to match. The new data must be the same as when the
         // state was stored, because the state holds positions in it.
         basq::P<strx::CDiffer> d(new strx::CDiffer(new CDiscardingSink(), fuzzNewData(), *in.getStream()));
         // At most 64 steps, so that a loaded state which never finishes cannot hold up the
         // fuzzer.
         for (int i = 0; i < 64 && !d->isFinished(); ++i) d->work();
       },
       [](basq::CDataOutStream& out) {
         basq::P<strx::CDiffer> d(new strx::CDiffer(new CDiscardingSink(), fuzzNewData(), fuzzOldData()));
         // One step before storing, so the state lies between the start and the end of the
         // comparison.
         d->work();
         d->storeState(out.getStream());
       }},
      {"file-hasher-state",
       [](basq::CDataInStream& in) {
         // Resumes from the input over the fixed file system, whose managers take no bytes from
         // in. As with the differ, the steps are limited to 64.
         basq::P<strx::CFileHasher> h(new strx::CFileHasher(fuzzParams(), new CFixedFileSystem(), in));
         for (int i = 0; i < 64 && !h->isFinished(); ++i) h->work();
       },
       [](basq::CDataOutStream& out) {
         basq::P<strx::CFileHasher> h(
             new strx::CFileHasher(fuzzParams(), new CFixedFileSystem(), strx::CBackupPath(u"|:p|/srv/a"), nullptr));
         h->work();
         h->storeState(out);
       }},
      {"garbage-collector-state",
       [](basq::CDataInStream& in) {
         basq::P<strx::CGarbageCollector> gc(new strx::CGarbageCollector(gcStorage(), gcRuns(), gcKeys(), &in));
         runSome(*gc);
       },
       [](basq::CDataOutStream& out) {
         basq::P<strx::CGarbageCollector> gc(new strx::CGarbageCollector(
             gcStorage(), gcRuns(), gcKeys(), basq::CTime::fromMicros(5), basq::CTime::fromMicros(5)));
         // One step, so the seed holds a collector that is under way and not one that was just
         // created.
         gc->work();
         gc->storeState(out);
       }},
      {"folder-gc-state",
       [](basq::CDataInStream& in) {
         basq::P<strx::CFolderBasedGarbageCollector> gc(
             new strx::CFolderBasedGarbageCollector(gcStorage(), gcRuns(), gcKeys(), &in));
         runSome(*gc);
       },
       [](basq::CDataOutStream& out) {
         basq::P<strx::CFolderBasedGarbageCollector> gc(new strx::CFolderBasedGarbageCollector(
             gcStorage(), gcRuns(), basq::CTime::fromMicros(5), gcKeys(), basq::String(u"QUJD"), true));
         gc->work();
         gc->storeState(out);
       }},
      {"hint-gc-state",
       [](basq::CDataInStream& in) {
         basq::P<strx::CHintBasedGarbageCollector> gc(
             new strx::CHintBasedGarbageCollector(gcStorage(), gcRuns(), gcKeys(), new CNoHints(), &in));
         runSome(*gc);
       },
       [](basq::CDataOutStream& out) {
         basq::P<strx::CHintBasedGarbageCollector> gc(new strx::CHintBasedGarbageCollector(
             gcStorage(), gcRuns(), gcKeys(), new CNoHints(), basq::CTime::fromMicros(5)));
         // Stored without a call to work(), so this seed is a collector at its start. Its state
         // includes the cursor's 64-bit value from CNoHints.
         gc->storeState(out);
       }},
      {"state-db-rebuilder-state",
       [](basq::CDataInStream& in) {
         basq::P<strx::CBackupStateDBRebuilder> r(
             new strx::CBackupStateDBRebuilder(gcStorage(), gcKeys(), rebuiltStateDB(), in));
         // Steps on from the loaded state, writing to the shared rebuilt database; runSome serves
         // the rebuilder because it too has isFinished() and work().
         runSome(*r);
       },
       [](basq::CDataOutStream& out) {
         basq::P<strx::CBackupStateDBRebuilder> r(
             new strx::CBackupStateDBRebuilder(gcStorage(), gcKeys(), rebuiltStateDB()));
         r->storeState(out);
       }},
  };
  // Appends the groups to the first table in a fixed order that sets the selectors. An entry added
  // to one of the earlier groups shifts the groups after it, so a new record belongs at the very
  // end. Both tables are static, and references to their entries stay valid.
  static const std::vector<Entry> all = [] {
    std::vector<Entry> v = table;
    for (Entry& e : storageEntries()) v.push_back(std::move(e));
    for (Entry& e : sourceEntries()) v.push_back(std::move(e));
    for (Entry& e : dataFormatEntries()) v.push_back(std::move(e));
    for (Entry& e : runDriverEntries()) v.push_back(std::move(e));
    v.push_back(workEstimatorEntry());
    v.push_back(imagePreparerStateEntry());
    // Compared by character code the order would be XY, Yetc, aXb, and without regard to case aXb,
    // XY, Yetc. The names given here follow neither, so the part is out of order under both rules.
    v.push_back(rewrittenFolderIndexPartEntry("folder-index-part-out-of-order", {u"Yetc", u"XY", u"aXb"}));
    v.push_back(rewrittenFolderIndexPartEntry("folder-index-part-name-twice", {u"XX", u"XX", u"s"}));
    v.push_back(directChannelStateEntry());
    for (Entry& e : fileCopyRunEntries()) v.push_back(std::move(e));
    v.push_back(fileStreamManagerStateEntry());
    return v;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The remainder keeps the index in range for whatever selector an input has. When the table
  // grows, seeds keep their entries since their selectors are below the old size, but inputs whose
  // selector was reduced by the remainder may land on another entry.
  const Entry& entry = entries()[strxfuzz::selector(data, size) % entries().size()];
  if (entry.envelope && !fewIterations(entry, data, size))
    return 0;
  strxfuzz::tolerate([&] {
    // Declared before the data stream that reads from it, so it is still alive when that one is
    // destroyed.
    basq::P<basq::CBufferStream> s = strxfuzz::streamOf(data, size);
    basq::CDataInStream in(s.get());
    entry.load(in);
  });
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  // Goes by index because the index is handed to putSeed as the selector. Entries without a seed
  // are passed over but still counted.
  for (size_t i = 0; i < entries().size(); ++i) {
    const Entry& entry = entries()[i];
    if (!entry.seed) continue;
    basq::CBufferStream out;
    basq::CDataOutStream data(out);
    entry.seed(data);
    // A reference into out, which stays alive to the end of this turn of the loop. The test below
    // asks for the length first, 9 + 15 = 24 bytes for a folder index part, so the byte at
    // envelopeAt is read only when it exists.
    const basq::TBuffer<unsigned char>& bytes = out.getBuffer();
    // The fuzzer skips an envelope with many key iterations by the bytes at
    // envelopeAt; a seed must have its envelope (version 1) there, or it is
    // never read.
    if (entry.envelope && (bytes.getUsed() < entry.envelopeAt + 15 || bytes.getData()[entry.envelopeAt] != 1 ||
                           !fewIterations(entry, bytes.getData(), bytes.getUsed()))) {
      // Aborting stops the seed run at once and names the entry, so that a changed header size
      // shows here and not as a record that the fuzzer quietly skips.
      std::fprintf(stderr, "seed of %s: no envelope at byte %zu\n", entry.name, entry.envelopeAt);
      std::abort();
    }
    strxfuzz::putSeed(put, std::string("ours-") + entry.name, unsigned(i), bytes.getData(), bytes.getUsed());
  }
}
