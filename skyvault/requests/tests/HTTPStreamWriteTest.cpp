// The HTTP stream's writes: the uploads each sequence of calls sends, as
// the recording file server saw them, the file they leave behind, and the
// errors; then real uploads to nginx and Apache httpd (WebDAV).

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "StreamTestSupport.h"
#include "strxtest/ApacheServer.h"
#include "strxtest/NginxServer.h"
#include "strxtest/ServerProcess.h"
#include "strxtest/TempDir.h"
#include "strxtest/WaitFor.h"

using basq::CError;
using basq::CFileSystemError;
using basq::P;
using skyvaulttest::CPlainHTTPStream;

namespace {

// Byte i is (31 * i + 7 * seed + i / 251) mod 256. The i / 251 term keeps the data from repeating
// every 256 bytes: with seed 1, byte 0 is 7 but byte 256 is 8. A 131072-byte part stored at the
// wrong multiple of its size therefore shows up as a difference too.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7 + i / 251) & 0xff);
  return s;
}

// The requests that changed or probed the file: PUT and DELETE with their
// range and size, GET with its range (the size queries); without the file
// name.
std::string uploads(const std::string& log) {
  std::istringstream in(log);
  std::string line, out;
  while (std::getline(in, line)) {
    // Cuts out what lies between the first two spaces: "PUT /f range= body=3" becomes "PUT range=
    // body=3". No line is dropped, so a HEAD appears in the result as well. A line needs two
    // spaces, since substr throws when sp2 is npos.
    const size_t sp = line.find(' ');
    const size_t sp2 = line.find(' ', sp + 1);
    out += line.substr(0, sp) + line.substr(sp2) + "\n";
  }
  return out;
}

// Gives -1 when f throws nothing, which lets a test compare success and failure through one
// number. Exceptions other than CError pass through to the caller.
int writeProblemOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const CError& e) {
    return CFileSystemError::getProblem(e);
  }
  return -1;
}

// The last piece is whatever remains: 716805 bytes in steps of 65536 make ten full writes and one
// of 61445. A step of 0 would never end.
void writeIn(CPlainHTTPStream& s, const std::string& data, size_t step) {
  for (size_t at = 0; at < data.size(); at += step)
    s.write(data.data() + at, static_cast<int64_t>(std::min(step, data.size() - at)));
}

}  // namespace

// Runs each row of the table against a server and a stream of its own, then compares the complete
// request log and the file left behind. The log must match exactly and in order, so a superfluous
// size query fails a case just as a wrong upload does.
TEST(HTTPStreamWrite, UploadsOfEachWriteSequence) {
  using Flags = basq::IIOStream::Flags;
  // 307200 bytes are two full write buffers of 131072 and a rest of 45056, which gives the three
  // uploads expected below.
  const std::string k300 = pattern(300 * 1024, 1);
  const std::string old100 = pattern(100, 2);
  const std::string mib = pattern(1 << 20, 3);
  struct Case {
    const char* what;
    const char* mode;
    bool mayPatch;
    // A tag rather than contents: "mib" selects the 1 MiB pattern, and any other text selects the
    // 100 bytes of old100.
    const char* existing;  // the file before, or null
    // Called outside any try block, so a step that expects an error has to catch it itself, as
    // writeProblemOf does. The second argument is the file's contents before the case, empty for a
    // new file.
    std::function<void(CPlainHTTPStream&, const std::string& old)> steps;
    // Covers the requests of opening, of the steps and of the close that follows them.
    const char* expectedRequests;
    std::function<std::string(const std::string& old)> expectedFile;  // null: the file is gone
  };
  const std::vector<Case> cases = {
      {"300 KiB at once to a new file", "patch", false, nullptr,
       [&](CPlainHTTPStream& s, const std::string&) { s.write(k300.data(), static_cast<int64_t>(k300.size())); },
       "PUT range= content-range= body=307200\n", [&](const std::string&) { return k300; }},
      {"300 KiB in 4 KiB calls, partial uploads possible", "patch", true, nullptr,
       [&](CPlainHTTPStream& s, const std::string&) {
         // The 75 calls gather in the buffer and leave as 131072, 131072 and 45056 bytes. The
         // first upload starts the file and needs no range. The first one with a range is followed
         // by a size query that tells whether the server added the part or replaced the file; once
         // that is settled, the last part goes without a query.
         writeIn(s, k300, 4096);
         s.close();
       },
       "PUT range= content-range= body=131072\n"
       "PUT range= content-range=bytes 131072-262143/* body=131072\n"
       "GET range=bytes=0-1 content-range= body=0\n"
       "PUT range= content-range=bytes 262144-307199/* body=45056\n",
       [&](const std::string&) { return k300; }},
      {"300 KiB in 4 KiB calls, no partial uploads", "patch", false, nullptr,
       [&](CPlainHTTPStream& s, const std::string&) {
         // The first 131072 bytes can go as a whole file, but the next part would need a range, so
         // the error comes out of a write in the middle of the loop. The file keeps what the first
         // upload brought.
         const int problem = writeProblemOf([&] { writeIn(s, k300, 4096); });
         EXPECT_EQ(CFileSystemError::partialWriteUnsupported, problem);
       },
       "PUT range= content-range= body=131072\n", [&](const std::string&) { return k300.substr(0, 131072); }},
      {"10 bytes at 0 into 100", "patch", true, "old100",
       [&](CPlainHTTPStream& s, const std::string&) {
         s.write("0123456789", 10);
         s.close();
         // 1 means that partial uploads were found to work: the size query after the PUT still
         // sees 100 bytes, where a replaced file would have 10.
         EXPECT_EQ(1, s.getPatchingSupport());
       },
       "GET range=bytes=0-1 content-range= body=0\n"
       "PUT range= content-range=bytes 0-9/* body=10\n"
       "GET range=bytes=0-1 content-range= body=0\n",
       [&](const std::string& old) { return "0123456789" + old.substr(10); }},
      {"200 bytes at 0 into 100", "patch", true, "old100",
       [&](CPlainHTTPStream& s, const std::string&) { s.write(k300.data(), 200); },
       "GET range=bytes=0-1 content-range= body=0\nPUT range= content-range= body=200\n",
       [&](const std::string&) { return k300.substr(0, 200); }},
      {"a server that replaces the file", "replace", true, "old100",
       [&](CPlainHTTPStream& s, const std::string&) {
         s.seek(50);
         s.write("abcdefghij", 10);
         // The server stores the 10 bytes as the whole file and reports success, so it is the size
         // query afterwards that uncovers the loss. The error comes too late to save the old
         // contents, which is why the expected file holds just the new bytes.
         EXPECT_EQ(CFileSystemError::partialWriteUnsupported, writeProblemOf([&] { s.flush(); }));
         EXPECT_EQ(0, s.getPatchingSupport());
         // Later writes elsewhere than 0 fail before any request.
         s.seek(20);
         EXPECT_EQ(CFileSystemError::partialWriteUnsupported, writeProblemOf([&] { s.write("x", 1); }));
       },
       "GET range=bytes=0-1 content-range= body=0\n"
       "PUT range= content-range=bytes 50-59/* body=10\n"
       "GET range=bytes=0-1 content-range= body=0\n",
       [&](const std::string&) { return std::string("abcdefghij"); }},
      {"a server refusing partial uploads with 501", "reject", true, "old100",
       [&](CPlainHTTPStream& s, const std::string&) {
         s.seek(50);
         s.write("abcdefghij", 10);
         // The refusal itself settles the matter, so no size query follows the PUT, and the old
         // file stays as it was.
         EXPECT_EQ(CFileSystemError::partialWriteUnsupported, writeProblemOf([&] { s.close(); }));
       },
       "GET range=bytes=0-1 content-range= body=0\nPUT range= content-range=bytes 50-59/* body=10\n",
       [&](const std::string& old) { return old; }},
      {"setLength 0 on 1 MiB, then close", "patch", true, "mib",
       [&](CPlainHTTPStream& s, const std::string&) {
         // Of the two lengths tried here, 5 is refused without a request and 0 is accepted. The
         // new length is known to the stream itself, as getLength causes no further query.
         EXPECT_EQ(CFileSystemError::notSupported, writeProblemOf([&] { s.setLength(5); }));
         s.setLength(0);
         EXPECT_EQ(0, s.getLength());
         s.close();
       },
       "GET range=bytes=0-1 content-range= body=0\nPUT range= content-range= body=0\n",
       [&](const std::string&) { return std::string(); }},
      {"flush twice on a new stream, then close", "patch", true, nullptr,
       [&](CPlainHTTPStream& s, const std::string&) {
         // Each of the three calls sends an empty PUT although nothing was written, so the file
         // exists after the first flush. The loop's own close afterwards adds no fourth one,
         // because the stream is already closed.
         s.flush();
         s.flush();
         s.close();
       },
       "PUT range= content-range= body=0\nPUT range= content-range= body=0\nPUT range= content-range= body=0\n",
       [&](const std::string&) { return std::string(); }},
      // Without partial uploads a write at 0 shorter than the file would be
      // sent as a replacing upload by a server that ignores the range.
      {"no partial uploads: 10 bytes at 0 into 100", "replace", false, "old100",
       [&](CPlainHTTPStream& s, const std::string&) {
         // The write itself succeeds because its bytes are just buffered; the error appears when
         // they have to leave. No PUT is sent, so the remaining 90 old bytes survive.
         s.write("0123456789", 10);
         EXPECT_EQ(CFileSystemError::partialWriteUnsupported, writeProblemOf([&] { s.close(); }));
       },
       "GET range=bytes=0-1 content-range= body=0\n", [&](const std::string& old) { return old; }},
      {"no partial uploads: into a file of unknown length", "nolength", false, "old100",
       [&](CPlainHTTPStream& s, const std::string&) {
         // The 200 bytes would cover all 100 old ones, but with the length unknown even after the
         // HEAD the stream cannot tell, so it refuses instead of risking a cut file.
         EXPECT_EQ(-1, s.getLength());
         s.write(k300.data(), 200);
         EXPECT_EQ(CFileSystemError::partialWriteUnsupported, writeProblemOf([&] { s.flush(); }));
       },
       "GET range=bytes=0-1 content-range= body=0\nHEAD range= content-range= body=0\n",
       [&](const std::string& old) { return old; }},
      {"delete on close", "patch", true, "old100",
       [&](CPlainHTTPStream& s, const std::string&) { s.close(); },
       "GET range=bytes=0-1 content-range= body=0\nDELETE range= content-range= body=0\n", nullptr},
      {"a read over written bytes uploads them first", "patch", true, "old100",
       [&](CPlainHTTPStream& s, const std::string& old) {
         // The read of 80 to 99 overlaps the buffered bytes 90 to 92. They are uploaded before the
         // GET, so the answer holds 10 old bytes, the 3 new ones and 7 old ones, 20 in all.
         s.seek(90);
         s.write("XYZ", 3);
         std::string back(20, '\0');
         s.seek(80);
         s.read(back.data(), 20);
         EXPECT_EQ(old.substr(80, 10) + "XYZ" + old.substr(93, 7), back);
       },
       "GET range=bytes=0-1 content-range= body=0\n"
       "PUT range= content-range=bytes 90-92/* body=3\n"
       "GET range=bytes=0-1 content-range= body=0\n"
       "GET range=bytes=80- content-range= body=0\n",
       [&](const std::string& old) { return old.substr(0, 90) + "XYZ" + old.substr(93); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh server for each case keeps its log and its files apart from those of the others.
    skyvaulttest::StreamServer server(c.mode);
    std::string old;
    // Opening with flagTruncate sends no request, which is why the logs of the new-file cases
    // begin with a PUT instead of a size query.
    basq::TFlags<Flags> flags = Flags::flagTruncate;
    if (c.existing) {
      old = std::string(c.existing) == "mib" ? mib : old100;
      strxtest::writeFile(server.file("f"), old);
      // The flag hangs on the text of the case's description, so rewording "delete on close" there
      // without changing it here would open the stream with flagNone and the file would stay.
      flags = std::string(c.what) == "delete on close" ? Flags::flagDeleteOnClose : Flags::flagNone;
    }
    {
      // The block ends the stream's life before the log and the file are looked at, so nothing can
      // be sent after the comparison.
      P<CPlainHTTPStream> s = new CPlainHTTPStream(server.url("f"), c.mayPatch, basq::IIOStream::accessReadWrite, flags);
      c.steps(*s, old);
      // What close still sends; errors here belong to the steps above.
      try {
        s->close();
      } catch (const CError&) {
      }
    }
    EXPECT_EQ(c.expectedRequests, uploads(server.log()));
    // A row with nullptr here makes an empty std::function, which tests as false and asks for the
    // file to be absent.
    if (c.expectedFile) {
      EXPECT_EQ(c.expectedFile(old), strxtest::readFile(server.file("f")));
    } else {
      EXPECT_FALSE(std::filesystem::exists(server.file("f")));
    }
  }
}

// A write larger than the write buffer goes out from the writer's own
// bytes, with no copy beside them (a storage's uploads count what they
// hold), so its body must not read them once the write has returned: the
// writer may free them then. Under the address sanitizer a read of freed
// bytes fails here too.
TEST(HTTPStreamWrite, ALargeWriteIsSentFromTheWritersBytesWhichItsBodyLetsGoOnReturn) {
  const std::string mib = pattern(1 << 20, 5);
  for (const bool mayPatch : {true, false}) {
    SCOPED_TRACE(mayPatch ? "parts" : "whole file");
    skyvaulttest::StreamServer server("patch");
    {
      P<CPlainHTTPStream> s = new CPlainHTTPStream(server.url("f"), mayPatch, basq::IIOStream::accessReadWrite,
                                                   basq::IIOStream::Flags::flagTruncate);
      // Has to be set before the write, since the body under test is made during it.
      s->keepFiniteBodies();
      {
        // The string lives in this inner block alone, so its memory is freed before the body is
        // asked for anything below.
        auto bytes = std::make_unique<std::string>(mib);
        s->write(bytes->data(), static_cast<int64_t>(bytes->size()));
      }
      // A single body even where parts are allowed: the 1 MiB is not cut into pieces of the
      // buffer's size.
      ASSERT_EQ(1u, s->finiteBodies().size());
      netloom::CNetRequest::IDataSource& body = *s->finiteBodies()[0];
      char c = 0;
      // A length of 0 and a read of 0 bytes show that the body no longer refers to the writer's
      // memory. The complete file compared at the end proves that the upload itself had all the
      // bytes.
      EXPECT_EQ(0, body.getLength());
      body.seek(0);
      EXPECT_EQ(0, body.read(&c, 1, {}));
      s->close();
    }
    EXPECT_EQ(mib, strxtest::readFile(server.file("f")));
  }
}

TEST(HTTPStreamWrite, UploadsToNginxAndApache) {
  strxtest::NginxServer nginx(false, true);
  strxtest::ApacheServer apache;
  // 716805 bytes, more than the write buffer of 131072 and not a multiple of it, so the odd end is
  // covered too.
  const std::string data = pattern(700 * 1024 + 5, 4);
  struct Server {
    const char* name;
    std::string url;
    std::string folder;
    // Chooses between the two outcomes of the partial upload further down: patched in place or
    // refused.
    bool honoursRanges;
  };
  const std::vector<Server> servers = {
      {"nginx", "http://127.0.0.1:" + std::to_string(nginx.plainPort) + "/", nginx.wwwFolder(), false},
      {"apache", "http://127.0.0.1:" + std::to_string(apache.port) + "/", apache.wwwFolder(), true},
  };
  for (const Server& server : servers) {
    SCOPED_TRACE(server.name);
    // One upload larger than the buffer, then buffered small writes that
    // fill a new file in place.
    {
      P<CPlainHTTPStream> s = new CPlainHTTPStream(server.url + "big", true, basq::IIOStream::accessReadWrite,
                                                   basq::IIOStream::flagTruncate);
      s->write(data.data(), static_cast<int64_t>(data.size()));
      s->close();
    }
    EXPECT_EQ(data, strxtest::readFile(server.folder + "/big"));
    {
      P<CPlainHTTPStream> s = new CPlainHTTPStream(server.url + "small", true, basq::IIOStream::accessReadWrite,
                                                   basq::IIOStream::flagTruncate);
      // 100000 bytes fit into the buffer, so the upload happens in close, unlike that of the large
      // write above.
      s->write(data.data(), 100000);
      s->close();
    }
    EXPECT_EQ(data.substr(0, 100000), strxtest::readFile(server.folder + "/small"));
    // A partial upload: Apache writes the part in place, nginx refuses it
    // (501), which is problem 9.
    P<CPlainHTTPStream> s = new CPlainHTTPStream(server.url + "big", true);
    EXPECT_EQ(static_cast<int64_t>(data.size()), s->getLength());
    s->seek(300000);
    s->write("patched!", 8);
    // The small write stays buffered until flush, so this is where the server's answer becomes an
    // error or not; -1 stands for none.
    const int problem = writeProblemOf([&] { s->flush(); });
    std::string expected = data;
    if (server.honoursRanges) {
      EXPECT_EQ(-1, problem);
      EXPECT_EQ(1, s->getPatchingSupport());
      expected.replace(300000, 8, "patched!");
      std::string back(8, '\0');
      s->seek(300000);
      s->read(back.data(), 8);
      EXPECT_EQ("patched!", back);
    } else {
      EXPECT_EQ(CFileSystemError::partialWriteUnsupported, problem);
    }
    s->close();
    // After a refusal the expected contents are the unchanged data, so this also checks that
    // neither the failed flush nor the close that follows has touched the file.
    EXPECT_EQ(expected, strxtest::readFile(server.folder + "/big"));
  }
}

namespace {

// Holds the body of an upload back until the server has answered it, then
// ends it: the request is over with none of its body read.
class HeldUntilAnswered : public basq::CBase, public netloom::CNetRequest::IDataSource {
 public:
  explicit HeldUntilAnswered(std::string marker) : m_marker(std::move(marker)) {}
  int32_t read(void*, int32_t, const basq::TMap<basq::String, basq::String>&) override {
    // Blocks the thread that sends the body until the marker file exists. Returning 0 afterwards
    // means the end of the data, so the request finishes with an empty body.
    strxtest::waitFor("the server's marker " + m_marker, [&] { return std::filesystem::exists(m_marker); },
                      [] { return std::string("no marker"); });
    return 0;
  }
  // -1 stands for an unknown length, in keeping with the streamed body it takes the place of.
  int64_t getLength() override { return -1; }
  // No byte is ever handed out, so there is nothing to go back over.
  void seek(int64_t) override {}
  int64_t getPosition() override { return 0; }

 private:
  std::string m_marker;
};

// The last argument turns on uploads of unknown length; streams made without it send bodies whose
// size is known beforehand.
P<CPlainHTTPStream> streamedStream(const std::string& url, basq::TFlags<basq::IIOStream::Flags> flags) {
  return new CPlainHTTPStream(url, true, basq::IIOStream::accessReadWrite, flags, true);
}

}  // namespace

TEST(HTTPStreamWrite, StreamedUploadsOfUnknownLength) {
  const std::string data = pattern(700 * 1024 + 5, 9);
  {
    SCOPED_TRACE("recording server: a new file, then a rewrite from 0");
    skyvaulttest::StreamServer server("patch");
    P<CPlainHTTPStream> s = streamedStream(server.url("f"), basq::IIOStream::flagTruncate);
    // 100 calls of 4096 bytes, then the remaining 307205 bytes in one call. All of it must arrive
    // in one chunked PUT of 716805 bytes, whatever the size of the calls.
    writeIn(*s, data.substr(0, 400 * 1024), 4096);
    s->write(data.data() + 400 * 1024, static_cast<int64_t>(data.size() - 400 * 1024));
    s->close();
    EXPECT_EQ("PUT range= content-range= body=" + std::to_string(data.size()) + " chunked\n", uploads(server.log()));
    EXPECT_EQ(data, strxtest::readFile(server.file("f")));

    // Longer than the 716805 bytes already there, so the rewrite covers the old file completely
    // and none of its tail can remain.
    const std::string longer = pattern(800 * 1024, 10);
    P<CPlainHTTPStream> again = streamedStream(server.url("f"), basq::IIOStream::flagNone);
    again->write(longer.data(), static_cast<int64_t>(longer.size()));
    again->close();
    std::string log = uploads(server.log());
    // Searched for rather than compared whole, as this server's log also holds the first upload.
    // The range is open at its end because the length is not known when the request starts.
    EXPECT_NE(log.find("PUT range=bytes=0- content-range= body=" + std::to_string(longer.size()) + " chunked\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(longer, strxtest::readFile(server.file("f")));
  }
  {
    SCOPED_TRACE("nginx");
    strxtest::NginxServer nginx(false, true);
    P<CPlainHTTPStream> s = streamedStream("http://127.0.0.1:" + std::to_string(nginx.plainPort) + "/streamed",
                                           basq::IIOStream::flagTruncate);
    writeIn(*s, data, 65536);
    EXPECT_TRUE(s->isInfiniteWriteMode());
    s->close();
    EXPECT_EQ(data, strxtest::readFile(nginx.wwwFolder() + "/streamed"));
  }
}

TEST(HTTPStreamWrite, AServerThatAnswersBeforeReadingGetsTheBytesAgainOrAnError) {
  {
    SCOPED_TRACE("nothing of the body read: the bytes go again, and later writes are finite");
    skyvaulttest::StreamServer server("early");
    // 102400 bytes for the first write and 4096 for the second, which then occupy positions 102400
    // to 106495.
    const std::string data = pattern(100 * 1024 + 4096, 11);
    P<CPlainHTTPStream> s = streamedStream(server.url("f"), basq::IIOStream::flagTruncate);
    const std::string marker = server.file("_answered");
    // Must be in place before the first write, which starts the streamed request. The replacement
    // ignores the source it is given, so that source stays unread and its bytes can be sent again.
    s->wrapStreamedBodies([&](netloom::CNetRequest::IDataSource*) -> P<netloom::CNetRequest::IDataSource> {
      return new HeldUntilAnswered(marker);
    });
    s->write(data.data(), 100 * 1024);
    // Waits for the answer, sees that nothing was taken from the source and sends the same 102400
    // bytes once more with a known length. From here on the stream has left the streamed mode.
    s->flush();
    EXPECT_FALSE(s->isInfiniteWriteMode());
    s->write(data.data() + 100 * 1024, 4096);
    s->close();
    const std::string log = uploads(server.log());
    // Position 0 makes this a comparison of the log's beginning; requests after these three, such
    // as a size query, do not matter.
    EXPECT_EQ(0u, log.find("PUT range= content-range= body=0 chunked\n"
                           "PUT range= content-range= body=102400\n"
                           "PUT range= content-range=bytes 102400-106495/* body=4096\n"))
        << log;
    EXPECT_EQ(data, strxtest::readFile(server.file("f")));
  }
  {
    // More than the sockets hold: the answer comes while the source still
    // has bytes. Whichever part was read when it came, no byte is lost
    // unseen: either the upload fails, or nothing had been read and the
    // bytes went again.
    SCOPED_TRACE("an answer in the middle of the body");
    skyvaulttest::StreamServer server("early");
    const std::string chunk = pattern(1 << 20, 12);
    P<CPlainHTTPStream> s = streamedStream(server.url("g"), basq::IIOStream::flagTruncate);
    std::string message;
    try {
      // The error may come from any of the writes or from close, depending on when the answer is
      // noticed, so both stand in the try block.
      for (int i = 0; i < 64; ++i) s->write(chunk.data(), static_cast<int64_t>(chunk.size()));
      s->close();
    } catch (const CError& e) {
      message = e.getMessage().toUTF8();
    }
    if (message.empty()) {
      EXPECT_FALSE(s->isInfiniteWriteMode());
      // Without an error the file must hold all 64 MiB, 67108864 bytes; a shorter one would mean
      // that bytes were lost silently.
      EXPECT_EQ(static_cast<int64_t>(64) << 20, static_cast<int64_t>(std::filesystem::file_size(server.file("g"))));
    } else {
      EXPECT_EQ("WebDAV server has not read all data during write request with undetermined length.", message);
    }
  }
}

// Streamed uploads on Apache (mod_dav_fs) and nginx: a new file, a rewrite
// from 0, and a streamed partial write, which both servers take as a whole
// file (they ignore "Range" on PUT): the size check finds the file replaced
// and says problem 9.
TEST(HTTPStreamWrite, StreamedUploadsOnApacheAndNginx) {
  strxtest::NginxServer nginx(false, true);
  strxtest::ApacheServer apache;
  // The rewrite of 819200 bytes is longer than the 307200 old ones, while the part covers just
  // 100000 to 165535 in the middle of them.
  const std::string data = pattern(700 * 1024 + 5, 13), old = pattern(300 * 1024, 14);
  const std::string longer = pattern(800 * 1024, 15), part = pattern(64 * 1024, 16);
  struct Server {
    const char* name;
    std::string url;
    std::string folder;
  };
  const std::vector<Server> servers = {
      {"nginx", "http://127.0.0.1:" + std::to_string(nginx.plainPort) + "/", nginx.wwwFolder()},
      {"apache", "http://127.0.0.1:" + std::to_string(apache.port) + "/", apache.wwwFolder()},
  };
  for (const Server& server : servers) {
    SCOPED_TRACE(server.name);
    {
      P<CPlainHTTPStream> s = streamedStream(server.url + "new", basq::IIOStream::flagTruncate);
      writeIn(*s, data, 65536);
      // Still in streamed mode, so the server took the chunked body and the stream did not fall
      // back to uploads of known length.
      EXPECT_TRUE(s->isInfiniteWriteMode());
      s->close();
      EXPECT_EQ(data, strxtest::readFile(server.folder + "/new"));
    }
    {
      strxtest::writeFile(server.folder + "/again", old);
      P<CPlainHTTPStream> s = streamedStream(server.url + "again", basq::IIOStream::flagNone);
      writeIn(*s, longer, 65536);
      s->close();
      EXPECT_TRUE(s->isInfiniteWriteMode());
      EXPECT_EQ(longer, strxtest::readFile(server.folder + "/again"));
    }
    {
      strxtest::writeFile(server.folder + "/part", old);
      P<CPlainHTTPStream> s = streamedStream(server.url + "part", basq::IIOStream::flagNone);
      s->seek(100000);
      s->write(part.data(), static_cast<int64_t>(part.size()));
      // The file is 65536 bytes long after the upload, where a patched one would have kept its
      // 307200, and flush turns that difference into the error.
      EXPECT_EQ(CFileSystemError::partialWriteUnsupported, writeProblemOf([&] { s->flush(); }));
      EXPECT_EQ(0, s->getPatchingSupport());
      EXPECT_EQ(part, strxtest::readFile(server.folder + "/part"));
      // Stands outside any try block, so a close that reported the failed upload a second time
      // would fail the test.
      s->close();
    }
  }
}

TEST(HTTPStreamWrite, AServerThatNeverAnswersAfterTheEndOfDataTimesOut) {
  skyvaulttest::StreamServer server("silent");
  const std::string data = pattern(200 * 1024, 17);
  P<CPlainHTTPStream> s = streamedStream(server.url("f"), basq::IIOStream::flagTruncate);
  // Outside the try block on purpose of the check: handing over the 204800 bytes has to succeed,
  // and the missing answer may surface in flush alone, which ends the data and waits.
  s->write(data.data(), static_cast<int64_t>(data.size()));
  std::string message;
  try {
    s->flush();
  } catch (const CError& e) {
    message = e.getMessage().toUTF8();
  }
  EXPECT_EQ("WebDAV server misbehaved: timeout waiting for response after chunked write finished.", message);
  // The full byte count shows that the server received the whole body including its end, so what
  // timed out was the answer and not the sending.
  EXPECT_EQ("PUT range= content-range= body=" + std::to_string(data.size()) + " chunked\n", uploads(server.log()));
}

// The request cannot go again (its bytes were taken and let go): the
// upload fails with the cut connection, not with the source's refusal to
// go back.
TEST(HTTPStreamWrite, AStreamedUploadCutInTheMiddleFailsWithTheCut) {
  skyvaulttest::StreamServer server("cut");
  const std::string data = pattern(1 << 20, 18);
  P<CPlainHTTPStream> s = streamedStream(server.url("f"), basq::IIOStream::flagTruncate);
  std::string message;
  try {
    // The cut can be noticed while bytes are still being written or not until close, so either
    // call may throw.
    s->write(data.data(), static_cast<int64_t>(data.size()));
    s->close();
  } catch (const CError& e) {
    message = e.toString().toUTF8();
  }
  EXPECT_EQ(std::string::npos, message.find("cannot seek")) << message;
  // An upload that ended without an error leaves the message empty and fails here too.
  EXPECT_NE(std::string::npos, message.find("12030")) << message;
  EXPECT_FALSE(std::filesystem::exists(server.file("f")));
}

namespace {

// Run by the kill test in a process of its own: a streamed upload to
// STRX_STREAM_URL that says "streaming" once 4 MiB went, and goes on
// until it is killed.
TEST(HTTPStreamWrite, DISABLED_StreamsUntilKilled) {
  const char* url = std::getenv("STRX_STREAM_URL");
  ASSERT_TRUE(url);
  const std::string chunk = pattern(1 << 20, 18);
  P<CPlainHTTPStream> s = streamedStream(url, basq::IIOStream::flagTruncate);
  // An upper bound of 4 GiB, so that a child nobody kills still ends.
  for (int i = 0; i < 4096; ++i) {
    s->write(chunk.data(), static_cast<int64_t>(chunk.size()));
    // At i == 4 the fifth write of 1 MiB has returned. Standard output to a pipe is buffered in
    // blocks, so without the flush the parent would not see the line. The comma keeps both calls
    // under the if.
    if (i == 4) std::printf("streaming\n"), std::fflush(stdout);
  }
  s->close();
}

}  // namespace

// A streamed upload cut by kill -9 leaves the file under its name as it
// was (new: none; existing: its old bytes), once the server has ended the
// request.
TEST(HTTPStreamWrite, AStreamedUploadCutByKillLeavesNoPartialFile) {
  strxtest::NginxServer::Options options;
  options.logConnections = true;
  options.allowPut = true;
  strxtest::NginxServer nginx(options);
  strxtest::ApacheServer apache;
  const std::string old = pattern(300 * 1024, 19);
  strxtest::TempDir dir;
  const std::string reference = dir.file("old");
  strxtest::writeFile(reference, old);
  struct Server {
    const char* name;
    std::string url;
    std::string folder;
    // A function because the two servers are of different types; it fetches the log anew on each
    // call, which the waiting below relies on.
    std::function<std::string()> accessLog;
  };
  const std::vector<Server> servers = {
      {"nginx", "http://127.0.0.1:" + std::to_string(nginx.plainPort) + "/", nginx.wwwFolder(),
       [&] { return nginx.accessLog(); }},
      {"apache", "http://127.0.0.1:" + std::to_string(apache.port) + "/", apache.wwwFolder(),
       [&] { return apache.accessLog(); }},
  };
  for (const Server& server : servers) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(std::string(server.name) + (existing ? ": over an existing file" : ": a new file"));
      // Different names keep the log line of the first round from being taken for that of the
      // second.
      const std::string name = existing ? "existing" : "new";
      if (existing) strxtest::writeFile(server.folder + "/" + name, old);
      // Set before the child starts, which inherits the environment and finds its address there.
      setenv("STRX_STREAM_URL", (server.url + name).c_str(), 1);
      {
        // Starts this test program again with just the streaming test, which needs the extra
        // switch because its name begins with DISABLED_.
        strxtest::ServerProcess child({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                       "--gtest_filter=HTTPStreamWrite.DISABLED_StreamsUntilKilled"},
                                      false);
        std::string line;
        // Passes over the lines the test framework prints first. An empty line ends the loop as
        // well, and the assertion after it then fails.
        do line = child.readLine(300000);
        while (!line.empty() && line != "streaming");
        ASSERT_EQ("streaming", line);
        ::kill(child.pid(), SIGKILL);
      }
      unsetenv("STRX_STREAM_URL");
      // The server writes its log line when it has ended the request.
      ASSERT_TRUE(strxtest::waitFor(
          "the access log's line of PUT /" + name,
          [&] { return server.accessLog().find("PUT /" + name) != std::string::npos; },
          [&] { return server.accessLog(); }));
      // The exit code of cmp is 0 for identical files, so the old contents must have survived byte
      // for byte; in the other round no file may exist at all.
      if (existing)
        EXPECT_EQ(0, strxtest::runTool("cmp " + strxtest::shellQuote(server.folder + "/" + name) + " " +
                                       strxtest::shellQuote(reference))
                         .exitCode);
      else
        EXPECT_FALSE(std::filesystem::exists(server.folder + "/" + name));
    }
  }
}
