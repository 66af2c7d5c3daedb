/*
 * Picks a fixed subset out of the engine's default exclusion rules by the endings of their ids and
 * keeps clones of them in one shared instance. That instance adds fresh clones to a plan's
 * exclusions on request. The id test can also be called without the instance, so a converter can
 * drop the same rules from a plan's record.
 */
#include "hgwy/FixedDefaultExclusions.h"

#include "basq/SafeGlobalSlot.h"
#include "strx/BackupPlan.h"
#include "strx/Rule.h"

namespace hgwy {

using basq::P;
using basq::String;

namespace {

// "hybernate" as the engine's rule ids spell it.
constexpr const char16_t* kFixedIdEndings[] = {
    u"windows-hybernate.sys", u"windows-pagefile.sys",  u"windows-boot.ini",
    u"windows-autoexec.bat",  u"windows-config.sys",    u"windows-io.sys",
    u"windows-ntldr",         u"windows-ntdetect.com",  u"windows-command.com",
    u"windows-msdos.sys",     u"windows-SystemVolumeInformation", u"windows-CSIDL_CDBURN_AREA",
    u"windows-CSIDL_NETHOOD", u"windows-StoreApps-PackageRoot",
};

}  // namespace

FixedDefaultExclusionManager::FixedDefaultExclusionManager() {
  // This plan serves just as a source of the default rules and goes away at the end of the
  // constructor, so what is kept must be cloned.
  P<strx::CBackupPlan> plan(new strx::CBackupPlan(String()));
  plan->restoreDefaultRules();
  P<basq::ITEnum<P<strx::CRule>>> rules = plan->getExclusionRules()->getIEnum();
  while (rules->hasMore()) {
    const P<strx::CRule> rule = rules->next();
    if (isFixedDefaultExclusionRule(*rule)) m_rules.push_back(rule->clone());
  }
}

P<FixedDefaultExclusionManager> FixedDefaultExclusionManager::get() {
  static basq::CSafeGlobalSlot slot;
  return *slot.use<P<FixedDefaultExclusionManager>>(
      []() -> void* { return new P<FixedDefaultExclusionManager>(new FixedDefaultExclusionManager()); },
      [](void* p) { delete static_cast<P<FixedDefaultExclusionManager>*>(p); });
}

void FixedDefaultExclusionManager::addFixedDefaultExclusions(strx::IBackupRules& rules) const {
  // A clone for each plan keeps later changes to that plan's rules away from the shared list.
  for (const P<strx::CRule>& rule : m_rules) rules.add(rule->clone().get());
}

bool FixedDefaultExclusionManager::isFixedDefaultExclusionRule(const strx::CRule& rule) {
  // One matching id is enough, but an including rule is never fixed, whatever its ids.
  return !rule.isIncluding() && (isFixedDefaultExclusionId(rule.getID1()) || isFixedDefaultExclusionId(rule.getID2()));
}

bool FixedDefaultExclusionManager::isFixedDefaultExclusionId(const String& id) {
  for (const char16_t* ending : kFixedIdEndings)
    if (id.endsWith(ending)) return true;
  return false;
}

}  // namespace hgwy
