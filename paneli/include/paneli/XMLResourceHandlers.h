#pragma once
// The XML resource handlers that the application object registers ahead of
// wxWidgets' own, so that resource files can name this library's controls.
// The skinned controls do not exist yet: for now the first handler claims
// no class, list controls of our class are plain wxListCtrl, and static box
// sizers use wxWidgets' static box. The XML resource system owns a handler
// once it is added.

#include <wx/xrc/xh_listc.h>
#include <wx/xrc/xh_sizer.h>
#include <wx/xrc/xmlres.h>

namespace paneli {

class CBasqXMLResourceHandler : public wxXmlResourceHandler {
 public:
  CBasqXMLResourceHandler() = default;
  wxObject* DoCreateResource() override { return nullptr; }
  bool CanHandle(wxXmlNode*) override { return false; }
};

// Also takes list controls of class "basq::CListCtrl".
class CBasqXMLResourceHandler_ListCtrl : public wxListCtrlXmlHandler {
 public:
  CBasqXMLResourceHandler_ListCtrl() = default;
  wxObject* DoCreateResource() override;
  bool CanHandle(wxXmlNode* node) override;
};

// Static box sizers will get our own static box; until then it is the
// standard handler.
class CBasqXMLResourceHandler_Sizer : public wxSizerXmlHandler {
 public:
  CBasqXMLResourceHandler_Sizer() = default;
};

}  // namespace paneli
