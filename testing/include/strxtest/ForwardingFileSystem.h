/*
 * Base classes for test doubles: each object holds one target and passes its calls on to it, so a
 * derived double overrides just the calls it wants to change. CFailingFileSystem and
 * CFailingStream build on them, asking a failure plan first. The target pointer is the single
 * field in both classes, so files, positions and lengths live in the target and can be seen
 * through it as well.
 */
#pragma once
// A file system that hands every one of the 35 calls to another one, and a
// stream that does the same: the base of doubles that change one call and
// keep the rest. The target is kept.

#include "basq/FileSystem.h"

namespace strxtest {

// A call added to basq::IFileSystem needs an override here too, or it would stop at the interface
// and not reach the target.
class CForwardingFileSystem : public basq::CBase, public virtual basq::IFileSystem {
 public:
  explicit CForwardingFileSystem(basq::IFileSystem* target /* kept */);

  // Calls made on the returned pointer go around the overrides of a derived double: on a
  // CFailingFileSystem they are neither counted nor made to fail. The pointer is a bare one, so a
  // caller that outlives this object needs its own hold on the target.
  basq::IFileSystem* getTarget() const { return m_target.get(); }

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
  // A double that changes stream behaviour has to wrap the result both here and in
  // createSubDataStream, or some streams escape it.
  basq::P<basq::IIOStream> createStream(const basq::CURI& uri, basq::IIOStream::Access access,
                                        basq::TFlags<basq::IIOStream::Flags> flags) override;
  basq::P<basq::IIOStream> createSubDataStream(const basq::CURI& uri, const basq::String& name,
                                               basq::IIOStream::Access access,
                                               basq::TFlags<basq::IIOStream::Flags> flags) override;
  void createFolder(const basq::CURI& uri, int32_t mode) override;
  // The target does this work on itself, so an override of createFolder is not consulted. With
  // createFolder planned to fail at call 1, ensureFolderExists can still make the folder and the
  // createFolder count stays 0.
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
  // Being const, it can be read from several threads without a lock, and it rules out assigning
  // one double to another.
  const basq::P<basq::IFileSystem> m_target;  // constant after construction
};

class CForwardingStream : public basq::CBase, public virtual basq::IIOStream {
 public:
  explicit CForwardingStream(basq::IIOStream* target /* kept */);

  basq::IIOStream* getTarget() const { return m_target.get(); }

  int64_t getLength() override;
  // The position is the target's own: reading or seeking through getTarget() moves it for this
  // stream too.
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
  // An override does not inherit default arguments, and a call takes the default of the static
  // type, so derived streams repeat the same nullptr.
  void write(const void* data, int64_t count, basq::IWriteBarrier* barrier = nullptr) override;
  // A second way to write: a double meant to catch all writes overrides this together with write,
  // as CFailingStream does.
  void writeKeepBuffer(const basq::TConstBufferSlice<unsigned char>& slice,
                       basq::IWriteBarrier* barrier = nullptr) override;
  basq::P<basq::IWriteBarrier> createWriteBarrier(basq::IWriteBarrier* parent = nullptr) override;
  void flush() override;
  void setLength(int64_t length) override;

 private:
  const basq::P<basq::IIOStream> m_target;  // constant after construction
};

}  // namespace strxtest
