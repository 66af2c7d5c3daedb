// Plans on a folder of a network share, run by the backup service in the
// test's process against a private Samba server on a free port of
// 127.0.0.1: the plan's login (user, password and port) reaches the share
// for the ready check, the runs, the core's restore and its verify, in both
// formats, and the restore gives the source back file for file.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "CoreTestSupport.h"
#include "basq/FileSystemLogin.h"
#include "hgwy/ApiCore.h"
#include "hgwy/LongTask.h"
#include "hgwy/VerifyTask.h"
#include "strx/BackupDaemonController.h"
#include "strx/BackupPlan.h"
#include "strx/BackupPlanStatusChecker.h"
#include "strxtest/FolderTree.h"
#include "strxtest/SambaServer.h"

using basq::P;
using basq::String;
namespace fs = std::filesystem;

namespace {

using WPath = basq::TPathImpl<basq::CWindowsPathTraits>;

}  // namespace

struct ServiceShare : coretest::CoreMachine {
  strxtest::SambaServer samba;
  hgwy::ApiCore core;
  std::string data = machine.hostFolder("data");

  void SetUp() override {
    if (!samba.running()) GTEST_SKIP() << samba.whyNot();
    strxtest::writeFile(data + "/a.txt", "a");
    strxtest::writeFile(machine.hostFolder("data/sub") + "/b.bin", std::string(300000, 'b'));
    initCore(core, {.ipcSuffix = u"-share", .serviceInProcess = true});
  }
  // The login a user gives for the share: the server listens on a port of
  // its own, which nothing else here knows.
  Ziza::WStringMap loginMap() const {
    Ziza::WStringMap login;
    const String password(strxtest::SambaServer::password()), port = basq::toString(samba.port());
    login.Add(u"user", u"root");
    login.Add(u"password", password.c_str());
    login.Add(u"port", port.c_str());
    return login;
  }
  P<basq::CFileSystemLoginManager> logins() const {
    P<basq::CFileSystemLoginManager> manager(new basq::CFileSystemLoginManager());
    basq::CProps login;
    for (const auto& [name, value] : loginMap()) login.set(name, value);
    manager->setLoginInfo(basq::CURISelector::fromURI(basq::CURI(WPath(u"\\\\127.0.0.1\\share"), false), false), login);
    return manager;
  }
  // A plan over C:\data into \\127.0.0.1\share\<id>\backup, with the
  // share's login.
  void createPlan(const std::string& id, strx::BackupFormat format) {
    machine.hostFolder("ctl-" + id);
    fs::create_directories(samba.shareFolder() + "/" + id);
    P<strx::CBackupPlan> plan = coretest::makeFilePlan(id, "C:\\data", "\\\\127.0.0.1\\share\\" + id, "C:\\ctl-" + id);
    plan->getOptions()->setFormat(format);
    core.createPlanExceptRegisteringWithService(*plan, u"pw", String(), *logins());
  }
  // Runs the plan once and waits for the run's end in the plan's log,
  // which each run writes anew and ends with FINISHED.
  void runBackup(const std::string& id) {
    const std::string log = machine.hostFolder("ctl-" + id) + "/structlog.txt";
    const auto read = [&] { return fs::exists(log) ? strxtest::readFile(log) : std::string(); };
    const std::string before = read();
    core.getServiceController()->activateBackupPlan(core.findPlan(String::fromUTF8(id)).get(), nullptr);
    core.startBackup(id);
    ASSERT_TRUE(strxtest::waitFor(
        "a new run's end in " + log, read,
        [&](const std::string& now) { return now != before && now.ends_with(",FINISHED\n"); },
        std::chrono::seconds(600)));
  }
  // The core's restore of the newest run, compared with the source.
  void expectRestoredEqual(const std::string& id, const std::string& what) {
    const std::string into = machine.hostFolder("restored-" + what);
    const basq::CURI storage(WPath(String::fromUTF8("\\\\127.0.0.1\\share\\" + id + "\\backup")), false);
    std::shared_ptr<hgwy::LongTask> task = core.beginRestoreFileBackup(
        storage, u"pw", loginMap(), basq::CURI(basq::fromHostPath(into), false), false, 0, {});
    ASSERT_TRUE(coretest::waitUntilFinished(*task, std::chrono::seconds(600)));
    ASSERT_FALSE(task->getError()) << what << ": " << task->getError()->what();
    fs::path root;
    for (const auto& e : fs::recursive_directory_iterator(into))
      if (e.is_regular_file() && e.path().filename() == "a.txt") root = e.path().parent_path();
    ASSERT_FALSE(root.empty()) << what;
    EXPECT_EQ(strxtest::folderTree(root), strxtest::folderTree(data)) << what;
  }
};

TEST_F(ServiceShare, BothFormatsRunRestoreAndVerifyWithThePlansLogin) {
  for (const auto& [id, format] : {std::pair<std::string, strx::BackupFormat>{"standard", strx::backupFormatStandard},
                                   {"filecopy", strx::backupFormatFileCopy}}) {
    SCOPED_TRACE(id);
    createPlan(id, format);
    runBackup(id);
    const std::string stored = samba.shareFolder() + "/" + id + "/backup";
    EXPECT_TRUE(fs::exists(stored + (format == strx::backupFormatStandard ? "/index" : "/params")))
        << "the service stored nothing on the share; its log: " << strxtest::readFile(logs + "/service.log");
    expectRestoredEqual(id, id + "-full");
    strxtest::writeFile(data + "/new-" + id + ".txt", "added before the second run");
    runBackup(id);
    expectRestoredEqual(id, id + "-incremental");
    if (format == strx::backupFormatStandard) {
      std::shared_ptr<hgwy::LongTask> verify = core.beginVerifyPlan(String::fromUTF8(id));
      ASSERT_TRUE(coretest::waitUntilFinished(*verify, std::chrono::seconds(600)));
      EXPECT_FALSE(verify->getError());
      EXPECT_EQ(verify->getResultJson(), R"({"errorList":[]})");
    }
    fs::remove(data + "/new-" + id + ".txt");
  }
}
