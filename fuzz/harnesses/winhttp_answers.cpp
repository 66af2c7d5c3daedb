// What the WinHTTP stand-in reads from any server: header lines as curl
// hands them over (status lines, fields, interim and challenge blocks, the
// header size limit, Content-Encoding under decoding), body bytes between
// the caller's reads, then every header query the HTTP client makes, whose
// answers must keep the buffer-size protocol and be valid UTF-16.
//
// Input: a selector byte, then header lines ending in '\n' up to the end of
// the final block, then the body. A line of three bytes "\xff" N "\n" feeds
// the line before it 16 * N times again, so small inputs reach the limit.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../FuzzSupport.h"
#include "Transport.h"
#include "winhttp/WinHttp.h"

namespace {

using namespace winhttp;
using winhttp::detail::Request;
using winhttp::detail::Transport;

// Selector bits.
constexpr unsigned kDecode = 1;       // decompression on
constexpr unsigned kDigest = 2;       // digest credentials set
constexpr unsigned kUploadOpen = 4;   // a chunked body with Expect still being sent
constexpr unsigned kSmallReads = 64;  // the caller reads 7 bytes at a time
constexpr unsigned kTrailers = 128;   // the second half of the body is trailer lines

template <class F>
auto locked(F&& f) {
  std::lock_guard<std::mutex> lk(Transport::get().mutex);
  return f();
}

void checkUTF16(const std::u16string& w) {
  for (size_t i = 0; i < w.size(); ++i) {
    const char16_t c = w[i];
    if (c >= 0xD800 && c < 0xDC00) {
      if (i + 1 >= w.size() || w[i + 1] < 0xDC00 || w[i + 1] >= 0xE000) std::abort();
      ++i;
    } else if (c >= 0xDC00 && c < 0xE000) {
      std::abort();
    }
  }
  if (detail::fromUTF8(detail::toUTF8(w.data(), w.size())) != w) std::abort();
}

// One header query as the HTTP client makes it: the size first, then the
// text. Returns false when a named field is not there.
bool query(HINTERNET h, uint32_t level, const char16_t* name, uint32_t* index, std::u16string& out) {
  const uint32_t before = index ? *index : 0;
  uint32_t length = 0;
  out.clear();
  if (WinHttpQueryHeaders(h, level, name, nullptr, &length, index)) {
    if (length != 0) std::abort();
  } else {
    const uint32_t error = GetLastError();
    if (level == WINHTTP_QUERY_CUSTOM && error == ERROR_WINHTTP_HEADER_NOT_FOUND) {
      if (index && *index != before) std::abort();
      return false;
    }
    if (error != ERROR_INSUFFICIENT_BUFFER || length < 2 || length % 2) std::abort();
    if (index && *index != before) std::abort();
    std::vector<char16_t> buffer(length / 2);
    uint32_t got = length;
    if (!WinHttpQueryHeaders(h, level, name, buffer.data(), &got, index)) std::abort();
    if (got != length - 2 || buffer.back() != 0) std::abort();
    out.assign(buffer.data(), got / 2);
  }
  if (index && level == WINHTTP_QUERY_CUSTOM && *index != before + 1) std::abort();
  checkUTF16(out);
  return true;
}

bool plainName(const std::string& n) {
  for (unsigned char c : n)
    if (c <= 32 || c >= 127) return false;
  return !n.empty();
}

struct Handles {
  HINTERNET session = nullptr, connection = nullptr;
  Handles() {
    session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC);
    connection = session ? WinHttpConnect(session, u"127.0.0.1", 1, 0) : nullptr;
    if (!connection) std::abort();
  }
};

// The caller's read buffer stays valid for whatever notification names it.
unsigned char g_readBuffer[4096];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Handles handles;
  const unsigned which = strxfuzz::selector(data, size);
  const std::string input(reinterpret_cast<const char*>(data), size);

  HINTERNET h = WinHttpOpenRequest(handles.connection, u"GET", u"/dav/x", nullptr, nullptr, nullptr, 0);
  if (!h) std::abort();
  if (which & kDecode) {
    const uint32_t both = WINHTTP_DECOMPRESSION_FLAG_GZIP | WINHTTP_DECOMPRESSION_FLAG_DEFLATE;
    if (!WinHttpSetOption(h, WINHTTP_OPTION_DECOMPRESSION, &both, sizeof both)) std::abort();
  }
  if ((which & kDigest) &&
      !WinHttpSetCredentials(h, WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_DIGEST, u"u", u"p", nullptr))
    std::abort();
  // What WinHttpSendRequest and curl would have done, without a transfer.
  auto r = locked([&] {
    auto req = std::static_pointer_cast<Request>(Transport::get().find(h));
    req->sendCalled = true;
    req->requestSent = true;
    if (which & kUploadOpen) req->chunked = req->sentExpect = true;
    return req;
  });
  if (!WinHttpReceiveResponse(h, nullptr)) std::abort();

  bool stopped = false;
  auto headerLine = [&](std::string line) {
    locked([&] {
      if (detail::headerCallback(line.data(), 1, line.size(), r.get()) != line.size()) stopped = true;
    });
  };
  auto headersComplete = [&] { return locked([&] { return r->headersComplete; }); };

  size_t pos = 0;
  std::string last;
  while (pos < input.size() && !stopped && !headersComplete()) {
    size_t end = input.find('\n', pos);
    end = end == std::string::npos ? input.size() : end + 1;
    std::string line = input.substr(pos, end - pos);
    pos = end;
    if (line.size() == 3 && line[0] == '\xff' && line[2] == '\n') {
      for (unsigned i = 0; i < 16u * static_cast<unsigned char>(line[1]) && !stopped; ++i) headerLine(last);
      continue;
    }
    headerLine(line);
    last = line;
  }

  std::string body = stopped ? std::string() : input.substr(pos);
  std::string trailers;
  if (which & kTrailers) {
    trailers = body.substr(body.size() / 2);
    body.resize(body.size() / 2);
  }
  const size_t chunk = 1 + ((which >> 3) & 7) * 61;
  const uint32_t readLength = which & kSmallReads ? 7 : sizeof g_readBuffer;
  for (size_t at = 0, n = 0; at < body.size() && !stopped; at += chunk, ++n) {
    const bool idle = locked([&] { return r->headersDelivered && !r->readPending && !r->queryPending; });
    if (idle) {
      if (n % 3 == 0)
        WinHttpQueryDataAvailable(h, nullptr);
      else
        WinHttpReadData(h, g_readBuffer, readLength, nullptr);
    }
    std::string piece = body.substr(at, chunk);
    locked([&] {
      if (detail::writeCallback(piece.data(), 1, piece.size(), r.get()) != piece.size()) stopped = true;
    });
  }
  for (size_t at = 0; at < trailers.size() && !stopped;) {
    size_t end = trailers.find('\n', at);
    end = end == std::string::npos ? trailers.size() : end + 1;
    headerLine(trailers.substr(at, end - at));
    at = end;
  }
  // The transfer ends as finishTransfer ends one that curl completed.
  locked([&] {
    r->transferDone = true;
    if (r->abortReason)
      r->error = r->abortReason;
    else if (!r->headersComplete)
      r->error = ERROR_WINHTTP_CONNECTION_ERROR;
    Transport::get().service(r);
  });

  if (locked([&] { return r->headersDelivered; })) {
    // What a caller reads after it: the rest of the body, to its end.
    for (size_t left = body.size() + 1; left > 0; --left) {
      if (locked([&] { return r->readPending || r->queryPending || r->buffered() == 0; })) break;
      if (!WinHttpReadData(h, g_readBuffer, readLength, nullptr)) break;
    }
    std::u16string text;
    if (!query(h, WINHTTP_QUERY_STATUS_CODE, nullptr, nullptr, text)) std::abort();
    // A final answer's code is the three digits of its status line.
    const int code = locked([&] { return r->statusCode; });
    if (code < 200 || code > 999 || detail::toUTF8(text.data(), text.size()) != std::to_string(code)) std::abort();
    query(h, WINHTTP_QUERY_STATUS_TEXT, nullptr, nullptr, text);
    query(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, nullptr, text);
    for (const char16_t* name : {u"Content-Length", u"Content-Type", u"Location", u"WWW-Authenticate"})
      query(h, WINHTTP_QUERY_CUSTOM, name, nullptr, text);
    // Under decoding, the coding of the body curl decoded is not reported.
    for (uint32_t index = 0; query(h, WINHTTP_QUERY_CUSTOM, u"Content-Encoding", &index, text);)
      if ((which & kDecode) && !detail::equalsNoCase(detail::toUTF8(text.data(), text.size()), "identity"))
        std::abort();
    // Every field is found by its name, as often as it came: the first,
    // the last and none past it, for a few names (a full walk costs the
    // square of the fields).
    const detail::Fields fields = locked([&] { return r->responseFields; });
    std::vector<std::string> checked;
    for (const auto& [name, value] : fields) {
      if (!plainName(name) || checked.size() == 8) continue;
      bool seen = false;
      for (const auto& n : checked) seen = seen || detail::equalsNoCase(n, name);
      if (seen) continue;
      checked.push_back(name);
      uint32_t expected = 0;
      for (const auto& f : fields) expected += detail::equalsNoCase(f.first, name);
      const std::u16string wide = detail::fromUTF8(name);
      for (uint32_t at : {0u, expected - 1, expected}) {
        uint32_t index = at;
        if (query(h, WINHTTP_QUERY_CUSTOM, wide.c_str(), &index, text) != (at < expected)) std::abort();
      }
    }
  }
  checkUTF16(detail::fromUTF8(input));

  WinHttpCloseHandle(h);
  // The transport thread lets go of the request (its notifications, its
  // drop) within this input, so what it frees is not taken for a leak.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (unsigned i = 0; locked([&] { return r.use_count(); }) > 1; ++i) {
    if (i % 64 == 0) Transport::get().wake();
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "winhttp_answers: the transport thread still holds the closed request after 60 s\n");
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  auto seed = [&](const char* name, unsigned selector, const std::string& s) {
    strxfuzz::putSeed(put, name, selector, s.data(), s.size());
  };
  seed("ours-200", 0,
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Type: text/plain\r\n"
       "Content-Length: 11\r\nETag: \"a1\"\r\n\r\nhello world");
  seed("ours-207-multistatus", 8 | 16,
       "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml; charset=\"utf-8\"\r\nContent-Length: 310\r\n\r\n"
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\"><D:response>"
       "<D:href>/dav/x/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
       "<D:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</D:getlastmodified></D:prop>"
       "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>\n");
  seed("ours-chunked-gzip", kDecode | 8,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\n"
       "Vary: Accept-Encoding\r\n\r\n"
       "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05\x00\x00\x00");
  seed("ours-gzip-undecoded", 0, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\n\x1f\x8b\x08");
  seed("ours-identity-decoded", kDecode,
       "HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Length: 2\r\n\r\nok");
  seed("ours-302-location", 0,
       "HTTP/1.1 302 Found\r\nLocation: https://dav.example/store/folder/?a=1&b=%C3%A9\r\nContent-Length: 0\r\n\r\n");
  seed("ours-301-relative", 0, "HTTP/1.1 301 Moved Permanently\nLocation: /elsewhere\nConnection: close\n\n");
  seed("ours-100-continue", kUploadOpen,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
  seed("ours-417-expect", kUploadOpen, "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n");
  seed("ours-401-digest", kDigest,
       "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"dav\", nonce=\"abc\", qop=\"auth\"\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  seed("ours-404-long-values", kSmallReads,
       "HTTP/1.1 404 Not Found\r\nX-Request-Id: " + std::string(3000, 'r') +
           "\r\nContent-Type: text/html\r\n"
           "Set-Cookie: a=" +
           std::string(1500, 'c') + "\r\nSet-Cookie: b=2\r\n\r\n<html>not here</html>");
  // A block over the 64 KiB limit: one long field fed again 80 times.
  seed("ours-431-over-limit", 0,
       "HTTP/1.1 431 Request Header Fields Too Large\r\nX-Pad: " + std::string(1000, 'p') + "\r\n\xff\x05\n\r\n");
  seed("ours-non-ascii-values", 0,
       "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"\xc3\xa9t\xc3\xa9.txt\"\r\n"
       "X-Name: \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\x89\r\nX-Bad: \xc3\x28 \xed\xa0\x80 \xf4\x90\x80\x80 \xc0\xaf\r\n"
       "Content-Length: 0\r\n\r\n");
  seed("ours-http2", 0, "HTTP/2 200 \r\ncontent-type: application/json\r\ncontent-length: 2\r\n\r\n{}");
  seed("ours-trailers", kTrailers | 8,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\nbody-bytesX-Sum: 12\r\n\r\n");
  seed("ours-folded", 0, "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 120\r\nX-Folded: a\r\n  b\r\n\r\n");
}
