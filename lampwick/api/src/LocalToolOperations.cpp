#include "lampwick/LocalToolOperations.h"

#include "basq/SystemPaths.h"
#include "hgwy/ApiCore.h"
#include "lampwick/BitLockerUtil.h"
#include "lampwick/StatusRecords.h"
#include "lampwick/VolumeOperations.h"
#include "lampwick/VolumeUtil.h"

namespace LampwickLib::Api {

using Lampwick::CancellationToken;
using Lampwick::Handlers::Util::IProgressSequence;
using Util::PowerShellEventStream;

namespace {

constexpr int kCsidlProfile = 0x28;

class PowerShellProgressSequence : public IProgressSequence {
 public:
  explicit PowerShellProgressSequence(std::unique_ptr<PowerShellEventStream> events) : m_events(std::move(events)) {}
  ~PowerShellProgressSequence() override { Dispose(); }

  Step Next(const CancellationToken& token, std::chrono::milliseconds wait, std::string& json) override {
    if (m_done) return Step::End;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    Util::PowerShellEvent event;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const auto step = m_events->Next(token, std::max(left, std::chrono::milliseconds(0)), event);
      if (step == PowerShellEventStream::Step::Pending) return Step::Pending;
      if (step == PowerShellEventStream::Step::End) {
        json = Util::ModelUtil::ModelToJson(finalRecord());
        m_done = true;
        return Step::Item;
      }
      if (const auto* p = std::get_if<Util::PowerShellProgress>(&event)) {
        Model::TaskProgress record;
        record.Progress = p->Percent < 0 ? -1.0 : p->Percent / 100.0;
        record.Action = "";
        record.Finished = false;
        json = Util::ModelUtil::ModelToJson(record);
        return Step::Item;
      }
      if (const auto* c = std::get_if<Util::PowerShellCompleted>(&event)) m_completed = *c;
    }
  }

  void Dispose() override {
    if (m_events) m_events->Dispose();
  }

 private:
  Model::TaskProgress finalRecord() const {
    Model::TaskProgress record;
    record.Progress = 1.0;
    record.Action = "";
    record.Finished = true;
    if (m_completed && m_completed->Succeeded) {
      Model::TaskProgressResult ok;
      ok.Status = 200;
      ok.Reason = "OK";
      ok.BodyJson = "";
      record.Result = ok;
      return record;
    }
    std::vector<Model::LogEntry> log;
    if (m_completed)
      for (const auto& e : m_completed->ErrorList) {
        Model::LogEntry entry;
        entry.UnixTime = e.UnixTime;
        entry.Text = e.Message + " [" + e.ErrorId.value_or("") + "]";
        log.push_back(entry);
      }
    record.Result = Util::ModelUtil::MakeLongTaskErrorResult(ApiException(Model::ErrorCode::UnknownError, "Failed"), log);
    return record;
  }

  std::unique_ptr<PowerShellEventStream> m_events;
  std::optional<Util::PowerShellCompleted> m_completed;
  bool m_done = false;
};

ProgressSequence scanOrRepair(Api& api, const std::string& volumeId, CancellationToken token, bool repair) {
  api.RequireAdminRights(std::string());
  auto events = api.Run(repair ? "RepairWithEventsAsync" : "ScanStorageVolumeForErrorsAsync", [&] {
    const std::string root = api.Core().volumeIdToRootPath(volumeId);
    const std::string fileSystem = api.Core().getVolumeFileSystemFromRootPath(root);
    return repair ? Util::VolumeUtil::RepairWithEventsAsync(root, fileSystem, token)
                  : Util::VolumeUtil::ScanWithEventsAsync(root, fileSystem, token);
  });
  return PowerShellEventsToTaskProgress(std::move(events));
}

}  // namespace

ProgressSequence PowerShellEventsToTaskProgress(std::unique_ptr<PowerShellEventStream> events) {
  return std::make_unique<PowerShellProgressSequence>(std::move(events));
}

void ChangeScheduledBootScanForVolume(Api& api, const std::string& volumeId, bool enabled) {
  api.RequireAdminRights(enabled ? "true" : "false");
  api.Run("ChangeScheduledBootScan", [&] {
    Util::VolumeUtil::ModifyVolumeBootScanEntry(api.Core().volumeIdToRootPath(volumeId),
                                                enabled ? std::optional<std::string>("/p") : std::nullopt);
  });
}

bool IsBootScanScheduledForVolume(Api& api, const std::string& volumeId) {
  return api.Run("IsBootScanScheduledForVolume", [&] {
    return Util::VolumeUtil::IsBootScanScheduledForVolume(api.Core().volumeIdToRootPath(volumeId));
  });
}

ProgressSequence ScanStorageVolumeForErrorsAsync(Api& api, const std::string& volumeId, CancellationToken token) {
  return scanOrRepair(api, volumeId, std::move(token), false);
}

ProgressSequence RepairStorageVolumeErrorsAsync(Api& api, const std::string& volumeId, CancellationToken token) {
  return scanOrRepair(api, volumeId, std::move(token), true);
}

void UnlockVolumeWithSystemUi(Api& api, const std::string& rootPath) {
  api.Run("UnlockVolumeWithSystemUi", [&] { Util::BitLockerUtil::UnlockVolumeWithSystemUi(rootPath, *api.Logger()); });
  if (IsVolumeLockedWithBitLocker(api, rootPath)) throw ApiException::BitLockerVolumeNotUnlocked();
}

void UnlockVolumeWithPassword(Api& api, const Model::BitLockerUnlockWithPasswordRequest& request) {
  api.RequireAdminRights([&] { return Util::ModelUtil::ModelToJson(request); });
  api.Run("UnlockVolumeWithPassword", [&] {
    try {
      Util::BitLockerUtil::UnlockVolumeWithPasswordAsAdmin(request.RootPath.value_or(std::string()),
                                                           request.Password.value_or(std::string()), *api.Logger());
    } catch (const Util::BitLockerUnlockError& e) {
      throw ApiException::InternalError(e.what());
    }
  });
}

basq::P<basq::CProcess> OpenPowerShell(Api& api, const std::optional<std::string>& workingFolder) {
  return api.Run("OpenPowerShell", [&] {
    const basq::String folder = workingFolder && !workingFolder->empty()
                                    ? basq::String::fromUTF8(*workingFolder)
                                    : basq::CSystemPaths::getWindowsSpecialFolder(kCsidlProfile).toString();
    return basq::execAsync(basq::CExecCommand(u"powershell.exe", {u"-NoExit", u"-NoLogo"}), nullptr,
                           basq::kOwnProcessGroup, nullptr, nullptr, nullptr, nullptr, folder);
  });
}

}  // namespace LampwickLib::Api
