#pragma once
// Web pages opened in the rescue system with the browser kept in the
// application folder ("rescueBrowser"), in a profile of the user's own that
// the shipped default profile fills in and that keeps the user's language.

#include "basq/Path.h"
#include "basq/String.h"

namespace hgwy {

class RescueBrowser {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  // userStateFolder: the user's application state folder, which holds the
  // user's profile.
  RescueBrowser(const WindowsPath& appFolder, const basq::String& language, const WindowsPath& userStateFolder);

  // A missing browser folder, program or default profile is a CError naming
  // the path expected; the browser is started detached.
  void openUrl(const basq::String& url);

  WindowsPath getUserProfileFolder() const;

 private:
  WindowsPath m_appFolder;
  basq::String m_language;
  WindowsPath m_userStateFolder;
};

}  // namespace hgwy
