#pragma once
// Doubles that fail on demand: a file system and streams over real ones that
// count their calls by kind and throw on the n-th call of a kind. A test
// loops n over every call an operation makes (forEachNthCall) and checks
// after each failure that nothing was lost.
//
//   strxtest::forEachNthCall([&](int n) {
//     auto fs = basq::makeP<strxtest::CFailingFileSystem>(fresh());
//     fs->failNth(strxtest::StreamCall::write, n);
//     try { save(*fs); } catch (const basq::CError&) { expectOldStateWhole(); }
//     return fs->getCount(strxtest::StreamCall::write);
//   });

#include <functional>
#include <map>
#include <mutex>

#include "strxtest/ForwardingFileSystem.h"

namespace strxtest {

// The 35 calls of basq::IFileSystem, in slot order.
enum class FileSystemCall : int {
  setLoginManager,
  backgroundStore,
  backgroundCreateFolder,
  backgroundMoveFileOrFolder,
  backgroundDeleteFile,
  getFileInfo,
  createMetaModifier,
  getFileSectorSize,
  getFolderContents,
  createStream,
  createSubDataStream,
  createFolder,
  ensureFolderExists,
  ensureFileExists,
  createFileHardLink,
  createFolderHardLink,
  createFileSymLink,
  createFolderSymLink,
  fileExists,
  folderExists,
  pathExists,
  quickCheckFolderAccessible,
  isFolderEmpty,
  deleteFile,
  deleteSymLink,
  deleteEmptyFolder,
  unlinkFolder,
  getVolumeRootPath,
  createUniqueFilename,
  createUniqueFolderName,
  moveFileOrFolder,
  copyFile,
  getFreeSpaceInFolder,
  getAccountOrUserNameUsedForAccess,
  getNativeMetaData,
};
constexpr int kFileSystemCallCount = 35;
const char* nameOf(FileSystemCall call);

// The stream calls that can fail (the queries never do).
enum class StreamCall : int { read, readLax, readAvailable, write, writeKeepBuffer, seek, flush, setLength, close };
const char* nameOf(StreamCall call);

// What a failing call throws: by default a CFileSystemError of problem 0
// whose message names the call.
using ErrorFactory = std::function<void(const char* call)>;
ErrorFactory throwProblem(basq::CFileSystemError::Problem problem);

// The counts and planned failures that a file system and the streams it
// made share. Thread-safe.
class CFailurePlan : public basq::CBase {
 public:
  // The n-th call (from 1) of the kind from now on fails; 0 clears it.
  void failNth(FileSystemCall call, int n, ErrorFactory error = ErrorFactory());
  void failNth(StreamCall call, int n, ErrorFactory error = ErrorFactory());
  int getCount(FileSystemCall call) const;
  int getCount(StreamCall call) const;
  // Every call of every kind fails with the error from now on, as when the
  // place has gone, until failAll is called with no error.
  void failAll(ErrorFactory error);
  // Counts the call and throws when it is the planned one.
  void onCall(FileSystemCall call);
  void onCall(StreamCall call);

 private:
  struct Plan {
    int count = 0;
    int failAt = 0;
    ErrorFactory error;
  };
  void onCall(int key, const char* name);
  mutable std::mutex m_mutex;
  std::map<int, Plan> m_plans;  // guarded by m_mutex; file-system calls from 0, stream calls from 100
  ErrorFactory m_all;           // guarded by m_mutex
};

// A stream that asks the plan before each call that can fail.
class CFailingStream : public CForwardingStream {
 public:
  CFailingStream(basq::IIOStream* target /* kept */, CFailurePlan* plan /* kept */);

  void seek(int64_t position) override;
  void close() override;
  void read(void* buffer, int64_t count) override;
  int64_t readLax(void* buffer, int64_t count) override;
  int64_t readAvailable(void* buffer, int64_t count) override;
  void write(const void* data, int64_t count, basq::IWriteBarrier* barrier = nullptr) override;
  void writeKeepBuffer(const basq::TConstBufferSlice<unsigned char>& slice,
                       basq::IWriteBarrier* barrier = nullptr) override;
  void flush() override;
  void setLength(int64_t length) override;

 private:
  const basq::P<CFailurePlan> m_plan;  // constant after construction
};

// A file system that asks the plan before each call; the streams it hands
// out are CFailingStreams under the same plan. A planned failure throws
// before the call reaches the target.
class CFailingFileSystem : public CForwardingFileSystem {
 public:
  explicit CFailingFileSystem(basq::IFileSystem* target /* kept */, CFailurePlan* plan /* kept */ = nullptr);

  CFailurePlan& getPlan() const { return *m_plan; }
  void failNth(FileSystemCall call, int n, ErrorFactory error = ErrorFactory()) { m_plan->failNth(call, n, error); }
  void failNth(StreamCall call, int n, ErrorFactory error = ErrorFactory()) { m_plan->failNth(call, n, error); }
  int getCount(FileSystemCall call) const { return m_plan->getCount(call); }
  int getCount(StreamCall call) const { return m_plan->getCount(call); }
  void failAll(ErrorFactory error) { m_plan->failAll(std::move(error)); }

  void setLoginManager(basq::IFileSystemLoginManager* manager) override;
  basq::P<basq::IBackgroundOp> backgroundStore(const basq::CURI& uri, int64_t size, basq::IInStream* input,
                                               bool overwrite, basq::IDoneListener* listener) override;
  basq::P<basq::IBackgroundOp> backgroundCreateFolder(const basq::CURI& uri, int32_t mode,
                                                      basq::IDoneListener* listener) override;
  basq::P<basq::IBackgroundOp> backgroundMoveFileOrFolder(const basq::CURI& oldURI, const basq::CURI& newURI,
                                                          bool overwrite, basq::IDoneListener* listener) override;
  basq::P<basq::IBackgroundOp> backgroundDeleteFile(const basq::CURI& uri, basq::IDoneListener* listener) override;
  basq::P<basq::IFileInfoBase> getFileInfo(const basq::CURI& uri, bool followSymLinks) override;
  basq::P<basq::IFileMetaModifier> createMetaModifier(const basq::CURI& uri, bool followSymLinks) override;
  int32_t getFileSectorSize(const basq::CURI& uri) override;
  basq::P<basq::IFolderContentsIterator> getFolderContents(const basq::CURI& uri) override;
  basq::P<basq::IIOStream> createStream(const basq::CURI& uri, basq::IIOStream::Access access,
                                        basq::TFlags<basq::IIOStream::Flags> flags) override;
  basq::P<basq::IIOStream> createSubDataStream(const basq::CURI& uri, const basq::String& name,
                                               basq::IIOStream::Access access,
                                               basq::TFlags<basq::IIOStream::Flags> flags) override;
  void createFolder(const basq::CURI& uri, int32_t mode) override;
  bool ensureFolderExists(const basq::CURI& uri, int32_t mode) override;
  void ensureFileExists(const basq::CURI& uri) override;
  void createFileHardLink(const basq::CURI& existing, const basq::CURI& newURI) override;
  void createFolderHardLink(const basq::CURI& existing, const basq::CURI& newURI) override;
  void createFileSymLink(const basq::CURI& target, const basq::CURI& newURI) override;
  void createFolderSymLink(const basq::CURI& target, const basq::CURI& newURI) override;
  bool fileExists(const basq::CURI& uri) override;
  bool folderExists(const basq::CURI& uri) override;
  bool pathExists(const basq::CURI& uri) override;
  bool quickCheckFolderAccessible(const basq::CURI& uri) override;
  bool isFolderEmpty(const basq::CURI& uri) override;
  void deleteFile(const basq::CURI& uri, bool ignoreNotFound) override;
  void deleteSymLink(const basq::CURI& uri) override;
  void deleteEmptyFolder(const basq::CURI& uri, bool ignoreNotFound) override;
  void unlinkFolder(const basq::CURI& uri) override;
  basq::CURI getVolumeRootPath(const basq::CURI& uri) override;
  basq::CURI createUniqueFilename(const basq::CURI& folder, const basq::String& prefix) override;
  basq::CURI createUniqueFolderName(const basq::CURI& folder, const basq::String& prefix) override;
  void moveFileOrFolder(const basq::CURI& oldURI, const basq::CURI& newURI, bool overwrite) override;
  void copyFile(const basq::CURI& existing, const basq::CURI& newURI, bool overwrite) override;
  int64_t getFreeSpaceInFolder(const basq::CURI& uri) override;
  basq::String getAccountOrUserNameUsedForAccess(const basq::CURI& uri) override;
  basq::P<CNativeMetaData> getNativeMetaData(const basq::CURI& uri, bool followSymLinks,
                                             const basq::String& name) override;

 private:
  const basq::P<CFailurePlan> m_plan;  // constant after construction
};

// Runs attempt(n) for n = 1, 2, ...: attempt plans the n-th call of a kind
// to fail, runs the operation on fresh doubles and returns how many calls of
// that kind the run made. Ends after the first run that made fewer than n
// (the failure never struck); returns the number of runs it struck in.
int forEachNthCall(const std::function<int(int n)>& attempt, int limit = 100000);

}  // namespace strxtest
