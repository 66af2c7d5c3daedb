/*
 * Restores one item of a backup folder, as a folder index entry describes it, in small steps
 * driven by work(). CFolderItemRestorer picks a Windows or a generic restorer and passes the calls
 * on to it, falling back to the generic one if the Windows one meets an unsupported or access
 * denied error. The generic restorer makes the object, writes the entry's data streams one after
 * another, then sets the metadata and renames the object into place. Both classes read the entry
 * through the reader's current position, so the reader must stay on that entry until the item is
 * finished. The free functions find, open and measure an entry's data and check what stands at a
 * destination name.
 */
#include "strx/FolderItemRestorer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "basq/AnchoredFileSystem.h"
#include "basq/Error.h"
#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "strx/EngineErrors.h"
#include "strx/FolderIndexEntryData.h"
#include "strx/FolderListing.h"
#include "strx/RestoreNames.h"
#include "strx/UniversalPath.h"
#include "strx/WindowsFolderItemRestorer.h"

namespace strx {

namespace {

const basq::String kWinMeta(winMetaDataEntryName());
const basq::String kSubStreamPrefix(subStreamDataEntryPrefix());
constexpr int32_t kStepBytes = kRestoreStepBytes;
// A step that writes from where the data lies moves more at once.
// Chosen: 1 MiB, sixteen steps' worth, per write from the opened part.
constexpr int32_t kSpanBytes = 16 * kRestoreStepBytes;
constexpr int32_t kWaitMillis = kRestoreStepWaitMillis;

// Meant to run after ensureFolderExists(), which may be content with a link that leads to a
// folder. Restoring through such a link would put the contents outside the destination.
void checkFolderNotLink(basq::IFileSystem* fileSystem, const basq::CURI& uri) {
  basq::P<basq::IFileInfoBase> info = fileSystem->getFileInfo(uri, false);
  if (info->getType() != basq::IFileInfoBase::typeFolder) {
    basq::CProps props;
    props.set("uri", uri.toString(true));
    throw basq::CFileSystemError(basq::CFileSystemError::alreadyExists,
                                 "Refused to restore the folder '" + uri.toString(true) +
                                     "': a link or another non-folder stands where it goes",
                                 props);
  }
}

void checkNoOtherObjectThanFifoAt(basq::IFileSystem* fileSystem, const basq::CURI& uri) {
  const basq::IFileInfoBase::Type type = basq::itemTypeAt(fileSystem, uri);
  // typeUnknown is the answer when nothing stands there. typeOther is the type a FIFO has here, so
  // one that an earlier run already made does not stop this one.
  if (type == basq::IFileInfoBase::typeUnknown || type == basq::IFileInfoBase::typeOther) return;
  throw basq::CFileSystemError(basq::CFileSystemError::unspecified,
                               "Cannot make the FIFO '" + uri.toString(true) + "': another item stands where it goes",
                               basq::CProps{{"uri", uri.toString(true)}});
}

}  // namespace

// Opens the data of one stream, from a batch shared by many entries or from a data item of its
// own. In both cases it is tied to the names that may own the entry, so that an index entry
// pointing to another file's data is noticed and not restored under the wrong name.
basq::P<CDataBufferer> createDataBufferer(const CFolderIndexReader& entry, const CFolderIndexData& data,
                                          CDataBatchDataExtracter* extracter, CDataItemDownloader* downloader,
                                          reliq::CPasswordKeyCache* keyCache) {
  std::vector<basq::String> owners = namesThatMayOwnEntryData(entry);
  switch (data.getContainerType()) {
    case DataBatchContainer: {
      basq::P<CDataBufferer> bufferer =
          new CDataBufferer(extracter, CDataBatchID(data.getContainerID()), data.getBatchOffset());
      // The bufferer is given the names to check against, as the batch id alone does not tell
      // whose data lies at the offset.
      bufferer->expectOwner(std::move(owners), data.getID(), entry.getCurrName());
      return bufferer;
    }
    case DataItemContainer: {
      const CDataItemID id(data.getContainerID());
      // Here the id can be checked against the names at once, before anything is downloaded.
      if (!dataItemStoredForOneOf(id, data.getID(), owners))
        throw basq::CFileCorruptedError("The storage is damaged: its folder index entry points to a data item a "
                                        "run stored for another name (the entry was renamed or swapped with "
                                        "another); it is not restored.",
                                        basq::CProps{{"entry", entry.getCurrName()}});
      return new CDataBufferer(id, downloader, keyCache);
    }
  }
  // Reached when the number read from the index matches neither container type.
  throw basq::CError("Internal error: stream has invalid data container type (" +
                         basq::toString(static_cast<int64_t>(data.getContainerType())) + ").",
                     basq::String(), -1);
}

// A batch holds many streams, so the size of this one is in the index entry; a data item carries
// its size in its id. workWriteStreamData() compares the bytes written with this number at the
// end.
int64_t getDataStreamSize(const CFolderIndexData& data) {
  switch (data.getContainerType()) {
    case DataBatchContainer: return data.getSize_Batch();
    case DataItemContainer: return CDataItemID(data.getContainerID()).extractSize();
  }
  throw basq::CError("Internal error: stream has invalid data container type (" +
                         basq::toString(static_cast<int64_t>(data.getContainerType())) + ").",
                     basq::String(), -1);
}

// Replaces a bare read error by one that names the stored file and the item it was needed for. It
// is meant for use inside a catch block and does not return normally.
void throwStoredDataError(const basq::CError& e, const CFolderIndexData& data, const basq::String& itemName,
                          const basq::String& streamName) {
  // A lost storage or an abort says so itself.
  if (dynamic_cast<const CInterruptingError*>(&e)) e.throwClone();
  // Damage named in words already.
  if (e.getMessage().startsWith(u"The storage is damaged: ")) e.throwClone();
  const basq::String file = data.getContainerType() == DataBatchContainer
                                ? "data batch '" + data.getContainerID() + "'"
                                : "data item '" + data.getContainerID() + "'";
  // The properties, domain and code of the original are kept, because callers further up decide by
  // them, for example whether a stream may be skipped or the generic restorer should be tried.
  basq::CProps props = e.getProps();
  props.set("storedFile", data.getContainerID());
  props.set("item", itemName);
  throw basq::CError("The storage is damaged: its " + file + " cannot be read for '" + itemName + "'" +
                         (streamName.isEmpty() ? basq::String() : " (stream '" + streamName + "')") + ": " +
                         e.getMessage(),
                     e.getDomain(), e.getCode(), props, &e);
}

// Gives the first entry with that name, or -1 if there is none. An empty name finds the main data.
int32_t findDataEntry(const CFolderIndexReader& reader, const basq::String& name) {
  for (int32_t i = 0; i < reader.getCurrDataCount(); ++i)
    if (reader.getCurrData(i).getID() == name) return i;
  return -1;
}

// Decides whether a failing sub-stream is skipped with a warning or fails the item.
bool isSubStreamNotSupportedError(const basq::CError& e) {
  return basq::couldBeUnsupportedError(e) || (e.getDomain() == basq::sysErrorDomain() && e.getCode() == 282);
}

// ---- generic

CGenericFolderItemRestorer::CGenericFolderItemRestorer(IReadOnlyBackupStorage* storage,
                                                       CDataBatchDataExtracter* extracter,
                                                       CDataItemDownloader* downloader,
                                                       reliq::CPasswordKeyCache* keyCache,
                                                       basq::IFileSystem* fileSystem, const basq::CURI& destFolderURI,
                                                       IRestoreHandler* handler, CFolderIndexReader* reader,
                                                       bool restorePermissions, basq::CHeldFolder* held)
    : m_storage(storage),
      m_extracter(extracter),
      m_downloader(downloader),
      m_keyCache(keyCache),
      m_fileSystem(fileSystem),
      m_destFolderURI(destFolderURI),
      m_handler(handler),
      m_reader(reader),
      m_restorePermissions(restorePermissions),
      m_itemDestURI(appendRestoreName(destFolderURI, reader->getCurrName()).toNormalized()),
      m_held(held) {}

CGenericFolderItemRestorer::~CGenericFolderItemRestorer() {
  // The part URI is set only between making the part and renaming it. An empty one means there is
  // nothing to clean up: either nothing was made or the item is in place.
  if (m_partURI.isEmpty()) return;
  // A failed or abandoned file leaves nothing behind, least of all under its name.
  try {
    m_currStream = nullptr;
    // All streams are let go before the deletion, since some platforms refuse to delete a file
    // that is still open.
    if (basq::P<basq::IIOStream> main = std::move(m_mainStream)) main->close();
    // A part made through the held folder is removed through it as well, by name and without
    // looking up the path again.
    if (m_heldPartName.empty()) {
      m_fileSystem->deleteFile(m_partURI, true);
    } else if (!m_held->remove(m_heldPartName)) {
      // Saved at once, because building the message below could change errno. A part that is
      // already gone is no problem and is not logged.
      const int err = errno;
      if (err != ENOENT)
        basq::logWarning("Cannot remove the partly restored file '" + m_partURI.toString(true) +
                         "': " + basq::getSysErrorMessage(err));
    }
  } catch (const basq::CError& e) {
    basq::logWarning(e, "Cannot remove the partly restored file '" + m_partURI.toString(true) + "'.");
  }
}

// Does one step of the current state; once Finished, further calls do nothing. Errors leave the
// state as it was and go to the caller, and the destructor removes the part when the restorer is
// dropped.
void CGenericFolderItemRestorer::work() {
  switch (m_state) {
    case CreateDestObject: workCreateDestObject(); break;
    case GoToNextStream: workGoToNextStream(); break;
    case WriteStreamData: workWriteStreamData(); break;
    case Finalize: workFinalize(); break;
    case Finished: break;
  }
}

void CGenericFolderItemRestorer::workCreateDestObject() {
  const CFolderIndexMetaInfo& meta = m_reader->getCurrMetaInfo();
  switch (meta.getType()) {
    case basq::IFileInfoBase::typeFile: {
      // With a held folder no check comes first. The rename in workFinalize() finds out whether
      // the name is taken.
      if (m_held) {
        createHeldPart(meta);
        break;
      }
      // An early refusal, before any data is fetched. An ordinary file passes, because the final
      // rename replaces it.
      checkNoOtherObjectAt(m_fileSystem.get(), m_itemDestURI);
      // Written under a name of its own and renamed when complete, so that
      // its name never holds partial data.
      basq::CURI part = (m_destFolderURI << newRestorePartName()).toNormalized();
      m_mainStream = m_fileSystem->createStream(
          part, basq::IIOStream::accessReadWrite,
          basq::TFlags<basq::IIOStream::Flags>(basq::IIOStream::flagMustNotExist) | basq::IIOStream::flagNoFollow);
      // Set only after the creation worked with flagMustNotExist, so the destructor cannot delete
      // a file that somebody else made.
      m_partURI = part;
      if (meta.hasUnixInfo()) {
        // Nobody else reads the data while it is written; the stored mode
        // follows. Through the open file where it can be: no path again.
        basq::P<basq::IFileMetaModifier> modifier = basq::createOpenFileMetaModifier(m_mainStream.get());
        if (!modifier) modifier = m_fileSystem->createMetaModifier(m_partURI, false);
        modifier->setUnixMode(0600);
        modifier->applyCachedChanges();
      }
      break;
    }
    case basq::IFileInfoBase::typeFolder:
      // Its mode and times come after its contents (CRestorer).
      if (m_held) {
        m_madeFolder = m_held->ensureFolder(m_reader->getCurrName().toUTF8(), 0700, m_itemDestURI);
        break;
      }
      // 448 is 0700 in octal, the same mode the held branch above passes: nobody else can enter
      // the folder while it is being filled.
      m_madeFolder = m_fileSystem->ensureFolderExists(m_itemDestURI, 448);
      checkFolderNotLink(m_fileSystem.get(), m_itemDestURI);
      break;
    case basq::IFileInfoBase::typeSymLink: {
      // The target is stored in a form that does not depend on the platform and is turned into a
      // native path here. The link is made as it is, without a check that its target exists.
      CUniversalPath target(meta.getSymLinkTargetPath());
      basq::CURI targetURI(target.getNativeFilePath(), false);
      checkNoOtherObjectThanLinkAt(m_fileSystem.get(), m_itemDestURI);
      // Made under a name of its own and renamed over its name, where a
      // killed restore may have made it already.
      const basq::CURI part = (m_destFolderURI << newRestorePartName()).toNormalized();
      // A link of unknown kind is made as a file link. The difference matters on Windows, where
      // links to files and to folders are separate things.
      switch (meta.getSymLinkType()) {
        case basq::IFileInfoBase::symLinkFile:
        case basq::IFileInfoBase::symLinkUnknown: m_fileSystem->createFileSymLink(targetURI, part); break;
        case basq::IFileInfoBase::symLinkFolder: m_fileSystem->createFolderSymLink(targetURI, part); break;
        default:
          throw basq::CError("Invalid symlink type: " + basq::toString(static_cast<int64_t>(meta.getSymLinkType())),
                             basq::String(), -1);
      }
      m_partURI = part;
      break;
    }
    default: {
      // A FIFO comes back as one, made under a name of its own as a file is.
      auto* held = dynamic_cast<basq::CAnchoredFileSystem*>(m_fileSystem.get());
      // Only a destination opened as an anchored file system offers createFifo(). The Unix mode
      // must be stored too, as it is what tells a FIFO from a device or a socket.
      if (held && meta.getType() == basq::IFileInfoBase::typeOther && meta.hasUnixInfo() &&
          S_ISFIFO(static_cast<mode_t>(meta.getUnixMode()))) {
        checkNoOtherObjectThanFifoAt(m_fileSystem.get(), m_itemDestURI);
        const basq::CURI part = (m_destFolderURI << newRestorePartName()).toNormalized();
        held->createFifo(part, 0600);
        m_partURI = part;
        break;
      }
      // Nothing would ever be written for it: the item fails instead of
      // never finishing.
      throw basq::CError("Cannot restore an item of the unsupported type " +
                             basq::toString(static_cast<int64_t>(meta.getType())) +
                             " (a special file this destination cannot make).",
                         basq::String(), -1);
    }
  }
  // Reached only if the object was made. Folders go through the stream states too, since they can
  // have sub-streams.
  m_state = GoToNextStream;
}

void CGenericFolderItemRestorer::createHeldPart(const CFolderIndexMetaInfo& meta) {
  // Made under a name of its own, where nothing stands: what stands at the
  // item's name is looked at only if the rename into place finds it taken.
  // Nobody else reads the data while it is written; a stored mode follows.
  const basq::String part = newRestorePartName();
  const basq::CURI partURI = (m_destFolderURI << part).toNormalized();
  std::string name = part.toUTF8();
  // With a stored mode, 0600 protects the data until the mode is set. Without one, nothing would
  // widen 0600 later, so the usual creation mode is used from the start.
  m_mainStream = m_held->createFile(name, meta.hasUnixInfo() ? 0600 : 0666, partURI);
  m_partURI = partURI;
  // Tells the destructor and workFinalize() that the part belongs to the held folder. It is set
  // after the part URI, without which the destructor would not look at it.
  m_heldPartName = std::move(name);
}

void CGenericFolderItemRestorer::dropCurrentStream() {
  // The member is emptied before the close. If close() throws, no stream is left behind that a
  // later call would close again.
  basq::P<basq::IIOStream> stream = std::move(m_currStream);
  m_bufferer = nullptr;
  // The main stream stays open to the end; a sub-stream is written when it closes.
  if (stream && stream != m_mainStream) stream->close();
}

void CGenericFolderItemRestorer::workGoToNextStream() {
  dropCurrentStream();
  m_currStreamSize = -1;
  m_currStreamWritten = 0;
  m_currStreamName = basq::String();
  const CFolderIndexMetaInfo& meta = m_reader->getCurrMetaInfo();
  for (;;) {
    // The index stays on the entry being written, and workWriteStreamData() uses it to name that
    // entry in errors.
    ++m_dataIndex;
    if (m_dataIndex >= m_reader->getCurrDataCount()) {
      m_state = Finalize;
      return;
    }
    const CFolderIndexData& data = m_reader->getCurrData(m_dataIndex);
    const basq::String& name = data.getID();
    basq::String subName;
    if (name.isEmpty()) {
      // The unnamed entry is the main data, which only a file has. For other types there is no
      // main stream to write to.
      if (meta.getType() != basq::IFileInfoBase::typeFile) continue;
      m_currStream = m_mainStream;
    } else if (name.startsWith(kSubStreamPrefix)) {
      subName = name.substr(kSubStreamPrefix.length());
      // The name comes from the storage and becomes part of a destination name, so it is checked
      // before it is used.
      checkRestoreName(subName, "a stream");
      try {
        // Attached to the object under the name it has at this moment, which for a file is still
        // the part. The rename then moves both together.
        m_currStream = m_fileSystem->createSubDataStream(writeURI(), subName, basq::IIOStream::accessReadWrite,
                                                         basq::TFlags<basq::IIOStream::Flags>(basq::IIOStream::flagTruncate));
      } catch (const basq::CError& e) {
        if (!isSubStreamNotSupportedError(e)) throw;
        basq::logWarning("Unable to restore sub-stream '" + subName + "' of '" + m_itemDestURI.toString(true) +
                         "' because sub-streams are not supported by the dest filesystem. Skipping stream.");
        // The item is kept without this stream: losing an extra stream is better than losing the
        // file.
        continue;
      }
    } else {
      // Entries that are neither main data nor a sub-stream are not written by this restorer.
      continue;
    }
    // Created only after the destination stream was opened, so no data is requested for a stream
    // that has nowhere to go.
    m_bufferer = createDataBufferer(*m_reader, data, m_extracter.get(), m_downloader.get(), m_keyCache.get());
    m_currStreamSize = getDataStreamSize(data);
    m_currStreamWritten = 0;
    m_currStreamName = subName;
    m_state = WriteStreamData;
    return;
  }
}

void CGenericFolderItemRestorer::workWriteStreamData() {
  try {
    bool filled = false;
    const unsigned char* span = nullptr;
    int32_t spanBytes = 0;
    try {
      // Long spans go to the file from where the opened part holds them;
      // short ones and the ends of long ones gather in the buffer first.
      // Either way every write begins on a hole block.
      if (m_bufferer->getBuffered() == 0)
        spanBytes = m_bufferer->readInPlace(&span, kSpanBytes, kWaitMillis);
      else
        filled = m_bufferer->fillBuffer(kStepBytes, kWaitMillis);
    } catch (const basq::CError& e) {
      // Only errors from reading the stored data are reworded as damage. Errors of the writes
      // below stay as they are, as they come from the destination.
      throwStoredDataError(e, m_reader->getCurrData(m_dataIndex), m_reader->getCurrName(), m_currStreamName);
    }
    if (spanBytes > 0) {
      // Example with steps of 65536 bytes: a span of 150000 gives 131072 to write, and the
      // remaining 18928 go to the buffer. The next call finds the buffer filled and completes it
      // to a full step before reading in place again. At the end of the stream nothing follows, so
      // the whole span is written.
      const int32_t whole = m_bufferer->hasHitEndOfStream() ? spanBytes : spanBytes - spanBytes % kStepBytes;
      if (whole > 0) writeStreamData(span, whole);
      if (whole < spanBytes) m_bufferer->getBuffer().assign(span + whole, static_cast<size_t>(spanBytes - whole));
    }
    if (filled) {
      writeStreamData(m_bufferer->getBuffer().getData(), m_bufferer->getBuffered());
      m_bufferer->clearBuffer();
    }
    // More data is to come, or none arrived within the waiting time. The state is kept and the
    // next call goes on from here.
    if (!m_bufferer->hasHitEndOfStream()) return;
    // A file that ends in a hole gets its length from the size.
    if (m_currStream == m_mainStream && m_mainStreamEnd < m_currStreamWritten) m_mainStream->setLength(m_currStreamWritten);
    // Inside the try block on purpose: a sub-stream may reach the destination only when it closes,
    // and such a failure must be treated like one of its writes.
    dropCurrentStream();
  } catch (const basq::CError& e) {
    // A sub-stream larger than the destination keeps fails only that stream.
    if (m_currStreamName.isEmpty() || !isSubStreamNotSupportedError(e)) throw;
    basq::logWarning("Unable to restore sub-stream '" + m_currStreamName + "' of '" + m_itemDestURI.toString(true) +
                     "' because sub-streams are not supported by the dest filesystem. Skipping stream.");
    m_currStream = nullptr;
    m_bufferer = nullptr;
    m_state = GoToNextStream;
    return;
  }
  // A total that differs from the index, for example 4990 bytes where 5000 are recorded, stops the
  // item before its rename. Incomplete data thus never gets the item's name.
  if (m_currStreamWritten != m_currStreamSize)
    throw basq::CError("Internal error: actual stream data size does not equal size from folder index.",
                       basq::String(), -1);
  m_state = GoToNextStream;
}

// The order matters: metadata after the last byte, because a write would change the modified time,
// then the close, then the rename, so that the item appears under its name complete with mode and
// times.
void CGenericFolderItemRestorer::workFinalize() {
  dropCurrentStream();
  const CFolderIndexMetaInfo& meta = m_reader->getCurrMetaInfo();
  bool metaSet = false;
  if (basq::P<basq::IIOStream> main = std::move(m_mainStream)) {
    // The file's mode, times and attributes through its handle, after its
    // last byte: no path looked up again for them.
    if (basq::P<basq::IFileMetaModifier> modifier = basq::createOpenFileMetaModifier(main.get())) {
      applyMetaInfo(*modifier, meta);
      metaSet = true;
    }
    main->close();
  }
  if (!m_partURI.isEmpty() && meta.getType() == basq::IFileInfoBase::typeOther) {
    // A FIFO keeps no extended attributes here: its mode and time alone.
    basq::P<basq::IFileMetaModifier> modifier = m_fileSystem->createMetaModifier(m_partURI, false);
    modifier->setUnixMode(meta.getUnixMode());
    modifier->setDataModifiedTime(meta.getDataModifiedTime());
    modifier->applyCachedChanges();
    metaSet = true;
  }
  if (!m_heldPartName.empty()) {
    // Set on the part and not after the rename, so the item's name never shows a file with the
    // wrong mode or times.
    if (!metaSet) restoreMetaInfo(m_fileSystem.get(), m_partURI, meta);
    std::string name = m_reader->getCurrName().toUTF8();
    // A false result means something other than a file holds the name. The part's name is still
    // set when this throws, so the destructor removes the part.
    if (!m_held->renameOverFile(m_heldPartName, name, m_itemDestURI)) throwOtherObjectAt(m_itemDestURI);
    // From here on the part no longer exists under its old name, and the destructor must not try
    // to remove it.
    m_heldPartName.clear();
    m_partURI = basq::CURI();
    // Recorded only on this path. Elsewhere getPlacedName() stays empty, which tells the caller
    // that the item was not placed through the held folder.
    m_placedName = std::move(name);
  } else if (!m_partURI.isEmpty()) {
    if (!metaSet) restoreMetaInfo(m_fileSystem.get(), m_partURI, meta);
    // The last argument allows replacing what stands there. The checks in workCreateDestObject()
    // have let through only an object of the same kind.
    m_fileSystem->moveFileOrFolder(m_partURI, m_itemDestURI, true);
    m_partURI = basq::CURI();
  } else if (meta.getType() != basq::IFileInfoBase::typeFolder) {
    restoreMetaInfo(m_fileSystem.get(), m_itemDestURI, meta);
  }
  m_state = Finished;
}

void CGenericFolderItemRestorer::writeStreamData(const unsigned char* data, int32_t count) {
  if (count > 0) {
    // Only the main data goes through the search for holes; sub-streams are written byte for byte.
    if (m_currStream == m_mainStream)
      writeMainData(data, count);
    else
      m_currStream->write(data, count);
  }
  // Raised after the write, because writeMainData() takes it as the file position of the first
  // byte it is given.
  m_currStreamWritten += count;
  m_overallWritten += count;
}

// Skips blocks of zeros by not writing them. That works because the part was newly made, so a
// range never written reads as zeros.
void CGenericFolderItemRestorer::writeMainData(const unsigned char* data, int32_t count) {
  // Whole blocks of zeros are left as holes: a sparse file comes back sparse.
  auto isZeroBlock = [](const unsigned char* p, int32_t n) {
    // Comparing the block with itself shifted by one byte shows that each byte equals the one
    // before it. As the first is zero, all of them are. Shorter pieces never count as holes and
    // are written normally.
    return n == kRestoreHoleBlockBytes && p[0] == 0 && std::memcmp(p, p + 1, static_cast<size_t>(n - 1)) == 0;
  };
  const int64_t base = m_currStreamWritten;
  auto blockEnd = [&](int32_t i) {
    // Blocks are counted from the start of the file and not of this buffer. If a block were 4096
    // bytes, base 4096 and i 100 would give position 4196, which is 100 into its block, so the
    // block ends at i = 4096, or at count if that is smaller.
    int64_t at = base + i;
    int64_t end = i + (kRestoreHoleBlockBytes - at % kRestoreHoleBlockBytes);
    return static_cast<int32_t>(std::min<int64_t>(end, count));
  };
  int32_t i = 0;
  while (i < count) {
    int32_t end = blockEnd(i);
    if (isZeroBlock(data + i, end - i)) {
      i = end;
      continue;
    }
    // Neighbouring blocks with data are joined, so that they cost one write instead of one each.
    while (end < count) {
      int32_t next = blockEnd(end);
      if (isZeroBlock(data + end, next - end)) break;
      end = next;
    }
    // Needed only after a hole was skipped; writes that follow each other directly save the call.
    if (m_mainStream->getPosition() != base + i) m_mainStream->seek(base + i);
    m_mainStream->write(data + i, end - i);
    // Marks the end of the data really written. If the file ends in zeros it stays behind the
    // stream's size, and workWriteStreamData() then sets the length.
    m_mainStreamEnd = base + end;
    i = end;
  }
}

void checkNoOtherObjectThanLinkAt(basq::IFileSystem* fileSystem, const basq::CURI& uri) {
  const basq::IFileInfoBase::Type type = basq::itemTypeAt(fileSystem, uri);
  // A link may stand there, since the new one is renamed over it. Anything else would be lost by
  // that rename, so it is refused.
  if (type == basq::IFileInfoBase::typeUnknown || type == basq::IFileInfoBase::typeSymLink) return;
  throw basq::CFileSystemError(basq::CFileSystemError::unspecified,
                               "Cannot create the link '" + uri.toString(true) +
                                   "': a file, a folder or another object that is no link stands where it goes",
                               basq::CProps{{"uri", uri.toString(true)}});
}

void checkNoOtherObjectAt(basq::IFileSystem* fileSystem, const basq::CURI& uri) {
  // Only the type: each file of a restore asks it, mostly of a name where nothing stands.
  const basq::IFileInfoBase::Type type = basq::itemTypeAt(fileSystem, uri);
  // Nothing there or an ordinary file are both fine, as the complete part takes that name in the
  // end.
  if (type == basq::IFileInfoBase::typeUnknown || type == basq::IFileInfoBase::typeFile) return;
  throwOtherObjectAt(uri);
}

// Shared by the check made in advance and by the held folder's rename, so both ways report a taken
// name with the same message.
void throwOtherObjectAt(const basq::CURI& uri) {
  basq::CProps props;
  props.set("uri", uri.toString(true));
  throw basq::CFileSystemError(basq::CFileSystemError::unspecified,
                               "Cannot open '" + uri.toString(true) +
                                   "' for restore: a link, a folder or another non-file stands where the file goes",
                               props);
}

// ---- choice

CFolderItemRestorer::CFolderItemRestorer(IReadOnlyBackupStorage* storage, CDataBatchDataExtracter* extracter,
                                         CDataItemDownloader* downloader, reliq::CPasswordKeyCache* keyCache,
                                         basq::IFileSystem* fileSystem, const basq::CURI& destFolderURI,
                                         IRestoreHandler* handler, CFolderIndexReader* reader, bool restorePermissions,
                                         basq::CHeldFolder* held)
    : m_storage(storage),
      m_extracter(extracter),
      m_downloader(downloader),
      m_keyCache(keyCache),
      m_fileSystem(fileSystem),
      m_destFolderURI(destFolderURI),
      m_handler(handler),
      m_reader(reader),
      m_restorePermissions(restorePermissions),
      m_held(held) {
  requireAbsoluteDestFolderURI(destFolderURI, "CFolderItemRestorer constructor");
  // The host's backup calls cannot make a link: links take the generic way.
  m_useWindowsRestorer = destFolderURI.isFileURI() && findDataEntry(*reader, kWinMeta) >= 0 &&
                         reader->getCurrMetaInfo().getType() != basq::IFileInfoBase::typeSymLink;
  // The choice must be made before this call, which only acts on m_useWindowsRestorer.
  initActualRestorer();
}

void CFolderItemRestorer::initActualRestorer() {
  if (m_useWindowsRestorer) {
    try {
      // A destination held by the restore is written through its handle.
      basq::IFileSystem* held = dynamic_cast<basq::CAnchoredFileSystem*>(m_fileSystem.get());
      m_actual = new CWindowsFolderItemRestorer(m_storage.get(), m_extracter.get(), m_downloader.get(),
                                                m_keyCache.get(), m_destFolderURI.toFilePath(), m_handler.get(),
                                                m_reader.get(), m_restorePermissions, held);
    } catch (const basq::CError& e) {
      // The fallback calls this method again with the flag cleared and sets m_actual to a generic
      // restorer. Back here, the test below then finds it set and does not create a second one.
      if (!performRestorerFallbackIfNecessary(e)) throw;
    }
  }
  if (!m_actual)
    m_actual = new CGenericFolderItemRestorer(m_storage.get(), m_extracter.get(), m_downloader.get(),
                                              m_keyCache.get(), m_fileSystem.get(), m_destFolderURI,
                                              m_handler.get(), m_reader.get(), m_restorePermissions, m_held.get());
}

// Returns true if the error was dealt with by switching restorers, and false if the caller has to
// throw it on. Once the generic restorer is in use it returns false, so the switch happens at most
// once per item.
bool CFolderItemRestorer::performRestorerFallbackIfNecessary(const basq::CError& e) {
  if (!m_useWindowsRestorer || !(basq::couldBeUnsupportedError(e) || basq::isAccessDeniedError(e))) return false;
  basq::logWarning(e, "Got 'unsupported' or 'access denied' error during item restore of (folder: '" +
                          m_destFolderURI.toString(true) + "', item: '" + m_reader->getCurrName() +
                          "'). Falling back to generic item restorer and trying again.");
  // The old restorer is let go before the new one is made, so the two do not work on the item at
  // the same time.
  m_actual = nullptr;
  m_useWindowsRestorer = false;
  // The generic restorer starts the item from the beginning. The byte counts reported afterwards
  // are its own and can be lower than those seen before.
  initActualRestorer();
  return true;
}

bool CFolderItemRestorer::madeFolder() const {
  // Only the generic restorer keeps this. With the Windows one the answer is false, whatever it
  // did.
  auto* generic = dynamic_cast<CGenericFolderItemRestorer*>(m_actual.get());
  return generic && generic->madeFolder();
}

std::string CFolderItemRestorer::getPlacedName() const {
  auto* generic = dynamic_cast<CGenericFolderItemRestorer*>(m_actual.get());
  // An empty name means there is no name placed through a held folder, and the caller cannot rely
  // on one.
  return generic ? generic->getPlacedName() : std::string();
}

basq::CURI CFolderItemRestorer::getItemDestURI() const { return m_actual ? m_actual->getItemDestURI() : basq::CURI(); }

void CFolderItemRestorer::work() {
  if (!m_actual) return;
  try {
    m_actual->work();
  } catch (const basq::CError& e) {
    // After a switch the step counts as done, and the next call begins with the new restorer.
    if (!performRestorerFallbackIfNecessary(e)) throw;
  }
}

// Without a restorer there is nothing left to do, so the item counts as finished and a loop that
// waits for it ends.
bool CFolderItemRestorer::isFinished() { return !m_actual || m_actual->isFinished(); }
basq::String CFolderItemRestorer::getCurrStreamName() const {
  return m_actual ? m_actual->getCurrStreamName() : basq::String();
}
// -1 stands for an unknown size, the same value the generic restorer uses between streams.
int64_t CFolderItemRestorer::getCurrStreamSize() const { return m_actual ? m_actual->getCurrStreamSize() : -1; }
int64_t CFolderItemRestorer::getCurrStreamRestoredBytes() const {
  return m_actual ? m_actual->getCurrStreamRestoredBytes() : 0;
}
int64_t CFolderItemRestorer::getOverallRestoredBytes() const {
  return m_actual ? m_actual->getOverallRestoredBytes() : 0;
}

}  // namespace strx
