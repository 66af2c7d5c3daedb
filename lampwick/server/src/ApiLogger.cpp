/*
 * Writes log lines whole to standard error or passes them to a replaceable target, and masks keys
 * in URLs.
 */
#include "lampwick/ApiLogger.h"

#include <unistd.h>

#include "basq/Mutex.h"

namespace Lampwick {

namespace {
basq::CMutex& stderrMutex() {
  static basq::CMutex m;
  return m;
}
}  // namespace

void WriteStderrLine(const std::string& line) {
  const std::string text = line + "\n";
  basq::CMutexLock lock(stderrMutex());
  for (size_t done = 0; done < text.size();) {
    // A write may take only part of the text; the rest follows under the same lock.
    const ssize_t n = ::write(2, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void ConsoleApiLogger::Log(LogLevel, const std::string& message) { WriteStderrLine(message); }

void ProxyApiLogger::Log(LogLevel level, const std::string& message) {
  // The loaded copy keeps the target alive through the call, even if SetTarget replaces it
  // meanwhile.
  if (auto target = std::atomic_load(&m_target)) target->Log(level, message);
}

std::string MaskServerKeyInUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t pathStart = url.find('/', scheme + 3);
  if (pathStart == std::string::npos) return url;
  const size_t keyEnd = url.find_first_of("/?#", pathStart + 1);
  const size_t end = keyEnd == std::string::npos ? url.size() : keyEnd;
  if (end == pathStart + 1) return url;
  return url.substr(0, pathStart + 1) + "***" + url.substr(end);
}

}  // namespace Lampwick
