/*
 * Lets callers obtain iterators and stream managers before the wrapped file system is ready. The
 * create methods return proxies at once, which remember their arguments or a saved state. The
 * first call that needs the real object waits for initialization, creates it through one of the
 * waitAndCreate methods and keeps it for later calls. A stream manager's state can also be stored
 * while the file system is still starting.
 */
#include "strx/LazyInitFileSystemProxy.h"

#include "basq/Stream.h"
#include "strx/EngineErrors.h"
#include "strx/StreamCounts.h"

namespace strx {

using basq::P;

// ---- stream manager proxy

CLazyInitFileSystemProxy::CFileStreamManagerProxy::CFileStreamManagerProxy(CLazyInitFileSystemProxy* owner,
                                                                           const CBackupPath& path, bool followSymLinks,
                                                                           basq::IFileInfoBase::Type seen)
    : m_owner(owner), m_path(path), m_followSymLinks(followSymLinks), m_seen(seen) {}

// Reads what storeState() writes: version byte, path, link flag, length, then the real manager's
// state as raw bytes. Nothing is created yet, so this works before the file system is ready.
CLazyInitFileSystemProxy::CFileStreamManagerProxy::CFileStreamManagerProxy(CLazyInitFileSystemProxy* owner,
                                                                           basq::CDataInStream* state)
    : m_owner(owner) {
  const uint8_t version = state->readUInt8();
  if (version != 1 && version != 2)
    throw CStreamFormatError(
        u"Unsupported version of CFileSystemProxyBase::CFileStreamManagerProxy state stream: " +
            basq::toString(version),
        CStreamFormatError::unsupportedVersion);
  m_path = CBackupPath::fromBackupPathString(state->readString());
  // Version 1 has no link flag. Reading one there would take a byte of the length that follows, so
  // the flag is false instead.
  m_followSymLinks = version >= 2 ? state->readBool() : false;
  const int32_t n = readCheckedCount(*state, 1, "stream manager proxy state");
  m_savedState.setUsed(size_t(n));
  if (n > 0) state->read(m_savedState.getData(), n);
}

// Creates the real manager on first use. A saved state takes precedence over the path, since it
// holds what the earlier manager stored; the path is used when that state is empty. If creation
// throws, m_streamManager stays null and the next call tries again.
const P<IFileStreamManager>& CLazyInitFileSystemProxy::CFileStreamManagerProxy::getStreamManager() const {
  if (m_streamManager) return m_streamManager;
  if (!m_savedState.isEmpty()) {
    // The stream works on a copy, so m_savedState stays whole for a later storeState() or another
    // attempt.
    basq::TBuffer<unsigned char> copy(m_savedState);
    P<basq::CBufferStream> buffer(new basq::CBufferStream(&copy));
    basq::CDataInStream in(buffer.get());
    m_streamManager = m_owner->waitAndCreateStreamManagerWithState(in);
  } else {
    m_streamManager = m_owner->waitAndCreateStreamManager(m_path, m_followSymLinks, m_seen);
  }
  return m_streamManager;
}

const basq::TArray<basq::String>& CLazyInitFileSystemProxy::CFileStreamManagerProxy::getStreamIDs() const {
  return getStreamManager()->getStreamIDs();
}

P<basq::IInStream> CLazyInitFileSystemProxy::CFileStreamManagerProxy::openStream(const basq::String& streamID) {
  return getStreamManager()->openStream(streamID);
}

void CLazyInitFileSystemProxy::CFileStreamManagerProxy::storeState(basq::CDataOutStream& out) const {
  out.writeUInt8(2);
  out.writeString(m_path.getPath());
  out.writeBool(m_followSymLinks);
  // A timeout of 0 asks without waiting. If the file system is not ready, the state bytes loaded
  // earlier are written again as they were, or a length of 0 if there are none. A length of 0
  // makes the reader create its manager from the path.
  if (m_owner->waitInitialized(0)) {
    const P<IFileStreamManager>& manager = getStreamManager();
    basq::TBuffer<unsigned char> state;
    {
      // The inner scope ends both streams before the buffer they write to is moved from.
      P<basq::CBufferStream> buffer(new basq::CBufferStream(&state));
      basq::CDataOutStream stateOut(buffer.get());
      manager->storeState(stateOut);
    }
    m_savedState = std::move(state);
  }
  // The length precedes the bytes, as the reading constructor expects: a state of 5 bytes is
  // written as the number 5 and then those bytes.
  out.writeInt32(int32_t(m_savedState.getUsed()));
  if (!m_savedState.isEmpty()) out.write(m_savedState.getData(), int64_t(m_savedState.getUsed()));
}

// ---- iterator proxy

const P<IBackupFileSystemIterator>& CLazyInitFileSystemProxy::CIteratorProxy::getIterator() {
  // Kept after the first call, because the iterator holds the position of the walk; a new one
  // would start over.
  if (!m_iterator) m_iterator = m_owner->waitAndCreateIterator();
  return m_iterator;
}

// ---- the proxy

P<IBackupFileSystemIterator> CLazyInitFileSystemProxy::createIterator() {
  return P<IBackupFileSystemIterator>(new CIteratorProxy(this));
}

P<IFileStreamManager> CLazyInitFileSystemProxy::createStreamManager(const CBackupPath& path, bool followSymLinks,
                                                                    basq::IFileInfoBase::Type seen) {
  return P<IFileStreamManager>(new CFileStreamManagerProxy(this, path, followSymLinks, seen));
}

P<IFileStreamManager> CLazyInitFileSystemProxy::createStreamManagerWithState(basq::CDataInStream& state) {
  return P<IFileStreamManager>(new CFileStreamManagerProxy(this, &state));
}

P<IBackupFileSystemIterator> CLazyInitFileSystemProxy::waitAndCreateIterator() {
  // The wait must come before getFileSystem(), whose result is used at once without a check.
  waitInitialized(-1);
  return getFileSystem()->createIterator();
}

P<IFileStreamManager> CLazyInitFileSystemProxy::waitAndCreateStreamManager(const CBackupPath& path, bool followSymLinks,
                                                                           basq::IFileInfoBase::Type seen) {
  waitInitialized(-1);
  return getFileSystem()->createStreamManager(path, followSymLinks, seen);
}

P<IFileStreamManager> CLazyInitFileSystemProxy::waitAndCreateStreamManagerWithState(basq::CDataInStream& state) {
  waitInitialized(-1);
  return getFileSystem()->createStreamManagerWithState(state);
}

}  // namespace strx
