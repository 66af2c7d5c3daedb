/*
 * Opens a URL in the Firefox that lies below the app folder, using a profile in the user's state
 * folder. The bundled parts are checked first, so a missing one throws before anything is written.
 * The default profile is then copied over, the language is put into its prefs.js, and Firefox is
 * started as a separate process. Problems with the language entry are logged and do not stop the
 * launch.
 */
#include "hgwy/RescueBrowser.h"

#include "basq/Error.h"
#include "basq/FileStream.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/Process.h"
#include "hgwy/ApiCoreHelpers.h"

namespace hgwy {

using basq::String;

RescueBrowser::RescueBrowser(const WindowsPath& appFolder, const String& language, const WindowsPath& userStateFolder)
    : m_appFolder(appFolder), m_language(language), m_userStateFolder(userStateFolder) {}

RescueBrowser::WindowsPath RescueBrowser::getUserProfileFolder() const {
  return m_userStateFolder << String(u"rescueBrowser") << String(u"profile");
}

void RescueBrowser::openUrl(const String& url) {
  const WindowsPath browserFolder = m_appFolder << String(u"rescueBrowser");
  const WindowsPath firefoxFolder = browserFolder << String(u"App") << String(u"Firefox64");
  const WindowsPath firefox = firefoxFolder << String(u"firefox.exe");
  const WindowsPath defaultProfile = browserFolder << String(u"Data") << String(u"profile");
  // Holds a reference to the path, which is fine here because the paths are locals that outlive
  // the loop.
  struct Expected {
    const WindowsPath& path;
    bool folder;
    const char* what;
  };
  // Ordered from the outer folder inwards, so the error names the outermost missing part.
  for (const Expected& e : {Expected{browserFolder, true, "rescueBrowser directory"},
                            Expected{firefoxFolder, true, "Firefox directory"},
                            Expected{firefox, false, "firefox.exe"},
                            Expected{defaultProfile, true, "Default profile directory"}})
    if (!(e.folder ? basq::folderExists(e.path) : basq::fileExists(e.path)))
      throw basq::CError(String(e.what) + " not found. Expected here: " + e.path.toString());

  const WindowsPath profile = getUserProfileFolder();
  basq::ensureFolderExists(profile);
  basq::logInfo("Preparing to launch rescue browser. Ensuring profile is initialized.");
  // Has to precede the language step, because the prefs.js edited there may have just arrived with
  // this copy.
  copyFolderTree(defaultProfile, profile, true);

  basq::logInfo("Setting language preference to " + m_language);
  const WindowsPath prefs = profile << String(u"prefs.js");
  if (basq::fileExists(prefs)) {
    String text = basq::readUTF8TextFile(prefs);
    const String key = u"user_pref(\"intl.locale.requested\",";
    const size_t at = text.find(key);
    if (at == String::npos) {
      basq::logError("Did not find language entry in prefs.js. Ignoring.");
    } else {
      // Replaces the text from the key up to the line's end. For language "de" the line becomes
      // user_pref("intl.locale.requested", "de,en-US"); and the old newline is kept, as
      // substr(end) starts with it. On a last line without a newline nothing follows.
      const size_t end = text.find(u'\n', at);
      const String line = key + " \"" + m_language + ",en-US\");";
      text = text.substr(0, at) + line + (end == String::npos ? String() : text.substr(end));
      basq::writeUTF8TextFile(prefs, text);
    }
  } else {
    basq::logError("Did not find prefs.js. Ignoring.");
  }
  basq::logInfo("Rescue browser profile is ready (" + profile.toString() + ").");

  const basq::CExecCommand command(firefox.toString(),
                                   {u"-profile", profile.toString(), u"-url", url, u"-foreground"});
  basq::logInfo("Launching firefox: " + command.getCommandLine());
  basq::execDisconnected(command, false);
  basq::logInfo("Firefox successfully started.");
}

}  // namespace hgwy
