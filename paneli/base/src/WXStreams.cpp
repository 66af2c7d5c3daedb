/*
 * Adapts streams in both directions between the two libraries. The wrappers check the wxWidgets
 * stream's state after opening, reading and writing and turn a failure into a CIOError, while the
 * last class answers wxWidgets' calls from a base-library stream. A null m_stream means closed in
 * the wrappers, and the file classes open their file first and then pass the stream through the
 * same construct step as the others.
 */
#include "paneli/WXStreams.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <wx/wfstream.h>

#include "basq/Error.h"
#include "paneli/WXString.h"

namespace paneli {

using basq::CIOError;
using basq::CProps;
using basq::String;

namespace {

CProps uriProps(const basq::CURI& uri) {
  CProps props;
  if (!uri.isEmpty()) props.set(CIOError::paramURI(), uri.toString(true));
  return props;
}

}  // namespace

// A state without a case of its own, wxSTREAM_NO_ERROR included, gives unknown.
CIOError::Code ioErrorCodeOf(wxStreamError error) {
  switch (error) {
    case wxSTREAM_EOF: return CIOError::unexpectedEndOfData;
    case wxSTREAM_WRITE_ERROR: return CIOError::writeError;
    case wxSTREAM_READ_ERROR: return CIOError::readError;
    default: return CIOError::unknown;
  }
}

// ---- CWXInStream

CWXInStream::CWXInStream(wxInputStream* stream, const basq::CURI& uri) { construct(stream, uri); }

CWXInStream::~CWXInStream() { delete m_stream; }

// The stream must not be null. m_uri is set first because throwError reports it, and a refused
// stream is deleted here, since m_stream does not hold it yet and no destructor would free it.
void CWXInStream::construct(wxInputStream* stream, const basq::CURI& uri) {
  m_uri = uri;
  m_stream = nullptr;
  resetLookAhead();
  if (!stream->IsOk()) {
    delete stream;
    throwError(CIOError::openFailed);
  }
  m_stream = stream;
}

int64_t CWXInStream::getLength() {
  if (!m_stream) throwError(CIOError::closed);
  return m_stream->GetLength();
}

basq::P<basq::IStreamLock> CWXInStream::lockRange(int64_t, int64_t, LockType) {
  throw CIOError(CIOError::lockNotSupported, "lockRange not supported", CProps{{"action", "CWXInStream::lockRange"}});
}

void CWXInStream::close() {
  delete m_stream;
  m_stream = nullptr;
}

// Uses m_stream unchecked, so the stream must be open. With 4 bytes left, a request for 10 returns
// 4 and the next one returns 0.
int64_t CWXInStream::rawReadLax(void* buffer, int64_t count) {
  if (count < 1) return 0;
  m_stream->Read(buffer, static_cast<size_t>(count));
  wxStreamError state = m_stream->GetLastError();
  // The end of the data shows as a short count, not as an error.
  if (state != wxSTREAM_NO_ERROR && state != wxSTREAM_EOF) throwError(state);
  return static_cast<int64_t>(m_stream->LastRead());
}

int64_t CWXInStream::rawReadAvailable(void* buffer, int64_t count) {
  if (count < 1) return 0;
  if (!m_stream->CanRead()) return 0;
  return rawReadLax(buffer, count);
}

void CWXInStream::rawSeek(int64_t position) {
  if (m_stream->SeekI(position, wxFromStart) == wxInvalidOffset) throwError(CIOError::badSeek);
}

void CWXInStream::throwError(CIOError::Code code) { throw CIOError(code, String(), uriProps(m_uri)); }
void CWXInStream::throwError(wxStreamError error) {
  throw CIOError(ioErrorCodeOf(error), String(), uriProps(m_uri));
}

// ---- CWXFileInStream

CWXFileInStream::CWXFileInStream(const CWindowsPath& path) {
  CWindowsPath normalized = path.toNormalized();
  auto* stream = new wxFileInputStream(toWX(basq::CWindowsPathTraits::toAPIPath(normalized)));
  construct(stream, basq::CURI(normalized, false));
}

CWXFileInStream::CWXFileInStream(const String& path) {
  auto* stream = new wxFileInputStream(toWX(path));
  construct(stream, basq::CURI(CWindowsPath(path, true), false));
}

// ---- CWXOutStream

CWXOutStream::CWXOutStream(wxOutputStream& stream, const String& name) : m_name(name) {
  // On failure m_stream is still null, and the stream stays with the caller untouched.
  if (!stream.IsOk()) throwError(CIOError::openFailed);
  m_stream = &stream;
  m_owned = false;
}

CWXOutStream::CWXOutStream(wxOutputStream* stream, bool owned, const String& name) {
  construct(stream, owned, name);
}

CWXOutStream::~CWXOutStream() { close(); }

// A refused stream is deleted when it was to be owned and left to the caller when borrowed. The
// name is stored before the check so that the error can carry the locator.
void CWXOutStream::construct(wxOutputStream* stream, bool owned, const String& name) {
  m_stream = nullptr;
  m_owned = false;
  m_name = name;
  if (!stream->IsOk()) {
    if (owned) delete stream;
    throwError(CIOError::openFailed);
  }
  m_owned = owned;
  m_stream = stream;
}

void CWXOutStream::checkOpen() {
  if (!m_stream) throwError(CIOError::closed);
}

void CWXOutStream::write(const void* data, int64_t count, basq::IWriteBarrier*) {
  checkOpen();
  if (count < 1) return;
  m_stream->Write(data, static_cast<size_t>(count));
  wxStreamError state = m_stream->GetLastError();
  if (state != wxSTREAM_NO_ERROR) throwError(state);
  // A short write without an error state is a failure too: 60 of 100 bytes written throws
  // writeError, and those 60 stay written.
  if (static_cast<int64_t>(m_stream->LastWrite()) != count) throwError(CIOError::writeError);
}

void CWXOutStream::writeKeepBuffer(const basq::TConstBufferSlice<unsigned char>& slice,
                                   basq::IWriteBarrier* barrier) {
  // The data is written before this returns, so no reference to the slice needs to be kept.
  write(slice.getData(), static_cast<int64_t>(slice.getLength()), barrier);
}

basq::P<basq::IWriteBarrier> CWXOutStream::createWriteBarrier(basq::IWriteBarrier*) {
  return new basq::CDummyWriteBarrier;
}

void CWXOutStream::flush() {
  checkOpen();
  m_stream->Sync();
}

int64_t CWXOutStream::getLength() {
  checkOpen();
  return m_stream->GetLength();
}

int64_t CWXOutStream::getPosition() {
  checkOpen();
  return m_stream->TellO();
}

void CWXOutStream::seek(int64_t position) {
  checkOpen();
  if (m_stream->SeekO(position, wxFromStart) == wxInvalidOffset) throwError(CIOError::badSeek);
}

void CWXOutStream::setLength(int64_t) {
  // Checked first so that a closed stream reports closed rather than notSupported.
  checkOpen();
  throwError(CIOError::notSupported);
}

basq::P<basq::IStreamLock> CWXOutStream::lockRange(int64_t, int64_t, LockType) {
  checkOpen();
  throwError(CIOError::lockNotSupported);
}

basq::CURI CWXOutStream::getURI() { return basq::CURI(CWindowsPath(m_name), true); }

// Repeated calls do nothing, which lets the destructor call it again. A borrowed stream must
// outlive this object or its close, because Close is called on it here.
void CWXOutStream::close() {
  if (!m_stream) return;
  if (m_owned)
    delete m_stream;
  else
    m_stream->Close();
  m_stream = nullptr;
}

void CWXOutStream::throwError(CIOError::Code code) {
  throw CIOError(code, String(), m_name.isEmpty() ? CProps() : uriProps(getURI()));
}
void CWXOutStream::throwError(wxStreamError error) { throwError(ioErrorCodeOf(error)); }

// ---- CWXFileOutStream

CWXFileOutStream::CWXFileOutStream(const CWindowsPath& path, bool truncate) {
  constructFileOutputStream(basq::CWindowsPathTraits::toAPIPath(path.toNormalized()), truncate);
}

CWXFileOutStream::CWXFileOutStream(const String& path, bool truncate) { constructFileOutputStream(path, truncate); }

CWXFileOutStream::~CWXFileOutStream() {
  // Must come before the delete: the base class still points to the file stream, and its
  // destructor would otherwise call Close on a freed object.
  close();
  delete m_fileStream;
}

void CWXFileOutStream::constructFileOutputStream(const String& path, bool truncate) {
  String apiPath = basq::CWindowsPathTraits::toAPIPath(path);
  // Cleared so that the error code reported below comes from this open and not from an earlier
  // call.
  basq::clearLastSysError();
  // Without O_TRUNC, writing 10 bytes into a file of 100 leaves the other 90 in place. O_CLOEXEC
  // keeps the descriptor from programs this process starts.
  int fd = ::open(apiPath.toUTF8().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0666);
  if (fd < 0) {
    throw CIOError(CIOError::openFailed, String(),
                   CProps{{"action", "CWXFileOutStream::constructFileOutputStream"},
                          {"func", "_wopen"},
                          {"path", apiPath},
                          {"lastSysError", basq::toString(basq::getLastSysError())}});
  }
  // The stream takes over the descriptor and closes it when deleted.
  m_fileStream = new wxFileOutputStream(fd);
  try {
    // Passed as borrowed, so close leaves the object in existence and getWXStream can still return
    // it; m_fileStream is the owner.
    construct(m_fileStream, false, apiPath);
  } catch (...) {
    // The destructor does not run for a failed construction.
    delete m_fileStream;
    m_fileStream = nullptr;
    throw;
  }
}

wxOutputStream* CWXFileOutStream::getWXStream() const { return m_fileStream; }

// Goes to m_fileStream without the base version's checkOpen, so a call after close does not throw.
void CWXFileOutStream::flush() {
  if (m_fileStream) m_fileStream->Sync();
}

// ---- CInStreamToWXInputStreamAdapter

size_t CInStreamToWXInputStreamAdapter::OnSysRead(void* buffer, size_t size) {
  int64_t n = m_stream->readLax(buffer, static_cast<int64_t>(size));
  // Only a read of nothing counts as the end: 3 bytes for a request of 10 leave no error, and
  // wxWidgets may ask for the rest.
  m_lasterror = n == 0 ? wxSTREAM_EOF : wxSTREAM_NO_ERROR;
  return static_cast<size_t>(n);
}

// The offset is turned into an absolute position: with a length of 100, -10 from the end seeks to
// 90. The result is read back from the stream, not computed.
wxFileOffset CInStreamToWXInputStreamAdapter::OnSysSeek(wxFileOffset offset, wxSeekMode mode) {
  int64_t base = 0;
  if (mode == wxFromCurrent)
    base = m_stream->getPosition();
  else if (mode == wxFromEnd)
    base = m_stream->getLength();
  m_stream->seek(base + offset);
  return m_stream->getPosition();
}

}  // namespace paneli
