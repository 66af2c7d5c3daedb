/*
 * Takes a download piece by piece and splits it by file position between the caller's buffer and
 * the data cache. CRequestMaker calls beginAttempt before each attempt and asks for the range from
 * the receive position on; write then cuts the data at the receive limit, and receive checks the
 * response before it stores anything. The receive position outlives attempts and reinit, so a
 * retry carries on where the last one stopped.
 */
#include "skyvault/Receiver.h"

#include <algorithm>
#include <cstring>

#include "basq/Log.h"
#include "netloom/HTTPContentRange.h"
#include "skyvault/RequestMaker.h"

namespace skyvault {

using basq::CError;
using basq::CProps;
using basq::String;
using Headers = basq::TMap<basq::String, basq::String>;

namespace {
String header(const Headers& headers, const char* name) {
  const String* v = headers.find(String(name));
  return v ? *v : String();
}
}  // namespace

CReceiver::CReceiver(int64_t startPosition, void* buffer, int64_t bufferSize, basq::CDataCache* cache,
                     const basq::CURI& uri)
    : m_buffer(static_cast<unsigned char*>(buffer)),
      m_bufferSpace(bufferSize),
      m_bufferPos(startPosition),
      m_cache(cache),
      m_uri(uri),
      m_receivePos(startPosition) {}

// Gives the receiver a new buffer while the download goes on. The new position may lie ahead of
// the received bytes, and the gap then goes to the cache; it may not lie behind them, because
// those bytes have already passed.
void CReceiver::reinit(int64_t newPosition, void* buffer, int32_t size) {
  if (newPosition < m_receivePos)
    throw CError("INTERNAL ERROR: skyvault::CReceiver reinitialized with backward position", String(), -1,
                 CProps{{"newBufferPos", basq::toString(newPosition)}, {"currReceivePos", basq::toString(m_receivePos)}});
  m_bufferPos = newPosition;
  m_buffer = static_cast<unsigned char*>(buffer);
  m_bufferSpace = size;
  m_bytesInBuffer = 0;
  m_cacheBytesAfterBuffer = 0;
  m_cacheBytesBeforeBuffer = 0;
}

void CReceiver::beginAttempt() {
  m_responseVerified = false;
  // The limit error stays, since the wanted bytes are complete and another write must stop at
  // once. Other errors are dropped so that the retry can write.
  if (m_storedError && !CReceiveLimitReached::is(*m_storedError)) m_storedError = nullptr;
}

void CReceiver::write(const void* data, int32_t size, int32_t responseCode, const Headers& responseHeaders) {
  if (m_storedError) m_storedError->throwClone();
  try {
    // At position 90 with the limit at 100, a piece of 30 bytes is cut to 10, and the limit error
    // follows once those are stored. A piece that ends exactly at the limit raises nothing.
    int32_t taken = size;
    if (m_receiveEnd >= 0 && m_receivePos + size > m_receiveEnd)
      taken = static_cast<int32_t>(std::max<int64_t>(0, m_receiveEnd - m_receivePos));
    receive(static_cast<const unsigned char*>(data), taken, responseCode, responseHeaders);
    if (taken < size) {
      m_storedError = new CReceiveLimitReached();
      m_storedError->throwClone();
    }
  } catch (const CReceiveLimitReached&) {
    throw;
  } catch (const CError& e) {
    if (!m_storedError) {
      m_storedError = e.clone();
      basq::logError(e, "Exception in skyvault::CReceiver::write. Storing error object and throwing data away.");
    }
    throw;
  }
}

void CReceiver::receive(const unsigned char* data, int64_t size, int32_t responseCode, const Headers& responseHeaders) {
  // An error page must not land among the file's bytes, so the status is checked on the first
  // piece of each attempt.
  if (!m_responseVerified) {
    if (responseCode < 200 || responseCode > 299) {
      CProps props;
      props.add("uri", m_uri.toString(true));
      props.add("serverMessage", netloom::CNetRequest::getServerErrorMessageFromResponseData(
                                     data, static_cast<int32_t>(size), responseHeaders));
      throw CError("The server returned an error (http " + basq::toString(responseCode) + ") to a download of " +
                       CRequestMaker::uriForLog(m_uri),
                   "http", responseCode, props);
    }
    verifyResponseOK(responseCode, responseHeaders);
    m_responseVerified = true;
  }
  // With 100 bytes received, a buffer that starts at 150 with room for 50, and 200 bytes arriving,
  // 50 go to the cache, 50 to the buffer and the last 100 to the cache, which leaves the position
  // at 300.
  if (m_receivePos < m_bufferPos) {
    const int64_t n = std::min(size, m_bufferPos - m_receivePos);
    if (!m_cache) throw CError("INTERNAL ERROR: skyvault::CReceiver has bytes outside its buffer but no cache");
    m_cache->cacheCopy(m_receivePos, data, n);
    m_receivePos += n;
    m_cacheBytesBeforeBuffer += n;
    data += n;
    size -= n;
  }
  if (size > 0 && m_bufferSpace > 0) {
    const int64_t n = std::min(size, m_bufferSpace);
    std::memcpy(m_buffer + m_bytesInBuffer, data, static_cast<size_t>(n));
    m_bufferSpace -= n;
    m_bytesInBuffer += n;
    m_receivePos += n;
    data += n;
    size -= n;
  }
  if (size > 0) {
    // Without a cache, the response or the receive limit must end no later than the buffer does.
    if (!m_cache) throw CError("INTERNAL ERROR: skyvault::CReceiver has bytes outside its buffer but no cache");
    m_cache->cacheCopy(m_receivePos, data, size);
    m_receivePos += size;
    m_cacheBytesAfterBuffer += size;
  }
}

void CReceiver::verifyResponseOK(int32_t responseCode, const Headers& responseHeaders) {
  const String rangeText = header(responseHeaders, "content-range");
  int64_t start = 0;
  basq::P<netloom::CHTTPContentRange> range;
  if (!rangeText.isEmpty()) {
    try {
      range = netloom::CHTTPContentRange::parse(rangeText);
      start = range->getFirst();
    } catch (const CError&) {
      start = -1;
    }
  } else {
    // Without a Content-Range, a 206 is taken to start where it was asked to, and any other
    // success to be the whole file from 0.
    start = responseCode == 206 ? m_receivePos : 0;
  }
  if (start == m_receivePos) return;
  const String uri = m_uri.toString(true);
  if (start == 0) {
    const String lengthText = header(responseHeaders, "content-length");
    int64_t total = range ? range->getEntireContentSize() : -1;
    if (total == -1) {
      try {
        total = lengthText.isEmpty() ? -1 : basq::parseInt64(lengthText, false);
      } catch (const CError&) {
        total = -1;
      }
    }
    // The server sent the file from its start. At position 500, a total of 400 or 500 means that
    // nothing is left to read, which is reported as http 416; a larger or unknown total means that
    // the range was not honoured.
    if (total != -1 && total <= m_receivePos)
      throw CError("Requested content range seems to be completely outside the file.", "http", 416,
                   CProps{{"uri", uri},
                          {"receivePos", basq::toString(m_receivePos)},
                          {"contentRange", rangeText},
                          {"contentLength", lengthText}});
    CError cause("Random read access is not supported for this file.", String(), -1,
                 CProps{{"uri", uri},
                        {"requestedStartPosition", basq::toString(m_receivePos)},
                        {"contentRange", rangeText},
                        {"responseCode", basq::toString(responseCode)}});
    throw basq::CFileSystemError(basq::CFileSystemError::notSupported, cause);
  }
  if (start == -1) {
    CError cause("Server has responded with an invalid content range.", String(), -1,
                 CProps{{"uri", uri}, {"receivePos", basq::toString(m_receivePos)}, {"contentRange", rangeText}});
    throw basq::CFileSystemError(basq::CFileSystemError::unspecified, cause);
  }
  CError cause("Server has responded with a content range other than the requested one.", String(), -1,
               CProps{{"uri", uri}, {"receivePos", basq::toString(m_receivePos)}, {"start", basq::toString(start)}});
  throw basq::CFileSystemError(basq::CFileSystemError::unspecified, cause);
}

}  // namespace skyvault
