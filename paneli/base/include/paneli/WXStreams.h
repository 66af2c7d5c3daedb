#pragma once
// Bridges between the base library's streams and wxWidgets' streams.
// Errors are basq::CIOError with the stream's locator as the property
// CIOError::paramURI() where one is known. None of the classes locks: an
// object is used by one thread at a time.

#include <wx/stream.h>

#include "basq/LaggingEOFInStreamBase.h"
#include "basq/Path.h"
#include "basq/Stream.h"
#include "basq/URI.h"

class wxFileOutputStream;

namespace paneli {

using CWindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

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

// A CWXInStream over a file opened for reading.
class CWXFileInStream : public CWXInStream {
 public:
  explicit CWXFileInStream(const CWindowsPath& path);
  // Opens the text as given; only the reported locator is normalised.
  explicit CWXFileInStream(const basq::String& path);
};

// A base-library output stream over a wxWidgets output stream, owned (close
// deletes it) or borrowed (close only closes it).
class CWXOutStream : public basq::CBase, public virtual basq::IOutStream {
 public:
  CWXOutStream(wxOutputStream& stream, const basq::String& name);
  CWXOutStream(wxOutputStream* stream, bool owned, const basq::String& name);
  CWXOutStream(const CWXOutStream&) = delete;
  CWXOutStream& operator=(const CWXOutStream&) = delete;
  ~CWXOutStream() override;

  virtual wxOutputStream* getWXStream() const { return m_stream; }

  int64_t getLength() override;
  int64_t getPosition() override;
  // The name taken as a Windows path.
  basq::CURI getURI() override;
  void seek(int64_t position) override;
  basq::P<basq::IStreamLock> lockRange(int64_t start, int64_t length, LockType type) override;
  void close() override;

  void write(const void* data, int64_t count, basq::IWriteBarrier* barrier = nullptr) override;
  void writeKeepBuffer(const basq::TConstBufferSlice<unsigned char>& slice,
                       basq::IWriteBarrier* barrier = nullptr) override;
  basq::P<basq::IWriteBarrier> createWriteBarrier(basq::IWriteBarrier* parent = nullptr) override;
  void flush() override;
  void setLength(int64_t length) override;

 protected:
  CWXOutStream() = default;
  void construct(wxOutputStream* stream, bool owned, const basq::String& name);
  [[noreturn]] void throwError(basq::CIOError::Code code);
  [[noreturn]] void throwError(wxStreamError error);
  void checkOpen();

 private:
  wxOutputStream* m_stream = nullptr;
  bool m_owned = false;
  basq::String m_name;
};

// A CWXOutStream over a file opened for writing, created when missing.
// Without truncate an existing file keeps its content past what is written.
class CWXFileOutStream : public CWXOutStream {
 public:
  CWXFileOutStream(const CWindowsPath& path, bool truncate);
  CWXFileOutStream(const basq::String& path, bool truncate);
  ~CWXFileOutStream() override;

  // The file stream; still there after close.
  wxOutputStream* getWXStream() const override;
  // Also flushes the operating system's buffers; harmless after close.
  void flush() override;

 protected:
  void constructFileOutputStream(const basq::String& path, bool truncate);

 private:
  wxFileOutputStream* m_fileStream = nullptr;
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
