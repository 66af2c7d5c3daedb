// The facade over a real core on a test machine of its own: construction,
// the storage types, handles, the administrator check, the parse context,
// records across the bridge, the plan-folder watcher and disposal.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../../../hingeway/core/tests/CoreTestSupport.h"
#include "basq/Log.h"
#include "hgwy/ApiCore.h"
#include "lampwick/Api.h"

namespace {

// Empty stubs of two types, so that nothing but the type behind a handle can tell a file backup
// from an image backup.
struct StubFileBackup : LampwickLib::Backup::IApiBackup {};
struct StubImageBackup : LampwickLib::Backup::IApiBackup {};

// The handle test registers, finds and removes this file system but calls neither method, so the
// empty list and the null sequence are not used.
struct NoFileSystem : LampwickLib::FileSystem::IApiFileSystem {
  std::vector<LampwickLib::Model::FolderItem> ListFolderAsync(const std::string&) override { return {}; }
  std::unique_ptr<Lampwick::Handlers::Util::IProgressSequence> BeginCopyItemToFolderAsync(
      const std::string&, const std::string&, Lampwick::CancellationToken) override {
    return nullptr;
  }
};

using LampwickLib::Api::AccessRights;
using LampwickLib::Api::Api;
using LampwickLib::Api::ApiException;
using LampwickLib::Model::ErrorCode;
using LampwickLib::Model::StorageTypeId;
namespace Model = LampwickLib::Model;
namespace fs = std::filesystem;

// Refuses every launch, so an operation that goes to the helper ends in an error, and one that
// succeeds has been served in-process.
struct NoLauncher : Lampwick::Main::IAdminHelperLauncher {
  std::string LaunchAdminHelper() override { throw Lampwick::Main::ElevationDeclinedError(); }
};

struct Facade : coretest::CoreMachine {
  std::unique_ptr<Api> make(AccessRights rights, const std::string& suffix = "-facade") {
    return std::make_unique<Api>("en", rights, Model::UiGoTarget::Normal, std::make_shared<NoLauncher>(), true, "",
                                 std::nullopt, windowsPathOf(logs), suffix, "", false, true);
  }
  template <class F>
  static ErrorCode codeOf(F f) {
    // Gives the code of the ApiException that f throws. If f returns normally the result is 0,
    // which names no error, so a comparison with an expected code fails; an exception of another
    // type passes through and fails the test.
    try {
      f();
    } catch (const ApiException& e) {
      return e.Code();
    }
    return ErrorCode{};
  }
};

TEST_F(Facade, IsBuiltOverItsCoreWithEveryStorageType) {
  auto api = make(AccessRights::Admin);
  const auto& types = api->StorageTypes();
  // One entry for each enumerator: a storage type added to the enum without its info makes the
  // sizes differ.
  EXPECT_EQ(types.size(), std::size(Model::EnumTraits<StorageTypeId>::Members));
  const std::string g = api->Core().getBackupBaseFolderRelativeUrlForGenericStorage().toUTF8();
  const std::string a = api->Core().getBackupBaseFolderRelativeUrlForAppSpecificStorage().toUTF8();
  EXPECT_EQ(api->GetStorageTypeInfo(StorageTypeId::Local).DefaultBackupParentFolderUrl, g);
  EXPECT_EQ(api->GetStorageTypeInfo(StorageTypeId::WebDav).AlternateBackupParentFolderUrl, a);
  EXPECT_EQ(codeOf([&] { api->GetStorageTypeInfo(StorageTypeId{}); }), ErrorCode::InvalidStorageType);
  // The hosts are ones the core tells the storage types apart by.
  for (const auto& [id, info] : types) {
    // Types without a default URL, or with a relative one, have no host to look at and are skipped
    // below. An absolute URL goes to the core and must come back as the type it belongs to.
    const std::string url = info.DefaultBackupParentFolderUrl.value_or("");
    if (url.find("://") == std::string::npos) continue;
    EXPECT_EQ(api->EnumFromCore<StorageTypeId>(api->Core().getUrlStorageType(basq::String(url))), id) << url;
  }
}

TEST_F(Facade, HandlesAreFoundUntilClosedAndOnlyAsTheirKind) {
  auto api = make(AccessRights::Admin);
  const std::string file = api->RegisterOpenBackup(std::make_shared<StubFileBackup>());
  const std::string image = api->RegisterOpenBackup(std::make_shared<StubImageBackup>());
  EXPECT_TRUE(api->GetFileBackup<StubFileBackup>(file));
  EXPECT_TRUE(api->GetImageBackup<StubImageBackup>(image));
  // A handle of the wrong kind is still known, so this is InvalidBackupType; InvalidBackupHandle
  // is for one that has been removed, as below.
  EXPECT_EQ(codeOf([&] { api->GetFileBackup<StubFileBackup>(image); }), ErrorCode::InvalidBackupType);
  EXPECT_EQ(codeOf([&] { api->GetImageBackup<StubImageBackup>(file); }), ErrorCode::InvalidBackupType);
  EXPECT_TRUE(api->OpenBackups().Remove(file));
  EXPECT_EQ(codeOf([&] { api->GetBackup(file); }), ErrorCode::InvalidBackupHandle);

  // Opens and closes from many threads at once.
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Eight threads make 1600 openings in all. Each thread works on the handle it was just
      // given, so a miss before its own Remove, or a hit after it, means that the threads disturb
      // each other.
      for (int i = 0; i < 200; ++i) {
        const auto h = api->RegisterOpenFileSystem(std::make_shared<NoFileSystem>());
        if (!api->GetFileSystem(h) || !api->OpenFileSystems().Remove(h)) ++failures;
        if (codeOf([&] { api->GetFileSystem(h); }) != ErrorCode::InvalidFileSystemHandle) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

TEST_F(Facade, OnlyAnElevatedFacadeServesAdministratorOperationsItself) {
  auto normal = make(AccessRights::Normal, "-normal");
  try {
    // The function supplies the request body. Here the rights are missing, so it is called, and
    // its text comes back in the exception as AdminRequestBody.
    normal->RequireAdminRights([] { return std::string("true"); });
    ADD_FAILURE() << "no administrator check";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.Code(), ErrorCode::AdminAccessRequired);
    EXPECT_EQ(e.AdminRequestBody(), "true");
  }
  // The helper cannot be started: the operation's error, the next asks again.
  Model::DeregisterPlanFromServiceRequest request;
  request.PlanId = "p";
  request.ControlFolder = "C:\\ctl";
  EXPECT_EQ(codeOf([&] { normal->DeregisterPlanFromService(request); }), ErrorCode::UnknownError);
  normal.reset();

  auto admin = make(AccessRights::Admin);
  bool asked = false;
  // With administrator rights the body is not even built: the flag stays false.
  admin->RequireAdminRights([&] {
    asked = true;
    return std::string();
  });
  EXPECT_FALSE(asked);
  // In-process: no helper is asked (its launcher would refuse).
  EXPECT_NO_THROW(admin->DeregisterPlanFromService(request));
}

TEST_F(Facade, RecordsCrossAsJsonTextAndABadRequestRecordIsInvalidData) {
  auto api = make(AccessRights::Admin);
  // The text is well-formed JSON, but the name is a number. Inside the parse context such an error
  // counts as a bad request.
  EXPECT_EQ(codeOf([&] { api->WithRequestParseContext([] { return Ziza::Plan("{\"name\": 1}"); }); }),
            ErrorCode::InvalidRequestData);

  std::vector<Model::NameValuePair> pairs(2);
  pairs[0].Name = "user";
  pairs[0].AssociatedValue = "ann";
  pairs[1].Name = "password";
  pairs[1].AssociatedValue = "pw";
  const auto list = Api::ListToCore<Ziza::NameValuePairList>(pairs);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].getName(), "password");
  EXPECT_EQ(Api::ListFromCore<Model::NameValuePair>(list), pairs);
  EXPECT_EQ(Api::EnumToCore<Ziza::UiGoTarget>(Model::UiGoTarget::BackupAndShutdown).getValue(), "backupAndShutdown");
  // A null pointer from the core becomes an empty optional rather than an error.
  EXPECT_EQ(Api::FromCore<std::optional<Model::Plan>>(std::shared_ptr<Ziza::Plan>()), std::nullopt);
  // Unsorted input shows that the conversion keeps the order.
  const auto strings = Api::ListToCore<Ziza::StringList>(std::vector<std::string>{"b", "a"});
  EXPECT_EQ(Api::ListFromCore<std::string>(strings), (std::vector<std::string>{"b", "a"}));
}

TEST_F(Facade, APlanFileWrittenIntoThePlanFolderIsReadAgain) {
  auto api = make(AccessRights::Admin);
  auto& core = api->Core();
  Ziza::CreatePlanRequest request;
  request.setPlan(Ziza::Plan(coretest::json{{"name", "Watched before"},
                                            {"planType", "file"},
                                            {"storageFormat", "unspecified"},
                                            {"fileBackupParams",
                                             {{"backupSubType", "standard"},
                                              {"includes", {{{"fileSet", {{"baseFolderSelector", "C:\\data"}}}}}}}}}
                                 .dump()));
  request.setStorageUrl("file:///C:/storages/watched");
  const std::string id = core.createPlanExceptRegisteringWithService(request)->getId();
  // The core gives a Windows path; it has to be turned into the host's form before std::filesystem
  // can open the folder.
  const std::string folder = basq::toHostPath(basq::TPathImpl<basq::CWindowsPathTraits>(
      basq::String(core.getBackupPlanDirectoryPath())));

  // Another process renames the plan: its file replaced in one step.
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".xml") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    std::string xml = text.str();
    const auto at = xml.find("Watched before");
    if (at == std::string::npos) continue;
    // 14 is the length of "Watched before", so exactly the old name is replaced.
    xml.replace(at, 14, "Watched after");
    // The temporary name ends in .xml.tmp, so its extension is .tmp and the loop passes over it
    // should the iteration meet it.
    const fs::path temp = entry.path().string() + ".tmp";
    // The unnamed stream is closed at the end of this statement, so the whole text is in the file
    // before the rename puts it in place.
    std::ofstream(temp) << xml;
    fs::rename(temp, entry.path());
  }
  // Nothing here tells the core about the change; the watcher has to notice it in its own time,
  // hence the wait instead of a single look.
  EXPECT_TRUE(strxtest::waitFor(
      "the core's plan to take the new name", [&] { return core.getPlan(basq::String(id))->getName(); },
      strxtest::equalTo("Watched after")));
}

TEST_F(Facade, DisposedOnceItsLoggerLosesEntriesWithOneLineEach) {
  auto api = make(AccessRights::Admin);
  {
    basq::P<basq::CLogCapture> log(new basq::CLogCapture());
    api->Log(Lampwick::LogLevel::Warning, "facade warning");
    api->Log(Lampwick::LogLevel::Error, "facade error");
    EXPECT_TRUE(log->contains(u"facade warning", basq::LogWarning));
    EXPECT_TRUE(log->contains(u"facade error", basq::LogError));
  }
  const auto logger = api->Logger();
  api->Dispose();
  api->Dispose();
  // Capturing starts after both Dispose calls, so the comparison below covers the single entry
  // logged afterwards and allows exactly one line for it.
  testing::internal::CaptureStderr();
  logger->Log(Lampwick::LogLevel::Info, "after");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ApiCore.log failed (ignoring): The API core has been released\n");
}

}  // namespace
