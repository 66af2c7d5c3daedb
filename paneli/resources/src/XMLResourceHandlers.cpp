/*
 * Turns nodes of XML resource files into this library's controls. wxWidgets offers a node to its
 * handlers in turn, and the first whose CanHandle accepts it builds the object in
 * DoCreateResource, reading parameters from the current node. A control is default-constructed, or
 * taken over from the instance wx already made, then hidden if asked, given its window by Create,
 * and finished with values, common window settings, children or a skin, which need that window.
 * Pictures named in a resource go through findBitmap to CResourceManager, while the handler for
 * skinned replacements and stock art use wx's own lookup.
 */
#include "paneli/XMLResourceHandlers.h"

#include <wx/filesys.h>
#include <wx/statbmp.h>
#include <wx/translation.h>
#include <wx/xml/xml.h>

#include <array>

#include "basq/Log.h"
#include "paneli/FileSystemBrowserControl.h"
#include "paneli/GradientPanel.h"
#include "paneli/ImagePanels.h"
#include "paneli/LinkButton.h"
#include "paneli/PlainControls.h"
#include "paneli/ResourceManager.h"
#include "paneli/WXString.h"

// These stand outside the namespace, so the class names are qualified and the registered run-time
// names contain "paneli::". The macro needs a default constructor; the third class has one because
// each of its skin arguments defaults to null.
wxIMPLEMENT_DYNAMIC_CLASS(paneli::CBasqXMLResourceHandler, wxXmlResourceHandler);
wxIMPLEMENT_DYNAMIC_CLASS(paneli::CBasqXMLResourceHandler_ListCtrl, wxListCtrlXmlHandler);
wxIMPLEMENT_DYNAMIC_CLASS(paneli::CSlickInsteadOfNormalResourceHandler, wxXmlResourceHandler);

namespace paneli {

namespace {

// The class names the handler takes, compared exactly.
const std::array<const char*, 21> kClassNames = {
    "basq::CGradientPanel", "basq::CScalingImagePanel", "basq::CSlickButton", "basq::CLinkButton",
    "basq::CSlickCheckBox", "basq::CSlickRadioButton", "basq::CImageAndTextPanel", "basq::CRadioButton",
    "wxRadioButton", "basq::CCheckBox", "wxCheckBox", "basq::CTextCtrl", "wxTextCtrl", "basq::CSpinCtrl",
    "wxSpinCtrl", "basq::CListBox", "wxListBox", "wxStaticBitmap", "basq::CFileSystemBrowserControl",
    "basq::CSlickNonOverlay", "wxBitmap"};

// Matches when either attribute equals one of the names. A node of class "wxPanel" with subclass
// "basq::CGradientPanel" therefore counts as a gradient panel. A missing attribute reads as an
// empty string and matches nothing in the lists used here.
bool nodeIs(const wxXmlNode* node, std::initializer_list<const char*> names) {
  const wxString cls = node->GetAttribute("class"), sub = node->GetAttribute("subclass");
  for (const char* n : names)
    if (cls == n || sub == n) return true;
  return false;
}

// The state bitmaps of a button resource, from the given lookup.
template <class Find, class Lookup>
void setButtonBitmaps(wxButton* button, Find param, Lookup lookup) {
  // Each state is optional: without its parameter the button keeps what it has. The node finder
  // and the bitmap lookup come in as callables because the handler methods behind them are
  // protected, and because the two callers load pictures in different ways.
  if (wxXmlNode* n = param("selected")) button->SetBitmapSelected(lookup(n));
  if (wxXmlNode* n = param("focus")) button->SetBitmapFocus(lookup(n));
  if (wxXmlNode* n = param("disabled")) button->SetBitmapDisabled(lookup(n));
  if (wxXmlNode* n = param("hover")) button->SetBitmapHover(lookup(n));
}

}  // namespace

// --- the library's handler

CBasqXMLResourceHandler::CBasqXMLResourceHandler() {
  // GetStyle translates only flag names registered here, so a flag for a new control must be added
  // before resource files can use it. All controls of this handler share the one table.
  XRC_ADD_STYLE(wxCHK_2STATE);
  XRC_ADD_STYLE(wxCHK_3STATE);
  XRC_ADD_STYLE(wxCHK_ALLOW_3RD_STATE_FOR_USER);
  XRC_ADD_STYLE(wxALIGN_RIGHT);
  XRC_ADD_STYLE(wxRB_GROUP);
  XRC_ADD_STYLE(wxRB_SINGLE);
  XRC_ADD_STYLE(wxTE_NO_VSCROLL);
  XRC_ADD_STYLE(wxTE_PROCESS_ENTER);
  XRC_ADD_STYLE(wxTE_PROCESS_TAB);
  XRC_ADD_STYLE(wxTE_MULTILINE);
  XRC_ADD_STYLE(wxTE_PASSWORD);
  XRC_ADD_STYLE(wxTE_READONLY);
  XRC_ADD_STYLE(wxHSCROLL);
  XRC_ADD_STYLE(wxTE_RICH);
  XRC_ADD_STYLE(wxTE_RICH2);
  XRC_ADD_STYLE(wxTE_AUTO_URL);
  XRC_ADD_STYLE(wxTE_NOHIDESEL);
  XRC_ADD_STYLE(wxTE_LEFT);
  XRC_ADD_STYLE(wxTE_CENTRE);
  XRC_ADD_STYLE(wxTE_RIGHT);
  XRC_ADD_STYLE(wxTE_DONTWRAP);
  XRC_ADD_STYLE(wxTE_CHARWRAP);
  XRC_ADD_STYLE(wxTE_WORDWRAP);
  // With the value 0 the name is still accepted in resource files but sets no bit.
  AddStyle("wxTE_AUTO_SCROLL", 0);  // gone from wx 3.2, where it was 0
  XRC_ADD_STYLE(wxSP_HORIZONTAL);
  XRC_ADD_STYLE(wxSP_VERTICAL);
  XRC_ADD_STYLE(wxSP_ARROW_KEYS);
  XRC_ADD_STYLE(wxSP_WRAP);
  XRC_ADD_STYLE(wxALIGN_LEFT);
  XRC_ADD_STYLE(wxALIGN_CENTER);
  XRC_ADD_STYLE(wxALIGN_RIGHT);
  XRC_ADD_STYLE(wxLB_SINGLE);
  XRC_ADD_STYLE(wxLB_MULTIPLE);
  XRC_ADD_STYLE(wxLB_EXTENDED);
  XRC_ADD_STYLE(wxLB_HSCROLL);
  XRC_ADD_STYLE(wxLB_ALWAYS_SB);
  XRC_ADD_STYLE(wxLB_NEEDED_SB);
  XRC_ADD_STYLE(wxLB_SORT);
  // Adds the flags common to all windows, such as borders and wxTAB_TRAVERSAL, which the panel
  // branches also use as defaults.
  AddWindowStyles();
}

bool CBasqXMLResourceHandler::CanHandle(wxXmlNode* node) {
  const wxString cls = node->GetAttribute("class"), sub = node->GetAttribute("subclass");
  // This table and the branches of DoCreateResource must agree: a name only in the table would be
  // claimed and then give null, and a name only in a branch would not bring a node here.
  for (const char* n : kClassNames)
    if (cls == n || sub == n) return true;
  return false;
}

// Both folders are normalized once, so that findBitmap can compare and rebase paths directly.
// While the "from" folder is empty, findBitmap skips the redirection.
void CBasqXMLResourceHandler::initTryRedirectBitmaps(const CPath& from, const CPath& to) {
  m_redirectFromFolder = from.toNormalized();
  m_redirectToFolder = to.toNormalized();
}

// First half of wx's two-step creation: T needs a default constructor and wx class information,
// and the caller must still call Create on the result.
template <class T>
T* CBasqXMLResourceHandler::instanceOr() {
  // The resource system made it beforehand (a subclass, or loading into an
  // existing object); it must be of the row's class.
  T* made = m_instance ? wxDynamicCast(m_instance, T) : nullptr;
  T* object = made ? made : new T;
  // Hiding before Create makes wx create the window hidden, so it does not flash up first.
  if (GetBool("hidden", false)) object->Hide();
  return object;
}

// T::Create must take the argument order used here, with a text after the identifier. The text
// parameter varies: "value" for text controls, "label" for the others. The callback runs after
// Create because setting a check mark or a default button needs the real window.
template <class T, class Then>
T* CBasqXMLResourceHandler::createLabelled(const char* textParam, long defaultStyle, Then then) {
  auto* control = instanceOr<T>();
  control->Create(m_parentAsWindow, GetID(), GetText(textParam), GetPosition(), GetSize(),
                  GetStyle("style", defaultStyle), wxDefaultValidator, GetName());
  then(control);
  SetupWindow(control);
  return control;
}

template <class T>
T* CBasqXMLResourceHandler::createPanel(bool withChildren) {
  auto* panel = instanceOr<T>();
  panel->Create(m_parentAsWindow, GetID(), GetPosition(), GetSize(), GetStyle("style", wxTAB_TRAVERSAL | wxBORDER_NONE),
                GetName());
  SetupWindow(panel);
  // Children come last because the panel is their parent window and must exist by then.
  if (withChildren) CreateChildren(panel);
  return panel;
}

// The first matching branch wins, which matters when class and subclass name different entries. A
// node of class "wxCheckBox" with subclass "basq::CSlickCheckBox" matches two branches and becomes
// the skinned control only because that branch is tested first. Keep the skinned names ahead of
// the standard ones.
wxObject* CBasqXMLResourceHandler::DoCreateResource() {
  wxXmlNode* node = m_node;
  const long panelStyle = GetStyle("style", wxTAB_TRAVERSAL | wxBORDER_NONE);
  const auto nothing = [](auto*) {};
  // Builds the finishing step for createLabelled. The parameter name is passed in because radio
  // buttons keep their state in "value" and check boxes in "checked"; without the parameter the
  // control starts unchecked.
  const auto checkedFrom = [this](const char* param) {
    return [this, param](auto* control) { control->SetValue(GetBool(param, false)); };
  };
  const auto defaultButton = [this](wxButton* button) {
    if (GetBool("default", false)) button->SetDefault();
  };
  if (nodeIs(node, {"basq::CLinkButton"})) return createLabelled<CLinkButton>("label", wxBU_AUTODRAW, defaultButton);
  if (nodeIs(node, {"basq::CSlickButton"}))
    return createLabelled<CSlickButton>("label", wxBU_AUTODRAW, [&](CSlickButton* button) {
      defaultButton(button);
      // The unqualified GetBitmap is this class's own, so state pictures get the redirection and
      // resolution variants of findBitmap.
      setButtonBitmaps(
          button, [this](const char* name) { return GetParamNode(name); },
          [this](wxXmlNode* n) { return GetBitmap(n, wxART_OTHER, wxDefaultSize); });
    });
  if (nodeIs(node, {"basq::CImageAndTextPanel"})) {
    auto* panel = instanceOr<CImageAndTextPanel>();
    // The qualified call runs wxPanel's plain Create, whatever Create the panel class itself
    // declares. Child nodes are not created for this class, unlike for the other panels.
    panel->wxPanel::Create(m_parentAsWindow, GetID(), GetPosition(), GetSize(), panelStyle, GetName());
    SetupWindow(panel);
    return panel;
  }
  if (nodeIs(node, {"basq::CSlickCheckBox"})) return createLabelled<CSlickCheckBox>("label", 0, checkedFrom("checked"));
  if (nodeIs(node, {"basq::CSlickRadioButton"})) return createLabelled<CSlickRadioButton>("label", 0, nothing);
  if (nodeIs(node, {"basq::CRadioButton", "wxRadioButton"}))
    return createLabelled<CRadioButton>("label", 0, checkedFrom("value"));
  if (nodeIs(node, {"basq::CCheckBox", "wxCheckBox"})) return createLabelled<CCheckBox>("label", 0, checkedFrom("checked"));
  if (nodeIs(node, {"basq::CTextCtrl", "wxTextCtrl"})) return createLabelled<CTextCtrl>("value", 0, nothing);
  if (nodeIs(node, {"basq::CSpinCtrl", "wxSpinCtrl"})) {
    auto* spin = instanceOr<CSpinCtrl>();
    // "value" is read twice, as the text shown and as the initial number. Without limits in the
    // node the range is 0 to 100.
    spin->Create(m_parentAsWindow, GetID(), GetText("value"), GetPosition(), GetSize(),
                 GetStyle("style", wxSP_ARROW_KEYS | wxALIGN_RIGHT), GetLong("min", 0), GetLong("max", 100),
                 GetLong("value", 0), GetName());
    const long base = GetLong("base", 10);
    // wxSpinCtrl supports the bases 10 and 16; for another base SetBase returns false, which is
    // ignored, and the control stays decimal.
    if (base != 10) spin->SetBase(static_cast<int>(base));
    SetupWindow(spin);
    return spin;
  }
  if (nodeIs(node, {"basq::CListBox", "wxListBox"})) return createListBox();
  if (nodeIs(node, {"wxStaticBitmap"})) return createStaticBitmap();
  if (nodeIs(node, {"basq::CFileSystemBrowserControl"})) {
    auto* browser = instanceOr<CFileSystemBrowserControl>();
    // Set before Create so that the creator is already in place while the browser builds its
    // window. The temporary holder gives up its reference at the end of this statement, so the
    // creator lives on only through a reference the browser takes.
    browser->setButtonCreator(basq::P<IButtonCreator>(new CSlickButtonCreator).get());
    browser->Create(m_parentAsWindow, GetID(), GetPosition(), GetSize(), panelStyle, GetName());
    SetupWindow(browser);
    return browser;
  }
  if (nodeIs(node, {"basq::CSlickNonOverlay"})) {
    auto* panel = instanceOr<CSlickNonOverlay>();
    // This Create takes a text, left empty, and no style, so a style given in the node has no
    // effect.
    panel->Create(m_parentAsWindow, GetID(), wxEmptyString, GetPosition(), GetSize(), GetName());
    SetupWindow(panel);
    CreateChildren(panel);
    return panel;
  }
  // The resource system expects a heap object, which wxXmlResource::LoadBitmap copies and deletes.
  // A picture that cannot be loaded still gives an object, holding an invalid bitmap.
  if (nodeIs(node, {"wxBitmap"})) return new wxBitmap(GetBitmap(node, wxART_OTHER, wxDefaultSize));
  if (nodeIs(node, {"basq::CGradientPanel"})) return createPanel<CGradientPanel>(true);
  if (nodeIs(node, {"basq::CScalingImagePanel"})) return createPanel<CScalingImagePanel>(true);
  return nullptr;
}

wxObject* CBasqXMLResourceHandler::createListBox() {
  auto* list = instanceOr<CListBox>();
  const long selection = GetLong("selection", -1);
  wxArrayString items;
  wxXmlNode* content = GetParamNode("content");
  // The items are read from the "content" element, or directly from the control's node when there
  // is none. Other elements and text nodes between them are passed over.
  for (wxXmlNode* child = (content ? content : m_node)->GetChildren(); child; child = child->GetNext()) {
    if (child->GetType() != wxXML_ELEMENT_NODE || child->GetName() != "item") continue;
    wxString text = GetNodeContent(child);
    // Items are translated only when the resource was loaded with wxXRC_USE_LOCALE, and in the
    // resource's own domain. The lookup gives null for an unknown text, which then stays as
    // written.
    if (m_resource && (m_resource->GetFlags() & wxXRC_USE_LOCALE))
      if (wxTranslations* t = wxTranslations::Get())
        if (const wxString* translation = t->GetTranslatedString(text, m_resource->GetDomain())) text = *translation;
    items.Add(text);
  }
  list->Create(m_parentAsWindow, GetID(), GetPosition(), GetSize(), items, GetStyle("style", 0), wxDefaultValidator,
               GetName());
  // The index counts positions in the finished control, so this follows Create. With wxLB_SORT
  // that is the sorted order: for items "pear" and "apple", selection 0 picks "apple". -1 leaves
  // nothing selected.
  if (selection != -1) list->SetSelection(static_cast<int>(selection));
  SetupWindow(list);
  return list;
}

wxObject* CBasqXMLResourceHandler::createStaticBitmap() {
  auto* picture = instanceOr<wxStaticBitmap>();
  wxBitmap bitmap;
  if (wxXmlNode* child = GetParamNode("bitmap")) {
    const wxSize size = GetSize();
    if (!child->GetAttribute("stock_id").empty()) {
      bitmap = wxXmlResourceHandler::GetBitmap(child, wxART_OTHER, size);
    } else {
      const wxString value = GetNodeContent(child);
      if (!value.empty()) {
        // The content may be the name of another resource instead of a file. If such a node
        // exists, the picture is loaded from it; otherwise the content is taken as a file name
        // through the parameter's own node.
        const wxXmlNode* named = m_resource ? m_resource->GetResourceNode(value) : nullptr;
        bitmap = GetBitmap(named ? named : child, wxART_OTHER, size);
      }
    }
  }
  // The control is created even when no picture was found; it then holds an invalid bitmap and
  // shows nothing.
  picture->Create(m_parentAsWindow, GetID(), bitmap, GetPosition(), GetSize(), GetStyle("style", 0), GetName());
  SetupWindow(picture);
  return picture;
}

wxBitmap CBasqXMLResourceHandler::GetBitmap(const wxString& param, const wxArtClient& client, wxSize size) {
  wxXmlNode* node = GetParamNode(param);
  return node ? GetBitmap(node, client, size) : wxNullBitmap;
}

// Stock art and empty content go to wx's own lookup; a file name goes to findBitmap, which uses
// neither the art client nor the size.
wxBitmap CBasqXMLResourceHandler::GetBitmap(const wxXmlNode* node, const wxArtClient& client, wxSize size) {
  if (!node) return wxNullBitmap;
  if (!node->GetAttribute("stock_id").empty()) return wxXmlResourceHandler::GetBitmap(node, client, size);
  const wxString value = GetNodeContent(node);
  if (value.empty()) return wxXmlResourceHandler::GetBitmap(node, client, size);
  // A picture that fails to load is logged and replaced by an invalid bitmap, so that one bad file
  // does not stop the whole window from loading. Only basq::CError is caught; other exceptions
  // pass through.
  try {
    return findBitmap(value);
  } catch (const basq::CError& e) {
    basq::logError(e, "Exception trying to load bitmap referenced in resources (" + fromWX(value) + "). Ignoring.",
                   basq::String());
    return wxBitmap();
  }
}

// With a resource file in /app/res/dialogs, the value "img/ok.png" becomes
// /app/res/dialogs/img/ok.png. If /app/res is redirected to /skin, /skin/dialogs/img/ok.png is
// tried first, and the original path only when that gives no valid image.
wxBitmap CBasqXMLResourceHandler::findBitmap(const wxString& value) {
  // wx gives the folder of the resource file being loaded as a URL, so it is turned into a file
  // name before it can serve as the base of a relative path.
  const wxString folderURL = GetCurFileSystem().GetPath();
  const CPath base = basq::fromHostPath(wxFileSystem::URLToFileName(folderURL).GetFullPath().utf8_string());
  const CPath path = CPath(fromWX(value)).toAbsolute(base);
  const basq::P<CResourceManager> resources = CResourceManager::get();
  wxImage image;
  if (!m_redirectFromFolder.isEmpty() && m_redirectFromFolder.contains(path))
    image = resources->loadAndScaleImage(m_redirectToFolder << path.toRelative(m_redirectFromFolder), -1.0);
  if (!image.IsOk()) image = resources->loadAndScaleImage(path, -1.0);
  // Content scale 1.0, because the image was already chosen for the screen's factor; a second
  // factor here would count the resolution twice.
  if (image.IsOk()) return wxBitmap(image, -1, 1.0);
  basq::logError("Image referenced in resources not found: " + path.getString());
  return wxBitmap();
}

// --- list controls

bool CBasqXMLResourceHandler_ListCtrl::CanHandle(wxXmlNode* node) {
  // The base also claims the "listitem" and "listcol" nodes below a list, which must keep coming
  // to this handler.
  return wxListCtrlXmlHandler::CanHandle(node) || IsOfClass(node, "basq::CListCtrl");
}

wxObject* CBasqXMLResourceHandler_ListCtrl::DoCreateResource() {
  // Item and column nodes go to the base, which adds them to the parent list.
  if (m_class != "wxListCtrl" && m_class != "basq::CListCtrl") return wxListCtrlXmlHandler::DoCreateResource();
  CListCtrl* list = m_instance ? wxDynamicCast(m_instance, CListCtrl) : nullptr;
  if (!list) list = new CListCtrl;
  // No view bit is the icon view, as on the original platform; wx wants it
  // named.
  long style = GetStyle("style", 0);
  // Flags outside the mask do not count as a view: wxLC_SINGLE_SEL alone becomes wxLC_SINGLE_SEL |
  // wxLC_ICON.
  if (!(style & wxLC_MASK_TYPE)) style |= wxLC_ICON;
  list->Create(m_parentAsWindow, GetID(), GetPosition(), GetSize(), style, wxDefaultValidator, GetName());
  // AssignImageList hands ownership to the control, which frees the list. Both lists are set
  // before the children, so that item nodes find them in place.
  if (wxImageList* images = GetImageList("imagelist")) list->AssignImageList(images, wxIMAGE_LIST_NORMAL);
  if (wxImageList* images = GetImageList("imagelist-small")) list->AssignImageList(images, wxIMAGE_LIST_SMALL);
  // Offers the child nodes to this handler alone, which passes them on to the base.
  CreateChildrenPrivately(list);
  SetupWindow(list);
  return list;
}

// --- sizers

wxSizer* CBasqXMLResourceHandler_Sizer::DoCreateSizer(const wxString& name) {
  if (name != "wxStaticBoxSizer") return wxSizerXmlHandler::DoCreateSizer(name);
  // Position and size stay at their defaults because the sizer lays out the box. wxStaticBoxSizer
  // takes ownership of it.
  auto* box = new CStaticBox(m_parentAsWindow, GetID(), GetText("label"), wxDefaultPosition, wxDefaultSize, 0,
                             GetName());
  return new wxStaticBoxSizer(box, static_cast<int>(GetStyle("orient", wxHORIZONTAL)));
}

// --- skinned instead of standard controls

CSlickInsteadOfNormalResourceHandler::CSlickInsteadOfNormalResourceHandler(CSlickButtonSkin* buttonSkin,
                                                                           CSlickCheckBoxSkin* checkBoxSkin,
                                                                           CSlickRadioButtonSkin* radioButtonSkin)
    : m_buttonSkin(buttonSkin), m_checkBoxSkin(checkBoxSkin), m_radioButtonSkin(radioButtonSkin) {
  XRC_ADD_STYLE(wxCHK_2STATE);
  XRC_ADD_STYLE(wxCHK_3STATE);
  XRC_ADD_STYLE(wxCHK_ALLOW_3RD_STATE_FOR_USER);
  XRC_ADD_STYLE(wxALIGN_RIGHT);
  XRC_ADD_STYLE(wxRB_GROUP);
  XRC_ADD_STYLE(wxRB_SINGLE);
}

bool CSlickInsteadOfNormalResourceHandler::subclassAllows(const wxXmlNode* node) {
  const wxString sub = node->GetAttribute("subclass");
  // A subclass such as "wxMyButton" is accepted, while "basq::CSlickButton" is refused here and so
  // remains for CBasqXMLResourceHandler.
  return sub.empty() || sub.StartsWith("wx");
}

// CBasqXMLResourceHandler also claims "wxCheckBox" and "wxRadioButton", so this handler takes
// effect for them only when it stands earlier in the resource's handler list. Without a skin for
// the kind, the node passes on to later handlers.
bool CSlickInsteadOfNormalResourceHandler::CanHandle(wxXmlNode* node) {
  if (!subclassAllows(node)) return false;
  return (m_buttonSkin && IsOfClass(node, "wxButton")) || (m_checkBoxSkin && IsOfClass(node, "wxCheckBox")) ||
         (m_radioButtonSkin && IsOfClass(node, "wxRadioButton"));
}

wxObject* CSlickInsteadOfNormalResourceHandler::DoCreateResource() {
  const bool button = m_class == "wxButton" && m_buttonSkin;
  const bool check = m_class == "wxCheckBox" && m_checkBoxSkin;
  const bool radio = m_class == "wxRadioButton" && m_radioButtonSkin;
  // Repeats the conditions of CanHandle. As m_class holds one name, at most one of the three flags
  // is true.
  if (!(button || check || radio) || !subclassAllows(m_node)) return nullptr;
  // An instance the resource system made of a standard class (a subclass
  // starting "wx") is no skinned control: it is dropped for one.
  const auto make = [this](auto* typed) {
    using T = std::remove_pointer_t<decltype(typed)>;
    T* made = m_instance ? wxDynamicCast(m_instance, T) : nullptr;
    if (m_instance && !made) delete m_instance;
    T* control = made ? made : new T;
    if (GetBool("hidden", false)) control->Hide();
    control->Create(m_parentAsWindow, GetID(), GetText("label"), GetPosition(), GetSize(),
                    GetStyle("style", std::is_same_v<T, CSlickButton> ? wxBU_AUTODRAW : 0), wxDefaultValidator,
                    GetName());
    return control;
  };
  if (button) {
    // The null pointer is never used as an object; its type tells make which control to build.
    CSlickButton* control = make(static_cast<CSlickButton*>(nullptr));
    if (GetBool("default", false)) control->SetDefault();
    SetupWindow(control);
    // Unlike CBasqXMLResourceHandler, this uses wx's own bitmap lookup, without the folder
    // redirection or the resource manager's resolution variants.
    setButtonBitmaps(control, [this](const char* name) { return GetParamNode(name); },
                     [this](wxXmlNode* n) { return wxXmlResourceHandler::GetBitmap(n, wxART_OTHER, wxDefaultSize); });
    control->setSkin(m_buttonSkin.get());
    return control;
  }
  if (check) {
    CSlickCheckBox* control = make(static_cast<CSlickCheckBox*>(nullptr));
    control->SetValue(GetBool("checked", false));
    SetupWindow(control);
    control->setSkin(m_checkBoxSkin.get());
    return control;
  }
  // Only the radio case can get here: the check at the top ruled out nodes of no kind, and the two
  // branches above have returned.
  CSlickRadioButton* control = make(static_cast<CSlickRadioButton*>(nullptr));
  SetupWindow(control);
  control->setSkin(m_radioButtonSkin.get());
  return control;
}

}  // namespace paneli
