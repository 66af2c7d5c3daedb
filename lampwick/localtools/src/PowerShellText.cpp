#include "lampwick/PowerShellText.h"

namespace LampwickLib::Util {

std::string PowerShellLiteral(const std::string& text) {
  // U+2018 to U+201B in UTF-8: E2 80 98..9B.
  std::string out = "'";
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
    } else if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      out += text.substr(i, 3) + text.substr(i, 3);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out + "'";
}

}  // namespace LampwickLib::Util
