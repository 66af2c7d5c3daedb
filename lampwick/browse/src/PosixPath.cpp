/*
 * Returns the last component of a slash-separated path: "/Docs/a.txt/" gives "a.txt", and "/"
 * gives an empty string.
 */
#include "lampwick/PosixPath.h"

namespace lampwickLib::Util {

std::string PosixPath::ExtractNameFromPath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace lampwickLib::Util
