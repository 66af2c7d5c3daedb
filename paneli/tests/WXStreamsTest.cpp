#include <gtest/gtest.h>

#include <wx/mstream.h>

#include <functional>
#include <string>

#include "paneli/WXStreams.h"

using basq::CIOError;
using basq::String;
using namespace paneli;

namespace {

// The CIOError code that f throws, or -1.
int ioCode(const std::function<void()>& f, CIOError* out = nullptr) {
  try {
    f();
  } catch (const CIOError& e) {
    if (out) *out = e;
    return static_cast<int>(e.getCode());
  }
  return -1;
}

// A wxWidgets stream that fails every read.
class CFailingInput : public wxInputStream {
 protected:
  size_t OnSysRead(void*, size_t) override {
    m_lasterror = wxSTREAM_READ_ERROR;
    return 0;
  }
};

// Exposes the raw operations the base class builds on.
class CRawInStream : public CWXInStream {
 public:
  using CWXInStream::CWXInStream;
  using CWXInStream::rawReadAvailable;
  using CWXInStream::rawReadLax;
};

}  // namespace

TEST(WXInStream, RawReadsOfNothingLeaveTheStreamAlone) {
  static const char data[] = "abcdef";
  basq::P<CRawInStream> s = new CRawInStream(new wxMemoryInputStream(data, 6), basq::CURI("mem:x"));
  char buf[8];
  for (int64_t n : {0, -1}) {
    EXPECT_EQ(s->rawReadLax(buf, n), 0);
    EXPECT_EQ(s->rawReadAvailable(buf, n), 0);
  }
  EXPECT_EQ(s->getWXStream()->TellI(), 0);
  EXPECT_EQ(s->rawReadLax(buf, 8), 6);  // a short count at the end, no error
  EXPECT_EQ(std::string(buf, 6), "abcdef");
}

TEST(WXInStream, ReadErrorCarriesTheLocator) {
  basq::P<CWXInStream> s = new CWXInStream(new CFailingInput, basq::CURI("mem:failing"));
  char buf[4];
  CIOError e;
  EXPECT_EQ(ioCode([&] { s->readLax(buf, 4); }, &e), CIOError::readError);
  EXPECT_EQ(e.getProp(CIOError::paramURI()), "mem:failing");
}

TEST(WXInStream, CloseLengthAndLocks) {
  static const char data[] = "xyz";
  basq::P<CWXInStream> s = new CWXInStream(new wxMemoryInputStream(data, 3), basq::CURI("mem:x"));
  EXPECT_EQ(s->getLength(), 3);
  CIOError e;
  EXPECT_EQ(ioCode([&] { s->lockRange(0, 1, basq::IStreamBase::lockShared); }, &e), CIOError::lockNotSupported);
  EXPECT_EQ(e.getMessage(), "lockRange not supported");
  EXPECT_EQ(e.getProps(), (basq::CProps{{"action", "CWXInStream::lockRange"}}));
  s->close();
  s->close();
  EXPECT_EQ(s->getWXStream(), nullptr);
  EXPECT_EQ(ioCode([&] { s->getLength(); }), CIOError::closed);
  EXPECT_EQ(ioCode([&] { s->lockRange(0, 1, basq::IStreamBase::lockShared); }), CIOError::lockNotSupported);
}

TEST(InStreamToWXInputStreamAdapter, ReadsSeeksAndEnds) {
  basq::P<basq::CBufferStream> empty = new basq::CBufferStream;
  CInStreamToWXInputStreamAdapter none(empty);
  char buf[4];
  none.Read(buf, 4);
  EXPECT_EQ(none.LastRead(), 0u);
  EXPECT_EQ(none.GetLastError(), wxSTREAM_EOF);

  basq::P<basq::CBufferStream> data = new basq::CBufferStream;
  data->write("0123456789", 10);
  data->seek(0);
  CInStreamToWXInputStreamAdapter a(data);
  EXPECT_EQ(a.GetLength(), 10);
  EXPECT_EQ(a.SeekI(-3, wxFromEnd), 7);
  a.Read(buf, 4);
  EXPECT_EQ(std::string(buf, a.LastRead()), "789");
  EXPECT_EQ(a.SeekI(2, wxFromStart), 2);
  EXPECT_EQ(a.TellI(), 2);
}
