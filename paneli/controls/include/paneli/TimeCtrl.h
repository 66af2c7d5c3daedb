#pragma once
// A time of day, HH:MM on a 24-hour clock, as minutes since midnight
// (0 to 1439): an edit box that takes keys field by field (it always keeps
// its five characters) and a spin button that steps the field holding the
// caret. Every change by the user is announced with a wxuEVT_TIMECHANGE
// event from the time control. User-interface thread only.

#include <wx/panel.h>
#include <wx/spinbutt.h>

#include "paneli/PlainControls.h"

namespace paneli {

extern const wxEventType wxuEVT_TIMECHANGE;

class CTimeCtrlEvent : public wxNotifyEvent {
 public:
  CTimeCtrlEvent() = default;
  CTimeCtrlEvent(wxEventType type, int id, int timeValue) : wxNotifyEvent(type, id), m_timeValue(timeValue) {}
  CTimeCtrlEvent(const CTimeCtrlEvent&) = default;
  wxEvent* Clone() const override { return new CTimeCtrlEvent(*this); }
  int getTimeValue() const { return m_timeValue; }
  void setTimeValue(int value) { m_timeValue = value; }

 private:
  int m_timeValue = 0;
  wxDECLARE_DYNAMIC_CLASS(CTimeCtrlEvent);
};

class CTimeTextCtrl : public CTextCtrl {
 public:
  struct SField {
    SField(CTimeTextCtrl* owner, int start, int end, int minValue, int maxValue)
        : start(start), end(end), minValue(minValue), maxValue(maxValue), owner(owner) {}
    int getValue() const;
    void setValue(int value);
    // Writes value modulo the range; returns the carry.
    int setValueWithModuloRange(int value);
    void fix() { setValue(getValue()); }
    int fixValue(int value) const;
    void incValue();
    void decValue();
    int getRange() const { return maxValue - minValue + 1; }
    bool isInField(int pos) const { return start <= pos && pos <= end; }
    bool isAfterField(int pos) const { return pos > end; }
    bool isBeforeField(int pos) const { return pos < start; }

    int start, end, minValue, maxValue;
    CTimeTextCtrl* owner;
  };

  CTimeTextCtrl();
  CTimeTextCtrl(wxWindow* parent, int timeValue, int eventId);

  int getTimeValue() const;
  // Sends no event.
  void setTimeValue(int timeValue);
  void incCurrentField();
  void decCurrentField();
  // What a key does (OnChar passes every key here and consumes it).
  void handleKeyPress(int keyCode, bool shift);

 private:
  void OnChar(wxKeyEvent& event);
  void updateCurrentField();
  void incInsertionPos(int& pos);
  void decInsertionPos(int& pos);
  void moveInsertionPosToNextField(int& pos) { pos = pos < 3 ? 3 : 0; }
  void moveInsertionPosToPrevField(int& pos) { pos = pos > 2 ? 0 : 3; }
  SField* getFieldAt(int pos);
  SField* getFieldAtOrBefore(int pos, bool wrap);
  SField* getNextField(int pos, bool wrap);
  SField* getPrevField(int pos, bool wrap);
  void onValueChanged();

  int m_eventId = 0;
  SField* m_currentField = nullptr;
  SField m_hoursField{this, 0, 2, 0, 23};
  SField m_minutesField{this, 3, 5, 0, 59};

  wxDECLARE_DYNAMIC_CLASS(CTimeTextCtrl);
  wxDECLARE_EVENT_TABLE();
};

class CTimeSpinCtrl : public wxSpinButton {
 public:
  CTimeSpinCtrl() = default;
  CTimeSpinCtrl(wxWindow* parent, CTimeTextCtrl* textCtrl);

 private:
  void focusTextKeepingCaret();
  void onSpinUp(wxSpinEvent& event);
  void onSpinDown(wxSpinEvent& event);

  CTimeTextCtrl* m_textCtrl = nullptr;  // a sibling, not owned

  wxDECLARE_DYNAMIC_CLASS(CTimeSpinCtrl);
  wxDECLARE_EVENT_TABLE();
};

class CTimeCtrl : public wxPanel {
 public:
  CTimeCtrl(wxWindow* parent = nullptr, int id = wxID_ANY, int timeValue = 0, const wxPoint& pos = wxDefaultPosition,
            const wxSize& size = wxDefaultSize);
  ~CTimeCtrl() override;
  int getTimeValue() const { return m_textCtrl ? m_textCtrl->getTimeValue() : 0; }
  void setTimeValue(int timeValue) {
    if (m_textCtrl) m_textCtrl->setTimeValue(timeValue);
  }
  CTimeTextCtrl* getTextCtrl() const { return m_textCtrl; }
  CTimeSpinCtrl* getSpinCtrl() const { return m_spinCtrl; }

 private:
  CTimeTextCtrl* m_textCtrl = nullptr;
  CTimeSpinCtrl* m_spinCtrl = nullptr;

  wxDECLARE_DYNAMIC_CLASS(CTimeCtrl);
};

}  // namespace paneli
