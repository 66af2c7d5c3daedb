#pragma once
// Data batches: many small streams in one stored file ("F-" + batch ID).
// File: the plain header (uint8 1, int32 entry count, int64 total data
// bytes), then one envelope whose plain content is the entries
//   string file name, string stream ID, int32 n, n data bytes.
// An entry's offset is the position of its file name in that content.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Cache.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/DataBatchID.h"
#include "strx/IOperation.h"
#include "strx/PieceWorkers.h"
#include "strx/ReaderBase.h"
#include "strx/StorageInterfaces.h"
#include "strx/WriterBase.h"

namespace strx {

class CDataBatchHeader : public basq::CBase {
 public:
  int32_t getEntryCount() const { return m_entryCount; }
  void setEntryCount(int32_t n) { m_entryCount = n; }
  // Data bytes only: names and length fields do not count.
  int64_t getTotalDataSize() const { return m_totalDataSize; }
  void setTotalDataSize(int64_t n) { m_totalDataSize = n; }

  void store(basq::CDataOutStream& out) const;
  // A version other than 1 or a negative field throws CStreamFormatError.
  void load(basq::CDataInStream& in);
  static int getWorstCaseSize() { return 13; }  // the stored header: uint8 version, int32, int64

 private:
  int32_t m_entryCount = 0;
  int64_t m_totalDataSize = 0;
};

class CDataBatchWriter : public CWriterBase {
 public:
  explicit CDataBatchWriter(const CBackupParams* params /* kept */) : CWriterBase(params) {}
  // The writer base's state (the entries so far), then the header.
  CDataBatchWriter(const CBackupParams* params /* kept */, basq::CDataInStream& state);

  void addData(const basq::String& fileName, const basq::String& streamID, const basq::TBuffer<unsigned char>& data);
  // The same entry, its data kept in its own buffer (which must not change)
  // until the batch is stored: no copy here.
  void addData(const basq::String& fileName, const basq::String& streamID,
               basq::PC<basq::TBuffer<unsigned char>> data);
  void clear();
  // Does not empty the batch.
  void storeHead(basq::CDataOutStream& out) const override;
  void storeState(basq::CDataOutStream& out) const override;
  const CDataBatchHeader& getHeader() const { return m_header; }

 private:
  // The entry's name, stream ID and size, counted in the header; its data
  // follows.
  void addEntryHead(const basq::String& fileName, const basq::String& streamID, size_t dataSize);

  CDataBatchHeader m_header;
};

class CDataBatchReader : public CReaderBase {
 public:
  CDataBatchReader() = default;
  void load(basq::CDataInStream& in, reliq::CPasswordKeyCache* keyCache /* borrowed */) override;
  // The entry at the current position; false, with nothing changed, at the end.
  bool next();
  // A position in the opened content.
  void seek(int64_t offset);

  const basq::String& getCurrFilename() const { return m_currFilename; }
  const basq::String& getCurrStreamID() const { return m_currStreamID; }
  const basq::TBuffer<unsigned char>& getCurrData() const { return *m_currData; }
  // Each entry read gets a buffer of its own, so a holder keeps its data
  // while the reader moves on.
  basq::PC<basq::TBuffer<unsigned char>> getCurrDataShared() const { return m_currData; }
  const CDataBatchHeader& getHeader() const { return m_header; }

 private:
  basq::String m_currFilename;
  basq::String m_currStreamID;
  basq::P<basq::TBuffer<unsigned char>> m_currData{new basq::TBuffer<unsigned char>()};
  CDataBatchHeader m_header;
};

// Fills batches of one folder revision and uploads each once its plain
// content reaches the part-finish size; the entry that crosses it stays in.
class CDataBatchCreator : public basq::CBase {
 public:
  // workers: the run's (CPieceWorkers::forRun), which make each part's
  // envelope while the storage orders their writes (CPieceOrderedStorage);
  // null: each part is made and stored on the calling thread.
  CDataBatchCreator(IBackupStorage* storage /* kept */, const CBackupParams* params /* kept */,
                    const basq::String& batchName, CPieceWorkers* workers /* kept */ = nullptr);
  // State: writer base state, header, uint8 1, batch name, bool finished, int32 part.
  CDataBatchCreator(IBackupStorage* storage /* kept */, const CBackupParams* params /* kept */,
                    basq::CDataInStream* state /* borrowed */, CPieceWorkers* workers /* kept */ = nullptr);

  void addData(const basq::String& fileName, const basq::String& streamID, const basq::TBuffer<unsigned char>& data,
               CDataBatchID* batchID = nullptr, int32_t* offset = nullptr);
  // The data stays in its buffer, which must not change, until its part is
  // sealed (CDataBatchWriter::addData).
  void addData(const basq::String& fileName, const basq::String& streamID,
               basq::PC<basq::TBuffer<unsigned char>> data, CDataBatchID* batchID = nullptr, int32_t* offset = nullptr);
  void finish();
  // Uploads the part being filled, if it holds anything; the next entry
  // starts a new part.
  void closeOpenPart();
  void storeState(basq::CDataOutStream& out) const;
  basq::PC<CBackupParams> getParams() const { return m_params; }

 private:
  // last: no more entries come.
  void closePart(bool last = false);
  template <typename Data>
  void add(const basq::String& fileName, const basq::String& streamID, Data&& data, CDataBatchID* batchID,
           int32_t* offset);

  basq::PC<CBackupParams> m_params;
  basq::P<IBackupStorage> m_storage;
  basq::P<CPieceWorkers> m_workers;
  basq::String m_batchName;
  basq::P<CDataBatchWriter> m_writer;
  bool m_finished = false;
  int32_t m_partNum = 0;
};

// Gives the data of one stream of a stored batch, keeping the last few
// opened batches. Safe to share between threads: each batch is downloaded
// and opened once, by the first thread that wants it, while the others that
// want it wait for it; different batches open side by side.
class CDataBatchDataExtracter : public basq::CBase {
 public:
  CDataBatchDataExtracter(IReadOnlyBackupStorage* storage /* kept */, reliq::CPasswordKeyCache* keyCache /* kept */,
                          int32_t maxCachedReaders);

  // Null while the batch is still downloading after waitMillis (-1: as
  // long as it takes). The buffer belongs to the batch's reader: valid
  // until the next call, so only for a single thread.
  const basq::TBuffer<unsigned char>* getDataFromBatch(const basq::String& batchID, int64_t offset,
                                                       int32_t waitMillis, basq::String* fileName = nullptr,
                                                       basq::String* streamID = nullptr);
  // The same data held by counted reference: valid as long as it is held,
  // whatever the extracter does meanwhile.
  basq::PC<basq::TBuffer<unsigned char>> getSharedDataFromBatch(const basq::String& batchID, int64_t offset,
                                                                int32_t waitMillis, basq::String* fileName = nullptr,
                                                                basq::String* streamID = nullptr);

  // Brings the batch in ahead of its readers and keeps it until as many
  // unhold() calls: a batch read ahead stays whatever else the cache
  // takes in meanwhile. Gives what the kept batch holds in memory; 0 when
  // it cannot be had, which each of its readers is then told on its own.
  int64_t hold(const basq::String& batchID);
  void unhold(const basq::String& batchID);

  struct Entry {
    int64_t offset = 0;
    basq::String fileName, streamID;
  };
  // Every entry of the batch in stored order, from the same opened batch
  // its readers get (one download and one opening for all of them).
  std::vector<Entry> listEntries(const basq::String& batchID);

 private:
  // A batch on its way into the cache; busy while a thread downloads or
  // opens it (outside the lock).
  struct Opening {
    basq::P<IOperation> download;
    bool busy = false;
  };
  // Null after waitMillis; the reader stands on the entry at offset.
  basq::P<CDataBatchReader> readEntry(const basq::String& batchID, int64_t offset, int32_t waitMillis,
                                      std::unique_lock<std::mutex>& lock);
  basq::P<CDataBatchReader> getReader(const basq::String& batchID, int32_t waitMillis,
                                      std::unique_lock<std::mutex>& lock);
  basq::P<CDataBatchReader> openReader(const basq::String& batchID, const std::shared_ptr<Opening>& opening,
                                       int32_t waitMillis, std::unique_lock<std::mutex>& lock);

  basq::P<IReadOnlyBackupStorage> m_storage;
  basq::P<reliq::CPasswordKeyCache> m_keyCache;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  basq::TCache<basq::String, basq::P<CDataBatchReader>> m_readers;
  int32_t m_maxCachedReaders;
  std::map<basq::String, std::shared_ptr<Opening>> m_opening;
  basq::P<CDataBatchReader> m_lastReader;  // keeps the returned data alive
  struct Held {
    basq::P<CDataBatchReader> reader;
    int32_t count = 0;
  };
  std::map<basq::String, Held> m_held;
};

}  // namespace strx
