#pragma once
// How a new VMDK disk is laid out in files: its size, whether the
// descriptor lies in the first extent file, and each extent file's name
// and grains, decided from the creation's figures and the main file's name
// alone. planVMDKExtents touches no file; CVMDKDisk::create writes what it
// plans.

#include <cstdint>
#include <vector>

#include "basq/String.h"
#include "basq/URI.h"

namespace diskform {

struct CVMDKExtentPlan {
  struct CExtent {
    basq::String name;  // in the main file's folder
    int64_t grains = 0;
  };
  int64_t sectors = 0;  // of the virtual disk
  // The descriptor is the first extent file's, else a file of its own (the
  // main file).
  bool embedded = false;
  const char* createType = "";
  int64_t descriptorSectors = 0;
  std::vector<CExtent> extents;
};

// fileSizeLimit -1: one unsplit file. Throws where the figures allow no
// disk (too large for one file, a limit too small for one grain).
CVMDKExtentPlan planVMDKExtents(const basq::CURI& mainFileURI, int64_t minSizeBytes, int64_t fileSizeLimit,
                                bool compressed);

}  // namespace diskform
