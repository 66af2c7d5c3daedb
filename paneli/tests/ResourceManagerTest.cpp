// Resource folders, resolution variants and the loaders, over image files
// that ImageMagick makes and measures.

#include <gtest/gtest.h>
#include <wx/log.h>

#include <filesystem>

#include "TestSupport.h"
#include "basq/Log.h"
#include "paneli/CompositeScalingImage.h"
#include "paneli/ResourceManager.h"
#include "strxtest/RunTool.h"

using basq::String;
using namespace paneli;
namespace fs = std::filesystem;

namespace {

class UIResources : public paneli_test::UIFixture {
 protected:
  void SetUp() override {
    UIFixture::SetUp();
    if (IsSkipped()) return;
    ::setenv("WINSIM_ROOT", m_root.path().c_str(), 1);  // no drive map: C: is /
    static const bool handlers = (wxInitAllImageHandlers(), true);  // a program registers the types it ships
    (void)handlers;
    manager = new CResourceManager;
  }
  void TearDown() override { ::unsetenv("WINSIM_ROOT"); }

  // A folder below the temp folder, as a Windows path.
  CResourceManager::CPath folder(const std::string& name) {
    fs::create_directories(m_dir.file(name));
    return CResourceManager::CPath(String("C:" + m_dir.file(name)), true);
  }
  std::string host(const std::string& name) const { return m_dir.file(name); }
  std::string windowsPath(const std::string& name) const {
    std::string p = "C:" + m_dir.file(name);
    for (char& c : p)
      if (c == '/') c = '\\';
    return p;
  }
  void empty(const std::string& name) { write(name, ""); }
  void write(const std::string& name, const std::string& text) {
    fs::create_directories(fs::path(m_dir.file(name)).parent_path());
    paneli_test::writeFile(m_dir.file(name), text);
  }
  // A picture of that size made by ImageMagick.
  void picture(const std::string& name, int w, int h) {
    fs::create_directories(fs::path(m_dir.file(name)).parent_path());
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    ASSERT_EQ(strxtest::runTool("convert -size " + size + " xc:red " + strxtest::shellQuote(m_dir.file(name))).exitCode,
              0);
  }
  // What ImageMagick measures in an image, after saving it as PNG.
  std::string measured(const wxImage& image) {
    const std::string file = m_dir.file("measured.png");
    if (!image.IsOk() || !image.SaveFile(file, wxBITMAP_TYPE_PNG)) return "invalid";
    auto r = strxtest::runTool("identify -format %wx%h " + strxtest::shellQuote(file));
    return r.exitCode == 0 ? r.out : "identify failed";
  }

  basq::P<CResourceManager> manager;

 private:
  paneli_test::TempDir m_dir, m_root;
};

}  // namespace

TEST_F(UIResources, VariantChoice) {
  const struct {
    std::vector<const char*> files;
    double wanted;
    const char* chosen;
    double factor;
  } cases[] = {
      {{"x.png", "x@2.png"}, 1.5, "x@2.png", 2.0},             // both far: the one above
      {{"x.png", "x@2.png"}, 1.1, "x.png", 1.0},               // 1.0 is near enough
      {{"x.png", "x@1_05.png"}, 1.04, "x.png", 1.0},           // both near: the one below
      {{"x.png", "x@2.png", "x@2_0.png"}, 2.0, "x@2.png", 2.0},  // equal: listed first stays
      {{"x.png", "x@2.png"}, 0.5, "x.png", 1.0},               // both above and far: the smaller
      {{"x.png", "x@big.png", "x@0.png", "x@-2.png"}, 2.0, "x.png", 1.0},
      {{"x.png", "x@2.ico", "y@2.png"}, 2.0, "x.png", 1.0},    // other extension, other title
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string dir = "case" + std::to_string(n++);
    folder(dir);
    for (const char* f : c.files) empty(dir + "/" + f);
    SCOPED_TRACE(dir);
    basq::P<basq::CLogCapture> log(new basq::CLogCapture);
    double found = 0;
    auto best = CResourceManager::findBestResolutionVariantOfFile(folder(dir) << "x.png", c.wanted, &found);
    EXPECT_EQ(best.getName(), String(c.chosen));
    EXPECT_EQ(found, c.factor);
    // Every variant whose factor is no number, or not above 0, is logged.
    size_t bad = 0, logged = 0;
    for (const char* f : c.files) bad += std::string(f).find("@big") != std::string::npos ||
                                        std::string(f).find("@0") != std::string::npos ||
                                        std::string(f).find("@-") != std::string::npos;
    for (const auto& r : log->records())
      logged += r.message.startsWith("Invalid resolution factor suffix in file name. Ignoring file: ");
    EXPECT_EQ(logged, bad);
  }
}

TEST_F(UIResources, LookupByTitleAcrossFolders) {
  // An earlier folder's file with the preferred extension beats a later
  // folder's other one; without a preference the later folder wins.
  empty("early/app.ico");
  empty("late/app.png");
  empty("late/icons/tool.ico");
  empty("late/icons/tool@2.ico");
  manager->addResourceFolder(folder("early"));
  manager->addResourceFolder(folder("late"));
  EXPECT_EQ(manager->findResourceByTitle("app", ".ico", 1.0), folder("early") << "app.ico");
  EXPECT_EQ(manager->findResourceByTitle("app", "", 1.0), folder("late") << "app.png");
  double found = 0;
  EXPECT_EQ(manager->findResourceByTitle("icons/tool", ".ico", 2.0, &found), folder("late") << "icons\\tool@2.ico");
  EXPECT_EQ(found, 2.0);
  // A lone variant is not found through its base title.
  empty("late/lone@2.png");
  EXPECT_TRUE(manager->findResourceByTitle("lone", "", 2.0, &found).isEmpty());
  EXPECT_EQ(found, -1.0);
  EXPECT_EQ(manager->findResource("icons\\tool.ico"), folder("late") << "icons\\tool.ico");
  EXPECT_TRUE(manager->findResource("missing.png").isEmpty());
}

TEST_F(UIResources, FactorsMustBeFiniteAndAboveZero) {
  manager->addResourceFolder(folder("res"));
  for (double bad : {0.0, -2.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_THROW(manager->findResourceByTitle("x", "", bad), basq::CInvalidArgError) << bad;
    EXPECT_THROW(manager->loadImageByTitle("x", nullptr, bad), basq::CInvalidArgError) << bad;
  }
  // -1.0 is the screen's factor.
  EXPECT_NO_THROW(manager->findResourceByTitle("x", "", -1.0));
  EXPECT_GT(manager->getDefaultResolutionFactor(), 0);
  EXPECT_THROW(manager->getResourceBaseFolder(), basq::CError);
}

TEST_F(UIResources, ImagesScaleByTheVariantFactorAndHitsShareData) {
  picture("res/logo.png", 32, 32);
  picture("res/big.png", 16, 16);
  picture("res/big@2.png", 64, 64);
  manager->addResourceFolder(folder("res"));

  CResourceManager::CPath path;
  EXPECT_EQ(measured(manager->loadImageByTitle("logo", &path, 2.0)), "64x64");
  EXPECT_EQ(path, folder("res") << "logo.png");
  EXPECT_EQ(measured(manager->loadImageByTitle("logo", nullptr, 1.04)), "32x32");
  EXPECT_EQ(measured(manager->loadImageByTitle("big", &path, 1.5)), "48x48");
  EXPECT_EQ(path, folder("res") << "big@2.png");

  const wxImage first = manager->loadImageByTitle("logo", nullptr, 2.0);
  EXPECT_TRUE(first.IsSameAs(manager->loadImageByTitle("logo", nullptr, 2.0)));
  EXPECT_TRUE(first.IsSameAs(manager->loadAndScaleImage(folder("res") << "logo.png", 2.0)));
  const wxBitmap bitmap = manager->loadBitmapByTitle("logo", nullptr, 2.0);
  ASSERT_TRUE(bitmap.IsOk());
  EXPECT_EQ(bitmap.GetWidth(), 64);
  EXPECT_TRUE(bitmap.IsSameAs(manager->loadBitmapByTitle("logo", nullptr, 2.0)));

  // Not found: invalid, and shared by every missing title.
  EXPECT_FALSE(manager->loadImageByTitle("nothing", &path, 1.0).IsOk());
  EXPECT_TRUE(path.isEmpty());
  // After dispose the next load decodes again.
  manager->dispose();
  EXPECT_FALSE(first.IsSameAs(manager->loadImageByTitle("logo", nullptr, 2.0)));
  EXPECT_EQ(measured(first), "64x64");  // what callers hold stays valid
}

TEST_F(UIResources, IconsAnimationsAndScalingImages) {
  picture("res/app.ico", 16, 16);
  picture("res/app@2.ico", 32, 32);
  picture("res/app.png", 16, 16);
  picture("res/tool.png", 16, 16);
  picture("res/spin.gif", 20, 20);
  picture("res/spin@2.gif", 40, 40);
  picture("res/frame.png", 30, 20);
  manager->addResourceFolder(folder("res"));

  // Icons prefer ".ico", in the variant of the screen's factor.
  CResourceManager::CPath path;
  const wxIcon small = manager->loadIconByTitle("app", 16, 16, &path);
  EXPECT_EQ(path, manager->findResourceByTitle("app", ".ico", -1.0));
  EXPECT_TRUE(small.IsOk());
  EXPECT_TRUE(small.IsSameAs(manager->loadIconByTitle("app", 16, 16)));
  EXPECT_FALSE(small.IsSameAs(manager->loadIconByTitle("app", 32, 32)));  // one entry per size
  // Only a PNG: it is handed to the icon loader all the same, and cached.
  {
    wxLogNull quiet;
    const wxIcon fromPNG = manager->loadIconByTitle("tool", 16, 16, &path);
    EXPECT_EQ(path.getName(), String("tool.png"));
    EXPECT_TRUE(fromPNG.IsSameAs(manager->loadIconByTitle("tool", 16, 16)));
  }

  // Animations are never rescaled; a far variant is used as it is.
  basq::P<basq::CLogCapture> log(new basq::CLogCapture);
  wxAnimation exact = manager->loadAnimationByTitle("spin", &path, 1.0);
  EXPECT_EQ(path.getName(), String("spin.gif"));
  EXPECT_EQ(exact.GetSize(), wxSize(20, 20));
  EXPECT_FALSE(log->contains("Would need to scale animation"));
  wxAnimation variant = manager->loadAnimationByTitle("spin", &path, 1.5);
  EXPECT_EQ(path.getName(), String("spin@2.gif"));
  EXPECT_EQ(variant.GetSize(), wxSize(40, 40));
  EXPECT_TRUE(log->contains("Would need to scale animation 'spin@2.gif' by factor 0.750000, but that is not "
                            "supported. Using animation as is.",
                            basq::LogWarning));

  // Scaling images: rescaled only when far from the factor; cached.
  auto scaled = basq::dynamicCast<CCompositeScalingImage>(manager->loadScalingImageByTitle("frame", 2.0));
  ASSERT_TRUE(scaled);
  EXPECT_EQ(measured(scaled->getSourceImage()), "60x40");
  EXPECT_EQ(scaled.get(), manager->loadScalingImageByTitle("frame", 2.0).get());
  auto near = basq::dynamicCast<CCompositeScalingImage>(manager->loadScalingImageByTitle("frame", 1.04));
  ASSERT_TRUE(near);
  EXPECT_EQ(measured(near->getSourceImage()), "30x20");
  EXPECT_EQ(near->getScaleFocus(), CCompositeScalingImage::FocusCenter);
  EXPECT_EQ(manager->loadScalingImageByTitle("missing", 1.0).get(), nullptr);

  // The parameters file beside it; its words are case-sensitive.
  write("res/frame_params.ini", "scaleFocus=margins\n");
  auto margins = CCompositeScalingImage::load(folder("res") << "frame.png", 1.0, 1.0);
  EXPECT_EQ(margins->getScaleFocus(), CCompositeScalingImage::FocusMargins);
  write("res/frame_params.ini", "scaleFocus=Margins\n");
  picture("res/frame@2.png", 60, 40);  // a variant reads the same file
  auto expectError = [&](const char* name, const std::string& start) {
    try {
      CCompositeScalingImage::load(folder("res") << name, 2.0, 1.0);
      ADD_FAILURE() << name << ": no error";
    } catch (const basq::CError& e) {
      EXPECT_TRUE(e.getMessage().startsWith(String(start))) << e.getMessage().toUTF8();
    }
  };
  expectError("frame@2.png", "Invalid value for scaleFocus in '" + windowsPath("res/frame_params.ini") + "'.");
  wxLogNull quiet;
  expectError("nothing.png", "Error loading composite scaling image: " + windowsPath("res/nothing.png"));
}

TEST_F(UIResources, CorruptFilesGiveInvalidResults) {
  wxLogNull quiet;  // wxWidgets reports the bad file itself
  write("res/broken.png", "not an image");
  manager->addResourceFolder(folder("res"));
  EXPECT_FALSE(manager->loadImageByTitle("broken", nullptr, 1.0).IsOk());
  EXPECT_FALSE(manager->loadAndScaleImage(folder("res") << "broken.png", 2.0).IsOk());
  EXPECT_FALSE(manager->loadBitmapByTitle("broken", nullptr, 1.0).IsOk());
  EXPECT_THROW(manager->loadScalingImageByTitle("broken", 1.0), basq::CError);
}
