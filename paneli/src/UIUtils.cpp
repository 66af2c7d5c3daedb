#include "paneli/UIUtils.h"

#include <algorithm>
#include <cstring>

#include <wx/msgdlg.h>
#include <wx/statbox.h>

#include "paneli/UIEffectProvider.h"
#include "paneli/WXString.h"

namespace paneli {

TEventSource<ShowModalEvent> g_ShowModalEvent;

namespace {

// The sizer an item stands for: its own, or that of the window it holds.
wxSizer* itemSizer(wxSizerItem* item) {
  if (item->IsSizer()) return item->GetSizer();
  if (item->IsWindow()) return item->GetWindow()->GetSizer();
  return nullptr;
}

wxSizerItem* findInContainingSizer(wxWindow* window, int* index) {
  if (index) *index = -1;
  wxSizer* sizer = window ? window->GetContainingSizer() : nullptr;
  if (!sizer) return nullptr;
  int i = 0;
  for (wxSizerItem* item : sizer->GetChildren()) {
    if (item->GetWindow() == window) {
      if (index) *index = i;
      return item;
    }
    ++i;
  }
  return nullptr;
}

}  // namespace

basq::String messageBoxText(const basq::String& text) {
  basq::String shown = text;
  while (shown.replace("\n\n", "\n \n") > 0) {
  }
  return shown;
}

int messageBox(const basq::String& text, const basq::String& caption, int style, wxWindow* parent, int x, int y) {
  // wxMessageBox's own steps, with the dialog run through showModal.
  if (!(style & wxICON_NONE) && !(style & wxICON_MASK)) style |= (style & wxYES) ? wxICON_QUESTION : wxICON_INFORMATION;
  wxMessageDialog dialog(parent, toWX(messageBoxText(text)), toWX(caption), style, wxPoint(x, y));
  switch (showModal(&dialog)) {
    case wxID_OK: return wxOK;
    case wxID_YES: return wxYES;
    case wxID_NO: return wxNO;
    case wxID_HELP: return wxHELP;
    default: return wxCANCEL;
  }
}

int showModal(wxDialog* dialog) {
  if (g_ShowModalEvent.getListenerCount() == 0) return dialog->ShowModal();
  ShowModalEvent event;
  event.dialog = dialog;
  g_ShowModalEvent.fire(event);
  return event.result;
}

wxWindow* getTopLevelParentWindow(wxWindow* window) {
  if (!window) return nullptr;
  while (!window->IsTopLevel() && window->GetParent()) window = window->GetParent();
  return window;
}

void fixStaticBoxBackgroundColors(wxWindow* window) {
  if (!window) return;
  if (dynamic_cast<wxStaticBox*>(window) && window->GetParent())
    window->SetBackgroundColour(window->GetParent()->GetBackgroundColour());
  for (wxWindow* child : window->GetChildren()) fixStaticBoxBackgroundColors(child);
}

bool isSameBitmap(const wxBitmap& a, const wxBitmap& b) {
  // wxGTK has no bitmap handle; bitmaps share their native image exactly
  // when they share their data.
  if (a.IsOk() && b.IsOk()) return a.IsSameAs(b);
  return !a.IsOk() && !b.IsOk();
}

wxPen pixelPen(const wxColour& colour, int width, wxPenStyle style) {
  wxPen pen(colour, width, style);
  pen.SetCap(wxCAP_PROJECTING);
  pen.SetJoin(wxJOIN_MITER);
  return pen;
}

wxImage scaleImageHighQuality(const wxImage& image, int width, int height) {
  wxImage scaled = image.Scale(width, height, wxIMAGE_QUALITY_HIGH);
  if (!image.HasAlpha() || !scaled.IsOk() || !scaled.HasAlpha()) return scaled;
  const unsigned char* alpha = image.GetAlpha();
  const size_t n = static_cast<size_t>(image.GetWidth()) * image.GetHeight();
  if (n > 0 && std::all_of(alpha, alpha + n, [&](unsigned char a) { return a == alpha[0]; }))
    std::memset(scaled.GetAlpha(), alpha[0], static_cast<size_t>(scaled.GetWidth()) * scaled.GetHeight());
  return scaled;
}

wxSizerItem* findItemForSizer(wxSizer* root, wxSizer* target) {
  if (!root) return nullptr;
  for (wxSizerItem* item : root->GetChildren()) {
    wxSizer* s = itemSizer(item);
    if (!s) continue;
    if (s == target) return item;
    if (wxSizerItem* found = findItemForSizer(s, target)) return found;
  }
  return nullptr;
}

wxSizer* findParentSizer(wxSizer* root, wxSizer* target, wxSizerItem** item) {
  if (item) *item = nullptr;
  if (!root) return nullptr;
  for (wxSizerItem* child : root->GetChildren()) {
    wxSizer* s = itemSizer(child);
    if (!s) continue;
    if (s == target) {
      if (item) *item = child;
      return root;
    }
    if (wxSizer* found = findParentSizer(s, target, item)) return found;
  }
  return nullptr;
}

wxSizer* findParentSizer(wxSizer* root, wxSizerItem* item) {
  if (!root) return nullptr;
  for (wxSizerItem* child : root->GetChildren()) {
    if (child == item) return root;
    if (wxSizer* s = itemSizer(child)) {
      if (wxSizer* found = findParentSizer(s, item)) return found;
    }
  }
  return nullptr;
}

wxSizerItem* findSizerItemForWindow(wxWindow* window, int* index) { return findInContainingSizer(window, index); }

void removeSizerAndHideWindows(wxSizer* root, wxSizer* target) {
  showAllWindowsInSizer(target, false);
  wxSizer* parent = root->GetItem(target) ? root : findParentSizer(root, target);
  if (parent) parent->Remove(target);
}

void reparentControlsInSizer(wxSizer* sizer, wxWindow* newParent) {
  for (wxSizerItem* item : sizer->GetChildren()) {
    if (item->IsWindow())
      item->GetWindow()->Reparent(newParent);
    else if (item->IsSizer())
      reparentControlsInSizer(item->GetSizer(), newParent);
  }
}

void showAllWindowsInSizer(wxSizer* sizer, bool show) {
  for (wxSizerItem* item : sizer->GetChildren()) {
    if (item->IsWindow()) {
      item->GetWindow()->Show(show);
      if (wxSizer* own = item->GetWindow()->GetSizer()) showAllWindowsInSizer(own, show);
    } else if (item->IsSizer()) {
      showAllWindowsInSizer(item->GetSizer(), show);
    }
  }
}

void setReserveSpaceIfHiddenFlag(wxSizerItem* item, bool set) {
  const int flag = item->GetFlag();
  item->SetFlag(set ? flag | wxRESERVE_SPACE_EVEN_IF_HIDDEN : flag & ~wxRESERVE_SPACE_EVEN_IF_HIDDEN);
}

void setReserveSpaceIfHiddenFlag(wxWindow* window, bool set) {
  if (wxSizerItem* item = findInContainingSizer(window, nullptr)) setReserveSpaceIfHiddenFlag(item, set);
}

void setReserveSpaceIfHiddenFlagForDirectChildren(wxSizer* sizer, bool set) {
  const wxSizerItemList items = sizer->GetChildren();
  for (wxSizerItem* item : items) setReserveSpaceIfHiddenFlag(item, set);
}

basq::String toString(const wxPoint& p) { return fromWX(wxString::Format(L"(%d,%d)", p.x, p.y)); }
basq::String toString(const wxSize& s) { return fromWX(wxString::Format(L"(%d,%d)", s.GetWidth(), s.GetHeight())); }
basq::String toString(const wxRect& r) {
  return fromWX(wxString::Format(L"(%d,%d,%d,%d)", r.x, r.y, r.width, r.height));
}

void CNoUIEffectProvider::showPage(wxWindow* page, NavFlow) { page->Show(true); }
void CNoUIEffectProvider::hidePage(wxWindow* page, NavFlow) { page->Hide(); }

}  // namespace paneli
