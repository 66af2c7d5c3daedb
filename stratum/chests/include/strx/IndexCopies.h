#pragma once
// Several objects named "index" in one storage folder. Google Drive keys
// objects by ID, so a rename onto "index" whose answer broke off can leave
// the old index beside the new one, and a path reaches whichever the
// folder's listing names first: a run on the older one hands out places
// that the newer one's files hold, and a restore gives the run before.
//
// The copies are told apart by the stored files: each copy's rows that the
// other lacks or names otherwise are read back from their places (run files
// first, then the newest places). A copy whose rows the stored files bear
// out, against one whose rows they contradict (files gone or rewritten
// since), is the storage's index; two copies with the same rows are one.
// Where each copy holds rows the files bear out, or a row that would tell
// could not be read, nothing tells which holds the newest state.
//
// Services that address by path hold one object per name: nothing is asked
// of them.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "basq/FileSystem.h"
#include "basq/String.h"
#include "basq/URI.h"

namespace strx {

struct CIndexCopies {
  // The objects named "index" (0 or 1 also where the service cannot tell).
  size_t count = 0;
  // The one the stored files vouch for; empty when there are fewer than two
  // or when nothing tells them apart.
  basq::String chosen;
  // Every other copy's ID.
  std::vector<basq::String> others;

  bool several() const { return count > 1; }
  bool undecided() const { return count > 1 && chosen.isEmpty(); }
};

// Reads every copy into tempFolder (a local folder) and compares them; the
// storage is not changed.
CIndexCopies inspectIndexCopies(basq::IFileSystem* fileSystem, const basq::CURI& storageFolder,
                                const basq::CURI& tempFolder);

enum class IndexCopiesUse {
  // A run: the copies the stored files do not vouch for are deleted;
  // undecided copies fail the open (indexCopiesUndecidedError).
  writing,
  // A reader: the chosen copy is the one this process reads; with
  // undecided copies the listing's first stays (an older point in time
  // reads as before) and the caller learns of them from the result.
  reading,
  // The index is about to be rebuilt from the stored files: every copy but
  // one goes (the chosen one, else any), and the rebuilt index replaces it.
  rebuilding,
};

// Nothing happens where the folder holds one index at most.
CIndexCopies settleIndexCopies(basq::IFileSystem* fileSystem, const basq::CURI& storageFolder,
                               const basq::CURI& tempFolder, IndexCopiesUse use);

// The choice itself, over what each copy holds.
struct CIndexRow {
  int64_t fileID = -1;
  int64_t storeTime = 0;  // microseconds
  int64_t size = -1;
  bool operator==(const CIndexRow& o) const {
    return fileID == o.fileID && storeTime == o.storeTime && size == o.size;
  }
};
struct CIndexCopyRows {
  bool readable = false;  // false: the copy does not read as an index
  std::map<basq::String, CIndexRow> rows;
  std::set<int64_t> filesToDelete;
};
// Whether the stored file at the row's place bears the row's name and
// store time; unread where the file could not be read (it tells nothing).
// gone: no file is there at all (a copy's stale row, or a file lost since);
// contradicted: another file is.
enum class RowEvidence { borneOut, contradicted, unread, gone };
using IndexRowCheck = std::function<RowEvidence(const basq::String& name, const CIndexRow& row)>;
// The position of the copy the stored files vouch for, or copies.size().
size_t chooseIndexCopy(const std::vector<CIndexCopyRows>& copies, const IndexRowCheck& check);

// "the storage folder ... holds N indexes ..." with the property
// "rebuildIndex" = "1".
basq::CError indexCopiesUndecidedError(const basq::CURI& storageFolder, size_t count);

}  // namespace strx
