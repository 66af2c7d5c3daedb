#pragma once
// Paths inside a backed-up volume in their "/" form.

#include <string>
#include <string_view>

namespace lampwickLib::Util {

class PosixPath {
 public:
  // The last component: every "/" at both ends removed, then the text
  // behind the last "/" (the whole text when it has none): b for /a/b/.
  static std::string ExtractNameFromPath(std::string_view path);
};

}  // namespace lampwickLib::Util
