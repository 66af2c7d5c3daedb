// The in-app service channel: its menu, the check and the entries it
// triggers against the interface's main window, and the problem report
// that the contact-support entry sends, read back from the channel's
// outbox with unzip.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "CoreTestSupport.h"
#include "basq/XMLLog.h"
#include "hgwy/ApiCore.h"
#include "hgwy/ApiCoreHelpers.h"
#include "hgwy/CustomVorInetIO.h"
#include "hgwy/ProblemReport.h"
#include "hgwy/VorInetManager.h"
#include "strx/AppConfig.h"
#include "strx/DefaultFolders.h"
#include "strx/SecretFiles.h"

namespace {

namespace fs = std::filesystem;
using basq::P;
using basq::String;
using coretest::json;

struct VorInet : coretest::CoreMachine {
  hgwy::ApiCore core;
  static constexpr int64_t kUi = 4242;

  void init(bool channel = true) {
    initCore(core, {.ipcSuffix = u"-vorinet", .inAppChannel = channel, .adminHelper = false});
  }
  // The task's app command, or its error's text.
  static std::string finish(const std::shared_ptr<hgwy::LongTask>& task) {
    EXPECT_TRUE(coretest::waitUntilFinished(*task));
    if (task->getError()) return std::string("error: ") + task->getError()->what();
    return json::parse(task->getResultJson())["appCommand"].get<std::string>();
  }
  std::string trigger(const Ziza::VorInetMenuItemId& id) { return finish(core.beginTriggerVorInetMenuItem(id)); }
  std::vector<std::string> menu() {
    std::vector<std::string> items;
    for (const auto& item : core.getVorInetMenuItems())
      items.push_back(item->getMenuItemId().getValue() + "=" + item->getLabel());
    return items;
  }
  // The host path of a Windows path of the machine.
  static std::string host(const basq::TPathImpl<basq::CWindowsPathTraits>& path) { return basq::toHostPath(path); }
};

TEST_F(VorInet, TheMenuFollowsTheChannelAndTheLanguage) {
  init();
  EXPECT_EQ(menu(), (std::vector<std::string>{"updateCheck=Check for Updates",
                                              "serviceChannelSettings=Service Channel Settings",
                                              "contactSupport=Contact Support"}));
  machine.write("portalkit.ini", "[menu]\ntype1Count=2\n");
  core.changeLanguage(u"de");
  EXPECT_EQ(menu(), (std::vector<std::string>{"updateCheck=Nach Updates suchen", "marketplace=Marktplatz",
                                              "moreDownloads=Weitere Downloads",
                                              "serviceChannelSettings=Einstellungen des Service-Kanals",
                                              "contactSupport=Contact Support"}))
      << "the contact entry's label is the bridge's own, translated";
}

TEST_F(VorInet, WithoutTheChannelTheMenuIsEmptyAndTasksContinue) {
  init(false);
  EXPECT_TRUE(core.getVorInetMenuItems().empty());
  EXPECT_EQ(finish(core.beginVorInetCheck(kUi)), "continue");
  EXPECT_EQ(trigger(Ziza::VorInetMenuItemId::UpdateCheck()), "continue");
}

TEST_F(VorInet, EntriesRunAgainstTheMainWindowOfTheCheckedInterface) {
  init();
  EXPECT_EQ(trigger(Ziza::VorInetMenuItemId::UpdateCheck()),
            "error: vorinet check must have been called before a menu item can be triggered. [lwk:unknownError]");
  // Hidden, empty or another process's windows are not the main window.
  machine.write("windows.ini", "[window.1]\npid=4242\nvisible=0\nrect=0,0,800,600\n"
                               "[window.2]\npid=4242\nrect=10,10,10,600\n"
                               "[window.3]\npid=99\nrect=0,0,800,600\n");
  machine.write("portalkit.ini", "[results]\ncheck=1\nmenu.11=7\nmenu.21=1\nmenu.22=3\n");
  EXPECT_EQ(finish(core.beginVorInetCheck(kUi)), "exit") << "the check's own answer";
  EXPECT_EQ(trigger(Ziza::VorInetMenuItemId::UpdateCheck()), "error: Main UI window not found [lwk:uiWindowNotFound]");
  machine.write("windows.ini", "[window.2]\npid=4242\nrect=10,10,10,600\n[window.7]\npid=4242\nrect=0,0,800,600\n");
  EXPECT_EQ(hgwy::findMainUiWindow(kUi), reinterpret_cast<win::HWND>(7));
  const std::pair<Ziza::VorInetMenuItemId, std::string> cases[] = {
      {Ziza::VorInetMenuItemId::UpdateCheck(), "exit"},        // restart the application
      {Ziza::VorInetMenuItemId::MoreDownloads(), "exit"},      // close it
      {Ziza::VorInetMenuItemId::Marketplace(), "continue"},    // any other answer
      {Ziza::VorInetMenuItemId::ServiceChannelSettings(), "continue"},
  };
  for (const auto& [id, command] : cases) EXPECT_EQ(trigger(id), command) << id.getValue();
  EXPECT_EQ(trigger(Ziza::VorInetMenuItemId("noSuchEntry")), "error: Invalid VorInetMenuItemId value: noSuchEntry [lwk:unknownError]");
}

TEST_F(VorInet, ChecksAndTriggersOnTheirOwnThreadsShareTheInterfacesProcessId) {
  init();
  machine.write("windows.ini", "[window.5]\npid=4242\nrect=0,0,800,600\n");
  finish(core.beginVorInetCheck(kUi));
  std::vector<std::shared_ptr<hgwy::LongTask>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(core.beginVorInetCheck(kUi));
    tasks.push_back(core.beginTriggerVorInetMenuItem(Ziza::VorInetMenuItemId::UpdateCheck()));
  }
  for (const auto& task : tasks) EXPECT_EQ(finish(task), "continue");
  EXPECT_EQ(core.getVorInetManager()->getUiProcessId(), kUi);
}

TEST_F(VorInet, SettingsStoresKeepWhatTheUserMayNotWriteInMemoryUntilTheRegistryChanges) {
  using Key = basq::CRegistryKey;
  const String path = u"SOFTWARE\\Channel";
  // The machine's hive: kept in memory, the registry untouched.
  P<hgwy::CCustomVorInetIO> machineStore(new hgwy::CCustomVorInetIO(vnxr::HKEY_LOCAL_MACHINE, path, true));
  machineStore->writeString(u"a", u"x");
  machineStore->writeInt(u"n", -5);
  machineStore->writeDouble(u"d", 2.5);
  EXPECT_EQ(machineStore->readString(u"a", u"default"), u"x");
  EXPECT_EQ(machineStore->readInt(u"n", 0), -5);
  EXPECT_EQ(machineStore->readDouble(u"d", 0), 2.5);
  EXPECT_FALSE(Key::keyExists(Key::hiveLocalMachine, path));
  EXPECT_EQ(machineStore->getValueCount(), 3);
  EXPECT_EQ(coretest::errorText([&] { machineStore->getValueName(3); }), "Invalid registry value index [:-1]");
  machineStore->deleteValue(u"gone");
  EXPECT_EQ(machineStore->readString(u"gone", u"default"), u"default");
  EXPECT_FALSE(machineStore->valueExists(u"gone"));
  // Once the registry's own value changes, it answers.
  strxtest::CTestMachine::setRegistryString(Key::hiveLocalMachine, path, u"a", u"changed");
  EXPECT_EQ(machineStore->readString(u"a", u"default"), u"changed");
  // A sub-key store of a missing key: writable ones are kept in memory, others fail.
  EXPECT_TRUE(machineStore->openSubKeyStore(u"Sub", 3));
  EXPECT_NE(coretest::errorText([&] { machineStore->openSubKeyStore(u"Sub", 1); }), "no error");

  // The user's hive: the registry.
  P<hgwy::CCustomVorInetIO> userStore(new hgwy::CCustomVorInetIO(vnxr::HKEY_CURRENT_USER, path, true));
  userStore->writeString(u"a", u"y");
  userStore->writeInt64(u"big", int64_t(1) << 40);
  EXPECT_EQ(Key(Key::hiveCurrentUser, path).getStringValue(u"a"), u"y");
  EXPECT_EQ(userStore->readInt64(u"big", 0), int64_t(1) << 40);
  EXPECT_TRUE(userStore->readBool(u"missing", true));
  userStore->writeBool(u"flag", false);
  EXPECT_FALSE(userStore->readBool(u"flag", true));
}

// The logs a report gathers, planted on the machine.
struct ProblemReports : VorInet {
  const String idForPaths = (coretest::loadConfiguration(), strx::CAppConfig::get()->getIDForPaths());
  const std::string logFolder = host(basq::CSystemPaths(idForPaths).getUserAppLogFolder(true));
  const std::string dism = host(basq::CSystemPaths::getWindowsMainFolder() << "Logs" << "DISM" << "dism.log");
  const std::string serviceLog =
      host(strx::getBackupDaemonLogFilePath(strx::getDefaultBackupDaemonControlFolder(idForPaths), u"daemon"));

  static void writeXmlLog(const std::string& path, const std::string& line) {
    fs::create_directories(fs::path(path).parent_path());
    P<basq::CXMLLog::CDefaultSessionHeaderFactory> header(
        new basq::CXMLLog::CDefaultSessionHeaderFactory(u"strx", u"1", u"std"));
    P<basq::CXMLLog> log(new basq::CXMLLog(String::fromUTF8(path), header.get(), false, 0, true, false));
    log->writeEntry(basq::LogInfo, String::fromUTF8(line));
    log->close();
  }
  static void writeBytes(const std::string& path, size_t size, char fill) {
    fs::create_directories(fs::path(path).parent_path());
    std::string bytes(size, fill);
    for (size_t i = 0; i < size; i += 4096) bytes[i] = char('A' + (i / 4096) % 26);  // a tail to recognise
    strxtest::writeFile(path, bytes);
  }
  void plantLogs() {
    writeXmlLog(serviceLog, "the service was here");
    writeXmlLog(logFolder + "/log_adminAccess_2.xml", "an admin helper was here");
    strxtest::writeFile(logFolder + "/log_adminAccess_3.xml", "not a log");
    writeBytes(dism, 3 * 1048576 + 17, 'd');
    writeBytes(logFolder + "/zud_setup.v2_install.log", 1048576, 'z');
    strxtest::writeFile(logFolder + "/ZUD_small_install.log", "small");
    strxtest::writeFile(logFolder + "/zud_other.log", "not an installation log");
    const int64_t now = basq::CTime::now().toMicros() / 1000000;
    fs::create_directories(machine.root() / "eventlog");
    machine.write("eventlog/System.tsv", std::to_string(now - 4 * 86400) + "\t3\tdisk\tfour days old\n" +
                                             std::to_string(now - 3600) + "\t4\tdisk\tan hour <old> & \"quoted\"\n");
    machine.write("eventlog/Application.tsv", std::to_string(now - 60) + "\t6\tapp\ta minute old\n");
  }
  // The entries of the newest archive in the outbox: name and size.
  std::vector<std::pair<std::string, int64_t>> outbox(std::string* archive = nullptr) {
    std::vector<std::string> archives;
    for (const auto& e : fs::directory_iterator(machine.root() / "portalkit" / "outbox"))
      archives.push_back(e.path().string());
    EXPECT_EQ(archives.size(), 1u);
    if (archives.empty()) return {};
    if (archive) *archive = archives.back();
    std::istringstream listing(strxtest::mustRunTool("unzip -Z1 " + strxtest::shellQuote(archives.back())));
    std::vector<std::pair<std::string, int64_t>> entries;
    for (std::string name; std::getline(listing, name);) {
      const std::string size = strxtest::mustRunTool("unzip -p " + strxtest::shellQuote(archives.back()) + " " +
                                                     strxtest::shellQuote(name) + " | wc -c");
      entries.emplace_back(name, std::stoll(size));
    }
    return entries;
  }
};

TEST_F(ProblemReports, AttachmentsComeInTheirOrderWithTheirTypes) {
  init();
  plantLogs();
  hgwy::ProblemReport report;
  report.collectAttachments();
  std::vector<std::string> got;
  for (const auto& a : report.getAttachments())
    got.push_back(a->name.toUTF8() + " " + a->mimeType.toUTF8() + " " + std::to_string(a->content->getUsed()));
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0].substr(0, got[0].rfind(' ')), "backupDaemon_daemon.xml text/xml");
  EXPECT_EQ(got[1].substr(0, got[1].rfind(' ')), "log_adminAccess_2.xml text/xml");
  EXPECT_EQ(got[2].substr(0, got[2].rfind(' ')), "client_log.xml text/xml");
  EXPECT_EQ(got[3], "dism.log text/plain 1048576") << "a longer plain log is cut to its last MiB";
  // The listing's order, either way round.
  std::vector<std::string> zud = {got[4], got[5]};
  std::sort(zud.begin(), zud.end());
  EXPECT_EQ(zud, (std::vector<std::string>{"ZUD_small_install.log text/plain 5",
                                           "zud_setup.v2_install.log application/binary 1048576"}));
  EXPECT_EQ(got[6].substr(0, got[6].rfind(' ')), "windowsEventLog_System.xml text/xml");
  EXPECT_EQ(got[7].substr(0, got[7].rfind(' ')), "windowsEventLog_Application.xml text/xml");

  const auto text = [&](size_t i) {
    const auto& c = *report.getAttachments()[i]->content;
    return std::string(reinterpret_cast<const char*>(c.getData()), c.getUsed());
  };
  EXPECT_NE(text(0).find("the service was here"), std::string::npos);
  EXPECT_NE(text(2).find("List of volumes"), std::string::npos) << "the volumes are logged first";
  const std::string tail = strxtest::readFile(dism).substr(3 * 1048576 + 17 - 1048576);
  EXPECT_TRUE(text(3) == tail) << "the last bytes of dism.log";
  EXPECT_EQ(text(6).find("four days old"), std::string::npos);
  EXPECT_NE(text(6).find("an hour &lt;old&gt; &amp; &quot;quoted&quot;"), std::string::npos) << text(6);
  EXPECT_EQ(text(6).rfind("<windowsEventLog sourceFamily=\"System\">", 0), 0u);
  EXPECT_NE(text(7).find("a minute old"), std::string::npos);
}

TEST_F(ProblemReports, ContactingSupportSendsWhatFitsTheBudgetInOrder) {
  init();
  plantLogs();
  // Nine installation logs of 1 MiB: with dism.log's MiB the first eight
  // fit, the ninth would pass the budget; the small one still fits.
  fs::remove(logFolder + "/zud_setup.v2_install.log");
  for (int i = 0; i < 9; ++i) writeBytes(logFolder + "/zud_big" + std::to_string(i) + "_install.log", 1048576, 'b');
  // A plan's stored login: its password reaches no attachment.
  Ziza::WStringMap login;
  login.Add(u"user", u"someone");
  login.Add(u"password", u"Planted-Secret-31");
  const basq::CURI storage(u"https://dav.example.org/backups");
  const auto control = core.getPlansFolder() << "planted";
  fs::create_directories(host(control));
  strx::storeBackupLogins(*hgwy::makeLoginManagerFromLoginMap(storage, login), control);
  machine.write("windows.ini", "[window.3]\npid=4242\nrect=0,0,640,480\n");
  EXPECT_EQ(finish(core.beginVorInetCheck(kUi)), "continue");
  EXPECT_EQ(trigger(Ziza::VorInetMenuItemId::ContactSupport()), "continue");

  std::string archive;
  const auto entries = outbox(&archive);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().first, "problemreport.xml") << "the channel's own description first";
  std::vector<std::string> names;
  int64_t total = 0;
  int big = 0;
  for (size_t i = 1; i < entries.size(); ++i) {
    total += entries[i].second;
    if (entries[i].first.rfind("zud_big", 0) == 0)
      ++big;
    else
      names.push_back(entries[i].first);
  }
  EXPECT_EQ(big, 8);
  EXPECT_LT(total, hgwy::ProblemReport::kAttachmentBudget);
  EXPECT_EQ(names, (std::vector<std::string>{"backupDaemon_daemon.xml", "log_adminAccess_2.xml", "client_log.xml",
                                             "dism.log", "ZUD_small_install.log", "windowsEventLog_System.xml",
                                             "windowsEventLog_Application.xml"}));
  const std::string description = strxtest::mustRunTool("unzip -p " + strxtest::shellQuote(archive) + " problemreport.xml");
  EXPECT_NE(description.find("parentWindow=\"3\""), std::string::npos) << description;
  EXPECT_EQ(strxtest::runTool("unzip -p " + strxtest::shellQuote(archive) + " | grep -c Planted-Secret").out,
            "0\n");
}

}  // namespace
