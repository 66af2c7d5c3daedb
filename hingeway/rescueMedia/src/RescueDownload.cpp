// Component downloads: a head request for the entity tag and length, then
// the body streamed into the download folder, resumed with a range request
// when the file and its ".props" file show the same download.

#include <charconv>

#include "basq/Error.h"
#include "basq/FileStream.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/StagedFileUpdate.h"
#include "hgwy/RescueMediaCreator.h"
#include "netloom/HTTPContentRange.h"
#include "netloom/NetHeaders.h"

namespace hgwy {

using namespace RescueMediaBuilderLibrary;

namespace {

// -1 when missing or not a number.
int64_t parseLength(const basq::String& text) {
  const std::string s = text.trim().toUTF8();
  int64_t v = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && v >= 0 && !s.empty() ? v : -1;
}

basq::String header(const basq::TMap<basq::String, basq::String>& headers, const char* name) {
  const basq::String* value = headers.find(basq::String(name));
  return value ? *value : basq::String();
}

// The properties name a download, its tag and length: a few KiB. A
// larger file is not read (the download starts over).
constexpr int64_t kMaxPropertiesBytes = 1 << 20;

std::string readWholeFile(const RescueMediaCreator::WindowsPath& path) {
  basq::CWindowsFileInStream in(path);
  if (in.getLength() > kMaxPropertiesBytes)
    throw basq::CFileCorruptedError("The download's properties file holds " + basq::toString(in.getLength()) +
                                        " bytes, more than its writer writes: " + path.toString(),
                                    basq::CProps{{"path", path.toString()}});
  std::string bytes(static_cast<size_t>(in.getLength()), '\0');
  if (!bytes.empty()) in.read(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

int64_t fileSize(const RescueMediaCreator::WindowsPath& path) {
  return basq::CWindowsFileInStream(path).getLength();
}

}  // namespace

// ---- the sink, on the request thread

void RescueMediaCreator::CDownloadDataSink::begin(int32_t responseCode,
                                                  const basq::TMap<basq::String, basq::String>& headers) {
  m_begun = true;
  basq::P<basq::CError> failure;
  if (responseCode == 206) {
    const basq::String range = header(headers, "content-range");
    int64_t first = -1;
    try {
      first = netloom::CHTTPContentRange::parse(range)->getFirst();
    } catch (const basq::CError&) {
    }
    if (first != m_offset)
      failure = new basq::CError("The server answered the download with another part of the file (Content-Range: " +
                                 range + ", expected from " + basq::toString(m_offset) + ")");
    else
      m_stream->seek(m_offset);
  } else if (responseCode == 200) {
    // The whole file, whatever was asked for.
    m_stream->setLength(0);
    m_stream->seek(0);
  } else {
    failure = new basq::CError("The server answered the download with HTTP status " + basq::toString(responseCode));
  }
  basq::CMutexLock lock(m_mutex);
  m_failure = failure;
  const int64_t length = parseLength(header(headers, "content-length"));
  if (length >= 0) m_totalBytes = length;
}

void RescueMediaCreator::CDownloadDataSink::write(const void* data, int32_t size, int32_t responseCode,
                                                  const basq::TMap<basq::String, basq::String>& responseHeaders) {
  // The body of an error answer is the request's error, not file content.
  if (responseCode >= 300) return;
  if (!m_begun) begin(responseCode, responseHeaders);
  if (basq::P<basq::CError> failure = getFailure()) failure->throwClone();
  m_stream->write(data, size);
  basq::CMutexLock lock(m_mutex);
  m_receivedBytes += size;
}

void RescueMediaCreator::CDownloadDataSink::getCounts(int64_t& received, int64_t& total) {
  basq::CMutexLock lock(m_mutex);
  received = m_receivedBytes;
  total = m_totalBytes;
}

basq::P<basq::CError> RescueMediaCreator::CDownloadDataSink::getFailure() {
  basq::CMutexLock lock(m_mutex);
  return m_failure;
}

void RescueMediaCreator::CDownloadDataSink::close() {
  if (m_stream) m_stream->close();
}

// ---- the creator's side

RescueMediaCreator::WindowsPath RescueMediaCreator::propertiesFileOf(const WindowsPath& file) const {
  return file.getParent() << (file.getFileName() + ".props");
}

void RescueMediaCreator::beginDownload(const RescueControlCommand& command) {
  const basq::String component = command.text("componentName");
  const basq::String url = command.text("url");
  const basq::String filename = command.text("filename");
  const basq::String digest = command.text("sha256");
  const double factor = command.progressFactor(0);
  basq::logInfo("Beginning download head request (componentName: " + component + ", filename: " + filename +
                ", downloadUrl: " + url + ")");
  if (!isPlainComponentFileName(filename))
    throw basq::CError("Refused component file name \"" + filename + "\": it must be a plain file name");
  if (!digest.isEmpty() && !isSha256Hex(digest))
    throw basq::CError("The download of \"" + filename + "\" names no valid SHA-256 (\"" + digest + "\")");
  if (digest.isEmpty())
    m_expectedDigests.erase(filename);
  else
    m_expectedDigests[filename] = digest.toLower();
  m_componentName = component;
  basq::ensureFolderExists(m_downloadFolder);
  m_downloadUrl = url;
  m_downloadFile = m_downloadFolder << filename;
  beginStep(basq::String(), factor);
  setDownloadStatusText(0, -1);
  m_headRequest = new netloom::CNetRequest();
  m_headRequest->setURL(m_downloadUrl);
  m_headRequest->setHTTPMethod("HEAD");
  m_headRequest->setDoneListener(m_requestDoneListener);
  enterState(StateDownloadHead);
  m_requestThread->addRequest(m_headRequest);
}

int64_t RescueMediaCreator::resumableSize(const basq::String& etag, int64_t length) {
  if (!basq::fileExists(m_downloadFile)) return 0;
  const int64_t size = fileSize(m_downloadFile);
  if (size <= 0) return 0;
  basq::logInfo("Download file already exists (size: " + basq::toString(size) + ")");
  const WindowsPath propsFile = propertiesFileOf(m_downloadFile);
  if (!basq::fileExists(propsFile)) {
    basq::logInfo("No properties file exists for this download. Re-downloading whole file.");
    return 0;
  }
  try {
    const DownloadProperties stored = parseDownloadProperties(readWholeFile(propsFile));
    if (stored.etag != etag || stored.url != m_downloadUrl || stored.length != length) {
      basq::logInfo("Properties do not match. Redownloading whole file.");
      return 0;
    }
    basq::logInfo("Properties match our download.");
  } catch (const std::exception& e) {
    basq::logWarning(e, "Error reading download properties file. Re-downloading whole file.");
    return 0;
  }
  // A file longer than the server's can be no part of it.
  if (length >= 0 && size > length) {
    basq::logWarning("Download file is longer than the server's file. Re-downloading whole file.");
    return 0;
  }
  return size;
}

void RescueMediaCreator::onHeadRequestDone(netloom::CNetRequest* request, const basq::CError* error) {
  if (error) {
    basq::logError(*error, "Error doing download head request. Aborting.");
    finishWithError(*error, false);
    return;
  }
  const auto& headers = request->getResponseHeaderMap();
  const basq::String etag = header(headers, "etag");
  const int64_t length = parseLength(header(headers, "content-length"));
  basq::logInfo("HEAD request finished (etag: " + etag + ", length: " + basq::toString(length) + ")");
  const int64_t existing = resumableSize(etag, length);
  if (existing == length) {
    basq::logInfo("File is already fully downloaded. Skipping to next step.");
    moveToNextCommand();
    return;
  }
  m_downloadRequest = new netloom::CNetRequest();
  m_downloadRequest->setURL(m_downloadUrl);
  m_downloadRequest->setDoneListener(m_requestDoneListener);
  basq::P<netloom::CNetHeaders> headersToSend(new netloom::CNetHeaders);
  basq::P<basq::IIOStream> stream;
  if (existing < 1) {
    basq::logInfo("Downloading from 0");
    stream = new basq::CFileStream(m_downloadFile, basq::IIOStream::accessReadWrite,
                                   basq::TFlags<basq::IIOStream::Flags>::fromInt(2 | 4));
    // The properties go first: a file that grows under them is theirs.
    basq::P<basq::CStagedFileUpdate> props(new basq::CStagedFileUpdate(propertiesFileOf(m_downloadFile), false));
    const std::string text = formatDownloadProperties(DownloadProperties{etag, length, m_downloadUrl});
    props->getOutStream()->write(text.data(), static_cast<int64_t>(text.size()));
    props->finish(true);
  } else {
    basq::logInfo("Resuming download from " + basq::toString(existing));
    stream = new basq::CFileStream(m_downloadFile, basq::IIOStream::accessReadWrite,
                                   basq::TFlags<basq::IIOStream::Flags>::fromInt(4));
    stream->seek(existing);
    headersToSend->add("Range", "bytes=" + basq::toString(existing) + "-");
  }
  m_downloadRequest->setCustomHTTPHeaders(headersToSend);
  m_downloadSink = new CDownloadDataSink(stream, existing < 1 ? 0 : existing);
  m_downloadRequest->setReceiveDataSink(m_downloadSink);
  enterState(StateDownloading);
  setDownloadStatusText(0, -1);
  m_requestThread->addRequest(m_downloadRequest);
}

void RescueMediaCreator::updateDownloadProgress() {
  int64_t received = 0, total = -1;
  m_downloadSink->getCounts(received, total);
  if (total > 0) setSubStatus(basq::String(), static_cast<double>(received) / static_cast<double>(total));
  setDownloadStatusText(received, total);
}

void RescueMediaCreator::setDownloadStatusText(int64_t receivedBytes, int64_t totalBytes) {
  basq::String text = translateWithGlobalService("Downloading component ($NAME$)...").replaced("$NAME$", m_componentName);
  if (receivedBytes > 0) {
    text += " " + basq::getHumanReadableFileSize(receivedBytes, 1, -1, 1024);
    if (totalBytes > 0) text += " / " + basq::getHumanReadableFileSize(totalBytes, 1, -1, 1024);
  }
  basq::CMutexLock lock(m_statusMutex);
  m_statusText = text;
}

void RescueMediaCreator::onDownloadDone(const basq::CError* error) {
  setSubStatus(basq::String(), 1);
  basq::P<CDownloadDataSink> sink = m_downloadSink;
  m_downloadSink = nullptr;
  basq::P<basq::CError> refused = sink ? sink->getFailure() : basq::P<basq::CError>();
  if (refused) error = refused;
  if (sink) sink->close();
  if (error) {
    basq::logError(*error, "Error downloading component. Aborting.");
    finishWithError(*error, false);
    return;
  }
  basq::logInfo("Download finished.");
  moveToNextCommand();
}

}  // namespace hgwy
