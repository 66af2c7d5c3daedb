#pragma once
// The behaviour every basq::IFileSystem owes its callers, as one suite of
// GoogleTest expectations: create, write, read (past the end too), exclusive
// create, rename over an entry, folders, listing, delete, and the problem
// numbers of the errors (a missing path is 1, an existing one 2, a full
// folder 3, a refused place 5).

#include "basq/FileSystem.h"

namespace strxtest {

// folder: an existing empty folder on fs that the suite may fill and leaves
// empty again. denied: a place fs refuses to create a file in (problem 5);
// empty to leave that check out.
void expectFileSystemContract(basq::IFileSystem& fs, const basq::CURI& folder, const basq::CURI& denied = basq::CURI());

}  // namespace strxtest
