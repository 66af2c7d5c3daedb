#pragma once
// The kit's DISM API (dismapi.dll, loaded at run time by its entry points'
// names) as builder operations: mount, unmount, mount-point clean-up, with
// DISM's progress turned into progress events within a range. One wrapper
// per creation, used on the creator thread; making it initialises DISM
// (and throws when the library cannot be loaded), destroying it shuts DISM
// down and unloads the library.

#include <utility>

#include "basq/Base.h"
#include "hgwy/RMBConfiguration.h"
#include "win/DismApi.h"

namespace RescueMediaBuilderLibrary {

class Creator;

struct DismApi {
  basq::String dllPath;
  void* module = nullptr;
  win::DismInitializeFunction DismInitialize = nullptr;
  win::DismShutdownFunction DismShutdown = nullptr;
  win::DismCleanupMountpointsFunction DismCleanupMountpoints = nullptr;
  win::DismMountImageFunction DismMountImage = nullptr;
  win::DismUnmountImageFunction DismUnmountImage = nullptr;
  ~DismApi();
};

class RMBDismWrapper {
 public:
  RMBDismWrapper(Creator* creator, IEventListener* listener);
  ~RMBDismWrapper();
  RMBDismWrapper(const RMBDismWrapper&) = delete;
  RMBDismWrapper& operator=(const RMBDismWrapper&) = delete;

  // The text and range of the progress events of the operations that follow.
  void setStatus(const basq::String& text, std::pair<double, double> range);
  RescueBuildResult mountImage(const basq::String& imageFile, const basq::String& mountFolder);
  // Access denied is retried 6 times, 5 s apart.
  RescueBuildResult unmountImage(const basq::String& mountFolder, bool commit);
  RescueBuildResult cleanupMountpoints();

  static void dismProgressCallback(uint32_t current, uint32_t total, void* wrapper);

 private:
  RescueBuildResult loadDismApi();

  basq::String m_statusText;
  std::pair<double, double> m_progressRange{-1, -1};
  Creator* m_creator;
  basq::P<IEventListener> m_listener;
  std::unique_ptr<DismApi> m_dismApi;
};

}  // namespace RescueMediaBuilderLibrary
