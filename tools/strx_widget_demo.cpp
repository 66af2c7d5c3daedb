// A wizard of the widget library: skinned controls, the file-system browser
// over FOLDER (the current folder when none is given), the folder selector
// and a time control, one page each, with skins and pictures from the demo
// skins beside this program's sources (tools/widget-demo/) or from the
// folder given with --skins. --screenshot DIR saves a picture of every page
// (page-1.png, page-2.png, ...) and exits.

#include <wx/app.h>
#include <wx/filename.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "ToolOptions.h"
#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "paneli/Action.h"
#include "paneli/FileSystemBrowserControl.h"
#include "paneli/FolderSelector.h"
#include "paneli/LinkButton.h"
#include "paneli/ResourceManager.h"
#include "paneli/ScreenPainting.h"
#include "paneli/SlickSkinCache.h"
#include "paneli/TimeCtrl.h"
#include "paneli/UIModuleDialog.h"
#include "paneli/UIModules.h"
#include "paneli/UIPage.h"
#include "paneli/XMLResourceHandlers.h"

using namespace paneli;

namespace {

using CPath = CResourceManager::CPath;

// Cache picks the skin type, so one helper serves buttons, check boxes and radio buttons. It
// returns the cache's own handle, and callers pass the raw pointer from get() on to setSkin().
template <class Cache>
auto skin(const char* file) {
  return Cache::get()->getOrLoadSkin(CPath(basq::String(file)));
}

// The unchecked mark for the states 0, 2 and 4, the checked one for 1, 3, 5.
template <class Control>
void setMarks(Control* control, const char* off, const char* on) {
  const wxBitmap offMark = CResourceManager::get()->loadBitmapByTitle(off);
  const wxBitmap onMark = CResourceManager::get()->loadBitmapByTitle(on);
  for (int s = 0; s < Control::kStateCount; ++s)
    control->setStateBitmap(static_cast<typename Control::State>(s), s % 2 ? onMark : offMark);
}

// The label is a child of the page, so the page destroys it. GetFont() returns a copy, which is
// why the bold font has to be set back with SetFont() to have any effect.
wxStaticText* heading(wxWindow* page, const char* text) {
  auto* label = new wxStaticText(page, wxID_ANY, text);
  wxFont font = label->GetFont();
  font.SetWeight(wxFONTWEIGHT_BOLD);
  label->SetFont(font);
  return label;
}

class CControlsPage : public CUIPagePanel {
 public:
  explicit CControlsPage(wxWindow* parent) : CUIPagePanel(parent, "Skinned controls") {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(heading(this, "Skinned controls"), 0, wxBOTTOM, 8);
    const auto buttonSkin = skin<CSlickButtonSkinCache>("button.ini");
    auto* start = new CSlickButton(this, wxID_ANY, "&Start backup");
    start->setSkin(buttonSkin.get());
    auto* off = new CSlickButton(this, wxID_ANY, "Disabled");
    off->setSkin(buttonSkin.get());
    off->Disable();
    auto* check = new CSlickCheckBox(this, wxID_ANY, "Verify after backup");
    check->setSkin(skin<CSlickCheckBoxSkinCache>("checkbox.ini").get());
    setMarks(check, "check_off", "check_on");
    check->SetValue(true);
    const auto radioSkin = skin<CSlickRadioButtonSkinCache>("radio.ini");
    // wxRB_GROUP starts a new radio group, and the next radio button created without it joins the
    // same group. Daily therefore has to be created right before Weekly for the two to exclude
    // each other.
    auto* daily = new CSlickRadioButton(this, wxID_ANY, "Daily", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    auto* weekly = new CSlickRadioButton(this, wxID_ANY, "Weekly");
    for (CSlickRadioButton* radio : {daily, weekly}) {
      radio->setSkin(radioSkin.get());
      setMarks(radio, "radio_off", "radio_on");
    }
    auto* link = new CLinkButton(this, wxID_ANY, "Open the help pages");
    link->SetURL("https://example.org/help");
    // The list type is spelled out because the pointers have different classes and no common type
    // could be deduced. Its order is the order from top to bottom on the page.
    for (wxWindow* w : std::initializer_list<wxWindow*>{start, off, check, daily, weekly, link})
      sizer->Add(w, 0, wxTOP, 6);
    SetSizer(sizer);
  }
};

class CBrowserPage : public CUIPagePanel {
 public:
  CBrowserPage(wxWindow* parent, IButtonCreator* creator, const basq::CURI& folder)
      : CUIPagePanel(parent, "Browse") {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(heading(this, "Choose what to back up"), 0, wxBOTTOM, 8);
    m_browser = new CFileSystemBrowserControl(this, creator);
    m_browser->init(basq::P<basq::IFileSystem>(new basq::CFileSystem).get(), folder.getRoot(), folder);
    sizer->Add(m_browser, 1, wxEXPAND);
    SetSizer(sizer);
  }
  // The listing has arrived.
  bool isListed() const {
    wxListView* list = m_browser->getList();
    return list->GetItemCount() > 0 && list->GetItemText(0) != "Loading. Please wait...";
  }

 private:
  CFileSystemBrowserControl* m_browser;
};

class CSchedulePage : public CUIPagePanel {
 public:
  CSchedulePage(wxWindow* parent, const basq::String& folder) : CUIPagePanel(parent, "Schedule") {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(heading(this, "Where and when"), 0, wxBOTTOM, 8);
    sizer->Add(new wxStaticText(this, wxID_ANY, "Back up into this folder:"), 0, wxBOTTOM, 4);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    m_folder = new wxTextCtrl(this, wxID_ANY, toWX(folder));
    row->Add(m_folder, 1, wxRIGHT, 6);
    auto* choose = new CSlickButton(this, wxID_ANY, "Choose...");
    choose->setSkin(skin<CSlickButtonSkinCache>("button.ini").get());
    // The text field is read at the moment of the click, so the selector opens on whatever has
    // been typed or chosen last. When doModal() returns false the field keeps its text.
    choose->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
      basq::P<CFolderSelector> selector(
          new CFolderSelector("Choose the backup folder", CPath(fromWX(m_folder->GetValue()))));
      if (selector->doModal(this)) m_folder->SetValue(toWX(selector->getFolderPath().getString()));
    });
    row->Add(choose, 0);
    sizer->Add(row, 0, wxEXPAND | wxBOTTOM, 12);
    sizer->Add(new wxStaticText(this, wxID_ANY, "Start every day at:"), 0, wxBOTTOM, 4);
    // The start value is given in minutes since midnight: 22 * 60 + 30 = 1350, which is 22:30.
    sizer->Add(new CTimeCtrl(this, wxID_ANY, 22 * 60 + 30), 0);
    SetSizer(sizer);
  }

 private:
  wxTextCtrl* m_folder;
};

// The command line, read before the window system starts.
struct CommandLine {
  std::string folder, skins, screenshots;
} g_commandLine;

// The backup folder the schedule page proposes: beside the folder backed
// up ("~/Documents backup" for ~/Documents), never that folder itself.
std::string proposedBackupFolder(const std::string& source) {
  // Normalizing keeps a trailing slash, and such a path has no filename, hence the two cases
  // below. "/data/docs" and "/data/docs/" both give the name "docs" and the parent "/data", so the
  // result is "/data/docs backup". For "/" the name is empty and the result is "/strx backup".
  const std::filesystem::path path = std::filesystem::path(source).lexically_normal();
  const std::string name = path.has_filename() ? path.filename().string() : path.parent_path().filename().string();
  const std::filesystem::path parent = path.has_filename() ? path.parent_path() : path.parent_path().parent_path();
  return (parent / ((name.empty() ? std::string("strx") : name) + " backup")).string();
}

class CDemoApp : public wxApp {
 public:
  bool OnInit() override {
    // The PNG handler registered here is also what lets shoot() save its pictures.
    wxInitAllImageHandlers();
    const wxString folder =
        g_commandLine.folder.empty() ? wxGetCwd() : wxFileName(wxString::FromUTF8(g_commandLine.folder)).GetAbsolutePath();
    m_screenshots = wxString::FromUTF8(g_commandLine.screenshots);
    if (!g_commandLine.skins.empty()) m_skins = wxString::FromUTF8(g_commandLine.skins);
    // Must come before the first skin or picture is loaded, since the pages name them only by bare
    // file name or title.
    CResourceManager::get()->addResourceFolder(basq::fromHostPath(m_skins.utf8_string()));
    wxXmlResource::Get()->AddHandler(new CBasqXMLResourceHandler);
    wxXmlResource::Get()->InitAllHandlers();
    wxXmlResource::Get()->Load(wxFileName(m_skins, "demo.xrc").GetFullPath());
    // Listings come back as posted actions; this program has no application
    // object of the framework to run them.
    m_pump.Bind(wxEVT_TIMER, [](wxTimerEvent&) { pumpPostedActions(); });
    m_pump.Start(20);

    const basq::CURI browsed(basq::fromHostPath(folder.utf8_string()), false);
    const basq::P<CSlickButtonCreator> creator(new CSlickButtonCreator(skin<CSlickButtonSkinCache>("button.ini").get()));
    m_dialog = new CUIModuleDialog(nullptr, "Back up this computer", wxSize(520, 460), creator.get());
    m_dialog->setPageAreaBackgroundColor(*wxWHITE);
    basq::P<CUIModuleChain> chain(new CUIModuleChain);
    // The order here is both the order of the wizard and the numbering of the screenshots, because
    // step() walks m_pages in parallel with the dialog.
    m_pages = {new CControlsPage(m_dialog->getPageParent()),
               new CBrowserPage(m_dialog->getPageParent(), creator.get(), browsed),
               new CSchedulePage(m_dialog->getPageParent(),
                                 basq::fromHostPath(proposedBackupFolder(folder.utf8_string())).getString())};
    for (CUIPagePanel* page : m_pages) chain->addSinglePageSubModule(page);
    m_dialog->setModule(chain.get());
    if (!m_screenshots.empty()) {
      // With wxPATH_MKDIR_FULL missing parent folders are created too, and a folder that already
      // exists is no error.
      wxFileName::Mkdir(m_screenshots, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
      m_step.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { step(); });
      m_step.Start(100);
    }
    // Deferred until the main loop runs: ShowModal() blocks until the wizard ends, and
    // ExitMainLoop() only works on a loop that has started. Clearing m_dialog makes any later tick
    // of step() return at once.
    CallAfter([this] {
      m_dialog->ShowModal();
      m_dialog->Destroy();
      m_dialog = nullptr;
      ExitMainLoop();
    });
    return true;
  }
  int OnExit() override { return m_exitCode; }

 private:
  // Shoots each page once it shows, then moves on; the last page ends.
  void step() {
    if (!m_dialog || !m_dialog->IsModal()) return;
    CUIPagePanel* page = m_pages[m_page];
    if (!page->IsShown()) return;
    if (auto* browser = dynamic_cast<CBrowserPage*>(page); browser && !browser->isListed()) return;
    // The first two ticks on a ready page only count, and the third takes the picture, about 200
    // ms after the page was first found ready. The reset below gives every page its own wait.
    if (++m_settle < 3) return;  // a few ticks for the paint to reach the screen
    m_settle = 0;
    // m_page counts from 0 and the files from 1, so the first page becomes page-1.png. A failed
    // save does not stop the run; the remaining pages are still shot.
    if (!shoot(m_page + 1)) m_exitCode = 1;
    if (++m_page == m_pages.size()) {
      // EndModal() lets ShowModal() return in the deferred call from OnInit(), which then destroys
      // the dialog and ends the main loop.
      m_step.Stop();
      m_dialog->EndModal(wxID_OK);
      return;
    }
    // Turns the page by sending the dialog's right button a click event, so the wizard advances
    // through its usual button handling. m_page has already moved on, and the IsShown() test holds
    // the next picture back until that page is visible.
    wxCommandEvent next(wxEVT_BUTTON, m_dialog->getRightButton()->GetId());
    next.SetEventObject(m_dialog->getRightButton());
    m_dialog->getRightButton()->ProcessWindowEvent(next);
  }
  // The dialog as it shows on screen.
  bool shoot(size_t number) {
    // Carries out pending repaints now, because the picture is copied from the screen and would
    // otherwise show stale content.
    m_dialog->Update();
    const wxBitmap picture = grabWindowFromScreen(m_dialog);
    const wxString file = wxFileName(m_screenshots, wxString::Format("page-%zu.png", number)).GetFullPath();
    const bool saved = picture.IsOk() && picture.SaveFile(file, wxBITMAP_TYPE_PNG);
    if (!saved) std::cerr << "strx_widget_demo: cannot write " << file << "\n";
    return saved;
  }

  wxString m_screenshots;
  // The default folder is a macro set at build time; OnInit() replaces it only when --skins is not
  // empty.
  wxString m_skins = STRX_WIDGET_DEMO_SKINS;
  CUIModuleDialog* m_dialog = nullptr;
  // Plain pointers without ownership: the pages are created under the dialog's page parent, so
  // they must not be used once the dialog is destroyed.
  std::vector<CUIPagePanel*> m_pages;
  size_t m_page = 0;
  int m_settle = 0;
  wxTimer m_pump, m_step;
  int m_exitCode = 0;
};

}  // namespace

// Defines the application factory but no main(), so the one below can read the options before any
// window system is needed.
wxIMPLEMENT_APP_NO_MAIN(CDemoApp);

int main(int argc, char** argv) {
  try {
    strxtools::CToolOptions o("strx_widget_demo", "Shows a wizard of skinned controls: the file-system browser over "
                                                  "a folder, the folder selector and a time control, a page each.");
    o.usage("[FOLDER] [OPTION]...")
        .argument("FOLDER", "The folder the browser shows (the current folder when none is given).")
        .option("--skins", "FOLDER", "The skins and pictures.", "the demo skins beside the program's sources",
                g_commandLine.skins)
        .option("--screenshot", "DIR", "Save a picture of every page (page-1.png, page-2.png, ...) and exit.", "",
                g_commandLine.screenshots)
        .environment("DISPLAY", "The X display the window shows on.")
        .exitCodes({{"0", "the wizard ended"}, {"1", "a picture could not be saved"}, {"2", "the command line was wrong"}})
        .example("xvfb-run -a strx_widget_demo ~ --screenshot /tmp/pages");
    // At most one positional argument is accepted. Parsing can end the program early through
    // CToolExit, whose code becomes the exit status before wxWidgets starts.
    const std::vector<std::string> args = o.parse(argc, argv, {.min = 0, .max = 1});
    if (!args.empty()) g_commandLine.folder = args[0];
  } catch (const strxtools::CToolExit& e) {
    return e.code;
  }
  // Turns off wxWidgets' assertion checks, and comes before wxEntry() so that startup is covered
  // as well.
  wxDISABLE_DEBUG_SUPPORT();
  // The window system reads only the program's name.
  int wxArgc = 1;
  return wxEntry(wxArgc, argv);
}
