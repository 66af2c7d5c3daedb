#include "hgwy/RMBDismWrapper.h"

#include <dlfcn.h>

#include <algorithm>

#include "RMBFiles.h"
#include "basq/Thread.h"
#include "hgwy/RMBBatchRunner.h"
#include "hgwy/RMBCreator.h"
#include "win/FileApi.h"
#include "win/ServiceControl.h"

namespace RescueMediaBuilderLibrary {

namespace {
constexpr int32_t kInvalidState = static_cast<int32_t>(0x8007139Fu);
constexpr int32_t kAccessDenied = static_cast<int32_t>(0x80070005u);
constexpr int32_t kFail = static_cast<int32_t>(0x80004005u);
constexpr const char* kFile = "rescueMedia/src/rescueMedia/RMBDismWrapper";
}  // namespace

DismApi::~DismApi() {
  if (module) ::dlclose(module);
}

RMBDismWrapper::RMBDismWrapper(Creator* creator, IEventListener* listener) : m_creator(creator), m_listener(listener) {
  RescueBuildResult r = loadDismApi();
  if (r.failed) throwAsError(r, "DISM initialization");
}

RMBDismWrapper::~RMBDismWrapper() {
  if (m_dismApi && m_dismApi->DismShutdown) {
    RescueBuildResult r = makeRescueBuildResultFromHresult(m_dismApi->DismShutdown(), "DISM Shutdown", -1, nullptr);
    (void)r;
  }
}

RescueBuildResult RMBDismWrapper::loadDismApi() {
  const basq::String path = m_creator ? m_creator->getDismApiDllPath() : basq::String();
  m_dismApi = std::make_unique<DismApi>();
  m_dismApi->dllPath = path;
  const basq::String context = "Failed to load DISM Library function (DLL path: " + path + ")";
  const std::string host = win::hostPathOfWindowsPath(path.toUTF8());
  m_dismApi->module = host.empty() ? nullptr : ::dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m_dismApi->module) {
    // LoadLibrary's last error: the file is missing or is no library.
    const int32_t hr = static_cast<int32_t>(0x80070000u | (host.empty() || !files::isFile(path) ? 2u : 193u));
    return makeRescueBuildResultFromHresult(hr, context, __LINE__, kFile);
  }
  auto sym = [&](const char* name) { return ::dlsym(m_dismApi->module, name); };
  m_dismApi->DismInitialize = reinterpret_cast<win::DismInitializeFunction>(sym("DismInitialize"));
  m_dismApi->DismShutdown = reinterpret_cast<win::DismShutdownFunction>(sym("DismShutdown"));
  m_dismApi->DismCleanupMountpoints = reinterpret_cast<win::DismCleanupMountpointsFunction>(sym("DismCleanupMountpoints"));
  m_dismApi->DismMountImage = reinterpret_cast<win::DismMountImageFunction>(sym("DismMountImage"));
  m_dismApi->DismUnmountImage = reinterpret_cast<win::DismUnmountImageFunction>(sym("DismUnmountImage"));
  if (!m_dismApi->DismInitialize) return makeRescueBuildResultFromHresult(kFail, context, __LINE__, kFile);
  return makeRescueBuildResultFromHresult(m_dismApi->DismInitialize(win::DismLogErrorsWarningsInfo, nullptr, nullptr),
                                          "Intializing DISM", __LINE__, kFile);
}

void RMBDismWrapper::setStatus(const basq::String& text, std::pair<double, double> range) {
  m_statusText = text;
  m_progressRange = range;
}

RescueBuildResult RMBDismWrapper::mountImage(const basq::String& imageFile, const basq::String& mountFolder) {
  const basq::String context = "Mounting WIM Image (imgFile: " + imageFile + ", mountDir: " + mountFolder + ")";
  if (!m_dismApi->DismMountImage) return makeRescueBuildResultFromHresult(kInvalidState, context, __LINE__, kFile);
  int32_t hr = m_dismApi->DismMountImage(imageFile.c_str(), mountFolder.c_str(), 1, nullptr, win::DismImageIndex,
                                         win::DISM_MOUNT_READWRITE, nullptr, &dismProgressCallback, this);
  return makeRescueBuildResultFromHresult(hr, context, __LINE__, kFile);
}

RescueBuildResult RMBDismWrapper::unmountImage(const basq::String& mountFolder, bool commit) {
  if (!m_dismApi->DismUnmountImage)
    return makeRescueBuildResultFromHresult(kInvalidState, "Unmounting WIM Image", __LINE__, kFile);
  const uint32_t flags = commit ? win::DISM_COMMIT_IMAGE : win::DISM_DISCARD_IMAGE;
  int32_t hr = m_dismApi->DismUnmountImage(mountFolder.c_str(), flags, nullptr, &dismProgressCallback, this);
  // At most 6 retries: a scanner's hold on the image passes in that time, a real refusal does not.
  for (int retries = 0; hr == kAccessDenied; ++retries) {
    if (retries == 6) {
      logErrorText("Too many retries trying to unmount WIM image. Letting through.");
      break;
    }
    logWarningText("Got 0x80070005 while trying to unmount WIM image. Waiting a little and trying again.");
    // 5 s between the unmount's tries, for a scanner's hold on the image to pass.
    basq::CThread::sleep(5000);
    hr = m_dismApi->DismUnmountImage(mountFolder.c_str(), flags, nullptr, &dismProgressCallback, this);
  }
  return makeRescueBuildResultFromHresult(hr, "Unmounting WIM Image", __LINE__, kFile);
}

RescueBuildResult RMBDismWrapper::cleanupMountpoints() {
  if (!m_dismApi->DismCleanupMountpoints)
    return makeRescueBuildResultFromHresult(kInvalidState, "Cleaning up DISM", -1, nullptr);
  return makeRescueBuildResultFromHresult(m_dismApi->DismCleanupMountpoints(), "Cleaning up DISM", -1, nullptr);
}

void RMBDismWrapper::dismProgressCallback(uint32_t current, uint32_t total, void* user) {
  auto* self = static_cast<RMBDismWrapper*>(user);
  const auto [start, end] = self->m_progressRange;
  double value = -1;
  // A total of 0 gives no fraction: the event says "unknown" then.
  if (start != -1 && total != 0)
    value = std::clamp(start + (end - start) * (static_cast<double>(current) / total), start, end);
  sendEvent(self->m_listener.get(), new ProgressEvent(value, self->m_statusText));
}

}  // namespace RescueMediaBuilderLibrary
