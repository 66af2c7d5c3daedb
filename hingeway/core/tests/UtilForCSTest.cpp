// The small services the API program calls: shortcuts as desktop entries
// (read back by python's configparser), URIs to paths, the OS version, the
// copies and the marshalling self-tests.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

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
  // The entry's keys as python's configparser reads them ("key=value" lines).
  std::string readEntry(const std::string& file) {
    return strxtest::mustRunTool("python3 -c 'import configparser,sys; c=configparser.RawConfigParser(); "
                                 "c.optionxform=str; c.read(sys.argv[1]); "
                                 "[print(k+\"=\"+v) for k,v in c[\"Desktop Entry\"].items()]' " +
                                 strxtest::shellQuote(file));
  }
};

TEST_F(Utilities, AShortcutIsADesktopEntryThatStartsTheTarget) {
  const std::string target = machine.hostFolder("Program Files/App") + "/app$1.exe";
  UtilForCS::createShellShortcut(win(desktop + "/Backup.desktop"), win(target), u"--tray 100%", win(target));
  EXPECT_EQ(readEntry(desktop + "/Backup.desktop"),
            "Type=Application\nName=Backup\nExec=\"" + std::string(target).insert(target.find('$'), "\\") +
                "\" --tray 100%%\nIcon=" + target + "\n");
  UtilForCS::createShellShortcut(win(desktop + "/NoIcon.desktop"), win(target), u"", u"");
  EXPECT_EQ(readEntry(desktop + "/NoIcon.desktop").find("Icon="), std::string::npos) << "an empty icon sets none";
}

TEST_F(Utilities, AFieldTheEntryCannotHoldFailsNamingItsStepAndWritesNothing) {
  const struct {
    String target, arguments, icon;
    const char* step;
  } cases[] = {
      {u"", u"", u"", "SetPath"},
      {u"C:\\a\nb.exe", u"", u"", "SetPath"},
      {u"C:\\app.exe", u"--x\nExec=evil", u"", "SetArguments"},
      {u"C:\\app.exe", u"", u"C:\\i\rcon", "SetIconLocation"},
  };
  for (const auto& c : cases) {
    try {
      UtilForCS::createShellShortcut(win(desktop + "/Bad.desktop"), c.target, c.arguments, c.icon);
      ADD_FAILURE() << c.step << ": no error";
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getProp(u"func"), String(u"CWindowsShellLink::") + String(c.step));
      EXPECT_EQ(e.getProp(u"action"), u"createShellShortcut");
      EXPECT_EQ(e.getProp(u"shortcutPath"), win(desktop + "/Bad.desktop"));
    }
    EXPECT_FALSE(fs::exists(desktop + "/Bad.desktop")) << c.step;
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
