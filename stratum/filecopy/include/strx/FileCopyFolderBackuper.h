#pragma once
// The item backupers that work on a storage folder. The base lists the
// folder, tracks its children (the file and sub-folder backupers it makes),
// finalizes once its main work and every child have ended, deletes left-over
// files and keeps what a resumed run needs: the finished files and
// sub-folders and the states of interrupted sub-folder backupers.
//
// CFileCopyFolderBackuper backs up one source folder into its storage
// folder; CFileCopyDeletedFolderBackuper walks a storage folder whose
// source folder is gone, letting its revisions expire and removing it once
// only its meta files are left.
//
// Lock order: a child's end-listener mutex, then the parent's folder mutex,
// then the meta information updater's; the director's mutex before a
// folder mutex, and no folder mutex held while end listeners are told.

#include <list>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "strx/BackupFileSystemInterfaces.h"
#include "strx/BackupPath.h"
#include "strx/BackupReportWriter.h"
#include "strx/FileCopyFileBackuper.h"
#include "strx/FileCopyFolderMetaInfoUpdater.h"
#include "strx/FileCopyItemBackuper.h"
#include "strx/FolderItem.h"
#include "strx/FolderTimeline.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class CFileCopyFolderBackuperBase : public CFileCopyItemBackuperBase,
                                    public virtual IFileCopyItemBackuper::IEndListener {
 public:
  CFileCopyFolderBackuperBase(CFileCopyBackupDirector* director, IFileCopyStorage* storage,
                              const CStoragePath& destFolderPath, CInterruptManager* interruptManager,
                              IPaceController* paceController);

  void onItemBackupEnded(IFileCopyItemBackuper* child, EndType kind) override;
  // The base's part of the state record; derived classes write theirs first.
  void storeState(basq::CDataOutStream& out) const override;

 protected:
  virtual void finalize() = 0;
  void onMainWorkDone() override;

  void addFileBackuper(const basq::String& name, IFileCopyItemBackuper* backuper);
  void addSubFolderBackuper(const basq::String& name, IFileCopyItemBackuper* backuper);
  void loadDestFolderTimeline(bool createIfMissing);
  bool wasFileAlreadyFinished(const basq::String& name) const;
  bool wasFolderAlreadyFinished(const basq::String& name) const;
  void addFinishedFolder(const basq::String& name);
  basq::P<CMemoryStateReader> getPreviousSessionSubFolderStateStreamIfAvailable(const basq::String& name);
  void deleteUnneededFiles();
  void tryFinalize();
  void setFinalized();
  bool isFinalized() const;
  void loadState(basq::CDataInStream& in);

  const basq::P<IFileCopyStorage> m_storage;
  const CStoragePath m_destFolderPath;
  // Set and read by the backuper's own thread only.
  basq::P<CFolderTimeline> m_destFolderTimeline;
  basq::P<CFolderContents> m_destFolderContents;
  bool m_destFolderCreated = false;

 private:
  mutable std::recursive_mutex m_folderMutex;
  std::set<basq::String> m_finishedFiles;
  std::set<basq::String> m_finishedFolders;
  bool m_finalized = false;
  bool m_finalizeStarted = false;
  std::map<basq::String, basq::TBuffer<unsigned char>> m_prevSessionSubFolderStates;
  std::map<basq::String, basq::P<IFileCopyItemBackuper>> m_fileBackupers;
  std::map<basq::String, basq::P<IFileCopyItemBackuper>> m_subFolderBackupers;
  std::list<basq::P<IFileCopyItemBackuper>> m_interruptedSubFolderBackupers;
  bool m_mainWorkDone = false;
};

class CFileCopyFolderBackuper : public CFileCopyFolderBackuperBase {
 public:
  // reportWriter and paceController may be null; state is the folder's
  // stored state from an interrupted session, or null.
  CFileCopyFolderBackuper(IFileCopyStorage* storage, const CStoragePath& destFolderPath,
                          IBackupFileSystem* sourceFileSystem, const CBackupPath& sourceFolderPath,
                          const CFolderContents& sourceContents, CBackupReportWriter* reportWriter,
                          basq::CTimeSpan retentionPeriod, CInterruptManager* interruptManager,
                          IPaceController* paceController, CFileCopyBackupDirector* director,
                          basq::CDataInStream* state);
  ~CFileCopyFolderBackuper() override;
  // The folders in it that the walk goes into and hands out itself, which
  // the contents do not hold (a set of "*.txt" takes their files, not
  // them): a mirror that holds them keeps them for their own turn.
  void setWalkedFolders(const std::vector<basq::String>& names);

  const CBackupPath& getSourcePath() const { return m_sourceFolderPath; }
  basq::String getItemDestName() const override;
  basq::IFileInfoBase::Type getItemType() const override { return basq::IFileInfoBase::typeFolder; }
  int64_t getHandledFileMainDataSizeSum() const override;
  CBackupStatistics getStats() const override;
  void storeState(basq::CDataOutStream& out) const override;

 protected:
  void doItemBackup() override;
  void finalize() override;
  void onNonInterruptingBackupError(const std::exception& error) override;
  void prepareFileBackuper(const basq::String& name, CFileTimeline* timeline, const CFolderItem* sourceItem);
  void handleNewSubFolder(const basq::String& name);
  void handleDeletedSubFolder(const basq::String& name);

 private:
  void addErrorCount();
  // A link is followed and a file's hard links are stored apart: each such
  // source item is an error of the run, named with what was stored.
  void reportWhatTheFormatCannotKeep(const CFolderItem& item);
  // Moves what the storage holds where a source item of another type goes
  // to an old-revision name; whether it moved anything.
  bool clearPlacesOfChangedTypes();
  // The stored file at name in folder, where a folder now goes, becomes the
  // old revision its file backuper would have made of it; with the
  // director's place mutex held.
  // Whether the item takes its stored name (the first item of the folder
  // that maps to it does); a later item of the same stored name, and a name
  // kept only shortened, are named as errors of the run.
  bool takeStoredName(const CFolderItem& item, const basq::String& destName,
                      std::map<basq::String, basq::String>& storedNames);
  void moveAsideFileInThisFoldersPlace();
  bool demoteFileAt(const CStoragePath& folder, const basq::String& name, CFileTimeline* timeline);
  // Moves the file or folder at name in folder to the first free
  // old-revision name of that modified time, superseded now or later;
  // returns where it went. A folder so kept marks the storage first.
  CStoragePath moveToOldRevisionName(const CStoragePath& folder, const basq::String& name,
                                     const basq::CTime& modified, bool isFolder);
  // Whether a folder where a file now goes is one that a storage of an
  // earlier version kept beside that file (fileTimeline, the file's,
  // holds its stored head): no run of this version replaces it.
  static bool keptBesideItsFile(const CFileTimeline* fileTimeline);
  bool m_resumed = false;  // made from the state of an interrupted session

  basq::P<CFileCopyNameManager> m_nameManager;
  basq::P<IBackupFileSystem> m_sourceFileSystem;
  CBackupPath m_sourceFolderPath;
  CFolderContents m_sourceContents;
  std::set<basq::String> m_walkedFolders;  // their names in the storage
  basq::P<CBackupReportWriter> m_reportWriter;
  basq::CTimeSpan m_retentionPeriod;
  mutable std::mutex m_statisticsMutex;
  CBackupStatistics m_statistics;
  mutable std::mutex m_sizeMutex;
  int64_t m_finishedFilesSize = 0;
  std::list<basq::P<CFileCopyFileBackuper>> m_pendingFileBackupers;
  basq::P<CFileCopyFolderMetaInfoUpdater> m_metaInfoUpdater;
};

class CFileCopyDeletedFolderBackuper : public CFileCopyFolderBackuperBase {
 public:
  CFileCopyDeletedFolderBackuper(CBackupReportWriter* reportWriter, CFileCopyBackupDirector* director,
                                 IFileCopyStorage* storage, const CStoragePath& destFolderPath,
                                 CInterruptManager* interruptManager, IPaceController* paceController,
                                 basq::CTimeSpan retentionPeriod, basq::CDataInStream* state);
  ~CFileCopyDeletedFolderBackuper() override;

  basq::String getItemDestName() const override;
  basq::IFileInfoBase::Type getItemType() const override { return basq::IFileInfoBase::typeFolder; }
  int64_t getHandledFileMainDataSizeSum() const override { return 0; }
  CBackupStatistics getStats() const override;
  void storeState(basq::CDataOutStream& out) const override;

 protected:
  void doItemBackup() override;
  void finalize() override;
  void onNonInterruptingBackupError(const std::exception& error) override;

 private:
  void addErrorCount();
  void reportError(const basq::CError& error);
  void finalizeSteps();

  basq::P<CBackupReportWriter> m_reportWriter;
  basq::CTimeSpan m_retentionPeriod;
  mutable std::mutex m_statisticsMutex;
  CBackupStatistics m_statistics;
  basq::P<CFileCopyFolderMetaInfoUpdater> m_metaInfoUpdater;
};

}  // namespace strx
