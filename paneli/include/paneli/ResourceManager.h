#pragma once
// The process-wide finder and loader of user-interface resources (images,
// icons, animations, scaling images) below one or more resource folders.
//
// File names: the title is the name up to its first "." at index 1 or
// later, the extension the rest (dot included). A resolution variant of a
// file lies beside it with the same extension and the title followed by
// "@" and its factor, "_" standing for the decimal point (logo@1_5.png for
// logo.png at 1.5). A title may name a subfolder with "/". Factors are
// doubles where 1.0 is 96 pixels per inch; -1.0 as an argument stands for
// the screen's factor; any other factor must be finite and above 0
// (basq::CInvalidArgError).
//
// Loaded results, failed ones included, are cached per found file and
// factor until dispose; a result shares its data with its cache entry.
// Every member may be called from any thread.

#include <wx/animate.h>
#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/image.h>

#include <map>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Mutex.h"
#include "basq/Path.h"
#include "basq/String.h"
#include "paneli/ScalingImage.h"

namespace paneli {

class CResourceManager : public basq::CBase {
 public:
  using CPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  struct CachedImageKey {
    basq::String path;
    double factor = 1.0;
    bool operator<(const CachedImageKey& o) const {
      if (factor != o.factor) return factor < o.factor;
      return path < o.path;
    }
  };

  // The base folder is the override, else the "res" folder beside the
  // executable's folder or one level higher; without one the manager starts
  // with no folders.
  CResourceManager();

  static const basq::P<CResourceManager>& get();
  // Must come before the first get; later calls change nothing.
  static void setResourceBaseFolder(const CPath& folder);

  // The screen's pixels per inch over 96, measured once (1.0 without a
  // display).
  double getDefaultResolutionFactor() const { return m_defaultFactor; }
  // basq::CError "Resource base folder not found." when there is none.
  CPath getResourceBaseFolder();
  // Folders added later are searched first.
  void addResourceFolder(const CPath& folder);

  // The first existing file or folder of that path below the folders (an
  // absolute path as it is); empty when none.
  CPath findResource(const CPath& path);
  // The file of that title, preferring the extension, in the resolution
  // variant best for the factor; empty (and found factor -1.0) when none.
  CPath findResourceByTitle(const basq::String& title, const basq::String& preferredExtension, double factor,
                            double* foundFactor = nullptr);
  static CPath findBestResolutionVariantOfFile(const CPath& file, double factor, double* foundFactor = nullptr);

  // 1 when a fits the wanted factor better, -1 when b does, 0 when equal:
  // an exact match first, then one within -12.5 % .. +5 % (used as it is),
  // then the closest above (scaled down) before any below (scaled up).
  static int compareResolutionVariants(double a, double b, double wanted);
  static bool needToScaleImage(double imageFactor, double wantedFactor);

  wxImage loadImageByTitle(const basq::String& title, CPath* foundPath = nullptr, double factor = -1.0);
  wxBitmap loadBitmapByTitle(const basq::String& title, CPath* foundPath = nullptr, double factor = -1.0);
  // Prefers ".ico" files; never rescaled.
  wxIcon loadIconByTitle(const basq::String& title, int width, int height, CPath* foundPath = nullptr);
  // Never rescaled; a variant that would need it is used as it is.
  wxAnimation loadAnimationByTitle(const basq::String& title, CPath* foundPath = nullptr, double factor = -1.0);
  // Null when the title is not found (nothing is cached then).
  basq::P<IScalingImage> loadScalingImageByTitle(const basq::String& title, double factor = -1.0);
  wxImage loadAndScaleImage(const CPath& file, double factor = -1.0);

  // Empties the caches; the folders stay.
  void dispose();

 protected:
  static basq::String& getResourceBaseFolderOverrideRef();
  static void disposeResourceBaseFolderOverride() {}
  // The title without its "@factor" suffix; the factor 1.0 without one.
  // Throws for a factor that is no number or not finite and above 0.
  static basq::String extractResolutionFactorFromFileTitle(const basq::String& title, double& factor);
  static void disposeGlobalInstance();

 private:
  double resolveFactor(double factor) const;
  wxImage loadImageCached(const CPath& path, double foundFactor, double factor);

  mutable basq::CMutex m_mutex;  // the folders and the caches
  CPath m_baseFolder;
  basq::TArray<CPath> m_folders;
  double m_defaultFactor = 1.0;
  std::map<CachedImageKey, basq::P<IScalingImage>> m_scalingImages;
  std::map<CachedImageKey, wxAnimation> m_animations;
  std::map<CachedImageKey, wxBitmap> m_bitmaps;
  std::map<CachedImageKey, wxImage> m_images;
  std::map<basq::String, wxIcon> m_icons;
};

}  // namespace paneli
