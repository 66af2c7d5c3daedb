#include "strx/GristHashAccessor.h"

#include <cstring>

#include "basq/Log.h"

namespace strx {

using basq::CError;
using basq::CFileSystemError;
using basq::CProps;
using basq::CURI;
using basq::P;
using basq::PC;
using basq::String;
using Bytes = basq::TBuffer<unsigned char>;

// ---- cache ----

CGristHashFileCache::CGristHashFileCache(int hashSize, int hashesPerFile, int capacity)
    : m_hashSize(hashSize), m_hashesPerFile(hashesPerFile), m_cache(capacity, true) {}

P<CGristHashFileData> CGristHashFileCache::getFileData(int64_t fileNumber, Evicted& evicted) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (P<CGristHashFileData> hit = m_cache.get(fileNumber)) return hit;
  P<CGristHashFileData> data = new CGristHashFileData(m_hashSize, m_hashesPerFile);
  std::vector<basq::TMostRecentlyUsedCache<int64_t, CGristHashFileData>::Entry> out;
  m_cache.set(fileNumber, data.get(), &out);
  for (auto& e : out) evicted.push_back({e.first, e.second});
  return data;
}

void CGristHashFileCache::getAllCachedFileDatas(Evicted& out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::map<int64_t, P<CGristHashFileData>> sorted;
  for (auto& [key, value] : m_cache.getEntries()) sorted[key] = value;
  for (auto& [n, d] : sorted) out.push_back({n, d});
}

// ---- storer ----

CGristHashFileStorer::CGristHashFileStorer(basq::IFileSystem* fs, const CURI& diskFolder, const String& relativePath,
                                           PC<Bytes> bytes, basq::IDoneListener* listener)
    : m_fs(fs), m_diskFolder(diskFolder), m_relativePath(relativePath), m_bytes(bytes), m_listener(listener) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  storeFile();
  m_constructing = false;
}

void CGristHashFileStorer::storeFile() {
  m_state = stateStoring;
  try {
    if (m_bytes) {
      m_input = new basq::CBufferStream(const_cast<Bytes*>(m_bytes.get()));  // only read
      m_fs->backgroundStore(fileURI(), int64_t(m_bytes->getUsed()), m_input.get(), true, this);
    } else {
      m_fs->backgroundDeleteFile(fileURI(), this);
    }
  } catch (const CError& e) {
    onDone(&e);
  } catch (const std::exception& e) {
    onDone(basq::CStdExceptionError::exceptionToError(e).get());
  }
}

void CGristHashFileStorer::onDone(const CError* error) {
  // A store that ends on a file system's thread must not lose its storer
  // to a release by the accessor while it still runs here.
  P<CGristHashFileStorer> keep;  // released after the lock below
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!m_constructing) keep = this;
  try {
    switch (m_state) {
      case stateStoring: onStoreDone(error); break;
      case stateCreatingParents: onCreateFolderStepDone(error); break;
      default:
        throw CError("INTERNAL ERROR: Unknown state in CGristHashFileStorer::onDone: " + basq::toString(m_state));
    }
  } catch (const CError& e) {
    basq::logError(e, "Grist hash file storer: unexpected exception while working on: " + fileURI().toString(true));
    endWithError(e);
  }
}

void CGristHashFileStorer::onStoreDone(const CError* error) {
  if (!error) return doEnd(nullptr);
  if (CFileSystemError::getProblem(*error) > CFileSystemError::notFound || m_parentsCreated) {
    basq::logError(*error, "Grist hash file storer: error storing hash file: " + fileURI().toString(true));
    return endWithError(*error);
  }
  m_state = stateCreatingParents;
  m_folders.clear();
  std::vector<String> parts;
  String path = m_relativePath;
  for (size_t slash = path.rfind(u'/'); slash != String::npos && slash > 0; slash = path.rfind(u'/')) {
    path = path.left(slash);
    m_folders.push_back(m_diskFolder << path);
  }
  if (m_folders.empty()) {
    basq::logError(*error, "Grist hash file storer: error storing hash file: " + fileURI().toString(true));
    return endWithError(*error);
  }
  m_folderIndex = 0;
  m_folderCreated = false;
  createCurrentFolder();
}

void CGristHashFileStorer::createCurrentFolder() {
  try {
    m_fs->backgroundCreateFolder(m_folders[m_folderIndex], 511, this);
  } catch (const CError& e) {
    onDone(&e);
  }
}

void CGristHashFileStorer::onCreateFolderStepDone(const CError* error) {
  const bool exists = error && CFileSystemError::getProblem(*error) == CFileSystemError::alreadyExists;
  if (!error || exists) {
    m_folderCreated = true;
    if (m_folderIndex == 0) {
      if (m_state != stateCreatingParents)
        throw CError("INTERNAL ERROR: CGristHashFileStorer onCreateFolderStepDone called with unknown state: " +
                     basq::toString(m_state));
      m_parentsCreated = true;
      return storeFile();
    }
    --m_folderIndex;
    return createCurrentFolder();
  }
  if (CFileSystemError::getProblem(*error) == CFileSystemError::notFound && !m_folderCreated &&
      m_folderIndex + 1 < m_folders.size()) {
    ++m_folderIndex;
    return createCurrentFolder();
  }
  basq::logError(*error, "Grist hash file storer: error creating parent folder: " +
                             m_folders[m_folderIndex].toString(true));
  endWithError(*error);
}

void CGristHashFileStorer::endWithError(const CError& error) { doEnd(&error); }

void CGristHashFileStorer::doEnd(const CError* error) {
  if (m_state == stateDone) basq::logError("Internal error: CGristHashFileStorer::doEnd called, but storer is already in StateDone.");
  m_state = stateDone;
  if (error) m_error = error->clone();
  m_fs = nullptr;
  P<basq::IDoneListener> listener = std::move(m_listener);
  m_done.set();
  if (listener) listener->onDone(error);
}

bool CGristHashFileStorer::waitFinished(int milliseconds) {
  return milliseconds < 0 ? m_done.wait(basq::CTimeSpan::fromMicros(-1)) : m_done.wait(milliseconds);
}

PC<CError> CGristHashFileStorer::getError() {
  if (!m_done.isSet()) return PC<CError>();
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_error;
}

// ---- accessor ----

CGristHashAccessor::CGristHashAccessor(basq::IFileSystem* fs, const CURI& diskFolder,
                                       const CGristDiskHashHeader& header, CVolumeBackupState* state)
    : m_fs(fs), m_diskFolder(diskFolder), m_state(state), m_header(header), m_hashSize(header.getHashSize()),
      m_hashesPerFile(header.m_hashesPerFile), m_hexWidth(int32_t(basq::toHexString(header.m_fanOut).size())),
      m_cache(new CGristHashFileCache(m_hashSize, m_hashesPerFile, 4)) {}

CGristHashAccessor::~CGristHashAccessor() {
  try {
    flushUnsavedChanges();
  } catch (...) {
    basq::onExceptionInDestructorIgnored("strx::CGristHashAccessor");
  }
}

void CGristHashAccessor::checkGrainIndex(int64_t grainIndex) const {
  if (grainIndex < 0 || grainIndex >= m_header.getMaxGrainCount())
    throw basq::CInvalidArgError("CGristHashAccessor", "grain index outside what the hash files can name",
                                 CProps{{"grainIndex", basq::toString(grainIndex)}});
}

CURI CGristHashAccessor::getRelativeHashFileURI(int64_t fileNumber) const {
  CURI rel;
  rel.setPath(m_header.getHashFileRelativePath(fileNumber));
  return rel;
}

void CGristHashAccessor::getGristHash(int64_t grainIndex, Bytes& buffer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_state && m_state->isGrainDirty(grainIndex)) {
    buffer.setUsed(0);
    return;
  }
  checkGrainIndex(grainIndex);
  const int64_t n = grainIndex / m_hashesPerFile;
  setFileNumber(n);
  buffer.setUsed(size_t(m_hashSize));
  if (!m_current->tryGetHash(grainIndex - n * m_hashesPerFile, buffer)) buffer.setUsed(0);
}

void CGristHashAccessor::setGristHash(int64_t grainIndex, const Bytes& hash) {
  if (int(hash.getUsed()) != m_hashSize)
    throw basq::CInvalidArgError("CGristHashAccessor::setGristHash", "hash has the wrong size",
                                 CProps{{"hashSize", basq::toString(m_hashSize)},
                                        {"hashDataSize", basq::toString(int64_t(hash.getUsed()))}});
  std::lock_guard<std::mutex> lock(m_mutex);
  checkGrainIndex(grainIndex);
  const int64_t n = grainIndex / m_hashesPerFile;
  setFileNumber(n);
  m_current->setHash(grainIndex - n * m_hashesPerFile, hash.getData());
}

void CGristHashAccessor::setFileNumber(int64_t n) {
  if (n == m_currentFileNumber) return;
  CGristHashFileCache::Evicted evicted;
  P<CGristHashFileData> data = m_cache->getFileData(n, evicted);
  for (auto& [number, old] : evicted) beginWriteUnsavedChanges(number, old.get());
  {
    std::lock_guard<std::recursive_mutex> dataLock(data->getMutex());
    if (!data->isInitialized()) {
      handleFinishedHashFileStorers(false, n);
      int64_t count = 0;
      try {
        P<basq::IIOStream> in = m_fs->createStream(m_diskFolder << getRelativeHashFileURI(n).getPath(),
                                                   basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>());
        P<Bytes> buffer = data->getBuffer();
        buffer->setUsed(size_t(m_hashesPerFile) * size_t(m_hashSize));
        const int64_t got = in->readLax(buffer->getData(), int64_t(buffer->getUsed()));
        in->close();
        count = got / m_hashSize;
      } catch (const CError& e) {
        if (CFileSystemError::getProblem(e) != CFileSystemError::notFound) {
          data->getBuffer()->setUsed(0);
          throw;
        }
      }
      data->notifyInitialized(count);
      data->resetChanged();
    }
  }
  m_current = data;
  m_currentFileNumber = n;
}

void CGristHashAccessor::beginWriteUnsavedChanges(int64_t n, CGristHashFileData* data) {
  handleFinishedHashFileStorers(false, n);
  P<Bytes> copy;
  {
    std::lock_guard<std::recursive_mutex> dataLock(data->getMutex());
    if (data->wasChanged()) {
      data->zeroOutGaps();
      copy = new Bytes(*data->getBuffer());
      data->resetChanged();
    }
  }
  if (copy) m_storers[n] = new CGristHashFileStorer(m_fs.get(), m_diskFolder, getRelativeHashFileURI(n).getPath(),
                                                    copy, nullptr);
}

void CGristHashAccessor::handleFinishedHashFileStorers(bool waitForAll, int64_t n) {
  for (auto it = m_storers.begin(); it != m_storers.end();) {
    bool finished;
    if (waitForAll || (n != -1 && it->first == n)) {
      finished = it->second->waitFinished(-1);
      if (!finished) basq::logError("Internal error: CGristHashFileStorer::waitFinished(-1) returned false.");
      finished = true;
    } else {
      finished = it->second->waitFinished(0);
    }
    if (!finished) {
      ++it;
      continue;
    }
    if (PC<CError> e = it->second->getError()) m_errors.push_back({it->first, e->clone()});
    it = m_storers.erase(it);
  }
}

void CGristHashAccessor::flushUnsavedChanges() {
  std::lock_guard<std::mutex> lock(m_mutex);
  CGristHashFileCache::Evicted all;
  m_cache->getAllCachedFileDatas(all);
  for (auto& [n, data] : all) beginWriteUnsavedChanges(n, data.get());
  handleFinishedHashFileStorers(true, -1);
  if (m_errors.empty()) return;
  CError error(basq::toString(int64_t(m_errors.size())) + " background grist hash storage operations failed.");
  error.setProp("diskFolder", m_diskFolder.toString(true));
  int shown = 0;
  for (const BackgroundError& e : m_errors) {
    if (shown++ == 10) break;
    error.setProp("subErrorMessage_file" + basq::toString(e.fileNumber), e.error->getMessage());
  }
  if (m_errors.size() > 10) error.setProp("snippedErrors", basq::toString(int64_t(m_errors.size() - 10)));
  throw error;
}

}  // namespace strx
