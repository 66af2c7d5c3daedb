/*
 * Hands calls on unchanged to another object of the same interface, once for file systems and once
 * for streams, and gives back its results and exceptions as they come. Neither class adds state or
 * checks in these methods, so a derived class can override the few calls it wants to watch or
 * alter and leave the rest. What the target calls on itself stays inside the target and does not
 * come back through the forwarding object. Objects that the target returns, such as streams and
 * iterators, are passed out unwrapped.
 */
#include "strxtest/ForwardingFileSystem.h"

namespace strxtest {

// The target must not be null: the methods below use it without a check.
CForwardingFileSystem::CForwardingFileSystem(basq::IFileSystem* target) : m_target(target) {}

// The manager goes to the target alone, so a login asked for during a forwarded call is the
// target's affair.
void CForwardingFileSystem::setLoginManager(basq::IFileSystemLoginManager* manager) {
  m_target->setLoginManager(manager);
}
// An override of createStream here does not see these bytes when the target opens the file through
// its own createStream, as CMemoryFileSystem does. To watch every store, override this method as
// well.
basq::P<basq::IBackgroundOp> CForwardingFileSystem::backgroundStore(const basq::CURI& uri, int64_t size,
                                                                    basq::IInStream* input, bool overwrite,
                                                                    basq::IDoneListener* listener) {
  return m_target->backgroundStore(uri, size, input, overwrite, listener);
}
basq::P<basq::IBackgroundOp> CForwardingFileSystem::backgroundCreateFolder(const basq::CURI& uri, int32_t mode,
                                                                           basq::IDoneListener* listener) {
  return m_target->backgroundCreateFolder(uri, mode, listener);
}
// Separate from moveFileOrFolder below: the target does the rename itself, so an override that is
// to catch renames has to cover both methods.
basq::P<basq::IBackgroundOp> CForwardingFileSystem::backgroundMoveFileOrFolder(const basq::CURI& oldURI,
                                                                               const basq::CURI& newURI, bool overwrite,
                                                                               basq::IDoneListener* listener) {
  return m_target->backgroundMoveFileOrFolder(oldURI, newURI, overwrite, listener);
}
// The same holds for deletes, where the background form does not pass through deleteFile of this
// class.
basq::P<basq::IBackgroundOp> CForwardingFileSystem::backgroundDeleteFile(const basq::CURI& uri,
                                                                         basq::IDoneListener* listener) {
  return m_target->backgroundDeleteFile(uri, listener);
}
basq::P<basq::IFileInfoBase> CForwardingFileSystem::getFileInfo(const basq::CURI& uri, bool followSymLinks) {
  return m_target->getFileInfo(uri, followSymLinks);
}
// The modifier acts on the target directly, so changes applied through it later do not pass this
// object again.
basq::P<basq::IFileMetaModifier> CForwardingFileSystem::createMetaModifier(const basq::CURI& uri, bool followSymLinks) {
  return m_target->createMetaModifier(uri, followSymLinks);
}
int32_t CForwardingFileSystem::getFileSectorSize(const basq::CURI& uri) { return m_target->getFileSectorSize(uri); }
basq::P<basq::IFolderContentsIterator> CForwardingFileSystem::getFolderContents(const basq::CURI& uri) {
  return m_target->getFolderContents(uri);
}
// The caller gets the target's own stream. A derived class that wants to see reads and writes has
// to wrap the result in a CForwardingStream of its own here.
basq::P<basq::IIOStream> CForwardingFileSystem::createStream(const basq::CURI& uri, basq::IIOStream::Access access,
                                                             basq::TFlags<basq::IIOStream::Flags> flags) {
  return m_target->createStream(uri, access, flags);
}
// Forwarded apart from createStream. Even where the target builds one on the other, as
// CMemoryFileSystem does, that inner call is not seen here, so wrapping streams takes an override
// of both.
basq::P<basq::IIOStream> CForwardingFileSystem::createSubDataStream(const basq::CURI& uri, const basq::String& name,
                                                                    basq::IIOStream::Access access,
                                                                    basq::TFlags<basq::IIOStream::Flags> flags) {
  return m_target->createSubDataStream(uri, name, access, flags);
}
void CForwardingFileSystem::createFolder(const basq::CURI& uri, int32_t mode) { m_target->createFolder(uri, mode); }
// The target's answer is kept, as callers learn from it whether a folder was created.
bool CForwardingFileSystem::ensureFolderExists(const basq::CURI& uri, int32_t mode) {
  return m_target->ensureFolderExists(uri, mode);
}
void CForwardingFileSystem::ensureFileExists(const basq::CURI& uri) { m_target->ensureFileExists(uri); }
void CForwardingFileSystem::createFileHardLink(const basq::CURI& existing, const basq::CURI& newURI) {
  m_target->createFileHardLink(existing, newURI);
}
void CForwardingFileSystem::createFolderHardLink(const basq::CURI& existing, const basq::CURI& newURI) {
  m_target->createFolderHardLink(existing, newURI);
}
void CForwardingFileSystem::createFileSymLink(const basq::CURI& target, const basq::CURI& newURI) {
  m_target->createFileSymLink(target, newURI);
}
void CForwardingFileSystem::createFolderSymLink(const basq::CURI& target, const basq::CURI& newURI) {
  m_target->createFolderSymLink(target, newURI);
}
bool CForwardingFileSystem::fileExists(const basq::CURI& uri) { return m_target->fileExists(uri); }
bool CForwardingFileSystem::folderExists(const basq::CURI& uri) { return m_target->folderExists(uri); }
bool CForwardingFileSystem::pathExists(const basq::CURI& uri) { return m_target->pathExists(uri); }
bool CForwardingFileSystem::quickCheckFolderAccessible(const basq::CURI& uri) {
  return m_target->quickCheckFolderAccessible(uri);
}
bool CForwardingFileSystem::isFolderEmpty(const basq::CURI& uri) { return m_target->isFolderEmpty(uri); }
// ignoreNotFound is left to the target; no existence check is made here first, which would open a
// gap between check and delete.
void CForwardingFileSystem::deleteFile(const basq::CURI& uri, bool ignoreNotFound) {
  m_target->deleteFile(uri, ignoreNotFound);
}
void CForwardingFileSystem::deleteSymLink(const basq::CURI& uri) { m_target->deleteSymLink(uri); }
void CForwardingFileSystem::deleteEmptyFolder(const basq::CURI& uri, bool ignoreNotFound) {
  m_target->deleteEmptyFolder(uri, ignoreNotFound);
}
void CForwardingFileSystem::unlinkFolder(const basq::CURI& uri) { m_target->unlinkFolder(uri); }
basq::CURI CForwardingFileSystem::getVolumeRootPath(const basq::CURI& uri) { return m_target->getVolumeRootPath(uri); }
// The target picks the name and makes the file in one call, so an override of createStream need
// not see that file appear.
basq::CURI CForwardingFileSystem::createUniqueFilename(const basq::CURI& folder, const basq::String& prefix) {
  return m_target->createUniqueFilename(folder, prefix);
}
basq::CURI CForwardingFileSystem::createUniqueFolderName(const basq::CURI& folder, const basq::String& prefix) {
  return m_target->createUniqueFolderName(folder, prefix);
}
// Both URIs go to the same target, so a move between two file systems cannot be made by this call.
void CForwardingFileSystem::moveFileOrFolder(const basq::CURI& oldURI, const basq::CURI& newURI, bool overwrite) {
  m_target->moveFileOrFolder(oldURI, newURI, overwrite);
}
void CForwardingFileSystem::copyFile(const basq::CURI& existing, const basq::CURI& newURI, bool overwrite) {
  m_target->copyFile(existing, newURI, overwrite);
}
int64_t CForwardingFileSystem::getFreeSpaceInFolder(const basq::CURI& uri) {
  return m_target->getFreeSpaceInFolder(uri);
}
basq::String CForwardingFileSystem::getAccountOrUserNameUsedForAccess(const basq::CURI& uri) {
  return m_target->getAccountOrUserNameUsedForAccess(uri);
}
basq::P<basq::IFileSystem::CNativeMetaData> CForwardingFileSystem::getNativeMetaData(const basq::CURI& uri,
                                                                                     bool followSymLinks,
                                                                                     const basq::String& name) {
  return m_target->getNativeMetaData(uri, followSymLinks, name);
}

// As above, the target must not be null. Position, length and the closed state all live in the
// target, so two wrappers around one stream move the same position.
CForwardingStream::CForwardingStream(basq::IIOStream* target) : m_target(target) {}

int64_t CForwardingStream::getLength() { return m_target->getLength(); }
int64_t CForwardingStream::getPosition() { return m_target->getPosition(); }
basq::CURI CForwardingStream::getURI() { return m_target->getURI(); }
void CForwardingStream::seek(int64_t position) { m_target->seek(position); }
basq::P<basq::IStreamLock> CForwardingStream::lockRange(int64_t start, int64_t length, LockType type) {
  return m_target->lockRange(start, length, type);
}
// No closed flag is kept here, so a second close reaches the target too and must be harmless
// there, as it is in CMemoryStream.
void CForwardingStream::close() { m_target->close(); }
// The three ways of reading are forwarded one by one. A target whose read uses its own readLax
// does not come back here, so a derived class that counts or breaks reads has to override all
// three.
void CForwardingStream::read(void* buffer, int64_t count) { m_target->read(buffer, count); }
int64_t CForwardingStream::readLax(void* buffer, int64_t count) { return m_target->readLax(buffer, count); }
int64_t CForwardingStream::readAvailable(void* buffer, int64_t count) { return m_target->readAvailable(buffer, count); }
bool CForwardingStream::waitReadable(basq::CTimeSpan timeout) { return m_target->waitReadable(timeout); }
bool CForwardingStream::isEndOfStream() { return m_target->isEndOfStream(); }
bool CForwardingStream::isEndOfStream_NonBlocking() { return m_target->isEndOfStream_NonBlocking(); }
void CForwardingStream::write(const void* data, int64_t count, basq::IWriteBarrier* barrier) {
  m_target->write(data, count, barrier);
}
// Kept apart from write, so the target can still choose to hold on to the slice instead of copying
// it; an override of write alone does not see these bytes.
void CForwardingStream::writeKeepBuffer(const basq::TConstBufferSlice<unsigned char>& slice,
                                        basq::IWriteBarrier* barrier) {
  m_target->writeKeepBuffer(slice, barrier);
}
// The barrier comes from the target, so when a caller passes it to write the target gets back an
// object of its own making.
basq::P<basq::IWriteBarrier> CForwardingStream::createWriteBarrier(basq::IWriteBarrier* parent) {
  return m_target->createWriteBarrier(parent);
}
void CForwardingStream::flush() { m_target->flush(); }
void CForwardingStream::setLength(int64_t length) { m_target->setLength(length); }

}  // namespace strxtest
