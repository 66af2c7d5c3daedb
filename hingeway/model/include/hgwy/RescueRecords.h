#pragma once
// What the API program asks for when it has a rescue medium made, and what
// it learns about a burner's medium.

#include "hgwy/Enums.h"
#include "hgwy/Record.h"

namespace Ziza {

// targetUsbDrive is for the USB medium, targetBurnDeviceId (a BurnDevice's
// burnDeviceId) for the optical one; customDriverImportFolder is empty for
// none.
#define ZIZA_CREATE_RESCUE_SYSTEM_REQUEST_FIELDS(F)                         \
  F(get, RescueSystemMediaType, mediaType, MediaType)                       \
  F(get, RescueSystemArchitecture, architecture, Architecture)              \
  F(get, std::string, targetUsbDrive, TargetUsbDrive)                       \
  F(get, std::string, targetBurnDeviceId, TargetBurnDeviceId)               \
  F(get, RescueSystemDriverImport, driverImport, DriverImport)              \
  F(get, std::string, customDriverImportFolder, CustomDriverImportFolder)

class CreateRescueSystemRequest {
  ZIZA_RECORD(CreateRescueSystemRequest, ZIZA_CREATE_RESCUE_SYSTEM_REQUEST_FIELDS)
};

#define ZIZA_BURN_DEVICE_STATUS_FIELDS(F) F(get, BurnDeviceMediaStatus, mediaStatus, MediaStatus)

class BurnDeviceStatus {
  ZIZA_RECORD(BurnDeviceStatus, ZIZA_BURN_DEVICE_STATUS_FIELDS)
};

}  // namespace Ziza
