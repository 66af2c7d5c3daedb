#pragma once
// The operation classes a file-copy storage hands out.

#include "basq/BackgroundOp.h"
#include "basq/Signal.h"
#include "basq/Thread.h"
#include "strx/FileCopyStorage.h"

namespace strx {

// Done before it is handed out; holds its result.
class CFileCopyStorage::COp : public basq::CBase, public virtual IOperation {
 public:
  explicit COp(basq::IBase* result) : m_result(result) {}
  bool waitFinished(int) override { return true; }
  basq::P<basq::IBase> getResult() override { return m_result; }

 private:
  basq::P<basq::IBase> m_result;
};

// A background operation of the file system (or a storer); its errors are
// translated on the way out.
class CFileCopyStorage::CBackgroundOp : public basq::CBase, public virtual IOperation {
 public:
  CBackgroundOp(basq::IBackgroundOp* inner, CErrorManager* errorManager)
      : m_inner(inner), m_errorManager(errorManager) {}
  bool waitFinished(int timeoutMillis) override;
  basq::P<basq::IBase> getResult() override;

 private:
  basq::P<basq::IBackgroundOp> m_inner;
  basq::P<CErrorManager> m_errorManager;
};

// Lists a folder on a thread of its own, reads its two meta files and builds
// its timeline.
class CFileCopyStorage::CGetFolderContentsAndTimelineThread : public basq::CThread, public virtual IOperation {
 public:
  CGetFolderContentsAndTimelineThread(CFileCopyStorage* storage, const CStoragePath& folderPath,
                                      basq::IFileSystem* fileSystem, const basq::CURI& folderURI, bool createIfMissing,
                                      CFileCopyNameManager* nameManager, CErrorManager* errorManager, bool zipWrapped,
                                      const basq::TSet<basq::String>& names);
  ~CGetFolderContentsAndTimelineThread() override;

  bool waitFinished(int timeoutMillis) override;
  // Null while the run goes on; its error once it failed.
  basq::P<basq::IBase> getResult() override;

 protected:
  void runImpl() override;

 private:
  void list();
  basq::P<CFileCopyFolderMetaInfo> readMeta(const basq::String& name, const CFileCopyFolderMetaInfo::Lookups& lookups);

  basq::P<CFileCopyStorage> m_storage;
  CStoragePath m_folderPath;
  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_folderURI;
  bool m_createIfMissing;
  bool m_zipWrapped;
  basq::TSet<basq::String> m_names;
  basq::P<CFileCopyNameManager> m_nameManager;
  basq::P<CErrorManager> m_errorManager;
  basq::CSignal m_finishedSignal;
  basq::P<basq::CError> m_error;
  basq::P<CFolderTimeline> m_timeline;
  basq::P<CFolderContents> m_contents;
  bool m_folderCreated = false;
  basq::P<CFolderContentsAndTimeline> m_result;
};

// A zip-wrapped data folder listed as a plain one: files that are no zip
// archives are hidden, ".zip" is cut from the others; folders pass as they
// are. The first failure is kept and thrown by every later call.
class CFileCopyStorage::CZipExtensionRemovingFolderContentsIterator : public basq::CBase,
                                                                      public virtual basq::IFolderContentsIterator {
 public:
  explicit CZipExtensionRemovingFolderContentsIterator(basq::IFolderContentsIterator* inner) : m_inner(inner) {}
  bool nextItem() override;
  basq::String getItemName() override { return m_name; }
  basq::P<basq::IFileInfoBase> getItemInfo() override { return m_info ? m_info : m_inner->getItemInfo(); }

 private:
  basq::P<basq::IFolderContentsIterator> m_inner;
  basq::String m_name;
  basq::P<basq::IFileInfoBase> m_info;
  basq::P<basq::CError> m_error;
};

// A background move; a move refused because the destination is only the
// short name of another file may be worked around.
class CFileCopyStorage::CMoveOp : public basq::CBase, public virtual IOperation {
 public:
  CMoveOp(basq::IFileSystem* fileSystem, const basq::CURI& sourceURI, const basq::CURI& destURI, bool overwrite,
          bool shortNameWorkaroundAllowed, CErrorManager* errorManager);
  bool waitFinished(int timeoutMillis) override;
  basq::P<basq::IBase> getResult() override;

 private:
  bool tryShortNameWorkaround(const basq::CError& error);

  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_sourceURI, m_destURI;
  bool m_overwrite;
  bool m_shortNameWorkaroundAllowed;
  basq::P<CErrorManager> m_errorManager;
  basq::P<basq::CError> m_error;
  basq::P<basq::IBackgroundOp> m_inner;
  bool m_done = false;
};

}  // namespace strx
