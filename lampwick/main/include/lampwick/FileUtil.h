#pragma once
// Files that other processes poll (the URL file): written whole or not at
// all, readable by their owner only. The elevated administrator helper
// writes a file its launcher made: the new file keeps the owner of the one
// it replaces (or of its folder), so the launcher can still read and delete
// it.

#include <string>

namespace Lampwick::Main {

class FileUtil {
 public:
  // False for a missing file and for one that vanishes while it is looked at.
  static bool FileExistsAndIsNotEmpty(const std::string& path);
  // The text (UTF-8, no byte-order mark, no line end added) into path +
  // ".tmp" (mode 0600), synced, then moved over path in one step (a new
  // path is never overwritten by someone else's file in between); path +
  // ".tmp" is gone afterwards. Throws std::system_error.
  static void WriteTextFileAtomic(const std::string& path, const std::string& text);
  // A plain overwrite, 0600 when it makes the file.
  static void WriteTextFile(const std::string& path, const std::string& text);
  // The whole file; throws std::system_error.
  static std::string ReadTextFile(const std::string& path);
};

}  // namespace Lampwick::Main
