#pragma once
// Whose stored data an entry of a folder index reads. A run stores each
// stream under the name of the item it read it from: a data batch entry
// holds the name and the stream's ID, a data item's ID a digest of both.
// An entry reads data stored under its own name, or, as a hard link, under
// a name of its node (the link it names may itself be a link of it). An
// entry that a rewritten index renamed or swapped with another reads data
// stored under another name.

#include <vector>

#include "basq/String.h"
#include "strx/DataItemID.h"
#include "strx/FolderIndexFile.h"

namespace strx {

// The names under which the current entry's data may be stored; empty when
// any name of its node may be (a known hard link, and an unchanged entry
// with a node ID, which keeps the data a hard link copied in an earlier run).
std::vector<basq::String> namesThatMayOwnEntryData(const CFolderIndexReader& entry);

bool isOneOf(const basq::String& name, const std::vector<basq::String>& names);

// Whether the data item was made for the stream of one of the names; any
// item is when names is empty.
bool dataItemStoredForOneOf(const CDataItemID& id, const basq::String& streamID,
                            const std::vector<basq::String>& names);

}  // namespace strx
