#pragma once
// The API facade: the API program's one door into the bridge, one per
// process. It owns the bridge's API core, keeps the tables that outlive a
// request (storage types, open backups and file systems, user
// confirmations), watches the client plan folder for outside changes and
// decides whether administrator operations run here or in the elevated
// helper. Records cross to the bridge only as JSON text.
//
// Any thread, once constructed; Dispose after the server's work has ended.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "basq/FileSystemWatcher.h"
#include "basq/Mutex.h"
#include "lampwick/AdminExecutor.h"
#include "lampwick/ApiException.h"
#include "lampwick/ApiObjects.h"
#include "lampwick/HandleTable.h"
#include "lampwick/ModelEnums.h"
#include "lampwick/ModelUtil.h"
#include "lampwick/PlanRecords.h"
#include "lampwick/RequestRecords.h"
#include "lampwick/StorageTypeTable.h"
#include "lampwick/UserConfirmationRegistry.h"

namespace hgwy {
class ApiCore;
}

namespace LampwickLib::Api {

enum class AccessRights { Normal = 0, Admin = 1 };

class Api {
 public:
  // Creates and initialises the core; a failure is logged as
  // "Api.constructor failed: ..." and raised as its ApiException.
  Api(const std::string& languageId, AccessRights accessRights, Model::UiGoTarget goTarget,
      std::shared_ptr<Lampwick::Main::IAdminHelperLauncher> adminHelperLauncher, bool internalService,
      const std::string& appFolderOverride, const std::optional<std::string>& logFileSuffix,
      const std::optional<std::string>& logFolderOverride, const std::string& ipcServerSuffix,
      const std::string& productVersion, bool inAppChannel, bool adminHelper);
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // Stops the plan-folder watcher (a notification under way finishes first,
  // none reaches the core afterwards) and releases the core; a second call
  // does nothing.
  void Dispose();

  hgwy::ApiCore& Core() const { return *m_core; }
  // The facade's logger, over the core.
  const std::shared_ptr<Lampwick::IApiLogger>& Logger() const { return m_logger; }
  IAdminExecutor& AdminExecutor() const { return *m_adminExecutor; }
  AccessRights Rights() const { return m_accessRights; }
  Util::UserConfirmationRegistry& UserConfirmations() { return m_userConfirmations; }

  void Log(Lampwick::LogLevel level, const std::string& message) { m_logger->Log(level, message); }

  // adminAccessRequired, carrying the body the helper is to get, unless
  // this process has administrator rights. The producer runs only when the
  // error is raised.
  void RequireAdminRights(const std::string& adminRequestBody) const;
  void RequireAdminRights(const std::function<std::string()>& makeAdminRequestBody) const;

  // The operation frame: the body's failure is logged as "Api." + logName +
  // " failed: " + message and raised as its ApiException (an ApiException of
  // the body passes unchanged). An administrator check goes before it.
  template <class F>
  decltype(auto) Run(const std::string& logName, F&& body) const {
    try {
      return body();
    } catch (...) {
      throw ApiException::LogAndMakeApiException(*m_logger, logName, std::current_exception(),
                                                 ApiException::Context::Default);
    }
  }
  // A request record made into a bridge record: a failure is invalid
  // request data where the bridge's JSON reading refused it.
  template <class F>
  decltype(auto) WithRequestParseContext(F&& producer) const {
    try {
      return producer();
    } catch (...) {
      throw ApiException::LogAndMakeApiException(*m_logger, "[parse request]", std::current_exception(),
                                                 ApiException::Context::ParseRequest);
    }
  }

  // --- records across the bridge, as JSON text
  template <class Bridge, class Record>
  static Bridge ToCore(const Record& record) {
    return Bridge(Util::ModelUtil::ModelToJson(record));
  }
  // ToCore of a record read from a request body.
  template <class Bridge, class Record>
  Bridge RequestToCore(const Record& record) const {
    return WithRequestParseContext([&] { return ToCore<Bridge>(record); });
  }
  // Record may be std::optional<...>: a null bridge record gives nullopt.
  template <class Record, class Bridge>
  static Record FromCore(const Bridge& bridge) {
    return Util::ModelUtil::ParseModelJson<Record>(BridgeJsonText(bridge), Util::ModelUtil::GetBridgeJsonSerializerOptions());
  }
  // Each element in the bridge's order.
  template <class Record, class BridgeList>
  static std::vector<Record> ListFromCore(const BridgeList& list) {
    std::vector<Record> out;
    out.reserve(list.size());
    for (const auto& element : list) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(element)>, std::string>)
        out.push_back(element);
      else
        out.push_back(FromCore<Record>(element));
    }
    return out;
  }
  template <class BridgeList, class Record>
  static BridgeList ListToCore(const std::vector<Record>& records) {
    BridgeList list;
    for (const auto& record : records) list.AddLast(ElementToCore<BridgeList>(record));
    return list;
  }
  template <class BridgeEnum, Model::ModelEnum E>
  static BridgeEnum EnumToCore(E value) {
    return BridgeEnum(Util::ModelUtil::ModelToJson(value));
  }
  template <Model::ModelEnum E, class BridgeEnum>
  static E EnumFromCore(const BridgeEnum& value) {
    return Util::ModelUtil::ParseModelJson<E>(value.toJson().dump(), Util::ModelUtil::GetBridgeJsonSerializerOptions());
  }

  // --- storage types (fixed after construction)
  // invalidStorageType for a key without a row (0 included).
  const Model::StorageTypeInfo& GetStorageTypeInfo(Model::StorageTypeId id) const;
  const StorageTypeTable& StorageTypes() const { return m_storageTypes; }

  // --- handles; a handle's removal (its close) is the route's, through the
  // tables, and the removed object is released outside the table's lock.
  std::string RegisterOpenFileSystem(std::shared_ptr<FileSystem::IApiFileSystem> fileSystem) {
    return m_openFileSystems.Register(std::move(fileSystem));
  }
  std::string RegisterOpenBackup(std::shared_ptr<Backup::IApiBackup> backup) {
    return m_openBackups.Register(std::move(backup));
  }
  // invalidFileSystemHandle / invalidBackupHandle for a handle not open.
  std::shared_ptr<FileSystem::IApiFileSystem> GetFileSystem(const std::string& handle) const;
  std::shared_ptr<Backup::IApiBackup> GetBackup(const std::string& handle) const;
  // invalidBackupType for an open backup of the other kind.
  template <class T = Backup::FileBackup>
  std::shared_ptr<T> GetFileBackup(const std::string& handle) const {
    return GetBackupOf<T>(handle, "Backup is not a file backup");
  }
  template <class T = Backup::ImageBackup>
  std::shared_ptr<T> GetImageBackup(const std::string& handle) const {
    return GetBackupOf<T>(handle, "Backup is not an image backup");
  }
  HandleTable<FileSystem::IApiFileSystem>& OpenFileSystems() { return m_openFileSystems; }
  HandleTable<Backup::IApiBackup>& OpenBackups() { return m_openBackups; }

  // --- plan registration with the backup service (administrator
  // operations, here or in the helper)
  // The helper's routes "planUtil/registerPlanWithService" and
  // "planUtil/deregisterPlanFromService".
  void RegisterPlanWithService(const Model::RegisterPlanWithServiceRequest& request);
  void DeregisterPlanFromService(const Model::DeregisterPlanFromServiceRequest& request);
  // For the plan operations, inside their own frame.
  void AdminRegisterPlanWithService(const Model::Plan& plan, const std::string& storageUrl,
                                    const std::string& controlFolder);
  void AdminDeregisterPlanFromService(const std::string& planId, const std::string& controlFolder);

 private:
  class PlanFolderListener;

  template <class Bridge>
  static std::string BridgeJsonText(const Bridge& bridge) {
    if constexpr (requires { bridge.get(); })
      return bridge ? bridge->toJson().dump() : std::string("null");
    else
      return bridge.toJson().dump();
  }
  template <class BridgeList, class Record>
  static auto ElementToCore(const Record& record) {
    using Element = std::remove_cvref_t<decltype(*std::declval<const BridgeList&>().begin())>;
    if constexpr (requires { typename Element::element_type; })
      return std::make_shared<typename Element::element_type>(Util::ModelUtil::ModelToJson(record));
    else if constexpr (std::is_same_v<Element, std::string>)
      return record;
    else
      return ToCore<Element>(record);
  }
  template <class T>
  std::shared_ptr<T> GetBackupOf(const std::string& handle, const char* otherKind) const {
    auto backup = std::dynamic_pointer_cast<T>(GetBackup(handle));
    if (!backup) throw ApiException::InvalidBackupType(otherKind);
    return backup;
  }
  void StartPlanFolderWatcher();
  void OnPlanFolderChanged() EXCLUDES(s_planFolderMutex);

  // Serialises plan-folder notifications with disposal, for every facade of
  // the process.
  static basq::CMutex s_planFolderMutex;
  const AccessRights m_accessRights;
  StorageTypeTable m_storageTypes;
  Util::UserConfirmationRegistry m_userConfirmations;
  HandleTable<FileSystem::IApiFileSystem> m_openFileSystems;
  HandleTable<Backup::IApiBackup> m_openBackups;
  bool m_planFolderNotificationsEnabled GUARDED_BY(s_planFolderMutex) = true;
  bool m_disposed = false;
  std::shared_ptr<hgwy::ApiCore> m_core;
  std::shared_ptr<Lampwick::IApiLogger> m_logger;
  std::unique_ptr<IAdminExecutor> m_adminExecutor;
  // Declared last: stopped before anything it calls goes.
  basq::P<basq::CFileSystemWatcher> m_watcher;
};

}  // namespace LampwickLib::Api
