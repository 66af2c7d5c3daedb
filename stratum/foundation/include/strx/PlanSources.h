#pragma once
// What a plan reads before a run: the base folders of its file sets, the
// volumes they lie on and the network shares they reach.

#include <set>

#include "basq/Enum.h"
#include "basq/Map.h"
#include "strx/PlanInterfaces.h"

namespace strx {

// Sorted, each once. CError "Empty fileset base folders are not supported."
// for an empty base folder.
basq::P<basq::ITEnum<basq::String>> getBaseFolderPathStringsFromFileSets(basq::ITEnum<basq::P<IFileSet>>* fileSets);
basq::P<basq::ITEnum<CBackupPath>> getBaseFolderPathsFromFileSets(basq::ITEnum<basq::P<IFileSet>>* fileSets);
void addEnumToSet(basq::TSet<basq::String>* set, basq::ITEnum<basq::String>* texts);

// The volume roots of the native paths, sorted, each once. Non-native
// paths and paths whose volume cannot be read are passed over with a
// warning; an empty path stops the call.
basq::P<basq::ITEnum<basq::String>> getAvailableVolumeRootsFromBackupPaths(basq::ITEnum<basq::String>* paths);
basq::P<basq::ITEnum<basq::String>> getAvailableVolumesFromFileSets(basq::ITEnum<basq::P<IFileSet>>* fileSets);

// Adds the \\host\share roots of the file set's native base folders.
void getWindowsNetRootsFromFileSet(std::set<basq::String>& roots, IFileSet* fileSet);

}  // namespace strx
