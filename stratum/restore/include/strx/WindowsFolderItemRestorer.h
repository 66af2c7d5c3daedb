#pragma once
// Restores one folder index entry to a local path through the Windows
// backup calls (win/FileApi.h), so that its security, alternate data
// streams and other Windows records come back as backed up. The entry's
// "winmeta" data entry holds the records that BackupRead gave for the file,
// each a WIN32_STREAM_ID header (uint32 ID, uint32 attributes, int64 size,
// uint32 name size, UTF-16 name) and its data, except that the records of
// the main data (ID 1) and of alternate streams (ID 4) carry none: their
// data is the entry's "" and "winstrm:<name>" data entries. The records are
// replayed through BackupWrite in their stored order, each data stream's
// data inserted behind its header.
//
// The destination opens without following a link; when an item fails, its
// BackupWrite context is released and its handle closed. A file is written
// under a part name beside its own (newRestorePartName) and renamed over it
// once complete; a failed or abandoned one is removed.

#include <cstdint>
#include <vector>

#include "basq/Base.h"
#include "basq/Path.h"
#include "basq/String.h"
#include "basq/URI.h"
#include "basq/WindowsHandle.h"
#include "strx/FolderItemRestorer.h"

namespace strx {

// One record header of a "winmeta" stream at a position; false when the
// bytes left cannot hold it.
struct CWinMetaRecord {
  uint32_t streamID = 0;
  int64_t size = 0;
  uint32_t nameSize = 0;
  basq::String name;
  // 20 + name size; for the records carried inline, also their data.
  int64_t headerLength() const { return 20 + static_cast<int64_t>(nameSize); }
  int64_t storedLength() const;
  static bool read(const unsigned char* bytes, int64_t available, CWinMetaRecord& record);
};

class CWindowsFolderItemRestorer : public basq::CBase, public virtual IFolderItemRestorer {
 public:
  enum State : int32_t {
    OpenDestFile = 1,
    LoadWinMeta = 2,
    GoToNextStream = 3,
    WriteStreamData = 4,
    Finalize = 5,
    Finished = 6
  };
  // A "winmeta" stream larger than this is refused: it holds records, never
  // file data, and is held whole in memory.
  // Chosen: a generous bound for records that are held whole.
  static constexpr int64_t kMaxWinMetaSize = 16 << 20;

  CWindowsFolderItemRestorer(IReadOnlyBackupStorage* storage /* kept */, CDataBatchDataExtracter* extracter /* kept */,
                             CDataItemDownloader* downloader /* kept */, reliq::CPasswordKeyCache* keyCache /* kept */,
                             const basq::TPathImpl<basq::CWindowsPathTraits>& destFolderPath,
                             IRestoreHandler* handler /* kept */, CFolderIndexReader* reader /* kept */,
                             bool restorePermissions, basq::IFileSystem* fileSystem /* kept */ = nullptr);
  // An unfinished file's part is removed.
  ~CWindowsFolderItemRestorer() override;

  basq::CURI getItemDestURI() const override { return basq::CURI(m_itemPath, false); }
  void work() override;
  bool isFinished() override { return m_state == Finished; }
  basq::String getCurrStreamName() const override { return m_currStreamName; }
  int64_t getCurrStreamSize() const override { return m_currStreamSize; }
  int64_t getCurrStreamRestoredBytes() const override { return m_currStreamWritten; }
  int64_t getOverallRestoredBytes() const override { return m_overallWritten; }

 private:
  void step();
  void workOpenDestFile();
  void workLoadWinMeta();
  void workGoToNextStream();
  void workWriteStreamData();
  void workFinalize();
  void backupWrite(const unsigned char* bytes, int64_t count);
  // Releases the BackupWrite context and closes the handle; errors go to
  // the log.
  void releaseQuietly() noexcept;

  basq::P<IReadOnlyBackupStorage> m_storage;
  basq::P<CDataBatchDataExtracter> m_extracter;
  basq::P<CDataItemDownloader> m_downloader;
  basq::P<reliq::CPasswordKeyCache> m_keyCache;
  basq::TPathImpl<basq::CWindowsPathTraits> m_destFolderPath;
  basq::TPathImpl<basq::CWindowsPathTraits> m_itemPath;
  // Where a file is written until it is complete; empty for other items and
  // once renamed.
  basq::TPathImpl<basq::CWindowsPathTraits> m_partPath;
  basq::P<IRestoreHandler> m_handler;
  basq::P<CFolderIndexReader> m_reader;
  bool m_restorePermissions;
  // What the entry is written through: the restore's destination (one
  // anchored there opens the entry itself, no link followed), else the
  // machine's files by path.
  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CWindowsHandle m_handle;
  void* m_context = nullptr;
  basq::P<CDataBufferer> m_winMeta;
  int32_t m_winMetaIndex = -1;
  int64_t m_readPos = 0;
  basq::P<CDataBufferer> m_currStream;
  int32_t m_currDataIndex = -1;
  basq::String m_currStreamName;
  int64_t m_currStreamSize = 0;
  int64_t m_currStreamWritten = 0;
  int64_t m_overallWritten = 0;
  std::vector<basq::String> m_emptyStreamNames;
  State m_state = OpenDestFile;
};

}  // namespace strx
