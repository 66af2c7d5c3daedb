/*
 * Tests how skin files become button and check box skins and how the caches share them. The
 * fixture writes small skin files and pictures into a temporary folder that is also registered as
 * a resource folder, so pictures are found by title. Most checks go through load, which writes
 * skin.ini anew and returns a fresh skin; errorOf wraps it to compare error texts.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.h"
#include "paneli/SlickSkinCache.h"

namespace {

using namespace paneli;
using basq::CMargins;
using CPath = basq::TPathImpl<basq::CWindowsPathTraits>;

// Skin files in a resource folder of their own.
class UISkinTest : public paneli_test::UIFixture {
 protected:
  void SetUp() override {
    UIFixture::SetUp();
    // A skip in the base SetUp returns only from that function, so the rest of the set-up has to
    // be left out here.
    if (IsSkipped()) return;
    // The static initialiser registers the image handlers once per process; without them the PNG
    // pictures could be neither saved nor read.
    static const bool handlers = (wxInitAllImageHandlers(), true);
    (void)handlers;
    CResourceManager::get()->addResourceFolder(path(""));
  }
  // Skins are addressed by Windows-style paths, hence the drive in front, while write and picture
  // use the plain name from the temporary folder.
  CPath path(const std::string& name) { return CPath(basq::String("C:" + m_dir.file(name)), true); }
  void write(const std::string& name, const std::string& text) { paneli_test::writeFile(m_dir.file(name), text); }
  void picture(const std::string& name) { ASSERT_TRUE(wxImage(4, 4).SaveFile(m_dir.file(name), wxBITMAP_TYPE_PNG)); }
  template <class Skin = CSlickButtonSkin>
  basq::P<Skin> load(const std::string& text) {
    write("skin.ini", text);
    // A new skin for each call, so no value from an earlier file remains. Errors from loadResource
    // pass through to the caller, which errorOf relies on.
    basq::P<Skin> skin(new Skin);
    EXPECT_TRUE(skin->loadResource(path("skin.ini")));
    return skin;
  }
  std::string errorOf(const std::string& text) {
    try {
      load(text);
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getCode(), -1);
      EXPECT_TRUE(e.getDomain().isEmpty());
      return e.getMessage().toUTF8();
    }
    // Text that loads without an error gives this string, so a missing error shows up as a failed
    // comparison.
    return "no error";
  }
  paneli_test::TempDir m_dir;
};

TEST_F(UISkinTest, BorderValues) {
  const wxColour dark = wxSystemSettings::GetColour(wxSYS_COLOUR_3DDKSHADOW);
  // Each row gives a border value and the full result expected, including the defaults it leaves
  // alone. Widths are filled in the order written: "1px 2px" gives 1, 2, 0, 0, a single value
  // covers all four sides and a fifth is ignored. Declarations apply in order too, so border-style
  // none zeroes a width given before it but not one given after it.
  const struct {
    const char* border;
    int type;
    CMargins widths;
    wxPenStyle style;
    wxColour colour;
  } cases[] = {
      {"NONE;", CSlickButtonSkin::BorderNone, {1, 1, 1, 1}, wxPENSTYLE_SOLID, dark},
      {"flat", CSlickButtonSkin::BorderFlat, {1, 1, 1, 1}, wxPENSTYLE_SOLID, dark},
      {"border-width: 2px;", CSlickButtonSkin::BorderCSS, {2, 2, 2, 2}, wxPENSTYLE_SOLID, dark},
      {"border-width: 1px 2px;", CSlickButtonSkin::BorderCSS, {1, 2, 0, 0}, wxPENSTYLE_SOLID, dark},
      {"border-width: thin medium thick 7px;", CSlickButtonSkin::BorderCSS, {1, 3, 5, 7}, wxPENSTYLE_SOLID, dark},
      {"border-width: 1px 1px 1px 1px 1px;", CSlickButtonSkin::BorderCSS, {1, 1, 1, 1}, wxPENSTYLE_SOLID, dark},
      {"border-width: 3px; border-style: none;", CSlickButtonSkin::BorderCSS, {0, 0, 0, 0}, wxPENSTYLE_SOLID, dark},
      {"border-style: none; border-width: 3px;", CSlickButtonSkin::BorderCSS, {3, 3, 3, 3}, wxPENSTYLE_SOLID, dark},
      {"border-style: dashed; border-color: #FF0000;", CSlickButtonSkin::BorderCSS, {1, 1, 1, 1},
       wxPENSTYLE_SHORT_DASH, wxColour(255, 0, 0)},
      {"border-style: dotted; border-color: red;", CSlickButtonSkin::BorderCSS, {1, 1, 1, 1}, wxPENSTYLE_DOT, dark},
      {"border-width: 2em;", CSlickButtonSkin::BorderCSS, {0, 0, 0, 0}, wxPENSTYLE_SOLID, dark},
      {"border-width: 2;", CSlickButtonSkin::BorderCSS, {0, 0, 0, 0}, wxPENSTYLE_SOLID, dark},
  };
  for (const auto& c : cases) {
    auto skin = load(std::string("border=") + c.border + "\n");
    EXPECT_EQ(skin->getBorderType(), c.type) << c.border;
    EXPECT_EQ(skin->getBorderWidths(), c.widths) << c.border;
    EXPECT_EQ(skin->getBorderStyle(), c.style) << c.border;
    EXPECT_EQ(skin->getBorderColor(), c.colour) << c.border;
  }
  // A border counts as absent both when its type is none and when a CSS border ends with all
  // widths 0.
  EXPECT_FALSE(load("border=NONE;\n")->hasBorder());
  EXPECT_FALSE(load("border=border-width: 3px; border-style: none;\n")->hasBorder());
  EXPECT_TRUE(load("border=flat\n")->hasBorder());
}

TEST_F(UISkinTest, InvalidValuesNameKeyAndValue) {
  // The last row shows that the message quotes the value in lower case, whatever the file's
  // spelling. An empty value is an error as well, unlike an absent key.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"border=solid\n", "Invalid value for 'border': 'solid'."},
      {"border=\n", "Invalid value for 'border': ''."},
      {"imagePos=center\n", "Invalid value for 'imagePos': 'center'."},
      {"imagePos=\n", "Invalid value for 'imagePos': ''."},
      {"focusRect=dotted\n", "Invalid value for 'focusRect': 'dotted'."},
      {"focusRect=\n", "Invalid value for 'focusRect': ''."},
      {"border=SOLID\n", "Invalid value for 'border': 'solid'."},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.text), c.error) << c.text;
  // Malformed numbers raise the parser's own error type, without the wording that names the key.
  EXPECT_THROW(load("contentMargins=1,2\n"), basq::CParseError);
  EXPECT_THROW(load("contentHorzAlign=half\n"), basq::CParseError);
  // A failed load is not rolled back: the text colour read before the bad imagePos stays red,
  // while the skin reports that it did not load.
  basq::P<CSlickButtonSkin> skin(new CSlickButtonSkin);
  write("bad.ini", "all.textColor=#ff0000\nimagePos=middle\n");
  EXPECT_THROW(skin->loadResource(path("bad.ini")), basq::CError);
  EXPECT_FALSE(skin->getLoadSuccessful());
  EXPECT_EQ(skin->getStateSkin(CSlickButtonSkin::State(0)).getTextColor(), wxColour(255, 0, 0));
  // A missing file is reported by the result, not by an exception.
  EXPECT_FALSE(skin->loadResource(path("missing.ini")));
  try {
    // A button has the states 0 to 2, so 3 is the first invalid one.
    skin->getStateSkin(CSlickButtonSkin::State(3));
    ADD_FAILURE();
  } catch (const basq::CInvalidArgError& e) {
    EXPECT_EQ(e.getMessage(), "Invalid state value: 3");
  }
  EXPECT_THROW(CSlickButtonIntermediate::getStateName(CSlickButtonIntermediate::State(3)), basq::CInvalidArgError);
}

TEST_F(UISkinTest, SkinWideKeys) {
  // The defaults of a skin that has loaded nothing, for comparison with the values read below.
  basq::P<CSlickButtonSkin> fresh(new CSlickButtonSkin);
  EXPECT_EQ(fresh->getImagePos(), CSlickButtonSkin::ImagePosLeft);
  EXPECT_EQ(fresh->getContentMargins(), CMargins(3, 3, 3, 3));
  EXPECT_EQ(fresh->getImageTextSpace(), 4);
  EXPECT_TRUE(fresh->getDrawFocusRect());
  EXPECT_FALSE(fresh->getLoadSuccessful());
  auto skin = load(
      "imagePos=Top\ncontentHorzAlign= 0.25 \ncontentVertAlign=1\ncontentMargins=1,2,3,4\nclientMargins=5\n"
      "focusMargins=2,2,2,2\nimageTextSpace=7\nfocusRect=none\n");
  EXPECT_EQ(skin->getImagePos(), CSlickButtonSkin::ImagePosTop);
  EXPECT_EQ(skin->getContentHorzAlign(), 0.25);
  EXPECT_EQ(skin->getContentVertAlign(), 1.0);
  EXPECT_EQ(skin->getContentMargins(), CMargins(1, 2, 3, 4));
  // A single number stands for all four sides: clientMargins=5 becomes 5, 5, 5, 5.
  EXPECT_EQ(skin->getClientMargins(), CMargins(5, 5, 5, 5));
  EXPECT_EQ(skin->getFocusMargins(), CMargins(2, 2, 2, 2));
  EXPECT_EQ(skin->getImageTextSpace(), 7);
  EXPECT_FALSE(skin->getDrawFocusRect());
  EXPECT_TRUE(skin->getLoadSuccessful());
  EXPECT_TRUE(load("focusRect=SIMPLE\n")->getDrawFocusRect());
  // The focus rectangle stays on when the file has no focusRect key.
  EXPECT_TRUE(load("all.textColor=#00ff00\n")->getDrawFocusRect());
  // Only checks that these spellings load without an error.
  for (const char* pos : {"left", "RIGHT", "bottom"}) load(std::string("imagePos=") + pos + "\n");
}

TEST_F(UISkinTest, StateKeysOverrideAllAndStylesAccumulate) {
  picture("face.png");
  // Keys behind "all." reach every state and those behind a state's name then apply to that state
  // alone, so each expectation below tells which of the two won.
  auto skin = load<CSlickCheckBoxSkin>(
      "all.textColor=#ff0000\nall.textStyle=font-weight: bold\nall.underlay=face\n"
      "checkedHover.textColor=#0000ff\ncheckedHover.textStyle=font-style: italic\ncheckedHover.overlay=face\n"
      "uncheckedHover.underlay=nothing-here\nall.imageOpacity= 0.5 \nall.backTopColor=#000000\n"
      "uncheckedDisabled.backTopColor=#000000\nuncheckedDisabled.backBottomColor=#ffffff\n"
      "checkedNormal.textStyle2=font-size: 80%\ncheckedDisabled.seeThrough=1\ncheckedNormal.textHaloColor=#ffffff\n");
  using S = CSlickCheckBoxSkin::State;
  // The numbers index the check box states: 0 is uncheckedNormal and 3 is checkedHover.
  const auto& normal = skin->getStateSkin(S(0));
  const auto& hover = skin->getStateSkin(S(3));
  EXPECT_EQ(normal.getTextColor(), wxColour(255, 0, 0));
  EXPECT_EQ(hover.getTextColor(), wxColour(0, 0, 255));
  EXPECT_EQ(normal.getTextLineStyles().size(), 1u);
  // The bold style from "all." comes first and the italic one of checkedHover is added after it;
  // the colour, by contrast, was replaced.
  ASSERT_EQ(hover.getTextLineStyles().size(), 2u);
  EXPECT_TRUE(hover.getTextLineStyles()[0]->getBold());
  EXPECT_TRUE(hover.getTextLineStyles()[1]->getItalic());
  EXPECT_EQ(skin->getStateSkin(S(1)).getTextLineStyles().size(), 1u);  // line 2 without line 1
  EXPECT_TRUE(normal.getUnderlayImage());
  // State 2 inherited a picture from "all.", but its own title is not found, which clears the
  // layer.
  EXPECT_FALSE(skin->getStateSkin(S(2)).getUnderlayImage());
  EXPECT_FALSE(normal.getOverlayImage());
  EXPECT_TRUE(hover.getOverlayImage());
  EXPECT_EQ(normal.getImageOpacity(), 0.5);
  // Only backTopColor is set for this state, and a blend needs both ends; state 4 has both.
  EXPECT_FALSE(normal.getBackgroundGradient());
  EXPECT_TRUE(skin->getStateSkin(S(4)).getBackgroundGradient());
  EXPECT_FALSE(normal.getSeeThrough());
  EXPECT_TRUE(skin->getStateSkin(S(5)).getSeeThrough());
  // Without a key the halo colour stays invalid, which means that no halo is drawn.
  EXPECT_FALSE(normal.getTextHaloColor().IsOk());
  EXPECT_EQ(skin->getStateSkin(S(1)).getTextHaloColor(), wxColour(255, 255, 255));
  // A state skin no key touches.
  CSlickStateSkin plain;
  EXPECT_EQ(plain.getTextColor(), wxColour(0, 0, 0, 255));
  EXPECT_FALSE(plain.getBackgroundColor().IsOk());
  EXPECT_EQ(plain.getImageOpacity(), 1.0);
  EXPECT_TRUE(plain.getTextLineStyles().empty());
}

TEST_F(UISkinTest, CachesOneSkinPerPathText) {
  auto cache = CSlickButtonSkinCache::get();
  // Repeated calls hand out the same cache object.
  EXPECT_EQ(cache.get(), CSlickButtonSkinCache::get().get());
  write("a.ini", "all.textColor=#ff0000\n");
  auto a = cache->getOrLoadSkin(path("a.ini"));
  EXPECT_EQ(a.get(), cache->getOrLoadSkin(path("a.ini")).get());
  EXPECT_TRUE(a->getLoadSuccessful());
  // Missing files are cached; creating the file changes nothing until cleared.
  auto missing = cache->getOrLoadSkin(path("later.ini"));
  EXPECT_FALSE(missing->getLoadSuccessful());
  write("later.ini", "imageTextSpace=9\n");
  EXPECT_EQ(cache->getOrLoadSkin(path("later.ini")).get(), missing.get());
  // Invalid ones are not cached.
  write("bad.ini", "border=solid\n");
  // The size is taken before the failing request to show that the throw leaves no entry behind.
  const size_t before = cache->size();
  EXPECT_THROW(cache->getOrLoadSkin(path("bad.ini")), basq::CError);
  EXPECT_EQ(cache->size(), before);
  // Another spelling of the same file is another entry.
  auto other = cache->getOrLoadSkin(CPath(basq::String("a.ini")));
  // The bare name loads as well, but its key is "a.ini" and not the full path text, so it gets a
  // skin of its own.
  EXPECT_TRUE(other->getLoadSuccessful());
  EXPECT_NE(other.get(), a.get());
  CSlickButtonSkinCache::disposeGlobalInstance();
  // Disposing empties the cache but keeps the instance, so references held elsewhere go on
  // working.
  EXPECT_EQ(CSlickButtonSkinCache::get().get(), cache.get());
  EXPECT_EQ(cache->size(), 0u);
  // With the cached miss gone, the file created in the meantime is read at last.
  EXPECT_EQ(cache->getOrLoadSkin(path("later.ini"))->getImageTextSpace(), 9);
  // A skin handed out before the clearing keeps its values.
  EXPECT_EQ(a->getStateSkin(CSlickButtonSkin::State(0)).getTextColor(), wxColour(255, 0, 0));
  EXPECT_NE(CSlickCheckBoxSkinCache::get().get(), nullptr);
}

}  // namespace
