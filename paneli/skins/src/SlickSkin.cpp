/*
 * Helpers for loading skins that depend on no skin type: one reads a CSS border width, the other
 * raises the error for a bad value.
 */
#include "paneli/SlickSkin.h"

namespace paneli::skin_detail {

int parseCssBorderWidth(const basq::String& text) {
  if (text.equalsNoCase("thin")) return 1;
  if (text.equalsNoCase("medium")) return 3;
  if (text.equalsNoCase("thick")) return 5;
  basq::String v = text.toLower().trim();
  // Without the px unit the width is 0: "7PX" gives 7, "2em" and "2" give 0.
  if (!v.endsWith("px")) return 0;
  v.replace("px", "");
  try {
    return static_cast<int>(basq::parseInt64(v, false));
  } catch (const basq::CParseError&) {
    return 0;
  }
}

void throwInvalidValue(const char* key, const basq::String& value) {
  throw basq::CError(basq::String("Invalid value for '") + key + "': '" + value + "'.");
}

}  // namespace paneli::skin_detail
