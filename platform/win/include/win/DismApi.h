#pragma once
// The deployment kit's DISM API as the simulated kit's dismapi.dll offers
// it (our shared object, loaded at run time by its entry points' names).
// Paths are Windows paths (UTF-16); results are HRESULTs.
//
// A mount extracts image 1 of the WIM into the mount folder (wimlib) and
// records it in $WINSIM_ROOT/dism/mounts.ini; an unmount with
// DISM_COMMIT_IMAGE captures the folder back as the WIM's image 1, with
// DISM_DISCARD_IMAGE it drops the changes; either way the folder is
// emptied and the record removed. Calls are scripted and logged as
// win/ToolScript.h says (tool "dism", sections named after the entry
// points): result= or result.N= an HRESULT makes that call fail without
// doing anything.

#include <cstdint>

namespace win {

using DismSession = uint32_t;
constexpr int DismLogErrors = 0, DismLogErrorsWarnings = 1, DismLogErrorsWarningsInfo = 2;
constexpr int DismImageIndex = 0, DismImageName = 1;
constexpr uint32_t DISM_MOUNT_READWRITE = 0, DISM_MOUNT_READONLY = 1;
constexpr uint32_t DISM_COMMIT_IMAGE = 0, DISM_DISCARD_IMAGE = 1;

using DISM_PROGRESS_CALLBACK = void (*)(uint32_t current, uint32_t total, void* userData);

using DismInitializeFunction = int32_t (*)(int logLevel, const char16_t* logFilePath, const char16_t* scratchDirectory);
using DismShutdownFunction = int32_t (*)();
using DismCleanupMountpointsFunction = int32_t (*)();
using DismMountImageFunction = int32_t (*)(const char16_t* imageFilePath, const char16_t* mountPath,
                                           uint32_t imageIndex, const char16_t* imageName, int imageIdentifier,
                                           uint32_t flags, void* cancelEvent, DISM_PROGRESS_CALLBACK progress,
                                           void* userData);
using DismUnmountImageFunction = int32_t (*)(const char16_t* mountPath, uint32_t flags, void* cancelEvent,
                                             DISM_PROGRESS_CALLBACK progress, void* userData);

}  // namespace win
