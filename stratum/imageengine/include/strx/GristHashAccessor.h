#pragma once
// Random access to the grain hashes of one hash-file disk. Hash files are
// loaded on demand into a cache of 4; a changed file is written out in the
// background when it leaves the cache and at every flushUnsavedChanges,
// which waits for every store and throws one error for all that failed
// (and again at every later flush). A grain the volume backup state marks
// dirty has no hash.
//
// Callers come from several threads; one mutex serializes them. Lock
// order: the accessor's mutex, then the cache's or one file data's.

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <vector>

#include "basq/BackgroundOp.h"
#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Error.h"
#include "basq/FileSystem.h"
#include "basq/MostRecentlyUsedCache.h"
#include "basq/Signal.h"
#include "basq/Stream.h"
#include "basq/URI.h"
#include "strx/GristHashFiles.h"
#include "strx/VolumeBackupState.h"

namespace strx {

class CGristHashFileCache : public basq::CBase, public virtual basq::IBase {
 public:
  using Evicted = std::vector<std::pair<int64_t, basq::P<CGristHashFileData>>>;
  CGristHashFileCache(int hashSize, int hashesPerFile, int capacity);
  // The file's data, made empty when not cached; what the insertion pushed
  // out is appended to evicted, least recently used first.
  basq::P<CGristHashFileData> getFileData(int64_t fileNumber, Evicted& evicted);
  // Every cached file, in ascending file number.
  void getAllCachedFileDatas(Evicted& out);

 private:
  std::mutex m_mutex;
  const int m_hashSize, m_hashesPerFile;
  basq::TMostRecentlyUsedCache<int64_t, CGristHashFileData> m_cache;  // guarded by m_mutex; evicts on insertion
};

// Stores (or, without bytes, deletes) one hash file in the background:
// creates the missing parent folders once when the store finds none and
// tries again. Starts at construction.
class CGristHashFileStorer : public basq::CBase, public virtual basq::IDoneListener {
 public:
  CGristHashFileStorer(basq::IFileSystem* fs, const basq::CURI& diskFolder, const basq::String& relativePath,
                       basq::PC<basq::TBuffer<unsigned char>> bytes, basq::IDoneListener* listener);
  bool waitFinished(int milliseconds);
  basq::PC<basq::CError> getError();
  void onDone(const basq::CError* error) override;

 private:
  enum State : int32_t { stateStoring = 0, stateCreatingParents = 1, stateDone = 2 };
  void start();
  void storeFile();
  void onStoreDone(const basq::CError* error);
  void createCurrentFolder();
  void onCreateFolderStepDone(const basq::CError* error);
  void endWithError(const basq::CError& error);
  void doEnd(const basq::CError* error);
  basq::CURI fileURI() const { return m_diskFolder << m_relativePath; }

  std::recursive_mutex m_mutex;  // the file system may call onDone inside the call that started a step
  basq::P<basq::IFileSystem> m_fs;  // dropped when done
  const basq::CURI m_diskFolder;
  const basq::String m_relativePath;
  const basq::PC<basq::TBuffer<unsigned char>> m_bytes;  // null: delete the file
  basq::P<basq::IDoneListener> m_listener;
  int32_t m_state = stateStoring;
  basq::CSignal m_done;
  basq::P<basq::CError> m_error;
  bool m_parentsCreated = false, m_folderCreated = false;
  std::vector<basq::CURI> m_folders;  // innermost first
  size_t m_folderIndex = 0;
  basq::P<basq::CBufferStream> m_input;  // lives as long as a store may read it
  bool m_constructing = true;  // guarded by m_mutex; no one else holds the storer yet
};

class CGristHashAccessor : public basq::CBase, public virtual basq::IBase {
 public:
  struct BackgroundError {
    int64_t fileNumber;
    basq::P<basq::CError> error;
  };

  CGristHashAccessor(basq::IFileSystem* fs, const basq::CURI& diskFolder, const CGristDiskHashHeader& header,
                     CVolumeBackupState* state);
  // Flushes; an error is reported and dropped.
  ~CGristHashAccessor() override;

  // Fills buffer with the grain's hash, or empties it.
  void getGristHash(int64_t grainIndex, basq::TBuffer<unsigned char>& buffer);
  void setGristHash(int64_t grainIndex, const basq::TBuffer<unsigned char>& hash);
  // Stores every changed hash file and waits; throws the background
  // failures so far as one error.
  void flushUnsavedChanges();
  basq::CURI getDiskFolder() const { return m_diskFolder; }
  int getHashSize() const { return m_hashSize; }
  const CGristDiskHashHeader& getHeader() const { return m_header; }

 protected:
  void setFileNumber(int64_t fileNumber);
  void beginWriteUnsavedChanges(int64_t fileNumber, CGristHashFileData* data);
  void handleFinishedHashFileStorers(bool waitForAll, int64_t fileNumber);
  basq::CURI getRelativeHashFileURI(int64_t fileNumber) const;

 private:
  void checkGrainIndex(int64_t grainIndex) const;

  std::mutex m_mutex;
  basq::P<basq::IFileSystem> m_fs;
  const basq::CURI m_diskFolder;
  basq::P<CVolumeBackupState> m_state;
  const CGristDiskHashHeader m_header;
  const int32_t m_hashSize;
  const int32_t m_hashesPerFile;
  int64_t m_currentFileNumber = -1;                           // guarded by m_mutex
  const int32_t m_hexWidth;
  basq::P<CGristHashFileCache> m_cache;
  basq::P<CGristHashFileData> m_current;                      // guarded by m_mutex
  std::map<int64_t, basq::P<CGristHashFileStorer>> m_storers;  // guarded by m_mutex
  std::list<BackgroundError> m_errors;                        // guarded by m_mutex
};

}  // namespace strx
