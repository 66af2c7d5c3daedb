// What the cloud request engine reads from a service's answer: the range
// check and placement of a ranged download's body, and the retry-after and
// rate-limit header values. Input: status (2 bytes LE), start position
// (4 bytes LE), buffer size (1 byte), then "name: value" lines up to an
// empty line, then the body, cut into chunks at each 0xff byte.

#include <cstdlib>
#include <string>
#include <vector>

#include "../FuzzSupport.h"
#include "basq/DataCache.h"
#include "skyvault/Receiver.h"
#include "skyvault/RequestMaker.h"
#include "skyvault/RequestRateLimiter.h"

// Splits the input into numbers, headers and body, then runs two checks that share the parsed
// headers. The header values go through the rate limit readers into a wait time, which must not be
// negative. The body goes chunk by chunk into one receiver, whose position and buffer use must
// agree with what it accepted. A broken rule aborts; an exception from the receiver is an allowed
// outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  const int32_t status = data[0] | data[1] << 8;
  // Widened before shifting, so a high fourth byte cannot make the start negative; it ranges from
  // 0 to 4294967295.
  const int64_t start = int64_t(data[2]) | int64_t(data[3]) << 8 | int64_t(data[4]) << 16 | int64_t(data[5]) << 24;
  const int64_t bufferSize = data[6];
  const std::string rest(reinterpret_cast<const char*>(data) + 7, size - 7);
  // Without an empty line, the head takes the whole rest and the body is empty.
  const size_t split = rest.find("\n\n");
  const std::string head = rest.substr(0, split);
  const std::string body = split == std::string::npos ? std::string() : rest.substr(split + 2);

  basq::TMap<basq::String, basq::String> headers;
  size_t at = 0;
  while (at < head.size()) {
    size_t nl = head.find('\n', at);
    if (nl == std::string::npos) nl = head.size();
    const std::string line = head.substr(at, nl - at);
    const size_t colon = line.find(':');
    // Names are lower-cased to match lookups such as "content-length"; a line without a colon is
    // skipped.
    if (colon != std::string::npos)
      headers.set(basq::String::fromUTF8(line.substr(0, colon)).toLower(),
                  basq::String::fromUTF8(line.substr(colon + 1)).trim());
    at = nl + 1;
  }

  using skyvault::CRequestMaker;
  double share = 1.0;
  int64_t reset = 0;
  // The parity of the body length picks the flag, so inputs reach both values without a byte of
  // their own.
  CRequestMaker::readRateLimitHeaders(headers, (body.size() & 1) != 0, share, reset);
  CRequestMaker::getHeaderValue(headers, "content-length", int64_t(-1));
  bool usedReset = false;
  const int64_t wait = skyvault::CRequestRateLimiter::calcWaitTimeMillisFromHeaderValues(
      share, reset, usedReset, CRequestMaker::readRetryAfterMillis(headers));
  if (wait < 0) std::abort();

  // The extra last byte is a guard the receiver is not told about: with a buffer size of 16, index
  // 16 must still hold 0xaa at the end.
  std::vector<unsigned char> buffer(static_cast<size_t>(bufferSize) + 1, 0xaa);
  basq::P<basq::CDataCache> cache = new basq::CDataCache();
  basq::P<skyvault::CReceiver> receiver =
      new skyvault::CReceiver(start, buffer.data(), bufferSize, cache, basq::CURI("https://files.example/f"));
  int64_t given = 0;
  bool failed = false;
  size_t from = 0;
  // The <= lets an empty body, or one ending in 0xff, still give a final empty chunk.
  while (from <= body.size()) {
    size_t cut = body.find('\xff', from);
    if (cut == std::string::npos) cut = body.size();
    const std::string chunk = body.substr(from, cut - from);
    try {
      receiver->write(chunk.data(), static_cast<int32_t>(chunk.size()), status, headers);
      if (failed) std::abort();  // a stored error is thrown for ever
      given += static_cast<int64_t>(chunk.size());
    } catch (const std::exception&) {
      // The loop goes on after a failure, so later writes show whether the error persists.
      failed = true;
    }
    from = cut + 1;
  }
  // For ours-range, accepted chunks of 10 and 30 bytes from 1000 must end at 1040.
  if (!failed && receiver->getReceivePosition() != start + given) std::abort();
  if (receiver->getBufferBytesWritten() > bufferSize || buffer[static_cast<size_t>(bufferSize)] != 0xaa) std::abort();
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  // Mirrors the byte layout read above: status 429 becomes 0xad 0x01.
  auto seed = [&](const char* name, int status, uint32_t start, unsigned bufferSize, const std::string& text) {
    std::string bytes;
    bytes += static_cast<char>(status & 0xff);
    bytes += static_cast<char>(status >> 8);
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((start >> (8 * i)) & 0xff);
    bytes += static_cast<char>(bufferSize);
    bytes += text;
    put(name, bytes.data(), bytes.size());
  };
  // The literal is split after \xff because the digits that follow would otherwise count as part
  // of the hex escape.
  seed("ours-range", 206, 1000, 16,
       "content-range: bytes 1000-1039/5000\n\n0123456789\xff"
       "0123456789abcdefghijklmnopqrst");
  seed("ours-whole-file", 200, 0, 8,
       "content-length: 20\n\n0123456789\xff"
       "0123456789");
  seed("ours-outside", 200, 1000, 8, "content-length: 800\n\nxx");
  seed("ours-rate-limited", 429, 0, 8,
       "retry-after: 2.5\nratelimit-limit: 100\nratelimit-remaining: 5\nratelimit-reset: 30\n\nslow down");
  seed("ours-bad-range", 206, 10, 8, "content-range: bytes ten\n\nxx");
}
