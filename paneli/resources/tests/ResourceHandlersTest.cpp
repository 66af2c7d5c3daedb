// The resource handlers over XRC text loaded from memory (class names,
// properties, skinned replacements) and XRC files on disk (bitmaps found
// relative to the file, redirected, missing).

#include <gtest/gtest.h>

#include <wx/frame.h>
#include <wx/mstream.h>
#include <wx/statbmp.h>
#include <wx/xml/xml.h>

#include <filesystem>

#include "TestSupport.h"
#include "basq/Log.h"
#include "paneli/FileSystemBrowserControl.h"
#include "paneli/GradientPanel.h"
#include "paneli/ImagePanels.h"
#include "paneli/LinkButton.h"
#include "paneli/PlainControls.h"
#include "paneli/ResourceManager.h"
#include "paneli/TimeCtrl.h"
#include "paneli/XMLResourceHandlers.h"
#include "strxtest/RunTool.h"

namespace {

using namespace paneli;
namespace fs = std::filesystem;

// One object of a resource, wrapped as a panel resource named "p".
std::string panelWith(const std::string& objects) {
  // The closing tags after objects end the box sizer, the panel and the resource, in that order.
  // The text must therefore end with "</resource>", because the bitmap test finds that tag from
  // the back to add a second top-level object.
  return "<?xml version=\"1.0\"?><resource xmlns=\"http://www.wxwidgets.org/wxxrc\" version=\"2.5.3.0\">"
         "<object class=\"wxPanel\" name=\"p\"><object class=\"wxBoxSizer\"><orient>wxVERTICAL</orient>" +
         objects + "</object></object></resource>";
}
// The objects passed to panelWith sit directly inside a box sizer, and the sizer takes its windows
// through sizeritem elements, so each control is wrapped here first.
std::string item(const std::string& object) { return "<object class=\"sizeritem\">" + object + "</object>"; }

// Fixture with a private wxXmlResource, so handlers and documents added by one test do not reach
// the next. The loaded panels all hang below m_frame.
class UIResourceHandlersTest : public paneli_test::UIFixture {
 protected:
  void SetUp() override {
    UIFixture::SetUp();
    // When the base fixture skips the test, no frame is created. m_frame then stays null, which is
    // why TearDown checks it.
    if (IsSkipped()) return;
    // SetUp runs for each test, but the image handlers are registered process-wide. The
    // function-local static makes the call happen once.
    static const bool handlers = (wxInitAllImageHandlers(), true);
    (void)handlers;
    ::setenv("WINSIM_ROOT", m_machine.path().c_str(), 1);  // no drive map: C: is /
    // The raw pointer is kept only to configure bitmap redirection later. AddHandler passes
    // ownership to m_resources, so the fixture must not delete it.
    m_handler = new CBasqXMLResourceHandler;
    m_resources.AddHandler(m_handler);
    m_resources.AddHandler(new CBasqXMLResourceHandler_ListCtrl);
    m_resources.AddHandler(new CBasqXMLResourceHandler_Sizer);
    // Handlers are asked in the order they were added. The stock ones must come last, otherwise
    // they would claim "wxCheckBox" or "wxListCtrl" and the tests would get plain wx controls.
    m_resources.InitAllHandlers();
    m_frame = new wxFrame(nullptr, wxID_ANY, "resources");
  }
  void TearDown() override {
    // Destroying the frame also takes down the panels the test loaded into it, so tests do not
    // destroy them one by one.
    if (m_frame) m_frame->Destroy();
    ::unsetenv("WINSIM_ROOT");
  }
  // Loads the text (checked by xmllint first) and the panel "p" from it.
  wxPanel* load(const std::string& xrc, const std::string& name = "memory") {
    // This file exists only so that xmllint can check the text. The resources are parsed from the
    // string below, under the given name and without a directory.
    const std::string file = m_dir.file(name + ".xrc");
    strxtest::writeFile(file, xrc);
    strxtest::mustRunTool("xmllint --noout " + strxtest::shellQuote(file));
    wxMemoryInputStream in(xrc.data(), xrc.size());
    // Allocated on the heap because LoadDocument takes ownership of the document.
    auto* doc = new wxXmlDocument(in);
    EXPECT_TRUE(doc->IsOk());
    EXPECT_TRUE(m_resources.LoadDocument(doc, wxString::FromUTF8(name)));
    // The EXPECT checks above do not stop the test, so a failed load can end in a null panel here.
    // Callers assert the result before using it, or fail on the first child lookup.
    return m_resources.LoadPanel(m_frame, "p");
  }
  template <class T>
  T* child(wxWindow* parent, const char* name) {
    // Searches the whole tree below parent, so controls nested in another panel are found too. The
    // result is null both when no window has the name and when it has another class; the skin
    // tests use the second case to show that a control was not replaced.
    return dynamic_cast<T*>(wxWindow::FindWindowByName(name, parent));
  }

  // Declared before m_resources and so destroyed after it: the directories outlive the resources
  // that read from them.
  paneli_test::TempDir m_dir, m_machine;
  // The flag keeps wxXmlResource from checking files for changes at each load.
  wxXmlResource m_resources{wxXRC_NO_RELOADING};
  CBasqXMLResourceHandler* m_handler = nullptr;
  wxFrame* m_frame = nullptr;
};

TEST_F(UIResourceHandlersTest, EveryClassNameGivesItsClass) {
  // Each row gives the class attribute, an optional subclass attribute (empty means none) and the
  // exact class wanted.
  const struct {
    const char* cls;
    const char* subclass;
    wxClassInfo* expected;
  } table[] = {
      {"basq::CGradientPanel", "", wxCLASSINFO(CGradientPanel)},
      {"basq::CScalingImagePanel", "", wxCLASSINFO(CScalingImagePanel)},
      {"basq::CSlickButton", "", wxCLASSINFO(CSlickButton)},
      {"basq::CLinkButton", "", wxCLASSINFO(CLinkButton)},
      {"basq::CSlickCheckBox", "", wxCLASSINFO(CSlickCheckBox)},
      {"basq::CSlickRadioButton", "", wxCLASSINFO(CSlickRadioButton)},
      {"basq::CImageAndTextPanel", "", wxCLASSINFO(CImageAndTextPanel)},
      {"basq::CRadioButton", "", wxCLASSINFO(CRadioButton)},
      {"wxRadioButton", "", wxCLASSINFO(CRadioButton)},
      {"basq::CCheckBox", "", wxCLASSINFO(CCheckBox)},
      {"wxCheckBox", "", wxCLASSINFO(CCheckBox)},
      {"wxCheckBox", "basq::CSlickCheckBox", wxCLASSINFO(CSlickCheckBox)},
      {"basq::CTextCtrl", "", wxCLASSINFO(CTextCtrl)},
      {"wxTextCtrl", "", wxCLASSINFO(CTextCtrl)},
      {"basq::CSpinCtrl", "", wxCLASSINFO(CSpinCtrl)},
      {"wxSpinCtrl", "", wxCLASSINFO(CSpinCtrl)},
      {"basq::CListBox", "", wxCLASSINFO(CListBox)},
      {"wxListBox", "", wxCLASSINFO(CListBox)},
      {"wxStaticBitmap", "", wxCLASSINFO(wxStaticBitmap)},
      {"basq::CFileSystemBrowserControl", "", wxCLASSINFO(CFileSystemBrowserControl)},
      {"basq::CSlickNonOverlay", "", wxCLASSINFO(CSlickNonOverlay)},
      {"wxListCtrl", "", wxCLASSINFO(CListCtrl)},
      {"basq::CListCtrl", "", wxCLASSINFO(CListCtrl)},
  };
  std::string objects;
  int i = 0;
  // The row index becomes the window name, so both loops must walk the table in the same order.
  // Row 11, for example, is the wxCheckBox with a subclass and becomes "o11", which must turn out
  // to be a CSlickCheckBox.
  for (const auto& t : table) {
    const std::string sub = *t.subclass ? std::string(" subclass=\"") + t.subclass + "\"" : "";
    objects += item("<object class=\"" + std::string(t.cls) + "\"" + sub + " name=\"o" + std::to_string(i++) +
                    "\"><label>x</label></object>");
  }
  wxPanel* panel = load(panelWith(objects));
  ASSERT_TRUE(panel);
  i = 0;
  for (const auto& t : table) {
    // Looked up as a plain wxWindow, so that a null result means the window is missing and a wrong
    // class shows up in the comparison below.
    wxWindow* w = child<wxWindow>(panel, ("o" + std::to_string(i++)).c_str());
    ASSERT_TRUE(w) << t.cls;
    // Comparing the class info pointers demands the exact class; a base or derived class would
    // fail, where IsKindOf would let a derived one pass.
    EXPECT_EQ(w->GetClassInfo(), t.expected) << t.cls << " " << t.subclass;
  }
}

TEST_F(UIResourceHandlersTest, PropertiesOfTheRows) {
  // firstRadio carries wxRB_GROUP and so opens the group. slickRadio is its second member and
  // cannot be selected merely for being first.
  wxPanel* panel = load(panelWith(
      item("<object class=\"wxCheckBox\" name=\"checked\"><label>c</label><checked>1</checked></object>") +
      item("<object class=\"basq::CSlickRadioButton\" name=\"firstRadio\"><label>r</label><style>wxRB_GROUP</style></object>") +
      item("<object class=\"basq::CSlickRadioButton\" name=\"slickRadio\"><label>r</label><value>1</value></object>") +
      item("<object class=\"wxRadioButton\" name=\"radio\"><label>r</label><value>1</value></object>") +
      item("<object class=\"wxSpinCtrl\" name=\"spin\"/>") +
      item("<object class=\"wxSpinCtrl\" name=\"hex\"><base>16</base><min>1</min><max>255</max><value>10</value></object>") +
      item("<object class=\"wxListBox\" name=\"list\"><content><item>one</item><!-- a comment --><item>two</item>"
           "<item>three</item></content></object>") +
      item("<object class=\"wxListBox\" name=\"chosen\"><selection>1</selection><content><item>a</item><item>b</item>"
           "</content></object>") +
      item("<object class=\"basq::CGradientPanel\" name=\"gradient\"><object class=\"wxBoxSizer\">"
           "<orient>wxVERTICAL</orient>" + item("<object class=\"wxTextCtrl\" name=\"inner\"/>") + "</object></object>") +
      item("<object class=\"wxStaticBoxSizer\"><label>Options</label>" + item("<object class=\"wxButton\" name=\"b\">"
           "<label>b</label></object>") + "</object>") +
      item("<object class=\"basq::CSlickButton\" name=\"default\"><label>Go</label><default>1</default></object>")));
  ASSERT_TRUE(panel);
  EXPECT_TRUE(child<CCheckBox>(panel, "checked")->GetValue());
  EXPECT_FALSE(child<CSlickRadioButton>(panel, "slickRadio")->GetValue());  // "value" is not read
  EXPECT_TRUE(child<CRadioButton>(panel, "radio")->GetValue());
  // The element has no children, so these four values are the defaults of the handler.
  auto* spin = child<CSpinCtrl>(panel, "spin");
  EXPECT_EQ(spin->GetMin(), 0);
  EXPECT_EQ(spin->GetMax(), 100);
  EXPECT_EQ(spin->GetValue(), 0);
  EXPECT_EQ(spin->GetBase(), 10);
  auto* hex = child<CSpinCtrl>(panel, "hex");
  EXPECT_EQ(hex->GetBase(), 16);
  // The limits are read as decimal text whatever the base: 255 stays 255, while reading it as base
  // 16 would give 597.
  EXPECT_EQ(hex->GetMax(), 255);
  auto* list = child<CListBox>(panel, "list");
  // Three entries, although the content has four child nodes: the XML comment between the items
  // must not become one. The assertion also guards GetString(2) below.
  ASSERT_EQ(list->GetCount(), 3u);
  EXPECT_EQ(list->GetString(0), "one");
  EXPECT_EQ(list->GetString(2), "three");
  EXPECT_EQ(list->GetSelection(), wxNOT_FOUND);
  // The selection counts from zero, so 1 picks "b".
  EXPECT_EQ(child<CListBox>(panel, "chosen")->GetSelection(), 1);
  auto* gradient = child<CGradientPanel>(panel, "gradient");
  EXPECT_EQ(child<CTextCtrl>(panel, "inner")->GetParent(), gradient);  // children inside
  wxWindow* boxed = child<wxWindow>(panel, "b");
  // The button is asked for its sizer because a sizer has no window name to search for.
  auto* sizer = dynamic_cast<wxStaticBoxSizer*>(boxed->GetContainingSizer());
  ASSERT_TRUE(sizer);
  // The XRC gives no orient for this sizer, so horizontal is the default.
  EXPECT_EQ(sizer->GetOrientation(), wxHORIZONTAL);
  EXPECT_TRUE(sizer->GetStaticBox()->IsKindOf(wxCLASSINFO(CStaticBox)));
  EXPECT_EQ(sizer->GetStaticBox()->GetLabel(), "Options");
  // The default button is recorded on the top-level window, here the frame, and not on the panel
  // that holds it.
  EXPECT_EQ(m_frame->GetDefaultItem(), child<wxWindow>(panel, "default"));
}

TEST_F(UIResourceHandlersTest, RegisteredNames) {
  // Every name the library registers, with or without the namespace.
  const char* names[] = {"paneli::CBitmapPanel",     "paneli::CCheckBox",
                         "paneli::CFileSystemBrowserControl", "paneli::CGradientPanel",
                         "paneli::CImageAndTextPanel", "paneli::CLinkButton",
                         "CListBox",                  "paneli::CListCtrl",
                         "paneli::CBasqXMLResourceHandler", "paneli::CBasqXMLResourceHandler_ListCtrl",
                         "paneli::CProgressDialog",   "paneli::CRadioButton",
                         "paneli::CScalingImagePanel", "paneli::CSlickButton",
                         "paneli::CSlickCheckBox",    "paneli::CSlickInsteadOfNormalResourceHandler",
                         "paneli::CSlickNonOverlay",  "paneli::CSlickNonOverlayIntermediate",
                         "paneli::CSlickOverlay",     "paneli::CSlickRadioButton",
                         "CSpinCtrl",                 "paneli::CStaticBox",
                         "CTextCtrl",                 "CTimeCtrl",
                         "CTimeCtrlEvent",            "CTimeSpinCtrl",
                         "CTimeTextCtrl"};
  // Pins the length of the list, so a name cannot be dropped from it unnoticed.
  EXPECT_EQ(std::size(names), 27u);
  // FindClass matches the registered string exactly, so "CListBox" and "paneli::CListBox" are
  // different names here.
  for (const char* name : names) EXPECT_NE(wxClassInfo::FindClass(name), nullptr) << name;
  wxObject* link = wxCreateDynamicObject("paneli::CLinkButton");
  ASSERT_TRUE(link);
  // IsKindOf follows the base classes named in the wx class macros, so this checks those
  // declarations and not just the C++ inheritance.
  EXPECT_TRUE(link->IsKindOf(wxCLASSINFO(CSlickButton)) && link->IsKindOf(wxCLASSINFO(wxButton)));
  // The object was only default-constructed and no native window was created, so it is deleted
  // directly.
  delete link;
}

TEST_F(UIResourceHandlersTest, SkinnedReplacementsWhileASkinIsHeld) {
  basq::P<CSlickCheckBoxSkin> checkSkin(new CSlickCheckBoxSkin);
  // Only the second argument, the check box skin, is given. The handler therefore replaces check
  // boxes and leaves buttons alone until setButtonSkin.
  auto* replacing = new CSlickInsteadOfNormalResourceHandler(nullptr, checkSkin.get(), nullptr);
  // InsertHandler puts it in front of the handlers from SetUp, which would otherwise claim
  // "wxCheckBox" first. m_resources owns it from here on, so replacing is valid only as long as
  // m_resources is.
  m_resources.InsertHandler(replacing);
  const std::string xrc = panelWith(
      item("<object class=\"wxCheckBox\" name=\"check\"><label>c</label><checked>1</checked></object>") +
      item("<object class=\"wxButton\" name=\"plain\"><label>b</label></object>") +
      item("<object class=\"wxButton\" subclass=\"MyButton\" name=\"own\"><label>b</label></object>"));
  wxPanel* panel = load(xrc, "first");
  auto* check = child<CSlickCheckBox>(panel, "check");
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->GetValue());
  EXPECT_EQ(check->getSkin().get(), checkSkin.get());
  EXPECT_FALSE(child<CSlickButton>(panel, "plain"));  // no button skin
  basq::P<CSlickButtonSkin> buttonSkin(new CSlickButtonSkin);
  replacing->setButtonSkin(buttonSkin.get());
  // The document is already in m_resources, so the panel is simply built a second time. The new
  // skin shows in controls created after the call.
  wxPanel* again = m_resources.LoadPanel(m_frame, "p");
  EXPECT_EQ(child<CSlickButton>(again, "plain")->getSkin().get(), buttonSkin.get());
  EXPECT_FALSE(child<CSlickButton>(again, "own"));  // the application's own subclass
  // A null skin switches the replacement off again for panels loaded later.
  replacing->setButtonSkin(nullptr);
  EXPECT_FALSE(child<CSlickButton>(m_resources.LoadPanel(m_frame, "p"), "plain"));
}

TEST_F(UIResourceHandlersTest, BitmapsRelativeToTheFileRedirectedOrMissing) {
  // Both trees end in dlg/img below their roots app/res and skin, so swapping one root for the
  // other leads from one a.png to its counterpart.
  const fs::path app = m_dir.path() / "app/res/dlg";
  const fs::path skin = m_dir.path() / "skin/dlg/img";
  fs::create_directories(app / "img");
  fs::create_directories(skin);
  // Each image has its own size (4, 6 and 5 pixels square), so the size of the loaded bitmap tells
  // which file was used.
  strxtest::mustRunTool("convert -size 4x4 xc:red " + strxtest::shellQuote((app / "img/a.png").string()));
  strxtest::mustRunTool("convert -size 6x6 xc:blue " + strxtest::shellQuote((skin / "a.png").string()));
  strxtest::mustRunTool("convert -size 5x5 xc:green " + strxtest::shellQuote((app / "img/only.png").string()));
  std::string xrc = panelWith(
      item("<object class=\"wxStaticBitmap\" name=\"a\"><bitmap>img/a.png</bitmap></object>") +
      item("<object class=\"wxStaticBitmap\" name=\"only\"><bitmap>img/only.png</bitmap></object>") +
      item("<object class=\"wxStaticBitmap\" name=\"named\"><bitmap>logo</bitmap></object>") +
      item("<object class=\"wxStaticBitmap\" name=\"missing\"><bitmap>img/none.png</bitmap></object>") +
      item("<object class=\"wxStaticBitmap\" name=\"stock\"><bitmap stock_id=\"wxART_ERROR\"/></object>"));
  // Adds a named bitmap beside the panel at the top level; the "named" control refers to it as
  // "logo".
  xrc.insert(xrc.rfind("</resource>"), "<object class=\"wxBitmap\" name=\"logo\">img/only.png</object>");
  const fs::path file = app / "dialog.xrc";
  strxtest::writeFile(file.string(), xrc);
  strxtest::mustRunTool("xmllint --noout " + strxtest::shellQuote(file.string()));
  // The handler works with Windows paths. With WINSIM_ROOT set and no drive map, putting "C:"
  // before a POSIX path names the same file.
  const auto windows = [](const fs::path& p) { return CBasqXMLResourceHandler::CPath(basq::String("C:" + p.string()), true); };
  // Must come before LoadPanel, since the bitmaps are looked up while the controls are created.
  m_handler->initTryRedirectBitmaps(windows(m_dir.path() / "app/res"), windows(m_dir.path() / "skin"));
  // Created before loading, so that it records the error logged for the missing image.
  basq::P<basq::CLogCapture> log(new basq::CLogCapture);
  // Loaded from disk and not through load(), because relative bitmap paths need the directory of
  // the XRC file.
  ASSERT_TRUE(m_resources.Load(wxString::FromUTF8(file.string())));
  wxPanel* panel = m_resources.LoadPanel(m_frame, "p");
  ASSERT_TRUE(panel);
  const auto size = [&](const char* name) { return child<wxStaticBitmap>(panel, name)->GetBitmap().GetSize(); };
  EXPECT_EQ(size("a"), wxSize(6, 6));     // the redirected one first
  EXPECT_EQ(size("only"), wxSize(5, 5));  // then the file's own
  EXPECT_EQ(size("named"), wxSize(5, 5)); // a bitmap resource by name
  // A missing image does not fail the panel; the control is still created, with an invalid bitmap.
  EXPECT_FALSE(child<wxStaticBitmap>(panel, "missing")->GetBitmap().IsOk());
  EXPECT_TRUE(log->contains("Image referenced in resources not found: C:", basq::LogError));
  EXPECT_TRUE(log->contains("none.png", basq::LogError));
  EXPECT_TRUE(child<wxStaticBitmap>(panel, "stock")->GetBitmap().IsOk());
  // Asking for the bitmap directly resolves its path like the control "named" does.
  EXPECT_EQ(m_resources.LoadBitmap("logo").GetSize(), wxSize(5, 5));
}

}  // namespace
