#include "paneli/SlickControls.h"

#define PANELI_SLICK_EVENTS(Class)                          \
  EVT_SYS_COLOUR_CHANGED(Class::OnSysColourChanged)         \
  EVT_MOUSE_EVENTS(Class::OnMouse)                          \
  EVT_PAINT(Class::OnPaint)                                 \
  EVT_SIZE(Class::OnSize)                                   \
  EVT_SET_FOCUS(Class::OnFocus)                             \
  EVT_KILL_FOCUS(Class::OnFocus)

wxIMPLEMENT_DYNAMIC_CLASS(paneli::CSlickButton, wxButton);
wxBEGIN_EVENT_TABLE(paneli::CSlickButton, paneli::CSlickButtonIntermediate)
  PANELI_SLICK_EVENTS(paneli::CSlickButton)
wxEND_EVENT_TABLE()

wxIMPLEMENT_DYNAMIC_CLASS(paneli::CSlickCheckBox, wxCheckBox);
wxBEGIN_EVENT_TABLE(paneli::CSlickCheckBox, paneli::CSlickCheckBoxIntermediate)
  PANELI_SLICK_EVENTS(paneli::CSlickCheckBox)
wxEND_EVENT_TABLE()

wxIMPLEMENT_DYNAMIC_CLASS(paneli::CSlickRadioButton, wxRadioButton);
wxBEGIN_EVENT_TABLE(paneli::CSlickRadioButton, paneli::CSlickRadioButtonIntermediate)
  PANELI_SLICK_EVENTS(paneli::CSlickRadioButton)
wxEND_EVENT_TABLE()

wxIMPLEMENT_DYNAMIC_CLASS(paneli::CSlickNonOverlay, paneli::CSlickNonOverlayIntermediate);
wxBEGIN_EVENT_TABLE(paneli::CSlickNonOverlay, paneli::CSlickNonOverlayIntermediate)
  PANELI_SLICK_EVENTS(paneli::CSlickNonOverlay)
wxEND_EVENT_TABLE()

wxIMPLEMENT_DYNAMIC_CLASS(paneli::CSlickOverlay, wxFrame);
wxBEGIN_EVENT_TABLE(paneli::CSlickOverlay, paneli::CSlickOverlayIntermediate)
  PANELI_SLICK_EVENTS(paneli::CSlickOverlay)
  EVT_WINDOW_DESTROY(paneli::CSlickOverlay::onDestroy)
wxEND_EVENT_TABLE()

namespace paneli {








// --- button

CSlickButton::CSlickButton() : CSlickButtonBase(wxSYS_COLOUR_BTNFACE, wxSYS_COLOUR_BTNTEXT) {}

CSlickButton::CSlickButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                           const wxSize& size, long style, const wxValidator& validator, const wxString& name)
    : CSlickButton() {
  Create(parent, id, label, pos, size, style, validator, name);
}

bool CSlickButton::Create(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                          const wxSize& size, long style, const wxValidator& validator, const wxString& name) {
  if (!wxBitmapButtonBase::Create(parent, id, pos, size, style & ~0x3C0L, validator, name)) return false;
  SetLabel(label);
  finishCreate();
  return true;
}

basq::String CSlickButton::getDisplayText() const {
  const basq::String label = fromWX(GetLabel());
  basq::String out;
  for (size_t i = 0; i < label.size(); ++i) {
    if (label[i] == u'&') {
      if (i + 1 < label.size() && label[i + 1] == u'&') out += u'&', ++i;
      continue;
    }
    out += label[i];
  }
  return out;
}

CSlickButton::State CSlickButton::getState() const {
  if (!IsThisEnabled()) return StateDisabled;
  return getHover() ? StateHover : StateNormal;
}

CSlickButton::State CSlickButton::getBitmapState() const {
  if (!IsThisEnabled()) return StateDisabled;
  if (!getHover()) return StateNormal;
  return getStateBitmap(StateHover).IsOk() ? StateHover : StateNormal;
}

void CSlickButton::DoSetBitmap(const wxBitmapBundle& bundle, wxAnyButtonBase::State which) {
  const wxBitmap bitmap = bundle.GetBitmap(wxDefaultSize);
  if (which == wxAnyButtonBase::State_Focused && bitmap.IsOk() &&
      !DoGetBitmap(wxAnyButtonBase::State_Current).IsOk())
    DoSetBitmap(bundle, wxAnyButtonBase::State_Current);
  if (which == wxAnyButtonBase::State_Normal) setStateBitmap(StateNormal, bitmap);
  if (which == wxAnyButtonBase::State_Current) setStateBitmap(StateHover, bitmap);
  if (which == wxAnyButtonBase::State_Disabled) setStateBitmap(StateDisabled, bitmap);
  if (bitmap.IsOk())
    wxBitmapButtonBase::DoSetBitmap(bundle, which);
  else
    Refresh();
  InvalidateBestSize();
}

// --- check box and radio button

CSlickCheckBox::CSlickCheckBox() : CSlickCheckBoxBase(wxSYS_COLOUR_WINDOW, wxSYS_COLOUR_WINDOWTEXT) {}

CSlickCheckBox::CSlickCheckBox(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                               const wxSize& size, long style, const wxValidator& validator, const wxString& name)
    : CSlickCheckBox() {
  Create(parent, id, label, pos, size, style, validator, name);
}

bool CSlickCheckBox::Create(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                            const wxSize& size, long style, const wxValidator& validator, const wxString& name) {
  if (!wxCheckBox::Create(parent, id, label, pos, size, style, validator, name)) return false;
  finishCreate();
  return true;
}

CSlickCheckBox::State CSlickCheckBox::getState() const {
  const bool on = GetValue();
  if (!IsThisEnabled()) return on ? StateCheckedDisabled : StateUncheckedDisabled;
  if (getHover()) return on ? StateCheckedHover : StateUncheckedHover;
  return on ? StateCheckedNormal : StateUncheckedNormal;
}

void CSlickCheckBox::SetValue(bool value) {
  wxCheckBox::SetValue(value);
  Refresh();
}

CSlickRadioButton::CSlickRadioButton() : CSlickRadioButtonBase(wxSYS_COLOUR_WINDOW, wxSYS_COLOUR_WINDOWTEXT) {}

CSlickRadioButton::CSlickRadioButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                                     const wxSize& size, long style, const wxValidator& validator,
                                     const wxString& name)
    : CSlickRadioButton() {
  Create(parent, id, label, pos, size, style, validator, name);
}

bool CSlickRadioButton::Create(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                               const wxSize& size, long style, const wxValidator& validator, const wxString& name) {
  if (!wxRadioButton::Create(parent, id, label, pos, size, style, validator, name)) return false;
  finishCreate();
  return true;
}

CSlickRadioButton::State CSlickRadioButton::getState() const {
  const bool on = GetValue();
  if (!IsThisEnabled()) return on ? StateSelectedDisabled : StateUnselectedDisabled;
  if (getHover()) return on ? StateSelectedHover : StateUnselectedHover;
  return on ? StateSelectedNormal : StateUnselectedNormal;
}

void CSlickRadioButton::SetValue(bool value) {
  wxRadioButton::SetValue(value);
  Refresh();
}

// --- panel

CSlickNonOverlay::CSlickNonOverlay() : CSlickNonOverlayBase(wxSYS_COLOUR_WINDOW, wxSYS_COLOUR_WINDOWTEXT) {}

CSlickNonOverlay::CSlickNonOverlay(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                                   const wxSize& size, const wxString& name)
    : CSlickNonOverlay() {
  Create(parent, id, label, pos, size, name);
}

bool CSlickNonOverlay::Create(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                              const wxSize& size, const wxString& name) {
  if (!wxPanel::Create(parent, id, pos, size, 0, name)) return false;
  SetLabel(label);
  finishCreate();
  setDrawFocusRect(false);
  return true;
}

// --- overlay

CSlickOverlay::CSlickOverlay() : CSlickOverlayBase(wxSYS_COLOUR_WINDOW, wxSYS_COLOUR_WINDOWTEXT) {}

CSlickOverlay::CSlickOverlay(wxWindow* parent, wxWindowID id, const wxString& label, bool onTopLevelParent)
    : CSlickOverlay() {
  Create(parent, id, label, onTopLevelParent);
}

CSlickOverlay::~CSlickOverlay() {
  SendDestroyEvent();
  m_showConnection = m_sizeConnection = m_moveConnection = nullptr;
}

bool CSlickOverlay::Create(wxWindow* parent, wxWindowID id, const wxString& label, bool onTopLevelParent) {
  if (onTopLevelParent) parent = getTopLevelParentWindow(parent);
  if (!parent) return false;
  const wxRect client = parent->GetClientRect();
  const wxPoint screen = parent->ClientToScreen(client.GetTopLeft());
  if (!wxFrame::Create(parent, id, wxString(), screen, client.GetSize(),
                       wxBORDER_NONE | wxFRAME_FLOAT_ON_PARENT | wxFRAME_NO_TASKBAR, wxPanelNameStr))
    return false;
  m_trackedParent = parent;
  m_moveConnection = connectEvent(parent, wxEVT_MOVE, &CSlickOverlay::onParentMoved);
  m_sizeConnection = connectEvent(parent, wxEVT_SIZE, &CSlickOverlay::onParentSized);
  m_showConnection = connectEvent(parent, wxEVT_SHOW, &CSlickOverlay::onParentShow);
  SetLabel(label);
  finishCreate();
  setDrawFocusRect(false);
  updatePosSizeAndVisibility();
  return true;
}

void CSlickOverlay::updatePosSizeAndVisibility() {
  wxWindow* parent = m_trackedParent;
  if (!parent) return;
  if (!parent->IsShown()) Hide();
  const wxRect client = parent->GetClientRect();
  Move(parent->ClientToScreen(client.GetTopLeft()), 0);
  SetSize(client.GetSize());
  if (parent->IsShown()) Show(true);
}

// The parent's own handling of these events (its sizer's layout) goes on.
void CSlickOverlay::onParentMoved(wxMoveEvent& event) {
  updatePosSizeAndVisibility();
  event.Skip();
}
void CSlickOverlay::onParentSized(wxSizeEvent& event) {
  updatePosSizeAndVisibility();
  event.Skip();
}
void CSlickOverlay::onParentShow(wxShowEvent& event) {
  updatePosSizeAndVisibility();
  event.Skip();
}

void CSlickOverlay::onDestroy(wxWindowDestroyEvent& event) {
  if (event.GetEventObject() == this) {
    for (auto* c : {&m_moveConnection, &m_sizeConnection, &m_showConnection})
      if (*c) {
        (*c)->disconnect();
        *c = nullptr;
      }
    m_trackedParent = nullptr;
  }
  event.Skip();
}

// --- button creator

wxButton* CSlickButtonCreator::createButton(wxWindow* parent, int id, const basq::String& label) {
  auto* button = new CSlickButton(parent, id, toWX(label), wxDefaultPosition, wxDefaultSize, wxBU_AUTODRAW,
                                  wxDefaultValidator, wxButtonNameStr);
  if (m_skin) button->setSkin(m_skin.get());
  return button;
}

}  // namespace paneli
