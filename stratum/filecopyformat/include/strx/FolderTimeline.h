#pragma once
// The file timelines of one file-copy storage folder, built from its
// listing and its two meta files: files that exist as last backed up, and
// deleted files that still have old revisions.

#include <map>

#include "basq/Base.h"
#include "basq/Map.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "strx/FileCopyFolderMetaInfo.h"
#include "strx/FileCopyNameManager.h"
#include "strx/FileTimeline.h"
#include "strx/FolderItem.h"

namespace strx {

class CFolderTimeline : public basq::CBase {
 public:
  // Keys in UTF-16 code unit order. A key whose value became null through
  // setFileTimeline stays in its map.
  using TimelineMap = basq::TMap<basq::String, basq::P<CFileTimeline>>;

  enum MetaMatch : int {
    MetaMatchNone = 0,
    MetaMatchFull = 1,
    MetaMatchCurrentOnly = 2,
    MetaMatchMismatch = 3,
  };

  // Which meta information an existing file's timeline takes, from how
  // the folder's ("[[meta]]") and the in-progress one ("[[meta-new]]")
  // match it; a file the run finished trusts the in-progress one.
  struct CMetaUse {
    enum Source : int { none, folder, inProgress };
    enum Complaint : int { noComplaint, finishedTakesFolder, finishedTakesNone, folderMismatch };
    Source source = none;
    bool finished = false;
    Complaint complaint = noComplaint;
  };
  static CMetaUse decideMetaUse(bool finishedName, MetaMatch folder, MetaMatch inProgress);

  CFolderTimeline() = default;
  // Copies share the file timelines.
  CFolderTimeline(const CFolderTimeline&) = default;
  CFolderTimeline(CFolderTimeline&&) = default;
  CFolderTimeline& operator=(const CFolderTimeline&) = default;
  CFolderTimeline& operator=(CFolderTimeline&&) = default;
  ~CFolderTimeline() override = default;

  // inProgressMeta is null when the folder has no "[[meta-new]]";
  // finishedNames are the files the folder's backup already finished
  // (empty for browsing).
  void initFromFolderContents(const CFolderContents& contents, const CFileCopyFolderMetaInfo& meta,
                              const CFileCopyFolderMetaInfo* inProgressMeta, const CFileCopyNameManager& names,
                              const basq::TSet<basq::String>& finishedNames);
  // What initFromFolderContents looks up in the meta files of a folder of
  // these contents: its stored files' names and association IDs. `names`
  // outlives the result.
  static CFileCopyFolderMetaInfo::Lookups metaLookups(const CFolderContents& contents,
                                                      const CFileCopyNameManager& names);

  basq::P<CFileTimeline> getFileTimeline(const basq::String& name) const;
  // The folders of the listing kept under old-revision names because a
  // file took their place: by kept name, the stored name of the one that
  // stood under it at the time. It stood from the file revision of its
  // name superseded last before it (or always) until its own superseded
  // time; none at an invalid time (the newest state).
  std::map<basq::String, basq::String> keptFoldersAt(const CFolderContents& contents,
                                                     const CFileCopyNameManager& names, const basq::CTime& time) const;
  basq::P<CFileTimeline> getDeletedFileTimeline(const basq::String& oldRevAssocID) const;
  // Files under their name, deleted files (a deletion marker first) under
  // their association ID; the other map's entry becomes null.
  void setFileTimeline(const basq::P<CFileTimeline>& timeline);
  void deleteFileTimeline(const basq::String& name, const basq::String& oldRevAssocID);

  TimelineMap& getFileTimelineMap() { return m_fileTimelines; }
  const TimelineMap& getFileTimelineMap() const { return m_fileTimelines; }
  TimelineMap& getDeletedFileTimelineMap() { return m_deletedFileTimelines; }
  const TimelineMap& getDeletedFileTimelineMap() const { return m_deletedFileTimelines; }

  // Version 1 and both maps; entries whose value is null are left out.
  void store(basq::CDataOutStream& out) const;
  void load(basq::CDataInStream& in);

 protected:
  // Whether the stored newest revision bears the meta file's current time.
  static bool storedTimeAgrees(const CFileTimeline& timeline, const CFileCopyFolderMetaInfo& meta);
  static MetaMatch checkMetaMatches(const CFileTimeline& timeline, const CFileCopyFolderMetaInfo* meta,
                                    const CFileCopyNameManager& names);
  static void applyMetaInfo(CFileTimeline& timeline, const CFileCopyFolderMetaInfo* meta);
  static void loadMap(TimelineMap& map, basq::CDataInStream& in);
  static void storeMap(const TimelineMap& map, basq::CDataOutStream& out);

 private:
  // The phases of initFromFolderContents.
  static basq::TMap<basq::String, basq::P<CFileTimeline>> collectRevisions(const CFolderContents& contents,
                                                                           const CFileCopyNameManager& names);
  basq::TSet<basq::String> classifyTimelines(basq::TMap<basq::String, basq::P<CFileTimeline>>& byAssocID,
                                             const CFileCopyFolderMetaInfo* inProgressMeta,
                                             const CFileCopyNameManager& names);
  void applyFolderMeta(const CFileCopyFolderMetaInfo& meta, const CFileCopyFolderMetaInfo* inProgressMeta,
                       const CFileCopyNameManager& names, const basq::TSet<basq::String>& finishedNames,
                       const basq::TSet<basq::String>& recovered);

  TimelineMap m_fileTimelines;
  TimelineMap m_deletedFileTimelines;
};

}  // namespace strx
