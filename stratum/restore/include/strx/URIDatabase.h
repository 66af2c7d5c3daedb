#pragma once
// Destination URIs as 64-bit IDs: a URI is a chain of rows in the path
// table of a path database (its root, then one row per component), so that
// URIs below the same folders share rows. A root row is named by the native
// path of a "file" URI, else by "|" and the URI's display text; a root's
// query and fragment are not kept.

#include <cstdint>

#include "basq/Base.h"
#include "basq/FileSystem.h"
#include "basq/HashMap.h"
#include "basq/String.h"
#include "basq/URI.h"
#include "strx/PathDatabaseBase.h"

namespace strx {

class CURIDatabase : public basq::CBase {
 public:
  // In memory, for as long as the object lives.
  CURIDatabase();
  CURIDatabase(basq::IFileSystem* fileSystem /* borrowed */, const basq::CURI& dbURI, const basq::CURI& tempFolderURI);

  int64_t getURIID(const basq::CURI& uri);
  // Under parent -1 the name is the text of a root URI.
  int64_t getURIID(int64_t parentID, const basq::String& name);
  // The path database's error for an ID without a row.
  basq::CURI getURIFromID(int64_t id);

 private:
  int64_t findURIID(basq::CURI normalized);

  basq::P<CPathDatabaseBase> m_db;
  // In memory only nobody else writes the rows: the IDs of URIs asked for
  // lately, so that a folder below one asked for before costs one lookup.
  bool m_remember = false;
  basq::THashMap<basq::String, int64_t> m_remembered;
};

}  // namespace strx
