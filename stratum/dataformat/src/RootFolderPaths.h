#pragma once
// The root folder path list that the run records share: int32 count, then
// each path's string form.

#include "basq/Array.h"
#include "basq/Enum.h"
#include "basq/Stream.h"
#include "strx/BackupPath.h"

namespace strx::rootpaths {

void store(basq::CDataOutStream& out, const basq::TArray<CBackupPath>& paths);
// Replaces paths; with legacy set each string is of the older path form.
void load(basq::CDataInStream& in, basq::TArray<CBackupPath>& paths, bool legacy);
bool contains(const basq::TArray<CBackupPath>& paths, const CBackupPath& path);
void addAll(basq::TArray<CBackupPath>& paths, basq::ITEnum<CBackupPath>& more);
basq::P<basq::ITEnum<CBackupPath>> enumerate(const basq::TArray<CBackupPath>& paths);

}  // namespace strx::rootpaths
