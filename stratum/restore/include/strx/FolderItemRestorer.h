#pragma once
// Writing one entry of a folder index (a file, a folder or a symbolic link,
// with its data streams and meta information) to its destination, one
// bounded step per work call. CFolderItemRestorer picks the actual
// restorer: the Windows one (strx/WindowsFolderItemRestorer.h) for a local
// destination when the entry carries the "winmeta" stream of its Windows
// records, else CGenericFolderItemRestorer, which writes through the
// destination's file system; an "unsupported" or "access denied" error of
// the Windows one makes the generic one restore the item again.
//
// Nothing is written through a link: files open without following one, and
// a link standing where a folder goes is an error of the item. The generic
// restorers write a file under a name of their own in the destination folder
// (newRestorePartName) and rename it once its data and meta info are
// complete; a failed file is removed. A folder's own meta info is left to
// the restorer, which applies it after the folder's contents.
//
// Given the destination folder held open (basq::CHeldFolder), the generic
// restorer makes a file's part, and a folder, in it by name, and renames the
// part over its name there: no path is reached again for them, and what
// stands at the name is looked at only where the rename finds it taken (a
// file is replaced, anything else fails the item). Whether the folder still
// stood where it belongs once the file had its name is for the caller to
// ask (getPlacedName).

#include <cstdint>
#include <string>

#include "basq/AnchoredFileSystem.h"
#include "basq/Base.h"
#include "basq/FileSystem.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "basq/URI.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/DataBatch.h"
#include "strx/DataItemStream.h"
#include "strx/DataReader.h"
#include "strx/FolderIndexData.h"
#include "strx/FolderIndexFile.h"
#include "strx/RestoreLog.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class IFolderItemRestorer : public virtual basq::IBase {
 public:
  virtual basq::CURI getItemDestURI() const = 0;
  virtual void work() = 0;
  virtual bool isFinished() = 0;
  // Empty for the main data.
  virtual basq::String getCurrStreamName() const = 0;
  virtual int64_t getCurrStreamSize() const = 0;
  virtual int64_t getCurrStreamRestoredBytes() const = 0;
  virtual int64_t getOverallRestoredBytes() const = 0;
};

// Data entry names: the Windows records of an entry, and the prefix of its
// named streams ("winstrm:<name>").
inline const char16_t* winMetaDataEntryName() { return u"winmeta"; }
inline const char16_t* subStreamDataEntryPrefix() { return u"winstrm:"; }
// What an item restorer moves per step, and waits at most per step.
// 64 KiB and 50 ms, as the restore's step machine gives them: no step keeps the thread
// from its control connection for long.
constexpr int32_t kRestoreStepBytes = 65536;
constexpr int32_t kRestoreStepWaitMillis = 50;
// Zero runs of whole blocks of this size, at offsets of its multiples, are
// written as holes.
// 4 KiB, the block of the usual file systems: a smaller hole would not free a block.
constexpr int32_t kRestoreHoleBlockBytes = 4096;

// Where a data entry of the current entry lies and how large it is. Data
// stored for another name than the entry's is refused as damage (see
// strx/FolderIndexEntryData.h): a data item's at once, a batch entry's
// when it is read.
basq::P<CDataBufferer> createDataBufferer(const CFolderIndexReader& entry, const CFolderIndexData& data,
                                          CDataBatchDataExtracter* extracter, CDataItemDownloader* downloader,
                                          reliq::CPasswordKeyCache* keyCache);
int64_t getDataStreamSize(const CFolderIndexData& data);
// A stored stream that cannot be read: the error again, saying that the
// storage is damaged, which stored file failed and for which item (the
// domain, code and properties of the cause kept, the cause attached).
// Interrupting errors pass unchanged.
[[noreturn]] void throwStoredDataError(const basq::CError& e, const CFolderIndexData& data,
                                       const basq::String& itemName, const basq::String& streamName);
// The index of the data entry of that name, -1 when there is none.
int32_t findDataEntry(const CFolderIndexReader& reader, const basq::String& name);
// A sub-stream the destination cannot keep: "sys" 282, or unsupported.
bool isSubStreamNotSupportedError(const basq::CError& e);
// A file replaces a file only: a link, a folder or anything else at uri is
// an error of the item (basq::CFileSystemError).
void checkNoOtherObjectAt(basq::IFileSystem* fileSystem, const basq::CURI& uri);
// That failure of uri.
[[noreturn]] void throwOtherObjectAt(const basq::CURI& uri);
// A link replaces a link only (one a killed restore made).
void checkNoOtherObjectThanLinkAt(basq::IFileSystem* fileSystem, const basq::CURI& uri);

class CGenericFolderItemRestorer : public basq::CBase, public virtual IFolderItemRestorer {
 public:
  enum State : int32_t { CreateDestObject = 0, GoToNextStream = 1, WriteStreamData = 2, Finalize = 3, Finished = 4 };

  // Refuses an entry name that is no plain file name (basq::CBadPathError).
  // held, where given, is destFolderURI held open.
  CGenericFolderItemRestorer(IReadOnlyBackupStorage* storage /* kept */, CDataBatchDataExtracter* extracter /* kept */,
                             CDataItemDownloader* downloader /* kept */, reliq::CPasswordKeyCache* keyCache /* kept */,
                             basq::IFileSystem* fileSystem /* kept */, const basq::CURI& destFolderURI,
                             IRestoreHandler* handler /* kept */, CFolderIndexReader* reader /* kept */,
                             bool restorePermissions, basq::CHeldFolder* held /* kept */ = nullptr);
  // An unfinished file's partial copy is removed.
  ~CGenericFolderItemRestorer() override;

  basq::CURI getItemDestURI() const override { return m_itemDestURI; }
  void work() override;
  bool isFinished() override { return m_state == Finished; }
  basq::String getCurrStreamName() const override { return m_currStreamName; }
  int64_t getCurrStreamSize() const override { return m_currStreamSize; }
  int64_t getCurrStreamRestoredBytes() const override { return m_currStreamWritten; }
  int64_t getOverallRestoredBytes() const override { return m_overallWritten; }
  // Whether the item was a folder that this restorer made.
  bool madeFolder() const { return m_madeFolder; }
  // The name (host form) the file got in the held folder once finished
  // there; empty otherwise.
  const std::string& getPlacedName() const { return m_placedName; }

 private:
  void workCreateDestObject();
  void createHeldPart(const CFolderIndexMetaInfo& meta);
  void workGoToNextStream();
  void workWriteStreamData();
  void workFinalize();
  void dropCurrentStream();
  void writeStreamData(const unsigned char* data, int32_t count);
  void writeMainData(const unsigned char* data, int32_t count);
  // Where the item's streams go: the partial copy of a file, else the item.
  const basq::CURI& writeURI() const { return m_partURI.isEmpty() ? m_itemDestURI : m_partURI; }

  basq::P<IReadOnlyBackupStorage> m_storage;
  basq::P<CDataBatchDataExtracter> m_extracter;
  basq::P<CDataItemDownloader> m_downloader;
  basq::P<reliq::CPasswordKeyCache> m_keyCache;
  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_destFolderURI;
  basq::P<IRestoreHandler> m_handler;
  basq::P<CFolderIndexReader> m_reader;
  bool m_restorePermissions;
  basq::CURI m_itemDestURI;
  // A file is written here, beside its name, until it is complete; empty
  // for other items and once renamed.
  basq::CURI m_partURI;
  basq::P<basq::CHeldFolder> m_held;
  // The part's name in m_held where it was made there.
  std::string m_heldPartName;
  std::string m_placedName;
  bool m_madeFolder = false;
  // End of the main data written so far; beyond it lies a hole.
  int64_t m_mainStreamEnd = 0;
  basq::P<basq::IIOStream> m_mainStream;
  basq::P<basq::IIOStream> m_currStream;
  basq::P<CDataBufferer> m_bufferer;
  basq::String m_currStreamName;
  int64_t m_currStreamSize = -1;
  int64_t m_currStreamWritten = 0;
  int64_t m_overallWritten = 0;
  int32_t m_dataIndex = -1;
  State m_state = CreateDestObject;
};

class CFolderItemRestorer : public basq::CBase, public virtual IFolderItemRestorer {
 public:
  CFolderItemRestorer(IReadOnlyBackupStorage* storage /* kept */, CDataBatchDataExtracter* extracter /* kept */,
                      CDataItemDownloader* downloader /* kept */, reliq::CPasswordKeyCache* keyCache /* kept */,
                      basq::IFileSystem* fileSystem /* kept */, const basq::CURI& destFolderURI,
                      IRestoreHandler* handler /* kept */, CFolderIndexReader* reader /* kept */,
                      bool restorePermissions, basq::CHeldFolder* held /* kept */ = nullptr);

  basq::CURI getItemDestURI() const override;
  void work() override;
  bool isFinished() override;
  basq::String getCurrStreamName() const override;
  int64_t getCurrStreamSize() const override;
  int64_t getCurrStreamRestoredBytes() const override;
  int64_t getOverallRestoredBytes() const override;
  bool usesWindowsRestorer() const { return m_useWindowsRestorer; }
  // As the generic restorer's (false and empty for the Windows one).
  bool madeFolder() const;
  std::string getPlacedName() const;

 private:
  void initActualRestorer();
  bool performRestorerFallbackIfNecessary(const basq::CError& e);

  basq::P<IReadOnlyBackupStorage> m_storage;
  basq::P<CDataBatchDataExtracter> m_extracter;
  basq::P<CDataItemDownloader> m_downloader;
  basq::P<reliq::CPasswordKeyCache> m_keyCache;
  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_destFolderURI;
  basq::P<IRestoreHandler> m_handler;
  basq::P<CFolderIndexReader> m_reader;
  bool m_restorePermissions;
  basq::P<basq::CHeldFolder> m_held;
  bool m_useWindowsRestorer = false;
  basq::P<IFolderItemRestorer> m_actual;
};

}  // namespace strx
