#pragma once
// File sets prepared for walking a source tree once: one union per fixed
// base folder, unions whose trees overlap or touch merged, so that no
// folder is walked twice.

#include "basq/Enum.h"
#include "strx/FileSetOperations.h"

namespace strx {

// Each input set is cloned and refreshed; the input is left as it was. The
// result holds CFileSetUnionWithSingleFixedBaseFolder objects. CError for a
// set whose inclusion parts match anywhere; every CError leaves with the
// trace entry "optimizeFileSetsForIterationAndFixBaseFolders".
basq::P<basq::ITEnum<basq::P<IFileSet>>> optimizeFileSetsForIterationAndFixBaseFolders(
    basq::ITEnum<basq::P<IFileSet>>* fileSets);

}  // namespace strx
