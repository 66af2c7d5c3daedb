// The HTTP stream's reads against real web servers (nginx, Apache httpd),
// python's http.server (which ignores "Range") and our recording file
// server: bytes equal python's slices of the file, the requests a reader
// makes are counted in the servers' access logs.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "StreamTestSupport.h"
#include "strxtest/ApacheServer.h"
#include "strxtest/NginxServer.h"

using basq::CError;
using basq::CFileSystemError;
using basq::CIOError;
using basq::P;
using skyvaulttest::CPlainHTTPStream;

namespace {

constexpr int64_t kFileSize = 300000;

// The file's bytes, from python's random generator with a fixed seed.
std::string makeFile(const std::string& path, int64_t size) {
  strxtest::mustRunTool("python3 -c \"import random,sys; r=random.Random(61); "
                        "open(sys.argv[1],'wb').write(bytes(r.getrandbits(8) for _ in range(" +
                        std::to_string(size) + ")))\" " + strxtest::shellQuote(path));
  ::chmod(path.c_str(), 0666);
  return strxtest::readFile(path);
}

struct ReadCase {
  int64_t position;
  int64_t size;
};

const std::vector<ReadCase> kReads = {
    {0, 0},          {0, 1},          {0, 2},         {1, 100},       {1000, 70000}, {65535, 3},
    {150000, 150000}, {299990, 100},  {299999, 1},    {300000, 10},   {0, kFileSize}, {123456, 65537},
};

// python's data[pos:pos+size], as hex, one line per case.
std::string pythonSlices(const std::string& path, const std::vector<ReadCase>& cases) {
  std::string list;
  for (const ReadCase& c : cases) list += "(" + std::to_string(c.position) + "," + std::to_string(c.size) + "),";
  return strxtest::mustRunTool("python3 -c \"import sys; d=open(sys.argv[1],'rb').read()\nfor p,n in [" + list +
                               "]: print(d[p:p+n].hex())\" " + strxtest::shellQuote(path));
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Each case on a fresh stream and all of them on one stream in a row (so
// that the cache and the streaming read serve later ones); readLax gives
// python's slice, read fails with code 4 when the slice is short.
void checkReads(const std::string& url, const std::string& path, int64_t expectedLength) {
  const std::string expected = pythonSlices(path, kReads);
  P<CPlainHTTPStream> shared = new CPlainHTTPStream(url, true);
  EXPECT_EQ(expectedLength, shared->getLength());
  for (int pass = 0; pass < 2; ++pass) {
    std::string got;
    for (const ReadCase& c : kReads) {
      SCOPED_TRACE(std::to_string(c.position) + "+" + std::to_string(c.size) + " pass " + std::to_string(pass));
      P<CPlainHTTPStream> s = pass == 0 ? P<CPlainHTTPStream>(new CPlainHTTPStream(url, true)) : shared;
      s->seek(c.position);
      std::string buf(static_cast<size_t>(c.size), '\0');
      const int64_t n = s->readLax(buf.data(), c.size);
      buf.resize(static_cast<size_t>(n));
      got += hex(buf) + "\n";
      EXPECT_EQ(c.position + n, s->getPosition());
      // An unknown length becomes known when a read meets the end.
      if (expectedLength != -1 || n < c.size) {
        EXPECT_EQ(kFileSize, s->getLength());
      }
      if (n < c.size) {
        s->seek(c.position);
        try {
          s->read(buf.data(), c.size);
          ADD_FAILURE() << "read across the end succeeded";
        } catch (const CIOError& e) {
          EXPECT_EQ(CIOError::unexpectedEndOfData, e.getCode());
        }
      }
      EXPECT_LE(s->cachedBytes(), 2 * 262144);
    }
    EXPECT_EQ(expected, got);
  }
  shared->close();
}

int countGETs(const std::string& log) {
  std::istringstream in(log);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.find("GET ") != std::string::npos) ++n;
  return n;
}

// A sequential reader after a jump makes two ranged GETs, then one
// streaming GET; a skip of 10 KiB beyond where the streaming GET has got to
// keeps it, one of 16,385 bytes or a step back ends it (a ranged GET).
void checkRequestCounts(const std::string& url, const std::function<std::string()>& accessLog) {
  P<CPlainHTTPStream> s = new CPlainHTTPStream(url, true);  // the size probe: 1
  std::string buf(16384, '\0');
  auto readOn = [&](int times) {
    for (int i = 0; i < times; ++i) s->read(buf.data(), 16384);
  };
  s->read(buf.data(), 1000);  // the first read streams: 2
  EXPECT_NE(-1, s->streamReceivePosition());
  s->seek(4 << 20);
  readOn(16);  // two ranged, then one streaming: 5
  ASSERT_NE(-1, s->streamReceivePosition());
  s->seek(s->streamReceivePosition() + 10240);
  readOn(1);  // kept
  ASSERT_NE(-1, s->streamReceivePosition());
  s->seek(s->streamReceivePosition() + 16385);
  s->read(buf.data(), 100);  // ended, a ranged GET: 6
  EXPECT_EQ(-1, s->streamReceivePosition());
  readOn(16);  // one more ranged, then streaming again: 8
  ASSERT_NE(-1, s->streamReceivePosition());
  s->seek(2 << 20);
  s->read(buf.data(), 100);  // backwards: 9
  EXPECT_EQ(-1, s->streamReceivePosition());
  s->close();
  EXPECT_TRUE(strxtest::waitFor(
      "nine GETs in the server's log (GETs)", [&] { return countGETs(accessLog()); }, [](int n) { return n >= 9; }))
      << accessLog();
  EXPECT_EQ(9, countGETs(accessLog())) << accessLog();
}

// A large file whose bytes do not matter.
void makeZeros(const std::string& path, int64_t size) {
  { std::ofstream f(path, std::ios::binary); }
  std::filesystem::resize_file(path, static_cast<uintmax_t>(size));
  ::chmod(path.c_str(), 0666);
}

}  // namespace

TEST(HTTPStreamRead, BytesEqualPythonSlicesOnNginx) {
  strxtest::NginxServer nginx;
  const std::string path = nginx.wwwFolder() + "/f";
  makeFile(path, kFileSize);
  checkReads("http://127.0.0.1:" + std::to_string(nginx.plainPort) + "/f", path, kFileSize);
}

TEST(HTTPStreamRead, BytesEqualPythonSlicesOnApache) {
  strxtest::ApacheServer apache;
  const std::string path = apache.wwwFolder() + "/f";
  makeFile(path, kFileSize);
  checkReads("http://127.0.0.1:" + std::to_string(apache.port) + "/f", path, kFileSize);
}

// A GET that breaks off in the middle of its body goes again for the bytes
// that did not come, up to the same end: the size probe, a streaming read
// and ranged reads each get what the file holds, and no cut makes the file
// look shorter.
TEST(HTTPStreamRead, ADownloadCutInTheMiddleGoesOnWhereItStopped) {
  skyvaulttest::StreamServer server("midcut");
  const std::string data = makeFile(server.file("f"), kFileSize);
  {
    P<CPlainHTTPStream> s = new CPlainHTTPStream(server.url("f"), true);
    EXPECT_EQ(kFileSize, s->getLength());
    std::string all(static_cast<size_t>(kFileSize), '\0');
    s->read(all.data(), kFileSize);
    EXPECT_TRUE(data == all) << "the bytes differ from the file's";
    s->seek(1000);
    std::string some(70000, '\0');
    s->read(some.data(), 70000);
    EXPECT_EQ(data.substr(1000, 70000), some);
    EXPECT_EQ(kFileSize, s->getLength());
  }
  EXPECT_EQ("GET /f range=bytes=0-1 content-range= body=0 cut=1\n"
            "GET /f range=bytes=1-1 content-range= body=0\n"
            "GET /f range= content-range= body=0 cut=150000\n"
            "GET /f range=bytes=150000- content-range= body=0\n"
            "GET /f range=bytes=1000-71000 content-range= body=0 cut=35000\n"
            "GET /f range=bytes=36000-71000 content-range= body=0\n",
            server.log());
  // Every kind of read, on fresh streams and on one, with cuts all along.
  checkReads(server.url("f"), server.file("f"), kFileSize);
}

TEST(HTTPStreamRead, UnknownLengthIsFoundByShortAnswers) {
  skyvaulttest::StreamServer server("nolength");
  makeFile(server.file("f"), kFileSize);
  checkReads(server.url("f"), server.file("f"), -1);
  // The one-byte probe at the end is answered 416: that position is the end.
  P<CPlainHTTPStream> s = new CPlainHTTPStream(server.url("f"), true);
  s->seek(kFileSize);
  EXPECT_TRUE(s->isEndOfStream());
  EXPECT_EQ(kFileSize, s->getLength());
  P<CPlainHTTPStream> t = new CPlainHTTPStream(server.url("f"), true);
  t->seek(kFileSize - 1);
  EXPECT_FALSE(t->isEndOfStream());
}

TEST(HTTPStreamRead, ReadAvailableAndWaitReadableDeliverTheFile) {
  strxtest::NginxServer nginx;
  const std::string path = nginx.wwwFolder() + "/f";
  const std::string data = makeFile(path, kFileSize);
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.plainPort) + "/f";
  // From a jump into the middle, and from the start: what arrives is
  // handed out as it comes, waitReadable waiting in between.
  for (int64_t start : {int64_t(123457), int64_t(0)}) {
    SCOPED_TRACE(start);
    P<CPlainHTTPStream> s = new CPlainHTTPStream(url, true);
    s->seek(start);
    std::string got;
    std::string buf(50000, '\0');
    int rounds = 0;
    while (static_cast<int64_t>(got.size()) < kFileSize - start && rounds < 100000) {
      ++rounds;
      const int64_t n = s->readAvailable(buf.data(), static_cast<int64_t>(buf.size()));
      got.append(buf.data(), static_cast<size_t>(n));
      if (n == 0) s->waitReadable(basq::CTimeSpan::fromSeconds(5));
    }
    EXPECT_EQ(data.substr(static_cast<size_t>(start)), got);
    EXPECT_TRUE(s->isEndOfStream());
    EXPECT_TRUE(s->isEndOfStream_NonBlocking());
    EXPECT_EQ(0, s->readAvailable(buf.data(), 10));
  }
}

TEST(HTTPStreamRead, EmptyFileAndSeeks) {
  skyvaulttest::StreamServer server("patch");
  strxtest::writeFile(server.file("empty"), "");
  P<CPlainHTTPStream> s = new CPlainHTTPStream(server.url("empty"), true);
  EXPECT_EQ(0, s->getLength());
  EXPECT_TRUE(s->isEndOfStream());
  char c;
  EXPECT_EQ(0, s->readLax(&c, 1));
  s->seek(0);
  try {
    s->seek(1);
    FAIL();
  } catch (const CIOError& e) {
    EXPECT_EQ(CIOError::badSeek, e.getCode());
    EXPECT_EQ("plain", e.getProp("stream").toUTF8());
  }
  EXPECT_THROW(s->lockRange(0, 1, basq::IStreamBase::lockShared), CIOError);
  s->close();
  s->close();
  try {
    s->getLength();
    FAIL();
  } catch (const CIOError& e) {
    EXPECT_EQ(CIOError::closed, e.getCode());
  }
}

TEST(HTTPStreamRead, OpeningMissingAndExistingFiles) {
  skyvaulttest::StreamServer server("patch");
  strxtest::writeFile(server.file("there"), "abc");
  using Flags = basq::IIOStream::Flags;
  // Read-only, missing: the not-found error.
  try {
    CPlainHTTPStream s(server.url("missing"), true, basq::IIOStream::accessRead);
    FAIL();
  } catch (const CError& e) {
    EXPECT_EQ(404, netloom::getHTTPStatusCodeFromError(e));
  }
  // Flag 8 on an existing file.
  for (basq::TFlags<Flags> f : {basq::TFlags<Flags>(Flags::flagMustNotExist),
                                basq::TFlags<Flags>::fromInt(Flags::flagMustNotExist | Flags::flagTruncate)}) {
    try {
      CPlainHTTPStream s(server.url("there"), true, basq::IIOStream::accessReadWrite, f);
      FAIL();
    } catch (const CFileSystemError& e) {
      EXPECT_EQ(CFileSystemError::alreadyExists, e.getProblem());
      EXPECT_EQ("File already exists and FlagFailIfAlreadyExists was specified.", e.getMessage().toUTF8());
    }
  }
  // Flag 2 and 8 on a missing file: opens as new, nothing on the server yet.
  P<CPlainHTTPStream> fresh = new CPlainHTTPStream(server.url("new"), true, basq::IIOStream::accessReadWrite,
                                                   basq::TFlags<Flags>::fromInt(Flags::flagMustNotExist | Flags::flagTruncate));
  EXPECT_TRUE(fresh->isCreatePending());
  EXPECT_FALSE(std::filesystem::exists(server.file("new")));
  // Flag 4, read-only: created at once.
  CPlainHTTPStream created(server.url("made"), true, basq::IIOStream::accessRead, Flags::flagCreate);
  EXPECT_TRUE(std::filesystem::exists(server.file("made")));
  // Flag 16: close deletes the file.
  {
    P<CPlainHTTPStream> d = new CPlainHTTPStream(server.url("there"), true, basq::IIOStream::accessRead,
                                                 Flags::flagDeleteOnClose);
    d->close();
  }
  EXPECT_FALSE(std::filesystem::exists(server.file("there")));
}

TEST(HTTPStreamRead, RequestCountsInNginxAccessLog) {
  strxtest::NginxServer nginx(true);
  makeZeros(nginx.wwwFolder() + "/f", 64 << 20);
  checkRequestCounts("http://127.0.0.1:" + std::to_string(nginx.plainPort) + "/f", [&] { return nginx.accessLog(); });
}

TEST(HTTPStreamRead, RequestCountsInApacheAccessLog) {
  strxtest::ApacheServer apache;
  makeZeros(apache.wwwFolder() + "/f", 64 << 20);
  checkRequestCounts("http://127.0.0.1:" + std::to_string(apache.port) + "/f", [&] { return apache.accessLog(); });
}

TEST(HTTPStreamRead, RequestCountsOnTheRecordingServer) {
  skyvaulttest::StreamServer server("patch");
  makeZeros(server.file("f"), 64 << 20);
  checkRequestCounts(server.url("f"), [&] { return server.log(); });
}

TEST(HTTPStreamRead, SparseFileOfFiveGiB) {
  strxtest::NginxServer nginx;
  const std::string path = nginx.wwwFolder() + "/big";
  const int64_t size = int64_t(5) << 30;
  struct Mark {
    int64_t at;
    std::string bytes;
  };
  const std::vector<Mark> marks = {{(int64_t(9) << 29), "four and a half"}, {(int64_t(1) << 32) - 7, "across 2^32!"}};
  {
    std::ofstream f(path, std::ios::binary);
  }
  std::filesystem::resize_file(path, static_cast<uintmax_t>(size));
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  for (const Mark& m : marks)
    ASSERT_EQ(static_cast<ssize_t>(m.bytes.size()), ::pwrite(fd, m.bytes.data(), m.bytes.size(), m.at));
  ::close(fd);
  P<CPlainHTTPStream> s = new CPlainHTTPStream("http://127.0.0.1:" + std::to_string(nginx.plainPort) + "/big", true);
  EXPECT_EQ(size, s->getLength());
  for (const Mark& m : marks) {
    std::string buf(m.bytes.size() + 4, 'x');
    s->seek(m.at - 2);
    s->read(buf.data(), static_cast<int64_t>(buf.size()));
    EXPECT_EQ(std::string(2, '\0') + m.bytes + std::string(2, '\0'), buf);
  }
  std::string tail(10, 'x');
  s->seek(size - 4);
  EXPECT_EQ(4, s->readLax(tail.data(), 10));
  EXPECT_EQ(std::string(4, '\0'), tail.substr(0, 4));
}

TEST(HTTPStreamRead, ServerIgnoringRangeKeepsMemoryBounded) {
  strxtest::TempDir dir;
  const int64_t size = 8 << 20;
  const std::string data = makeFile(dir.file("f"), size);
  strxtest::ServerProcess server({"python3", "requests/tests/servers/plain_http_server.py", dir.path().string()});
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/f";
  // The size probe stops after its two bytes; HEAD tells the length.
  P<CPlainHTTPStream> s = new CPlainHTTPStream(url, true);
  EXPECT_EQ(size, s->getLength());
  std::string buf(100, '\0');
  s->read(buf.data(), 100);
  EXPECT_EQ(data.substr(0, 100), buf);
  EXPECT_LE(s->cachedBytes(), 2 * 262144);
  // A later read that restarts at 0 takes only its range.
  s->seek(0);
  s->read(buf.data(), 100);
  EXPECT_EQ(data.substr(0, 100), buf);
  EXPECT_LE(s->cachedBytes(), 2 * 262144);
  // At 1,000 the server's answer from 0 cannot serve: problem 6.
  P<CPlainHTTPStream> t = new CPlainHTTPStream(url, true);
  t->seek(1000);
  try {
    t->read(buf.data(), 100);
    FAIL();
  } catch (const CError& e) {
    EXPECT_EQ(CFileSystemError::notSupported, CFileSystemError::getProblem(e));
  }
}
