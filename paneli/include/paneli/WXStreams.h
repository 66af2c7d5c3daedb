#pragma once
// Bridges between the base library's streams and wxWidgets' streams.
// Errors are basq::CIOError with the stream's locator as the property
// CIOError::paramURI() where one is known. None of the classes locks: an
// object is used by one thread at a time.

#include <wx/stream.h>

#include "basq/LaggingEOFInStreamBase.h"
#include "basq/Stream.h"
#include "basq/URI.h"

namespace paneli {

// The code of a wxWidgets stream error state.
basq::CIOError::Code ioErrorCodeOf(wxStreamError error);

// A base-library input stream over a wxWidgets input stream that it owns.
class CWXInStream : public basq::CLaggingEOFInStreamBase {
 public:
  // Takes the stream over, also when it is not usable (then CIOError openFailed).
  CWXInStream(wxInputStream* stream, const basq::CURI& uri);
  CWXInStream(const CWXInStream&) = delete;
  CWXInStream& operator=(const CWXInStream&) = delete;
  ~CWXInStream() override;

  // Null once closed.
  wxInputStream* getWXStream() const { return m_stream; }

  basq::CURI getURI() override { return m_uri; }
  // wxInvalidOffset (-1) when the stream cannot tell.
  int64_t getLength() override;
  basq::P<basq::IStreamLock> lockRange(int64_t start, int64_t length, LockType type) override;
  void close() override;
  bool waitReadable(basq::CTimeSpan) override { return true; }

 protected:
  CWXInStream() = default;
  void construct(wxInputStream* stream, const basq::CURI& uri);

  int64_t rawReadLax(void* buffer, int64_t count) override;
  int64_t rawReadAvailable(void* buffer, int64_t count) override;
  bool rawEOF() override { return m_stream->Eof(); }
  bool isOpen() override { return m_stream != nullptr; }
  [[noreturn]] void throwError(basq::CIOError::Code code) override;
  [[noreturn]] void throwError(wxStreamError error);
  int64_t rawGetPosition() override { return m_stream->TellI(); }
  void rawSeek(int64_t position) override;

 private:
  wxInputStream* m_stream = nullptr;
  basq::CURI m_uri;
};

// The other direction: a wxWidgets input stream reading a base-library
// stream. Errors of the held stream pass through unchanged.
class CInStreamToWXInputStreamAdapter : public wxInputStream {
 public:
  explicit CInStreamToWXInputStreamAdapter(const basq::P<basq::IInStream>& stream) : m_stream(stream) {}
  wxFileOffset GetLength() const override { return m_stream->getLength(); }

 protected:
  size_t OnSysRead(void* buffer, size_t size) override;
  wxFileOffset OnSysSeek(wxFileOffset offset, wxSeekMode mode) override;
  wxFileOffset OnSysTell() const override { return m_stream->getPosition(); }

 private:
  basq::P<basq::IInStream> m_stream;
};

}  // namespace paneli
