// A window of skinned controls from the demo skins beside this program's
// sources (tools/widget-demo/), or from the folder given with --skins.
// --screenshot FILE paints the window into FILE (PNG) and exits.

#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/sizer.h>

#include <iostream>

#include "paneli/LinkButton.h"
#include "paneli/ResourceManager.h"
#include "paneli/SlickSkinCache.h"

using namespace paneli;

namespace {

class CDemoApp : public wxApp {
 public:
  bool OnInit() override {
    wxInitAllImageHandlers();
    for (int i = 1; i < argc; ++i) {
      const wxString a = argv[i];
      if (a == "--screenshot" && i + 1 < argc) m_screenshot = argv[++i];
      else if (a == "--skins" && i + 1 < argc) m_skins = argv[++i];
      else {
        std::cerr << "usage: strx_widget_demo [--skins FOLDER] [--screenshot FILE]\n";
        return false;
      }
    }
    CResourceManager::get()->addResourceFolder(CResourceManager::CPath(fromWX("C:" + m_skins), true));
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Skinned controls", wxPoint(0, 0), wxSize(360, 260));
    auto* panel = new wxPanel(frame);
    panel->SetBackgroundColour(*wxWHITE);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    const auto buttonSkin = CSlickButtonSkinCache::get()->getOrLoadSkin(CResourceManager::CPath(basq::String("button.ini")));
    auto* ok = new CSlickButton(panel, wxID_ANY, "&Start backup");
    ok->setSkin(buttonSkin.get());
    auto* off = new CSlickButton(panel, wxID_ANY, "Disabled");
    off->setSkin(buttonSkin.get());
    off->Disable();
    auto* check = new CSlickCheckBox(panel, wxID_ANY, "Verify after backup");
    check->setSkin(CSlickCheckBoxSkinCache::get()->getOrLoadSkin(CResourceManager::CPath(basq::String("checkbox.ini"))).get());
    setMarks(check, "check_off", "check_on");
    check->SetValue(true);
    const auto radioSkin = CSlickRadioButtonSkinCache::get()->getOrLoadSkin(CResourceManager::CPath(basq::String("radio.ini")));
    auto* daily = new CSlickRadioButton(panel, wxID_ANY, "Daily", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    auto* weekly = new CSlickRadioButton(panel, wxID_ANY, "Weekly");
    for (CSlickRadioButton* radio : {daily, weekly}) {
      radio->setSkin(radioSkin.get());
      setMarks(radio, "radio_off", "radio_on");
    }
    auto* link = new CLinkButton(panel, wxID_ANY, "Open the help pages");
    link->SetURL("https://example.org/help");
    for (wxWindow* w : std::initializer_list<wxWindow*>{ok, off, check, daily, weekly, link})
      sizer->Add(w, 0, wxALL, 6);
    panel->SetSizer(sizer);
    frame->Show();
    frame->Layout();
    m_panel = panel;
    if (!m_screenshot.empty()) CallAfter([this] { saveScreenshot(); });
    return true;
  }

 private:
  // The unchecked mark for the states 0, 2 and 4, the checked one for 1, 3, 5.
  template <class Control>
  static void setMarks(Control* control, const char* off, const char* on) {
    const wxBitmap offMark = CResourceManager::get()->loadBitmapByTitle(off);
    const wxBitmap onMark = CResourceManager::get()->loadBitmapByTitle(on);
    for (int s = 0; s < Control::kStateCount; ++s)
      control->setStateBitmap(static_cast<typename Control::State>(s), s % 2 ? onMark : offMark);
  }

  // The panel and each control painted as on screen, by their print calls,
  // all into one DC: each control fills only its own area.
  void saveScreenshot() {
    const wxSize size = m_panel->GetClientSize();
    wxBitmap bitmap(size, 24);
    {
      wxMemoryDC dc(bitmap);
      dc.SetBackground(wxBrush(m_panel->GetBackgroundColour()));
      dc.Clear();
      for (wxWindow* child : m_panel->GetChildren()) {
        dc.SetDeviceOrigin(child->GetPosition().x, child->GetPosition().y);
        dc.SetClippingRegion(wxPoint(0, 0), child->GetClientSize());
        if (auto* b = dynamic_cast<CSlickButton*>(child)) b->handlePrintClient(dc);
        if (auto* c = dynamic_cast<CSlickCheckBox*>(child)) c->handlePrintClient(dc);
        if (auto* r = dynamic_cast<CSlickRadioButton*>(child)) r->handlePrintClient(dc);
        dc.DestroyClippingRegion();
      }
    }
    const bool saved = bitmap.SaveFile(m_screenshot, wxBITMAP_TYPE_PNG);
    if (!saved) std::cerr << "strx_widget_demo: cannot write " << m_screenshot << "\n";
    m_exitCode = saved ? 0 : 1;
    ExitMainLoop();
  }
  int OnExit() override { return m_exitCode; }

  wxString m_screenshot;
  wxString m_skins = STRX_WIDGET_DEMO_SKINS;
  wxPanel* m_panel = nullptr;
  int m_exitCode = 0;
};

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(CDemoApp);

int main(int argc, char** argv) {
  wxDISABLE_DEBUG_SUPPORT();
  const int rc = wxEntry(argc, argv);
  return rc;
}
