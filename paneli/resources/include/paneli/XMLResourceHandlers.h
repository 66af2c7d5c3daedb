#pragma once
// XML resource (XRC) handlers that the application object registers ahead
// of wxWidgets' own, so that resource files name this library's controls:
// skinned controls, panels, the file-system browser and the plain
// subclasses (also for "wxCheckBox", "wxTextCtrl" and the like), list
// controls of our class, and static box sizers around our static box. The
// first handler also finds every bitmap a resource names: relative to the
// resource file, optionally redirected to another folder, in the resolution
// variant for the scale factor. CSlickInsteadOfNormalResourceHandler, which
// the application adds itself, turns standard buttons, check boxes and
// radio buttons into skinned ones while it holds a skin for the kind. A
// handler belongs to the wxXmlResource it is added to. User-interface
// thread only.

#include <wx/xrc/xh_listc.h>
#include <wx/xrc/xh_sizer.h>
#include <wx/xrc/xmlres.h>

#include "basq/Path.h"
#include "paneli/SlickSkin.h"

namespace paneli {

class CBasqXMLResourceHandler : public wxXmlResourceHandler {
 public:
  using CPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  CBasqXMLResourceHandler();
  wxObject* DoCreateResource() override;
  bool CanHandle(wxXmlNode* node) override;
  // Bitmaps of resource files below `from` are looked for below `to` first.
  void initTryRedirectBitmaps(const CPath& from, const CPath& to);

 protected:
  wxBitmap GetBitmap(const wxString& param, const wxArtClient& client, wxSize size);
  wxBitmap GetBitmap(const wxXmlNode* node, const wxArtClient& client = wxART_OTHER, wxSize size = wxDefaultSize);

 private:
  wxBitmap findBitmap(const wxString& value);
  template <class T>
  T* instanceOr();
  // A control made of a text (the node's textParam), a style and a validator; then(control)
  // finishes it before its window is set up.
  template <class T, class Then>
  T* createLabelled(const char* textParam, long defaultStyle, Then then);
  // A panel of the library's, with the node's children where withChildren.
  template <class T>
  T* createPanel(bool withChildren);
  wxObject* createStaticBitmap();
  wxObject* createListBox();

  CPath m_redirectFromFolder;
  CPath m_redirectToFolder;

  wxDECLARE_DYNAMIC_CLASS(CBasqXMLResourceHandler);
};

// Also takes list controls of class "basq::CListCtrl"; both become
// paneli::CListCtrl.
class CBasqXMLResourceHandler_ListCtrl : public wxListCtrlXmlHandler {
 public:
  CBasqXMLResourceHandler_ListCtrl() = default;
  wxObject* DoCreateResource() override;
  bool CanHandle(wxXmlNode* node) override;

 private:
  wxDECLARE_DYNAMIC_CLASS(CBasqXMLResourceHandler_ListCtrl);
};

// Static box sizers get a paneli::CStaticBox.
class CBasqXMLResourceHandler_Sizer : public wxSizerXmlHandler {
 public:
  CBasqXMLResourceHandler_Sizer() = default;

 protected:
  wxSizer* DoCreateSizer(const wxString& name) override;
};

class CSlickInsteadOfNormalResourceHandler : public wxXmlResourceHandler {
 public:
  // Null skins leave that kind to other handlers.
  explicit CSlickInsteadOfNormalResourceHandler(CSlickButtonSkin* buttonSkin = nullptr,
                                                CSlickCheckBoxSkin* checkBoxSkin = nullptr,
                                                CSlickRadioButtonSkin* radioButtonSkin = nullptr);
  void setButtonSkin(CSlickButtonSkin* skin) { m_buttonSkin = skin; }
  void setCheckBoxSkin(CSlickCheckBoxSkin* skin) { m_checkBoxSkin = skin; }
  void setRadioButtonSkin(CSlickRadioButtonSkin* skin) { m_radioButtonSkin = skin; }

  wxObject* DoCreateResource() override;
  bool CanHandle(wxXmlNode* node) override;

 private:
  // A subclass of the application's own leaves the node to others.
  static bool subclassAllows(const wxXmlNode* node);

  basq::P<CSlickButtonSkin> m_buttonSkin;
  basq::P<CSlickCheckBoxSkin> m_checkBoxSkin;
  basq::P<CSlickRadioButtonSkin> m_radioButtonSkin;

  wxDECLARE_DYNAMIC_CLASS(CSlickInsteadOfNormalResourceHandler);
};

}  // namespace paneli
