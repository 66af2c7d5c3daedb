#pragma once
// File helpers of the builder over Windows paths (mapped to host files
// through the machine's drive map).

#include <cstdint>
#include <string>
#include <vector>

#include "basq/String.h"

namespace RescueMediaBuilderLibrary::files {

std::string hostOf(const basq::String& windowsPath);
bool isFile(const basq::String& path);
bool isFolder(const basq::String& path);
// -1 when missing.
int64_t sizeOf(const basq::String& path);
// False when it cannot be read.
bool readBytes(const basq::String& path, std::string& bytes);
bool writeBytes(const basq::String& path, const std::string& bytes);
// Copies over an existing target; false on failure (wxCopyFile's way).
bool copyFile(const basq::String& from, const basq::String& to);
// The sizes of every file below the folder.
int64_t folderTotalSize(const basq::String& folder);
// Every file below folder (hidden ones too) whose name ends with suffix,
// any case, as Windows paths below folder, in a stable order.
std::vector<basq::String> allFilesEndingWith(const basq::String& folder, const std::string& suffix);
// Creates the folder and its parents.
bool makeFolders(const basq::String& folder);
bool removeFile(const basq::String& path);

}  // namespace RescueMediaBuilderLibrary::files
