#pragma once
// One skin per skin-file path text, so each file is read once per skin type
// and every control naming it shares the skin. Keys are the path's text as
// given (a relative and an absolute path are two entries). A file that is
// not found is cached too (load successful false); a file that fails to
// load is not, and the next request tries again. User-interface thread
// only.

#include "basq/Map.h"
#include "basq/SafeGlobalSlot.h"
#include "paneli/SlickSkin.h"

namespace paneli {

template <class Skin>
class TSlickSkinCache : public basq::CBase {
 public:
  basq::P<Skin> getOrLoadSkin(const basq::TPathImpl<basq::CWindowsPathTraits>& path) {
    const basq::String key = path.getString();
    if (const basq::P<Skin>* found = m_skins.find(key)) return *found;
    basq::P<Skin> skin(new Skin);
    skin->loadResource(path);
    m_skins.set(key, skin);
    return skin;
  }
  void clear() { m_skins.clear(); }
  void dispose() { m_skins.clear(); }
  size_t size() const { return m_skins.size(); }

 protected:
  // The process-wide instance of Derived in its own slot.
  template <class Derived>
  static basq::P<Derived> globalInstance() {
    static basq::CSafeGlobalSlot slot;
    auto* holder = slot.use<basq::P<Derived>>(
        [] { return static_cast<void*>(new basq::P<Derived>(new Derived)); },
        [](void* p) { delete static_cast<basq::P<Derived>*>(p); });
    return *holder;
  }

 private:
  basq::TMap<basq::String, basq::P<Skin>> m_skins;
};

#define PANELI_SKIN_CACHE(Name, Skin)                                  \
  class Name : public TSlickSkinCache<Skin> {                          \
   public:                                                             \
    static basq::P<Name> get() { return globalInstance<Name>(); }      \
    static void disposeGlobalInstance() { get()->dispose(); }          \
  }

PANELI_SKIN_CACHE(CSlickButtonSkinCache, CSlickButtonSkin);
PANELI_SKIN_CACHE(CSlickCheckBoxSkinCache, CSlickCheckBoxSkin);
PANELI_SKIN_CACHE(CSlickRadioButtonSkinCache, CSlickRadioButtonSkin);
PANELI_SKIN_CACHE(CSlickOverlaySkinCache, CSlickOverlaySkin);

#undef PANELI_SKIN_CACHE

}  // namespace paneli
