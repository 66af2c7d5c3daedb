// The shadow copy set and what it stands on: the path mapper, the slots, the
// enumerator's reading of vssadmin's text, and the snapshot server's retries
// and repairs against faults the machine's VSS injects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "basq/Log.h"
#include "basq/Registry.h"
#include "basq/Thread.h"
#include "basq/Time.h"
#include "snlx/DaemonController.h"
#include "snlx/WindowsServiceHandle.h"
#include "strx/AbortCheckers.h"
#include "strx/AppConfig.h"
#include "strx/EngineErrors.h"
#include "strx/ShadowPathMapper.h"
#include "strx/VolumeShadowCopy.h"
#include "strx/VolumeShadowCopyEnumerator.h"
#include "strx/WindowsVSSSnapshotServer2003.h"
#include "strxtest/ScriptedSnapshotFactory.h"
#include "strxtest/TestMachine.h"
#include "win/ServiceControl.h"

namespace {

namespace fs = std::filesystem;
using basq::P;
using basq::String;
using strx::CWindowsPath;

TEST(ShadowPathMapper, MostSpecificRootFirstAndLetterCaseIgnored) {
  basq::TMap<String, String> roots;
  roots.set(u"C:\\", u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\");
  roots.set(u"C:\\mnt\\data", u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy2\\");
  roots.set(u"E:\\", u"E:\\");  // left out of the set: read live
  P<strx::CShadowPathMapper> mapper(new strx::CShadowPathMapper(roots));
  struct Case {
    const char16_t* path;
    const char16_t* shadow;
  } cases[] = {
      {u"C:\\mnt\\data\\x", u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy2\\x"},
      {u"C:\\mnt\\data", u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy2\\"},
      {u"C:\\mnt\\other", u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\mnt\\other"},
      {u"C:\\mnt\\database", u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\mnt\\database"},
      {u"c:\\MNT\\Data\\x", u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy2\\x"},
      {u"c:\\users", u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\users"},
      {u"E:\\x\\..\\y", u"E:\\y"},
      {u"D:\\x", u"D:\\x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(String(c.path).toUTF8());
    const CWindowsPath shadow = mapper->getShadowPath(CWindowsPath(c.path));
    EXPECT_EQ(shadow.toString(), String(c.shadow));
    if (String(c.path).startsWith(u"C:")) {
      EXPECT_EQ(mapper->getNormalPath(shadow).toString(), CWindowsPath(c.path).toAbsolute().toString());
    }
  }
}

TEST(ShadowCopyMapping, AShadowDeviceMapsUnlessItIsMissingOrTheVolumeItself) {
  using strx::ShadowDeviceVerdict;
  const char16_t* volume = u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2";
  const char16_t* shadow = u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1";
  struct Case {
    const char* what;
    const char16_t* shadowDevice;
    bool optional;
    ShadowDeviceVerdict verdict;
  } cases[] = {
      {"a shadow device", shadow, false, ShadowDeviceVerdict::map},
      {"a shadow device of an optional volume", shadow, true, ShadowDeviceVerdict::map},
      {"none for an optional volume", u"", true, ShadowDeviceVerdict::leaveOut},
      {"none for a volume the set must hold", u"", false, ShadowDeviceVerdict::implausible},
      {"the volume itself", volume, true, ShadowDeviceVerdict::implausible},
      {"the volume itself in other letter case", u"\\\\?\\globalroot\\device\\harddiskvolume2", false,
       ShadowDeviceVerdict::implausible},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(strx::judgeShadowDevice(String(c.shadowDevice), String(volume), c.optional), c.verdict);
  }
}

TEST(ShadowCopySlots, WithOneSlotASecondSetWaitsForTheFirstToEnd) {
  strxtest::CTestMachine machine;
  P<strx::CVolumeShadowCopySlotManager> slots(new strx::CVolumeShadowCopySlotManager());
  slots->setSlotLimit(1);
  P<strxtest::CScriptedSnapshotFactory> factory(new strxtest::CScriptedSnapshotFactory());
  auto makeSet = [&] {
    return P<strx::CVolumeShadowCopy>(
        new strx::CVolumeShadowCopy({}, false, {}, true, 420000, 30000, 480000, false, factory, slots));
  };
  P<strx::CVolumeShadowCopy> first = makeSet();
  ASSERT_TRUE(first->waitCreateFinished(-1));
  EXPECT_TRUE(first->wasCreateSuccessful());
  EXPECT_TRUE(first->getSetID().isEmpty());
  P<strx::CVolumeShadowCopy> second = makeSet();
  EXPECT_FALSE(second->waitCreateFinished(300));
  first->signalDestroy();
  ASSERT_TRUE(first->waitDestroyFinished(-1));
  ASSERT_TRUE(second->waitCreateFinished(-1));
  EXPECT_TRUE(second->wasCreateSuccessful());

  // An aborted waiter gives up within a poll.
  P<strx::CVolumeShadowCopy> third = makeSet();
  basq::CLogCapture log;
  third->signalAbortCreate();
  ASSERT_TRUE(third->waitCreateFinished(-1));
  EXPECT_FALSE(third->wasCreateSuccessful());
  EXPECT_THROW(third->throwThreadError(), strx::CVolumeShadowCopyCreationAbortedError);
  EXPECT_TRUE(log.contains(u"abortChecker reason: abortImmediatelySignal"));
}

TEST(ShadowCopyEnumerator, ReadsVssadminTextAndSkipsWhatItCannotRead) {
  const String good =
      u"vssadmin header\r\n\r\n"
      u"Contents of shadow copy set ID: {11111111-2222-4333-8444-555555555555}\r\n"
      u"   Contained 2 shadow copies at creation time: 12/27/2026 8:00:00 PM\r\n"
      u"      Shadow Copy ID: {aaaaaaaa-2222-4333-8444-555555555555}\r\n"
      u"         Original Volume: (C:)\\\\?\\Volume{c0000000-0000-4000-8000-000000000000}\\\r\n"
      u"         Shadow Copy Volume: \\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7\r\n"
      u"      Shadow Copy ID: {bbbbbbbb-2222-4333-8444-555555555555}\r\n"
      u"\t\t\tOriginal Volume: (D:)\\\\?\\Volume{d0000000-0000-4000-8000-000000000000}\\\r\n"
      u"\t\t\tShadow Copy Volume: \\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy8\r\n";
  struct Case {
    const char* name;
    String text;
    size_t sets;
    size_t volumesOfFirst;
    bool problems;
  } cases[] = {
      {"CRLF and tab indents", good, 1, 2, false},
      {"a volume line without its closing", good.replaced(u"0000}\\\r\n\t", u"0000}\r\n\t"), 1, 1, true},
      {"a header right after a detail line joins the set before",
       good + u"Contents of shadow copy set ID: {22222222-2222-4333-8444-555555555555}\r\n"
              u"      Shadow Copy ID: {cccccccc-2222-4333-8444-555555555555}\r\n"
              u"         Original Volume: (E:)\\\\?\\Volume{e0000000-0000-4000-8000-000000000000}\\\r\n"
              u"         Shadow Copy Volume: \\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy9\r\n",
       1, 3, false},
      {"a copy without a set", u"      Shadow Copy ID: {cccccccc-2222-4333-8444-555555555555}\n         Original x\n", 0,
       0, true},
      {"a set ID that is no GUID", u"Contents of shadow copy set ID: {nope}\n", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    strx::CVolumeShadowCopyEnumerator e(c.text);
    EXPECT_EQ(size_t(std::distance(e.beginSets(), e.endSets())), c.sets);
    EXPECT_EQ(e.getAnyParsingProblems(), c.problems);
    if (c.sets == 0) continue;
    basq::PC<strx::CVolumeShadowCopySet> set = e.findSetByID(u"{11111111-2222-4333-8444-555555555555}");
    ASSERT_TRUE(set);
    EXPECT_EQ(size_t(std::distance(set->beginVolumes(), set->endVolumes())), c.volumesOfFirst);
    basq::PC<strx::CVolumeShadowCopySet::CVolume> v =
        set->findVolumeByVolumeName(u"\\\\?\\VOLUME{c0000000-0000-4000-8000-000000000000}\\");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->shadowCopyDevicePath, String(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7"));
  }
}

// The services of the repairs, as a test sets them.
class CScriptedServices : public basq::CBase, public virtual strx::IVSSServiceControl {
 public:
  std::set<String> disabled, stopped, enabledAuto, started;
  bool isDisabled(const String& s) override { return disabled.count(s) > 0; }
  void enable(const String& s, bool autostart) override {
    disabled.erase(s);
    if (autostart) enabledAuto.insert(s);
  }
  bool isStopped(const String& s) override { return stopped.count(s) > 0; }
  void start(const String& s) override {
    stopped.erase(s);
    started.insert(s);
  }
  void stop(const String& s) override { stopped.insert(s); }
  bool isRunningAndReady(const String& s) override { return stopped.count(s) == 0; }
};

class SnapshotServer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(machine.root() / "Windows" / "System32");
    fs::create_directories(machine.root() / "vss");
    const P<strx::CAppConfig>& config = strx::CAppConfig::get();
    basq::CRegistryKey key(basq::CRegistryKey::hiveLocalMachine,
                           u"Software\\" + config->getVendorIDForPaths() + u"\\" + config->getIDForPaths(),
                           basq::CRegistryKey::KEY_WRITE, true);
    key.setDWORDValue(u"vssRetryWaitMillis", 10);
    key.setDWORDValue(u"vssShortRetryWaitMillis", 5);
    key.setDWORDValue(u"vssPollMillis", 5);
    key.setDWORDValue(u"vssServiceWaitMillis", 50);
    checker = new strx::CAbortCheckerWithSignalsAndTimeouts(nullptr, -1, nullptr, -1);
  }
  // The server over drive C: (the test's folder, which no copy can be made
  // of), with scripted services.
  P<strx::CWindowsVSSSnapshotServer2003> server(bool persistent, bool optional = false, bool scripted = true) {
    P<strx::IVolumeSnapshot> s = strx::newWindowsVSSSnapshotServer2003(checker, persistent);
    auto* concrete = dynamic_cast<strx::CWindowsVSSSnapshotServer2003*>(s.get());
    if (scripted) concrete->setServiceControl(services);
    concrete->addVolume(basq::COnDemandVolumeInfo::fromRoot(CWindowsPath(u"C:\\"))->getID(), optional);
    return concrete;
  }
  // The configuration and its key come from the build's product folder,
  // which the test machine's drives do not map: loaded before it.
  bool configLoaded = (strx::CAppConfig::get(), true);
  strxtest::CTestMachine machine;
  P<strx::IAbortChecker> checker;
  P<CScriptedServices> services{new CScriptedServices()};
};

TEST_F(SnapshotServer, TriesChangeTheirContextWritersProviderAndTimeOutsByTheError) {
  machine.write("vss/control.ini",
                "[writers]\nDemo Writer = {0d0d0d0d-0000-4000-8000-000000000001}\n"
                "[results]\nAddToSnapshotSet = 0x800423F2\n");
  struct Case {
    bool persistent;
    std::vector<const char16_t*> lines;
  } cases[] = {
      {true,
       {u"(VSS_CTX_APP_ROLLBACK)", u"(VSS_CTX_NAS_ROLLBACK)", u"(VSS_CTX_FILE_SHARE_BACKUP)",
        u"Beginning try 1 (writersEnabled: false, forceWindowsProvider: false",
        u"Beginning try 4 (writersEnabled: false, forceWindowsProvider: true, skipOptionalVolumes: false, "
        u"timeoutFactor: 2)",
        u"name=\"Demo Writer\""}},
      {false, {u"(VSS_CTX_BACKUP)", u"(VSS_CTX_FILE_SHARE_BACKUP)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.persistent);
    machine.write("vss/control.ini",
                  "[writers]\nDemo Writer = {0d0d0d0d-0000-4000-8000-000000000001}\n"
                  "[results]\nAddToSnapshotSet = 0x800423F2, E_UNEXPECTED, E_UNEXPECTED, E_UNEXPECTED, "
                  "E_UNEXPECTED" + std::string(c.persistent ? "" : " ") + "\n");
    P<strx::CWindowsVSSSnapshotServer2003> s = server(c.persistent);
    basq::CLogCapture log;
    try {
      s->make(checker);
      FAIL() << "made";
    } catch (const strx::CVolumeSnapshotError& e) {
      EXPECT_EQ(e.getCode(), 4);
      EXPECT_EQ(e.getWindowsHRESULT(), 0x8000FFFFu);
      EXPECT_EQ(e.getProps().get(u"func"), String(u"IVssBackupComponents::AddToSnapshotSet"));
    }
    for (const char16_t* line : c.lines) EXPECT_TRUE(log.contains(line)) << String(line).toUTF8();
    EXPECT_FALSE(log.contains(u"Beginning try 5"));
    EXPECT_FALSE(s->isPersistent());
  }
}

// Drive C: cannot be copied: left out at once. A failure that may pass
// (E_UNEXPECTED) waits the short wait before the try without it.
TEST_F(SnapshotServer, AnOptionalVolumeIsLeftOutAfterAFailedTry) {
  struct Case {
    const char* results;
    const char16_t* retryLine;
    const char16_t* notLogged;
  } cases[] = {
      {"", u"VSS: Retrying snapshot at once.", u" and retrying snapshot..."},
      {"[results]\nAddToSnapshotSet = E_UNEXPECTED\n", u"VSS: Waiting 5 and retrying snapshot...",
       u"VSS: Retrying snapshot at once."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.results);
    machine.write("vss/control.ini", c.results);
    P<strx::CWindowsVSSSnapshotServer2003> s = server(false, true);
    basq::CLogCapture log;
    s->make(checker);
    EXPECT_TRUE(log.contains(u"Beginning try 1 (writersEnabled: true, forceWindowsProvider: false, "
                             u"skipOptionalVolumes: true"));
    EXPECT_TRUE(log.contains(c.retryLine));
    EXPECT_FALSE(log.contains(c.notLogged));
    EXPECT_TRUE(log.contains(u"<vss-skipped-volumes complete=\"true\"><volume"));
    EXPECT_TRUE(
        s->getShadowDevicePath(basq::COnDemandVolumeInfo::fromRoot(CWindowsPath(u"C:\\"))->getID()).isEmpty());
  }
}

TEST_F(SnapshotServer, ServicesAreReEnabledAndStartedAndARepairRetriesAtOnce) {
  services->disabled = {u"VSS", u"RpcSs"};
  services->stopped = {u"EventSystem"};
  machine.write("vss/control.ini", "[results]\nCreateVssBackupComponents = S_OK, 0x80042318\n");
  P<strx::CWindowsVSSSnapshotServer2003> s = server(false, true);
  basq::CLogCapture log;
  s->make(checker);
  EXPECT_EQ(services->enabledAuto, std::set<String>{u"RpcSs"});
  EXPECT_TRUE(services->disabled.empty());
  EXPECT_EQ(services->started, std::set<String>{u"EventSystem"});
  EXPECT_TRUE(log.contains(u"VSS: Required service 'VSS' is disabled. Re-enabling it (autostart: false)."));
  EXPECT_TRUE(log.contains(u"VSS: Finished trying to fix volume shadow copy problem (fixedAnything: true)."));
  // Fixed on try 0: the second try keeps its parameters.
  EXPECT_TRUE(log.contains(u"Beginning try 1 (writersEnabled: true, forceWindowsProvider: false, "
                           u"skipOptionalVolumes: false, timeoutFactor: 1)"));
}

// The machine's own services control manager: entries of sentinel's test
// service stand for the system's services.
TEST_F(SnapshotServer, TheMachinesServiceEntriesAreReEnabledAndTheStoppedAutostartOneStarted) {
  // Drive D: holds the build's programs.
  machine.write("drives.ini", "[drives]\nC=" + machine.hostFolder("") + "\nD=/\n");
  machine.write("services.ini", "[supervisor]\nstopSeconds=2\nkillSeconds=2\nrestartLimit=0\n");
  basq::CRegistryKey(basq::CRegistryKey::hiveLocalMachine,
                     u"Software\\" + strx::CAppConfig::get()->getVendorIDForPaths() + u"\\" +
                         strx::CAppConfig::get()->getIDForPaths(),
                     basq::CRegistryKey::KEY_WRITE, true)
      .setDWORDValue(u"vssServiceWaitMillis", 300000);
  const char* dir = std::getenv("STRX_TEST_BINARY_DIR");
  const std::string program = (fs::path(dir ? dir : ".") / ".." / "sentinel" / "sentinel_test_service").lexically_normal();
  struct Entry {
    const char16_t* name;
    bool disabled, running;
  };
  const Entry entries[] = {{u"EventSystem", true, false}, {u"VSS", true, false}, {u"RpcSs", false, true}};
  struct Uninstall {
    ~Uninstall() {
      for (const char16_t* name : {u"EventSystem", u"VSS", u"RpcSs"}) {
        snlx::CDaemonController c(name, CWindowsPath());
        try {
          c.uninstall();
          c.waitUninstalled(60000);
        } catch (const std::exception&) {
        }
      }
    }
  } uninstall;
  for (const Entry& e : entries) {
    snlx::CDaemonInfo info;
    info.setDisplayName(e.name);
    info.setExePath(basq::fromHostPath(program));
    info.getParams().add(u"normal");
    snlx::CDaemonController::install(info, e.name, CWindowsPath(), String(), String(), String(), String());
    snlx::CDaemonController c(e.name, CWindowsPath());
    if (e.disabled) c.disable();
    if (e.running) {
      c.start();
      ASSERT_EQ(c.waitRunningAndReady(60000), 1);
    }
  }
  machine.write("vss/control.ini", "[results]\nCreateVssBackupComponents = S_OK, 0x80042318\n");
  P<strx::CWindowsVSSSnapshotServer2003> s = server(false, true, false);
  basq::CLogCapture log;
  s->make(checker);

  snlx::CDaemonController eventSystem(u"EventSystem", CWindowsPath()), vss(u"VSS", CWindowsPath()),
      rpc(u"RpcSs", CWindowsPath());
  EXPECT_FALSE(eventSystem.isDisabled());
  EXPECT_FALSE(vss.isDisabled());
  EXPECT_EQ(eventSystem.checkRunningAndReady(), 1);  // the wait saw it running
  EXPECT_TRUE(vss.isStopped());                      // on demand: not started
  EXPECT_EQ(rpc.checkRunningAndReady(), 1);
  basq::TBuffer<unsigned char> config;
  EXPECT_EQ(snlx::CWindowsServiceHandle(u"EventSystem", win::SERVICE_QUERY_CONFIG).queryConfig(config)->dwStartType,
            win::SERVICE_AUTO_START);
  EXPECT_EQ(snlx::CWindowsServiceHandle(u"VSS", win::SERVICE_QUERY_CONFIG).queryConfig(config)->dwStartType,
            win::SERVICE_DEMAND_START);
  EXPECT_TRUE(log.contains(u"VSS: Required autostart service 'EventSystem' is not running. Starting it."));
  EXPECT_FALSE(log.contains(u"VSS: Required autostart service 'RpcSs' is not running."));
  EXPECT_TRUE(log.contains(u"VSS: All autostart services are running."));
  EXPECT_TRUE(log.contains(u"VSS: Finished trying to fix volume shadow copy problem (fixedAnything: true)."));
}

TEST_F(SnapshotServer, ABadServiceDllIsRepairedAndAGoodOneKept) {
  machine.write("drives.ini", "[drives]\nC=" + machine.hostFolder("") + "\nW=" + machine.root().string() + "\n");
  const std::string system = (machine.root() / "Windows" / "System32").string();
  strxtest::writeFile(system + "/swprv.dll", "dll");
  machine.setEnv("Systemroot", basq::fromHostPath((machine.root() / "Windows").string()).toString().toUTF8());
  const String key = u"SYSTEM\\CurrentControlSet\\Services\\swprv\\Parameters";
  struct Case {
    const char* name;
    String current;
    String after;
    bool backup;
  } cases[] = {
      {"missing file", u"C:\\nowhere\\swprv.dll", u"%Systemroot%\\System32\\swprv.dll", true},
      {"empty", u"", u"%Systemroot%\\System32\\swprv.dll", false},
      {"good", basq::fromHostPath(system + "/swprv.dll").toString(), basq::fromHostPath(system + "/swprv.dll").toString(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      basq::CRegistryKey k(basq::CRegistryKey::hiveLocalMachine, key, basq::CRegistryKey::KEY_WRITE, true);
      k.setStringValue(u"ServiceDll", c.current);
      k.deleteValue(u"ServiceDll_bak");
    }
    machine.write("vss/control.ini", std::string("[results]\nAddToSnapshotSet = E_UNEXPECTED, E_UNEXPECTED, "
                                                 "E_UNEXPECTED, E_UNEXPECTED, E_UNEXPECTED\n; ") + c.name + "\n");
    P<strx::CWindowsVSSSnapshotServer2003> s = server(false);
    EXPECT_THROW(s->make(checker), strx::CVolumeSnapshotError);
    basq::CRegistryKey k(basq::CRegistryKey::hiveLocalMachine, key);
    EXPECT_EQ(k.getStringValue(u"ServiceDll"), c.after);
    EXPECT_EQ(k.hasValue(u"ServiceDll_bak"), c.backup);
    EXPECT_FALSE(k.hasValue(u"ServiceDll_basqnew"));
  }
}

}  // namespace
