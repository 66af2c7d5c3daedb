#include "strx/BackupRules.h"

#include "basq/Enum.h"

namespace strx {

namespace {

using RuleEnum = basq::ITEnum<basq::P<CRule>>;

basq::P<RuleEnum> enumOf(const basq::TArray<basq::P<CRule>>& list) {
  return basq::P<RuleEnum>(new basq::TEnum<basq::P<CRule>>(list.toVector()));
}

void copyRules(RuleEnum& from, basq::TArray<basq::P<CRule>>& to) {
  basq::P<CRule> rule;
  while (from.next(rule)) to.add(basq::makeP<CRule>(*rule));
}

}  // namespace

void CBackupRules::add(CRule* rule) { m_rules.add(basq::P<CRule>(rule)); }

void CBackupRules::remove(CRule* rule) {
  for (size_t i = 0; i < m_rules.size(); ++i)
    if (m_rules[i].get() == rule) {
      m_rules.removeAt(i);
      return;
    }
}

void CBackupRules::clear() { m_rules.clear(); }

void CBackupRules::addDefault(CRule* rule) { m_defaults.add(basq::P<CRule>(rule)); }

void CBackupRules::clearDefaults() { m_defaults.clear(); }

int64_t CBackupRules::findRule(const basq::String& id1, const basq::String& id2) const {
  for (size_t i = 0; i < m_rules.size(); ++i)
    if (m_rules[i]->hasAnyID(id1, id2)) return static_cast<int64_t>(i);
  return -1;
}

void CBackupRules::restoreDefaults() {
  for (const basq::P<CRule>& d : m_defaults)
    if (findRule(d->getID1(), d->getID2()) < 0) m_rules.add(d);
}

void CBackupRules::updateDefaultInstances() {
  for (const basq::P<CRule>& d : m_defaults) {
    const int64_t at = findRule(d->getID1(), d->getID2());
    if (at >= 0) m_rules[static_cast<size_t>(at)] = d;
  }
}

basq::P<RuleEnum> CBackupRules::getIEnum() const { return enumOf(m_rules); }

basq::P<RuleEnum> CBackupRules::getDefaultsIEnum() const { return enumOf(m_defaults); }

basq::P<IBackupRules> CBackupRules::deepClone() const {
  basq::P<CBackupRules> clone = basq::makeP<CBackupRules>();
  clone->deepCopyFrom(this);
  return clone;
}

void CBackupRules::deepCopyFrom(const IBackupRules* other) {
  // Read the other's lists first: copying from oneself then changes nothing.
  basq::P<RuleEnum> rules = other->getIEnum(), defaults = other->getDefaultsIEnum();
  m_rules.clear();
  m_defaults.clear();
  copyRules(*rules, m_rules);
  copyRules(*defaults, m_defaults);
}

}  // namespace strx
