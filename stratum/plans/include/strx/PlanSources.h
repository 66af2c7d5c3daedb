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

// One file set per inclusion rule, in rule order: the rule's set less every
// exclusion rule's set and, for a plan storing into a local folder, less
// that folder, so that a storage never backs itself up.
basq::P<basq::ITEnum<basq::P<IFileSet>>> createFileSetIEnumFromPlan(const IBackupPlan* plan);
// The base folders of the plan's file sets and of the real objects behind
// its application virtual roots; sorted, each once.
basq::P<basq::ITEnum<basq::String>> getBaseFolderPathStringsFromBackupPlan(const IBackupPlan* plan);

// Replaces roots with the \\host\share roots a file plan reads; an image
// plan gives none.
void getWindowsNetRootsFromPlanSources(std::set<basq::String>& roots, const IBackupPlanBase* plan);
// Adds the \\host\share roots of every rule's file set.
void getWindowsNetRootsFromRules(std::set<basq::String>& roots, const IBackupRules* rules);

}  // namespace strx
