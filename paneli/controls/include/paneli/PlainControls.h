#pragma once
// Thin subclasses of wxWidgets controls that the resource handlers create:
// a check box and a radio button that, given a foreground colour, draw
// themselves on the parent's background in that colour; list boxes, edit
// boxes, spin controls and list views that print their themed border into
// a foreign DC; a group box that prints its frame and label; and a sizer
// that stacks its children on one rectangle. The original platform's
// printing and owner-drawing messages are public calls here
// (drawOwnerDrawn, handlePrint, handlePrintClient). User-interface thread
// only.

#include <wx/checkbox.h>
#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/statbox.h>
#include <wx/textctrl.h>

#include "paneli/Paintable.h"
#include "paneli/ThemeRenderer.h"

namespace paneli {

class CCheckBox : public wxCheckBox {
 public:
  CCheckBox() = default;
  CCheckBox(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
            const wxSize& size = wxDefaultSize, long style = 0, const wxValidator& validator = wxDefaultValidator,
            const wxString& name = wxCheckBoxNameStr)
      : wxCheckBox(parent, id, label, pos, size, style, validator, name) {}

  // Owner drawn while a visual theme is active and a foreground colour is
  // set.
  bool isOwnerDrawn() const;
  // The owner drawing of the item rectangle: on the parent's background,
  // the glyph and the label in the foreground colour, drawn off-screen and
  // copied. False when not owner drawn (the toolkit draws).
  bool drawOwnerDrawn(wxDC& dc, const wxRect& item);

 protected:
  virtual void onEraseBackground(wxEraseEvent& event);

 private:
  wxDECLARE_DYNAMIC_CLASS(CCheckBox);
  wxDECLARE_EVENT_TABLE();
};

class CRadioButton : public wxRadioButton {
 public:
  CRadioButton() = default;
  CRadioButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
               const wxSize& size = wxDefaultSize, long style = 0, const wxValidator& validator = wxDefaultValidator,
               const wxString& name = wxRadioButtonNameStr) {
    Create(parent, id, label, pos, size, style, validator, name);
  }
  ~CRadioButton() override;
  bool Create(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, long style = 0, const wxValidator& validator = wxDefaultValidator,
              const wxString& name = wxRadioButtonNameStr);

  // A valid colour turns owner drawing on while a visual theme is active,
  // an invalid one off.
  bool SetForegroundColour(const wxColour& colour) override;
  void SetValue(bool value) override;
  bool GetValue() const override { return m_storedValue; }
  void setFontBold(bool bold);
  double getUICoordScaleFactor() const;
  bool isOwnerDrawn() const { return m_ownerDrawn; }
  bool isHot() const { return m_hot; }
  bool isPressed() const { return m_pressed; }

  // The owner drawing of the item rectangle (glyph, label, focus mark);
  // false when not owner drawn or without a visual theme.
  bool drawOwnerDrawn(wxDC& dc, const wxRect& item);

  virtual void OnMouseEnterOrLeave(wxMouseEvent& event);
  virtual void OnMouseLeft(wxMouseEvent& event);
  virtual void OnFocus(wxFocusEvent& event);

 protected:
  void MakeOwnerDrawn(bool on);
  virtual void onEraseBackground(wxEraseEvent&) {}

 private:
  bool m_ownerDrawn = false;
  bool m_storedValue = false;
  bool m_hot = false;
  bool m_pressed = false;
  mutable double m_coordScaleFactor = 0.0;
  void* m_drawHook = nullptr;

  wxDECLARE_DYNAMIC_CLASS(CRadioButton);
  wxDECLARE_EVENT_TABLE();
};

// The themed border of a window printed into a DC (the original
// platform's WM_PRINT): nothing for a hidden window asked with
// kPrintCheckVisible; the background for kPrintEraseBackground; the border
// for kPrintNonClient (false without theme data); the client area, offset
// by the system edge, for kPrintClient.
bool printThemedBorder(wxWindow* window, wxDC& dc, int64_t flags, const std::string& themeClass, int part,
                       int focusState);

class CListBox : public wxListBox {
 public:
  CListBox() = default;
  CListBox(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, const wxArrayString& choices,
           long style = 0, const wxValidator& validator = wxDefaultValidator, const wxString& name = wxListBoxNameStr)
      : wxListBox(parent, id, pos, size, choices, style, validator, name) {}
  CListBox(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, int n, const wxString choices[],
           long style = 0, const wxValidator& validator = wxDefaultValidator, const wxString& name = wxListBoxNameStr)
      : wxListBox(parent, id, pos, size, n, choices, style, validator, name) {}
  bool handlePrint(wxDC& dc, int64_t flags);

 private:
  wxDECLARE_DYNAMIC_CLASS(CListBox);
  wxDECLARE_EVENT_TABLE();
};

class CTextCtrl : public wxTextCtrl {
 public:
  CTextCtrl() = default;
  CTextCtrl(wxWindow* parent, wxWindowID id, const wxString& value = wxEmptyString,
            const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize, long style = 0,
            const wxValidator& validator = wxDefaultValidator, const wxString& name = wxTextCtrlNameStr)
      : wxTextCtrl(parent, id, value, pos, size, style, validator, name) {}
  bool handlePrint(wxDC& dc, int64_t flags);

 private:
  wxDECLARE_DYNAMIC_CLASS(CTextCtrl);
  wxDECLARE_EVENT_TABLE();
};

// The toolkit's spin control is one widget: its edit part prints with the
// control.
class CSpinCtrl : public wxSpinCtrl {
 public:
  CSpinCtrl() = default;
  CSpinCtrl(wxWindow* parent, wxWindowID id, const wxString& value = wxEmptyString,
            const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
            long style = wxSP_ARROW_KEYS, int min = 0, int max = 100, int initial = 0,
            const wxString& name = wxT("wxSpinCtrl"))
      : wxSpinCtrl(parent, id, value, pos, size, style, min, max, initial, name) {}
  bool handleEditPrint(wxDC& dc, int64_t flags);

 protected:
  void OnCreate(wxWindowCreateEvent& event) { event.Skip(false); }

 private:
  wxDECLARE_DYNAMIC_CLASS(CSpinCtrl);
  wxDECLARE_EVENT_TABLE();
};

class CListCtrl : public wxListCtrl {
 public:
  CListCtrl() = default;
  CListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
            const wxSize& size = wxDefaultSize, long style = wxLC_ICON,
            const wxValidator& validator = wxDefaultValidator, const wxString& name = wxListCtrlNameStr)
      : wxListCtrl(parent, id, pos, size, style, validator, name) {}
  // Only the outermost one-pixel ring of the themed border.
  bool handlePrint(wxDC& dc, int64_t flags);

 private:
  wxDECLARE_DYNAMIC_CLASS(CListCtrl);
  wxDECLARE_EVENT_TABLE();
};

class CStaticBox : public wxStaticBox {
 public:
  CStaticBox() = default;
  CStaticBox(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
             const wxSize& size = wxDefaultSize, long style = 0, const wxString& name = wxStaticBoxNameStr)
      : wxStaticBox(parent, id, label, pos, size, style, name) {}
  // The frame and the label; the frame does not cross the label nor the
  // inside.
  bool handlePrintClient(wxDC& dc, int64_t flags);

 private:
  wxDECLARE_DYNAMIC_CLASS(CStaticBox);
  wxDECLARE_EVENT_TABLE();
};

// Every child on the sizer's whole rectangle: expanded, centred, or at the
// top-left corner in its minimum size.
class CStackSizer : public wxSizer {
 public:
  wxSize CalcMin() override;
  void RepositionChildren(const wxSize& minSize) override;
};

}  // namespace paneli
