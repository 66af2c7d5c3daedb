/*
 * Feeds a receiver by hand with chunks, statuses and headers, with no network involved, and checks
 * where the bytes land and which errors come out. A helper offers one first chunk to a new
 * receiver and flattens the outcome into plain values, which a table of statuses and ranges is
 * compared with. A second test follows a single receiver through cache, buffer, cache again and
 * then a second buffer. A third offers a failing chunk repeatedly to see that the receiver stays
 * failed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "basq/Log.h"
#include "skyvault/Receiver.h"
#include "skyvault/RequestMaker.h"

using basq::CDataCache;
using basq::CURI;
using basq::P;
using basq::String;
using skyvault::CReceiver;
using Headers = basq::TMap<basq::String, basq::String>;

namespace {

const CURI kURI("https://files.example/a.bin");

struct Outcome {
  bool accepted = false;
  std::string message;  // of the error or of its cause
  int64_t code = 0;
  int problem = -1;  // of a file-system error, -1 for another one
  basq::CProps props;
};

// Builds a new receiver and cache for every call, so no case sees what an earlier one stored. A
// null range or length leaves that header out altogether, which differs from sending one that
// can't be read, such as the length "many" in the table.
Outcome writeFirstChunk(int64_t position, int32_t status, const char* range, const char* length) {
  std::vector<char> buffer(100);
  P<CDataCache> cache = new CDataCache();
  P<CReceiver> receiver = new CReceiver(position, buffer.data(), 100, cache, kURI);
  Headers headers;
  if (range) headers.set("content-range", range);
  if (length) headers.set("content-length", length);
  Outcome o;
  try {
    receiver->write("0123456789", 10, status, headers);
    o.accepted = true;
  } catch (const basq::CFileSystemError& e) {
    // For a file-system error the problem number comes from the error itself, while message, code
    // and properties come from its cause. The table's texts are therefore those of the inner
    // error. Handlers are tried in order, so this one must stay ahead of the general one below.
    o.problem = e.getProblem();
    o.message = e.getCause()->getMessage().toUTF8();
    o.code = e.getCause()->getCode();
    o.props = e.getCause()->getProps();
  } catch (const basq::CError& e) {
    o.message = e.getMessage().toUTF8();
    o.code = e.getCode();
    o.props = e.getProps();
  }
  return o;
}

}  // namespace

TEST(Receiver, TheFirstChunkIsCheckedAgainstThePositionAskedFor) {
  const char* const otherRange = "Server has responded with a content range other than the requested one.";
  const char* const noRandomAccess = "Random read access is not supported for this file.";
  const char* const outside = "Requested content range seems to be completely outside the file.";
  struct Case {
    int64_t position;
    int32_t status;
    const char* range;
    const char* length;
    bool accepted;
    const char* message;
    int64_t code;
    int problem;
  } cases[] = {
      {1000, 206, "bytes 1000-1999/5000", nullptr, true, "", 0, -1},
      {1000, 206, "bytes 500-1499/5000", nullptr, false, otherRange, -1, 0},
      {1000, 200, "bytes 0-4999/5000", nullptr, false, noRandomAccess, -1, 6},
      {1000, 200, "bytes 0-499/500", nullptr, false, outside, 416, -1},
      {1000, 200, nullptr, "800", false, outside, 416, -1},
      {1000, 200, nullptr, "1000", false, outside, 416, -1},
      {1000, 200, nullptr, "5000", false, noRandomAccess, -1, 6},
      {1000, 200, nullptr, nullptr, false, noRandomAccess, -1, 6},
      {1000, 200, nullptr, "many", false, noRandomAccess, -1, 6},
      {1000, 206, "bytes 0-9/*", "800", false, outside, 416, -1},
      {1000, 206, "bytes zero", nullptr, false, "Server has responded with an invalid content range.", -1, 0},
      {0, 200, nullptr, "10", true, "", 0, -1},
      {0, 206, "bytes 0-9/10", nullptr, true, "", 0, -1},
      {1000, 206, nullptr, nullptr, true, "", 0, -1},
      {7, 206, nullptr, "3", true, "", 0, -1},
      {0, 404, nullptr, nullptr, false, "The server returned an error (http 404) to a download of https://files.example/a.bin", 404, -1},
      {0, 302, nullptr, nullptr, false, "The server returned an error (http 302) to a download of https://files.example/a.bin", 302, -1},
  };
  for (const auto& c : cases) {
    Outcome o = writeFirstChunk(c.position, c.status, c.range, c.length);
    const std::string what = std::to_string(c.position) + " " + std::to_string(c.status) + " " +
                             (c.range ? c.range : "-") + " " + (c.length ? c.length : "-");
    EXPECT_EQ(o.accepted, c.accepted) << what;
    // An accepted chunk leaves the outcome's error fields at their defaults, so there is nothing
    // further to compare.
    if (c.accepted) continue;
    EXPECT_EQ(o.message, c.message) << what;
    EXPECT_EQ(o.code, c.code) << what;
    EXPECT_EQ(o.problem, c.problem) << what;
    EXPECT_EQ(o.props.get("uri"), kURI.toString(true)) << what;
  }
  // The properties differ by kind of error, so each kind is provoked once more: outside the file,
  // another range, no random access. Numbers are compared as text.
  Outcome outsideError = writeFirstChunk(1000, 200, "bytes 0-499/500", "500");
  EXPECT_EQ(outsideError.props.get("receivePos"), "1000");
  EXPECT_EQ(outsideError.props.get("contentRange"), "bytes 0-499/500");
  EXPECT_EQ(outsideError.props.get("contentLength"), "500");
  Outcome other = writeFirstChunk(1000, 206, "bytes 500-1499/5000", nullptr);
  EXPECT_EQ(other.props.get("start"), "500");
  Outcome random = writeFirstChunk(1000, 200, nullptr, "5000");
  EXPECT_EQ(random.props.get("requestedStartPosition"), "1000");
  EXPECT_EQ(random.props.get("responseCode"), "200");
}

// The 40 bytes from 990 on split into three: 990 to 999 go to the cache, 1000 to 1019 to the
// buffer, 1020 to 1029 to the cache again.
TEST(Receiver, BytesGoToTheBufferByPositionAndTheRestToTheCache) {
  char buffer[20] = {};
  P<CDataCache> cache = new CDataCache();
  // The transfer starts 10 bytes before the buffer.
  P<CReceiver> receiver = new CReceiver(990, buffer, 20, cache, kURI);
  // Moves only the buffer ahead to 1000. The receive position stays at 990, which is what leaves a
  // gap of 10 bytes for the cache to take.
  receiver->reinit(1000, buffer, 20);
  Headers headers;
  std::string data;
  // Forty different characters, so a byte stored at the wrong offset shows up in the comparisons.
  for (int i = 0; i < 40; ++i) data += static_cast<char>('A' + i);
  // This chunk crosses the start of the buffer: 10 bytes are cached and 5 go to the buffer. The
  // next crosses its end: 15 bytes fill the buffer and 10 are cached.
  receiver->write(data.data(), 15, 206, headers);
  receiver->write(data.data() + 15, 25, 206, headers);
  EXPECT_EQ(receiver->getCacheBytesWrittenBeforeBuffer(), 10);
  EXPECT_EQ(receiver->getBufferBytesWritten(), 20);
  EXPECT_EQ(receiver->getCacheBytesWrittenAfterBuffer(), 10);
  EXPECT_EQ(receiver->getCacheBytesWritten(), 20);
  EXPECT_EQ(receiver->getReceivePosition(), 1030);
  EXPECT_EQ(std::string(buffer, 20), data.substr(10, 20));
  char cached[10];
  ASSERT_EQ(cache->read(990, cached, 10), 10);
  EXPECT_EQ(std::string(cached, 10), data.substr(0, 10));
  ASSERT_EQ(cache->read(1020, cached, 10), 10);
  EXPECT_EQ(std::string(cached, 10), data.substr(30, 10));
  // On to a new buffer at the receive position; one byte earlier is refused.
  char next[5];
  receiver->reinit(1030, next, 5);
  EXPECT_EQ(receiver->getBufferBytesWritten(), 0);
  try {
    receiver->reinit(1029, next, 5);
    FAIL() << "a backward position was taken";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), "INTERNAL ERROR: skyvault::CReceiver reinitialized with backward position");
    EXPECT_EQ(e.getProp("newBufferPos"), "1029");
    EXPECT_EQ(e.getProp("currReceivePos"), "1030");
  }
  // The refused call has left the receiver usable: the bytes still arrive at the start of the
  // buffer set for 1030.
  receiver->write("xyz", 3, 206, headers);
  EXPECT_EQ(std::string(next, 3), "xyz");
}

TEST(Receiver, TheFirstErrorIsKeptLoggedOnceAndThrownForEveryLaterChunk) {
  // The capture has to exist before the first write, since the log line is expected from that one
  // alone.
  P<basq::CLogCapture> log = new basq::CLogCapture();
  char buffer[10];
  P<CReceiver> receiver = new CReceiver(0, buffer, 10, new CDataCache(), kURI);
  Headers headers;
  headers.set("content-type", "text/plain");
  for (int i = 0; i < 3; ++i) {
    try {
      // The body of the error answer, 12 bytes long, turns up in the error's "serverMessage"
      // property, and with the same text in all three rounds.
      receiver->write("no such file", 12, 404, headers);
      FAIL() << "a 404 was taken";
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getMessage(), "The server returned an error (http 404) to a download of " +
                                    skyvault::CRequestMaker::uriForLog(kURI));
      EXPECT_EQ(e.getDomain(), "http");
      EXPECT_EQ(e.getCode(), 404);
      EXPECT_EQ(e.getProp("serverMessage"), "no such file");
    }
  }
  int logged = 0;
  for (const auto& r : log->records())
    if (r.message == "Exception in skyvault::CReceiver::write. Storing error object and throwing data away.") ++logged;
  EXPECT_EQ(logged, 1);
  // The bytes of a refused answer are no file content, so 3 times 12 bytes offered leave the
  // position where it began.
  EXPECT_EQ(receiver->getReceivePosition(), 0);
}
