/*
 * Rebuilds one Windows file, folder or link at the destination by replaying its stored backup
 * records through BackupWrite. Each call of work() advances a small state machine by one step:
 * open the target, buffer the whole winmeta stream, then take its records one by one, fetching the
 * bytes of data records from their own index entries, and finally finish. The steps share the open
 * handle, the BackupWrite context and the read position in the winmeta buffer, so their order
 * matters. A regular file is built under a part name and takes its real name only at the end; an
 * object destroyed before that deletes the part file.
 */
#include "strx/WindowsFolderItemRestorer.h"

#include <fcntl.h>

#include <cstring>

#include "basq/AnchoredFileSystem.h"
#include "basq/Error.h"
#include "basq/FileRef.h"
#include "basq/Files.h"
#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "strx/FolderListing.h"
#include "strx/RestoreNames.h"
#include "win/FileApi.h"

namespace strx {

namespace {

const basq::String kWinMeta(winMetaDataEntryName());
const basq::String kSubStreamPrefix(subStreamDataEntryPrefix());
constexpr int32_t kStepBytes = kRestoreStepBytes;
constexpr int32_t kWaitMillis = kRestoreStepWaitMillis;

// Reads byte by byte, lowest first, so neither alignment nor the host's byte order matters: 10 00
// 00 00 gives 16.
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

[[noreturn]] void throwTruncated() { throw basq::CError("Internal error: truncated winmeta stream", basq::String(), -1); }

// The callers take this code to mean that the destination has no sub-streams, and then skip a
// named stream instead of failing the item.
bool isSysError282(const basq::CError& e) { return e.getDomain() == basq::sysErrorDomain() && e.getCode() == 282; }

}  // namespace

int64_t CWinMetaRecord::storedLength() const {
  // The Windows records keep only the header of a data record: its bytes
  // are stored as the main data or as the named stream's own entry.
  if (streamID == win::BACKUP_DATA || streamID == win::BACKUP_ALTERNATE_DATA) return headerLength();
  // Only the low 32 bits of the size are counted and they are taken as unsigned, so the sum cannot
  // fall below the header's length: a size of -1 counts as 4294967295.
  return headerLength() + static_cast<int64_t>(static_cast<uint32_t>(size & 0xffffffff));
}

bool CWinMetaRecord::read(const unsigned char* bytes, int64_t available, CWinMetaRecord& record) {
  // The fixed part of a header takes 20 bytes: the stream ID at 0, the size at 8 and the name's
  // length in bytes at 16. The name follows at 20.
  if (available < 20) return false;
  record.streamID = le32(bytes);
  std::memcpy(&record.size, bytes + 8, 8);
  record.nameSize = le32(bytes + 16);
  // The name's length comes from the stream itself, so it is checked against the bytes at hand
  // before the name is allocated and copied.
  if (available < record.headerLength()) return false;
  // The length is in bytes and the string in UTF-16 units: a nameSize of 20 gives 10 units.
  std::u16string name(record.nameSize / 2, u'\0');
  std::memcpy(name.data(), bytes + 20, name.size() * 2);
  record.name = basq::String(name);
  return true;
}

CWindowsFolderItemRestorer::CWindowsFolderItemRestorer(IReadOnlyBackupStorage* storage,
                                                       CDataBatchDataExtracter* extracter,
                                                       CDataItemDownloader* downloader,
                                                       reliq::CPasswordKeyCache* keyCache,
                                                       const basq::TPathImpl<basq::CWindowsPathTraits>& destFolderPath,
                                                       IRestoreHandler* handler, CFolderIndexReader* reader,
                                                       bool restorePermissions, basq::IFileSystem* fileSystem)
    : m_storage(storage),
      m_extracter(extracter),
      m_downloader(downloader),
      m_keyCache(keyCache),
      m_destFolderPath(destFolderPath),
      m_handler(handler),
      m_reader(reader),
      m_restorePermissions(restorePermissions),
      m_fileSystem(fileSystem ? basq::P<basq::IFileSystem>(fileSystem)
                              : basq::P<basq::IFileSystem>(basq::CFileSystem::getDefault())) {
  // The name comes from the backup, so it is checked before it becomes part of a path.
  checkRestoreName(reader->getCurrName(), "an item");
  m_itemPath = (destFolderPath << reader->getCurrName()).toNormalized();
}

// The handle is closed before the delete, because it was opened without sharing. The part path is
// empty for folders and links, and again once a file has been renamed, so a finished item is left
// alone.
CWindowsFolderItemRestorer::~CWindowsFolderItemRestorer() {
  releaseQuietly();
  if (m_partPath.isEmpty()) return;
  // A failed or abandoned file leaves nothing behind, least of all under its name.
  try {
    m_fileSystem->deleteFile(basq::CURI(m_partPath, false), true);
  } catch (const basq::CError& e) {
    basq::logWarning(e, "Cannot remove the partly restored file '" + m_partPath.toString() + "'.");
  }
}

// Failures are only logged here, since this runs while another error is on its way or from the
// destructor. It may run twice for one item: the context is cleared after the first time.
void CWindowsFolderItemRestorer::releaseQuietly() noexcept {
  if (m_context) {
    // The 1 is BackupWrite's abort argument, which frees the context. The call needs the handle,
    // so it comes before the close.
    if (!win::BackupWrite(m_handle.get(), nullptr, 0, nullptr, 1, m_restorePermissions, &m_context))
      basq::logWarning("Cannot release the BackupWrite context of '" + m_itemPath.toString() + "'.");
    m_context = nullptr;
  }
  if (!m_handle.close()) basq::logWarning("Cannot close '" + m_itemPath.toString() + "'.");
}

void CWindowsFolderItemRestorer::work() {
  try {
    step();
  } catch (...) {
    // Only Finalize releases them on success; a failed item must not keep them.
    releaseQuietly();
    throw;
  }
}

void CWindowsFolderItemRestorer::step() {
  if (m_state == Finished) return;
  if (m_state == OpenDestFile) {
    workOpenDestFile();
    // Opening the target and the first fill of the winmeta buffer share one call; each later call
    // does a single step.
    if (m_state == LoadWinMeta) workLoadWinMeta();
    return;
  }
  switch (m_state) {
    case LoadWinMeta: workLoadWinMeta(); break;
    case GoToNextStream: workGoToNextStream(); break;
    case WriteStreamData: workWriteStreamData(); break;
    case Finalize: workFinalize(); break;
    default: throw basq::CError("Internal error: bad windows folder item restorer state.", basq::String(), -1);
  }
}

void CWindowsFolderItemRestorer::workOpenDestFile() {
  const CFolderIndexMetaInfo& meta = m_reader->getCurrMetaInfo();
  // A link to a folder is made as a folder first, because its reparse data can only be put on a
  // directory.
  bool folder = meta.getType() == basq::IFileInfoBase::typeFolder ||
                (meta.getType() == basq::IFileInfoBase::typeSymLink &&
                 meta.getSymLinkType() == basq::IFileInfoBase::symLinkFolder);
  // This default remains for what is neither folder nor regular file, such as a link to a file: it
  // is created directly under its final name.
  win::DWORD disposition = win::CREATE_ALWAYS;
  basq::TPathImpl<basq::CWindowsPathTraits> openPath = m_itemPath;
  if (folder) {
    m_fileSystem->ensureFolderExists(basq::CURI(m_itemPath, false), 511);
    disposition = win::OPEN_EXISTING;
  } else if (meta.getType() == basq::IFileInfoBase::typeFile) {
    checkNoOtherObjectAt(m_fileSystem.get(), basq::CURI(m_itemPath, false));
    // Written under a name of its own and renamed when complete, so that its
    // name never holds partial data; an existing file stays as it is until then.
    openPath = (m_destFolderPath << newRestorePartName()).toNormalized();
    disposition = win::CREATE_NEW;
  }
  win::DWORD access = win::GENERIC_READ | win::GENERIC_WRITE;
  // BackupWrite needs these rights to set the owner and the access lists, and they are asked for
  // only when permissions are to be restored.
  if (m_restorePermissions) access |= win::ACCESS_SYSTEM_SECURITY | win::WRITE_OWNER | win::WRITE_DAC;
  const basq::String path = openPath.toString();
  win::HANDLE h = win::INVALID_HANDLE_VALUE;
  if (auto* anchored = dynamic_cast<basq::CAnchoredFileSystem*>(m_fileSystem.get())) {
    // The entry itself, reached from the held destination.
    const int fd = anchored->openEntry(basq::CURI(openPath, false),
                                       folder ? O_RDONLY | O_DIRECTORY : O_RDWR | O_CREAT | O_EXCL, 0600);
    h = win::adoptFileDescriptor(fd, basq::toHostPath(openPath), folder, access);
  } else {
    // Backup semantics let a folder be opened at all, and the reparse flag opens a link itself
    // instead of its target. The share mode of 0 keeps others out until the handle is closed.
    h = win::CreateFileW(path.c_str(), access, 0, nullptr, disposition,
                         win::FILE_FLAG_BACKUP_SEMANTICS | win::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  }
  if (h == win::INVALID_HANDLE_VALUE)
    basq::throwSysError(win::errnoFromWindowsError(win::GetLastError()), "Cannot open '" + m_itemPath.toString() + "'",
                        basq::CProps{{"func", "CreateFile"},
                                     {"action", "CWindowsFolderItemRestorer::workOpenDestFile"},
                                     {"destPath", m_itemPath.toString()}});
  // Recorded only after the open has succeeded: had the part name been taken by another file, the
  // destructor must not delete that one.
  if (!(openPath == m_itemPath)) m_partPath = openPath;
  m_handle.reset(h);
  // A flag that cannot be set does not fail the item, and a destination that doesn't support it
  // isn't even logged.
  auto setFlag = [&](void (*set)(win::HANDLE, bool), const char* what) {
    try {
      set(m_handle.get(), true);
    } catch (const basq::CError& e) {
      if (!basq::couldBeUnsupportedError(e))
        basq::logWarning(basq::String("Ignored error setting '") + what + "' flag on restored file: " +
                         m_itemPath.toString());
    }
  };
  // Both flags are set while the file is still empty, so that they apply to the data written
  // later.
  if (meta.getFlags() & CFolderIndexMetaInfo::flagCompressed) setFlag(&basq::CFileRef::winSetFileCompressed, "compressed");
  if (meta.getFlags() & CFolderIndexMetaInfo::flagSparse) setFlag(&basq::CFileRef::winSetFileSparse, "sparse");
  m_state = LoadWinMeta;
}

// Runs once per step until the stream has ended. The records are parsed only after that, so a
// record is never cut short merely because its bytes are still on their way.
void CWindowsFolderItemRestorer::workLoadWinMeta() {
  if (!m_winMeta) {
    int32_t index = findDataEntry(*m_reader, kWinMeta);
    if (index < 0) throw basq::CError("Internal error: winmeta stream not found.", basq::String(), -1);
    m_winMetaIndex = index;
    const CFolderIndexData& data = m_reader->getCurrData(index);
    // The size given by the index is checked before anything is fetched; the check below uses the
    // bytes really received, should the two differ.
    if (getDataStreamSize(data) > kMaxWinMetaSize)
      throw basq::CError("The winmeta stream of '" + m_itemPath.toString() + "' is larger than any such stream can be.",
                         basq::String(), -1);
    m_winMeta = createDataBufferer(*m_reader, data, m_extracter.get(), m_downloader.get(), m_keyCache.get());
  }
  if (m_winMeta->getBuffered() > kMaxWinMetaSize)
    throw basq::CError("The winmeta stream of '" + m_itemPath.toString() + "' is larger than any such stream can be.",
                       basq::String(), -1);
  try {
    // The target grows with what is already buffered, so the stream piles up whole: with 100 bytes
    // held, the next step asks for 100 plus one step.
    m_winMeta->fillBuffer(m_winMeta->getBuffered() + kStepBytes, kWaitMillis);
  } catch (const basq::CError& e) {
    throwStoredDataError(e, m_reader->getCurrData(m_winMetaIndex), m_reader->getCurrName(), kWinMeta);
  }
  if (m_winMeta->hasHitEndOfStream()) m_state = GoToNextStream;
}

// Handles one record per call, starting at m_readPos. A data record sends only its header here and
// leaves its bytes to workWriteStreamData; other records are written whole from the buffer.
void CWindowsFolderItemRestorer::workGoToNextStream() {
  // The size fields are patched in place: the buffer is this object's own.
  basq::TBuffer<unsigned char>& buffer = m_winMeta->getBuffer();
  int64_t remaining = m_winMeta->getBuffered() - m_readPos;
  if (remaining == 0) {
    m_state = Finalize;
    return;
  }
  unsigned char* at = buffer.getData() + m_readPos;
  CWinMetaRecord record;
  if (!CWinMetaRecord::read(at, remaining, record)) throwTruncated();
  try {
    if (record.streamID == win::BACKUP_DATA || record.streamID == win::BACKUP_ALTERNATE_DATA) {
      basq::String entryName, subName;
      // An unnamed record is the main data, which is looked up under the empty entry name.
      if (!record.name.isEmpty()) {
        const basq::String suffix(u":$DATA");
        // The length test rejects a bare ":$DATA", whose single colon would match both the start
        // and the suffix. For ":abc:$DATA", 10 - 1 - 6 leaves 3 units, "abc".
        if (record.name.startsWith(u":") && record.name.endsWith(suffix) &&
            record.name.length() >= suffix.length() + 1) {
          subName = record.name.substr(1, record.name.length() - 1 - suffix.length());
        } else {
          basq::logError("Error restoring alternate data stream of '" + m_itemPath.toString() +
                         "'. The format of the windows stream name '" + record.name +
                         "' is not recognized. Using the stream name as is / unfiltered.");
          subName = record.name;
        }
        // Checked after both branches, so a name taken unfiltered is covered too.
        checkRestoreName(subName, "a stream");
        entryName = kSubStreamPrefix + subName;
      }
      m_currStream = nullptr;
      int32_t index = findDataEntry(*m_reader, entryName);
      if (index < 0) {
        basq::logWarning("The windows alternate data stream '" + entryName + "' of '" + m_itemPath.toString() +
                         "' was not found in the folder index data. This probably indicates that the alternate "
                         "data stream was deleted before it could be backed up. Ignoring stream.");
        // Nothing has been sent to BackupWrite for this record yet, so skipping the header is
        // enough and the state stays at the next record.
        m_readPos += record.headerLength();
        return;
      }
      const CFolderIndexData& data = m_reader->getCurrData(index);
      // Kept so that a read error in a later step can name the entry it belongs to.
      m_currDataIndex = index;
      m_currStreamSize = getDataStreamSize(data);
      m_currStreamWritten = 0;
      m_currStreamName = subName;
      m_currStream = createDataBufferer(*m_reader, data, m_extracter.get(), m_downloader.get(), m_keyCache.get());
      int64_t size = m_currStreamSize;
      // BackupWrite takes as many data bytes as the header announces, so the header must carry the
      // size of the data that will follow: if the record says 100 and the index 80, 80 is written
      // into it.
      std::memcpy(at + 8, &size, 8);
      // Remembered because no data follows the header of an empty stream; workFinalize makes sure
      // that it exists.
      if (size == 0 && !subName.isEmpty()) m_emptyStreamNames.push_back(subName);
      backupWrite(at, record.headerLength());
      m_readPos += record.headerLength();
      m_state = WriteStreamData;
      return;
    }
    // Records other than data have their content inside the winmeta stream, so all of it must be
    // there.
    if (remaining < record.storedLength()) throwTruncated();
    backupWrite(at, record.storedLength());
    m_readPos += record.storedLength();
  } catch (const basq::CError& e) {
    // Without a stream name, as for the main data, the error stands and the item fails.
    if (!isSysError282(e) || m_currStreamName.isEmpty()) throw;
    basq::logWarning("Unable to restore sub-stream '" + m_currStreamName + "' of '" + m_itemPath.toString() +
                     "' because sub-streams are not supported by the dest filesystem. Skipping stream.");
    m_currStream = nullptr;
    // The position had not moved when the write failed, so the record is passed over exactly once;
    // for a named data record this is its header alone.
    m_readPos += record.storedLength();
    m_state = GoToNextStream;
  }
}

// Passes on at most one buffered portion per call and stays in this state until the stream ends.
// If nothing arrives within the wait, a later call tries again.
void CWindowsFolderItemRestorer::workWriteStreamData() {
  try {
    bool filled = false;
    try {
      filled = m_currStream->fillBuffer(kStepBytes, kWaitMillis);
    } catch (const basq::CError& e) {
      // The inner try covers only the reading, so errors of the stored data are reported as such
      // and not mixed with those of writing to the destination.
      throwStoredDataError(e, m_reader->getCurrData(m_currDataIndex), m_reader->getCurrName(), m_currStreamName);
    }
    if (filled) {
      int32_t n = m_currStream->getBuffered();
      backupWrite(m_currStream->getBuffer().getData(), n);
      m_currStreamWritten += n;
      m_overallWritten += n;
      m_currStream->clearBuffer();
    }
  } catch (const basq::CError& e) {
    // A value the destination cannot keep fails as its record ends.
    if (!isSysError282(e) || m_currStreamName.isEmpty()) throw;
    basq::logWarning("Unable to restore sub-stream '" + m_currStreamName + "' of '" + m_itemPath.toString() +
                     "' because sub-streams are not supported by the dest filesystem. Skipping stream.");
    // The rest of the stream is not fetched. Its header was passed when the stream began, so the
    // next step starts at the following record.
    m_currStream = nullptr;
    m_state = GoToNextStream;
    return;
  }
  if (!m_currStream->hasHitEndOfStream()) return;
  // The header has already announced m_currStreamSize. With 80 announced and 70 delivered,
  // BackupWrite would take the first 10 bytes of the next record as data.
  if (m_currStreamWritten != m_currStreamSize)
    throw basq::CError("Internal error: actual stream size does not equal size from folder index.", basq::String(), -1);
  m_currStream = nullptr;
  m_state = GoToNextStream;
}

void CWindowsFolderItemRestorer::backupWrite(const unsigned char* bytes, int64_t count) {
  // An empty portion must not reach BackupWrite as a call of its own.
  if (count <= 0) return;
  win::DWORD written = 0;
  // The first call creates the context and the later ones continue it, which is how a header and
  // its data can come in separate calls.
  if (!win::BackupWrite(m_handle.get(), bytes, static_cast<win::DWORD>(count), &written, 0, m_restorePermissions,
                        &m_context))
    basq::throwSysError(win::errnoFromWindowsError(win::GetLastError()), "Cannot write '" + m_itemPath.toString() + "'",
                        basq::CProps{{"func", "BackupWrite"},
                                     {"action", "CWindowsFolderItemRestorer::backupWrite"},
                                     {"destPath", m_itemPath.toString()}});
  // A short write is an error and is not resumed.
  if (static_cast<int64_t>(written) < count)
    throw basq::CIOError(basq::CIOError::writeError, basq::String(),
                         basq::CProps{{basq::CIOError::paramURI(), basq::CURI(m_itemPath, false).toString(true)}});
}

void CWindowsFolderItemRestorer::workFinalize() {
  // Here, unlike in releaseQuietly, a failure to finish or to close fails the item, before a file
  // can get its real name.
  if (!win::BackupWrite(m_handle.get(), nullptr, 0, nullptr, 1, m_restorePermissions, &m_context))
    basq::throwSysError(win::errnoFromWindowsError(win::GetLastError()), "Cannot finish '" + m_itemPath.toString() + "'",
                        basq::CProps{{"func", "BackupWrite"}, {"action", "CWindowsFolderItemRestorer::workFinalize"}});
  // Cleared at once, so that releaseQuietly does not free it a second time.
  m_context = nullptr;
  if (!m_handle.close())
    basq::throwSysError(win::errnoFromWindowsError(win::GetLastError()), "Cannot close '" + m_itemPath.toString() + "'");
  // The host keeps a named stream as an attribute of the file: the local file
  // system's sub-streams stand for "path:name".
  basq::IFileSystem* local = m_fileSystem.get();
  // A file still has its part name here, so the streams and the meta information go to that one
  // and move along with the rename.
  basq::CURI itemURI(m_partPath.isEmpty() ? m_itemPath : m_partPath, false);
  for (const basq::String& name : m_emptyStreamNames) {
    try {
      try {
        // Opened for reading first: a stream that BackupWrite already made is left as it is, and
        // only a missing one is created.
        local->createSubDataStream(itemURI, name, basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>())
            ->close();
      } catch (const basq::CError& e) {
        if (!basq::isFileOrFolderNotFoundError(e)) throw;
        local->createSubDataStream(itemURI, name, basq::IIOStream::accessWrite,
                                   basq::TFlags<basq::IIOStream::Flags>(basq::IIOStream::flagCreate))
            ->close();
      }
    } catch (const basq::CError& e) {
      if (!isSysError282(e)) throw;
      basq::logWarning("Unable to restore empty sub-stream '" + name + "' of '" + m_itemPath.toString() +
                       "' because sub-streams are not supported by the dest filesystem. Skipping stream.");
    }
  }
  // Applied after the last stream has been made and before the rename, so a file appears under its
  // real name with its meta information already set.
  restoreMetaInfo(local, itemURI, m_reader->getCurrMetaInfo());
  if (!m_partPath.isEmpty()) {
    local->moveFileOrFolder(itemURI, basq::CURI(m_itemPath, false), true);
    // Cleared only after the move has succeeded; if the move throws, the destructor still finds
    // the part file and deletes it.
    m_partPath = basq::TPathImpl<basq::CWindowsPathTraits>();
  }
  m_state = Finished;
}

}  // namespace strx
