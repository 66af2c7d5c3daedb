/*
 * Tests how an installed Windows ADK is found, chosen and started, and how driver INF files are
 * read. Kits are described by CKitOptions and installed on a simulated machine, where AdkLocations
 * has to run findAdk before its bootstrap and package calls are made. The choice rules are also
 * tested alone, on plain values and hand-made candidates. The INF cases write one file each and
 * compare the class, provider, date and version that DriverInfFile gives back.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "RescueTestMachine.h"
#include "hgwy/RMBAdkLocations.h"
#include "hgwy/RMBDriverInfFile.h"
#include "win/RegistryHive.h"

namespace {

using namespace rescuetest;
using strxtest::writeFile;

// The two version texts are compared only when result is 0, so cases that expect a failure leave
// them empty.
struct KitCase {
  const char* name;
  std::vector<win::CKitOptions> kits;
  int result;
  const char* adkVersion;
  const char* sdkVersion;
};

// GoogleTest finds this by overload and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const KitCase& c, std::ostream* os) { *os << c.name; }

win::CKitOptions kit(const char* root, const char* suffix, win::CFileVersion version = {{10, 1, 22621, 1}}) {
  win::CKitOptions o;
  o.kitsRoot = root;
  o.kitsRootSuffix = suffix;
  o.dismVersion = version;
  return o;
}

// A set sdkKey takes the place of the KitsRoot value: with "v10" no kit is found, although an
// empty suffix alone would count as 80.
win::CKitOptions sdkKit(const char* root, const char* key, win::CFileVersion version) {
  win::CKitOptions o = kit(root, "", version);
  o.sdkKey = key;
  return o;
}

// Switches off one part of a kit through a member pointer. The options are taken by value, so the
// caller's copy keeps the part.
win::CKitOptions without(win::CKitOptions o, bool win::CKitOptions::*part) {
  o.*part = false;
  return o;
}

class KitLocation : public ::testing::TestWithParam<KitCase> {};

TEST_P(KitLocation, NewestSuitableKitIsChosen) {
  // Starts without a kit, so only the kits of the case are installed.
  RescueTestMachine machine(false);
  for (const auto& k : GetParam().kits) win::installSimulatedKit(k);
  AdkLocations adk;
  EXPECT_EQ(adk.findAdk(), GetParam().result);
  if (GetParam().result == 0) {
    EXPECT_EQ(adk.getAdkVersionString(), GetParam().adkVersion);
    EXPECT_EQ(adk.getSdkVersion(), GetParam().sdkVersion);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Trees, KitLocation,
    ::testing::Values(
        KitCase{"TwoKitsTheNewerWins",
                {kit("C:\\Kits\\Old", "10", {{10, 1, 19041, 1}}), sdkKit("C:\\Kits\\New", "v10.0A", {{10, 1, 22621, 1}})},
                0, "10.1.22621.1", "v10.0A"},
        KitCase{"KitsRootWithoutSuffixIs80", {kit("C:\\Kits\\K", "")}, 0, "10.1.22621.1", "80"},
        KitCase{"KitsRoot81", {kit("C:\\Kits\\K", "81")}, 0, "10.1.22621.1", "81"},
        KitCase{"KitsRootXYIsSkipped", {kit("C:\\Kits\\K", "XY")}, -2, "", ""},
        KitCase{"SdkKeyV10WithoutMinorIsSkipped", {sdkKit("C:\\Kits\\K", "v10", {{10, 1, 22621, 1}})}, -2, "", ""},
        KitCase{"NoKitAtAll", {}, -2, "", ""},
        KitCase{"KitWithoutWindowsPE", {without(kit("C:\\Kits\\K", "10"), &win::CKitOptions::winPE)}, -4, "", ""},
        KitCase{"KitWithoutDism", {without(kit("C:\\Kits\\K", "10"), &win::CKitOptions::dismExe)}, -1, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The name is matched without regard to case, and a bare KitsRoot means 80. One letter after the
// number is accepted, as in 10a, but two are not, as in 10ab.
TEST(KitChoice, AKitsRootValueNamesItsVersionOrNoKit) {
  const struct {
    const char* value;
    const char* version;  // empty: no kit
  } cases[] = {
      {"KitsRoot10", "10"},    {"kitsroot81", "81"},       {"KITSROOT", "80"},  {"KitsRoot8", "8"},
      {"KitsRoot10a", "10a"},  {"KitsRoot1055", "1055"},   {"KitsRoot99x", "99x"},
      {"KitsRoot10ab", ""},    {"KitsRootXY", ""},         {"KitsRoot1", ""},   {"KitsRoot81.1", ""},
      {"InstallRoot10", ""},   {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kitsRootVersionText(basq::String(c.value)), basq::String(c.version)) << c.value;
}

TEST(KitChoice, TheNewestSuitableCandidateIsChosenElseTheReasonForNone) {
  auto candidate = [](bool kit, bool suitable, const char* tools, const char* winPE) {
    AdkCandidate c;
    c.kitFolderExists = kit;
    c.suitable = suitable;
    c.deploymentToolsFolder = tools;
    c.winPEFolder = winPE;
    return c;
  };
  // An empty folder text marks the missing part, and each unsuitable candidate lacks something
  // different, so that every reason for a refusal can be told from its result.
  const AdkCandidate good = candidate(true, true, "T", "P"), noWinPE = candidate(true, false, "T", ""),
                     noTools = candidate(true, false, "", "P"), noKit = candidate(false, false, "", "");
  // Candidates are keyed by version. A newer unsuitable one does not hide an older suitable one,
  // and one without a kit folder counts as no kit, giving -2.
  const struct {
    const char* what;
    std::map<uint64_t, AdkCandidate> candidates;
    int result;
    uint64_t chosen;  // the version chosen when the result is 0
  } cases[] = {
      {"none", {}, -2, 0},
      {"no kit folder", {{1, noKit}}, -2, 0},
      {"the newest suitable", {{1, good}, {3, good}, {2, noWinPE}}, 0, 3},
      {"an older suitable behind a newer unsuitable", {{1, good}, {2, noWinPE}}, 0, 1},
      {"a kit without Windows PE", {{1, noTools}, {2, noWinPE}}, -4, 0},
      {"a kit without its tools", {{1, noTools}, {2, noKit}}, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const AdkChoice choice = chooseAdk(c.candidates);
    EXPECT_EQ(choice.result, c.result);
    ASSERT_EQ(choice.chosen != nullptr, c.result == 0);
    if (choice.chosen) {
      // Compares addresses: the choice points into the map it was given, so that map has to
      // outlive it.
      EXPECT_EQ(choice.chosen, &c.candidates.at(c.chosen));
    }
  }
}

TEST(KitBootstrap, EnvironmentScriptAndWinPERoot) {
  {
    // Each block has its own machine, so that one is torn down before the next is installed.
    RescueTestMachine machine;
    AdkLocations adk;
    ASSERT_EQ(adk.findAdk(), 0);
    EXPECT_EQ(adk.bootstrapAndCheckAdk(), 0);
    EXPECT_EQ(adk.readAdkEnvironmentVariable("WinPERoot"),
              "C:\\Program Files (x86)\\Windows Kits\\10\\Assessment and Deployment Kit\\Windows Preinstallation "
              "Environment");
    // An undefined variable reads as empty text, not as an error.
    EXPECT_EQ(adk.readAdkEnvironmentVariable("NoSuchVariable"), "");
  }
  {
    win::CKitOptions failing;
    // The kit is still found, since the script's exit code only shows when bootstrapping runs it.
    failing.setEnvExitCode = 1;
    RescueTestMachine machine(true, failing);
    AdkLocations adk;
    ASSERT_EQ(adk.findAdk(), 0);
    EXPECT_EQ(adk.bootstrapAndCheckAdk(), -5);
  }
  {
    win::CKitOptions noRoot;
    // Here the script succeeds but leaves WinPERoot undefined, which gives -1 rather than the -5
    // of a failing script.
    noRoot.definesWinPERoot = false;
    RescueTestMachine machine(true, noRoot);
    AdkLocations adk;
    ASSERT_EQ(adk.findAdk(), 0);
    EXPECT_EQ(adk.bootstrapAndCheckAdk(), -1);
  }
}

TEST(KitPackages, FontSupportHasNoLanguagePack) {
  RescueTestMachine machine;
  AdkLocations adk;
  ASSERT_EQ(adk.findAdk(), 0);
  IsoConfiguration c;
  // Architecture 0 selects the x86 folder of the packages.
  c.setArchitecture(0);
  const basq::String ocs =
      "C:\\Program Files (x86)\\Windows Kits\\10\\Assessment and Deployment Kit\\Windows Preinstallation "
      "Environment\\x86\\WinPE_OCs";
  EXPECT_EQ(adk.getWinPEPackagePaths("FontSupport-JA-JP", c), (std::vector<basq::String>{ocs + "\\WinPE-FontSupport-JA-JP.cab"}));
  // Other packages bring two files, the neutral one first and then its en-us language pack.
  EXPECT_EQ(adk.getWinPEPackagePaths("HTA", c),
            (std::vector<basq::String>{ocs + "\\WinPE-HTA.cab", ocs + "\\en-us\\WinPE-HTA_en-us.cab"}));
  EXPECT_EQ(adk.getDismPath(2), "");
}

// The text of one INF file and the values expected from it; parts that the file does not give are
// empty or 0.
struct InfCase {
  const char* name;
  std::string text;
  const char* cls;
  const char* provider;
  const char* date;
  std::array<int32_t, 4> version;  // major, minor, build, revision
};

void PrintTo(const InfCase& c, std::ostream* os) { *os << c.name; }

class InfValues : public ::testing::TestWithParam<InfCase> {};

TEST_P(InfValues, ClassProviderDateAndVersion) {
  strxtest::SimulatedMachine machine(false);
  const InfCase& c = GetParam();
  std::string bytes = c.text;
  // The case name switches the encoding, so renaming a case can change what it tests. The file
  // then gets the little-endian byte order mark and a zero byte after each character, which is
  // right only for ASCII text.
  if (std::string(c.name).find("Utf16") != std::string::npos) {
    bytes = "\xFF\xFE";
    for (char ch : c.text) bytes += std::string{ch, '\0'};
  }
  writeFile(machine.c("d.inf"), bytes);
  DriverInfFile inf;
  inf.load("C:\\d.inf");
  EXPECT_EQ(inf.getDriverClass(), c.cls);
  EXPECT_EQ(inf.getDriverProvider(), c.provider);
  EXPECT_EQ(inf.getDriverDate(), c.date);
  const DriverVersion v = inf.getDriverVersion();
  // The extra parentheses keep the commas of the array from being taken as macro arguments.
  EXPECT_EQ((std::array<int32_t, 4>{v.major(), v.minor(), v.build(), v.revision()}), c.version);
}

// Dates are read as month/day/year and returned as year-month-day: 06/21/2006 becomes 2006-06-21.
// A refused date does not spoil the version after the comma. A %token% without an entry in
// [Strings] stays as written, as %ProviderName% does.
INSTANTIATE_TEST_SUITE_P(
    DriverVer, InfValues,
    ::testing::Values(
        InfCase{"DateAndFourParts", "[Version]\r\nClass=Net\r\nDriverVer=06/21/2006,10.0.19041.1\r\n", "Net", "",
                "2006-06-21", {10, 0, 19041, 1}},
        InfCase{"BlankAfterComma", "[Version]\r\nDriverVer=06/21/2006, 10.0\r\n", "", "", "2006-06-21", {10, 0, 0, 0}},
        InfCase{"TokensFromStrings",
                "[version]\r\nclass = %C% ; comment\r\nDriverVer=%DriverDate%,1.2\r\nProvider=%ProviderName%\r\n"
                "[Models]\r\ndriver.sys\r\n[Strings]\r\nDriverDate=01/02/2020\r\nC=\"HIDClass\"\r\n",
                "HIDClass", "%ProviderName%", "2020-01-02", {1, 2, 0, 0}},
        InfCase{"IsoDateIsRefused", "[Version]\r\nDriverVer=2006-06-21,1.0\r\n", "", "", "", {1, 0, 0, 0}},
        InfCase{"FifthPartIgnored", "[Version]\r\nDriverVer=,1.2.3.4.5\r\n", "", "", "", {1, 2, 3, 4}},
        InfCase{"NoVersionSection", "[Strings]\r\nA=b\r\n", "", "", "", {0, 0, 0, 0}},
        InfCase{"Utf16File", "[Version]\r\nClass=USB\r\nProvider=%P%\r\n[Strings]\r\nP=\"Winsim\"\r\n", "USB", "Winsim", "",
                {0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
