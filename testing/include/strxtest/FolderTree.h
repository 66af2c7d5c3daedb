#pragma once
// What a folder holds, for comparing a restored tree with its source: every
// name below it, with each file's size and a hash of its bytes ("folder" for
// a folder). A missing folder holds nothing.

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "strxtest/RunTool.h"

namespace strxtest {

inline std::map<std::string, std::string> folderTree(const std::filesystem::path& folder) {
  std::map<std::string, std::string> items;
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return items;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    std::string kind = "folder";
    if (e.is_regular_file()) {
      const std::string bytes = readFile(e.path().string());
      kind = std::to_string(bytes.size()) + " bytes #" + std::to_string(std::hash<std::string>()(bytes));
    }
    items[e.path().lexically_relative(folder).string()] = kind;
  }
  return items;
}

}  // namespace strxtest
