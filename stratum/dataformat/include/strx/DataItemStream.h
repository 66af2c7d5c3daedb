#pragma once
// Reading data items back: the downloads of head and part files through a small
// cache of operations (and, given a read-ahead, of the next part files on other
// threads), and the stream that rebuilds any byte range of an item's
// content from its part files and, for the ranges a part takes from its base
// item, from the base item's own stream.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Cache.h"
#include "basq/String.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/DataItemDiffData.h"
#include "strx/DataItemHeader.h"
#include "strx/IOperation.h"
#include "strx/StorageInterfaces.h"

namespace strx {

// Operations by key; above the maximum the one used longest ago leaves.
class COperationCache : public basq::CBase {
 public:
  explicit COperationCache(int32_t maxEntries = 10) : m_cache(static_cast<size_t>(maxEntries)) {}
  void add(const basq::String& key, IOperation* op) { m_cache.add(key, basq::P<IOperation>(op)); }
  // Finished or not; an operation that ended in an error is dropped and
  // none is returned.
  basq::P<IOperation> get(const basq::String& key);
  size_t getCount() const { return m_cache.getCount(); }

 private:
  basq::TCache<basq::String, basq::P<IOperation>> m_cache;
};

// A head or part file's header and diff entries, opened (decrypted and
// decompressed) from the file's bytes, which it lets go of then: the
// decoded entries are all a reader needs.
class COpenedDataItemPart : public basq::CBase {
 public:
  explicit COpenedDataItemPart(basq::TBuffer<unsigned char>* bytes /* kept until opened */) : m_bytes(bytes) {}
  // Loads the header and the entries; again, back to the first entry.
  void open(reliq::CPasswordKeyCache* keys);
  const CDataItemHeader& getHeader() const { return m_header; }
  CDataItemDiffDataReader& getEntries() { return m_entries; }

 private:
  basq::P<basq::TBuffer<unsigned char>> m_bytes;
  CDataItemHeader m_header;
  CDataItemDiffDataReader m_entries;
};

class CDataItemReadAheadOp;

// Downloads and opens the next part files of the items being read, on
// threads of its own, while their readers work on the current ones; those
// waiting for their readers take a bounded number of bytes together.
class CDataItemReadAhead : public basq::CBase {
 public:
  // How many part files past the current one a stream asks for.
  // Chosen: eight 10 MiB parts fit the byte bound below with room for the next item's first.
  static constexpr int32_t kPartsAhead = 8;
  // Eight 10 MiB parts ahead of one item and some of the next; beside the
  // writers' bytes, 160 MiB took a restore's peak past 256 MiB.
  static constexpr int64_t kDefaultMaxBytes = int64_t(128) << 20;

  // storage must take calls from several threads at once.
  CDataItemReadAhead(IReadOnlyBackupStorage* storage /* kept */, reliq::CPasswordKeyCache* keys /* kept */, int threads,
                     int64_t maxBytes = kDefaultMaxBytes);
  CDataItemReadAhead(const CDataItemReadAhead&) = delete;
  CDataItemReadAhead& operator=(const CDataItemReadAhead&) = delete;
  ~CDataItemReadAhead() override;

  int64_t getHeldBytes() const;

 private:
  friend class CDataItemDownloader;
  // Null when the bound is full. payloadSize: the part's content, the
  // measure of what it will hold.
  basq::P<CDataItemReadAheadOp> start(const basq::String& dataItemID, int64_t itemUniqueNum, int32_t partNum,
                                      int64_t payloadSize);
  // The op's bytes leave the bound: its reader took it, or none will.
  void settle(CDataItemReadAheadOp* op, bool cancel);
  void work();

  // Parts of megabytes pass through here one after another.
  basq::CLargeBlockReuse m_blockReuse;
  basq::P<IReadOnlyBackupStorage> m_storage;
  basq::P<reliq::CPasswordKeyCache> m_keys;
  const int64_t m_maxBytes;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<basq::P<CDataItemReadAheadOp>> m_queue;
  int64_t m_heldBytes = 0;
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
};

class CDataItemDownloader : public basq::CBase {
 public:
  // With a read-ahead, the next part files of an item come from it.
  explicit CDataItemDownloader(IReadOnlyBackupStorage* storage, CDataItemReadAhead* readAhead = nullptr);
  // Part files read ahead that no reader took leave with the downloader.
  ~CDataItemDownloader() override;
  // Whole files; the result is the file's bytes (none when it is missing),
  // or for a part read ahead the COpenedDataItemPart of them.
  basq::P<IOperation> downloadDataItemHead(const basq::String& dataItemID);
  basq::P<IOperation> downloadDataItemPart(const basq::String& dataItemID, int64_t itemUniqueNum, int32_t partNum);
  // Has the part downloaded and opened ahead, if there is a read-ahead with
  // room and the part is not at hand already.
  void readAhead(const basq::String& dataItemID, int64_t itemUniqueNum, int32_t partNum, int64_t payloadSize);
  bool readsAhead() const { return m_readAhead != nullptr; }

 private:
  basq::P<IReadOnlyBackupStorage> m_storage;
  COperationCache m_cache{10};  // 10 operations: a restore's read-ahead, bounded
  basq::P<CDataItemReadAhead> m_readAhead;
  std::map<basq::String, basq::P<CDataItemReadAheadOp>> m_ahead;
};

// A data item's content. readSomeData returns 0 while a download is
// pending: while it returns 0 and hasHitEndOfStream is false, call it
// again.
class CDataItemStream : public basq::CBase {
 public:
  // How deep a chain of base items may go. Reading recurses once per base;
  // at this depth a read takes under 2 MiB of the reading thread's stack
  // (8 MiB by default), sanitizers included. Real chains grow by one per
  // changed version.
  static constexpr int32_t kMaxBaseChainDepth = 4000;

  CDataItemStream(const basq::String& dataItemID, CDataItemDownloader* downloader, reliq::CPasswordKeyCache* keys);

  // Copies up to maxLength bytes from the position on; 0 while downloads
  // are pending or a seek step was done, and at the end.
  int32_t readSomeData(void* dest, int32_t maxLength, int32_t waitMillis);
  // The same without the copy: *data points at the bytes where the opened
  // part (or a base's) holds them, until the next read or seek.
  int32_t readInPlace(const unsigned char** data, int32_t maxLength, int32_t waitMillis);
  void seek(int64_t position);
  int64_t getPosition() const { return m_position; }
  bool hasHitEndOfStream() const { return m_hitEndOfStream; }
  const basq::String& getDataItemID() const { return m_dataItemID; }

 protected:
  bool prepareChunk(int32_t waitMillis);
  void handleSeek(int32_t waitMillis);
  void handleSeek_DownloadHead(int32_t waitMillis);
  void handleSeek_FindPart();
  void handleSeek_DownloadPart(int32_t waitMillis);
  void handleSeek_FindPositionInPart();
  void initiateSeek();
  void initCurrPart();
  void initDiffReader();
  void initChunkInfo();

 private:
  // A base stream: derived is the stream whose base this is.
  CDataItemStream(const basq::String& dataItemID, CDataItemDownloader* downloader, reliq::CPasswordKeyCache* keys,
                  const CDataItemStream* derived);
  // The pending download's bytes once it has finished; false while not.
  bool takeDownload(int32_t waitMillis, const char* what);
  void createBaseStream();
  void readAheadAfter(int32_t partNum);

  basq::String m_dataItemID;
  basq::P<CDataItemDownloader> m_downloader;
  basq::P<reliq::CPasswordKeyCache> m_keys;
  int32_t m_currPartNum = 0;
  basq::P<COpenedDataItemPart> m_currPart;
  // Opened by the read-ahead and at its first entry still.
  bool m_currPartFresh = false;
  basq::TArray<int64_t> m_partPayloadSizes;
  basq::String m_baseDataItemID;
  basq::P<CDataItemStream> m_baseStream;
  basq::P<IOperation> m_pendingDownload;
  int64_t m_entryStart = 0;
  int64_t m_entryLength = 0;
  int32_t m_entryType = diffTypeNone;
  int64_t m_entryOldStart = -1;
  bool m_headLoaded = false;
  int64_t m_itemUniqueNum = -1;
  int64_t m_position = 0;
  int32_t m_seekStep = 5;
  bool m_hitEndOfStream = false;
  // The IDs of the chain this stream is in (shared by its streams), for
  // loops, and how far down it the stream is.
  std::shared_ptr<std::set<basq::String>> m_chainIDs;
  int32_t m_depth = 0;
};

}  // namespace strx
