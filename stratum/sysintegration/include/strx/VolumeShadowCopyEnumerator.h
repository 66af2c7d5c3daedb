#pragma once
// The shadow copy sets on the machine as "vssadmin list shadows" prints
// them, and their deletion through "vssadmin delete shadows". Only the text
// of these commands is read. vssadmin runs from the Windows system folder by
// its full path, never through a shell.

#include <vector>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/List.h"
#include "basq/Process.h"
#include "basq/String.h"

namespace strx {

class CVolumeShadowCopySet : public basq::CBase {
 public:
  // One shadow copy of one volume, texts as printed.
  class CVolume : public basq::CBase {
   public:
    CVolume() = default;
    basq::String shadowCopyID;          // "{...}"
    basq::String volumeName;            // "\\?\Volume{...}\"
    basq::String shadowCopyDevicePath;  // "\\?\GLOBALROOT\Device\..."
    const basq::String& getShadowCopyID() const { return shadowCopyID; }
  };
  using VolumeList = basq::TList<basq::PC<CVolume>>;

  explicit CVolumeShadowCopySet(const basq::String& setID) : m_setID(setID) {}
  const basq::String& getSetID() const { return m_setID; }
  void addVolume(const CVolume& volume) { m_volumes.push_back(basq::PC<CVolume>(new CVolume(volume))); }
  VolumeList::const_iterator beginVolumes() const { return m_volumes.begin(); }
  VolumeList::const_iterator endVolumes() const { return m_volumes.end(); }
  // The first whose text is equal regardless of case; null when none.
  basq::PC<CVolume> findVolumeByShadowCopyID(const basq::String& id) const;
  basq::PC<CVolume> findVolumeByVolumeName(const basq::String& name) const;

 private:
  basq::String m_setID;
  VolumeList m_volumes;
};

class CVolumeShadowCopyEnumerator : public basq::CBase {
 public:
  using SetList = basq::TList<basq::PC<CVolumeShadowCopySet>>;
  // Parses output; empty output runs "vssadmin list shadows" (exit code 1
  // means no sets; other codes than 0 throw). Odd lines are warned about
  // and skipped, never fatal.
  explicit CVolumeShadowCopyEnumerator(const basq::String& output);
  SetList::const_iterator beginSets() const { return m_sets.begin(); }
  SetList::const_iterator endSets() const { return m_sets.end(); }
  basq::PC<CVolumeShadowCopySet> findSetByID(const basq::String& id) const;
  bool getAnyParsingProblems() const { return m_anyParsingProblems; }

 private:
  void parse(const basq::String& text);
  SetList m_sets;
  bool m_anyParsingProblems = false;
};

class CVolumeShadowCopyManager : public basq::CBase {
 public:
  CVolumeShadowCopyManager() = default;
  // Deletes every copy of the set; a set that is not listed is no error.
  void deleteShadowCopySet(const basq::String& setID);
  void deleteSingleVolumeShadowCopy(const basq::String& shadowCopyID);
};

// vssadmin of the Windows system folder with these arguments.
basq::CExecCommand vssadminCommand(const std::vector<basq::String>& args);

// The snapshot sets this product made (kept in its registry key), so that
// only their copies are ever deleted to make room.
void recordShadowCopySetID(const basq::String& setID);
basq::TArray<basq::String> getRecordedShadowCopySetIDs();

}  // namespace strx
