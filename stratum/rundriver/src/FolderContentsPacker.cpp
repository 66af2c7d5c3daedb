#include "strx/FolderContentsPacker.h"

#include <chrono>

#include "basq/Stream.h"
#include "strx/EngineErrors.h"
#include "strx/FolderListing.h"
#include "strx/StreamCounts.h"

namespace strx {

using basq::P;

class CThreadedFolderContentsPacker::CShared : public basq::CBase {
 public:
  P<CFileSystemIteratorFilterWorker> worker;
  P<IBackupFileSystemIterator> iterator;
  // Chosen: one pack waits ready while the next is packed; a caller may give more.
  size_t maxReady = 2;
  bool follow = false;

  std::mutex mutex;  // guards the fields below
  std::condition_variable changed;
  std::deque<Ready> ready;
  bool stop = false;
  bool skipRequested = false;
  // The walk, once it is full (maxReady packs wait, or kMaxReadyItems items
  // in them), sleeps until the reader has taken a quarter of them: one
  // wake-up hands it several folders to list (the reader woke it for each
  // folder it took), and three quarters still wait ready meanwhile (woken
  // at half, the walk came late to a reader of small folders).
  // Chosen: 32768 items, a few MiB of listings.
  static constexpr size_t kMaxReadyItems = size_t(1) << 15;
  size_t readyItems = 0;
  bool walkWaits = false;
  // Packs given back, let go of by the walk; once it has ended, by the giver.
  std::vector<P<CPack>> spent;
  bool walkEnded = false;

  bool full() const { return ready.size() >= maxReady || readyItems >= kMaxReadyItems; }
  bool lowEnough() const { return ready.size() <= maxReady * 3 / 4 && readyItems <= kMaxReadyItems * 3 / 4; }
  static size_t itemsOf(const Ready& r) { return r.pack ? r.pack->getContents().getItems().size() : 0; }

  void push(Ready r) {
    std::lock_guard<std::mutex> lock(mutex);
    readyItems += itemsOf(r);
    ready.push_back(std::move(r));
    changed.notify_all();
  }

  // One folder: the pack, nothing (an empty folder the sets leave out) or
  // the end; an error leaves the walk where it failed.
  void packNext(bool& done) {
    if (!worker->nextFolder()) {
      push(Ready{nullptr, nullptr, CBackupPath(), false, worker->captureState()});
      done = true;
      return;
    }
    CFolderContents contents;
    std::vector<basq::String> walked;
    while (worker->nextFolderItem()) {
      if (worker->isItemIncluded())
        contents.getItems().add(getFolderItemFromFileIterator(iterator, follow));
      else if (worker->isItemWalked())
        walked.push_back(iterator->getItemBackupPath().getName());
    }
    const CBackupPath folder = worker->getFolderPath();
    // Only a folder the walk listed has entries of its own left out.
    std::vector<CRefusedBackupItem> refused;
    if (iterator->getCurrentFolderPath() == folder) refused = iterator->getRefusedItems();
    // A base folder goes through the run even when empty: what it held
    // before is deleted now.
    const bool walkedOnly = contents.getItems().isEmpty() && refused.empty() && !worker->isFolderIncluded() &&
                            !worker->isListedBaseFolder();
    push(Ready{
        P<CPack>(new CPack(folder.getPath(), std::move(contents), std::move(refused), std::move(walked), walkedOnly)),
        nullptr, folder, worker->isFolderOriginallyIncludingBaseFolder(), worker->captureState()});
  }

  void run() {
    walk();
    std::lock_guard<std::mutex> lock(mutex);
    walkEnded = true;
  }

  void walk() {
    bool done = false;
    // Its storage goes back and forth with the giver's.
    std::vector<P<CPack>> given;
    while (!done) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (full()) {
          walkWaits = true;
          changed.wait(lock, [this] { return stop || lowEnough(); });
          walkWaits = false;
        }
        if (stop) return;
        given.swap(spent);
      }
      given.clear();
      try {
        packNext(done);
      } catch (const std::exception& e) {
        const CBackupPath folder = worker->getFolderPath();
        push(Ready{nullptr, basq::CStdExceptionError::exceptionToError(e), folder, false, {}});
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return stop || skipRequested; });
        if (stop) return;
        skipRequested = false;
        lock.unlock();
        if (worker->getState() != CFileSystemIteratorFilterWorker::StateNextFolder) worker->skipErrorFolder();
      }
    }
  }
};

class CThreadedFolderContentsPacker::CWorkerThread : public basq::CThread {
 public:
  explicit CWorkerThread(CShared* shared) : basq::CThread(u"strx.folderContentsPacker"), m_shared(shared) {}

 protected:
  void runImpl() override { m_shared->run(); }

 private:
  P<CShared> m_shared;
};

CThreadedFolderContentsPacker::CThreadedFolderContentsPacker(int maxReadyPacks, IBackupFileSystem* fileSystem,
                                                             IBackupFileSystemIterator* iterator,
                                                             bool followSymLinks,
                                                             basq::ITEnum<P<IFileSet>>* fileSets) {
  P<CFileSystemIteratorFilterWorker> worker(new CFileSystemIteratorFilterWorker(fileSystem, iterator, fileSets));
  start(worker, iterator, maxReadyPacks, followSymLinks);
}

CThreadedFolderContentsPacker::CThreadedFolderContentsPacker(int maxReadyPacks, IBackupFileSystem* fileSystem,
                                                             IBackupFileSystemIterator* iterator,
                                                             bool followSymLinks, basq::CDataInStream& state,
                                                             bool framed) {
  start(loadWalk(fileSystem, iterator, state, framed), iterator, maxReadyPacks, followSymLinks);
}

P<CFileSystemIteratorFilterWorker> CThreadedFolderContentsPacker::loadWalk(IBackupFileSystem* fileSystem,
                                                                          IBackupFileSystemIterator* iterator,
                                                                          basq::CDataInStream& state, bool framed) {
  if (!framed) return P<CFileSystemIteratorFilterWorker>(new CFileSystemIteratorFilterWorker(fileSystem, iterator, state));
  const uint8_t version = state.readUInt8();
  if (version != 1)
    throw CStreamFormatError(
        u"Unsupported version of CThreadedFolderContentsPacker state stream: " + basq::toString(version),
        CStreamFormatError::unsupportedVersion);
  const int32_t n = readCheckedCount(state, 1, "folder contents packer state");
  basq::TBuffer<unsigned char> bytes;
  bytes.setUsed(size_t(n));
  if (n > 0) state.read(bytes.getData(), n);
  P<basq::CBufferStream> s(new basq::CBufferStream(&bytes));
  basq::CDataInStream in(s.get());
  P<CFileSystemIteratorFilterWorker> worker(new CFileSystemIteratorFilterWorker(fileSystem, iterator, in));
  if (in.getRemaining() != 0)
    throw CStreamFormatError(u"CThreadedFolderContentsPacker state stream has bytes past the walk's state.",
                             CStreamFormatError::invalidContent);
  return worker;
}

void CThreadedFolderContentsPacker::start(CFileSystemIteratorFilterWorker* worker,
                                          IBackupFileSystemIterator* iterator, int maxReadyPacks,
                                          bool followSymLinks) {
  // The reader asks its own copies of the file sets, which may fill caches
  // when asked, while the thread walks with the worker's.
  m_description = new CFileSystemFilterDescription();
  for (const auto& [index, set] : worker->getFilterDescription()->getFileSets())
    m_description->setFileSet(index, set->deepClone());
  m_takenState = worker->captureState();
  m_shared = new CShared();
  m_shared->worker = worker;
  m_shared->iterator = iterator;
  m_shared->maxReady = maxReadyPacks > 0 ? size_t(maxReadyPacks) : 2;
  m_shared->follow = followSymLinks;
  m_thread = new CWorkerThread(m_shared);
  m_thread->start();
}

CThreadedFolderContentsPacker::~CThreadedFolderContentsPacker() {
  {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->stop = true;
    m_shared->changed.notify_all();
  }
  m_thread->join();
}

bool CThreadedFolderContentsPacker::work() {
  std::unique_lock<std::mutex> lock(m_shared->mutex);
  // Chosen: at most 50 ms, the bound of the backuper's other polls, so a step stays short.
  m_shared->changed.wait_for(lock, std::chrono::milliseconds(50), [this] { return !m_shared->ready.empty(); });
  if (m_shared->ready.empty()) return false;
  if (m_shared->ready.front().error) m_shared->ready.front().error->throwClone();
  return true;
}

P<IFolderContentsPacker::CPack> CThreadedFolderContentsPacker::getPack() {
  std::unique_lock<std::mutex> lock(m_shared->mutex);
  m_shared->changed.wait(lock, [this] { return !m_shared->ready.empty(); });
  Ready& front = m_shared->ready.front();
  if (front.error) front.error->throwClone();
  if (!front.pack) {
    m_takenState = front.stateAfter;  // the end stays at the front
    return nullptr;
  }
  Ready taken = std::move(front);
  m_shared->ready.pop_front();
  m_shared->readyItems -= CShared::itemsOf(taken);
  const bool wakeWalk = m_shared->walkWaits && m_shared->lowEnough();
  lock.unlock();
  if (wakeWalk) m_shared->changed.notify_all();
  m_takenState = std::move(taken.stateAfter);
  m_currFolder = taken.folder;
  m_currOriginallyIncluding = taken.originallyIncludingBaseFolder;
  return taken.pack;
}

CBackupPath CThreadedFolderContentsPacker::getCurrFolderPath() const {
  std::lock_guard<std::mutex> lock(m_shared->mutex);
  if (!m_shared->ready.empty() && m_shared->ready.front().error) return m_shared->ready.front().folder;
  return m_currFolder;
}

bool CThreadedFolderContentsPacker::isCurrFolderOriginallyIncludingBaseFolder() const {
  return m_currOriginallyIncluding;
}

bool CThreadedFolderContentsPacker::isOriginallyIncludingBaseFolder(const CBackupPath& path) const {
  return m_description->isOriginallyIncludingBaseFolder(path);
}

void CThreadedFolderContentsPacker::skipError() {
  std::lock_guard<std::mutex> lock(m_shared->mutex);
  if (m_shared->ready.empty() || !m_shared->ready.front().error) return;
  m_shared->ready.pop_front();
  m_shared->skipRequested = true;
  m_shared->changed.notify_all();
}

void CThreadedFolderContentsPacker::giveBack(P<CPack> pack) {
  std::lock_guard<std::mutex> lock(m_shared->mutex);
  if (!m_shared->walkEnded) m_shared->spent.push_back(std::move(pack));
}

std::vector<P<IFolderContentsPacker::CPack>> CThreadedFolderContentsPacker::peekReadyPacks() const {
  std::vector<P<CPack>> packs;
  std::lock_guard<std::mutex> lock(m_shared->mutex);
  for (const Ready& r : m_shared->ready) {
    if (!r.pack) break;
    packs.push_back(r.pack);
  }
  return packs;
}

void CThreadedFolderContentsPacker::storeState(basq::CDataOutStream& out) const {
  // Every packer takes the walk's state when it starts.
  basq::TBuffer<unsigned char> bytes;
  P<basq::CBufferStream> stream(new basq::CBufferStream(&bytes));
  basq::CDataOutStream state(stream.get());
  m_takenState->store(state);
  out.writeUInt8(1);
  out.writeInt32(int32_t(bytes.getUsed()));
  if (!bytes.isEmpty()) out.write(bytes.getData(), int64_t(bytes.getUsed()));
}

}  // namespace strx
