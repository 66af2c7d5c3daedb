// The rescue system's browser: the application folder's browser started
// on the user's own profile, which the default profile fills in.

#include <gtest/gtest.h>

#include <filesystem>

#include "CoreTestSupport.h"
#include "basq/Log.h"
#include "hgwy/RescueBrowser.h"

namespace {

namespace fs = std::filesystem;
using basq::String;
using coretest::errorText;

// The members depend on their order: the machine provides the folders, and the browser is built
// from them last. The app folder starts out empty, so until ship() is called every piece is
// missing.
struct RescueBrowser : ::testing::Test {
  strxtest::CTestMachine machine;
  std::string app = machine.hostFolder("app"), state = machine.hostFolder("state");
  // Nothing creates this file but the shipped program, so its existence shows that the browser was
  // started.
  std::string seen = machine.hostFolder("") + "/firefox-args";

  hgwy::RescueBrowser browser{basq::fromHostPath(app), u"de-DE", basq::fromHostPath(state)};

  // The shipped browser: a program that writes down its arguments, and a
  // default profile of two files.
  void ship() {
    const std::string firefox = app + "/rescueBrowser/App/Firefox64/firefox.exe";
    fs::create_directories(fs::path(firefox).parent_path());
    // Prints one argument per line with its quoting kept, so an address containing & or ? stays in
    // one piece.
    strxtest::writeFile(firefox, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + seen + "'\n");
    fs::permissions(firefox, fs::perms::owner_all);
    const std::string profile = app + "/rescueBrowser/Data/profile";
    fs::create_directories(profile + "/chrome");
    // The language entry stands between two others, to show that its line alone is changed.
    strxtest::writeFile(profile + "/prefs.js",
                        "user_pref(\"a\", 1);\nuser_pref(\"intl.locale.requested\", \"en-US\");\nuser_pref(\"b\", 2);\n");
    strxtest::writeFile(profile + "/chrome/user.css", "shipped");
  }
  std::string userProfile() { return basq::toHostPath(browser.getUserProfileFolder()); }
};

TEST_F(RescueBrowser, EachMissingPieceIsNamedWithTheExpectedPath) {
  const std::string base = basq::fromHostPath(app).toString().toUTF8() + "\\rescueBrowser";
  EXPECT_EQ(errorText([&] { browser.openUrl(u"https://a.example/"); }),
            "rescueBrowser directory not found. Expected here: " + base + " [:-1]");
  // The folder now exists without the program, so the check gets one step further and names the
  // file.
  fs::create_directories(app + "/rescueBrowser/App/Firefox64");
  EXPECT_EQ(errorText([&] { browser.openUrl(u"https://a.example/"); }),
            "firefox.exe not found. Expected here: " + base + "\\App\\Firefox64\\firefox.exe [:-1]");
  // remove succeeds because the folder is empty; App stays behind, so the message names Firefox64
  // and not its parent.
  fs::remove(app + "/rescueBrowser/App/Firefox64");
  EXPECT_EQ(errorText([&] { browser.openUrl(u"https://a.example/"); }),
            "Firefox directory not found. Expected here: " + base + "\\App\\Firefox64 [:-1]");
  ship();
  fs::remove_all(app + "/rescueBrowser/Data");
  EXPECT_EQ(errorText([&] { browser.openUrl(u"https://a.example/"); }),
            "Default profile directory not found. Expected here: " + base + "\\Data\\profile [:-1]");
  // None of the four refused calls may have started the program.
  EXPECT_FALSE(fs::exists(seen));
}

TEST_F(RescueBrowser, TheUsersProfileKeepsItsFilesAndGetsTheLanguage) {
  ship();
  // The user already has user.css but no prefs.js, so the first must be kept and the second filled
  // in from the default profile.
  fs::create_directories(userProfile() + "/chrome");
  strxtest::writeFile(userProfile() + "/chrome/user.css", "the user's own");
  browser.openUrl(u"https://a.example/?q=1&r=2");
  // The shell creates the file before printf writes to it, so the wait is for content and not for
  // mere existence.
  ASSERT_TRUE(strxtest::waitFor(
      "the browser's arguments in " + seen, [&] { return fs::exists(seen) ? strxtest::readFile(seen) : std::string(); },
      [](const std::string& text) { return !text.empty(); }));
  EXPECT_EQ(strxtest::readFile(seen), "-profile\n" + browser.getUserProfileFolder().toString().toUTF8() +
                                          "\n-url\nhttps://a.example/?q=1&r=2\n-foreground\n");
  EXPECT_EQ(strxtest::readFile(userProfile() + "/chrome/user.css"), "the user's own");
  // The user's language goes in front and the shipped en-US stays as the second choice.
  EXPECT_EQ(strxtest::readFile(userProfile() + "/prefs.js"),
            "user_pref(\"a\", 1);\nuser_pref(\"intl.locale.requested\", \"de-DE,en-US\");\nuser_pref(\"b\", 2);\n");

  // Without the language entry the preferences stay as they are.
  const std::string prefs = "user_pref(\"a\", 1);\n";
  strxtest::writeFile(userProfile() + "/prefs.js", prefs);
  // Capturing starts after the first call, so the message found can only come from the second.
  basq::CLogCapture log;
  browser.openUrl(u"https://b.example/");
  EXPECT_EQ(strxtest::readFile(userProfile() + "/prefs.js"), prefs);
  EXPECT_TRUE(log.contains(u"Did not find language entry in prefs.js. Ignoring."));
}

}  // namespace
