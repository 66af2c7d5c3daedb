#pragma once
// The facade's operations that run tools of the API program itself:
// volume scans and repairs through PowerShell, the boot-time check entry,
// BitLocker unlocks and the PowerShell window. Each runs in the facade's
// operation frame.

#include <memory>
#include <optional>
#include <string>

#include "basq/Process.h"
#include "lampwick/Api.h"
#include "lampwick/EventUtil.h"
#include "lampwick/PowerShellRunner.h"
#include "lampwick/RequestRecords.h"

namespace LampwickLib::Api {

using ProgressSequence = std::unique_ptr<Lampwick::Handlers::Util::IProgressSequence>;

// Administrator operations (forwarded with "true" or "false").
void ChangeScheduledBootScanForVolume(Api& api, const std::string& volumeId, bool enabled);
bool IsBootScanScheduledForVolume(Api& api, const std::string& volumeId);
// Administrator operations (forwarded with an empty body). token and the
// reader's token both stop the command.
ProgressSequence ScanStorageVolumeForErrorsAsync(Api& api, const std::string& volumeId,
                                                 Lampwick::CancellationToken token);
ProgressSequence RepairStorageVolumeErrorsAsync(Api& api, const std::string& volumeId,
                                                Lampwick::CancellationToken token);
// The events of a PowerShell run as task progress records: one per
// progress event, then the finished record with the run's result.
ProgressSequence PowerShellEventsToTaskProgress(std::unique_ptr<Util::PowerShellEventStream> events);

// The system's unlock dialog, then bitLockerVolumeNotUnlocked when the
// volume is still locked.
void UnlockVolumeWithSystemUi(Api& api, const std::string& rootPath);
// An administrator operation (forwarded with the request); internalError
// with the first attempt's error text when neither attempt unlocks.
void UnlockVolumeWithPassword(Api& api, const Model::BitLockerUnlockWithPasswordRequest& request);

// An interactive PowerShell in the folder, or in the user's profile folder
// when none is given; the caller releases the process.
basq::P<basq::CProcess> OpenPowerShell(Api& api, const std::optional<std::string>& workingFolder);

}  // namespace LampwickLib::Api
