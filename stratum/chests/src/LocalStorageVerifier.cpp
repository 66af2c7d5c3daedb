/*
 * Checks a storage folder against its index, one small step for each call of work until the state
 * is finished. It first tests the index itself, then walks the folders and compares a stored
 * file's digest and header with its row, then walks the rows to find missing files and missing
 * targets of links. Findings collect in m_errors; an index found corrupt replaces them with a
 * single error and ends the run. Between steps storeState and loadState carry the position and the
 * findings over, and the database is opened when a step needs it.
 */
#include "strx/LocalStorageVerifier.h"

#include <cstring>

#include "basq/Error.h"
#include "basq/Log.h"
#include "reliq/Digests.h"
#include "strx/DataBasedFileID.h"
#include "strx/EngineErrors.h"
#include "strx/FolderBasedFileID.h"
#include "strx/IndexCopies.h"
#include "strx/LocalStorageFile.h"
#include "strx/LocalStorageWriteCache.h"
#include "tabula/SQLiteError.h"
#include "FolderWalkState.h"

namespace strx {

using basq::CURI;
using basq::P;
using basq::String;

CLocalStorageVerifier::CVerifyError::CVerifyError(basq::CDataInStream& in) {
  const uint8_t version = in.readUInt8();
  m_fileID = in.readInt64();
  m_type = static_cast<Type>(in.readUInt8());
  if (version == 2) m_fileName = in.readString();
}

void CLocalStorageVerifier::CVerifyError::store(basq::CDataOutStream& out) const {
  // Errors without a name keep the first record version.
  out.writeUInt8(m_fileName.isEmpty() ? 1 : 2);
  out.writeInt64(m_fileID);
  out.writeUInt8(m_type);
  if (!m_fileName.isEmpty()) out.writeString(m_fileName);
}

CLocalStorageVerifier::CLocalStorageVerifier(basq::IFileSystem* fileSystem, const CURI& storageFolder,
                                             const CURI& tempFolder)
    : m_fileSystem(fileSystem),
      m_storageFolder(storageFolder),
      m_tempFolder(tempFolder),
      m_digest(reliq::CDigestType_MD5().createDigest()),
      m_fileBuffer(new basq::TBuffer<unsigned char>()) {}

// The enumeration reads through the database, so it goes first, as it does wherever both are
// closed.
CLocalStorageVerifier::~CLocalStorageVerifier() {
  m_indexEnum = nullptr;
  m_db = nullptr;
}

CURI CLocalStorageVerifier::fileIDToRelURI(int64_t fileID) { return localStorageFileIDToRelURI(fileID); }
int64_t CLocalStorageVerifier::relURIToFileID(const CURI& relURI) { return localStorageRelURIToFileID(relURI); }

// Findings made with a corrupt index mean nothing, so one dbCorrupted error takes their place and
// the run is over. m_indexCopies stays as work_Init set it.
void CLocalStorageVerifier::setCorrupted() {
  m_errors.clear();
  m_missingNames.clear();
  addError(CVerifyError::dbCorrupted, -1);
  dropListing();
  m_indexEnum = nullptr;
  m_db = nullptr;
  m_state = stateFinished;
}

// Does one step and returns; the caller repeats it until the state is finished. A corrupt or
// missing index ends the run here, while other SQLite errors go to the caller.
void CLocalStorageVerifier::work() {
  if (m_state == stateFinished) return;
  try {
    switch (m_state) {
      case stateInit: work_Init(); break;
      case stateCheckFiles: work_CheckFilesAgainstDB(); break;
      case stateCheckDB: work_CheckDBAgainstFiles(); break;
      default:
        throw basq::CError("Internal error: invalid state " + basq::toString(m_state) + " for local storage verifier.",
                           String(), -1);
    }
  } catch (const CStreamFormatError& e) {
    // Rows the index walk cannot get past: the index is as good as corrupt.
    basq::logError(e, "The storage index cannot be walked.");
    setCorrupted();
  } catch (const tbla::CSQLiteError& e) {
    basq::logError(e, "Top level SQLite error caught in CLocalStorageVerifier::work.");
    // A missing index cannot be opened (14): the verifier creates none.
    const bool missing = e.getResultCode() == 14 && !m_fileSystem->fileExists(m_storageFolder << "index");
    // Code 14 with the index file still there is some other trouble in opening it, such as missing
    // access rights, and is rethrown instead of being reported as corruption.
    if (e.isCorrupt() || missing) {
      basq::logInfo("SQLite DB is corrupted. Clearing all errors up to now (DB info was not reliable) and adding "
                    "corrupted error.");
      setCorrupted();
      return;
    }
    basq::logInfo("Not a 'corrupted' error. Letting it through.");
    throw;
  }
}

// The steps call this because a verifier that was just restored by loadState has no open database.
// Its restored enumeration cannot read on until it is given one here.
void CLocalStorageVerifier::ensuredInitDB() {
  if (m_db) return;
  // Opened as it is: the verifier changes nothing, not even a missing index.
  m_db = new CLocalStorageDB(m_fileSystem.get(), m_storageFolder << "index", m_tempFolder,
                             CLocalStorageDB::kSkipTableCreation, CLocalStorageDB::kIndexMustExist);
  if (m_indexEnum) m_indexEnum->setDB(m_db.get());
}

// Moves on to the next state only at its end, so a step that throws is repeated from the start and
// the storage folder is not queued twice.
void CLocalStorageVerifier::work_Init() {
  // Several objects named "index": which one the storage reads is up to the
  // service's listing, so no row of either can be trusted.
  const CIndexCopies copies = inspectIndexCopies(m_fileSystem.get(), m_storageFolder, m_tempFolder);
  if (copies.several()) {
    basq::logError(basq::CError("The storage folder holds " + basq::toString(int64_t(copies.count)) +
                                    " objects named 'index'.",
                                String(), -1, basq::CProps{{"uri", m_storageFolder.toString(true)}}));
    m_indexCopies = copies.count;
    setCorrupted();
    return;
  }
  ensuredInitDB();
  // A row that the name index lacks or names otherwise, or a damaged page
  // of a table the walk never reads, is found by no row walk, yet every
  // lookup of the restore would fail on it.
  P<tbla::CSQLiteCursor> check =
      m_db->newStatement(u"PRAGMA integrity_check(20)", u"checking the index's integrity")->beginExec();
  // A sound index yields the single row "ok" and leaves this empty; otherwise up to 20 findings
  // are joined with semicolons.
  String findings;
  while (check->next()) {
    const String line = check->getText(0);
    if (line != u"ok") findings += (findings.isEmpty() ? String() : String(u"; ")) + line;
  }
  check = nullptr;
  // Thrown with SQLite's own corruption code, so work handles it like damage met later in a query.
  if (!findings.isEmpty())
    throw tbla::CSQLiteError(11 /* SQLITE_CORRUPT */, "The storage index is damaged: " + findings,
                             {{"description", u"checking the index's integrity"}});
  m_pendingFolders.add(m_storageFolder);
  m_state = stateCheckFiles;
}

void CLocalStorageVerifier::dropListing() {
  m_listing = nullptr;
  m_currFolder = CURI();
}

// Handles at most one entry in a call. Subfolders are queued in m_pendingFolders and not entered
// at once, so one listing is open at a time; the loop goes round only to open the next folder or
// leave one that is done. With no folder left, the rows are next.
void CLocalStorageVerifier::work_CheckFilesAgainstDB() {
  ensuredInitDB();
  for (;;) {
    if (!m_listing) {
      if (m_pendingFolders.isEmpty()) {
        m_state = stateCheckDB;
        return;
      }
      const CURI folder = m_pendingFolders.front();
      m_pendingFolders.pop_front();
      // The queue can come from a stored state, which could name a folder outside the storage.
      if (!m_storageFolder.contains(folder)) continue;
      m_currFolder = folder;
      m_listing = m_fileSystem->getFolderContents(folder);
    }
    // The named entry was the current one when the state was stored and is already handled, so the
    // listing is moved onto it and the walk goes on with the one after.
    if (!m_resumeName.isEmpty()) {
      try {
        while (m_listing->nextItem())
          if (m_listing->getItemName() == m_resumeName) break;
        m_resumeName = String();
      } catch (const basq::CError& e) {
        basq::logError(e, String("Error finding resume file \"") + m_resumeName + "\" in verification folder: " +
                              m_currFolder.toString() + ". The folder may be changed manually during backup pause.");
        // The rest of this folder is given up and recorded with -1, as no file ID is known; the
        // walk goes on with the next folder.
        addError(CVerifyError::resumeFileNotFound, -1);
        m_resumeName = String();
        dropListing();
        continue;
      }
    }
    bool hasEntry = false;
    try {
      hasEntry = m_listing->nextItem();
    } catch (const basq::CError& e) {
      basq::logError(e, "Error getting next item from verification folder: " + m_currFolder.toString());
      addError(CVerifyError::nextItemNotObtainable, -1);
    }
    if (hasEntry) break;
    m_resumeName = String();
    dropListing();
  }

  const String name = m_listing->getItemName();
  const CURI uri = m_currFolder << name;
  updateCurrItem(uri);
  P<basq::IFileInfoBase> info = m_listing->getItemInfo();
  if (info->isHidden()) return;
  try {
    // Path components are numbers, so "index" and its side files are passed over here.
    if (basq::parseInt64(name) < 0) return;
  } catch (const basq::CError&) {
    return;
  }
  // Links (type 3) are not followed: they could lead out of the storage.
  if (info->getType() == basq::IFileInfoBase::typeFolder) {
    m_pendingFolders.add(uri);
  } else if (info->getType() == basq::IFileInfoBase::typeFile) {
    int64_t id = -1;
    // A numeric name at another depth than the fourth is no stored file: the conversion throws and
    // the entry is skipped without an error.
    try {
      id = relURIToFileID(uri.toRelative(m_storageFolder));
    } catch (const basq::CError&) {
      return;
    }
    if (id != -1) verifyFile(id, uri);
  }
}

namespace {

[[noreturn]] void fail(const char* message) { throw basq::CError(String(message), String(), -1); }

}  // namespace

// Loads the whole file, checks its digest, then parses it and compares name, store time and size
// with the row of its ID. Errors in opening or reading the file happen outside the try below: they
// leave the method and are not recorded as bad data.
void CLocalStorageVerifier::verifyFile(int64_t fileID, const CURI& uri) {
  basq::TBuffer<unsigned char>& buffer = *m_fileBuffer;
  {
    P<basq::IIOStream> stream = m_fileSystem->createStream(uri, basq::IIOStream::accessRead,
                                                           basq::TFlags<basq::IIOStream::Flags>());
    const int64_t length = stream->getLength();
    if (length == -1) {
      basq::CProps props;
      props.set("uri", uri.toString());
      throw basq::CError("Length of file is unknown - cannot continue.", String(), -1, props);
    }
    checkLocalStorageFileLength(length, uri.toString());
    buffer.setUsed(static_cast<size_t>(length));
    if (length > 0) stream->read(buffer.getData(), length);
  }
  const int64_t length = static_cast<int64_t>(buffer.getUsed());
  try {
    const int digestLength = 16;
    if (length - digestLength < 0) fail("file too small");
    m_digest->reset();
    m_digest->update(buffer.getData(), static_cast<size_t>(length - digestLength));
    m_digest->finish();
    if (std::memcmp(m_digest->getResult(), buffer.getData() + length - digestLength, digestLength) != 0)
      fail("hash mismatch");
    basq::TBuffer<unsigned char> view(buffer.getData(), static_cast<size_t>(length - digestLength));
    basq::CBufferStream stream(&view);
    basq::CDataInStream in(stream);
    if (in.readUInt8() != 1) fail("bad version");
    const int32_t dataSize = in.readInt32();
    if (dataSize < 0 || dataSize > in.getRemaining()) fail("invalid data size");
    in.seek(in.getPosition() + dataSize);
    const basq::CTime storeTime = in.readTime();
    const String name = in.readString();
    // The name has to end exactly where the digest begins: 17 fixed bytes, 100 data bytes and a
    // name of 20 encoded bytes end at 137, in a file of 153.
    if (in.getPosition() != length - digestLength) fail("invalid data size");

    basq::CTime rowTime;
    int64_t rowSize = -1;
    const String rowName = m_db->findFileEntryByID(fileID, &rowTime, &rowSize);
    CVerifyError::Type problem = CVerifyError::missingDBEntry;
    bool bad = true;
    // An empty name means that the ID has no row, which leaves missingDBEntry as the problem.
    if (!rowName.isEmpty()) {
      bad = rowName != name || rowTime.toMicros() != storeTime.toMicros() || rowSize != dataSize;
      problem = CVerifyError::badDBData;
    }
    if (bad) {
      basq::logError("Error verifying file " + basq::toString(fileID) + " (type: " + basq::toString(int(problem)) +
                     ")");
      addError(problem, fileID);
    }
  } catch (const tbla::CSQLiteError&) {
    // An index failure says nothing about this file, so it goes on to work and must be caught
    // before the wider CError. The bytes are counted here since the line at the end is not
    // reached.
    m_bytesDone += length;
    throw;
  } catch (const basq::CError& e) {
    basq::logError(e, "Error verifying file " + basq::toString(fileID));
    addError(CVerifyError::badFileData, fileID);
  }
  m_bytesDone += length;
}

// Checks one row in a call; the empty prefix lets the enumeration cover the whole index.
void CLocalStorageVerifier::work_CheckDBAgainstFiles() {
  ensuredInitDB();
  if (!m_indexEnum) m_indexEnum = m_db->enumFileEntriesWithNamePrefix_Sorted(String(), String());
  if (!m_indexEnum->next()) {
    finishAndCloseDB();
    return;
  }
  const auto placeOf = [this](int64_t id) {
    try {
      return m_storageFolder << fileIDToRelURI(id);
    } catch (const basq::CInvalidArgError&) {
      return CURI();  // a row whose ID has no place in the folder has no file either
    }
  };
  int64_t id = m_indexEnum->getEntryID();
  CURI uri = placeOf(id);
  if (m_rowMayRepeat) {
    m_rowMayRepeat = false;
    // A resumed enumeration gives the row it stood on again: the current
    // item tells whether that row was checked before the state was stored.
    // If so, this step checks the row after it.
    const String before = m_currItem;
    // Brings the row's place into the form m_currItem was stored in, a path or a URI, so that the
    // two texts compare.
    updateCurrItem(uri);
    if (m_currItem == before && !uri.isEmpty()) {
      if (!m_indexEnum->next()) {
        finishAndCloseDB();
        return;
      }
      id = m_indexEnum->getEntryID();
      uri = placeOf(id);
    }
  }
  bool exists = false;
  if (!uri.isEmpty()) {
    updateCurrItem(uri);
    exists = m_fileSystem->fileExists(uri);
  }
  if (!exists) {
    // Asked for at the first missing file and then kept, so a run that misses no file does without
    // it.
    if (!m_waitingFiles) m_waitingFiles = CLocalStorageWriteCache::waitingFiles(m_fileSystem.get(), m_storageFolder);
    if (m_waitingFiles->count(m_indexEnum->getFilename())) {
      basq::logInfo("File " + basq::toHexString(id) + " waits in the write cache; the next writer moves it.");
    } else {
      basq::logError("Error verifying file existence: file " + basq::toHexString(id) + " is missing.");
      addError(CVerifyError::missingFile, id);
    }
  }
  checkLinkedFile(m_indexEnum->getFilename());
}

// A row missing for a file that a link names is found with the index alone:
// a lookup in it per link, no file-system call. Links count where what they
// name must be there for a restore: the batch links of a complete folder
// revision (written before its last index part, for what its index reads)
// and the base link of an item whose head is stored. A revision's link to
// a data item is written when its upload begins, so an upload that failed
// or never ended leaves one naming nothing: those are not checked.
void CLocalStorageVerifier::checkLinkedFile(const String& rowName) {
  String linked;
  try {
    if (rowName.startsWith(u"F-")) {
      const CFolderBasedFileID id(rowName);
      // A batch link counts only if its source revision is complete; the name to look for is then
      // put together from the link's path, run ID and part number.
      if (id.getType() != CFolderBasedFileID::typeDataBatchLink || !isCompleteFolderRevision(id.getLinkSourceID()))
        return;
      linked = "F-" + id.getEncryptedFolderPath() + "-" + basq::toHexString(id.getRunID()) + "-B-" +
               basq::toHexString(id.getPartNum());
    } else if (rowName.startsWith(u"D-")) {
      const CDataBasedFileID id(rowName);
      if (id.getType() != CDataBasedFileID::typeDataItemLink ||
          m_db->findFileEntry(CDataBasedFileID::createDataItemHeadID(CDataItemID(id.getLinkSourceID()))) == -1)
        return;
      linked = CDataBasedFileID::createDataItemHeadID(id.getDataItemID());
    } else {
      return;
    }
  } catch (const tbla::CSQLiteError&) {
    // Without this, the next handler would take a failing index for a name that is no link.
    throw;
  } catch (const basq::CError&) {
    return;  // not a link this format writes
  }
  // Several links can name one missing file; the set keeps it to one error and spares the repeated
  // query.
  if (m_missingNames.count(linked) || m_db->findFileEntry(linked) != -1) return;
  basq::logError("Error verifying file existence: " + linked + ", which " + rowName + " links, is missing.");
  m_missingNames.insert(linked);
  // A file without a row has no known ID, so the error carries the name with -1.
  m_errors.add(CVerifyError(CVerifyError::missingFile, -1, linked));
}

// Looks among the revision's index parts for the one marked last and remembers yes as well as no.
// Clearing the whole cache only costs new queries.
bool CLocalStorageVerifier::isCompleteFolderRevision(const String& revisionID) {
  auto known = m_completeRevisions.find(revisionID);
  if (known != m_completeRevisions.end()) return known->second;
  // Chosen: 4096 answers spare the index most repeated queries and stay small.
  if (m_completeRevisions.size() >= 4096) m_completeRevisions.clear();
  bool complete = false;
  P<CLocalStorageDB::CPagedEntryEnum> parts =
      m_db->enumFileEntriesWithNamePrefix_Sorted("F-" + revisionID + "-I-", String());
  while (!complete && parts->next()) {
    try {
      complete = CFolderBasedFileID(parts->getFilename()).isLastFolderIndexPart();
    } catch (const basq::CError&) {
    }
  }
  m_completeRevisions[revisionID] = complete;
  return complete;
}

// Names are looked up while the database is open, so that getErrorFileName can answer after it is
// closed. A failed lookup only leaves the name empty.
void CLocalStorageVerifier::finishAndCloseDB() {
  for (const CVerifyError& e : m_errors) {
    if (e.getFileID() == -1 || m_errorNames.count(e.getFileID())) continue;
    try {
      m_errorNames[e.getFileID()] = m_db->findFileEntryByID(e.getFileID());
    } catch (const basq::CError&) {
    }
  }
  m_indexEnum = nullptr;
  m_db = nullptr;
  m_state = stateFinished;
}

basq::String CLocalStorageVerifier::getErrorFileName(int64_t fileID) const {
  auto it = m_errorNames.find(fileID);
  return it == m_errorNames.end() ? String() : it->second;
}

// The text is also what a resumed row walk compares with, so a change of its form would make it
// check a row twice.
void CLocalStorageVerifier::updateCurrItem(const CURI& uri) {
  if (uri.isFileURI()) {
    try {
      m_currItem = uri.toFilePath().toString();
      return;
    } catch (const basq::CError&) {
    }
  }
  m_currItem = uri.toString();
}

CBackupStatus CLocalStorageVerifier::getStatus() {
  CBackupStatus status;
  if (m_state == stateFinished) {
    status.setAction(CBackupStatus::idle);
    return status;
  }
  status.setAction(CBackupStatus::working);
  status.setCurrentItem(m_currItem);
  status.setFileSizeDone(m_bytesDone);
  return status;
}

void CLocalStorageVerifier::storeState(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeUInt8(static_cast<uint8_t>(m_state));
  // A name restored but not yet used is kept, so a state loaded and stored again without a step in
  // between still knows its place. With a listing open, its current entry counts.
  String resume = m_resumeName;
  if (m_listing) {
    try {
      resume = m_listing->getItemName();
    } catch (const basq::CError&) {
      resume = String();
    }
  }
  storeFolderWalk(out, m_currFolder, m_pendingFolders, resume);
  out.writeBool(m_indexEnum != nullptr);
  if (m_indexEnum) m_indexEnum->storeState(out);
  out.writeString(m_currItem);
  out.writeInt64(m_bytesDone);
  out.writeUInt32(static_cast<uint32_t>(m_errors.size()));
  for (const CVerifyError& e : m_errors) e.store(out);
}

void CLocalStorageVerifier::loadState(basq::CDataInStream& in) {
  const uint8_t version = in.readUInt8();
  if (version != 1)
    throw CStreamFormatError("Invalid local storage verifier state version " + basq::toString(int(version)),
                             CStreamFormatError::unsupportedVersion);
  m_state = in.readUInt8();
  m_listing = nullptr;
  m_currFolder = CURI();
  // The interrupted folder has to end up first in m_pendingFolders, because m_resumeName is
  // applied to the first folder the walk opens.
  loadFolderWalk(in, m_pendingFolders, m_resumeName);
  m_indexEnum = in.readBool() ? CLocalStorageDB::CPagedEntryEnum::createFromStoredData(in) : nullptr;
  m_rowMayRepeat = m_indexEnum != nullptr;
  if (m_indexEnum && m_db) m_indexEnum->setDB(m_db.get());
  m_currItem = in.readString();
  m_bytesDone = in.readInt64();
  const uint32_t count = in.readUInt32();
  // The shortest record takes 10 bytes, version 1, ID 8 and type 1, so a count of 3 needs 30. A
  // count too large for the data fails here, before the loop.
  in.requireRemaining(static_cast<int64_t>(count) * 10);
  m_errors.clear();
  m_missingNames.clear();
  for (uint32_t i = 0; i < count; ++i) {
    m_errors.add(CVerifyError(in));
    // Rebuilds the set from the errors, so a link met after resuming does not report the same file
    // again.
    if (!m_errors.back().getFileName().isEmpty()) m_missingNames.insert(m_errors.back().getFileName());
  }
}

}  // namespace strx
