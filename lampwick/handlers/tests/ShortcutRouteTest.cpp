// util/shortcutFile as a client posts it: what would start a line of the
// client's making in the shortcut, or cut its path short, is refused with
// 400 and nothing is written; a plain request writes the shortcut there.

#include <filesystem>

#include "RouteTestSupport.h"
#include "lampwick/FamilyHandlers.h"

namespace {

using namespace routetest;
namespace fs = std::filesystem;

struct ShortcutRoute : RouteMachine {
  ShortcutRoute() { mount<Lampwick::Handlers::UtilHandler>("util"); }
  std::string desktop = machine.hostFolder("Desktop");
};

TEST_F(ShortcutRoute, LineBreaksAndNulAreRefusedAndAPlainShortcutIsWritten) {
  const std::string path = windowsPathOf(desktop + "/App.desktop"), exe = windowsPathOf(machine.hostFolder("App") + "/app.exe");
  const auto body = [](const std::string& path, const std::string& exe, const std::string& arguments,
                       const std::string& icon) {
    return nlohmann::json{{"path", path}, {"exePath", exe}, {"exeArguments", arguments}, {"iconPath", icon}}.dump();
  };
  const struct {
    std::string body, member;
  } refused[] = {
      {body(path + "\nExec=evil", exe, "", ""), "path"},
      {body(path + std::string("\0.x", 3), exe, "", ""), "path"},
      {body(path, exe + "\r", "", ""), "exePath"},
      {body(path, exe, "--tray\nExec=/bin/evil", ""), "exeArguments"},
      {body(path, exe, std::string("a\0b", 3), ""), "exeArguments"},
      {body(path, exe, "", exe + "\n"), "iconPath"},
  };
  for (const auto& c : refused) {
    const routetest::Answer a = ask("POST", "util/shortcutFile", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.code(), "invalidRequestData");
    EXPECT_EQ(a.message(), "The shortcut's " + c.member + " holds a line break or NUL.");
    EXPECT_TRUE(fs::is_empty(desktop)) << c.body;
  }
  EXPECT_EQ(ask("POST", "util/shortcutFile", body(path, exe, "--tray \"a b\"", "")).status, 204);
  const std::string entry = strxtest::readFile(desktop + "/App.desktop");
  EXPECT_NE(entry.find("\nExec=\"" + machine.hostFolder("App") + "/app.exe\" --tray \"a b\"\n"), std::string::npos)
      << entry;
}

}  // namespace
