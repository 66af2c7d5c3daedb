/*
 * Exercises the adapters between wxWidgets streams and basq streams in both directions: reading,
 * writing, seeking, lengths, locks, closing and the errors thrown. File tests create their files
 * in a temporary folder and open them by Windows path, while the others run on memory streams.
 * Where a failure is expected, the call goes in a lambda to ioCode, which turns the thrown
 * CIOError into a code to compare and can hand out a copy, so that its properties can be checked
 * as well.
 */
#include <gtest/gtest.h>

#include <wx/mstream.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "paneli/WXStreams.h"

using basq::CIOError;
using basq::String;
using namespace paneli;

namespace {

using paneli_test::readFile;
using paneli_test::TempDir;
using paneli_test::writeFile;

// The Windows path of a host path, through the machine root's drive map.
CWindowsPath windows(const std::string& host) { return basq::fromHostPath(host); }

// The CIOError code that f throws, or -1.
int ioCode(const std::function<void()>& f, CIOError* out = nullptr) {
  try {
    f();
  } catch (const CIOError& e) {
    // out is written only when a CIOError arrives; otherwise the caller's object keeps what it
    // held.
    if (out) *out = e;
    return static_cast<int>(e.getCode());
  }
  // Only CIOError is caught above, so an exception of another type leaves this function and fails
  // the test.
  return -1;
}

// A wxWidgets stream that fails every read.
class CFailingInput : public wxInputStream {
 protected:
  size_t OnSysRead(void*, size_t) override {
    // The error state is what sets a failed read apart from a plain end of data, since both give a
    // count of 0.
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
  // Position 0 shows that none of the four calls took a byte, so the next read starts at "a".
  EXPECT_EQ(s->getWXStream()->TellI(), 0);
  EXPECT_EQ(s->rawReadLax(buf, 8), 6);  // a short count at the end, no error
  EXPECT_EQ(std::string(buf, 6), "abcdef");
}

TEST(WXInStream, ReadErrorCarriesTheLocator) {
  basq::P<CWXInStream> s = new CWXInStream(new CFailingInput, basq::CURI("mem:failing"));
  char buf[4];
  CIOError e;
  // readLax accepts a short count, but a stream in an error state must still throw.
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
  // Closing twice must be harmless.
  s->close();
  EXPECT_EQ(s->getWXStream(), nullptr);
  EXPECT_EQ(ioCode([&] { s->getLength(); }), CIOError::closed);
  // Here lockRange gives the same answer open or closed, unlike CWXOutStream, which reports closed
  // first.
  EXPECT_EQ(ioCode([&] { s->lockRange(0, 1, basq::IStreamBase::lockShared); }), CIOError::lockNotSupported);
}

TEST(WXFileInStream, ReadsAFileAndReportsItsLocator) {
  TempDir dir;
  writeFile(dir.file("a.txt"), "hello");
  basq::P<CWXFileInStream> s = new CWXFileInStream(windows(dir.file("a.txt")));
  char buf[16];
  EXPECT_EQ(s->readLax(buf, 16), 5);
  // Asking for 16 bytes and getting 5 has already reached the end; no further read is needed to
  // see it.
  EXPECT_TRUE(s->isEndOfStream());
  EXPECT_FALSE(s->getURI().isEmpty());

  CIOError e;
  // The constructor itself opens the file and throws, so the locator can only be read from the
  // exception.
  EXPECT_EQ(ioCode([&] { CWXFileInStream missing(windows(dir.file("none"))); }, &e),
            CIOError::openFailed);
  EXPECT_FALSE(e.getProp(CIOError::paramURI()).isEmpty());
}

TEST(WXOutStream, ClosedOperationsAndUnsupportedOnes) {
  wxMemoryOutputStream mem;
  // mem is passed by reference and declared before s, so it is destroyed after it.
  basq::P<CWXOutStream> s = new CWXOutStream(mem, "C:\\out.bin");
  s->write("ab", 0);
  EXPECT_EQ(mem.GetLength(), 0);
  s->write("ab", 2);
  EXPECT_EQ(s->getLength(), 2);
  EXPECT_EQ(ioCode([&] { s->setLength(0); }), CIOError::notSupported);
  EXPECT_EQ(ioCode([&] { s->lockRange(0, 1, basq::IStreamBase::lockExclusive); }), CIOError::lockNotSupported);
  s->close();
  s->close();
  CIOError e;
  EXPECT_EQ(ioCode([&] { s->write("a", 1); }, &e), CIOError::closed);
  EXPECT_FALSE(e.getProp(CIOError::paramURI()).isEmpty());
  EXPECT_EQ(ioCode([&] { s->getLength(); }), CIOError::closed);
  // The same call gave notSupported while the stream was open: the check for closed comes first.
  EXPECT_EQ(ioCode([&] { s->setLength(0); }), CIOError::closed);
  EXPECT_EQ(ioCode([&] { s->lockRange(0, 1, basq::IStreamBase::lockExclusive); }), CIOError::closed);
  EXPECT_EQ(ioCode([&] { s->flush(); }), CIOError::closed);
}

TEST(WXFileOutStream, WithoutTruncateKeepsTheRestOfTheFile) {
  TempDir dir;
  writeFile(dir.file("f"), "0123456789");
  {
    // Writing starts at offset 0 and replaces 3 of the 10 bytes, so "3456789" stays behind.
    basq::P<CWXFileOutStream> s = new CWXFileOutStream(windows(dir.file("f")), false);
    s->write("abc", 3);
    s->close();
    s->flush();  // harmless after close
  }
  EXPECT_EQ(readFile(dir.file("f")), "abc3456789");
  {
    // This one takes the path as a string and is never closed explicitly; the file is read back
    // after s is released.
    basq::P<CWXFileOutStream> s = new CWXFileOutStream(windows(dir.file("f")).toString(), true);
    s->write("xy", 2);
    s->flush();
  }
  EXPECT_EQ(readFile(dir.file("f")), "xy");
}

TEST(WXFileOutStream, MissingFolderGivesOpenFailedWithTheSystemError) {
  TempDir dir;
  CIOError e;
  EXPECT_EQ(ioCode([&] { CWXFileOutStream s(windows(dir.file("no/such/file")), true); }, &e),
            CIOError::openFailed);
  std::vector<String> keys;
  for (const auto& [k, v] : e.getProps()) keys.push_back(k);
  // Vectors compare in order, so the order in which the properties are listed counts too.
  EXPECT_EQ(keys, (std::vector<String>{"action", "func", "path", "lastSysError"}));
  EXPECT_EQ(e.getProp("action"), "CWXFileOutStream::constructFileOutputStream");
  EXPECT_EQ(e.getProp("func"), "_wopen");
  EXPECT_EQ(e.getProp("lastSysError"), basq::toString(ENOENT));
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
  // 4 bytes were asked for at position 7 of 10, so LastRead is 3 and bounds the string; buf has no
  // terminator.
  EXPECT_EQ(std::string(buf, a.LastRead()), "789");
  // Seeking must still work after a read that ran into the end.
  EXPECT_EQ(a.SeekI(2, wxFromStart), 2);
  EXPECT_EQ(a.TellI(), 2);
}
