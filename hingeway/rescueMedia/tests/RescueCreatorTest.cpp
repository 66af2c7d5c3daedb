// The rescue media creator against a real control service (nginx over
// TLS), real downloads and the simulated machine's kit installer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "RescueControlWorld.h"
#include "basq/Registry.h"
#include "hgwy/ApiCoreError.h"
#include "strxtest/ServerProcess.h"

namespace {

using namespace rescuetest;
using strxtest::mustRunTool;
using strxtest::readFile;
using strxtest::shellQuote;
using strxtest::writeFile;
namespace fs = std::filesystem;

std::string downloadCommand(const std::string& url, const std::string& filename, const std::string& sha256,
                            double factor = 0.25) {
  return R"({"command":"download","params":{"componentName":"ADK","url":")" + url + R"(","filename":")" + filename +
         R"(","sha256":")" + sha256 + R"(","progressFactor":)" + std::to_string(factor) + "}}";
}

std::string executeCommand(const std::string& filename, const std::string& term, const std::string& params,
                           const std::string& successCodes = std::string()) {
  return R"({"command":"execute","params":{"componentName":"ADK","termForUser":")" + term + R"(","filename":")" +
         filename + R"(","executeParams":[)" + params + "]" +
         (successCodes.empty() ? std::string() : ",\"successExitCodes\":[" + successCodes + "]") +
         R"(,"progressFactor":0.25}})";
}

std::string commands(const std::vector<std::string>& list) {
  std::string out = "{\"commands\":[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
  return out + "]}";
}

// A message whose placeholders each expand into two copies of the next, so
// that replacing them in order doubles the text at every step.
std::string doublingMessage(int steps) {
  auto name = [](int i) { return "$P" + std::to_string(100 + i) + "$"; };
  std::string placeholders;
  for (int i = 0; i < steps; ++i)
    placeholders += (i ? "," : "") + std::string("\"") + name(i) + "\":\"" + name(i + 1) + name(i + 1) + "\"";
  return commands({R"({"command":"message","params":{"text":")" + name(0) + R"(","placeholders":{)" + placeholders +
                   "}}}"});
}

bool contains(const basq::String& text, const std::string& part) { return text.toUTF8().find(part) != std::string::npos; }

// ---- the whole run

class RescueCreatorRun : public ControlWorld {};

TEST_F(RescueCreatorRun, MakesADiscFromNoKitAsTheServiceDirects) {
  writeFile(machine.c("disc.bin"), "");
  writeFile(machine.rootFile("devices.ini"),
            "[recorder.1]\nid=rec1\nproduct=DVD\nmount=F:\\\ndrive=stdio:" + machine.c("disc.bin") + "\n");
  const std::string sha = installer("components/adksetup.exe");
  control("missing",
          commands({downloadCommand(componentUrl("adksetup.exe"), "adksetup.exe", sha),
                    R"({"command":"message","params":{"textId":"warnBeforeInstallation","placeholders":{"$NAME$":"ADK"}}})",
                    executeCommand("adksetup.exe", "install",
                                   R"("/quiet","/features","OptionId.DeploymentTools OptionId.WindowsPreinstallationEnvironment","/log","$LOGFILEPATH$")",
                                   "0,3010"),
                    R"({"command":"detectAdk"})", R"({"command":"createMediumWithADK","params":{"progressFactor":0.5}})"}));
  basq::P<Creator> creator = makeCreator();
  creator->start();
  Creator::Status s = run(*creator, [](const Creator::Status& st) { return !st.userMessage.isEmpty(); });
  ASSERT_EQ(s.result, 0) << s.resultMessage.toUTF8();
  EXPECT_TRUE(contains(s.userMessage, "A required component (ADK) needs to be installed")) << s.userMessage.toUTF8();
  EXPECT_DOUBLE_EQ(s.overallProgress, 0.25) << "the download's share is done";
  EXPECT_EQ(readFile(downloads("adksetup.exe")), readFile(nginx.wwwFolder() + "/components/adksetup.exe"));
  s = runConfirming(*creator);
  ASSERT_EQ(s.result, 1) << s.resultMessage.toUTF8();
  EXPECT_DOUBLE_EQ(s.overallProgress, 1.0);

  const std::string tree = mustRunTool("xorriso -indev " + shellQuote(machine.c("disc.bin")) + " -find / 2>/dev/null");
  EXPECT_NE(tree.find("/sources/boot.wim"), std::string::npos) << tree;

  // The installer got each parameter as one argument, the log path filled.
  const std::string calls = readFile(machine.rootFile("kit/calls.log"));
  EXPECT_NE(calls.find("\"OptionId.DeploymentTools OptionId.WindowsPreinstallationEnvironment\" /log "),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("\\logs\\zud_adksetup_"), std::string::npos) << calls;

  // One control request, its keys in the order the service expects.
  const auto requests = accessLines("/api/rescuecontrol?");
  ASSERT_EQ(requests.size(), 1u) << nginx.accessLog();
  const std::regex query(
      "GET /api/rescuecontrol\\?edition=std&lang=de-DE&osversion=[0-9]+\\.[0-9]+\\.[0-9]+&product=strxbackup&"
      "rcadkstatus=missing&rcadkver=&rccreatorosarch=x64&rcinitok=0&rcmedium=&rctargetosarch=x64&rcwinsdkver=&"
      "version=0\\.1\\.0 HTTP.*");
  EXPECT_TRUE(std::regex_match(requests[0], query)) << requests[0];
}

TEST_F(RescueCreatorRun, QueryCutsVorAndAlwaysGoesOverHttps) {
  config()->setValueNonPersistent("productID", "vorlane");
  config()->setValueNonPersistent("backupAPIURL", basq::String::fromUTF8("HTTP://127.0.0.1:" +
                                                                       std::to_string(nginx.tlsPort) + "/api/"));
  control("missing", "{}");
  basq::P<Creator> creator = makeCreator();
  creator->start();
  const Creator::Status s = run(*creator);
  config()->setValueNonPersistent("productID", "strxbackup");
  EXPECT_EQ(s.result, 1) << s.resultMessage.toUTF8();
  const auto requests = accessLines("rescuecontrol?");
  ASSERT_EQ(requests.size(), 1u) << nginx.accessLog();
  EXPECT_NE(requests[0].find("GET /api/rescuecontrol?edition=std&"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("&product=lane&"), std::string::npos) << requests[0];
}

// ---- commands the service should not have sent

struct Crafted {
  const char* name;
  std::string body;
  int result;
  const char* message;  // part of the result message
};

TEST_F(RescueCreatorRun, CraftedCommandsEndTheRunAndWriteNothingOutside) {
  const std::string sha = installer("components/x.exe");
  auto download = [&](const std::string& filename) {
    return commands({downloadCommand(componentUrl("x.exe"), filename, sha)});
  };
  const std::vector<Crafted> cases = {
      {"parent", download("../x"), 2, "Refused component file name \"../x\""},
      {"backslash", download("a\\\\b"), 2, "Refused component file name \"a\\b\""},
      {"drive", download("C:x"), 2, "Refused component file name \"C:x\""},
      {"device", download("CON"), 2, "Refused component file name \"CON\""},
      {"device with extension", download("nul.exe"), 2, "Refused component file name"},
      {"empty", download(""), 2, "Refused component file name \"\""},
      {"dot", download("."), 2, "Refused component file name \".\""},
      {"control character", download("a\\u0001b"), 2, "Refused component file name"},
      {"no digest form", commands({downloadCommand(componentUrl("x.exe"), "x.exe", "abc")}), 2, "names no valid SHA-256"},
      {"unknown command", commands({R"({"command":"format","params":{}})"}), 2, "Unsupported rescue control command"},
      {"message without text", commands({R"({"command":"message","params":{"textId":"other"}})"}), 2,
       "Internal error: server did not provide any text for user message and text ID is not known (textID: other)"},
      {"placeholders doubling the text", doublingMessage(24), 2,
       "Internal error: the server's user message grows past 65536 characters through its placeholders (textID: )"},
      {"too many placeholders",
       [] {
         std::string placeholders;
         for (int i = 0; i < 1025; ++i) placeholders += (i ? ",\"$P" : "\"$P") + std::to_string(i) + "$\":\"x\"";
         return commands({R"({"command":"message","params":{"text":"$P1$","placeholders":{)" + placeholders + "}}}"});
       }(),
       2, "Internal error: the server's user message names more than 1024 placeholders (textID: )"},
      {"params not an object", commands({R"({"command":"download","params":5})"}), 2, "\"params\" is not an object"},
      {"command not a string", commands({R"({"command":7})"}), 2, "\"command\" is not a string"},
      {"element not an object", commands({"[1]"}), 2, "not a JSON object"},
      {"text not a string", commands({R"({"command":"message","params":{"text":["x"]}})"}), 2,
       "Invalid parameter \"text\""},
      {"not json", "{\"commands\":[", 2, "Rescue control request did not return valid json data."},
      {"commands missing", "{\"other\":1}", 1, ""},
      {"commands not an array", "{\"commands\":{\"a\":1}}", 1, ""},
      {"commands empty", "{\"commands\":[]}", 1, ""},
      {"root not an object", "[1,2]", 1, ""},
  };
  for (const Crafted& c : cases) {
    SCOPED_TRACE(c.name);
    control("missing", c.body);
    basq::P<Creator> creator = makeCreator();
    creator->start();
    const Creator::Status s = run(*creator);
    EXPECT_EQ(s.result, c.result) << s.resultMessage.toUTF8();
    EXPECT_TRUE(contains(s.resultMessage, c.message)) << s.resultMessage.toUTF8();
  }
  EXPECT_TRUE(accessLines("/components/").empty()) << "nothing was fetched\n" << nginx.accessLog();
  EXPECT_FALSE(fs::exists(machine.c("Users/ann/AppData/StrxBackup/x")));
  EXPECT_FALSE(fs::exists(machine.c("x")));
  EXPECT_FALSE(fs::exists(machine.c("Users/ann/AppData/StrxBackup/rescuedl/CON")));
}

// Answers of 1 and 8 MiB whose message names a placeholder at every other
// word: the message is filled and cut at what a screen shows, with a mark;
// a final message as long is cut the same way.
TEST_F(RescueCreatorRun, LongMessagesAreFilledAndCutAtAScreen) {
  for (const size_t size : {size_t(1) << 20, size_t(8) << 20}) {
    SCOPED_TRACE(size);
    std::string text;
    while (text.size() < size) text += "$NAME$ needs ";
    control("missing", commands({R"({"command":"message","params":{"text":")" + text +
                                 R"(","placeholders":{"$NAME$":"The kit"}}})",
                                 R"({"command":"endWithMessage","params":{"message":")" + text + R"("}})"}));
    basq::P<Creator> creator = makeCreator();
    creator->start();
    Creator::Status s = run(*creator, [](const Creator::Status& st) { return !st.userMessage.isEmpty(); });
    ASSERT_EQ(s.result, 0) << s.resultMessage.toUTF8().substr(0, 200);
    const std::string shown = s.userMessage.toUTF8();
    EXPECT_EQ(s.userMessage.length(), 16384u + 4);
    EXPECT_EQ(shown.rfind("The kit needs The kit needs ", 0), 0u) << shown.substr(0, 100);
    EXPECT_EQ(shown.find("$NAME$"), std::string::npos);
    EXPECT_EQ(shown.substr(shown.size() - 6), " [\xe2\x80\xa6]");
    creator->userHasConfirmedMessage();
    s = run(*creator);
    EXPECT_EQ(s.result, 4);
    EXPECT_EQ(s.resultMessage.length(), 16384u + 4);
    EXPECT_EQ(s.resultMessage.toUTF8().rfind("$NAME$ needs ", 0), 0u);
  }
}

// ---- execution

struct Execution {
  const char* name;
  const char* script;     // kit/control.ini
  std::string term;
  std::string params;
  std::string successCodes;
  int result;
  const char* message;
  int calls;              // how often the installer ran
};

TEST_F(RescueCreatorRun, ExitCodesBecomeResultsAndMessages) {
  const std::string sha = installer("components/setup.exe");
  const std::vector<Execution> cases = {
      {"success", "", "install", R"("/quiet")", "", 1, "", 1},
      {"3010 listed", "[adksetup]\nexit=3010\n", "install", R"("/quiet")", "0,3010", 1, "", 1},
      {"3010 not listed", "[adksetup]\nexit=3010\n", "install", R"("/quiet")", "", 2,
       "The installation of a required component (ADK) failed with exit code 3010 (The requested operation is "
       "successful. Changes will not be effective until the system is rebooted.). Please uninstall the Windows "
       "Assessment and Deployment Kit (ADK) and the Windows PE Add-On if present.",
       1},
      {"1618 of a program that is run", "[adksetup]\nexit=1618\n", "helper", "", "", 2,
       "The installation of a required component (ADK) failed, because another installation process is already "
       "running and must be completed first.",
       1},
      {"1602 install", "[adksetup]\nexit=1602\n", "install", "", "", 2,
       "You canceled the installation of a required component (ADK).", 1},
      {"1602 install_bg", "[adksetup]\nexit=1602\n", "install_bg", "", "", 2,
       "The installation of a required component (ADK) was cancelled.", 1},
      {"HRESULT of 1602", "[adksetup]\nexit=-2147023294\n", "install", "", "", 2,
       "You canceled the installation of a required component (ADK).", 1},
      {"HRESULT in decimal", "[adksetup]\nexit=-2147023294\n", "helper", "", "", 2,
       "The execution of a helper application (ADK) failed with exit code -2147023294.", 1},
      {"1622 retried without the log", "[adksetup]\nexit.1=1622\n", "install",
       R"("/quiet","/log","$LOGFILEPATH$")", "", 1, "", 2},
      {"1622 twice", "[adksetup]\nexit=1622\n", "install_bg", R"("/quiet","/log","$LOGFILEPATH$")", "", 2,
       "failed with exit code 1622 (Error opening installation log file.", 2},
      {"1622 with a joined log switch", "[adksetup]\nexit.1=1622\n", "install", R"("/log=$LOGFILEPATH$")", "", 2,
       "failed with exit code 1622", 1},
  };
  for (const Execution& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(machine.rootFile("kit"));
    machine.script("kit", c.script);
    // The first successful case installs the kit: the later runs report "ok".
    for (const char* kit : {"missing", "ok"})
      control(kit, commands({downloadCommand(componentUrl("setup.exe"), "setup.exe", sha),
                             executeCommand("setup.exe", c.term, c.params, c.successCodes)}));
    basq::P<Creator> creator = makeCreator();
    creator->start();
    const Creator::Status s = run(*creator);
    EXPECT_EQ(s.result, c.result) << s.resultMessage.toUTF8();
    EXPECT_TRUE(contains(s.resultMessage, c.message)) << s.resultMessage.toUTF8();
    const std::string calls = readFile(machine.rootFile("kit/calls.log"));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), c.calls) << calls;
    if (c.calls == 2) {
      const std::string second = calls.substr(calls.find('\n') + 1);
      EXPECT_NE(calls.find(" /quiet /log "), std::string::npos) << calls;
      EXPECT_EQ(second.find("/log"), std::string::npos) << "the retry leaves the log parameters out: " << calls;
    }
  }
}

TEST_F(RescueCreatorRun, PlaceholdersAreFilledForTheTargetAndTheMedium) {
  const std::string sha = installer("components/setup.exe");
  struct Case {
    const char* name;
    int32_t mediaType, architecture;
    const char* arguments;  // as the installer got them
  };
  const std::vector<Case> cases = {
      {"usb x86", 1, 1, "/arch=x86 drive=F:\\ medium= plain"},
      {"disc x64", 2, 2, "/arch=x64 drive=rec1 medium= plain"},
  };
  for (const char* kit : {"missing", "ok"})
    control(kit, commands({downloadCommand(componentUrl("setup.exe"), "setup.exe", sha),
                           executeCommand("setup.exe", "helper",
                                          R"("/arch=$TARGETOSARCH$","drive=$TARGETDRIVE$","medium=$MEDIUM$","plain")")}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(machine.rootFile("kit"));
    basq::P<Creator> creator = makeCreator(c.mediaType, c.architecture);
    creator->start();
    const Creator::Status s = run(*creator);
    EXPECT_EQ(s.result, 1) << s.resultMessage.toUTF8();
    const std::string calls = readFile(machine.rootFile("kit/calls.log"));
    EXPECT_NE(calls.find(std::string(" ") + c.arguments + "\n"), std::string::npos) << calls;
  }
}

TEST_F(RescueCreatorRun, OnlyTheFileWithTheDownloadsDigestRuns) {
  const std::string sha = installer("components/setup.exe");
  struct Case {
    const char* name;
    std::string download;
    bool swap;
    const char* message;
  };
  const std::string url = componentUrl("setup.exe");
  const std::string other(64, 'a');
  const std::vector<Case> cases = {
      {"other digest", downloadCommand(url, "setup.exe", other), false, "is not the one its download named"},
      {"no digest",
       R"({"command":"download","params":{"componentName":"ADK","url":")" + url + R"(","filename":"setup.exe"}})",
       false, "no download command of this run gave its SHA-256"},
      {"swapped after the download", downloadCommand(url, "setup.exe", sha), true, "is not the one its download named"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(machine.rootFile("kit"));
    control("missing", commands({c.download, R"({"command":"message","params":{"text":"Go?"}})",
                                 executeCommand("setup.exe", "install", R"("/quiet")")}));
    basq::P<Creator> creator = makeCreator();
    creator->start();
    Creator::Status s = run(*creator, [](const Creator::Status& st) { return !st.userMessage.isEmpty(); });
    ASSERT_EQ(s.result, 0) << s.resultMessage.toUTF8();
    if (c.swap) {
      // Another program of the machine in the downloaded file's place.
      win::makeBuiltinStub(downloads("setup.exe"), "winsim_cmd", win::CFileVersion{{1, 0, 0, 0}},
                           win::CFileVersion{{1, 0, 0, 0}});
    }
    creator->userHasConfirmedMessage();
    s = run(*creator);
    EXPECT_EQ(s.result, 2);
    EXPECT_TRUE(contains(s.resultMessage, c.message)) << s.resultMessage.toUTF8();
    EXPECT_FALSE(fs::exists(machine.rootFile("kit/calls.log"))) << "nothing ran";
  }
}

// ---- the kit at start and the registry setting

TEST(RescueCreatorKit, InvalidKitEndsWithAMessageAndBootstrapFailureWithAnError) {
  struct Case {
    const char* name;
    win::CKitOptions kit;
    int result;
    const char* message;
  };
  win::CKitOptions noDism;
  noDism.dismExe = false;
  win::CKitOptions badScript;
  badScript.setEnvExitCode = 1;
  const std::vector<Case> cases = {
      {"invalid", noDism, 4,
       "The rescue system could not be created, because another version of Windows Assessment and Deployment Kit "
       "(ADK) is installed. Please uninstall the Windows Assessment and Deployment Kit (ADK) and the Windows PE "
       "Add-On if present. Then try again to create the rescue system."},
      {"bootstrap failed", badScript, 2, "Unable to initialize a necessary component."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RescueTestMachine machine(true, c.kit);
    machine.prepareForCreator();
    strxtest::NginxServer nginx(controlServiceOptions());
    strx::CAppConfig::get()->setValueNonPersistent(
        "backupAPIURL", basq::String::fromUTF8("https://127.0.0.1:" + std::to_string(nginx.tlsPort) + "/api"));
    basq::P<hgwy::RescueMediaCreator> creator(new hgwy::RescueMediaCreator(
        "en", basq::TPathImpl<basq::CWindowsPathTraits>("C:\\app"), 1, 2, hgwy::RescueBuildOptions(), "F:", ""));
    creator->start();
    const hgwy::RescueMediaCreator::Status s = runCreator(*creator, nullptr, "the run's end");
    strx::CAppConfig::get()->setValueNonPersistent("backupAPIURL", "");
    EXPECT_EQ(s.result, c.result);
    EXPECT_EQ(s.resultMessage.toUTF8(), c.message);
    EXPECT_EQ(nginx.accessLog(), "") << "no control request";
  }
}

class RescueCreatorWithKit : public ControlWorld {
 protected:
  RescueCreatorWithKit() : ControlWorld(true) {}
};

TEST_F(RescueCreatorWithKit, RegistrySettingOfExplicitDriverLoading) {
  const basq::String key = "SOFTWARE\\Strx\\StrxBackup";
  struct Case {
    const char* name;
    std::function<void()> set;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"no key", [&] { basq::CRegistryKey::keyExists(basq::CRegistryKey::hiveCurrentUser, key); },
       "explicitlyLoadDrivers = false"},
      {"value 1",
       [&] {
         basq::CRegistryKey(basq::CRegistryKey::hiveCurrentUser, key, basq::CRegistryKey::kWrite, true)
             .setDWORDValue("rescueExplicitlyLoadDrivers", 1);
       },
       "explicitlyLoadDrivers = true"},
      {"key without the value",
       [&] {
         basq::CRegistryKey(basq::CRegistryKey::hiveCurrentUser, key, basq::CRegistryKey::kWrite, true)
             .deleteValue("rescueExplicitlyLoadDrivers");
       },
       "explicitlyLoadDrivers = false"},
  };
  control("ok", commands({R"({"command":"createMediumWithADK"})"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set();
    basq::P<basq::CLogCapture> log(new basq::CLogCapture);
    onEntering[Creator::StateCreatingMedium] = [](Creator& creator) { creator.abort(); };
    basq::P<Creator> creator = makeCreator();
    creator->start();
    const Creator::Status s = run(*creator);
    EXPECT_EQ(s.result, 3);
    bool found = false, warned = false;
    for (const auto& r : log->records()) {
      found = found || r.message == c.logged;
      warned = warned || r.message.startsWith("Application regkey does not exist: HKEY_CURRENT_USER\\SOFTWARE\\Strx");
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(warned, std::string(c.name) == "no key");
  }
}

// ---- without the control service's commands

TEST_F(RescueCreatorWithKit, WithoutAControlAnswerAWorkingKitMakesTheMediumAlone) {
  writeFile(machine.c("disc.bin"), "");
  writeFile(machine.rootFile("devices.ini"),
            "[recorder.1]\nid=rec1\nproduct=DVD\nmount=F:\\\ndrive=stdio:" + machine.c("disc.bin") + "\n");
  // No answer for the kit status "ok": nginx says 404.
  basq::P<basq::CLogCapture> log(new basq::CLogCapture);
  basq::P<Creator> creator = makeCreator();
  creator->start();
  const Creator::Status s = run(*creator);
  ASSERT_EQ(s.result, 1) << s.resultMessage.toUTF8();
  EXPECT_DOUBLE_EQ(s.overallProgress, 1.0) << "the medium's step is the whole run";
  bool warned = false;
  for (const auto& r : log->records())
    warned = warned || r.message.startsWith("Rescue control request failed, but RMC init was successful.");
  EXPECT_TRUE(warned);
  const std::string tree = mustRunTool("xorriso -indev " + shellQuote(machine.c("disc.bin")) + " -find / 2>/dev/null");
  EXPECT_NE(tree.find("/sources/boot.wim"), std::string::npos) << tree;
}

TEST_F(RescueCreatorRun, AFailedControlRequestWithoutAKitAndAFinalMessageEndTheRun) {
  struct Case {
    const char* name;
    std::string control;  // empty: no answer (404)
    int result;
    const char* message;
    const char* link;
  };
  const std::vector<Case> cases = {
      {"no answer", "", 2, "", ""},
      {"final message",
       commands({R"({"command":"endWithMessage","params":{"message":"Please update first.","moreInfoUrl":"https://example.invalid/update"}})",
                 R"({"command":"createMediumWithADK"})"}),
       4, "Please update first.", "https://example.invalid/update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(nginx.wwwFolder() + "/api/control-missing.json");
    if (!c.control.empty()) control("missing", c.control);
    basq::P<Creator> creator = makeCreator();
    creator->start();
    const Creator::Status s = run(*creator);
    EXPECT_EQ(s.result, c.result) << s.resultMessage.toUTF8();
    if (*c.message) {
      EXPECT_EQ(s.resultMessage.toUTF8(), c.message);
    }
    EXPECT_FALSE(s.resultMessage.isEmpty());
    EXPECT_EQ(s.moreInfoUrl.toUTF8(), c.link);
    EXPECT_EQ(creator->getState(), Creator::StateDone);
  }
}

// ---- abort and confirmation

TEST_F(RescueCreatorRun, AbortInEachStateEndsOnceAndLateConfirmationsChangeNothing) {
  writeFile(nginx.wwwFolder() + "/slow/big.bin", std::string(1 << 20, 'b'));
  const std::string sha = sha256Hex(std::string(1 << 20, 'b'));
  const std::string slowUrl = "https://127.0.0.1:" + std::to_string(nginx.tlsPort) + "/slow/big.bin";
  control("missing", commands({R"({"command":"message","params":{"text":"Ready?"}})",
                               downloadCommand(slowUrl, "big.bin", sha), R"({"command":"message","params":{"text":"Again?"}})"}));
  for (int32_t state : {Creator::StateDetectingAdk, Creator::StateControlRequest, Creator::StateWaitingForConfirmation,
                        Creator::StateDownloading}) {
    SCOPED_TRACE(state);
    fs::remove_all(downloads());
    onEntering.clear();
    if (state == Creator::StateDownloading)
      onEntering[Creator::StateWaitingForConfirmation] = [](Creator& creator) { creator.userHasConfirmedMessage(); };
    // The abort comes while the creator is in the state: it is queued as
    // the state is entered, before anything that could move it on.
    onEntering[state] = [state](Creator& creator) {
      // A confirmation while downloading is no confirmation of the next message.
      if (state == Creator::StateDownloading) creator.userHasConfirmedMessage();
      creator.abort();
    };
    basq::P<Creator> creator = makeCreator();
    creator->start();
    Creator::Status s = run(*creator);
    EXPECT_EQ(s.result, 3);
    EXPECT_EQ(s.resultMessage, "The operation was aborted by the user.");
    ASSERT_GE(entered.size(), 2u);
    EXPECT_EQ(entered.back(), Creator::StateDone);
    EXPECT_EQ(entered[entered.size() - 2], state) << "ended from the state it was aborted in: " << statesText(entered);
    creator->abort();
    creator->userHasConfirmedMessage();
    creator->update();
    creator->getStatus(s);
    EXPECT_EQ(s.result, 3);
    EXPECT_EQ(creator->getState(), Creator::StateDone);
    EXPECT_EQ(std::count(entered.begin(), entered.end(), Creator::StateDone), 1) << statesText(entered);
  }
}

TEST_F(RescueCreatorRun, ConfirmationOutsideAMessageIsIgnored) {
  writeFile(nginx.wwwFolder() + "/slow/big.bin", std::string(256 << 10, 'b'));
  const std::string slowUrl = "https://127.0.0.1:" + std::to_string(nginx.tlsPort) + "/slow/big.bin";
  control("missing", commands({downloadCommand(slowUrl, "big.bin", sha256Hex(std::string(256 << 10, 'b'))),
                               R"({"command":"message","params":{"text":"Ready?"}})"}));
  basq::P<Creator> creator = makeCreator();
  creator->start();
  run(*creator, [&](const Creator::Status&) { return hasEntered(Creator::StateDownloading); }, "the download");
  creator->userHasConfirmedMessage();
  Creator::Status s =
      run(*creator, [](const Creator::Status& st) { return !st.userMessage.isEmpty(); }, "the message after it");
  EXPECT_EQ(s.userMessage, "Ready?");
  for (int i = 0; i < 5; ++i) creator->update();
  creator->getStatus(s);
  EXPECT_EQ(s.userMessage, "Ready?") << "still waiting";
  EXPECT_EQ(creator->getState(), Creator::StateWaitingForConfirmation);
}

// ---- burn devices

TEST(RescueBurnDevices, ListStatusUnknownAndShortIds) {
  RescueTestMachine machine(false);
  const std::string longId = "\\\\?\\scsi#cdrom&ven_winsim&prod_" + std::string(200, 'x') + "#1";
  writeFile(machine.c("writable.bin"), "");
  writeFile(machine.c("protected.bin"), "");
  ::chmod(machine.c("protected.bin").c_str(), 0444);
  writeFile(machine.rootFile("devices.ini"),
            "[recorder.1]\nid=rec1\nproduct=DVD\nmount=F:\\\ndrive=stdio:" + machine.c("writable.bin") +
                "\n[recorder.2]\nid=" + longId + "\nproduct=BD\nmount=G:\\\ndrive=stdio:" + machine.c("protected.bin") +
                "\n");
  const auto devices = hgwy::RescueMediaCreator::listBurnDevices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]->getName(), "F: [DVD]");
  EXPECT_EQ(devices[0]->getBurnDeviceId(), "cmVjMQ") << "short ids travel as they are";
  EXPECT_EQ(devices[1]->getName(), "G: [BD]");
  const std::string shortened = devices[1]->getBurnDeviceId();
  EXPECT_TRUE(shortened.ends_with(".id")) << shortened;
  EXPECT_EQ(hgwy::decodeUrlSafeShortId(basq::String::fromUTF8(shortened)).toUTF8(), longId);
  EXPECT_EQ(hgwy::RescueMediaCreator::listBurnDevices()[1]->getBurnDeviceId(), shortened) << "same text, same id";

  auto status = [](const std::string& id) {
    return hgwy::RescueMediaCreator::getBurnDeviceStatus(basq::String::fromUTF8(id))->getMediaStatus().getValue();
  };
  EXPECT_EQ(status("cmVjMQ"), "ok");
  EXPECT_EQ(status(shortened), "invalidOrUnsupported");
  try {
    status(hgwy::encodeUrlSafeShortId("nosuch").toUTF8());
    ADD_FAILURE() << "an unknown device";
  } catch (const hgwy::ApiCoreError& e) {
    EXPECT_EQ(e.getMessage(), "Device not found [lwk:deviceNotFound]");
  }
  // A short id of another process.
  try {
    status("1f2e3d.id");
    ADD_FAILURE() << "an id this process never made";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), "Invalid shortened ID: 1f2e3d.id");
  }
}

}  // namespace
