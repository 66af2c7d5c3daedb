// Each skinned control in each of its states, as it shows on the virtual
// screen, against the picture ImageMagick composes from the same inputs:
// the skin's pictures cut at their _params.ini margins and stretched, the
// layers in painting order, the label drawn in the control's font. The
// pictures differ in no pixel (compare -metric AE gives 0).

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/uiaction.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "PaneliTestPaths.h"
#include "TestSupport.h"
#include "paneli/ResourceManager.h"
#include "paneli/SlickControls.h"
#include "paneli/SlickSkinCache.h"
#include "strxtest/RunTool.h"

namespace {

using namespace paneli;
using strxtest::mustRunTool;
using strxtest::shellQuote;

// What the skin files of make-skins.sh say, written out again for the
// composition.
struct Border {
  // Widths in pixels. compose() takes them as they stand at any scale factor, unlike the margins
  // and the gap.
  int left = 0, top = 0, right = 0, bottom = 0;
  std::string colour;  // empty: the system's dark shadow
};
// Lengths here are unscaled; compose() passes the margins, the gap and the focus margins through
// scaled(). The alignments give the share of free space put before the content: 0.0 is left or
// top, 0.5 centre, 1.0 right or bottom. When flat is set, compose() draws the system frame and
// ignores border.
struct SkinFacts {
  int left, top, right, bottom;  // content margins
  int gap;
  double hAlign, vAlign;
  bool imageAbove;  // image above the text, else left of it
  Border border;
  bool flat;                                         // the one-pixel system frame
  int focusLeft, focusTop, focusRight, focusBottom;  // focus margins
  bool focusRect;
};
// Background, halo and text are colours; underlay and the two overlays are picture titles. An
// empty title or halo leaves that layer out. The cases fill this struct by position, and the field
// order is not the painting order: the label with its halo is painted before the overlays.
struct StateFacts {
  std::string background, underlay, overlay, overlay2, halo, text;
};

// These must agree with the skin files the script writes. A changed margin there without the same
// change here shows up as differing pixels.
const SkinFacts kButton{8, 4, 8, 4, 5, 0.5, 0.5, false, {1, 1, 1, 1, "#102040"}, false, 3, 3, 3, 3, true};
const SkinFacts kCheckBox{6, 3, 6, 3, 4, 0.0, 0.5, false, {}, true, 0, 0, 0, 0, true};
const SkinFacts kRadio{4, 2, 4, 2, 3, 0.5, 0.0, true, {2, 1, 3, 1, "#603000"}, false, 0, 0, 0, 0, false};
const SkinFacts kPanel{10, 6, 10, 6, 4, 1.0, 0.5, false, {}, false, 0, 0, 0, 0, false};

// Rounds up, so 5 at 1.5 is 7.5 and becomes 8. The small subtraction keeps a product that lands a
// hair above a whole number from gaining a pixel.
int scaled(int v, double f) { return static_cast<int>(std::ceil(v * f - 1e-9)); }

// One nine-part picture as ImageMagick arguments that stretch and compose
// it over the whole W x H picture below.
class CNinePart {
 public:
  // Reads the picture's size with identify and its margins from the matching ini file. Without
  // that file the margins stay 0, and the whole picture is one centre part that stretches.
  CNinePart(const std::string& folder, const std::string& title) : m_file(folder + "/" + title + ".png") {
    const auto size = mustRunTool("identify -format '%w %h' " + shellQuote(m_file));
    std::istringstream(size) >> m_w >> m_h;
    std::ifstream params(folder + "/" + title + "_params.ini");
    for (std::string line; std::getline(params, line);) {
      if (line.rfind("scaleMargins=", 0) == 0) {
        std::string v = line.substr(13);
        // With blanks for commas, the stream below can read the four numbers in the order left,
        // top, right, bottom.
        for (char& c : v)
          if (c == ',') c = ' ';
        std::istringstream(v) >> m_l >> m_t >> m_r >> m_b;
      }
      if (line == "scaleFocus=margins") m_focusMargins = true;
    }
  }
  // The result has no base picture of its own: the caller must put it after a W x H image, onto
  // which each part is composited in turn.
  std::string composeArgs(int W, int H) const {
    // Splits one direction into three parts: where each is cut from the source, and where and how
    // large it lands. With a source of 10, margins of 3 and a target of 20, the cuts 3, 4, 3
    // become 3, 14, 3 at positions 0, 3 and 17.
    const auto axis = [&](int target, int src, int lo, int hi, int out[3], int pos[3], int cut[3], int cutAt[3]) {
      cut[0] = lo, cut[1] = src - lo - hi, cut[2] = hi;
      cutAt[0] = 0, cutAt[1] = lo, cutAt[2] = src - hi;
      if (!m_focusMargins) {
        out[0] = lo, out[1] = target - lo - hi, out[2] = hi;
      } else {
        // Here the centre keeps its size and the margins stretch. The same 10 into 20 leaves 16
        // for the margins, shared in their own ratio, so the parts become 8, 4, 8.
        const int avail = std::max(0, target - cut[1]);
        // Without margins there is no ratio to take, so the room is halved rather than divided by
        // zero.
        const double ratio = lo + hi == 0 ? 0.5 : double(lo) / (lo + hi);
        // The last part takes what truncation left over, so the parts add up to the target with no
        // gap at the end.
        out[0] = static_cast<int>(avail * ratio), out[1] = cut[1], out[2] = avail - out[0];
      }
      pos[0] = 0, pos[1] = out[0], pos[2] = out[0] + out[1];
    };
    int cw[3], cx[3], sw[3], sx[3], rh[3], ry[3], sh[3], sy[3];
    axis(W, m_w, m_l, m_r, cw, cx, sw, sx);
    axis(H, m_h, m_t, m_b, rh, ry, sh, sy);
    std::string args;
    char buf[200];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        // Empty parts must be skipped: a zero in an ImageMagick crop size means the full extent,
        // not nothing. The target sizes can also fall below 1 when the control is smaller than the
        // margins.
        if (sw[c] < 1 || sh[r] < 1 || cw[c] < 1 || rh[r] < 1) continue;
        // +repage drops the offset that the crop leaves on the piece, so the position given later
        // counts from the piece's own corner.
        std::snprintf(buf, sizeof buf, " \\( %s -crop %dx%d+%d+%d +repage", shellQuote(m_file).c_str(), sw[c], sh[r],
                      sx[c], sy[r]);
        args += buf;
        // The exclamation mark forces the exact size instead of keeping the aspect ratio. Parts
        // that keep their size skip the resize, so their pixels are not filtered.
        if (cw[c] != sw[c] || rh[r] != sh[r]) {
          std::snprintf(buf, sizeof buf, " -resize %dx%d!", cw[c], rh[r]);
          args += buf;
        }
        // A geometry offset needs its sign, even for zero and positive values, which is why the
        // format is %+d.
        std::snprintf(buf, sizeof buf, " \\) -geometry %+d%+d -composite", cx[c], ry[r]);
        args += buf;
      }
    return args;
  }

 private:
  std::string m_file;
  int m_w = 0, m_h = 0, m_l = 0, m_t = 0, m_r = 0, m_b = 0;
  bool m_focusMargins = false;
};

// Gives the #RRGGBB form, which ImageMagick reads as a colour.
std::string colourText(const wxColour& c) { return c.GetAsString(wxC2S_HTML_SYNTAX).utf8_string(); }

class UISlickScreenshotTest : public paneli_test::UIFixture {
 protected:
  void SetUp() override {
    UIFixture::SetUp();
    if (IsSkipped()) return;
    static const bool handlers = (wxInitAllImageHandlers(), true);
    (void)handlers;
    // The script must run before the folder is registered and before the mark is loaded from it.
    mustRunTool("bash " + shellQuote(std::string(panelitest::sourceDir()) + "/slick/tests/data/make-skins.sh") + " " +
                shellQuote(m_dir.file("skins")));
    CResourceManager::get()->addResourceFolder(path(""));
    m_mark.LoadFile(m_dir.file("skins/mark.png"), wxBITMAP_TYPE_PNG);
    ASSERT_TRUE(m_mark.IsOk());
    m_frame = new wxFrame(nullptr, wxID_ANY, "screenshots", wxPoint(0, 0), wxSize(400, 300));
    // The frame's one child fills it; the controls stand on it where placed.
    m_panel = new wxPanel(m_frame);
    m_panel->SetBackgroundColour(*wxWHITE);
    m_frame->Show();
    // The font size is given in pixels, 13 high.
    m_font = wxFont(wxFontInfo(wxSize(0, 13)).FaceName("DejaVu Sans"));
  }
  void TearDown() override {
    // PANELI_SCREENSHOTS=FOLDER keeps the pictures (screen, expected, diff).
    if (const char* keep = std::getenv("PANELI_SCREENSHOTS"))
      std::filesystem::copy(m_dir.path(), keep,
                            std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    // The factor is global, so it is reset even for tests that did not set it.
    setContentScaleFactorOverride(std::nullopt);
    if (m_frame) m_frame->Destroy();
  }
  CResourceManager::CPath path(const std::string& name) {
    return CResourceManager::CPath(basq::String("C:" + m_dir.file("skins/" + name)), true);
  }
  // Gives a control its skin, font and standard place. The skin cache follows from the pointer's
  // static type, so a control must arrive as its own class, not as a base pointer; types other
  // than the three named ones get the overlay cache.
  template <class Control>
  Control* place(Control* control, const char* skinFile) {
    using Cache = std::conditional_t<
        std::is_same_v<Control, CSlickButton>, CSlickButtonSkinCache,
        std::conditional_t<std::is_same_v<Control, CSlickCheckBox>, CSlickCheckBoxSkinCache,
                           std::conditional_t<std::is_same_v<Control, CSlickRadioButton>,
                                              CSlickRadioButtonSkinCache, CSlickOverlaySkinCache>>>;
    auto skin = Cache::get()->getOrLoadSkin(path(skinFile));
    // An EXPECT, because gtest's ASSERT macros return without a value and this function has to
    // return the control.
    EXPECT_TRUE(skin->getLoadSuccessful()) << skinFile;
    control->setSkin(skin.get());
    control->SetFont(m_font);
    control->SetSize(20, 20, 150, 40);
    return control;
  }

  // Waits until the control painted itself on screen again and the server
  // has the pixels.
  template <class Control>
  void showOnScreen(Control* control) {
    // The count is taken before Refresh(), so that a paint done at once by Update() is seen as
    // new.
    const int before = control->getScreenPaintCount();
    control->Refresh();
    control->Update();
    // Waits up to 4000 rounds of 5 ms, about 20 seconds, and sleeps only when the last round
    // brought no paint.
    for (int i = 0; i < 4000 && control->getScreenPaintCount() == before; ++i) {
      wxTheApp->Yield(true);
      if (control->getScreenPaintCount() == before) wxMilliSleep(5);
    }
    // A failed ASSERT leaves this function, not the test: the caller goes on and compares whatever
    // is on screen.
    ASSERT_GT(control->getScreenPaintCount(), before) << "no paint on screen";
    // The grab is made by another process. Without this wait for the X server, it could read the
    // pixels from before the paint.
    gdk_display_sync(gdk_display_get_default());
  }
  // Cuts the control's area out of the root window, so anything lying over the control would be in
  // the picture too. PNG24 drops alpha, as it does for the expected picture.
  std::string grab(wxWindow* control, const std::string& name) {
    const wxPoint at = control->GetScreenPosition();
    const wxSize size = control->GetClientSize();
    const std::string file = m_dir.file(name + "-screen.png");
    char geometry[64];
    std::snprintf(geometry, sizeof geometry, "%dx%d+%d+%d", size.x, size.y, at.x, at.y);
    mustRunTool("import -window root -crop " + std::string(geometry) + " +repage PNG24:" + shellQuote(file));
    return file;
  }
  // Moves the real pointer (XTest) and waits for the control to see it.
  template <class Control>
  void pointAt(Control* control, bool inside) {
    wxUIActionSimulator sim;
    // (1000, 740) is well away from the 400 x 300 frame, while 3 pixels in from the corner is
    // surely on the control.
    sim.MouseMove(inside ? control->GetScreenRect().GetPosition() + wxPoint(3, 3) : wxPoint(1000, 740));
    // Hover changes when the enter or leave event is handled, so the loop has to let events
    // through.
    for (int i = 0; i < 4000 && control->getHover() != inside; ++i) {
      wxTheApp->Yield(true);
      if (control->getHover() != inside) wxMilliSleep(5);
    }
    ASSERT_EQ(control->getHover(), inside) << "the pointer did not reach the control";
  }

  // The picture the control should show, composed independently.
  std::string compose(const std::string& name, wxWindow* control, const SkinFacts& skin, const StateFacts& state,
                      const wxBitmap& bitmap, const wxString& label, bool enabled, bool focused, double f) {
    // Works from the control's client size, font and label plus the facts passed in, and does its
    // own layout, so a mistake in the control's layout code is not repeated here. f must be the
    // factor the control was painted at.
    const wxSize client = control->GetClientSize();
    const int W = client.x, H = client.y;
    const int ml = scaled(skin.left, f), mt = scaled(skin.top, f), mr = scaled(skin.right, f),
              mb = scaled(skin.bottom, f), gap = scaled(skin.gap, f);
    // A memory DC can measure text only with a bitmap selected; one pixel is enough.
    wxBitmap probe(1, 1, 24);
    wxMemoryDC measure(probe);
    measure.SetFont(control->GetFont());
    wxCoord tw = 0, th = 0;
    measure.GetMultiLineTextExtent(label, &tw, &th);
    // Without a bitmap both sizes are 0, but the gap below still counts, as it does in the
    // control.
    const int bw = bitmap.IsOk() ? bitmap.GetWidth() : 0, bh = bitmap.IsOk() ? bitmap.GetHeight() : 0;
    const int availW = W - ml - mr, availH = H - mt - mb;
    int tx, ty, bx, by;
    if (skin.imageAbove) {
      const int contentH = th + gap + bh;
      const int oy = static_cast<int>((availH - contentH) * skin.vAlign) + mt;
      tx = static_cast<int>((availW - tw) * skin.hAlign) + ml;
      bx = static_cast<int>((availW - bw) * skin.hAlign) + ml;
      by = oy;
      ty = oy + bh + gap;
    } else {
      const int contentW = tw + gap + bw;
      // At a width of 150 with margins of 8 and gap 5, a label 80 wide and no bitmap: 134 - 85 =
      // 49, half is 24.5, cut to 24, plus 8 gives 32; the label starts at 37. The cut comes before
      // the margin is added, which matters when the free space is negative.
      const int ox = static_cast<int>((availW - contentW) * skin.hAlign) + ml;
      ty = static_cast<int>((availH - th) * skin.vAlign) + mt;
      by = static_cast<int>((availH - bh) * skin.vAlign) + mt;
      bx = ox;
      tx = ox + bw + gap;
    }
    const std::string folder = m_dir.file("skins");
    // Three files, because wxWidgets draws the label between two ImageMagick runs; that way the
    // glyphs come from the same text code as the control's.
    const std::string stage1 = m_dir.file(name + "-stage1.png"), stage2 = m_dir.file(name + "-stage2.png"),
                      expected = m_dir.file(name + "-expected.png");
    const std::string size = std::to_string(W) + "x" + std::to_string(H);
    // Background, underlay, bitmap.
    std::string cmd = "convert -size " + size + " xc:" + shellQuote(state.background);
    if (!state.underlay.empty()) cmd += CNinePart(folder, state.underlay).composeArgs(W, H);
    if (bw > 0) {
      const std::string mark = m_dir.file(name + "-bitmap.png");
      // Saved as PNG so that the bitmap's transparency takes part in the composition.
      bitmap.SaveFile(mark, wxBITMAP_TYPE_PNG);
      char geometry[40];
      std::snprintf(geometry, sizeof geometry, "%+d%+d", bx, by);
      cmd += " " + shellQuote(mark) + " -geometry " + geometry + " -composite";
    }
    mustRunTool(cmd + " PNG24:" + shellQuote(stage1));
    // The label, with its halo, in the control's font.
    {
      wxImage image(wxString::FromUTF8(stage1), wxBITMAP_TYPE_PNG);
      wxBitmap canvas(image, 24);
      {
        // The inner block ends the DC before the canvas is saved: a bitmap must not be used
        // elsewhere while a DC has it selected.
        wxMemoryDC dc(canvas);
        dc.SetFont(control->GetFont());
        // The halo is the label drawn eight times, one pixel off in each direction, before the
        // real text covers the middle.
        if (!state.halo.empty()) {
          dc.SetTextForeground(wxColour(state.halo));
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
              if (dx || dy) dc.DrawLabel(label, wxRect(tx + dx, ty + dy, tw, th), 0, -1);
        }
        // A disabled control's text is this grey whatever colour the state names, so a disabled
        // case may list any text colour.
        dc.SetTextForeground(enabled ? wxColour(state.text) : wxColour(150, 150, 150));
        dc.DrawLabel(label, wxRect(tx, ty, tw, th), 0, -1);
      }
      canvas.SaveFile(wxString::FromUTF8(stage2), wxBITMAP_TYPE_PNG);
    }
    // Overlays, border, focus rectangle.
    cmd = "convert " + shellQuote(stage2);
    // The overlays go on after the label and so cover it, unlike the underlay.
    if (!state.overlay.empty()) cmd += CNinePart(folder, state.overlay).composeArgs(W, H);
    if (!state.overlay2.empty()) cmd += CNinePart(folder, state.overlay2).composeArgs(W, H);
    // Smoothed edges would blend the one-pixel lines with their surroundings and break the exact
    // match.
    cmd += " +antialias";
    const std::string shadow = colourText(wxSystemSettings::GetColour(wxSYS_COLOUR_3DDKSHADOW));
    // ImageMagick includes both corners of a rectangle, hence the - 1 in the far coordinates
    // below.
    const auto rect = [&](const std::string& colour, int x0, int y0, int x1, int y1) {
      char buf[120];
      std::snprintf(buf, sizeof buf, " -fill %s -draw 'rectangle %d,%d %d,%d'", shellQuote(colour).c_str(), x0, y0,
                    x1, y1);
      cmd += buf;
    };
    // A side of width n on the line at c covers c - n/2 up to n pixels.
    const Border& b = skin.border;
    if (skin.flat || b.left || b.top || b.right || b.bottom) {
      const std::string colour = skin.flat ? shadow : b.colour;
      const int top = skin.flat ? 1 : b.top, left = skin.flat ? 1 : b.left, right = skin.flat ? 1 : b.right,
                bottom = skin.flat ? 1 : b.bottom;
      if (top) rect(colour, 0, 0 - top / 2, W - 1, 0 - top / 2 + top - 1);
      // For the radio skin's left width 2 this covers columns -1 and 0, so one column shows. Its
      // right width 3 at W = 120 covers 118 to 120, so two show.
      if (left) rect(colour, 0 - left / 2, 0, 0 - left / 2 + left - 1, H - 1);
      if (right) rect(colour, W - 1 - right / 2, 0, W - 1 - right / 2 + right - 1, H - 1);
      if (bottom) rect(colour, 0, H - 1 - bottom / 2, W - 1, H - 1 - bottom / 2 + bottom - 1);
    }
    if (focused && skin.focusRect) {
      int x = 0, y = 0, w = W, h = H;
      // The flat frame takes one pixel on each side before the focus margins count; an ordinary
      // border does not move the focus rectangle. For the check box at 150 x 40 the rectangle
      // spans columns 1 to 148.
      if (skin.flat) x += 1, y += 1, w -= 2, h -= 2;
      const int fl = scaled(skin.focusLeft, f), ft = scaled(skin.focusTop, f), fr = scaled(skin.focusRight, f),
                fb = scaled(skin.focusBottom, f);
      x += fl, y += ft, w -= fl + fr, h -= ft + fb;
      rect(shadow, x, y, x + w - 1, y);
      rect(shadow, x, y + h - 1, x + w - 1, y + h - 1);
      rect(shadow, x, y, x, y + h - 1);
      rect(shadow, x + w - 1, y, x + w - 1, y + h - 1);
    }
    mustRunTool(cmd + " PNG24:" + shellQuote(expected));
    return expected;
  }

  // The number of differing pixels, as compare counts them.
  std::string differingPixels(const std::string& expected, const std::string& actual, const std::string& name) {
    // compare writes the count to the error stream, hence the redirection, and exits with 1 when
    // pictures differ, which is an ordinary result here and not a failed tool.
    const auto r = strxtest::runTool("compare -metric AE " + shellQuote(expected) + " " + shellQuote(actual) + " " +
                                     shellQuote(m_dir.file(name + "-diff.png")) + " 2>&1");
    return r.out;
  }

  template <class Control>
  void expectOnScreen(Control* control, const std::string& name, const SkinFacts& skin, const StateFacts& state,
                      bool focused = false) {
    // The order matters: the control must be painted before the grab, and compose() then reads the
    // bitmap, label and enabled state it has at that moment.
    showOnScreen(control);
    const std::string actual = grab(control, name);
    const std::string expected = compose(name, control, skin, state, control->getCurrentBitmap(),
                                         toWX(control->getDisplayText()), control->IsThisEnabled(), focused, 1.0);
    EXPECT_EQ(differingPixels(expected, actual, name), "0") << name << ": see " << m_dir.file(name + "-diff.png");
  }

  paneli_test::TempDir m_dir;
  wxBitmap m_mark;
  wxFrame* m_frame = nullptr;
  wxPanel* m_panel = nullptr;
  wxFont m_font;
};

TEST_F(UISlickScreenshotTest, ButtonStates) {
  auto* button = place(new CSlickButton(m_panel, wxID_ANY, "Back up now"), "button.ini");
  const StateFacts normal{"#336699", "face", "", "", "", "#ffffff"};
  const StateFacts hover{"#4477aa", "face", "shine", "", "#000000", "#ffffff"};
  const StateFacts disabled{"#888888", "face", "", "", "", "#ffffff"};
  expectOnScreen(button, "button-normal", kButton, normal);
  // This test moves the real pointer, so hover arrives through the window system; the check box
  // and radio tests set it by hand.
  pointAt(button, true);
  expectOnScreen(button, "button-hover", kButton, hover);
  // There is no pressed state: pressed under the mouse shows the hover face.
  wxUIActionSimulator sim;
  sim.MouseDown();
  expectOnScreen(button, "button-pressed", kButton, hover);
  sim.MouseUp();
  // The pointer has to leave first, or the focus picture would show the hover face.
  pointAt(button, false);
  button->setFocus(true);
  expectOnScreen(button, "button-focus", kButton, normal, true);
  button->setFocus(false);
  button->Disable();
  expectOnScreen(button, "button-disabled", kButton, disabled);
}

TEST_F(UISlickScreenshotTest, CheckBoxStates) {
  auto* check = place(new CSlickCheckBox(m_panel, wxID_ANY, "Verify"), "checkbox.ini");
  // The same mark in each state, so differences between the cases come from the skin's layers
  // alone.
  check->setAllStateBitmaps(m_mark);
  const struct {
    const char* name;
    bool value, enabled, hover, focus;
    StateFacts facts;
  } cases[] = {
      {"uncheckedNormal", false, true, false, false, {"#f0f0f0", "", "", "", "", "#202020"}},
      {"checkedNormal", true, true, false, false, {"#f0f0f0", "face", "", "", "", "#202020"}},
      {"uncheckedHover", false, true, true, false, {"#f0f0f0", "", "shine", "", "", "#202020"}},
      {"checkedHover", true, true, true, false, {"#f0f0f0", "face", "", "frame2", "", "#202020"}},
      {"uncheckedDisabled", false, false, false, false, {"#f0f0f0", "", "", "", "", "#202020"}},
      {"checkedDisabled", true, false, false, false, {"#f0f0f0", "face", "", "", "", "#202020"}},
      {"checkedFocus", true, true, false, true, {"#f0f0f0", "face", "", "", "", "#202020"}},
  };
  // Each case sets all four properties, so nothing is carried over from the case before.
  for (const auto& c : cases) {
    check->SetValue(c.value);
    check->Enable(c.enabled);
    check->setOwnHover(c.hover);
    check->setFocus(c.focus);
    expectOnScreen(check, std::string("check-") + c.name, kCheckBox, c.facts, c.focus);
  }
}

TEST_F(UISlickScreenshotTest, RadioButtonStates) {
  auto* radio = place(new CSlickRadioButton(m_panel, wxID_ANY, "Daily", wxDefaultPosition, wxDefaultSize, wxRB_GROUP),
                      "radio.ini");
  // There to be selected: a radio button in a group is cleared by choosing another. It needs no
  // skin, and at y 100 it stays clear of the grabbed area, which ends at 80.
  auto* other = new CSlickRadioButton(m_panel, wxID_ANY, "Weekly");
  other->SetSize(20, 100, 100, 30);
  radio->SetSize(20, 20, 120, 60);
  radio->setAllStateBitmaps(m_mark);
  const struct {
    const char* name;
    bool value, enabled, hover;
    StateFacts facts;
  } cases[] = {
      {"unselectedNormal", false, true, false, {"#fff8e0", "", "", "", "", "#402000"}},
      {"selectedNormal", true, true, false, {"#fff8e0", "", "frame2", "", "", "#402000"}},
      {"unselectedHover", false, true, true, {"#fff8e0", "", "", "", "#ffd080", "#402000"}},
      {"selectedHover", true, true, true, {"#fff8e0", "", "frame2", "shine", "", "#402000"}},
      {"unselectedDisabled", false, false, false, {"#fff8e0", "", "", "", "", "#402000"}},
      {"selectedDisabled", true, false, false, {"#fff8e0", "", "frame2", "", "", "#402000"}},
  };
  for (const auto& c : cases) {
    (c.value ? radio : other)->SetValue(true);
    radio->Enable(c.enabled);
    radio->setOwnHover(c.hover);
    expectOnScreen(radio, std::string("radio-") + c.name, kRadio, c.facts);
  }
  // The skin draws no focus rectangle, whatever the control says.
  radio->setFocus(true);
  // cases[5] is selectedDisabled, the state in which the loop left the button.
  expectOnScreen(radio, "radio-focus", kRadio, cases[5].facts, true);
}

TEST_F(UISlickScreenshotTest, PanelPaintsThroughItsPaintEvent) {
  // This skin aligns to the right, so the label ends at the right margin, 10 pixels from the edge.
  auto* panel = place(new CSlickNonOverlay(m_panel, wxID_ANY, "Status"), "panel.ini");
  expectOnScreen(panel, "panel", kPanel, {"#203040", "face", "frame2", "", "", "#f0f0a0"});
}

// At a content scale factor of 1.5 the margins and the gap grow (8 for 5,
// rounded up); printed into a memory DC as on screen.
TEST_F(UISlickScreenshotTest, FactorOneAndAHalfIntoAMemoryDC) {
  // Set before the controls are made and skinned, so that they start out at this factor.
  setContentScaleFactorOverride(1.5);
  auto* button = place(new CSlickButton(m_panel, wxID_ANY, "Restore"), "button.ini");
  button->setFocus(true);
  auto* check = place(new CSlickCheckBox(m_panel, wxID_ANY, "Verify"), "checkbox.ini");
  check->setAllStateBitmaps(m_mark);
  check->SetValue(true);
  // Paints the control into a bitmap of its client size without using the screen; the DC is gone
  // before the bitmap is saved.
  const auto print = [&](auto* control, const std::string& name) {
    const wxSize size = control->GetClientSize();
    wxBitmap target(size, 24);
    {
      wxMemoryDC dc(target);
      EXPECT_TRUE(control->handlePrintClient(dc));
    }
    const std::string file = m_dir.file(name + "-printed.png");
    target.SaveFile(wxString::FromUTF8(file), wxBITMAP_TYPE_PNG);
    return file;
  };
  const std::string buttonExpected = compose("button-1.5", button, kButton, {"#336699", "face", "", "", "", "#ffffff"},
                                             wxNullBitmap, "Restore", true, true, 1.5);
  EXPECT_EQ(differingPixels(buttonExpected, print(button, "button-1.5"), "button-1.5"), "0");
  // The check box margins 6 and 3 grow to 9 and 5, and the gap 4 to 6. The mark keeps its own
  // pixel size, since compose() does not scale bitmaps.
  const std::string checkExpected = compose("check-1.5", check, kCheckBox, {"#f0f0f0", "face", "", "", "", "#202020"},
                                            m_mark, "Verify", true, false, 1.5);
  EXPECT_EQ(differingPixels(checkExpected, print(check, "check-1.5"), "check-1.5"), "0");
}

// Several controls painted into one DC each keep to their own area.
TEST_F(UISlickScreenshotTest, ControlsShareOneDC) {
  auto* first = place(new CSlickButton(m_panel, wxID_ANY, "One"), "button.ini");
  auto* second = place(new CSlickCheckBox(m_panel, wxID_ANY, "Two"), "checkbox.ini");
  second->SetSize(20, 70, 150, 40);
  const std::string one = compose("share-one", first, kButton, {"#336699", "face", "", "", "", "#ffffff"},
                                  wxNullBitmap, "One", true, false, 1.0);
  const std::string two = compose("share-two", second, kCheckBox, {"#f0f0f0", "", "", "", "", "#202020"},
                                  wxNullBitmap, "Two", true, false, 1.0);
  // Room for two controls of 150 x 40 with ten white rows between them, which neither may paint.
  wxBitmap target(150, 90, 24);
  {
    wxMemoryDC dc(target);
    dc.SetBackground(*wxWHITE_BRUSH);
    dc.Clear();
    first->handlePrintClient(dc);
    // Moves the second control down to row 50. A clipping area left behind by the first would cut
    // it off here.
    dc.SetDeviceOrigin(0, 50);
    second->handlePrintClient(dc);
  }
  const std::string shared = m_dir.file("shared.png");
  target.SaveFile(wxString::FromUTF8(shared), wxBITMAP_TYPE_PNG);
  const std::string expected = m_dir.file("shared-expected.png");
  // The expected picture is put together from the two single ones at the same offsets, on white
  // like the cleared DC.
  mustRunTool("convert -size 150x90 xc:white " + shellQuote(one) + " -geometry +0+0 -composite " + shellQuote(two) +
              " -geometry +0+50 -composite PNG24:" + shellQuote(expected));
  EXPECT_EQ(differingPixels(expected, shared, "shared"), "0");
}

}  // namespace
