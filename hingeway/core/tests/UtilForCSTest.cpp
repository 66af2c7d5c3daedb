// The small services the API program calls: shortcuts as desktop entries
// (read back by python's configparser), URIs to paths, the OS version, the
// copies and the marshalling self-tests.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "CoreTestSupport.h"
#include "hgwy/UserFacingErrorMessage.h"
#include "hgwy/UtilForCS.h"

namespace {

namespace fs = std::filesystem;
using basq::String;
using hgwy::UtilForCS;

struct Utilities : coretest::CoreMachine {
  std::string desktop = machine.hostFolder("Desktop");
  static String win(const std::string& host) { return basq::fromHostPath(host).toString(); }
  // The entry as GLib, whose desktop reads it, gives it: its keys, Name,
  // Icon, and Exec split into the program's argv with "%%" read as "%".
  static nlohmann::json readEntry(const std::string& file) {
    return nlohmann::json::parse(strxtest::mustRunTool(
        "/usr/bin/python3 -c 'import sys, json, gi\n"
        "gi.require_version(\"GLib\", \"2.0\")\n"
        "from gi.repository import GLib\n"
        "k = GLib.KeyFile(); k.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)\n"
        "keys = k.get_keys(\"Desktop Entry\")[0]\n"
        "g = lambda key: k.get_string(\"Desktop Entry\", key) if key in keys else None\n"
        "argv = GLib.shell_parse_argv(g(\"Exec\"))[1]\n"
        "print(json.dumps({\"keys\": keys, \"Name\": g(\"Name\"), \"Icon\": g(\"Icon\"),"
        " \"argv\": [a.replace(\"%%\", \"%\") for a in argv]}))' " +
        strxtest::shellQuote(file)));
  }
};

TEST_F(Utilities, AShortcutIsADesktopEntryThatStartsTheTarget) {
  const std::string target = machine.hostFolder("Program Files/App") + "/app$1 `x` 100%.exe";
  UtilForCS::createShellShortcut(win(desktop + "/Backup.desktop"), win(target), u"--tray 100%", win(target));
  const nlohmann::json entry = readEntry(desktop + "/Backup.desktop");
  EXPECT_EQ(entry["keys"], (nlohmann::json{"Type", "Name", "Exec", "Icon"}));
  EXPECT_EQ(entry["Name"], "Backup");
  EXPECT_EQ(entry["argv"], (nlohmann::json{target, "--tray", "100%"}));
  EXPECT_EQ(entry["Icon"], target);
  struct stat st {};
  ASSERT_EQ(::stat((desktop + "/Backup.desktop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u) << "nothing in it runs by itself";
  EXPECT_EQ(st.st_mode & 0022, 0u);
  UtilForCS::createShellShortcut(win(desktop + "/NoIcon.desktop"), win(target), u"", u"");
  EXPECT_TRUE(readEntry(desktop + "/NoIcon.desktop")["Icon"].is_null()) << "an empty icon sets none";
  EXPECT_EQ(readEntry(desktop + "/NoIcon.desktop")["argv"], nlohmann::json{target});
}

TEST_F(Utilities, TheArgumentsReachTheProgramAsItWouldSplitThem) {
  const std::string target = machine.hostFolder("App") + "/app.exe";
  const struct {
    String arguments;
    std::vector<std::string> argv;  // behind the program
  } cases[] = {
      {u"\"a b\" c", {"a b", "c"}},
      {u"say \"hi there\" $HOME ~ *", {"say", "hi there", "$HOME", "~", "*"}},
      {u"`id` ;rm -rf ~ | x & y > z", {"`id`", ";rm", "-rf", "~", "|", "x", "&", "y", ">", "z"}},
      {u"%f %U %%", {"%f", "%U", "%%"}},
      {uR"(C:\dir\ "q\"uote" \\"two\\" 'single')", {"C:\\dir\\", "q\"uote", "\\two\\", "'single'"}},
      {u"\"\" \"in \"\"quotes\"\"\"", {"", "in \"quotes\""}},
      {u"  \t ", {}},
      {u"tab\there", {"tab", "here"}},
      {u"\"tab\there\"", {"tab\there"}},
  };
  for (const auto& c : cases) {
    UtilForCS::createShellShortcut(win(desktop + "/Args.desktop"), win(target), c.arguments, u"");
    nlohmann::json expected = nlohmann::json::array({target});
    for (const auto& a : c.argv) expected.push_back(a);
    EXPECT_EQ(readEntry(desktop + "/Args.desktop")["argv"], expected) << c.arguments.toUTF8();
  }
  // A name of the client's making stays a name.
  UtilForCS::createShellShortcut(win(desktop + "/a b$%'=.desktop"), win(target), u"", u"");
  EXPECT_EQ(readEntry(desktop + "/a b$%'=.desktop")["Name"], "a b$%'=");
}

TEST_F(Utilities, TheShortcutIsWrittenAtItsPathAndNoLinkIsFollowed) {
  const std::string victim = machine.hostFolder("victim") + "/file";
  strxtest::writeFile(victim, "kept");
  fs::create_symlink(victim, desktop + "/Link.desktop");
  UtilForCS::createShellShortcut(win(desktop + "/Link.desktop"), win(victim), u"", u"");
  EXPECT_EQ(strxtest::readFile(victim), "kept");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(desktop + "/Link.desktop")));
  EXPECT_EQ(readEntry(desktop + "/Link.desktop")["argv"], nlohmann::json{victim});
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(desktop)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"Link.desktop"}) << "no temporary file is left";
}

TEST_F(Utilities, AFieldTheEntryCannotHoldFailsNamingItsStepAndWritesNothing) {
  const struct {
    String path, target, arguments, icon;
    const char* step;
  } cases[] = {
      {u"Bad.desktop", u"", u"", u"", "SetPath"},
      {u"Bad.desktop", u"C:\\a\nb.exe", u"", u"", "SetPath"},
      {u"Bad.desktop", String(std::u16string(u"C:\\a\0b.exe", 10)), u"", u"", "SetPath"},
      {u"Bad.desktop", u"C:\\app.exe", u"--x\nExec=evil", u"", "SetArguments"},
      {u"Bad.desktop", u"C:\\app.exe", u"--x\r", u"", "SetArguments"},
      {u"Bad.desktop", u"C:\\app.exe", u"", u"C:\\i\rcon", "SetIconLocation"},
      {u"Bad\nExec=evil.desktop", u"C:\\app.exe", u"", u"", "save"},
      {String(std::u16string(u"Bad.desktop\0x", 13)), u"C:\\app.exe", u"", u"", "save"},
  };
  for (const auto& c : cases) {
    const String path = win(desktop) + u"\\" + c.path;
    try {
      UtilForCS::createShellShortcut(path, c.target, c.arguments, c.icon);
      ADD_FAILURE() << c.step << ": no error";
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getProp(u"func"), String(u"CWindowsShellLink::") + String(c.step));
      EXPECT_EQ(e.getProp(u"action"), u"createShellShortcut");
      EXPECT_EQ(e.getProp(u"shortcutPath"), path);
    }
    EXPECT_TRUE(fs::is_empty(desktop)) << c.step;
  }
}

TEST_F(Utilities, PathsVersionsMessagesAndCopies) {
  EXPECT_EQ(UtilForCS::tryConvertUriToFilePath(u"file:///C:/Users/a%20b/x.txt"),
            basq::CWindowsPathTraits::toAPIPath(basq::TPathImpl<basq::CWindowsPathTraits>(u"C:\\Users\\a b\\x.txt"))
                .toUTF8());
  EXPECT_EQ(UtilForCS::tryConvertUriToFilePath(u"https://example.org/x"), "");

  const std::string release = strxtest::readFile("/proc/sys/kernel/osrelease");
  const std::string version = UtilForCS::getOsInfo()->getOsVersion();
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2);
  EXPECT_EQ(release.rfind(version.substr(0, version.find('.', version.find('.') + 1)), 0), 0u) << release;

  basq::CError plain(u"Disk full", u"sys", 112);
  EXPECT_EQ(UtilForCS::getUserFriendlyErrorMessage(u"Disk full", u"sys", 112, Ziza::WStringMap()),
            hgwy::UserFacingErrorMessage(plain).getText().toUTF8());
  EXPECT_EQ(UtilForCS::getTranslationFromTranslationService("untranslated text"), "untranslated text");

  char* empty = UtilForCS::copyString("");
  EXPECT_EQ(empty[0], '\0');
  UtilForCS::freeCharPtr(empty);
  wchar_t* wide = UtilForCS::copyWString(L"w\u00e9");
  EXPECT_EQ(std::wstring(wide), L"w\u00e9");
  UtilForCS::freeWCharPtr(wide);

  const std::string text = "b\xc3\xa4r \xf0\x9f\x90\xbb";  // beyond the BMP too
  EXPECT_EQ(UtilForCS::utf8ConstCharPtrParamTest(text.c_str()), L"b\u00e4r \U0001F43B");
  EXPECT_EQ(UtilForCS::utf8ConstRefParamTest(text), L"b\u00e4r \U0001F43B");
  EXPECT_EQ(UtilForCS::utf8ObjectParamTest(text), L"b\u00e4r \U0001F43B");
  EXPECT_EQ(UtilForCS::utf8ReturnTest(L"b\u00e4r \U0001F43B"), text);
  EXPECT_EQ(UtilForCS::decodeUrlSafeId(UtilForCS::encodeUrlSafeId(text)), text);
}

}  // namespace
