#include "lampwick/Api.h"

#include "hgwy/ApiCore.h"
#include "hgwy/StorageHosts.h"
#include "lampwick/ApiCoreLogger.h"

namespace LampwickLib::Api {

namespace {

bool IsPlanFileDirectlyIn(const basq::String& path, const basq::String& folder) {
  std::string p = path.toUTF8();
  std::string f = folder.toUTF8();
  while (!f.empty() && (f.back() == '\\' || f.back() == '/')) f.pop_back();
  if (p.size() <= f.size() + 1 || p.compare(0, f.size(), f) != 0 || (p[f.size()] != '\\' && p[f.size()] != '/'))
    return false;
  const std::string name = p.substr(f.size() + 1);
  if (name.find_first_of("\\/") != std::string::npos || name.size() < 4) return false;
  // "*.xml", matched as the plan folder's file system does: without case.
  std::string ext = name.substr(name.size() - 4);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".xml";
}

}  // namespace

class Api::PlanFolderListener : public basq::CBase, public basq::IFileSystemWatcherListener {
 public:
  PlanFolderListener(Api& api, basq::String folder) : m_api(api), m_folder(std::move(folder)) {}
  void onFileSystemChange(const basq::String& path, ChangeKind kind, const basq::CTime&) override {
    // Lost events may have hidden a plan file's change.
    if (kind == changeOverflow || IsPlanFileDirectlyIn(path, m_folder)) m_api.OnPlanFolderChanged();
  }

 private:
  Api& m_api;
  const basq::String m_folder;
};

Api::Api(const std::string& languageId, AccessRights accessRights, Model::UiGoTarget goTarget,
         std::shared_ptr<Lampwick::Main::IAdminHelperLauncher> adminHelperLauncher, bool internalService,
         const std::string& appFolderOverride, const std::optional<std::string>& logFileSuffix,
         const std::optional<std::string>& logFolderOverride, const std::string& ipcServerSuffix,
         const std::string& productVersion, bool inAppChannel, bool adminHelper)
    : m_accessRights(accessRights) {
  // Until the core's logger exists, a failure goes to standard error only.
  Lampwick::ConsoleApiLogger console;
  try {
    const auto bridgeGoTarget = EnumToCore<Ziza::UiGoTarget>(goTarget);
    m_core = std::make_shared<hgwy::ApiCore>();
    m_logger = std::make_shared<ApiCoreLogger>(m_core);
    m_core->init(basq::String(languageId), basq::String(appFolderOverride), bridgeGoTarget, internalService,
                 basq::String(logFileSuffix.value_or("")), basq::String(logFolderOverride.value_or("")),
                 basq::String(ipcServerSuffix), basq::String(productVersion), inAppChannel, adminHelper);
    StartPlanFolderWatcher();
    m_storageTypes = MakeStorageTypeTable(m_core->getBackupBaseFolderRelativeUrlForGenericStorage().toUTF8(),
                                          m_core->getBackupBaseFolderRelativeUrlForAppSpecificStorage().toUTF8(),
                                          hgwy::storageHostsOfConfiguration());
    if (accessRights == AccessRights::Admin)
      m_adminExecutor = std::make_unique<ApiCoreAdminExecutor>(*m_core, m_logger);
    else
      m_adminExecutor = std::make_unique<AdminHelperClient>(m_logger, std::move(adminHelperLauncher));
  } catch (...) {
    auto error = ApiException::LogAndMakeApiException(m_logger ? *m_logger : static_cast<Lampwick::IApiLogger&>(console),
                                                      "constructor", std::current_exception(),
                                                      ApiException::Context::Default);
    Dispose();
    throw error;
  }
}

Api::~Api() { Dispose(); }

basq::CMutex Api::s_planFolderMutex;

void Api::Dispose() {
  if (m_disposed) return;
  m_disposed = true;
  if (m_watcher) {
    {
      basq::CMutexLock lock(s_planFolderMutex);
      m_planFolderNotificationsEnabled = false;
    }
    m_watcher->stop();
    m_watcher = nullptr;
  }
  m_core.reset();
}

void Api::StartPlanFolderWatcher() {
  const basq::String folder(m_core->getBackupPlanDirectoryPath());
  m_watcher = new basq::CFileSystemWatcher(new PlanFolderListener(*this, folder), folder, false);
}

void Api::OnPlanFolderChanged() {
  Log(Lampwick::LogLevel::Info, "Backup Plan Directory Changed");
  basq::CMutexLock lock(s_planFolderMutex);
  if (m_planFolderNotificationsEnabled) m_core->backupPlanDirectoryChanged();
}

void Api::RequireAdminRights(const std::string& adminRequestBody) const {
  if (m_accessRights != AccessRights::Admin) throw ApiException::AdminAccessRequired(adminRequestBody);
}

void Api::RequireAdminRights(const std::function<std::string()>& makeAdminRequestBody) const {
  if (m_accessRights != AccessRights::Admin) throw ApiException::AdminAccessRequired(makeAdminRequestBody());
}

const Model::StorageTypeInfo& Api::GetStorageTypeInfo(Model::StorageTypeId id) const {
  const auto it = m_storageTypes.find(id);
  if (it == m_storageTypes.end()) throw ApiException::InvalidStorageType();
  return it->second;
}

std::shared_ptr<FileSystem::IApiFileSystem> Api::GetFileSystem(const std::string& handle) const {
  auto fileSystem = m_openFileSystems.Find(handle);
  if (!fileSystem) throw ApiException::InvalidFileSystemHandle();
  return fileSystem;
}

std::shared_ptr<Backup::IApiBackup> Api::GetBackup(const std::string& handle) const {
  auto backup = m_openBackups.Find(handle);
  if (!backup) throw ApiException::InvalidBackupHandle();
  return backup;
}

void Api::RegisterPlanWithService(const Model::RegisterPlanWithServiceRequest& request) {
  Run("RegisterPlanWithService", [&] { m_adminExecutor->RegisterPlanWithService(request); });
}

void Api::DeregisterPlanFromService(const Model::DeregisterPlanFromServiceRequest& request) {
  Run("DeregisterPlanFromService", [&] { m_adminExecutor->DeregisterPlanFromService(request); });
}

void Api::AdminRegisterPlanWithService(const Model::Plan& plan, const std::string& storageUrl,
                                       const std::string& controlFolder) {
  Model::RegisterPlanWithServiceRequest request;
  request.Plan = plan;
  request.StorageUrl = storageUrl;
  request.ControlFolder = controlFolder;
  m_adminExecutor->RegisterPlanWithService(request);
}

void Api::AdminDeregisterPlanFromService(const std::string& planId, const std::string& controlFolder) {
  Model::DeregisterPlanFromServiceRequest request;
  request.PlanId = planId;
  request.ControlFolder = controlFolder;
  m_adminExecutor->DeregisterPlanFromService(request);
}

}  // namespace LampwickLib::Api
