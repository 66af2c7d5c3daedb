/*
 * Adds skin painting, hover, focus marking and layout to a wx window class. Mouse and focus
 * handlers update flags and request a repaint; the paint event or the draw hook then calls
 * paintContents, which asks getState for the state and draws from that state's skin. Painting and
 * DoGetBestSize use the same measuring methods, so the size asked for matches what is drawn. A
 * derived class creates its native window first and then calls createBase, which sets the paint
 * style and connects the hook where one is needed.
 */
#pragma once
// The self-painting skinned control over one wx window class: background or
// a see-through parent, underlay, bitmap and label (with halo), overlays,
// border and focus rectangle, chosen by the visual state and described by
// the skin. Hover can be shared by a group of controls. Everything on the
// user-interface thread.
//
// Painting: panels and frames get paint events; native buttons, check
// boxes and radio buttons paint through the toolkit's draw signal
// (ScreenPainting.h). handlePrintClient paints into any DC, as the
// original platform's print message did. The content scale factor comes
// from ScreenFacts.h, fetched once.

#include <wx/cursor.h>
#include <wx/dcbuffer.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stockitem.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>
#include <vector>

#include "basq/Error.h"
#include "paneli/Paintable.h"
#include "paneli/ScreenFacts.h"
#include "paneli/ScreenPainting.h"
#include "paneli/SlickSkin.h"
#include "paneli/StyledTextPainter.h"
#include "paneli/UIUtils.h"
#include "paneli/WXString.h"

namespace paneli {

// Intermediate supplies the window class, State and kStateCount; Skin supplies a state skin for
// each of those states and the skin-wide values. State numbers index the arrays below directly, so
// both must count states alike, from 0 to N - 1.
template <class Intermediate, class Skin>
class TSlickControlBase : public Intermediate {
 public:
  using State = typename Intermediate::State;
  using SkinType = Skin;
  static constexpr int N = Intermediate::kStateCount;

  // Controls that show hover together. Members join and leave themselves
  // (joinHoverGroup, and the destructor).
  class CHoverGroup : public basq::CBase {
   public:
    // Plain pointers that own nothing, so a control has to be removed before it is destroyed.
    std::vector<TSlickControlBase*> members;
  };

  // Starts with a default skin, so painting and measuring can use m_skin without a null test.
  TSlickControlBase(wxSystemColour backSystemColour, wxSystemColour textSystemColour)
      : m_textSystemColour(textSystemColour), m_backSystemColour(backSystemColour), m_skin(new Skin) {
    updateDefaultColours();
  }
  ~TSlickControlBase() override {
    // A member left behind would be read by the next hover of the others.
    leaveHoverGroup();
    // The hook's callback holds this and the address of m_screenPaints, so it must be cut before
    // the members are gone.
    if (m_drawHook) disconnectNativeDrawHook(this, m_drawHook);
  }

  // Measuring and painting both take the text from here, so an override changes the two together.
  virtual basq::String getDisplayText() const { return fromWX(this->GetLabel()); }
  virtual State getState() const = 0;
  // Lets a derived class show the bitmap of one state while colours and layers follow another.
  virtual State getBitmapState() const { return getState(); }

  // For a control whose native window the derived class created: optional
  // native style bits (none here), paint style, colours, attributes.
  void createBase(int nativeStyle = -1) {
    (void)nativeStyle;
    finishCreate();
  }
  void updateDefaultColours() {
    m_defaultBackColour = wxSystemSettings::GetColour(m_backSystemColour);
    m_defaultTextColour = wxSystemSettings::GetColour(m_textSystemColour);
  }

  // Drops the cached pictures and prepares every state bitmap again with the
  // new skin's opacities.
  void setSkin(Skin* skin) {
    // Null stands for a default skin.
    m_skin = skin ? basq::P<Skin>(skin) : basq::P<Skin>(new Skin);
    initClientSizerStuff();
    // getScaledImage compares only sizes, so entries made from the old skin's images would
    // otherwise go on being drawn.
    for (auto* cache : {&m_underlayCache, &m_overlayCache, &m_overlay2Cache})
      for (auto& entry : *cache) entry = nullptr;
    for (int s = 0; s < N; ++s) prepareStateBitmap(static_cast<State>(s));
    // Margins, gap and line styles of the skin enter the best size, which wx keeps until told
    // otherwise.
    this->InvalidateBestSize();
    this->Refresh();
  }
  basq::P<Skin> getSkin() const { return m_skin; }
  void setClientSizer(wxSizer* sizer) {
    m_clientSizer = sizer;
    initClientSizerStuff();
  }

  void setStateBitmap(State state, const wxBitmap& bitmap) {
    // The bitmap is kept as given, and a second one with the skin's opacity is derived from it.
    // This does not itself repaint.
    wxBitmap& stored = m_stateBitmaps[checked(state)];
    if (isSameBitmap(stored, bitmap)) return;
    stored = bitmap;
    prepareStateBitmap(state);
  }
  void setAllStateBitmaps(const wxBitmap& bitmap) {
    for (int s = 0; s < N; ++s) setStateBitmap(static_cast<State>(s), bitmap);
  }
  // Returns the bitmap with the opacity applied, not the one passed to setStateBitmap.
  const wxBitmap& getStateBitmap(State state) const { return m_preparedStateBitmaps[checked(state)]; }
  const wxBitmap& getCurrentBitmap() const { return getStateBitmap(getBitmapState()); }
  wxSize getBitmapSize(const wxBitmap& bitmap) const { return bitmap.IsOk() ? bitmap.GetSize() : wxSize(0, 0); }
  // The state skin's opacity, clamped to 0..1, applied to the alpha.
  void prepareStateBitmap(State state) {
    const size_t s = checked(state);
    // Starts from the untouched bitmap each time, so opacities do not multiply: preparing twice at
    // 0.5 gives half, not a quarter.
    wxBitmap copy = m_stateBitmaps[s];
    const double opacity = std::clamp(m_skin->getStateSkin(state).getImageOpacity(), 0.0, 1.0);
    if (copy.IsOk() && opacity != 1.0) {
      wxImage image = copy.ConvertToImage();
      // An image without alpha has nothing to scale, so the channel is created first.
      if (!image.HasAlpha()) image.InitAlpha();
      unsigned char* alpha = image.GetAlpha();
      // The product is cut to a whole number: 255 at 0.5 becomes 127.
      for (size_t i = 0, n = static_cast<size_t>(image.GetWidth()) * image.GetHeight(); i < n; ++i)
        alpha[i] = static_cast<unsigned char>(alpha[i] * opacity);
      m_preparedStateBitmaps[s] = wxBitmap(image, -1, 1.0);
    } else {
      m_preparedStateBitmaps[s] = copy;
    }
  }

  void SetLabel(const wxString& label) override {
    wxString text = label;
    // An empty label on a stock id is replaced by the stock text with its mnemonic, as wx does for
    // its own buttons.
    if (text.empty() && wxIsStockID(this->GetId())) text = wxGetStockLabel(this->GetId(), wxSTOCK_WITH_MNEMONIC);
    setLabelText(text);
  }
  void SetLabelLineStyles(const basq::TArray<basq::P<CTextStyle>>& styles, CTextStyleFontCache* fontCache) {
    // Styles set here take precedence over the skin's in every state; an empty array hands the
    // choice back to the skin.
    m_labelPainter = styles.isEmpty() ? nullptr : new CLineBasedStyledTextPainter(styles, fontCache);
  }
  // Null means that neither the control nor the state skin has line styles, and the text is then
  // drawn by the DC itself.
  basq::P<CLineBasedStyledTextPainter> getEffectiveStyledTextPainter(const CSlickStateSkin& stateSkin) const {
    if (m_labelPainter) return m_labelPainter;
    if (!stateSkin.getTextLineStyles().isEmpty())
      return new CLineBasedStyledTextPainter(stateSkin.getTextLineStyles(),
                                             CTextStyleFontCache::getDefaultGUIFontCache().get());
    return nullptr;
  }
  bool isContentVertical() const {
    const auto pos = m_skin->getImagePos();
    return pos == Skin::ImagePosTop || pos == Skin::ImagePosBottom;
  }
  double getUICoordScaleFactor() const {
    // Zero marks a factor not yet fetched. The field is mutable because const measuring methods
    // get here first.
    if (m_uiScale == 0.0) m_uiScale = getContentScaleFactor(this);
    return m_uiScale;
  }

  // State.
  void setOwnHover(bool hover) {
    // Records only whether the pointer is over this control; what is shown is decided in
    // updateSharedHover.
    if (hover == m_ownHover) return;
    m_ownHover = hover;
    updateSharedHover();
  }
  bool getOwnHover() const { return m_ownHover; }
  bool getHover() const { return m_hover; }
  // The focus marker only; keyboard focus does not move.
  void setFocus(bool focused) {
    if (focused == m_focused) return;
    m_focused = focused;
    this->Refresh();
  }
  bool getFocused() const { return m_focused; }
  void setHoverCursor(const wxCursor& cursor) {
    m_hoverCursor = cursor;
    // Off hover the new cursor is merely stored, and updateCursor applies it when hover begins.
    if (m_hover) updateCursor();
  }
  // wxNullCursor gives the window its default cursor back.
  void updateCursor() { this->SetCursor(m_hover && m_hoverCursor.IsOk() ? m_hoverCursor : wxNullCursor); }
  void setDrawFocusRect(bool v) { m_drawFocusRect = v; }
  bool getDrawFocusRect() const { return m_drawFocusRect; }
  void setUserInt(int v) { m_userInt = v; }
  int getUserInt() const { return m_userInt; }
  // Joins the group's members (leaving a previous group).
  void joinHoverGroup(CHoverGroup* group) {
    // Leaving first also keeps a control from being listed twice when it joins the same group
    // again.
    leaveHoverGroup();
    setHoverGroup(group);
    if (group) group->members.push_back(this);
  }
  void leaveHoverGroup() {
    if (!m_hoverGroup) return;
    auto& m = m_hoverGroup->members;
    // m refers to the group's own vector, so m_hoverGroup is reset only after the removal.
    m.erase(std::remove(m.begin(), m.end(), this), m.end());
    m_hoverGroup = nullptr;
  }

  bool Enable(bool enable = true) override {
    // The control's own flag is compared before and after, so a call that changes nothing causes
    // no repaint.
    const bool was = this->IsThisEnabled();
    if (!Intermediate::Enable(enable)) return false;
    if (was != this->IsThisEnabled()) this->Refresh();
    return true;
  }

  // Measuring and layout.
  wxSize getTextSize(wxDC& dc, CLineBasedStyledTextPainter* painter, int maxWidth) const {
    // Only the styled painter takes the width limit; plain text breaks at its own line ends alone.
    if (painter) return painter->getTextSize(dc, getDisplayText(), maxWidth);
    wxCoord w = 0, h = 0;
    dc.GetMultiLineTextExtent(toWX(getDisplayText()), &w, &h);
    return wxSize(w, h);
  }
  // Rounded up, so a gap of 4 at factor 1.1 becomes 5.
  int getGap() const { return static_cast<int>(std::ceil(m_skin->getImageTextSpace() * getUICoordScaleFactor())); }
  basq::CMargins getScaledContentMargins() const {
    return m_skin->getContentMargins().toScaled(getUICoordScaleFactor());
  }
  wxSize getContentSize(const wxSize& text, const wxSize& bitmap) const {
    // The gap counts even when there is no bitmap, just as in layoutContents: text of 50 with a
    // gap of 4 needs 54.
    const int gap = getGap();
    if (isContentVertical())
      return wxSize(std::max(text.GetWidth(), bitmap.GetWidth()), text.GetHeight() + gap + bitmap.GetHeight());
    return wxSize(text.GetWidth() + gap + bitmap.GetWidth(), std::max(text.GetHeight(), bitmap.GetHeight()));
  }
  int getMaxAvailableTextWidth(const wxSize& client, const wxSize& bitmap) const {
    const basq::CMargins m = getScaledContentMargins();
    int w = client.GetWidth() - m.getLeft() - m.getRight();
    // A bitmap beside the text takes width from it, one above or below does not. A client width of
    // 100 with side margins of 3, a gap of 4 and a bitmap 16 wide leaves 74 beside it, or 94 when
    // stacked.
    if (!isContentVertical()) w -= getGap() + bitmap.GetWidth();
    return w;
  }
  void layoutContents(wxRect& textRect, wxRect& bitmapRect, const wxSize& client, const wxSize& text,
                      const wxSize& bitmap) const {
    const basq::CMargins m = getScaledContentMargins();
    const int availW = client.GetWidth() - m.getLeft() - m.getRight();
    const int availH = client.GetHeight() - m.getTop() - m.getBottom();
    // The alignments are the share of free space put in front: 0 is left or top, 0.5 the middle, 1
    // right or bottom. Client width 100, side margins 3, bitmap 16, gap 4 and text 40 give 94 - 60
    // = 34 free; at 0.5 the content starts at 17 + 3 = 20, so a left bitmap is at 20 and the text
    // at 40.
    const double hf = m_skin->getContentHorzAlign(), vf = m_skin->getContentVertAlign();
    const wxSize content = getContentSize(text, bitmap);
    const int gap = getGap();
    const int ox = static_cast<int>((availW - content.GetWidth()) * hf) + m.getLeft();
    const int oy = static_cast<int>((availH - content.GetHeight()) * vf) + m.getTop();
    int tx, ty, bx, by;
    const auto pos = m_skin->getImagePos();
    if (isContentVertical()) {
      // Stacked, text and bitmap are aligned sideways each by its own width, while vertically they
      // move as one block from oy.
      tx = static_cast<int>((availW - text.GetWidth()) * hf) + m.getLeft();
      bx = static_cast<int>((availW - bitmap.GetWidth()) * hf) + m.getLeft();
      if (pos == Skin::ImagePosTop) {
        by = oy;
        ty = oy + bitmap.GetHeight() + gap;
      } else {
        ty = oy;
        by = oy + text.GetHeight() + gap;
      }
    } else {
      // Side by side the roles swap: each is aligned vertically by its own height, and the pair
      // moves as one block from ox.
      ty = static_cast<int>((availH - text.GetHeight()) * vf) + m.getTop();
      by = static_cast<int>((availH - bitmap.GetHeight()) * vf) + m.getTop();
      if (pos == Skin::ImagePosLeft) {
        bx = ox;
        tx = ox + bitmap.GetWidth() + gap;
      } else {
        tx = ox;
        bx = ox + text.GetWidth() + gap;
      }
    }
    textRect = wxRect(wxPoint(tx, ty), text);
    bitmapRect = wxRect(wxPoint(bx, by), bitmap);
  }

  // Paints into any DC, as on screen; the flags are not used.
  bool handlePrintClient(wxDC& dc, int64_t /*flags*/ = 0) {
    // Text is measured with the DC's font, so it must be set before paintContents, as OnPaint does
    // too. The screen paint count is not raised here.
    dc.SetFont(this->GetFont());
    paintContents(dc, getCurrentBitmap());
    return true;
  }
  int getScreenPaintCount() const { return m_screenPaints; }

  void paintContents(wxDC& dc, const wxBitmap& bitmap) {
    const wxSize client = this->GetClientSize();
    if (client.GetWidth() < 1 || client.GetHeight() < 1) return;
    // Layers go from back to front: background and underlay, bitmap, halo, text, overlays, border
    // and focus rectangle. Moving a step changes what covers what.
    clearBackground(dc);
    const State state = getState();
    CSlickStateSkin& ss = m_skin->getStateSkin(state);
    basq::P<CLineBasedStyledTextPainter> painter = getEffectiveStyledTextPainter(ss);
    const wxSize bsize = getBitmapSize(bitmap);
    const wxSize text = getTextSize(dc, painter.get(), getMaxAvailableTextWidth(client, bsize));
    wxRect textRect, bitmapRect;
    layoutContents(textRect, bitmapRect, client, text, bsize);
    if (bitmapRect.GetWidth() >= 1 && bitmapRect.GetHeight() >= 1 && bitmap.IsOk())
      dc.DrawBitmap(bitmap, bitmapRect.GetTopLeft(), false);
    const basq::String display = getDisplayText();
    const auto drawText = [&](const wxRect& r) {
      if (painter)
        painter->paintText(dc, r, display);
      else
        dc.DrawLabel(toWX(display), r, 0, -1);
    };
    // The halo is the label drawn eight times, one pixel off in each direction, before the real
    // text covers the middle.
    if (ss.getTextHaloColor().IsOk()) {
      dc.SetTextForeground(ss.getTextHaloColor());
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if (dx || dy) drawText(wxRect(textRect.GetLeft() + dx, textRect.GetTop() + dy, textRect.GetWidth(),
                                        textRect.GetHeight()));
    }
    // The first valid colour wins: the state skin's, then the window's, then the system default.
    wxColour colour = ss.getTextColor();
    if (!colour.IsOk()) colour = this->GetForegroundColour();
    if (!colour.IsOk()) colour = m_defaultTextColour;
    // A disabled control draws its text in this grey whatever the skin's colour; the halo keeps
    // its own.
    if (!this->IsThisEnabled()) colour = wxColour(150, 150, 150, 255);
    dc.SetTextForeground(colour);
    drawText(textRect);
    if (auto img = getScaledImage(ss.getOverlayImage(), m_overlayCache[checked(state)], client)) img->paint(dc, wxPoint(0, 0));
    if (auto img = getScaledImage(ss.getOverlay2Image(), m_overlay2Cache[checked(state)], client)) img->paint(dc, wxPoint(0, 0));
    if (m_skin->hasBorder()) {
      const wxRect r(wxPoint(0, 0), client);
      const basq::CMargins w = m_skin->getBorderWidths();
      const wxColour bc = m_skin->getBorderColor();
      const wxPenStyle style = m_skin->getBorderStyle();
      const bool equal = w.getLeft() == w.getTop() && w.getTop() == w.getRight() && w.getRight() == w.getBottom();
      // Equal sides are drawn as one closed frame, and a flat border is too, with the top width
      // for all sides. Otherwise each side gets a pen of its own.
      if (m_skin->getBorderType() == Skin::BorderFlat || equal) {
        dc.SetPen(pixelPen(bc, w.getTop(), style));
        drawFrame(dc, r);
      } else {
        const auto line = [&](int width, int x1, int y1, int x2, int y2) {
          // A side of width 0 is left out, so a skin can have a line on one side only.
          if (width <= 0) return;
          dc.SetPen(pixelPen(bc, width, style));
          dc.DrawLine(x1, y1, x2, y2);
        };
        const int x = r.GetLeft(), y = r.GetTop(), rw = r.GetWidth(), rh = r.GetHeight();
        line(w.getTop(), x, y, x + rw - 1, y);
        line(w.getLeft(), x, y, x, y + rh - 1);
        line(w.getRight(), x + rw - 1, y, x + rw - 1, y + rh - 1);
        line(w.getBottom(), x, y + rh - 1, x + rw - 1, y + rh - 1);
      }
    }
    // Focus, this control's switch and the skin must all agree before the rectangle is drawn.
    if (m_focused && m_drawFocusRect && m_skin->getDrawFocusRect()) {
      wxRect r(wxPoint(0, 0), client);
      // Moves inside the flat border, so the two lines do not coincide. In a client area of 100 by
      // 30 with focus margins of 2 at factor 1, the rectangle ends up at 3, 3 with 94 by 24.
      if (m_skin->getBorderType() == Skin::BorderFlat) r.Deflate(1);
      const basq::CMargins fm = m_skin->getFocusMargins().toScaled(getUICoordScaleFactor());
      r = wxRect(r.GetLeft() + fm.getLeft(), r.GetTop() + fm.getTop(), r.GetWidth() - fm.getLeft() - fm.getRight(),
                 r.GetHeight() - fm.getTop() - fm.getBottom());
      dc.SetPen(pixelPen(wxSystemSettings::GetColour(wxSYS_COLOUR_3DDKSHADOW), 1, wxPENSTYLE_SOLID));
      drawFrame(dc, r);
    }
  }
  void clearBackground(wxDC& dc) {
    const wxSize client = this->GetClientSize();
    if (client.GetWidth() < 1 || client.GetHeight() < 1) return;
    const State state = getState();
    CSlickStateSkin& ss = m_skin->getStateSkin(state);
    bool clear = true;
    if (ss.getSeeThrough()) {
      // See-through needs a parent that can paint itself into a given DC; with another parent the
      // usual background is drawn.
      if (auto* parent = dynamic_cast<IWXPaintable*>(this->GetParent())) {
        const wxPoint pos = this->GetPosition();
        // The offset brings the part of the parent behind this control to the origin: for a
        // control at 10, 20 the parent paints from -10, -20.
        parent->paint(dc, wxPoint(-pos.x, -pos.y));
        clear = false;
      }
    }
    const wxRect rect(wxPoint(0, 0), client);
    // A gradient takes precedence over the background colour, and neither is drawn over a parent
    // that has painted.
    if (basq::P<IGradient> gradient = ss.getBackgroundGradient()) {
      if (clear) gradient->paint(dc, rect);
    } else if (clear) {
      wxColour colour = ss.getBackgroundColor();
      if (!colour.IsOk()) colour = this->GetBackgroundColour();
      if (!colour.IsOk()) colour = m_defaultBackColour;
      if (colour.IsOk()) dc.SetBackground(wxBrush(colour, wxBRUSHSTYLE_SOLID));
      fillClientArea(dc, rect);
    }
    // Drawn over whichever background was chosen, including the see-through parent.
    if (auto img = getScaledImage(ss.getUnderlayImage(), m_underlayCache[checked(state)], client))
      img->paint(dc, wxPoint(0, 0));
  }
  // With the background brush, as a clear would, but only this control's
  // area: a DC shared by several controls keeps what the others painted.
  static void fillClientArea(wxDC& dc, const wxRect& rect) {
    const wxBrush background = dc.GetBackground();
    if (!background.IsOk()) return;
    // Pen and brush are put back afterwards, since the caller goes on drawing with the same DC.
    const wxPen pen = dc.GetPen();
    const wxBrush brush = dc.GetBrush();
    // Without a transparent pen the rectangle would get an outline in the current pen.
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(background);
    dc.DrawRectangle(rect);
    dc.SetPen(pen);
    dc.SetBrush(brush);
  }
  void drawFrame(wxDC& dc, const wxRect& r) {
    // A width of 100 from 0 ends at pixel 99, hence the - 1. The first point is repeated to close
    // the frame.
    const wxPoint points[5] = {{r.GetLeft(), r.GetTop()},
                               {r.GetLeft() + r.GetWidth() - 1, r.GetTop()},
                               {r.GetLeft() + r.GetWidth() - 1, r.GetTop() + r.GetHeight() - 1},
                               {r.GetLeft(), r.GetTop() + r.GetHeight() - 1},
                               {r.GetLeft(), r.GetTop()}};
    dc.DrawLines(5, points);
  }
  basq::P<IImage> getScaledImage(const basq::P<IScalingImage>& image, basq::P<IImage>& cache, const wxSize& size) {
    if (!image) {
      cache = nullptr;
      return nullptr;
    }
    // Scales again only when the client size has changed. Another image of the same size is not
    // noticed, so whoever replaces an image has to clear the entry, as setSkin does.
    if (!cache || cache->getSize() != size) cache = image->getScaledVersion(size);
    return cache;
  }

 protected:
  // Controls keep the label as wx controls do; panels and frames as windows.
  void setLabelText(const wxString& text) {
    // The qualified names skip virtual dispatch, which would lead back into SetLabel above without
    // end.
    if constexpr (std::is_base_of_v<wxControl, Intermediate>)
      this->wxControlBase::SetLabel(text);
    else
      this->wxWindow::SetLabel(text);
  }
  // Called when the left button is released over the control; the default does nothing.
  virtual void onClicked() {}
  void setHoverGroup(CHoverGroup* group) { m_hoverGroup = group; }
  void updateSharedHover() {
    // Without a group the control shows its own hover. In a group it shows hover as long as the
    // pointer is over at least one member.
    bool wanted = m_ownHover;
    if (m_hoverGroup) {
      wanted = false;
      for (auto* m : m_hoverGroup->members) wanted = wanted || m->m_ownHover;
    }
    // Ends the mutual calls: m_hover is set before the others are told, so a call coming back
    // finds nothing to change.
    if (wanted == m_hover) return;
    m_hover = wanted;
    updateCursor();
    this->Refresh();
    if (m_hoverGroup)
      for (auto* m : std::vector<TSlickControlBase*>(m_hoverGroup->members))
        if (m != this) m->updateSharedHover();
  }
  // The steps after the native window exists.
  void finishCreate() {
    // Tells wx not to erase the background, since paintContents draws the whole client area.
    this->SetBackgroundStyle(wxBG_STYLE_PAINT);
    updateDefaultColours();
    this->InheritAttributes();
    // m_wxwindow is null for native widgets, which get no paint events and need the hook. Testing
    // m_drawHook keeps a second call from connecting twice.
    if (!this->m_wxwindow && !m_drawHook)
      m_drawHook = connectNativeDrawHook(
          this, [this](wxDC& dc) { paintContents(dc, getCurrentBitmap()); }, &m_screenPaints);
    this->Refresh();
  }
  void initClientSizerStuff() {
    // The margins are wrapped around the client sizer once; a second pass would nest them.
    if (m_clientFrameSizer || !m_skin) return;
    if (!m_clientSizer) m_clientSizer = this->GetSizer();
    if (!m_clientSizer) return;
    auto* outer = new wxBoxSizer(wxHORIZONTAL);
    const bool current = m_clientSizer == this->GetSizer();
    // When the client sizer is the window's current one it must not be deleted here, because it is
    // placed inside the new sizer below.
    this->SetSizer(outer, !current);
    const basq::CMargins m = m_skin->getClientMargins().toScaled(getUICoordScaleFactor());
    // The left and right margins are spacers in the outer row, the top and bottom ones spacers in
    // the column that holds the client sizer.
    outer->AddSpacer(m.getLeft());
    m_clientFrameSizer = new wxBoxSizer(wxVERTICAL);
    outer->Add(m_clientFrameSizer, 1, wxEXPAND);
    outer->AddSpacer(m.getRight());
    m_clientFrameSizer->AddSpacer(m.getTop());
    m_clientFrameSizer->Add(m_clientSizer, 1, wxEXPAND);
    m_clientFrameSizer->AddSpacer(m.getBottom());
  }

  wxSize DoGetBestSize() const override {
    auto* self = const_cast<TSlickControlBase*>(this);
    wxClientDC dc(self);
    dc.SetFont(this->GetFont());
    const basq::CMargins m = getScaledContentMargins();
    const int gap = getGap();
    // -1 means no maximum width, and then the text is not wrapped either.
    int limit = this->GetMaxSize().GetWidth();
    if (limit != -1) limit -= m.getLeft() + m.getRight();
    wxSize best(0, 0);
    // Takes the largest content over all states, so the control need not be resized when hover or
    // a check mark changes its state.
    for (int s = 0; s < N; ++s) {
      basq::P<CLineBasedStyledTextPainter> painter =
          getEffectiveStyledTextPainter(m_skin->getStateSkin(static_cast<State>(s)));
      const wxSize bitmap = getBitmapSize(m_preparedStateBitmaps[static_cast<size_t>(s)]);
      int wrap = -1;
      if (limit != -1) wrap = isContentVertical() ? limit : limit - bitmap.GetWidth() - gap;
      const wxSize content = getContentSize(getTextSize(dc, painter.get(), wrap), bitmap);
      best.IncTo(content);
    }
    best += wxSize(m.getLeft() + m.getRight(), m.getTop() + m.getBottom());
    // Child controls in a sizer may need more room than label and bitmap. Their minimum is a
    // client size and is converted before the comparison.
    if (wxSizer* sizer = this->GetSizer()) best.IncTo(this->ClientToWindowSize(sizer->GetMinSize()));
    return best;
  }
  wxSize DoGetBestClientSize() const override { return wxDefaultSize; }

 public:
  // Event handlers (wired by each control's event table).
  void OnMouse(wxMouseEvent& event) {
    if (event.Leaving()) {
      setOwnHover(false);
    } else if (event.Entering() || event.Moving()) {
      // Plain movement counts as well, so hover is restored even when no enter event came.
      setOwnHover(true);
    } else if (event.LeftUp()) {
      onClicked();
    }
    // Passes the event on, so the native control still handles its own mouse input.
    event.Skip();
  }
  void OnPaint(wxPaintEvent&) {
    const wxSize client = this->GetClientSize();
    if (client.GetWidth() < 1 || client.GetHeight() < 1) return;
    // Always through a memory bitmap, as the native controls paint: text on
    // a window's own surface is laid out with other font metrics, and the
    // screen would then differ from a printed picture.
    wxBufferedPaintDC dc(this);
    dc.SetFont(this->GetFont());
    paintContents(dc, getCurrentBitmap());
    // The draw hook raises the same counter for controls that get no paint events.
    ++m_screenPaints;
  }
  void OnSize(wxSizeEvent& event) {
    this->Refresh();
    event.Skip();
  }
  void OnFocus(wxFocusEvent& event) {
    // One handler serves gaining and losing the focus; any type but the gaining one clears the
    // marker.
    setFocus(event.GetEventType() == wxEVT_SET_FOCUS);
    event.Skip();
  }
  void OnSysColourChanged(wxSysColourChangedEvent& event) {
    // The default colours are copies of the system's, so they have to be fetched again before the
    // repaint.
    updateDefaultColours();
    this->Refresh();
    event.Skip();
  }

 private:
  static size_t checked(State state) {
    // Guards the per-state arrays, which check no index themselves; the last valid state is N - 1.
    if (static_cast<int>(state) < 0 || static_cast<int>(state) >= N)
      throw basq::CInvalidArgError("TSlickControlBase", "Invalid state value: " + basq::toString(static_cast<int>(state)));
    return static_cast<size_t>(state);
  }

  wxSystemColour m_textSystemColour;
  wxSystemColour m_backSystemColour;
  basq::P<Skin> m_skin;
  wxCursor m_hoverCursor;
  bool m_ownHover = false;
  // The hover that is shown, shared within a group; m_ownHover is this control's contribution to
  // it.
  bool m_hover = false;
  bool m_focused = false;
  basq::P<CLineBasedStyledTextPainter> m_labelPainter;
  // One scaled picture per state and layer, so a state change at the same size needs no new
  // scaling.
  std::array<basq::P<IImage>, N> m_underlayCache, m_overlayCache, m_overlay2Cache;
  wxColour m_defaultBackColour, m_defaultTextColour;
  // The bitmaps as given and the same with the skin's opacity applied; the second set is rebuilt
  // from the first.
  std::array<wxBitmap, N> m_stateBitmaps, m_preparedStateBitmaps;
  bool m_drawFocusRect = true;
  mutable double m_uiScale = 0.0;
  basq::P<CHoverGroup> m_hoverGroup;
  int m_userInt = 0;
  wxSizer* m_clientSizer = nullptr;       // owned by the window's sizers
  wxSizer* m_clientFrameSizer = nullptr;  // owned by the window's sizers
  void* m_drawHook = nullptr;
  int m_screenPaints = 0;
};

}  // namespace paneli
