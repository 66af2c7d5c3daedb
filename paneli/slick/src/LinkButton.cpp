#include "paneli/LinkButton.h"

#include "basq/Log.h"
#include "basq/Process.h"
#include "paneli/ExternalCommandManager.h"

wxIMPLEMENT_DYNAMIC_CLASS(paneli::CLinkButton, paneli::CSlickButton);

namespace paneli {

CLinkButton::CLinkButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                         const wxSize& size, long style, const wxValidator& validator, const wxString& name) {
  Create(parent, id, label, pos, size, style, validator, name);
}

bool CLinkButton::Create(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                         const wxSize& size, long style, const wxValidator& validator, const wxString& name) {
  if (!CSlickButton::Create(parent, id, label, pos, size, style, validator, name)) return false;
  basq::P<CSlickButtonSkin> skin = getSkin();
  skin->setImageTextSpace(0);
  skin->setBorderType(CSlickButtonSkin::BorderNone);
  skin->setContentMargins(basq::CMargins(0, 0, 0, 0));
  wxFont font = GetFont();
  font.SetUnderlined(true);
  SetFont(font);
  setTextColors(wxColour(0, 0, 255), wxColour(0, 96, 255), wxColour(128, 128, 128));
  setHoverCursor(wxCursor(wxCURSOR_HAND));
  return true;
}

void CLinkButton::setTextColors(const wxColour& normal, const wxColour& hover, const wxColour& disabled) {
  basq::P<CSlickButtonSkin> skin = getSkin();
  const wxColour* colours[] = {&normal, &hover, &disabled};
  for (int s = 0; s < 3; ++s)
    if (colours[s]->IsOk()) skin->getStateSkin(static_cast<State>(s)).setTextColor(*colours[s]);
}

void CLinkButton::onClicked() {
  if (m_url.isEmpty()) return;
  const basq::String lower = m_url.toLower();
  if (lower.startsWith("http:") || lower.startsWith("https:")) {
    try {
      CExternalCommandManager::get()->openWebBrowser(m_url);
    } catch (const basq::CError&) {
      basq::openWithDefaultApp(m_url);
    }
    return;
  }
  if (lower.startsWith("mailto:")) {
    basq::openWithDefaultApp(m_url);
    return;
  }
  // A file or another scheme would run whatever the system associates.
  basq::logWarning("Link not opened, only http, https and mailto links are: " + m_url);
}

}  // namespace paneli
