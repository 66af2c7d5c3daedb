/*
 * Presents a remote file as a seekable stream: reads become ranged GETs whose surplus goes to
 * readCache, and writes become uploads, either streamed through a thread of their own or collected
 * and sent with a known size. One position serves both directions. writeStart and writeEnd bound
 * the write in progress and are -1 when there is none; createPending means that the next upload
 * makes or replaces the whole file. init has to run first, since it settles length and
 * createPending. A failed upload may surface only at a later write, overlapping read, flush,
 * barrier or close.
 */
#include "skyvault/HTTPStreamBase.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "basq/Log.h"
#include "netloom/HTTPContentRange.h"
#include "netloom/NetRequestError.h"
#include "skyvault/DynamicDataSource.h"

namespace skyvault {

using basq::CError;
using basq::CFileSystemError;
using basq::CIOError;
using basq::CProps;
using basq::P;
using basq::String;
using basq::toString;

namespace {

// Open upper end for cache intervals, used to drop everything from a position onward.
constexpr int64_t kEndOfAll = INT64_MAX;
// Writes of unknown end are collected in 128 KiB: few small sends, little held.
constexpr int64_t kWriteBufferSize = 131072;

int32_t httpStatus(const CError& e) { return netloom::getHTTPStatusCodeFromError(e); }

// Empty both when the maker has no request and when the response lacks the header, so callers
// cannot tell the two apart.
String header(const CRequestMaker* maker, const char* name) {
  P<CRecyclableRequest> r = maker->getRequest();
  if (!r) return String();
  const String* v = r->getResponseHeaderMap().find(String(name));
  return v ? *v : String();
}

int32_t clampToInt32(int64_t n) { return static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX)); }

// The writer's own bytes as the body of the one request that sends them
// while its write runs: a large write is not copied first, so a part on its
// way to the server is held once, by its writer, who counts it.
class CBytesDataSource : public basq::CBase, public netloom::CNetRequest::IDataSource {
 public:
  CBytesDataSource(const unsigned char* data, int64_t size) : m_data(data), m_size(size) {}
  int32_t read(void* buffer, int32_t size, const basq::TMap<String, String>&) override {
    // A negative size counts as 0, and the end of the bytes gives 0, which is also what a detached
    // source returns.
    const int64_t n = std::min<int64_t>(std::max<int32_t>(size, 0), m_size - m_pos);
    if (n <= 0) return 0;
    std::memcpy(buffer, m_data + m_pos, static_cast<size_t>(n));
    m_pos += n;
    return static_cast<int32_t>(n);
  }
  int64_t getLength() override { return m_size; }
  void seek(int64_t position) override { m_pos = std::clamp<int64_t>(position, 0, m_size); }
  int64_t getPosition() override { return m_pos; }
  // Once the write returns the bytes are no longer its: whatever still
  // holds the source reads nothing.
  void detach() {
    m_data = nullptr;
    m_size = m_pos = 0;
  }

 private:
  const unsigned char* m_data;
  int64_t m_size;
  int64_t m_pos = 0;
};

}  // namespace

template <class F>
auto CHTTPStreamBase::wrapErrors(F&& f) {
  // The error is caught by non-const reference, so the added URI stays on the object that the bare
  // throw passes on. translateError throws its own error when it has a mapping and returns
  // otherwise.
  try {
    return f();
  } catch (CError& e) {
    addDiagnosticDataToErrorObject(e);
    if (fileSystem) fileSystem->translateError(e);
    throw;
  }
}

CHTTPStreamBase::CHTTPStreamBase(CSkyvaultFileSystemBase* fileSystem, const basq::CURI& uri, Access access,
                                 basq::TFlags<Flags> flags, WriteMode writeMode)
    : fileSystem(fileSystem),
      uri(uri),
      fileURI(uri),
      access(access),
      flags(flags),
      requestManager(new netloom::CAsyncNetRequestManager()),
      readCache(new basq::CDataCache(new basq::CCacheSizeTracker())),
      writeBuffer(new basq::TBuffer<unsigned char>()),
      m_writeMode(writeMode) {
  writeBuffer->reserve(kWriteBufferSize);
}

void CHTTPStreamBase::addDiagnosticDataToErrorObject(CError& error) const { error.setProp("uri", uri.toString(true)); }

int64_t CHTTPStreamBase::tryGetContentLengthCustom() const {
  // Throws when the record's size is unknown; getFileSizeFromServer takes that as a reason to
  // probe the server. Without a file system the answer is -1, with the same effect.
  return fileSystem ? fileSystem->getFileInfo(fileURI, true)->getSize() : -1;
}

void CHTTPStreamBase::closeInDestructor(const char* className) noexcept {
  // An exception leaving a noexcept function would end the process, so a failed close is only
  // reported here. Callers who need to know whether their last bytes arrived have to call close
  // themselves.
  try {
    close();
  } catch (...) {
    basq::onExceptionInDestructorIgnored(className);
  }
}

void CHTTPStreamBase::deleteThisFile() {
  if (fileSystem) fileSystem->deleteFile(fileURI, true);
}

// --- construction and size ---------------------------------------------------

void CHTTPStreamBase::init() {
  wrapErrors([&] {
    infiniteWriteMode = m_writeMode == WriteMode::streamed;
    // patchingSupport has three values: 0 means that parts of a file cannot be replaced, 1 that
    // they can, and -1 that it is not known yet. The first partial write that can show it settles
    // the -1, in afterWritePatchingCheck.
    if (m_writeMode == WriteMode::wholeFile) patchingSupport = 0;
    const bool truncate = flags.has(flagTruncate);
    const bool mustNotExist = flags.has(flagMustNotExist);
    auto alreadyExists = [] {
      CError cause("File already exists and FlagFailIfAlreadyExists was specified.");
      throw CFileSystemError(CFileSystemError::alreadyExists, cause);
    };
    // Without truncation the size is needed, and asking for it also tells whether the file exists.
    // With truncation the server is asked only if the file must not exist; otherwise the stream
    // starts at length 0 without a request.
    if (!truncate) {
      try {
        length = getFileSizeFromServer();
      } catch (const CError& e) {
        if (!isNotFoundError(e)) throw;
        // A read-write stream leaves the creation to its first upload, or to flush or close if
        // nothing is written. With other access flagCreate makes the empty file at once, and
        // createPending is not set.
        if (access == accessReadWrite) {
          length = 0;
          createPending = true;
        } else if (flags.has(flagCreate)) {
          length = 0;
          createEmptyFile();
        } else {
          throw;
        }
        return;
      }
      if (mustNotExist) alreadyExists();
    } else if (mustNotExist) {
      try {
        getFileSizeFromServer();
      } catch (const CError& e) {
        if (!isNotFoundError(e)) throw;
        length = 0;
        createPending = true;
        return;
      }
      alreadyExists();
    } else {
      length = 0;
      createPending = true;
    }
  });
}

bool CHTTPStreamBase::isNotFoundError(const CError& error) const {
  if (error.hasProp(CFileSystemError::paramProblem())) {
    // A path too long for the service counts as not found, since no file can be there. Errors
    // without a file-system problem are judged by their HTTP status.
    const CFileSystemError::Problem p = CFileSystemError::getProblem(error);
    if (p == CFileSystemError::notFound || p == CFileSystemError::pathTooLong) return true;
  }
  return httpStatus(error) == 404;
}

P<CReceiver> CHTTPStreamBase::createReceiver(int64_t startPosition, void* buffer, int64_t bufferSize,
                                             basq::CDataCache* cache, const basq::CURI& u) {
  return new CReceiver(startPosition, buffer, bufferSize, cache, u);
}

// Tries up to three sources in turn: the file system's record, a GET of the first two bytes, and a
// HEAD where mayUseHeadForSize allows it. A not-found error from any of them goes to the caller,
// who relies on it to detect a missing file; -1 means that the file may exist but its size stays
// unknown.
int64_t CHTTPStreamBase::getFileSizeFromServer() const {
  int64_t size = -1;
  try {
    size = tryGetContentLengthCustom();
  } catch (const CError& e) {
    if (isNotFoundError(e)) throw;
    size = -1;
  }
  if (size != -1) return size;

  P<CError> kept;
  bool answered = true;
  P<CRequestMaker> probe = createReadRequestMaker("GET");
  probe->setRange(0, 2);
  unsigned char two[2];
  // The probe has a cache of its own, so its bytes do not get into readCache.
  P<basq::CDataCache> cache = new basq::CDataCache(new basq::CCacheSizeTracker());
  P<CReceiver> receiver = new CReceiver(0, two, 2, cache, uri);
  // A server that ignores the range would send the whole file.
  receiver->setReceiveEnd(2);
  probe->setResumingReceiver(receiver);
  try {
    probe->make();
  } catch (const CError& e) {
    if (isNotFoundError(e)) throw;
    // Reaching the receive limit is a success here: the server sent more than asked, and its
    // headers are still there to read. A 416 also counts as an answer, because an empty file has
    // no first byte to give.
    if (!CReceiveLimitReached::is(e)) {
      kept = e.clone();
      answered = httpStatus(e) == 416;
    }
  }
  if (answered) {
    // No byte received means an empty file. Otherwise the total comes from the response header:
    // "bytes 0-1/5000" gives 5000, and a header that cannot be parsed leaves the size unknown.
    if (receiver->getReceivePosition() == 0) {
      size = 0;
    } else {
      try {
        size = netloom::CHTTPContentRange::parse(header(probe, "content-range"))->getEntireContentSize();
      } catch (const CError&) {
        size = -1;
      }
    }
  }
  // Without a HEAD to ask, a probe that failed leaves nothing to go by.
  if (size == -1 && !mayUseHeadForSize && kept && !answered) kept->throwClone();
  if (size == -1 && mayUseHeadForSize) {
    P<CRequestMaker> head = createReadRequestMaker("HEAD");
    try {
      head->make();
    } catch (const CError& e) {
      // A server that refuses HEAD itself says nothing about the file, so the error of the earlier
      // GET is the one to report.
      if (kept && (httpStatus(e) == 400 ||
                   (e.hasProp(CFileSystemError::paramProblem()) &&
                    CFileSystemError::getProblem(e) == CFileSystemError::notSupported)))
        kept->throwClone();
      throw;
    }
    const String lengthText = header(head, "content-length");
    if (!lengthText.isEmpty()) size = basq::parseInt64(lengthText);
    // A length of 0 is not believed here: an empty file that answered the probe has been settled
    // above already.
    if (size == 0) size = -1;
  }
  return size;
}

// --- plain operations --------------------------------------------------------

void CHTTPStreamBase::verifyOpen() const {
  if (closed) throwError(CIOError::closed);
}

void CHTTPStreamBase::throwError(CIOError::Code code) const {
  throw CIOError(code, String(), CProps{{"uri", uri.toString(true)}});
}

int64_t CHTTPStreamBase::getLength() {
  return wrapErrors([&] {
    verifyOpen();
    return length;
  });
}

int64_t CHTTPStreamBase::getPosition() {
  // Needs no open stream, unlike getLength, so it still answers after close.
  return wrapErrors([&] { return position; });
}

basq::CURI CHTTPStreamBase::getURI() {
  return wrapErrors([&] { return uri; });
}

void CHTTPStreamBase::seek(int64_t to) {
  wrapErrors([&] {
    verifyOpen();
    // The end itself is a valid target. With an unknown length there is no upper check, and a
    // position past the end shows up when a read finds the real end. No request is touched here;
    // the next read or write deals with the jump.
    if (to < 0 || (length != -1 && to > length)) throwError(CIOError::badSeek);
    position = to;
  });
}

P<basq::IStreamLock> CHTTPStreamBase::lockRange(int64_t, int64_t, LockType) {
  return wrapErrors([&]() -> P<basq::IStreamLock> {
    // Checked first so that a closed stream reports closed rather than the refusal that every open
    // one gives.
    verifyOpen();
    throwError(CIOError::lockNotSupported);
  });
}

void CHTTPStreamBase::close() {
  wrapErrors([&] {
    if (closed) return;
    // Set before the work, so that a second close, such as the one from a destructor after a
    // failure, does not repeat the uploads or the deletion.
    closed = true;
    try {
      abortAsyncReadRequest();
      readCache->clear();
      // The pending upload goes before the empty file: when it succeeds it clears createPending,
      // and without that the empty upload would wipe out the data just sent.
      finalizeWriteRequest();
      if (createPending) createEmptyFile();
      stopWriteThread();
    } catch (...) {
      // The file is deleted even if the last upload failed, since flagDeleteOnClose does not
      // depend on the content.
      if (flags.has(flagDeleteOnClose)) deleteThisFile();
      throw;
    }
    if (flags.has(flagDeleteOnClose)) deleteThisFile();
  });
}

// --- reading -----------------------------------------------------------------

void CHTTPStreamBase::read(void* buffer, int64_t count) {
  wrapErrors([&] {
    // On a short read the bytes that did arrive are in the buffer and position has moved past
    // them.
    if (readLax(buffer, count) < count) throwError(CIOError::unexpectedEndOfData);
  });
}

int64_t CHTTPStreamBase::readLax(void* buffer, int64_t count) {
  return wrapErrors([&] {
    verifyOpen();
    return readImpl(buffer, count, readTypeLax);
  });
}

int64_t CHTTPStreamBase::readAvailable(void* buffer, int64_t count) {
  return wrapErrors([&] {
    verifyOpen();
    // May return 0 before the end of the file, when nothing has arrived yet; waitReadable is the
    // way to wait for more.
    return readImpl(buffer, count, readTypeAvailable);
  });
}

bool CHTTPStreamBase::waitReadable(basq::CTimeSpan timeout) {
  return wrapErrors([&] {
    verifyOpen();
    int32_t millis = -1;
    // An invalid or negative timeout becomes -1, which waits without a limit. Parts of a
    // millisecond are cut off, so 1500 microseconds wait 1 ms and 900 do not wait at all.
    if (timeout != basq::CTimeSpan::invalid() && timeout.toMicros() >= 0)
      millis = clampToInt32(timeout.toMicros() / 1000);
    return waitReadableImpl(millis);
  });
}

bool CHTTPStreamBase::isEndOfStream_NonBlocking() {
  return wrapErrors([&] {
    verifyOpen();
    return endOfStreamNonBlocking() == 1;
  });
}

bool CHTTPStreamBase::isEndOfStream() {
  return wrapErrors([&] {
    verifyOpen();
    int32_t state;
    // Only an unknown length leaves the question open. Each round either starts a request without
    // a buffer, whose bytes go to the cache, or waits for the one running, until a byte at
    // position is cached or the server's end has set length.
    while ((state = endOfStreamNonBlocking()) == -1) {
      if (!isAsyncReadPending()) {
        int64_t ahead = readAheadSize;
        if (length != -1) ahead = std::min(ahead, length - position);
        bool stream = false;
        readController.readOp(position, ahead, stream);
        beginAsyncReadRequest(nullptr, 0, stream);
      } else {
        waitReadableImpl(-1);
      }
    }
    return state == 1;
  });
}

int32_t CHTTPStreamBase::endOfStreamNonBlocking() const {
  // Three answers: 1 at the end, 0 when there is more, -1 when it cannot be told without asking
  // the server. With an unknown length a cached byte at position proves that the end is not here.
  if (length == -1) return readCache->contains(position) ? 0 : -1;
  return length <= position ? 1 : 0;
}

bool CHTTPStreamBase::isAsyncReadPending() {
  basq::CMutexLock lock(asyncReadMutex);
  return asyncReadMaker.get() != nullptr;
}

int64_t CHTTPStreamBase::readImpl(void* out, int64_t count, ReadType type) {
  auto* buffer = static_cast<unsigned char*>(out);
  if (length != -1 && position + count > length) count = length - position;
  if (count <= 0) return 0;
  // Bytes written but not yet uploaded have to reach the server before a read that overlaps them,
  // or it would return the old content. With a write from 100 to 200 pending, a read at 180 sends
  // it first and a read at 200 does not.
  if (writeStart != -1 && writeStart < position + count && position < writeEnd) finalizeWriteRequest();

  const int64_t start = position;
  int64_t total = 0;
  auto finish = [&] {
    // Bytes handed to the caller leave the cache, which keeps its room for what lies ahead;
    // reading them again asks the server again.
    readCache->clearInterval(start, start + total);
    return total;
  };
  while (count > 0) {
    // Cached runs and gaps alternate. For 100 bytes at 0 with 40 to 60 cached, 40 come from the
    // server, 20 from the cache and the rest from the server, unless read-ahead for the first gap
    // has cached them by then. The ranges are looked up anew each round for that reason.
    const auto ranges = readCache->getCachedRanges(position, position + count);
    if (ranges.empty()) break;
    const auto [runStart, runEnd] = ranges.front();
    if (runStart > position) {
      const int64_t gap = runStart - position;
      const int64_t n = readFromServer(buffer + total, gap, type);
      total += n;
      count -= n;
      // A gap that was not filled ends the read, as the cached bytes behind it would land at the
      // wrong place in the buffer.
      if (n < gap) return finish();
      continue;
    }
    const int64_t n = std::min(runEnd - position, count);
    readCache->read(position, buffer + total, n);
    position += n;
    total += n;
    count -= n;
  }
  if (count > 0) total += readFromServer(buffer + total, count, type);
  return finish();
}

// Reads from position and advances it. Small scattered reads use one blocking GET with read-ahead;
// sequential runs and readAvailable use an asynchronous request, which may stay open after the
// return and serve the next call.
int64_t CHTTPStreamBase::readFromServer(unsigned char* buffer, int64_t count, ReadType type) {
  try {
    int64_t total = 0;
    while (count > 0) {
      // The end may have been found by the previous round.
      if (length != -1) count = std::min(count, length - position);
      if (count <= 0) break;
      int64_t ahead = readAheadSize;
      if (length != -1) ahead = std::min(ahead, length - position);
      if (!isAsyncReadPending()) {
        const int64_t readLen = std::max(count, ahead);
        bool stream = false;
        readController.readOp(position, readLen, stream);
        if (type == readTypeAvailable || stream) {
          beginAsyncReadRequest(buffer, count, stream);
        } else {
          P<CRequestMaker> maker = createReadRequestMaker("GET");
          P<CReceiver> receiver = createReceiver(position, buffer, count, readCache, uri);
          prepareReadRequest(maker, receiver, position, readLen);
          receiver->setReceiveEnd(position + readLen + 1);
          try {
            maker->make();
          } catch (const CError& e) {
            // A 416 means that there is no byte at position, and the receive limit means that the
            // server sent beyond the range. Neither is a failure; the byte counts below tell what
            // came.
            if (httpStatus(e) != 416 && !CReceiveLimitReached::is(e)) throw;
          }
          const int64_t got = receiver->getBufferBytesWritten();
          const int64_t extra = receiver->getCacheBytesWrittenAfterBuffer();
          position += got;
          total += got;
          // Fewer bytes than asked for mark the end of the file. At position 1000 with readLen
          // 4096 and a buffer of 100, 600 bytes received give got 100 and extra 500; position is
          // 1100 by now, so the end is 1600.
          if (got + extra < readLen) onEndOfFileOnServerDetected(position + extra);
          break;
        }
      }
      const int64_t n = doAsyncRead(buffer, count);
      buffer += n;
      total += n;
      count -= n;
      if (count == 0 || type == readTypeAvailable) break;
      // If the request has ended with bytes still wanted, the loop goes round without waiting and
      // either finds the end or starts a new request.
      if (isAsyncReadPending()) requestManager->waitForEvents(-1);
    }
    // The caller's buffer is no longer ours: later bytes go to the cache.
    if (isAsyncReadPending()) asyncReadReceiver->reinit(asyncReadReceiver->getReceivePosition(), nullptr, 0);
    validateReadCache();
    return total;
  } catch (...) {
    validateReadCache();
    throw;
  }
}

void CHTTPStreamBase::prepareReadRequest(CRequestMaker* maker, CReceiver* receiver, int64_t start, int64_t count) {
  // A read of the whole file from 0 carries no range at all. Otherwise one byte more than count is
  // requested, so that a count of 0 still names a byte: start 500 then asks for byte 500 alone.
  if (!(start == 0 && count == -1)) maker->setRange(start, count == -1 ? -1 : count + 1);
  maker->setResumingReceiver(receiver);
}

void CHTTPStreamBase::beginAsyncReadRequest(unsigned char* buffer, int64_t count, bool toEnd) {
  basq::CMutexLock lock(asyncReadMutex);
  asyncReadMaker = createReadRequestMaker("GET");
  asyncReadReceiver = createReceiver(position, buffer, count, readCache, uri);
  // Holds the end that was wanted, without the extra byte, so that stopping short of it can be
  // recognised as the end of the file; -1 stands for a request that runs to the end.
  asyncReadEnd = toEnd ? -1 : position + count;
  prepareReadRequest(asyncReadMaker, asyncReadReceiver, position, toEnd ? -1 : count);
  if (!toEnd) asyncReadReceiver->setReceiveEnd(position + count + 1);
  asyncReadMaker->beginAsync(requestManager.get(), false);
}

int64_t CHTTPStreamBase::doAsyncRead(unsigned char* buffer, int64_t count) {
  if (!isAsyncReadPending()) return 0;
  const int64_t skip = position - asyncReadReceiver->getReceivePosition();
  // A request already past position cannot go back, and one too far behind would fetch too much to
  // throw away. With 50000 received, position 60000 keeps the request and skips 10000 bytes, while
  // 70000 is 20000 ahead, over the limit of 16384, and aborts it. The 0 returned then lets
  // readFromServer start afresh.
  if (skip < 0 || skip > readController.getReadMaxSkipAhead()) {
    abortAsyncReadRequest();
    if (!isAsyncReadPending()) return 0;
  }
  // Aims the receiver at the caller's current buffer before events are handled, because the buffer
  // given at the start may no longer be the one to fill.
  asyncReadReceiver->reinit(position, buffer, clampToInt32(count));
  requestManager->handleEvents(nullptr);
  const int64_t n = asyncReadReceiver->getBufferBytesWritten();
  position += n;
  if (!asyncReadMaker->isAsyncDone()) return n;

  P<CError> kept;
  bool nothingThere = false;
  try {
    asyncReadMaker->checkAsyncResult();
  } catch (const CError& e) {
    if (httpStatus(e) == 416)
      nothingThere = true;
    else if (!CReceiveLimitReached::is(e))
      kept = e.clone();
  }
  // Taken before the receiver is released below, since it is the only record of how far the server
  // got.
  const int64_t received = asyncReadReceiver->getReceivePosition();
  // 416: no byte at the asked position, which is then the end (also for the
  // one-byte probe of isEndOfStream, whose range ends where it begins).
  if (!kept && (nothingThere || asyncReadEnd == -1 || received < asyncReadEnd)) onEndOfFileOnServerDetected(received);
  {
    // The finished request is forgotten before its error is thrown, so the next read starts a new
    // one instead of meeting the same failure.
    basq::CMutexLock lock(asyncReadMutex);
    asyncReadMaker = nullptr;
    asyncReadReceiver = nullptr;
    asyncReadEnd = -1;
  }
  if (kept) kept->throwClone();
  return n;
}

void CHTTPStreamBase::abortAsyncReadRequest() {
  basq::CMutexLock lock(asyncReadMutex);
  if (!asyncReadMaker) return;
  asyncReadMaker->abortAsync();
  asyncReadMaker = nullptr;
  asyncReadReceiver = nullptr;
  asyncReadEnd = -1;
}

// True means that a read need not wait for the running request: the end is known, the byte is
// cached or in the pending write, or no request runs. It waits at most once, so an event that
// brings no usable byte can give false before the timeout is over.
bool CHTTPStreamBase::waitReadableImpl(int32_t timeoutMillis) {
  try {
    bool ready = false;
    for (int round = 0;; ++round) {
      if (endOfStreamNonBlocking() == 1 || readCache->contains(position) ||
          (writeStart != -1 && writeStart <= position && position < writeEnd) || !isAsyncReadPending()) {
        ready = true;
        break;
      }
      // Without a buffer, whatever has arrived goes to the cache, where the check below finds it.
      doAsyncRead(nullptr, 0);
      if (readCache->contains(position) || !isAsyncReadPending()) {
        ready = true;
        break;
      }
      if (round == 1) break;
      requestManager->waitForEvents(timeoutMillis);
      asyncReadReceiver->reinit(position, nullptr, 0);
      requestManager->handleEvents(nullptr);
    }
    validateReadCache();
    return ready;
  } catch (...) {
    validateReadCache();
    throw;
  }
}

void CHTTPStreamBase::onEndOfFileOnServerDetected(int64_t end) {
  // While the file is still to be made or replaced, the server's end belongs to the old content
  // and says nothing about the new.
  if (createPending) return;
  // Bytes not yet uploaded count as part of the file: with the server's end at 500 and a pending
  // write up to 700, the length is 700.
  if (writeStart != -1 && end < writeEnd) end = writeEnd;
  if (end == length) return;
  length = end;
  position = std::min(position, end);
  validateReadCache();
}

void CHTTPStreamBase::validateReadCache() {
  // Keeps the cache true to the stream: what a pending write replaces and what lies past the end
  // is dropped. If the size is still over its limit, bytes behind position go before those ahead,
  // which are likelier to be read next.
  if (writeStart != -1) readCache->clearInterval(writeStart, writeEnd);
  if (length != -1) readCache->clearInterval(length, kEndOfAll);
  readCache->clearIntervalUntilSizeLimit(0, position, readCacheSizeLimit, true);
  readCache->clearIntervalUntilSizeLimit(position, kEndOfAll, readCacheSizeLimit, false);
}

// --- writing -----------------------------------------------------------------

void CHTTPStreamBase::write(const void* data, int64_t count, basq::IWriteBarrier*) {
  wrapErrors([&] {
    verifyOpen();
    writeImpl(static_cast<const unsigned char*>(data), count);
  });
}

void CHTTPStreamBase::writeKeepBuffer(const basq::TConstBufferSlice<unsigned char>& slice, basq::IWriteBarrier*) {
  // Nothing of the slice is held after the return, so this needs no more care than a plain write.
  write(slice.getData(), static_cast<int64_t>(slice.getLength()));
}

P<basq::IWriteBarrier> CHTTPStreamBase::createWriteBarrier(basq::IWriteBarrier*) {
  return wrapErrors([&]() -> P<basq::IWriteBarrier> {
    verifyOpen();
    // Everything written so far has been sent and answered once this returns, so the barrier
    // itself has nothing left to do.
    finalizeWriteRequest();
    return new basq::CDummyWriteBarrier();
  });
}

void CHTTPStreamBase::flush() {
  wrapErrors([&] {
    verifyOpen();
    finalizeWriteRequest();
    // createPending stays set after the empty upload, so the next write still goes out as the
    // whole file and not as a patch.
    if (createPending) createEmptyFile();
  });
}

void CHTTPStreamBase::setLength(int64_t n) {
  wrapErrors([&] {
    verifyOpen();
    if (n == length) return;
    if (n != 0) {
      CError cause("WebDAV: changing a file's size to a value other than 0 is not supported.", String(), -1,
                   CProps{{"uri", uri.toString(true)}, {"currLength", toString(length)}, {"newLength", toString(n)}});
      throw CFileSystemError(CFileSystemError::notSupported, cause);
    }
    // Earlier writes go out first: a finished upload clears createPending, which has to be set
    // afterwards for the truncation to count. The server's file is emptied or replaced only by the
    // next upload, flush or close.
    finalizeWriteRequest();
    length = 0;
    createPending = true;
    position = 0;
    readCache->clear();
  });
}

void CHTTPStreamBase::writeImpl(const unsigned char* data, int64_t count) {
  const int64_t capacity = kWriteBufferSize;
  // Bytes still waiting in the buffer are changed there: no server has to
  // patch what it has not been sent yet.
  if (!infiniteWriteMode && writeStart != -1 && position >= writeStart && position + count <= writeEnd) {
    std::memcpy(writeBuffer->getData() + (position - writeStart), data, static_cast<size_t>(count));
    readCache->clearInterval(position, position + count);
    position += count;
    return;
  }
  while (count > 0) {
    // An upload covers one unbroken range, so a write that does not continue at writeEnd closes
    // the current one first.
    if (writeStart != -1 && position != writeEnd) finalizeWriteRequest();
    int64_t k;
    bool sentAtOnce = false;
    if (infiniteWriteMode) {
      if (!writeMaker) startInfiniteWriteRequest();
      // Blocks while the source is full, and takes less than offered when the request ends early;
      // the rest is handled after finalizeWriteRequest below has looked at the result.
      k = writeDataSource->write(data, clampToInt32(count), writeMaker.get());
    } else if (writeStart == -1 && count > capacity) {
      startFiniteWrite();
      endFiniteWrite(data, count);
      k = count;
      sentAtOnce = true;
    } else {
      if (writeStart == -1) startFiniteWrite();
      const int64_t used = static_cast<int64_t>(writeBuffer->getUsed());
      // Fills the buffer to its limit. With 1000 bytes waiting, a further 200000 put 130072 in,
      // the full 131072 are sent, and the last 69928 begin a new buffer.
      k = std::min(count, capacity - used);
      writeBuffer->setUsed(static_cast<size_t>(used + k));
      std::memcpy(writeBuffer->getData() + used, data, static_cast<size_t>(k));
    }
    readCache->clearInterval(position, position + k);
    // After a direct upload writeStart and writeEnd are back at -1 and must stay there, or a
    // pending write would seem to exist.
    if (!sentAtOnce) writeEnd += k;
    position += k;
    if (length != -1 && length < position) length = position;
    data += k;
    count -= k;
    // Bytes left over mean a full buffer or a streamed request that took no more. Sending or
    // finishing it either throws or clears the way for the next round, which may then run with
    // infiniteWriteMode switched off.
    if (count > 0 && writeStart != -1) finalizeWriteRequest();
  }
}

void CHTTPStreamBase::throwPatchingNotSupported(int64_t writePosition) const {
  CError cause("Server does not support patching existing files", String(), -1,
               CProps{{"writePosition", toString(writePosition)}});
  throw CFileSystemError(CFileSystemError::partialWriteUnsupported, cause);
}

void CHTTPStreamBase::startFiniteWrite() {
  // Refused before any byte is collected. A write at 0 passes here even if it is shorter than the
  // file; endFiniteWrite checks that case, when the size is known.
  if (position != 0 && patchingSupport == 0) throwPatchingNotSupported(position);
  writeStart = writeEnd = position;
  writeBuffer->setUsed(0);
}

void CHTTPStreamBase::finalizeWriteRequest() {
  if (writeStart == -1) return;
  if (infiniteWriteMode)
    endInfiniteWriteRequest();
  else
    endFiniteWrite();
}

void CHTTPStreamBase::startInfiniteWriteRequest() {
  // An upload that replaces the whole file has to begin with its first byte, or the data would end
  // up shifted.
  if (createPending && position != 0)
    throw CError("INTERNAL ERROR: WebDAV write is supposed to overwrite existing file, but data does not start at "
                 "offset 0.",
                 String(), -1, CProps{{"writeStart", toString(position)}});
  if (position != 0 && patchingSupport == 0) throwPatchingNotSupported(position);
  writeStart = writeEnd = position;
  writeDataSource = new CDynamicDataSource(-1);
  writeMaker = createWriteRequestMaker(writeDataSource, -1);
  // With createPending the body is the entire new file and goes without a range; otherwise it is
  // marked to start at writeStart, and the result needs the patching check.
  if (!createPending) {
    writeMaker->setRange(writeStart, -1);
    partialWriteSent = true;
  } else {
    partialWriteSent = false;
  }
  // The body is read on this thread while the writer may be blocked on a full source; on the
  // writer's own thread the two would wait for each other. The thread is kept for later streamed
  // writes.
  if (!writeThread) {
    writeThread = new netloom::CAsyncNetRequestThread(nullptr);
    writeThread->start();
  }
  writeMaker->beginAsync(writeThread, false);
}

void CHTTPStreamBase::endInfiniteWriteRequest() {
  if (!writeMaker) return;
  // The answer to the end of an endless write gets 10 s: the server has all the data by then.
  constexpr int32_t kResponseWaitMillis = 10000;
  // Without the end mark the request would go on waiting for more data and would not finish its
  // body.
  writeDataSource->signalEndOfData();
  const auto endSignalled = std::chrono::steady_clock::now();
  while (!writeMaker->waitAsyncDone(kResponseWaitMillis)) {
    if (std::chrono::steady_clock::now() - endSignalled >= std::chrono::milliseconds(kResponseWaitMillis))
      throw CError("WebDAV server misbehaved: timeout waiting for response after chunked write finished.");
  }
  P<CError> pending;
  try {
    writeMaker->checkAsyncResult();
  } catch (const CError& e) {
    // A 501 to an upload with a range says that the server cannot take parts. To a whole upload it
    // is an ordinary failure.
    if (httpStatus(e) == 501 && partialWriteSent)
      pending = new CFileSystemError(CFileSystemError::partialWriteUnsupported, e);
    else
      pending = e.clone();
  }
  int64_t left = 0;
  bool fallBack = false;
  if (!pending) {
    left = writeDataSource->getBufferedBytes();
    if (left != 0) {
      // A position of 0 proves that all bytes of this write are still in the source and can be
      // sent again. Had the server read some, they would be gone from it, and the write has to
      // fail.
      if (writeDataSource->getPosition() == 0 && infiniteWriteMode) {
        // The server answered without reading any of it: the bytes go
        // again as an upload of known size, and so does every later write.
        infiniteWriteMode = false;
        fallBack = true;
      } else {
        pending = new CError("WebDAV server has not read all data during write request with undetermined length.",
                             String(), -1, CProps{{"uri", uri.toString(true)}, {"bytesLeft", toString(left)}});
      }
    }
  }
  writeMaker = nullptr;
  // Called while writeStart and writeEnd still describe this upload, because the check compares
  // them with the size on the server.
  afterWritePatchingCheck(pending, writeEnd - writeStart);
  if (fallBack) {
    if (pending) pending->throwClone();
    stopWriteThread();
    // Passes only because nothing has been read, as this source accepts no other position. The
    // reads below do not wait: the bytes are buffered and the end has been signalled.
    writeDataSource->seek(0);
    writeBuffer->setUsed(static_cast<size_t>(left));
    int64_t got = 0;
    while (got < left) {
      const int32_t n = writeDataSource->read(writeBuffer->getData() + got, clampToInt32(left - got), {});
      if (n <= 0) break;
      got += n;
    }
    writeBuffer->setUsed(static_cast<size_t>(got));
    writeDataSource = nullptr;
    // writeStart still has its value, so the bytes go to the place where the streamed upload
    // began.
    endFiniteWrite();
    return;
  }
  writeDataSource = nullptr;
  writeStart = writeEnd = -1;
  if (pending) pending->throwClone();
  // Cleared only after success; a failed upload leaves the file still to be made.
  createPending = false;
}

void CHTTPStreamBase::stopWriteThread() {
  if (!writeThread) return;
  writeThread->stop(true);
  writeThread = nullptr;
}

// Sends the given bytes, or those in writeBuffer when data is null, as one upload at writeStart,
// and waits for the answer.
void CHTTPStreamBase::endFiniteWrite(const unsigned char* data, int64_t size) {
  if (writeStart == -1) return;
  if (!data) {
    data = writeBuffer->getData();
    size = static_cast<int64_t>(writeBuffer->getUsed());
  }
  auto clearPending = [&] {
    writeBuffer->setUsed(0);
    writeStart = writeEnd = -1;
  };
  // A write is partial unless it covers the whole file. With length 1000, 100 bytes at 0 are
  // partial and 1000 bytes at 0 are not; with an unknown length every write to an existing file
  // counts as partial.
  const bool partial = !createPending && (writeStart != 0 || size < length || length == -1);
  // Without partial uploads such a write would replace the file with the
  // part (a server that ignores "Content-Range" truncates it unchecked).
  if (partial && patchingSupport == 0) {
    const int64_t at = writeStart;
    clearPending();
    throwPatchingNotSupported(at);
  }
  P<CBytesDataSource> bytes = new CBytesDataSource(data, size);
  // Runs on every way out, exceptions included, because a request may hold the source longer than
  // the caller's bytes are valid.
  struct DetachAtEnd {
    CBytesDataSource* source;
    ~DetachAtEnd() { source->detach(); }
  } detachAtEnd{bytes.get()};
  P<CRequestMaker> maker = createWriteRequestMaker(bytes, size);
  partialWriteSent = false;
  P<CError> pending;
  try {
    if (partial) {
      maker->setHeader("Content-Range",
                       "bytes " + toString(writeStart) + "-" + toString(writeStart + size - 1) + "/*");
      partialWriteSent = true;
    }
    if (createPending && writeStart != 0)
      throw CError("INTERNAL ERROR: WebDAV write is supposed to overwrite existing file, but data does not start at "
                   "offset 0.",
                   String(), -1, CProps{{"writeStart", toString(writeStart)}});
    maker->make();
  } catch (const CError& e) {
    const int32_t status = httpStatus(e);
    if ((status == 501 || status == 400) && partialWriteSent)
      pending = new CFileSystemError(CFileSystemError::partialWriteUnsupported, e);
    else
      pending = e.clone();
    pending->setProp("method", "PUT");
    pending->setProp("startPos", toString(writeStart));
    pending->setProp("writeSize", toString(size));
  }
  // A success reported before the whole body was read cannot mean that the file is complete, so it
  // is turned into an error.
  if (!pending && bytes->getPosition() < bytes->getLength())
    pending = new CError("WebDAV server has not read all data during write request with DETERMINED length.",
                         String(), -1,
                         CProps{{"uri", uri.toString(true)},
                                {"readPos", toString(bytes->getPosition())},
                                {"length", toString(bytes->getLength())}});
  afterWritePatchingCheck(pending, size);
  // Done on failure as well: the bytes are given up and the error reported once, so that close
  // does not send them again.
  clearPending();
  if (pending) pending->throwClone();
  createPending = false;
}

void CHTTPStreamBase::afterWritePatchingCheck(P<CError>& error, int64_t size) {
  if (error || patchingSupport != -1 || !partialWriteSent) return;
  // Only a write that starts after 0 or ends before the old end can tell a patch from a
  // replacement. In both cases a patched file must be larger than the write itself.
  if (!(writeStart > 0 || (length != -1 && writeStart + size < length))) return;
  int64_t s;
  try {
    s = getFileSizeFromServer();
  } catch (const CError&) {
    // An unanswered question leaves patchingSupport at -1, and the next partial write tries again.
    return;
  }
  if (s == -1) return;
  // For 100 bytes written at 500 into a file of 1000, a size of 1000 afterwards shows a patch,
  // while 100 shows that the server kept just the part. The old content is lost then, hence the
  // error although the upload succeeded.
  if (s == size) {
    patchingSupport = 0;
    basq::logError("HTTP partial write was misinterpreted by server and file has been completely replaced. Issuing "
                   "error. (uri: " +
                   uri.toString(true) + ")");
    CError cause("HTTP partial write was misinterpreted by server and file has been completely replaced", String(), -1,
                 CProps{{"uri", uri.toString(true)},
                        {"writeRequestStart", toString(writeStart)},
                        {"writeSize", toString(size)},
                        {"fileSizeAfterWrite", toString(s)},
                        {"fileSizeBeforeWrite", toString(length)}});
    error = new CFileSystemError(CFileSystemError::partialWriteUnsupported, cause);
  } else {
    patchingSupport = 1;
  }
}

void CHTTPStreamBase::createEmptyFile() {
  P<CDynamicDataSource> empty = new CDynamicDataSource(-1);
  // Ended before the request starts, so its first read returns 0 at once instead of waiting for
  // data until the timeout.
  empty->signalEndOfData();
  createWriteRequestMaker(empty, 0)->make();
}

}  // namespace skyvault
