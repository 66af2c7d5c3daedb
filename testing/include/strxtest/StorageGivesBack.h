#pragma once
// A storage judged by the programs themselves: `strx_storage verify` finds
// nothing wrong and `strx_restore` gives the source back file for file.

#include <filesystem>
#include <string>

#include "strxtest/FolderTree.h"
#include "strxtest/RunTool.h"

namespace strxtest {

// The programs in tools (a folder of the test's build) are run off any test
// machine's drives, whose letters do not map that folder, with the password
// "pw". The restored copy of source is the folder of into that holds a
// folder named marker. "" when all holds, else what did not.
inline std::string storageGivesBack(const std::filesystem::path& tools, const std::string& storage,
                                    const std::string& into, const std::filesystem::path& source,
                                    const std::string& marker) {
  namespace fs = std::filesystem;
  const auto tool = [&](const std::string& name, const std::string& args) {
    return runTool("env -u WINSIM_ROOT STRX_PASSWORD=pw " + shellQuote((tools / name).string()) + " " + args +
                   " 2>&1");
  };
  const ToolResult verified = tool("strx_storage", "verify " + shellQuote(storage));
  if (verified.exitCode != 0) return "verify exited " + std::to_string(verified.exitCode) + ": " + verified.out;
  const ToolResult restored = tool("strx_restore", shellQuote(storage) + " " + shellQuote(into));
  if (restored.exitCode != 0) return "the restore exited " + std::to_string(restored.exitCode) + ": " + restored.out;
  fs::path root;
  for (const auto& e : fs::recursive_directory_iterator(into))
    if (e.is_directory() && e.path().filename() == marker) root = e.path().parent_path();
  if (root.empty()) return "no folder '" + marker + "' in the restore: " + restored.out;
  if (folderTree(root) != folderTree(source)) return "the restored tree differs from the source: " + restored.out;
  return "";
}

}  // namespace strxtest
