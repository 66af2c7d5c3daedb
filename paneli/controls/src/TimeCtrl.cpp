/*
 * A time entry made of a fixed "00:00" text and a spin button inside a panel. Keys never reach the
 * native edit box: each is turned into an overwrite, a caret move or a step, so the text keeps its
 * five characters and the colon stays in place. The caret decides which field, hours or minutes, a
 * step applies to. User changes are sent from the text box to the panel as wxuEVT_TIMECHANGE, with
 * the time as a single number.
 */
#include "paneli/TimeCtrl.h"

#include <wx/dcclient.h>
#include <wx/settings.h>
#include <wx/sizer.h>

#include <algorithm>
#include <cstdio>

#include "paneli/ClassInfo.h"

namespace paneli {
const wxEventType wxuEVT_TIMECHANGE = wxNewEventType();
}

PANELI_IMPLEMENT_DYNAMIC_CLASS_NAMED("CTimeCtrlEvent", paneli::CTimeCtrlEvent, wxNotifyEvent)
PANELI_IMPLEMENT_DYNAMIC_CLASS_NAMED("CTimeTextCtrl", paneli::CTimeTextCtrl, paneli::CTextCtrl)
PANELI_IMPLEMENT_DYNAMIC_CLASS_NAMED("CTimeSpinCtrl", paneli::CTimeSpinCtrl, wxSpinButton)
PANELI_IMPLEMENT_DYNAMIC_CLASS_NAMED("CTimeCtrl", paneli::CTimeCtrl, wxPanel)

wxBEGIN_EVENT_TABLE(paneli::CTimeTextCtrl, paneli::CTextCtrl)
  EVT_CHAR(paneli::CTimeTextCtrl::OnChar)
wxEND_EVENT_TABLE()

wxBEGIN_EVENT_TABLE(paneli::CTimeSpinCtrl, wxSpinButton)
  EVT_SPIN_UP(wxID_ANY, paneli::CTimeSpinCtrl::onSpinUp)
  EVT_SPIN_DOWN(wxID_ANY, paneli::CTimeSpinCtrl::onSpinDown)
wxEND_EVENT_TABLE()

namespace paneli {

// --- fields

int CTimeTextCtrl::SField::fixValue(int value) const { return std::clamp(value, minValue, maxValue); }

int CTimeTextCtrl::SField::getValue() const {
  const wxString text = owner->GetValue().Mid(static_cast<size_t>(start), static_cast<size_t>(end - start));
  long value = 0;
  // Text that is not a number (a paste) reads as 0 before clamping.
  if (!text.ToLong(&value)) value = 0;
  // The long is narrowed to a range that an int surely holds before the cast; fixValue then
  // applies the field's own limits.
  return fixValue(static_cast<int>(std::clamp<long>(value, -100000, 100000)));
}

void CTimeTextCtrl::SField::setValue(int value) {
  // Replacing text can move the caret, so it is saved and put back. Two digits with a leading zero
  // keep the field at its width, on which all the fixed positions rely.
  const long caret = owner->GetInsertionPoint();
  char digits[16];
  std::snprintf(digits, sizeof digits, "%02d", fixValue(value));
  owner->Replace(start, end, digits);
  owner->SetInsertionPoint(caret);
}

int CTimeTextCtrl::SField::setValueWithModuloRange(int value) {
  // Stores the remainder and returns the carry: 75 in a field with range 60 stores 15 and returns
  // 1.
  setValue(value % getRange());
  return value / getRange();
}

void CTimeTextCtrl::SField::incValue() {
  // Wraps within the field, with no carry: stepping the minutes past their maximum leaves the
  // hours as they are.
  const int v = getValue() + 1;
  setValue(v > maxValue ? minValue : v);
}

void CTimeTextCtrl::SField::decValue() {
  const int v = getValue() - 1;
  setValue(v < minValue ? maxValue : v);
}

// --- edit box

CTimeTextCtrl::CTimeTextCtrl() {}

CTimeTextCtrl::CTimeTextCtrl(wxWindow* parent, int timeValue, int eventId)
    : CTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0), m_eventId(eventId) {
  // The fields replace characters at fixed positions, so the text must have its full shape before
  // the first setValue.
  ChangeValue("00:00");
  setTimeValue(timeValue);
}

int CTimeTextCtrl::getTimeValue() const {
  // Minutes since midnight: with a minutes range of 60, 13:05 gives 13 * 60 + 5 = 785.
  return m_hoursField.getValue() * m_minutesField.getRange() + m_minutesField.getValue();
}

void CTimeTextCtrl::setTimeValue(int timeValue) {
  // Splits the number again: 785 gives 5 and 13. Hours past their range wrap round. No change
  // event is sent, as only user actions call onValueChanged.
  m_minutesField.setValue(timeValue % m_minutesField.getRange());
  m_hoursField.setValue((timeValue / m_minutesField.getRange()) % m_hoursField.getRange());
}

CTimeTextCtrl::SField* CTimeTextCtrl::getFieldAt(int pos) {
  // These are caret positions, not characters: 2 lies after the last hours digit, before the
  // colon, and 5 at the end of the text. Both still belong to the field on their left.
  if (pos >= 0 && pos <= 2) return &m_hoursField;
  if (pos >= 3 && pos <= 5) return &m_minutesField;
  return nullptr;
}

CTimeTextCtrl::SField* CTimeTextCtrl::getNextField(int pos, bool wrap) {
  if (pos < 3) return &m_minutesField;
  return wrap ? &m_hoursField : nullptr;
}

CTimeTextCtrl::SField* CTimeTextCtrl::getPrevField(int pos, bool wrap) {
  if (pos > 2) return &m_hoursField;
  return wrap ? &m_minutesField : nullptr;
}

CTimeTextCtrl::SField* CTimeTextCtrl::getFieldAtOrBefore(int pos, bool wrap) {
  if (SField* f = getFieldAt(pos)) return f;
  if (pos > 2) return &m_hoursField;
  return wrap ? &m_minutesField : nullptr;
}

void CTimeTextCtrl::updateCurrentField() {
  // Read anew from the caret before each key or step, because a mouse click moves the caret
  // without notice. Afterwards the pointer is not null, which the callers rely on.
  m_currentField = getFieldAt(static_cast<int>(GetInsertionPoint()));
  if (!m_currentField) {
    m_currentField = &m_hoursField;
    SetInsertionPoint(0);
  }
}

void CTimeTextCtrl::incInsertionPos(int& pos) {
  SField* before = getFieldAt(pos);
  // From 0 the caret goes to 1. From 1 it would reach 2, the end of the hours, and so jumps over
  // the colon to 3. From 4 it goes to 5 and stays there.
  ++pos;
  if (before && pos < before->end) return;
  SField* here = getFieldAt(pos);
  if (here && here != before) {
    pos = here->start;
    return;
  }
  SField* next = getNextField(pos, false);
  pos = next ? next->start : m_minutesField.end;
}

void CTimeTextCtrl::decInsertionPos(int& pos) {
  pos = std::max(0, pos - 1);
  SField* f = getFieldAtOrBefore(pos, false);
  // The way back jumps the colon too: from 3 the caret would land on 2, the end of the hours, and
  // goes to 1 instead.
  if (f && pos >= f->end) pos = f->end - 1;
}

// The event is not skipped, so the edit box does not insert the character itself.
void CTimeTextCtrl::OnChar(wxKeyEvent& event) { handleKeyPress(event.GetKeyCode(), event.ShiftDown()); }

void CTimeTextCtrl::handleKeyPress(int keyCode, bool shift) {
  updateCurrentField();
  int pos = static_cast<int>(GetInsertionPoint());
  SField* field = m_currentField;
  if (keyCode == WXK_DELETE) keyCode = '0';
  if (keyCode >= '0' && keyCode <= '9') {
    // A digit typed at the end of the hours belongs to the first minutes place.
    if (pos == field->end) {
      incInsertionPos(pos);
      field = getFieldAt(pos);
    }
    // Overwrites one character instead of inserting. At the end of the text, position 5, there is
    // nothing to overwrite.
    if (pos < 5) Replace(pos, pos + 1, wxString(static_cast<wxChar>(keyCode)));
    // Reading clamps and writing stores the result: with a maximum of 59, typing 7 at position 3
    // of "12:00" first gives "12:70" and then "12:59".
    if (field) field->setValue(field->getValue());
    incInsertionPos(pos);
    SetInsertionPoint(pos);
    onValueChanged();
    return;
  }
  switch (keyCode) {
    case WXK_BACK: {
      if (pos == 0) return;
      int p = pos;
      decInsertionPos(p);
      SField* at = getFieldAt(p);
      if (!at) return;
      // Backspace writes a zero over the digit to the left and moves onto it; removing the
      // character would shift the colon.
      Replace(p, p + 1, "0");
      at->fix();
      SetInsertionPoint(p);
      onValueChanged();
      return;
    }
    case WXK_TAB:
      if (shift)
        moveInsertionPosToPrevField(pos);
      else
        moveInsertionPosToNextField(pos);
      SetInsertionPoint(pos);
      return;
    case WXK_LEFT:
      decInsertionPos(pos);
      SetInsertionPoint(pos);
      return;
    case WXK_RIGHT:
      incInsertionPos(pos);
      SetInsertionPoint(pos);
      return;
    case WXK_UP: incCurrentField(); return;
    case WXK_DOWN: decCurrentField(); return;
    default: return;  // consumed all the same
  }
}

void CTimeTextCtrl::incCurrentField() {
  updateCurrentField();
  m_currentField->incValue();
  onValueChanged();
}

void CTimeTextCtrl::decCurrentField() {
  updateCurrentField();
  m_currentField->decValue();
  onValueChanged();
}

void CTimeTextCtrl::onValueChanged() {
  wxWindow* parent = GetParent();
  if (!parent) return;
  // Carries the id handed in by the panel and names the panel as its source, so handlers see one
  // control and not its inner edit box. It is processed before this call returns.
  CTimeCtrlEvent event(wxuEVT_TIMECHANGE, m_eventId, getTimeValue());
  event.SetEventObject(parent);
  parent->ProcessWindowEvent(event);
}

// --- spin button

CTimeSpinCtrl::CTimeSpinCtrl(wxWindow* parent, CTimeTextCtrl* textCtrl)
    : wxSpinButton(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSP_VERTICAL | wxSP_ARROW_KEYS,
                   "wxSpinButton"),
      m_textCtrl(textCtrl) {
  // Its own position plays no part; a wide range keeps both arrows enabled.
  SetRange(-1000000, 1000000);
  SetValue(0);
}

// The toolkit's edit box puts the caret at the end when it takes the
// focus; the step is for the field that held it.
void CTimeSpinCtrl::focusTextKeepingCaret() {
  const long caret = m_textCtrl->GetInsertionPoint();
  m_textCtrl->SetFocus();
  m_textCtrl->SetInsertionPoint(caret);
}

void CTimeSpinCtrl::onSpinUp(wxSpinEvent&) {
  if (!m_textCtrl) return;
  // The caret has to be back in its field before the step, as incCurrentField picks the field from
  // it.
  focusTextKeepingCaret();
  m_textCtrl->incCurrentField();
}

void CTimeSpinCtrl::onSpinDown(wxSpinEvent&) {
  if (!m_textCtrl) return;
  focusTextKeepingCaret();
  m_textCtrl->decCurrentField();
}

// --- time control

CTimeCtrl::CTimeCtrl(wxWindow* parent, int id, int timeValue, const wxPoint& pos, const wxSize& size) {
  // The class registration makes one without parent: no window then.
  if (!parent) return;
  wxPanel::Create(parent, id, pos, size, wxTAB_TRAVERSAL | wxBORDER_NONE, wxPanelNameStr);
  // GetId() and not id: with wxID_ANY the real number exists only after Create.
  m_textCtrl = new CTimeTextCtrl(this, timeValue, GetId());
  m_spinCtrl = new CTimeSpinCtrl(this, m_textCtrl);
  // Without this style Tab would move the focus on through the panel and never reach
  // handleKeyPress, which uses it to change fields.
  m_textCtrl->SetWindowStyle(wxTE_PROCESS_TAB);
  m_textCtrl->SetMaxLength(5);
  wxClientDC dc(m_textCtrl);
  dc.SetFont(m_textCtrl->GetFont());
  const int width = dc.GetTextExtent("00:00").GetWidth();
  // The toolkit's edit box and spin button need more room around their
  // content than the original platform's: never less than they ask for.
  m_textCtrl->SetMinSize(wxSize(std::max(width + 16, m_textCtrl->GetSizeFromTextSize(width).GetWidth()),
                                m_textCtrl->GetMinSize().GetHeight()));
  // A height of 1 leaves the row's height to the edit box; wxEXPAND then stretches the spin button
  // to match.
  m_spinCtrl->SetMinSize(wxSize(std::max(wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this),
                                         m_spinCtrl->GetBestSize().GetWidth()),
                                1));
  auto* sizer = new wxBoxSizer(wxHORIZONTAL);
  sizer->Add(m_textCtrl, 1, wxEXPAND | wxRIGHT, 1);
  sizer->Add(m_spinCtrl, 0, wxEXPAND, 0);
  SetSizer(sizer);
  Show();
}

CTimeCtrl::~CTimeCtrl() {
  // A deleted child takes itself off its parent's list, so the panel's own destructor does not
  // delete it again.
  delete m_textCtrl;
  delete m_spinCtrl;
}

}  // namespace paneli
