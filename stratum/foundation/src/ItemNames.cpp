/*
 * Gives the reason why an item name cannot serve as a single path component, or an empty string if
 * it can.
 */
#include "strx/ItemNames.h"

namespace strx {

basq::String whyItemNameCannotBeRestored(const basq::String& name) {
  if (name.isEmpty()) return u"the name is empty";
  if (name == u"." || name == u"..") return u"'.' and '..' name no entry of their own";
  // The first offending character decides the reason.
  for (char16_t c : name) {
    if (c < 0x20 || c == 0x7f) return u"the name holds a control character";
    if (c == u'/' || c == u'\\' || c == u':') return basq::String(u"the name holds '") + c + u"'";
  }
  return basq::String();
}

}  // namespace strx
