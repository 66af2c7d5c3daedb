#pragma once
// A skinned button dressed as a hyperlink (underlined, no border, margins or
// gap; blue per state; a hand cursor while hovered) that opens its URL when
// clicked. Only http and https (through the external command manager) and
// mailto (the default application) are opened; anything else is refused
// and logged.

#include "paneli/SlickControls.h"

namespace paneli {

class CLinkButton : public CSlickButton {
 public:
  CLinkButton() = default;
  CLinkButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, long style = 0, const wxValidator& validator = wxDefaultValidator,
              const wxString& name = wxButtonNameStr);
  bool Create(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, long style = 0, const wxValidator& validator = wxDefaultValidator,
              const wxString& name = wxButtonNameStr);

  void SetURL(const basq::String& url) { m_url = url; }
  const basq::String& getURL() const { return m_url; }
  // Invalid colours leave their state's colour. Does not repaint.
  void setTextColors(const wxColour& normal, const wxColour& hover, const wxColour& disabled);
  bool HasTransparentBackground() override { return true; }
  // What a left click does; public for tests.
  void openURL() { onClicked(); }

 protected:
  void onClicked() override;

 private:
  basq::String m_url;

  wxDECLARE_DYNAMIC_CLASS(CLinkButton);
};

}  // namespace paneli
