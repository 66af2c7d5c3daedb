#pragma once
// Backs up one file of one storage folder: at construction it compares the
// source with the stored newest revision; its main work stores a new newest
// revision (the previous one becomes an old revision), turns the newest
// revision of a file gone from the source into an old revision behind a
// deletion marker, or leaves the revisions alone; then it deletes the old
// revisions the retention no longer keeps. A file is finalized when its
// main work is done; it keeps no state across an interruption.

#include <functional>
#include <mutex>

#include "basq/Time.h"
#include "strx/BackupFileSystemInterfaces.h"
#include "strx/BackupPath.h"
#include "strx/BackupReportWriter.h"
#include "strx/FileCopyItemBackuper.h"
#include "strx/FileTimeline.h"
#include "strx/FolderItem.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class CFileCopyFolderMetaInfoUpdater;

class CFileCopyFileBackuper : public CFileCopyItemBackuperBase {
 public:
  enum ChangeType : int { Unchanged = 0, Changed = 1, Deleted = 2, Failed = 3 };

  // Reads the source stream for the upload; each read meets pacing and the
  // run's interrupt first. bytesRead is the stream's position after a read.
  class CStreamWrapper : public basq::CBase, public virtual basq::IInStream {
   public:
    CStreamWrapper(basq::IInStream* stream, IPaceController* paceController, CInterruptManager* interruptManager);
    void read(void* buffer, int64_t count) override;
    int64_t readLax(void* buffer, int64_t count) override;
    int64_t readAvailable(void* buffer, int64_t count) override;
    bool waitReadable(basq::CTimeSpan timeout) override { return m_stream->waitReadable(timeout); }
    bool isEndOfStream() override { return m_stream->isEndOfStream(); }
    bool isEndOfStream_NonBlocking() override { return m_stream->isEndOfStream_NonBlocking(); }
    int64_t getLength() override { return m_stream->getLength(); }
    int64_t getPosition() override { return m_stream->getPosition(); }
    basq::CURI getURI() override { return m_stream->getURI(); }
    void seek(int64_t position) override { m_stream->seek(position); }
    basq::P<basq::IStreamLock> lockRange(int64_t start, int64_t length, LockType type) override {
      return m_stream->lockRange(start, length, type);
    }
    void close() override { m_stream->close(); }
    int64_t getBytesRead() const;

   private:
    void before();
    void after();
    basq::P<basq::IInStream> m_stream;
    basq::P<IPaceController> m_paceController;
    basq::P<CInterruptManager> m_interruptManager;
    mutable std::mutex m_mutex;
    int64_t m_bytesRead = 0;
  };

  // timeline, sourceFileSystem and sourceItem may be null (no source file:
  // sourceFileSystem may then be null too).
  CFileCopyFileBackuper(CBackupReportWriter* reportWriter, IFileCopyStorage* storage, const CStoragePath& destFolderPath,
                        CFileTimeline* timeline, const basq::String& destName, IBackupFileSystem* sourceFileSystem,
                        const CBackupPath& sourceFolderPath, const CFolderItem* sourceItem,
                        basq::CTimeSpan retentionPeriod, CInterruptManager* interruptManager,
                        IPaceController* paceController, CFileCopyBackupDirector* director,
                        CFileCopyFolderMetaInfoUpdater* metaInfoUpdater);
  ~CFileCopyFileBackuper() override;

  ChangeType getChangeType() const { return m_changeType; }
  basq::String getItemDestName() const override { return m_destName; }
  basq::IFileInfoBase::Type getItemType() const override { return basq::IFileInfoBase::typeFile; }
  int64_t getHandledFileMainDataSizeSum() const override;
  CBackupStatistics getStats() const override;
  void storeState(basq::CDataOutStream& out) const override;
  void setOverrideTimeNow(const basq::CTime& time) { m_overrideTimeNow = time; }

  // What the meta information updater reads.
  const basq::P<CFileTimeline>& getFileTimeline() const { return m_fileTimeline; }
  const basq::P<CFolderItem>& getSourceItem() const { return m_sourceItem; }

  // The run's hooks (through the director) hear "changing" before a changed
  // file's source is read again and "replacing" between the previous newest
  // revision's rename and the new one's move into place; their fixed time,
  // when valid, is what the backuper takes as now.

 protected:
  void doItemBackup() override;
  void onMainWorkDone() override;
  void onNonInterruptingBackupError(const std::exception& error) override;
  basq::CTime getTimeNow() const;

 private:
  void initChangeType();
  // Whether what the last run recorded of the file (its change time,
  // creation time, ID) tells a change that its time and size hide.
  bool seenChanged();
  // Records what the listing saw of the file, once its newest revision
  // holds it.
  void recordSeen();
  // The file, stored by an interrupted session of this run, is as that
  // session read it: nothing changed it since before the run began.
  bool storedAsItIsNow() const;
  void doUnchangedFile();
  void doChangedFile();
  bool readChangedFileInfo(bool follow, basq::CTime& modified, int64_t& size, basq::IFileInfoBase::Type& type);
  void storeHeadRevision(basq::IInStream* source, int64_t size, basq::CTime modified);
  void doDeletedFile();
  void doDeletedFileFallback();
  bool transformHeadRevisionToOldRevision();
  bool heldByOlderRevision(const basq::String& name) const;
  void undoTransformHeadRevisionToOldRevision();
  void garbageCollect();
  void moveAndWait(const CStoragePath& from, const CStoragePath& to, int flags);

  basq::P<CBackupReportWriter> m_reportWriter;
  basq::P<IFileCopyStorage> m_storage;
  CStoragePath m_destFolderPath;
  basq::String m_destName;
  CStoragePath m_destPath;
  basq::P<IBackupFileSystem> m_sourceFileSystem;
  CBackupPath m_sourceFolderPath;
  basq::P<CFolderItem> m_sourceItem;
  CBackupPath m_sourceFilePath;
  basq::CTimeSpan m_retentionPeriod;
  basq::P<CFileTimeline> m_fileTimeline;
  basq::P<CFileCopyNameManager> m_nameManager;
  basq::P<CFileRevision> m_headRevision;
  // The name the newest revision had before it became an old revision: a
  // recovered newest revision lies under an old-revision name.
  basq::String m_headNameBeforeTransform;
  mutable std::mutex m_progressMutex;
  basq::P<CStreamWrapper> m_streamWrapper;
  int64_t m_handledSize = -1;
  basq::CTime m_overrideTimeNow;
  mutable std::mutex m_statisticsMutex;
  CBackupStatistics m_statistics;
  basq::P<CFileCopyFolderMetaInfoUpdater> m_metaInfoUpdater;
  ChangeType m_changeType = Changed;
  // The last run recorded the file exactly as the listing sees it now.
  bool m_seenAsRecorded = false;
  bool m_done = false;
};

}  // namespace strx
