#include "strx/VolumeShadowCopy.h"

#include "basq/Log.h"
#include "strx/AbortCheckers.h"
#include "strx/EngineErrors.h"

namespace strx {

using basq::P;
using basq::String;

CVolumeShadowCopy::CVolumeShadowCopy(const basq::TArray<String>& volumeRoots, bool persistent,
                                     const basq::TArray<InputVolume>& inputVolumes, bool ignoreUnsnapshottableVolumes,
                                     int createTimeoutMillis, int createTimeoutAfterStopMillis, int slotTimeoutMillis,
                                     bool destroyDetachedOnRelease, IVolumeSnapshotFactory* snapshotFactory,
                                     CVolumeShadowCopySlotManager* slotManager)
    : basq::CThread(u"strx.volumeShadowCopy"),
      m_snapshotFactory(snapshotFactory),
      m_slotManager(slotManager),
      m_volumeRoots(volumeRoots),
      m_inputVolumes(inputVolumes),
      m_ignoreUnsnapshottableVolumes(ignoreUnsnapshottableVolumes),
      m_persistentRequested(persistent),
      m_createTimeoutMillis(createTimeoutMillis),
      m_createTimeoutAfterStopMillis(createTimeoutAfterStopMillis),
      m_slotTimeoutMillis(slotTimeoutMillis),
      m_destroyDetachedOnRelease(destroyDetachedOnRelease),
      m_createFinishedSignal(new basq::CSignal()),
      m_abortCreateSignal(new basq::CSignal()),
      m_destroySignal(new basq::CSignal()),
      m_destroyFinishedSignal(new basq::CSignal()),
      m_stopSignal(new basq::CSignal()) {
  // A counted start: the running thread keeps the object alive. The
  // temporary reference goes without deleting, the thread's stays.
  addRef();
  start();
  m_constructing = false;
  basq::CThread::release();
}

bool CVolumeShadowCopy::waitCreateFinished(int timeoutMillis) { return m_createFinishedSignal->wait(timeoutMillis); }

bool CVolumeShadowCopy::wasCreateSuccessful() const {
  basq::CMutexLock lock(m_mutex);
  return bool(m_pathMapper);
}

void CVolumeShadowCopy::throwThreadError() const {
  if (basq::PC<basq::CError> error = getError()) error->throwClone();
  throw basq::CError(u"Internal error: the volume shadow copy thread ended without a set and without an error");
}

String CVolumeShadowCopy::getSetID() const {
  basq::CMutexLock lock(m_mutex);
  return m_setID;
}

bool CVolumeShadowCopy::isPersistent() const {
  basq::CMutexLock lock(m_mutex);
  return m_persistent;
}

P<CShadowPathMapper> CVolumeShadowCopy::getPathMapper() const {
  basq::CMutexLock lock(m_mutex);
  return m_pathMapper;
}

P<CShadowVolumeIDMapper> CVolumeShadowCopy::getVolumeIDMapper() const {
  basq::CMutexLock lock(m_mutex);
  return m_volumeIDMapper;
}

void CVolumeShadowCopy::signalAbortCreate() { m_abortCreateSignal->set(); }
void CVolumeShadowCopy::signalDestroy() { m_destroySignal->set(); }
bool CVolumeShadowCopy::waitDestroyFinished(int timeoutMillis) { return m_destroyFinishedSignal->wait(timeoutMillis); }

void CVolumeShadowCopy::destroyDetached() {
  m_destroySignal->set();
  detach();
}

void CVolumeShadowCopy::signalStop() {
  basq::CThread::signalStop();
  m_stopSignal->set();
  m_destroySignal->set();
  m_abortCreateSignal->set();
}

void CVolumeShadowCopy::addRef() const {
  if (!m_constructing) m_owned = true;
  basq::CThread::addRef();
}

void CVolumeShadowCopy::release() const {
  // The running thread holds one reference: when only that one stays, the
  // owners have gone.
  if (!m_constructing && getRefCount() == 2 && isAlive()) onOwnersGone();
  basq::CThread::release();
}

void CVolumeShadowCopy::onOwnersGone() const {
  auto* self = const_cast<CVolumeShadowCopy*>(this);
  if (m_destroyDetachedOnRelease.exchange(false)) {
    basq::logInfo(u"Volume Shadow Copy: destroying detached");
    m_destroySignal->set();
    self->detach();
    return;
  }
  self->signalStop();
  self->join(false);
}

void CVolumeShadowCopy::deleteThis() const {
  basq::logInfo(u"Volume Shadow Copy: deleting object");
  basq::CThread::deleteThis();
}

void CVolumeShadowCopy::runImpl() {
  basq::logInfo(u"Volume Shadow Copy: getting slot...");
  CAbortCheckerWithSignalsAndTimeouts slotChecker(m_abortCreateSignal, m_slotTimeoutMillis, nullptr, -1);
  // Held until the thread ends: a set occupies its slot for its whole life.
  P<IVolumeShadowCopySlot> slot = m_slotManager->tryCreateSlot(slotChecker);
  if (!slot) {
    basq::logWarning(u"Volume Shadow Copy: cannot get slot - timeout or aborted.");
    throw CVolumeShadowCopyCreationAbortedError();
  }
  basq::logInfo(u"Volume Shadow Copy: got slot.");
  basq::logInfo(u"Volume Shadow Copy: creating snapshot object...");
  P<IAbortChecker> creationChecker(
      new CAbortCheckerWithSignalsAndTimeouts(nullptr, m_createTimeoutMillis, m_stopSignal,
                                              m_createTimeoutAfterStopMillis));
  try {
    m_snapshot = m_snapshotFactory->createSnapshot(creationChecker, m_persistentRequested);
    try {
      createAndPublish();
    } catch (const std::exception& e) {
      basq::logError(e, u"Exception during shadow copy snapshot creation. Destroying snapshot again.");
      cleanup();
      throw;
    }
    creationChecker = nullptr;
  } catch (const CVolumeSnapshotError& e) {
    basq::logError(e, u"Error trying to create system snapshot. Letting through.");
    throw;
  }
  m_destroySignal->wait(-1);
  cleanup();
}

ShadowDeviceVerdict judgeShadowDevice(const String& shadowDevice, const String& originalDevice, bool optional) {
  if (shadowDevice.isEmpty()) return optional ? ShadowDeviceVerdict::leaveOut : ShadowDeviceVerdict::implausible;
  // A "shadow" that is the volume itself would read the live data.
  if (shadowDevice.toLower() == originalDevice.toLower()) return ShadowDeviceVerdict::implausible;
  return ShadowDeviceVerdict::map;
}

void CVolumeShadowCopy::notSnapshottable(const String& what) const {
  const String message = u"Unable to add volume '" + what + u"' to shadow copy. It is not snapshottable.";
  if (!m_ignoreUnsnapshottableVolumes) {
    basq::logError(u"Volume Shadow Copy: " + message);
    throw basq::CError(message);
  }
  basq::logInfo(u"Volume Shadow Copy: Ignoring volume '" + what + u"' for shadow copy. It is not snapshottable.");
}

void CVolumeShadowCopy::addVolumes(AddedVolumes& added, basq::TArray<String>& refused) {
  basq::logInfo(u"Volume Shadow Copy: adding volumes by roots...");
  for (const String& root : m_volumeRoots) {
    basq::logInfo(u"Volume Shadow Copy: adding '" + root + u"'.");
    CWindowsPath path(root);
    if (basq::CWindowsPathTraits::pathNeedsToBeNormalizedToBeValid(root)) path = path.toNormalized();
    basq::CVolumeID id;
    if (m_snapshot->addVolumeByRoot(path, false, &id)) {
      added.add({id, path});
    } else {
      refused.add(root);
      notSnapshottable(root);
    }
  }

  basq::logInfo(u"Volume Shadow Copy: adding volumes by IDs...");
  for (const InputVolume& input : m_inputVolumes) {
    if (input.volumeID.getKind() != basq::CVolumeID::kindWindowsVolumeName)
      throw basq::CError(
          u"Error: tried to create shadow copy of volume with an ID that is not a windows volume name: " +
          input.volumeID.toString());
    basq::logInfo(u"Volume Shadow Copy: adding '" + input.volumeID.toString() + u"', optional=" +
                  (input.optional ? u"true" : u"false") + u".");
    if (m_snapshot->addVolume(input.volumeID, input.optional)) added.add({input.volumeID, CWindowsPath()});
    else notSnapshottable(input.volumeID.toString());
  }
}

void CVolumeShadowCopy::publishMaps(const AddedVolumes& added, const basq::TArray<String>& refused) {
  basq::logInfo(u"Volume Shadow Copy: constructing volume map...");
  basq::CMutexLock lock(m_mutex);
  m_persistent = m_snapshot ? m_snapshot->isPersistent() : false;
  m_setID = m_snapshot ? m_snapshot->getSetID() : String();
  P<CShadowVolumeIDMapper> volumeIDMapper(new CShadowVolumeIDMapper());
  basq::TMap<String, String> rootMap;
  for (const auto& [id, root] : added) {
    const String shadowDevice = m_snapshot->getShadowDevicePath(id);
    const String originalDevice = basq::COnDemandVolumeInfo::fromID(id)->getDevicePath();
    bool optional = false;
    for (const InputVolume& input : m_inputVolumes)
      if (input.volumeID == id && input.optional) optional = true;
    switch (judgeShadowDevice(shadowDevice, originalDevice, optional)) {
      case ShadowDeviceVerdict::leaveOut:
        basq::logWarning(u"Optional volume '" + id.toString() + u"' has been skipped for shadow copy.");
        continue;
      case ShadowDeviceVerdict::implausible: {
        const String message =
            u"Internal error in volume shadow copy. Shadow volume device path is implausible (volumeID: '" +
            id.toString() + u"', original device path: '" + originalDevice + u"', shadowDevicePath: '" +
            shadowDevice + u"').";
        basq::logError(message);
        throw basq::CError(message);
      }
      case ShadowDeviceVerdict::map: break;
    }
    basq::logInfo(u"Volume Shadow Copy mapping: '" + id.toString() + u"' -> '" + shadowDevice + u"'");
    volumeIDMapper->addMapping(id, shadowDevice);
    if (root.isEmpty()) continue;
    const CWindowsPath shadowRoot = m_snapshot->getShadowRoot(root);
    if (shadowRoot.isEmpty() || shadowRoot.toString() == root.toString()) {
      const String message = u"Internal error in volume shadow copy. Shadow root is implausible (volumeRoot: '" +
                             root.toString() + u"', shadowRoot: '" + shadowRoot.toString() + u"').";
      basq::logError(message);
      throw basq::CError(message);
    }
    rootMap.set(root.toString(), shadowRoot.toString());
    basq::logInfo(u"Volume Shadow Copy root mapping: '" + root.toString() + u"' -> '" + shadowRoot.toString() +
                  u"'");
  }
  // Paths below a root left out are read from the live volume.
  for (const String& root : refused) rootMap.set(root, root);
  m_pathMapper = new CShadowPathMapper(rootMap);
  m_volumeIDMapper = volumeIDMapper;
}

void CVolumeShadowCopy::createAndPublish() {
  AddedVolumes added;
  basq::TArray<String> refused;
  addVolumes(added, refused);

  if (!added.isEmpty()) {
    basq::logInfo(u"Volume Shadow Copy: making snapshot...");
    P<IAbortChecker> makeChecker(new CAbortCheckerWithSignalsAndTimeouts(m_abortCreateSignal, -1, nullptr, -1));
    m_snapshot->make(makeChecker);
  } else {
    basq::logInfo(u"Volume Shadow Copy: no volumes to snapshot. Skipping snapshot.");
    m_snapshot = nullptr;
  }

  publishMaps(added, refused);
  basq::logInfo(u"Volume Shadow Copy: creation done");
  m_createFinishedSignal->set();
}

void CVolumeShadowCopy::cleanup() {
  try {
    basq::logInfo(u"Volume Shadow Copy: beginning cleaup");
    {
      basq::CMutexLock lock(m_mutex);
      m_pathMapper = nullptr;
      m_volumeIDMapper = nullptr;
      m_persistent = false;
      m_setID = String();
    }
    // The last reference ends the snapshot set.
    m_snapshot = nullptr;
    basq::logInfo(u"Volume Shadow Copy: snapshot deleted");
    m_destroyFinishedSignal->set();
  } catch (const std::exception& e) {
    basq::logError(e, u"Exception during destruction of shadow copy.");
    throw;
  }
}

void CVolumeShadowCopy::onRunFinished() {
  try {
    basq::logInfo(u"Volume Shadow Copy: thread has finished");
  } catch (...) {
  }
  m_destroyFinishedSignal->set();
  m_createFinishedSignal->set();
  // The thread's own reference is the last before the constructor's caller
  // has taken one: give the caller a moment, so that a quick failure does
  // not free the object under it.
  for (int i = 0; i < 2000 && !m_owned; ++i) basq::CThread::sleep(1);
}

}  // namespace strx
