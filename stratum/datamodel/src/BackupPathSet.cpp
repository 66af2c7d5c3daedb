#include "strx/BackupPathSet.h"

#include "basq/DeviceManager.h"
#include "basq/Error.h"
#include "basq/Volume.h"

namespace strx {

namespace {

const basq::String kSelectorPrefix = u"|:s|";
const basq::String kWinDrives = u"windrives";
const basq::String kLocalFixed = u"localfixedmediumvolumes";
const basq::String kNone = u"none";

CBackupPath toBackupPath(const CNativePath& root, const CNativePath& relative) {
  // Mount points may carry a trailing separator that their text form keeps.
  CNativePath joined(relative.isEmpty() ? root.toString() : (root << relative).toString(), true);
  return CBackupPath(IBackupPathType::get(IBackupPathType::windowsPath)->getBackupPath(joined.toAbsolute().toString()));
}

bool cutOff(const CBackupPath& path, const CBackupPath& root, CUniversalPath* relative) {
  if (relative) *relative = CUniversalPath(path).cloneCutOffAncestor(root);
  return true;
}

bool isDriveLetterPath(const basq::String& s) {
  return s.length() >= 3 && ((s[0] >= u'A' && s[0] <= u'Z') || (s[0] >= u'a' && s[0] <= u'z')) && s[1] == u':' &&
         s[2] == u'\\';
}

bool qualifies(const basq::COnDemandVolumeInfo& v) { return v.getProbablyLocal() && v.getProbablyFixedMedium(); }

}  // namespace

class CBackupPathSet::CSinglePathSelector : public basq::CBase, public virtual IBackupPathSelector {
 public:
  explicit CSinglePathSelector(const CBackupPath& path) : m_path(path) {}
  void refresh() override {}
  bool selectsPath(const CBackupPath& path, bool alsoBelow, CUniversalPath* relative) override {
    if (m_path.isEmpty()) return cutOff(path, m_path, relative);
    const bool match = alsoBelow ? m_path.isAncestorOf(path) : path.getPath() == m_path.getPath();
    return match && cutOff(path, m_path, relative);
  }

 private:
  CBackupPath m_path;
};

class CBackupPathSet::CWinDrivesSelector : public basq::CBase, public virtual IBackupPathSelector {
 public:
  explicit CWinDrivesSelector(const CNativePath& relative) : m_relative(relative) {}
  void refresh() override {}
  bool selectsPath(const CBackupPath& path, bool alsoBelow, CUniversalPath* relative) override {
    const basq::String& s = path.getPath();
    if (!isDriveLetterPath(s)) return false;
    const CBackupPath root = toBackupPath(CNativePath(s.left(3)), m_relative);
    const bool match = alsoBelow ? root.isAncestorOf(path) : root.getPath() == s;
    return match && cutOff(path, root, relative);
  }

 private:
  CNativePath m_relative;
};

class CBackupPathSet::CLocalFixedMediumVolumesSelector : public basq::CBase, public virtual IBackupPathSelector {
 public:
  class CRule : public basq::CBase {
   public:
    explicit CRule(const CBackupPath& base) : m_base(base) {}
    CBackupPath m_base;
    basq::TArray<CBackupPath> m_excludedMountPaths;
  };

  explicit CLocalFixedMediumVolumesSelector(const CNativePath& relative) : m_relative(relative) { refresh(); }

  void refresh() override {
    basq::TArray<basq::P<basq::COnDemandVolumeInfo>> volumes;
    basq::CDeviceManager::get()->getMountedVolumeInfos(volumes);
    m_rules.clear();
    for (size_t i = 0; i < volumes.getCount(); ++i) {
      if (!qualifies(*volumes[i])) continue;
      for (const CNativePath& mount : volumes[i]->getMountPoints())
        m_rules.add(basq::P<CRule>(new CRule(toBackupPath(mount, m_relative))));
    }
    for (size_t i = 0; i < volumes.getCount(); ++i) {
      if (qualifies(*volumes[i])) continue;
      for (const CNativePath& mount : volumes[i]->getMountPoints()) {
        const CBackupPath mountPath = toBackupPath(mount, CNativePath());
        for (size_t r = 0; r < m_rules.getCount(); ++r)
          if (m_rules[r]->m_base.isAncestorOf(mountPath)) m_rules[r]->m_excludedMountPaths.add(mountPath);
      }
    }
  }

  bool selectsPath(const CBackupPath& path, bool alsoBelow, CUniversalPath* relative) override {
    for (size_t r = 0; r < m_rules.getCount(); ++r) {
      const CRule& rule = *m_rules[r];
      bool match;
      if (alsoBelow) {
        match = rule.m_base.isAncestorOf(path);
        for (size_t e = 0; match && e < rule.m_excludedMountPaths.getCount(); ++e)
          if (rule.m_excludedMountPaths[e].isAncestorOf(path)) match = false;
      } else {
        match = rule.m_base.getPath() == path.getPath();
      }
      if (match) return cutOff(path, rule.m_base, relative);
    }
    return false;
  }

 private:
  CNativePath m_relative;
  basq::TArray<basq::P<CRule>> m_rules;
};

class CBackupPathSet::CNoneSelector : public basq::CBase, public virtual IBackupPathSelector {
 public:
  void refresh() override {}
  bool selectsPath(const CBackupPath&, bool, CUniversalPath*) override { return false; }
};

void CBackupPathSet::init(const basq::String& selection) {
  basq::String s = selection;
  if (s.startsWith(u"?:\\")) {
    basq::String rest = s.mid(3);
    for (auto& c : rest.u16())
      if (c == u'\\') c = u'/';
    s = basq::String(u"|:s|/|windrives|") + (rest.isEmpty() ? basq::String() : "/" + rest);
  }
  m_selection = s;
  m_singlePath = !s.startsWith(kSelectorPrefix);
  m_selectorName = basq::String();
  m_relativePath = CNativePath();
  if (m_singlePath) return;

  const basq::CBadPathError bad("Invalid backup path set selection string", s);
  if (s.length() < 6 || s[4] != u'/' || s[5] != u'|') throw bad;
  const size_t close = s.find(u'|', 6);
  if (close == basq::String::npos) throw bad;
  const basq::String name = s.mid(6, close - 6);
  const basq::String rest = s.mid(close + 1);
  if (!rest.isEmpty() && rest[0] != u'/') throw bad;
  if (name != kWinDrives && name != kLocalFixed && name != kNone) throw bad;
  basq::String relative = rest.isEmpty() ? basq::String() : rest.mid(1);
  for (auto& c : relative.u16())
    if (c == u'/') c = u'\\';
  CNativePath rel(relative, true);
  // Below every root: a relative part may not name a root of its own or climb.
  if (rel.isAbsolute() || rel.getRootLength() > 0 || rel.toString().startsWith(u"..")) throw bad;
  m_selectorName = name;
  m_relativePath = rel;
}

void CBackupPathSet::getIterationRootFolders(basq::TArray<CBackupPath>& roots) const {
  roots.clear();
  if (m_singlePath) {
    CBackupPath path(m_selection);
    if (!path.isEmpty()) roots.add(path);
    return;
  }
  if (m_selectorName == kWinDrives) {
    basq::TArray<CNativePath> drives;
    basq::CDeviceManager::get()->getWindowsDriveRoots(drives);
    for (const CNativePath& root : drives) roots.add(toBackupPath(root, m_relativePath));
  } else if (m_selectorName == kLocalFixed) {
    basq::TArray<basq::P<basq::COnDemandVolumeInfo>> volumes;
    basq::CDeviceManager::get()->getMountedVolumeInfos(volumes);
    for (size_t i = 0; i < volumes.getCount(); ++i) {
      if (!qualifies(*volumes[i])) continue;
      CNativePath preferred = getPreferredMountPoint(volumes[i]->getMountPoints());
      if (!preferred.isEmpty()) roots.add(toBackupPath(preferred, m_relativePath));
    }
  } else if (m_selectorName != kNone) {
    throw basq::CBadPathError("Invalid backup path set selection string", m_selection);
  }
}

basq::P<basq::ITEnum<CBackupPath>> CBackupPathSet::createIterationRootFolderEnum() const {
  basq::TArray<CBackupPath> roots;
  getIterationRootFolders(roots);
  return basq::P<basq::ITEnum<CBackupPath>>(new basq::TEnum<CBackupPath>(roots.begin(), roots.end()));
}

basq::P<IBackupPathSelector> CBackupPathSet::createSelector() const {
  if (m_singlePath) return basq::P<IBackupPathSelector>(new CSinglePathSelector(CBackupPath(m_selection)));
  if (m_selectorName == kWinDrives) return basq::P<IBackupPathSelector>(new CWinDrivesSelector(m_relativePath));
  if (m_selectorName == kLocalFixed)
    return basq::P<IBackupPathSelector>(new CLocalFixedMediumVolumesSelector(m_relativePath));
  if (m_selectorName == kNone) return basq::P<IBackupPathSelector>(new CNoneSelector());
  throw basq::CBadPathError("Invalid backup path set selection string", m_selection);
}

CNativePath CBackupPathSet::getPreferredMountPoint(const basq::TArray<CNativePath>& mountPoints) {
  CNativePath choice;
  for (const CNativePath& mount : mountPoints) {
    CNativePath absolute = mount.toAbsolute();
    const basq::String& s = absolute.toString();
    if (isDriveLetterPath(s) && (choice.isEmpty() || choice.toString().length() > s.length())) choice = absolute;
  }
  return choice;
}

}  // namespace strx
