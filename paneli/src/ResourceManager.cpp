#include "paneli/ResourceManager.h"

#include <wx/app.h>
#include <wx/dcscreen.h>

#include <climits>
#include <cmath>

#include "basq/Error.h"
#include "basq/FileSystem.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/Process.h"
#include "basq/SafeGlobalSlot.h"
#include "paneli/CompositeScalingImage.h"
#include "paneli/ResourceBaseFolder.h"
#include "paneli/UIUtils.h"
#include "paneli/WXString.h"

namespace paneli {

namespace {

using CPath = CResourceManager::CPath;

struct CInstanceHolder {
  basq::P<CResourceManager> manager = new CResourceManager;
};

basq::TSafeGlobal<CInstanceHolder> g_instance;

// Title and extension: the name cut at its first "." from index 1 on.
struct CNameParts {
  basq::String title, extension;
};

CNameParts splitName(const basq::String& name) {
  size_t dot = name.size() > 1 ? name.find(u'.', 1) : basq::String::npos;
  if (dot == basq::String::npos) return {name, basq::String()};
  return {name.left(dot), name.substr(dot)};
}

wxString hostForm(const CPath& path) { return toWX(basq::String(basq::toHostPath(path))); }

// The scaled size, or false when a side would not fit an int.
bool scaledSize(const wxImage& image, double scale, int& width, int& height) {
  const double w = std::ceil(image.GetWidth() * scale), h = std::ceil(image.GetHeight() * scale);
  if (!(w >= 1 && w <= INT_MAX && h >= 1 && h <= INT_MAX)) return false;
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  return true;
}

// The scaling rule of every loader: used as it is when near enough.
wxImage scaledForFactor(wxImage image, double foundFactor, double factor, const CPath& path) {
  if (!image.IsOk() || !CResourceManager::needToScaleImage(foundFactor, factor)) return image;
  int width, height;
  if (!scaledSize(image, factor / foundFactor, width, height)) {
    basq::logError("Image cannot be scaled to its resolution factor: " + path.getString());
    return wxImage();
  }
  return scaleImageHighQuality(image, width, height);
}

bool isValidFactor(double f) { return std::isfinite(f) && f > 0; }

}  // namespace

// --- the instance

CResourceManager::CResourceManager() {
  if (wxTheApp && wxTheApp->IsGUI()) {
    wxScreenDC dc;
    const int ppi = dc.GetPPI().y;
    if (ppi > 0) m_defaultFactor = ppi / 96.0;
  }
  const basq::String override = getResourceBaseFolderOverrideRef();
  if (!override.isEmpty()) {
    m_baseFolder = CPath(override);
  } else {
    CPath d = basq::fromHostPath(basq::CProcess::getOwnExecutablePath().toUTF8()).getParent().getParent();
    CPath candidate = d << "res";
    if (!basq::folderExists(candidate)) {
      d = d.getParent();
      candidate = d << "res";
    }
    if (basq::folderExists(candidate)) m_baseFolder = candidate;
  }
  if (!m_baseFolder.isEmpty()) {
    m_baseFolder = m_baseFolder.toAbsolute();
    m_folders.add(m_baseFolder);
  }
}

const basq::P<CResourceManager>& CResourceManager::get() {
  return g_instance.get().manager;
}

basq::String& CResourceManager::getResourceBaseFolderOverrideRef() { return resourceBaseFolderOverride(); }

void CResourceManager::setResourceBaseFolder(const CPath& folder) { paneli::setResourceBaseFolder(folder); }

void CResourceManager::disposeGlobalInstance() { get()->dispose(); }

CPath CResourceManager::getResourceBaseFolder() {
  basq::CMutexLock lock(m_mutex);
  if (m_baseFolder.isEmpty()) throw basq::CError("Resource base folder not found.");
  return m_baseFolder;
}

void CResourceManager::addResourceFolder(const CPath& folder) {
  basq::CMutexLock lock(m_mutex);
  m_folders.add(folder);
}

double CResourceManager::resolveFactor(double factor) const {
  if (factor == -1.0) return m_defaultFactor;
  if (!isValidFactor(factor))
    throw basq::CInvalidArgError("CResourceManager::resolveFactor",
                                 "A resolution factor must be finite and above 0, or -1 for the screen's");
  return factor;
}

// --- finding

CPath CResourceManager::findResource(const CPath& path) {
  basq::CMutexLock lock(m_mutex);
  for (size_t i = m_folders.size(); i-- > 0;) {
    CPath candidate;
    if (path.isAbsolute() || path.isEmpty()) candidate = path;
    else if (m_folders[i].isEmpty()) candidate = basq::getCurrentWindowsFolder() << path;
    else candidate = m_folders[i] << path;
    if (basq::pathExists(candidate)) return candidate;
  }
  return CPath();
}

CPath CResourceManager::findResourceByTitle(const basq::String& title, const basq::String& preferredExtension,
                                            double factor, double* foundFactor) {
  factor = resolveFactor(factor);
  basq::String sub, wanted = title;
  const size_t slash = title.rfind(u'/');
  if (slash != basq::String::npos) {
    sub = title.left(slash);
    wanted = title.substr(slash + 1);
  }
  basq::CMutexLock lock(m_mutex);
  CPath result;
  basq::String resultExtension;
  for (size_t i = m_folders.size(); i-- > 0;) {
    const CPath folder = sub.isEmpty() ? m_folders[i] : m_folders[i] << sub;
    if (!basq::folderExists(folder)) continue;
    basq::CFileSystemIterator it(folder);
    while (it.next()) {
      const CNameParts parts = splitName(it.getName());
      if (parts.title != wanted) continue;
      if (result.isEmpty() || (parts.extension == preferredExtension && resultExtension != preferredExtension)) {
        result = it.getPath().toNormalized();
        resultExtension = parts.extension;
      }
    }
    if (!result.isEmpty() && resultExtension == preferredExtension) break;
  }
  double found = -1.0;
  if (!result.isEmpty()) result = findBestResolutionVariantOfFile(result, factor, &found);
  if (foundFactor) *foundFactor = found;
  return result;
}

CPath CResourceManager::findBestResolutionVariantOfFile(const CPath& file, double factor, double* foundFactor) {
  if (!isValidFactor(factor))
    throw basq::CInvalidArgError("CResourceManager::findBestResolutionVariantOfFile",
                                 "A resolution factor must be finite and above 0");
  const CPath folder = file.getParent();
  if (folder.isEmpty())
    throw basq::CError("Error: CResourceManager::getBestResolutionVariant called with relative path: " +
                       file.getString());
  const CNameParts own = splitName(file.getName());
  const basq::String variantPrefix = own.title + "@";
  CPath best;
  double bestFactor = -1.0;
  if (basq::folderExists(folder)) {
    basq::CFileSystemIterator it(folder);
    while (it.next()) {
      const CNameParts parts = splitName(it.getName());
      if (parts.extension != own.extension) continue;
      if (parts.title != own.title && !parts.title.startsWith(variantPrefix)) continue;
      double candidate = 1.0;
      try {
        extractResolutionFactorFromFileTitle(parts.title, candidate);
      } catch (const basq::CError& e) {
        basq::logError(e, "Invalid resolution factor suffix in file name. Ignoring file: " + it.getPath().getString());
        continue;
      }
      if (best.isEmpty() || compareResolutionVariants(candidate, bestFactor, factor) == 1) {
        best = it.getPath().toNormalized();
        bestFactor = candidate;
      }
    }
  }
  if (foundFactor) *foundFactor = bestFactor;
  return best;
}

basq::String CResourceManager::extractResolutionFactorFromFileTitle(const basq::String& title, double& factor) {
  const size_t at = title.rfind(u'@');
  if (at == basq::String::npos) {
    factor = 1.0;
    return title;
  }
  const double parsed = basq::parseSimpleDouble(title.substr(at + 1).replaced("_", "."));
  // A factor of 0 or below would divide by zero when scaling.
  if (!isValidFactor(parsed))
    throw basq::CError("Resolution factor must be above 0: " + title, "", -1, basq::CProps{{"title", title}});
  factor = parsed;
  return title.left(at);
}

bool CResourceManager::needToScaleImage(double imageFactor, double wantedFactor) {
  const double r = (imageFactor - wantedFactor) / wantedFactor;
  return r < -0.125 || r > 0.05;
}

int CResourceManager::compareResolutionVariants(double a, double b, double wanted) {
  if (a == b) return 0;
  if (a == wanted) return 1;
  if (b == wanted) return -1;
  const bool aFar = needToScaleImage(a, wanted), bFar = needToScaleImage(b, wanted);
  if (aFar != bFar) return aFar ? -1 : 1;
  const bool aAbove = a > wanted, bAbove = b > wanted;
  if (aAbove && bAbove) return a < b ? 1 : -1;
  if (!aAbove && !bAbove) return a > b ? 1 : -1;
  // One above, one below: shrinking beats enlarging, but of two that are
  // used unscaled the one below wins.
  const bool aWins = aFar ? aAbove : !aAbove;
  return aWins ? 1 : -1;
}

// --- loading

wxImage CResourceManager::loadImageCached(const CPath& path, double foundFactor, double factor) {
  basq::CMutexLock lock(m_mutex);
  const CachedImageKey key{path.getString(), factor};
  auto it = m_images.find(key);
  if (it != m_images.end()) return it->second;
  wxImage image;
  if (!path.isEmpty() && image.LoadFile(hostForm(path), wxBITMAP_TYPE_ANY, -1))
    image = scaledForFactor(image, foundFactor, factor, path);
  m_images[key] = image;
  return image;
}

wxImage CResourceManager::loadImageByTitle(const basq::String& title, CPath* foundPath, double factor) {
  factor = resolveFactor(factor);
  double found = -1.0;
  const CPath path = findResourceByTitle(title, basq::String(), factor, &found).toNormalized();
  wxImage image = loadImageCached(path, found, factor);
  if (foundPath) *foundPath = path;
  return image;
}

wxBitmap CResourceManager::loadBitmapByTitle(const basq::String& title, CPath* foundPath, double factor) {
  factor = resolveFactor(factor);
  CPath path;
  const wxImage image = loadImageByTitle(title, &path, factor);
  basq::CMutexLock lock(m_mutex);
  const CachedImageKey key{path.getString(), factor};
  auto it = m_bitmaps.find(key);
  wxBitmap bitmap;
  if (it != m_bitmaps.end()) {
    bitmap = it->second;
  } else {
    if (image.IsOk()) bitmap = wxBitmap(image, -1, 1.0);
    m_bitmaps[key] = bitmap;
  }
  if (foundPath) *foundPath = path;
  return bitmap;
}

wxIcon CResourceManager::loadIconByTitle(const basq::String& title, int width, int height, CPath* foundPath) {
  const CPath path = findResourceByTitle(title, ".ico", -1.0);
  const basq::String key = path.getString() + "-" + basq::toString(static_cast<int64_t>(width)) + "x" +
                           basq::toString(static_cast<int64_t>(height));
  basq::CMutexLock lock(m_mutex);
  auto it = m_icons.find(key);
  wxIcon icon;
  if (it != m_icons.end()) {
    icon = it->second;
  } else {
    if (!path.isEmpty()) icon.LoadFile(hostForm(path), wxBITMAP_TYPE_ICO, width, height);
    m_icons[key] = icon;
  }
  if (foundPath) *foundPath = path;
  return icon;
}

wxAnimation CResourceManager::loadAnimationByTitle(const basq::String& title, CPath* foundPath, double factor) {
  factor = resolveFactor(factor);
  double found = -1.0;
  const CPath path = findResourceByTitle(title, basq::String(), factor, &found).toNormalized();
  basq::CMutexLock lock(m_mutex);
  const CachedImageKey key{path.getString(), factor};
  auto it = m_animations.find(key);
  wxAnimation animation;
  if (it != m_animations.end()) {
    animation = it->second;
  } else {
    if (!path.isEmpty()) {
      animation.LoadFile(hostForm(path), wxANIMATION_TYPE_ANY);
      if (needToScaleImage(found, factor))
        basq::logWarning("Would need to scale animation '" + path.getName() + "' by factor " +
                         fromWX(wxString::Format("%f", factor / found)) +
                         ", but that is not supported. Using animation as is.");
    }
    m_animations[key] = animation;
  }
  if (foundPath) *foundPath = path;
  return animation;
}

basq::P<IScalingImage> CResourceManager::loadScalingImageByTitle(const basq::String& title, double factor) {
  factor = resolveFactor(factor);
  double found = -1.0;
  CPath path = findResourceByTitle(title, basq::String(), factor, &found);
  if (path.isEmpty()) return nullptr;
  path.normalize();
  basq::CMutexLock lock(m_mutex);
  const CachedImageKey key{path.getString(), factor};
  auto it = m_scalingImages.find(key);
  if (it != m_scalingImages.end()) return it->second;
  const double target = needToScaleImage(found, factor) ? factor : found;
  basq::P<IScalingImage> image = CCompositeScalingImage::load(path, found, target);
  m_scalingImages[key] = image;
  return image;
}

wxImage CResourceManager::loadAndScaleImage(const CPath& file, double factor) {
  factor = resolveFactor(factor);
  double found = -1.0;
  const CPath best = findBestResolutionVariantOfFile(file, factor, &found).toNormalized();
  return loadImageCached(best, found, factor);
}

void CResourceManager::dispose() {
  basq::CMutexLock lock(m_mutex);
  m_scalingImages.clear();
  m_animations.clear();
  m_bitmaps.clear();
  m_images.clear();
  m_icons.clear();
}

}  // namespace paneli
