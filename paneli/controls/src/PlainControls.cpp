/*
 * Draws and prints a set of stock wx controls, mostly through the active theme renderer. Check
 * boxes and radio buttons become owner-drawn once they have a valid foreground colour: their
 * picture is built in a memory bitmap and copied over in one step, while the toolkit still handles
 * input and state. The print handlers act on kPrint flags that choose between background, border
 * and client area, and share one routine where the border is simple. With no active renderer,
 * neither button is switched to owner drawing and the border printing returns false. The sizer at
 * the end lays its items over one another.
 */
#include "paneli/PlainControls.h"

#include <wx/dcmemory.h>
#include <wx/region.h>
#include <wx/renderer.h>
#include <wx/settings.h>

#include <cmath>

#include "paneli/ClassInfo.h"
#include "paneli/ScreenFacts.h"
#include "paneli/ScreenPainting.h"

wxIMPLEMENT_DYNAMIC_CLASS(paneli::CCheckBox, wxCheckBox);
wxBEGIN_EVENT_TABLE(paneli::CCheckBox, wxCheckBox)
  EVT_ERASE_BACKGROUND(paneli::CCheckBox::onEraseBackground)
wxEND_EVENT_TABLE()

wxIMPLEMENT_DYNAMIC_CLASS(paneli::CRadioButton, wxRadioButton);
wxBEGIN_EVENT_TABLE(paneli::CRadioButton, wxRadioButton)
  EVT_ERASE_BACKGROUND(paneli::CRadioButton::onEraseBackground)
wxEND_EVENT_TABLE()

// Registered without the namespace, as resource files name them.
PANELI_IMPLEMENT_DYNAMIC_CLASS_NAMED("CListBox", paneli::CListBox, wxListBox)
wxBEGIN_EVENT_TABLE(paneli::CListBox, wxListBox)
wxEND_EVENT_TABLE()

PANELI_IMPLEMENT_DYNAMIC_CLASS_NAMED("CTextCtrl", paneli::CTextCtrl, wxTextCtrl)
wxBEGIN_EVENT_TABLE(paneli::CTextCtrl, wxTextCtrl)
wxEND_EVENT_TABLE()

PANELI_IMPLEMENT_DYNAMIC_CLASS_NAMED("CSpinCtrl", paneli::CSpinCtrl, wxSpinCtrl)
wxBEGIN_EVENT_TABLE(paneli::CSpinCtrl, wxSpinCtrl)
  EVT_WINDOW_CREATE(paneli::CSpinCtrl::OnCreate)
wxEND_EVENT_TABLE()

wxIMPLEMENT_DYNAMIC_CLASS(paneli::CListCtrl, wxListCtrl);
wxBEGIN_EVENT_TABLE(paneli::CListCtrl, wxListCtrl)
wxEND_EVENT_TABLE()

wxIMPLEMENT_DYNAMIC_CLASS(paneli::CStaticBox, wxStaticBox);
wxBEGIN_EVENT_TABLE(paneli::CStaticBox, wxStaticBox)
wxEND_EVENT_TABLE()

namespace paneli {

namespace {

// Draws `paint` off-screen on the parent's background and copies it to the
// item rectangle of the target.
template <class Paint>
bool drawOffScreen(wxWindow* control, wxDC& target, const wxRect& item, Paint paint) {
  const int w = item.GetWidth(), h = item.GetHeight();
  // An empty rectangle counts as drawn: there is nothing to show, and a bitmap needs at least one
  // pixel each way.
  if (w < 1 || h < 1) return true;
  wxBitmap bitmap(w, h);
  wxMemoryDC memory(bitmap);
  const wxColour back = control->GetParent() ? control->GetParent()->GetBackgroundColour()
                                             : control->GetBackgroundColour();
  memory.SetBackground(wxBrush(back, wxBRUSHSTYLE_SOLID));
  memory.SetTextForeground(control->GetForegroundColour());
  memory.SetFont(control->GetFont());
  memory.Clear();
  // The painter works in bitmap coordinates starting at 0,0; the item's offset comes in only with
  // the Blit. If the painter returns false, the half-made picture is dropped and the target keeps
  // its pixels, so the caller can still draw it another way.
  const bool drawn = paint(memory, wxRect(0, 0, w, h));
  if (drawn) target.Blit(item.GetLeft(), item.GetTop(), w, h, &memory, 0, 0, wxCOPY);
  return drawn;
}

// The label as the toolkit shows it, mnemonic markers removed; the index of
// the underlined character, or -1.
wxString labelWithoutMnemonic(const wxString& label, int& accelIndex) {
  // "&Save && E&xit" becomes "Save & Exit" with accelIndex 0: the first single marker sets the
  // index, the doubled one yields a literal ampersand, and the later single one is only removed.
  // The index counts characters of the output, not of the label, because DrawLabel is given the
  // stripped text.
  wxString out;
  accelIndex = -1;
  for (size_t i = 0; i < label.size(); ++i) {
    // A lone ampersand at the very end has no character to mark, so it fails this test and is
    // copied as ordinary text.
    if (label[i] == '&' && i + 1 < label.size()) {
      if (label[i + 1] == '&') {
        out += '&';
        ++i;
      } else if (accelIndex < 0) {
        accelIndex = static_cast<int>(out.size());
      }
      continue;
    }
    out += label[i];
  }
  return out;
}

}  // namespace

// --- check box

bool CCheckBox::isOwnerDrawn() const { return getActiveThemeRenderer() && m_hasFgCol && GetForegroundColour().IsOk(); }

// Returns false without touching dc when the control is not owner-drawn. The box takes a column as
// wide as the best height and as tall as the item, and the text starts 4 pixels after it: with a
// best height of 17, at x = 21.
bool CCheckBox::drawOwnerDrawn(wxDC& dc, const wxRect& item) {
  if (!isOwnerDrawn()) return false;
  return drawOffScreen(this, dc, item, [&](wxDC& memory, const wxRect& r) {
    const int g = GetBestSize().GetHeight();
    wxRendererNative::Get().DrawCheckBox(this, memory, wxRect(0, 0, g, r.GetHeight()),
                                         (GetValue() ? int(wxCONTROL_CHECKED) : 0) |
                                             (IsThisEnabled() ? 0 : int(wxCONTROL_DISABLED)));
    int accel = -1;
    const wxString text = labelWithoutMnemonic(GetLabel(), accel);
    memory.DrawLabel(text, wxRect(g + 4, 0, r.GetWidth() - g - 4, r.GetHeight()), wxALIGN_CENTER_VERTICAL, accel);
    return true;
  });
}

// Skipping hands the event on to the toolkit's own erasing. When owner-drawn, the event ends here,
// since the copied bitmap brings its own background and a separate erase would flicker.
void CCheckBox::onEraseBackground(wxEraseEvent& event) {
  if (!isOwnerDrawn()) event.Skip();
}

// --- radio button

CRadioButton::~CRadioButton() {
  // The hook's callback holds this pointer, so it has to be disconnected before the object goes.
  if (m_drawHook) disconnectNativeDrawHook(this, m_drawHook);
}

bool CRadioButton::Create(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                          const wxSize& size, long style, const wxValidator& validator, const wxString& name) {
  if (!wxRadioButton::Create(parent, id, label, pos, size, style, validator, name)) return false;
  m_storedValue = wxRadioButton::GetValue();
  return true;
}

// The base class returns false when the colour does not change, and the drawing mode then stays as
// it is. An invalid colour stands for "no own colour" and takes the button back to the toolkit's
// drawing.
bool CRadioButton::SetForegroundColour(const wxColour& colour) {
  if (!wxRadioButton::SetForegroundColour(colour)) return false;
  if (getActiveThemeRenderer()) MakeOwnerDrawn(colour.IsOk());
  return true;
}

void CRadioButton::MakeOwnerDrawn(bool on) {
  // Keeps Bind and Unbind strictly paired. A second Bind of the same handler would make it run
  // twice per event, and one Unbind would remove only one of them.
  if (on == m_ownerDrawn) return;
  if (on) {
    Bind(wxEVT_ENTER_WINDOW, &CRadioButton::OnMouseEnterOrLeave, this);
    Bind(wxEVT_LEAVE_WINDOW, &CRadioButton::OnMouseEnterOrLeave, this);
    Bind(wxEVT_LEFT_DOWN, &CRadioButton::OnMouseLeft, this);
    Bind(wxEVT_LEFT_UP, &CRadioButton::OnMouseLeft, this);
    Bind(wxEVT_SET_FOCUS, &CRadioButton::OnFocus, this);
    Bind(wxEVT_KILL_FOCUS, &CRadioButton::OnFocus, this);
    m_ownerDrawn = true;
    // The toolkit's own drawing gives way to ours.
    if (GetHandle() && !m_drawHook)
      m_drawHook = connectNativeDrawHook(this, [this](wxDC& dc) { drawOwnerDrawn(dc, wxRect(GetClientSize())); },
                                         nullptr);
  } else {
    Unbind(wxEVT_ENTER_WINDOW, &CRadioButton::OnMouseEnterOrLeave, this);
    Unbind(wxEVT_LEAVE_WINDOW, &CRadioButton::OnMouseEnterOrLeave, this);
    Unbind(wxEVT_LEFT_DOWN, &CRadioButton::OnMouseLeft, this);
    Unbind(wxEVT_LEFT_UP, &CRadioButton::OnMouseLeft, this);
    Unbind(wxEVT_SET_FOCUS, &CRadioButton::OnFocus, this);
    Unbind(wxEVT_KILL_FOCUS, &CRadioButton::OnFocus, this);
    // Cleared before the SetValue below, which would otherwise ask for an owner-drawn repaint of
    // its own.
    m_ownerDrawn = false;
    if (m_drawHook) disconnectNativeDrawHook(this, m_drawHook);
    m_drawHook = nullptr;
    SetValue(m_storedValue);
  }
  Refresh();
}

void CRadioButton::SetValue(bool value) {
  m_storedValue = value;
  wxRadioButton::SetValue(value);
  if (m_ownerDrawn) Refresh(true, nullptr);
}

void CRadioButton::setFontBold(bool bold) {
  wxFont font = GetFont();
  font.SetWeight(bold ? wxFONTWEIGHT_BOLD : wxFONTWEIGHT_NORMAL);
  SetFont(font);
}

double CRadioButton::getUICoordScaleFactor() const {
  // 0.0 marks a factor not asked for yet. The first call stores it, and later calls reuse the
  // stored value.
  if (m_coordScaleFactor == 0.0) m_coordScaleFactor = getContentScaleFactor(this);
  return m_coordScaleFactor;
}

void CRadioButton::OnMouseEnterOrLeave(wxMouseEvent& event) {
  m_hot = event.GetEventType() == wxEVT_ENTER_WINDOW;
  // Leaving with the button held drops the pressed look, because the release may then go to
  // another window and never reach OnMouseLeft.
  if (!m_hot) m_pressed = false;
  if (m_ownerDrawn) Refresh(true, nullptr);
  // The mouse and focus handlers only track the look. Skipping lets the toolkit go on to select
  // the button and move the focus.
  event.Skip();
}

void CRadioButton::OnMouseLeft(wxMouseEvent& event) {
  m_pressed = event.GetEventType() == wxEVT_LEFT_DOWN;
  if (m_ownerDrawn) Refresh(true, nullptr);
  event.Skip();
}

void CRadioButton::OnFocus(wxFocusEvent& event) {
  if (m_ownerDrawn) Refresh(true, nullptr);
  event.Skip();
}

bool CRadioButton::drawOwnerDrawn(wxDC& dc, const wxRect& item) {
  if (!m_ownerDrawn) return false;
  IThemeRenderer* renderer = getActiveThemeRenderer();
  return drawOffScreen(this, dc, item, [&](wxDC& memory, const wxRect& r) {
    const int w = r.GetWidth(), h = r.GetHeight();
    // Glyph and text share the width with a scaled gap between them: at factor 1.25 the gap is
    // ceil(5.0) = 5. With w = 100, g = 20 and gap = 5 the text gets 75 pixels, starting at 25, or
    // at 0 when the glyph is on the right at 80.
    const int g = GetBestSize().GetHeight();
    const int gap = static_cast<int>(std::ceil(4.0 * getUICoordScaleFactor()));
    const bool right = HasFlag(wxALIGN_RIGHT);
    const wxRect glyph = right ? wxRect(w - g, 0, g, h) : wxRect(0, 0, g, h);
    const wxRect textRect = right ? wxRect(0, 0, w - g - gap, h) : wxRect(g + gap, 0, w - g - gap, h);
    const bool focusMark = m_pressed || wxWindow::FindFocus() == this;
    if (!renderer) return false;
    // States 1 to 4 are unselected and 5 to 8 selected, each in the order normal, hot, pressed,
    // disabled. Disabled wins over pressed, and pressed over hot: a selected, enabled button under
    // the mouse gives 6. CNativeThemeRenderer splits the number the same way, so both sides must
    // change together.
    const int state = GetValue() ? (!IsThisEnabled() ? 8 : m_pressed ? 7 : m_hot ? 6 : 5)
                                 : (!IsThisEnabled() ? 4 : m_pressed ? 3 : m_hot ? 2 : 1);
    if (!renderer->drawPart(this, memory, "BUTTON", theme::kRadioButtonPart, state, glyph)) return false;
    int accel = -1;
    const wxString text = labelWithoutMnemonic(GetLabel(), accel);
    // The focus mark hides the mnemonic's underline.
    if (focusMark) accel = -1;
    if (!IsThisEnabled()) memory.SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
    const int align = wxALIGN_CENTER_VERTICAL | (right ? wxALIGN_RIGHT : wxALIGN_LEFT);
    // DrawLabel reports the box the text really took, so the focus mark can hug the words and not
    // the whole text column.
    wxRect drawn;
    memory.DrawLabel(text, wxNullBitmap, textRect, align, accel, &drawn);
    if (focusMark) {
      // SetLeft moves the rectangle and keeps its width, hence the extra 2: a text at 25 with
      // width 40 gets a mark at 24 with width 42, one pixel more on either side.
      drawn.SetLeft(drawn.GetLeft() - 1);
      drawn.SetWidth(drawn.GetWidth() + 2);
      renderer->drawFocusRect(this, memory, drawn);
    }
    return true;
  });
}

// --- printing of borders

bool printThemedBorder(wxWindow* window, wxDC& dc, int64_t flags, const std::string& themeClass, int part,
                       int focusState) {
  // A hidden window has nothing to print, which counts as success. False is kept for a border that
  // could not be drawn.
  if ((flags & kPrintCheckVisible) && !window->IsShown()) return true;
  const wxSize size = window->GetSize();
  if (flags & kPrintEraseBackground) {
    dc.SetBackground(wxBrush(window->GetBackgroundColour()));
    // Without a pen the rectangle is pure fill; an outline in the dc's current pen would show
    // around the window.
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(dc.GetBackground());
    dc.DrawRectangle(wxRect(size));
  }
  if (flags & kPrintNonClient) {
    IThemeRenderer* renderer = getActiveThemeRenderer();
    if (!renderer) return false;
    // Disabled wins over focus. The focused number differs between theme classes, so the caller
    // passes it: 2 for the list box, 3 for the edit boxes.
    const int state = !window->IsEnabled() ? 4 : window->HasFocus() ? focusState : 1;
    if (!renderer->drawPart(window, dc, themeClass, part, state, wxRect(size))) return false;
  }
  if (flags & kPrintClient) {
    // The client area starts inside the system edge; the origin is put back.
    const wxPoint origin = dc.GetDeviceOrigin();
    dc.SetDeviceOrigin(origin.x + wxSystemSettings::GetMetric(wxSYS_EDGE_X, window),
                       origin.y + wxSystemSettings::GetMetric(wxSYS_EDGE_Y, window));
    dc.SetDeviceOrigin(origin.x, origin.y);
  }
  return true;
}

bool CListBox::handlePrint(wxDC& dc, int64_t flags) {
  return printThemedBorder(this, dc, flags, "LISTBOX", theme::kListBoxBorderPart, 2);
}

bool CTextCtrl::handlePrint(wxDC& dc, int64_t flags) {
  return printThemedBorder(this, dc, flags, "EDIT", theme::kEditBorderPart, 3);
}

bool CSpinCtrl::handleEditPrint(wxDC& dc, int64_t flags) {
  return printThemedBorder(this, dc, flags, "EDIT", theme::kEditBorderPart, 3);
}

bool CListCtrl::handlePrint(wxDC& dc, int64_t flags) {
  // Only the border is printed here, so a call that does not ask for the non-client area is done
  // at once.
  if (((flags & kPrintCheckVisible) && !IsShown()) || !(flags & kPrintNonClient)) return true;
  IThemeRenderer* renderer = getActiveThemeRenderer();
  if (!renderer) return false;
  const wxRect all(GetSize());
  wxRegion ring{all};
  wxRect inner = all;
  // Leaves a ring one pixel wide: from a 100 x 50 control, the 98 x 48 inside is taken out.
  // Clipping to it keeps the renderer from painting over contents already printed inside.
  inner.Deflate(1);
  ring.Subtract(inner);
  dc.SetDeviceClippingRegion(ring);
  const bool drawn = renderer->drawPart(this, dc, "LISTVIEW", theme::kListViewPart, 0, all);
  dc.DestroyClippingRegion();
  return drawn;
}

bool CStaticBox::handlePrintClient(wxDC& dc, int64_t flags) {
  if ((flags & kPrintCheckVisible) && !IsShown()) return true;
  dc.SetTextForeground(GetForegroundColour());
  dc.SetTextBackground(GetBackgroundColour());
  const wxSize client = GetClientSize();
  IThemeRenderer* renderer = getActiveThemeRenderer();
  if (!renderer) return true;
  const int state = IsEnabled() ? 1 : 2;
  const wxString label = GetLabel();
  const wxFont previous = dc.GetFont();
  dc.SetFont(GetFont());
  wxCoord cx = 0, cy = 0;
  // Measured after SetFont, since the extent depends on the font selected in the dc. Both the text
  // box and the gap in the frame are built from it.
  dc.GetTextExtent(label, &cx, &cy);
  const wxRect textRect(9, 0, cx, cy);
  dc.DrawLabel(label, textRect, wxALIGN_CENTER_VERTICAL);
  // The frame does not cross the inside nor the label.
  wxRegion frame{wxRect(client)};
  // The two corner points are inclusive. For a 100 x 60 client area and a label 15 high this
  // removes x 8 to 91 and y 15 to 51, leaving a band 8 pixels wide at the left, right and bottom.
  // The lower bound of 8 keeps the top line, drawn at y = 6, inside the band even when the label
  // has no height.
  frame.Subtract(wxRect(wxPoint(8, std::max(cy, 8)), wxPoint(client.GetWidth() - 8 - 1, client.GetHeight() - 8 - 1)));
  // The label starts at x = 9, so a gap from 7 with width cx + 4 leaves 2 pixels free on each side
  // of it.
  frame.Subtract(wxRect(7, 0, cx + 4, cy));
  dc.SetDeviceClippingRegion(frame);
  renderer->drawPart(this, dc, "BUTTON", theme::kGroupBoxPart, state,
                     wxRect(0, 6, client.GetWidth(), client.GetHeight() - 6));
  dc.DestroyClippingRegion();
  // The dc belongs to the caller, who gets the earlier font back.
  dc.SetFont(previous);
  return true;
}

// --- stacking sizer

wxSize CStackSizer::CalcMin() {
  // The items share one place, so the minimum is the largest width and the largest height, not a
  // sum: 80 x 20 and 50 x 40 give 80 x 40. Hidden items count as well.
  wxSize min(0, 0);
  for (wxSizerItem* item : GetChildren()) {
    // Must come first: GetMinSizeWithBorder only reads back the size that this call works out.
    item->CalcMin();
    min.IncTo(item->GetMinSizeWithBorder());
  }
  return min;
}

// Each item is placed from the sizer's own corner, independently of the others. In a 100 x 60
// sizer a 40 x 20 item centred both ways lands at offset 30, 20. An expanded item has the sizer's
// full size, so its offset is 0 whatever its alignment.
void CStackSizer::RepositionChildren(const wxSize&) {
  const wxPoint pos = GetPosition();
  const wxSize size = GetSize();
  for (wxSizerItem* item : GetChildren()) {
    const int flags = item->GetFlag();
    const wxSize itemSize = (flags & wxEXPAND) ? size : item->GetMinSizeWithBorder();
    const int dx = (flags & wxALIGN_CENTER_HORIZONTAL) ? (size.GetWidth() - itemSize.GetWidth()) / 2 : 0;
    const int dy = (flags & wxALIGN_CENTER_VERTICAL) ? (size.GetHeight() - itemSize.GetHeight()) / 2 : 0;
    item->SetDimension(wxPoint(pos.x + dx, pos.y + dy), itemSize);
  }
}

}  // namespace paneli
