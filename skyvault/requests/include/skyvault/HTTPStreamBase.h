#pragma once
// CHTTPStreamBase: the random-access stream over one file on a cloud or
// WebDAV server, the base of every provider's stream. Reads go out as
// ranged GETs of at least 64 KiB (what goes beyond the caller's buffer is
// kept in a read cache bounded to 256 KiB on each side of the position);
// once reads turn sequential, one streaming GET to the end serves them as
// the data arrives. Writes are collected in a 128 KiB buffer and sent as
// uploads of known size, or, in the streamed mode, fed into one upload of
// unknown length while it runs (a server that reads none of such an upload
// gets the bytes again as uploads of known size, for good). Whether the
// server honours an upload of part of a file ("Content-Range") is learned
// once per stream, unless the mode says every upload replaces the whole
// file. A provider supplies only its request makers and the file's length;
// its file system maps the stream's failures and deletes the file.
//
// Threads: one caller at a time. Asynchronous reads run on the stream's own
// request manager, which advances only inside the stream's calls, on the
// caller's thread; an upload of unknown length runs on the stream's own
// request thread and meets the caller only in its data source.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/DataCache.h"
#include "basq/Error.h"
#include "basq/Flags.h"
#include "basq/Mutex.h"
#include "basq/Stream.h"
#include "basq/URI.h"
#include "netloom/AsyncNetRequestManager.h"
#include "netloom/AsyncNetRequestThread.h"
#include "netloom/NetRequest.h"
#include "skyvault/DynamicDataSource.h"
#include "skyvault/Receiver.h"
#include "skyvault/RequestMaker.h"
#include "skyvault/SkyvaultFileSystemBase.h"
#include "skyvault/WebDAVStreamReadController.h"

namespace skyvault {

class CHTTPStreamBase : public basq::CBase, public virtual basq::IIOStream {
 public:
  enum ReadType : int32_t { readTypeLax = 0, readTypeAvailable = 1 };
  enum class WriteMode : int32_t {
    // Every upload replaces the whole file (the service cannot patch part of
    // one): a write that does not start at 0 fails with problem 9 before
    // any request.
    wholeFile,
    // Uploads of known size; one that covers part of the file goes with
    // "Content-Range", and whether the server honours that is learned.
    parts,
    // As parts, but each run of writes is one upload of unknown length.
    streamed,
  };

  // fileSystem: the file system of the file (null: the stream maps no
  // failures and deletes nothing itself); uri: where its requests go.
  CHTTPStreamBase(CSkyvaultFileSystemBase* fileSystem, const basq::CURI& uri, Access access,
                  basq::TFlags<Flags> flags, WriteMode writeMode);

  int64_t getLength() override;
  int64_t getPosition() override;
  basq::CURI getURI() override;
  void seek(int64_t position) override;
  basq::P<basq::IStreamLock> lockRange(int64_t start, int64_t length, LockType type) override;
  void close() override;

  void read(void* buffer, int64_t count) override;
  int64_t readLax(void* buffer, int64_t count) override;
  int64_t readAvailable(void* buffer, int64_t count) override;
  bool waitReadable(basq::CTimeSpan timeout) override;
  bool isEndOfStream() override;
  bool isEndOfStream_NonBlocking() override;

  void write(const void* data, int64_t count, basq::IWriteBarrier* barrier = nullptr) override;
  void writeKeepBuffer(const basq::TConstBufferSlice<unsigned char>& slice,
                       basq::IWriteBarrier* barrier = nullptr) override;
  basq::P<basq::IWriteBarrier> createWriteBarrier(basq::IWriteBarrier* parent = nullptr) override;
  void flush() override;
  // Only 0 (the file is emptied by the next upload) or the current length.
  void setLength(int64_t length) override;

  bool isOpen() const { return !closed; }

 protected:
  // The provider's part.
  virtual bool isNotFoundError(const basq::CError& error) const;
  virtual basq::P<CReceiver> createReceiver(int64_t startPosition, void* buffer, int64_t bufferSize,
                                            basq::CDataCache* cache, const basq::CURI& uri);
  // The file's length as its file system reports it; -1 without one.
  virtual int64_t tryGetContentLengthCustom() const;
  // "GET" or "HEAD"; the base adds the range and the receiver.
  virtual basq::P<CRequestMaker> createReadRequestMaker(const basq::String& method) const = 0;
  // Size -1: unknown; 0: an empty body.
  virtual basq::P<CRequestMaker> createWriteRequestMaker(netloom::CNetRequest::IDataSource* source,
                                                         int64_t size) const = 0;
  // By default the stream's URI as "uri".
  virtual void addDiagnosticDataToErrorObject(basq::CError& error) const;
  // By default the file system's delete of fileURI (a missing file is fine).
  virtual void deleteThisFile();
  CRequestRecycler* getRecycler() const { return fileSystem ? fileSystem->getRequestRecycler() : nullptr; }

  // Every derived constructor ends with this; it may make requests.
  void init();
  // Every derived destructor calls this: what is pending goes out while the
  // provider's makers still exist; a failure is logged under the name.
  void closeInDestructor(const char* className) noexcept;

  void verifyOpen() const;
  [[noreturn]] void throwError(basq::CIOError::Code code) const;
  void validateReadCache();
  void onEndOfFileOnServerDetected(int64_t end);
  // -1 when the server does not tell.
  int64_t getFileSizeFromServer() const;
  void finalizeWriteRequest();
  bool haveReadCacheDataAt(int64_t pos) const { return readCache->contains(pos); }

  // 1 end, 0 not the end, -1 not known without waiting.
  int32_t endOfStreamNonBlocking() const;

  bool closed = false;
  basq::P<CSkyvaultFileSystemBase> fileSystem;
  basq::CURI uri;
  // The file in the file system's terms; uri unless a provider sends its
  // requests elsewhere.
  basq::CURI fileURI;
  Access access;
  basq::TFlags<Flags> flags;
  // 256 KiB kept on each side of the position: small back-steps of a reader need no new request.
  int64_t readCacheSizeLimit = 262144;
  int64_t position = 0;
  int64_t length = -1;
  // A range read asks for at least 64 KiB, so small reads do not each cost a request.
  int64_t readAheadSize = 65536;
  int64_t asyncReadEnd = -1;
  basq::P<netloom::CAsyncNetRequestManager> requestManager;
  basq::CMutex asyncReadMutex;
  basq::P<CRequestMaker> asyncReadMaker;
  basq::P<CReceiver> asyncReadReceiver;
  CWebDAVStreamReadController readController;
  basq::P<basq::CDataCache> readCache;
  int64_t writeEnd = -1;
  int64_t writeStart = -1;
  bool partialWriteSent = false;
  bool createPending = false;
  bool infiniteWriteMode = false;
  basq::P<CRequestMaker> writeMaker;
  basq::P<netloom::CAsyncNetRequestThread> writeThread;
  basq::P<CDynamicDataSource> writeDataSource;
  basq::P<basq::TBuffer<unsigned char>> writeBuffer;
  int32_t patchingSupport = -1;
  bool mayUseHeadForSize = true;

 private:
  template <class F>
  auto wrapErrors(F&& f);
  int64_t readImpl(void* buffer, int64_t count, ReadType type);
  int64_t readFromServer(unsigned char* buffer, int64_t count, ReadType type);
  void prepareReadRequest(CRequestMaker* maker, CReceiver* receiver, int64_t start, int64_t count);
  void beginAsyncReadRequest(unsigned char* buffer, int64_t count, bool toEnd);
  int64_t doAsyncRead(unsigned char* buffer, int64_t count);
  void abortAsyncReadRequest();
  bool waitReadableImpl(int32_t timeoutMillis);
  bool isAsyncReadPending();

  void writeImpl(const unsigned char* data, int64_t count);
  void startFiniteWrite();
  // Sends data (the write buffer's bytes when null) in one request.
  void endFiniteWrite(const unsigned char* data = nullptr, int64_t size = 0);
  void startInfiniteWriteRequest();
  void endInfiniteWriteRequest();
  void stopWriteThread();
  void afterWritePatchingCheck(basq::P<basq::CError>& error, int64_t size);
  void createEmptyFile();
  [[noreturn]] void throwPatchingNotSupported(int64_t writePosition) const;

  WriteMode m_writeMode;
};

}  // namespace skyvault
