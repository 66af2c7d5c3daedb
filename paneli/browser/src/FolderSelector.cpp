#include "paneli/FolderSelector.h"

#include <wx/dirdlg.h>
#include <wx/dialog.h>
#include <wx/dirctrl.h>
#include <wx/sizer.h>

#include "basq/Error.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "paneli/WXString.h"

namespace paneli {

namespace {

using CPath = basq::TPathImpl<basq::CWindowsPathTraits>;

wxString hostFolder(const CPath& path) {
  if (path.isEmpty()) return wxString();
  try {
    return wxString::FromUTF8(basq::toHostPath(path));
  } catch (const basq::CError&) {
    return wxString();
  }
}

// The toolkit's folder chooser, and wx's own folder browser behind it.
class CToolkitFolderDialogs : public IFolderDialogs {
 public:
  Outcome showSystemDialog(wxWindow* parent, const basq::String& title, const CPath& preselected,
                           CPath& chosen) override {
    wxDirDialog dialog(parent, toWX(title), hostFolder(preselected), wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
    if (dialog.ShowModal() != wxID_OK) return Cancelled;
    chosen = basq::fromHostPath(dialog.GetPath().utf8_string());
    return Chosen;
  }
  // A folder tree with OK and Cancel; the pre-selected folder is selected,
  // and expanded when asked.
  bool showFallbackDialog(wxWindow* parent, const basq::String& title, const CPath& preselected, bool expand,
                          CPath& chosen) override {
    wxDialog dialog(parent, wxID_ANY, toWX(title), wxDefaultPosition, wxSize(400, 450),
                    wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
    auto* tree = new wxGenericDirCtrl(&dialog, wxID_ANY, wxDirDialogDefaultFolderStr, wxDefaultPosition,
                                      wxDefaultSize, wxDIRCTRL_DIR_ONLY);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(tree, 1, wxEXPAND | wxALL, 8);
    sizer->Add(dialog.CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 8);
    dialog.SetSizer(sizer);
    const wxString start = hostFolder(preselected);
    if (!start.empty()) {
      tree->SetPath(start);
      if (expand) tree->ExpandPath(start);
    }
    if (dialog.ShowModal() != wxID_OK || tree->GetPath().empty()) return false;
    chosen = basq::fromHostPath(tree->GetPath().utf8_string());
    return true;
  }
};

CToolkitFolderDialogs g_toolkitDialogs;
IFolderDialogs* g_dialogs = &g_toolkitDialogs;

constexpr int32_t kFileNotFound = static_cast<int32_t>(0x80070002);

}  // namespace

IFolderDialogs& getFolderDialogs() { return *g_dialogs; }
void setFolderDialogs(IFolderDialogs* dialogs) { g_dialogs = dialogs ? dialogs : &g_toolkitDialogs; }

bool CFolderSelector::doModal(wxWindow* parent) {
  const basq::String title = m_windowTitle.isEmpty() ? fromWX(wxDirSelectorPromptStr) : m_windowTitle;
  CPath preselected = m_folderPath;
  if (!preselected.isEmpty() && !basq::folderExists(preselected)) {
    basq::CError error = basq::createHRESULTError(kFileNotFound);
    error.setProp("action", "CFolderSelector::doModal");
    error.setProp("path", preselected.getString());
    basq::logWarning(error, "CFolderSelector: Error getting IShellItem for pre-selected folder. Not pre-selecting anything.");
    preselected = CPath();
  }
  CPath result;
  IFolderDialogs::Outcome outcome = IFolderDialogs::Failed;
  try {
    outcome = getFolderDialogs().showSystemDialog(parent, title, preselected, result);
  } catch (const basq::CError& e) {
    outcome = IFolderDialogs::Failed;
    basq::logError(e, "Error displaying IFileOpenDialog in folder selector. Falling back to SHBrowseForFolder.");
  }
  if (outcome == IFolderDialogs::Failed) {
    result = CPath();
    // The fallback pre-selects the folder as it was given.
    if (!getFolderDialogs().showFallbackDialog(parent, title, m_folderPath, m_expandPreSelectedFolder, result))
      result = CPath();
  }
  if (result.isEmpty()) return false;
  m_folderPath = result;
  return true;
}

}  // namespace paneli
