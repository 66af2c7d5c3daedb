/*
 * Builds the window of a wizard page, from a named XRC resource or as an empty panel, and wraps
 * the page in a module. The window is created hidden and added to the parent's sizer if there is
 * one; entering the page shows it later.
 */
#include "paneli/UIPage.h"

#include <wx/sizer.h>
#include <wx/xrc/xmlres.h>

#include "paneli/UIModules.h"
#include "paneli/UIUtils.h"
#include "paneli/WXString.h"

namespace paneli {

CUIPagePanel::CUIPagePanel(wxWindow* parent, const basq::String& pageName, const basq::String& resourceName,
                           bool inheritBackground)
    : TUIPage<wxPanel>(pageName) {
  // Without a parent the object exists but has no window until createPanel is called.
  if (parent) createPanel(parent, resourceName, inheritBackground);
}

void CUIPagePanel::createPanel(wxWindow* parent, const basq::String& resourceName, bool inheritBackground) {
  // LoadPanel fills this object rather than making a new one, which works because the base was
  // default-constructed without a window.
  const bool ok = resourceName.isEmpty()
                      ? wxPanel::Create(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER)
                      : wxXmlResource::Get()->LoadPanel(this, parent, toWX(resourceName));
  if (!ok) throw basq::CError("Error loading UI page panel '" + resourceName + "'.", "res", 1);
  // The window name lets FindWindowByName find the page by its page name.
  SetName(toWX(getPageName()));
  SetLabel(toWX(getPageName()));
  m_resourceName = resourceName;
  Show(false);
  if (inheritBackground) {
    SetBackgroundColour(parent->GetBackgroundColour());
    // Follows the colour change, so it works on the panel's final background.
    fixStaticBoxBackgroundColors(this);
  }
  if (wxSizer* sizer = parent->GetSizer()) sizer->Add(this, 1, wxEXPAND, 0);
}

// Throws if the page already has another owner, so a second call fails while the first module
// lives.
basq::P<IUIModule> CUIPagePanel::createModule() { return new CSinglePageUIModule(this); }

}  // namespace paneli
