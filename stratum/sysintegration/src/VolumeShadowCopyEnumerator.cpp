#include "strx/VolumeShadowCopyEnumerator.h"

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/Registry.h"
#include "basq/SystemPaths.h"
#include "basq/UniqueID.h"
#include "strx/AppConfig.h"

namespace strx {

using basq::CProps;
using basq::PC;
using basq::String;

basq::CExecCommand vssadminCommand(const std::vector<String>& args) {
  return basq::CExecCommand((basq::CSystemPaths::getWindowsSystemFolder() << String(u"vssadmin.exe")).toString(),
                            args);
}

PC<CVolumeShadowCopySet::CVolume> CVolumeShadowCopySet::findVolumeByShadowCopyID(const String& id) const {
  for (const auto& v : m_volumes)
    if (v->shadowCopyID.toLower() == id.toLower()) return v;
  return nullptr;
}

PC<CVolumeShadowCopySet::CVolume> CVolumeShadowCopySet::findVolumeByVolumeName(const String& name) const {
  for (const auto& v : m_volumes)
    if (v->volumeName.toLower() == name.toLower()) return v;
  return nullptr;
}

PC<CVolumeShadowCopySet> CVolumeShadowCopyEnumerator::findSetByID(const String& id) const {
  for (const auto& s : m_sets)
    if (s->getSetID().toLower() == id.toLower()) return s;
  return nullptr;
}

CVolumeShadowCopyEnumerator::CVolumeShadowCopyEnumerator(const String& output) {
  String out, err;
  try {
    if (!output.isEmpty()) {
      parse(output);
      return;
    }
    int code = basq::execSyncLaxReturnOutputInString(vssadminCommand({u"list", u"shadows"}), out, err);
    if (code == 1) return;
    if (code != 0)
      throw basq::CError(u"VSS: 'vssadmin list shadows' failed (exit code " + basq::toString(code), String(), -1,
                         CProps{{u"exitCode", basq::toString(code)}, {u"stdout", out}, {u"stderr", err}});
    parse(out);
  } catch (const basq::CError& e) {
    basq::logError(e, u"VSS: exception while executing or parsing output of 'vssadmin list shadows'. Letting "
                      u"through.\nOut: " + out + u"\n\nErr: " + err);
    throw;
  }
}

void CVolumeShadowCopyEnumerator::parse(const String& output) {
  String text = output.replaced(u"\r\n", u"\n") + u"\n";
  std::vector<String> lines = text.split(u'\n', false);
  basq::P<CVolumeShadowCopySet> set;
  basq::P<CVolumeShadowCopySet::CVolume> volume;
  bool previousEmpty = false, previousIndent3 = false;
  auto problem = [this](const String& message) {
    basq::logWarning(message);
    m_anyParsingProblems = true;
  };
  // The ID at the end of the line, from its last "{"; empty (and warned
  // about) when it is no GUID.
  auto idAtEnd = [&problem](const String& line, String& id) {
    id = line.substr(line.rfind(u'{'));
    basq::CUniqueID parsed;
    if (basq::CUniqueID::tryParse(id, parsed)) return true;
    problem(u"VSS: unexpected line format while parsing output of vssadmin list shadows. Expected shadow copy set "
            u"ID (GUID) at end of line. Line: " + line);
    return false;
  };
  for (const String& raw : lines) {
    int indent = 0;
    size_t at = 0;
    while (at < raw.length() && (raw[at] == u' ' || raw[at] == u'\t')) indent += raw[at++] == u' ' ? 1 : 3;
    const String line = raw.substr(at).trim();
    if (indent < 9 && volume) {
      if (!volume->volumeName.isEmpty() && !volume->shadowCopyID.isEmpty() && !volume->shadowCopyDevicePath.isEmpty())
        set->addVolume(*volume);
      else
        problem(u"VSS: unexpected end of shadow copy volume information. Ignoring volume.");
      volume = nullptr;
    }
    const bool hasID = line.endsWith(u"}") && line.find(u'{') != String::npos;
    if (indent == 0 && !line.isEmpty()) {
      if (previousEmpty) set = nullptr;
      if (!set && hasID) {
        String id;
        if (idAtEnd(line, id)) {
          set = new CVolumeShadowCopySet(id);
          m_sets.push_back(set);
        }
      }
    } else if (indent == 6) {
      if (set) {
        String id;
        if (hasID && idAtEnd(line, id)) {
          volume = new CVolumeShadowCopySet::CVolume();
          volume->shadowCopyID = id;
        }
      } else {
        problem(u"VSS: unexpected line with indent 6 while parsing output of vssadmin list shadows. Ignoring. Line: " +
                line);
      }
    } else if (indent == 9) {
      if (volume) {
        const String lower = line.toLower();
        size_t v = lower.rfind(u"\\\\?\\volume{");
        if (volume->volumeName.isEmpty() && v != String::npos && line.endsWith(u"}\\"))
          volume->volumeName = line.substr(v);
        size_t d = lower.find(u"\\\\?\\globalroot\\device\\");
        if (volume->shadowCopyDevicePath.isEmpty() && d != String::npos) volume->shadowCopyDevicePath = line.substr(d);
      } else if (!previousIndent3) {
        problem(u"VSS: unexpected line with indent 9 while parsing output of vssadmin list shadows. Ignoring. Line: " +
                line);
      }
    }
    previousEmpty = line.isEmpty();
    previousIndent3 = indent == 3;
  }
  if (m_anyParsingProblems) basq::logWarning(u"VSS: output of vssadmin list shadows:\n" + text);
}

void CVolumeShadowCopyManager::deleteShadowCopySet(const String& setID) {
  CVolumeShadowCopyEnumerator shadows{String()};
  PC<CVolumeShadowCopySet> set = shadows.findSetByID(setID);
  if (!set) return;
  for (auto v = set->beginVolumes(); v != set->endVolumes(); ++v) deleteSingleVolumeShadowCopy((*v)->shadowCopyID);
}

void CVolumeShadowCopyManager::deleteSingleVolumeShadowCopy(const String& shadowCopyID) {
  basq::CExecCommand command = vssadminCommand({u"delete", u"shadows", u"/Quiet", u"/Shadow=" + shadowCopyID});
  String out, err;
  int code = basq::execSyncLaxReturnOutputInString(command, out, err);
  CProps props{{u"exitCode", basq::toString(code)}, {u"stdout", out}, {u"stderr", err}, {u"shadowID", shadowCopyID}};
  const String text = u"vssadmin delete shadows /Quiet /Shadow=" + shadowCopyID;
  if (code != 0)
    throw basq::CError(u"VSS: '" + text + u"' failed (exit code " + basq::toString(code), String(), -1, props);
  if (!err.trim().isEmpty())
    throw basq::CError(u"VSS: '" + text + u"' printed error message (even through exitCode was 0)", String(), -1,
                       props);
}

namespace {

String setsKeyPath() {
  const basq::P<CAppConfig>& config = CAppConfig::get();
  return u"Software\\" + config->getVendorIDForPaths() + u"\\" + config->getIDForPaths() + u"\\vssSets";
}

}  // namespace

void recordShadowCopySetID(const String& setID) {
  try {
    basq::CRegistryKey key(basq::CRegistryKey::hiveLocalMachine, setsKeyPath(),
                           basq::CRegistryKey::kRead | basq::CRegistryKey::kWrite, true);
    key.setStringValue(setID.toLower(), basq::CTime::now().toString());
  } catch (const basq::CError& e) {
    basq::logError(e, u"VSS: Error recording the snapshot set ID. Ignoring.");
  }
}

basq::TArray<String> getRecordedShadowCopySetIDs() {
  basq::TArray<String> out;
  try {
    if (!basq::CRegistryKey::keyExists(basq::CRegistryKey::hiveLocalMachine, setsKeyPath())) return out;
    basq::CRegistryKey key(basq::CRegistryKey::hiveLocalMachine, setsKeyPath(), basq::CRegistryKey::kRead);
    for (const String& name : key.getValueNames()) out.add(name);
  } catch (const basq::CError& e) {
    basq::logError(e, u"VSS: Error reading the recorded snapshot set IDs. Ignoring.");
  }
  return out;
}

}  // namespace strx
