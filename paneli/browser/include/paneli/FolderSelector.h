#pragma once
// Lets the user choose a local folder in the system's modal folder dialog,
// optionally starting at a folder; after a successful doModal the chosen
// folder is the folder path. The system's dialog is tried first; when it
// fails to show, the library's own folder browser opens instead with the
// same title and pre-selection. User-interface thread only.

#include <wx/window.h>

#include "basq/Base.h"
#include "basq/Path.h"

namespace paneli {

// The two folder dialogs (tests record them). Paths are Windows paths.
class IFolderDialogs {
 public:
  enum Outcome { Chosen, Cancelled, Failed };
  virtual ~IFolderDialogs() = default;
  // The system's dialog; Failed when it cannot be shown (an error thrown
  // counts as Failed too).
  virtual Outcome showSystemDialog(wxWindow* parent, const basq::String& title,
                                   const basq::TPathImpl<basq::CWindowsPathTraits>& preselected,
                                   basq::TPathImpl<basq::CWindowsPathTraits>& chosen) = 0;
  // The library's own browser; false on cancel.
  virtual bool showFallbackDialog(wxWindow* parent, const basq::String& title,
                                  const basq::TPathImpl<basq::CWindowsPathTraits>& preselected, bool expand,
                                  basq::TPathImpl<basq::CWindowsPathTraits>& chosen) = 0;
};
IFolderDialogs& getFolderDialogs();
// Null restores the toolkit's dialogs.
void setFolderDialogs(IFolderDialogs* dialogs);

class CFolderSelector : public basq::CBase {
 public:
  using CPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  explicit CFolderSelector(const basq::String& title = basq::String(), const CPath& folder = CPath(),
                           bool expandPreSelectedFolder = false)
      : m_windowTitle(title), m_folderPath(folder), m_expandPreSelectedFolder(expandPreSelectedFolder) {}
  CFolderSelector(const CFolderSelector& o)
      : basq::CBase(),
        m_windowTitle(o.m_windowTitle),
        m_folderPath(o.m_folderPath),
        m_expandPreSelectedFolder(o.m_expandPreSelectedFolder) {}
  CFolderSelector& operator=(const CFolderSelector& o) {
    m_windowTitle = o.m_windowTitle;
    m_folderPath = o.m_folderPath;
    m_expandPreSelectedFolder = o.m_expandPreSelectedFolder;
    return *this;
  }

  // True when a folder was chosen (then the folder path); false keeps it.
  bool doModal(wxWindow* parent);
  CPath getFolderPath() const { return m_folderPath; }
  void setFolderPath(const CPath& path) { m_folderPath = path; }
  basq::String getWindowTitle() const { return m_windowTitle; }
  void setWindowTitle(const basq::String& title) { m_windowTitle = title; }
  static bool supportsExpandingPreSelectedFolder() { return true; }

 private:
  basq::String m_windowTitle;
  CPath m_folderPath;
  bool m_expandPreSelectedFolder;
};

}  // namespace paneli
