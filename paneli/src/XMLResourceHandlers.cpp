#include "paneli/XMLResourceHandlers.h"

namespace paneli {

namespace {
const wxString kOwnListCtrlClass("basq::CListCtrl");
}

bool CBasqXMLResourceHandler_ListCtrl::CanHandle(wxXmlNode* node) {
  return wxListCtrlXmlHandler::CanHandle(node) || IsOfClass(node, kOwnListCtrlClass);
}

wxObject* CBasqXMLResourceHandler_ListCtrl::DoCreateResource() {
  // The standard handler builds list controls by the class it is handling.
  if (m_class == kOwnListCtrlClass) m_class = "wxListCtrl";
  return wxListCtrlXmlHandler::DoCreateResource();
}

}  // namespace paneli
