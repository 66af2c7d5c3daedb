#include "strx/FlushVolumeOp.h"

#include "basq/Files.h"
#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "basq/URI.h"
#include "strx/ErrorConversions.h"

namespace strx {

namespace {
// 10 MiB, the free-space floor below which a failed flush is taken as a full volume;
// 4390 is the system error of a volume that cannot be flushed.
constexpr int64_t kMinFreeSpace = 10 * 1024 * 1024;
constexpr int64_t kFlushNotSupported = 4390;
}  // namespace

CFlushVolumeOp::CFlushVolumeOp(const basq::TPathImpl<basq::CWindowsPathTraits>& volumeRoot)
    : basq::CThread(basq::String("strx.flushVolumeOp")), m_volumeRoot(volumeRoot) {}

CFlushVolumeOp::~CFlushVolumeOp() {
  try {
    stop(true);
  } catch (...) {
    basq::onExceptionInDestructorIgnored("strx::CFlushVolumeOp");
  }
}

void CFlushVolumeOp::runImpl() {
  const basq::String root = m_volumeRoot.toString();
  try {
    try {
      basq::flushVolume(m_volumeRoot);
    } catch (const basq::CError& e) {
      if (basq::couldBePermissionDeniedError(e)) {
        basq::logWarning(e, "Cannot flush volume because of missing access rights (volume: '" + root + "').");
      } else if ((e.getDomain() == u"sys" && e.getCode() == kFlushNotSupported) || basq::couldBeUnsupportedError(e)) {
        basq::logWarning(e, "Cannot flush volume because apparently flushing is not supported for it (volume: '" +
                                root + "').");
      } else {
        tryThrowBetterLocalStorageError(e, basq::CFileSystem::getDefault().get(), basq::CURI(m_volumeRoot, false),
                                        kMinFreeSpace);
        throw;
      }
    }
  } catch (const std::exception& e) {
    basq::logError(e, "Error in CFlushVolumeOp::runImpl (volumeRoot: " + root + ")", basq::String());
    throw;
  }
}

// The thread records the body's error before this runs, so a waiter who
// sees the signal also sees the outcome.
void CFlushVolumeOp::onRunFinished() { m_done.set(); }

void CFlushVolumeOp::throwThreadError() const {
  if (basq::PC<basq::CError> error = getError()) error->throwClone();
}

bool CFlushVolumeOp::waitFinished(int timeoutMillis) {
  if (!m_done.wait(timeoutMillis)) return false;
  throwThreadError();
  return true;
}

basq::P<basq::IBase> CFlushVolumeOp::getResult() {
  throwThreadError();
  return nullptr;
}

}  // namespace strx
