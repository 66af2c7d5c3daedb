#include "paneli/WXStreams.h"

#include "basq/Error.h"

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

// ---- CInStreamToWXInputStreamAdapter

size_t CInStreamToWXInputStreamAdapter::OnSysRead(void* buffer, size_t size) {
  int64_t n = m_stream->readLax(buffer, static_cast<int64_t>(size));
  m_lasterror = n == 0 ? wxSTREAM_EOF : wxSTREAM_NO_ERROR;
  return static_cast<size_t>(n);
}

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
