/*
 * Copies the keys behind one prefix from a configuration into the fields of a state skin, pictures
 * first and line styles last. All text values pass through one buffer, so each is used before the
 * next key is read.
 */
#include "paneli/SlickStateSkin.h"

#include "paneli/ResourceManager.h"
#include "paneli/WXString.h"

namespace paneli {

void CSlickStateSkin::readDouble(wxConfigBase& config, const basq::String& key, double& value) {
  wxString text;
  if (!config.Read(toWX(key), &text)) return;
  value = basq::parseSimpleDouble(fromWX(text).trimRight().trimLeft());
}

void CSlickStateSkin::loadFromConfig(wxConfigBase& config, const basq::String& prefix) {
  basq::P<CResourceManager> manager = CResourceManager::get();
  wxString text;
  const auto read = [&](const char* name) { return config.Read(toWX(prefix + name), &text); };
  const std::pair<const char*, basq::P<IScalingImage>*> layers[] = {
      {"underlay", &m_underlay}, {"overlay", &m_overlay}, {"overlay2", &m_overlay2}};
  for (const auto& [name, field] : layers)
    if (read(name)) *field = manager->loadScalingImageByTitle(fromWX(text), -1.0);
  const std::pair<const char*, wxColour*> colours[] = {
      {"textColor", &m_textColor}, {"textHaloColor", &m_textHaloColor}, {"backColor", &m_backColor}};
  for (const auto& [name, field] : colours)
    if (read(name)) *field = wxColour(text);
  // The blend needs both colours; a top colour alone leaves the gradient as it was. The top colour
  // is built before the second read overwrites the buffer.
  if (read("backTopColor")) {
    const wxColour top(text);
    if (read("backBottomColor")) m_backGradient = new CLinearGradient(top, wxColour(text));
  }
  bool seeThrough = false;
  if (config.Read(toWX(prefix + "seeThrough"), &seeThrough)) m_seeThrough = seeThrough;
  readDouble(config, prefix + "imageOpacity", m_imageOpacity);
  // The keys run textStyle, textStyle2, textStyle3, and the first one absent ends the loop, so
  // textStyle2 without textStyle is not reached.
  for (int line = 1;; ++line) {
    const basq::String key = prefix + "textStyle" + (line == 1 ? basq::String() : basq::toString(line));
    if (!config.Read(toWX(key), &text)) break;
    m_textLineStyles.add(CTextStyle::fromCSSString(fromWX(text)));
  }
}

}  // namespace paneli
