#pragma once
// The virtual roots of the applications (browsers, mail, contacts,
// favorites) whose smart rules a file plan includes, built over the user's
// profile when a plan is made from an API record.

namespace strx {
class CVirtualFolder;
class IBackupRules;
class ISmartRuleInfos;
}  // namespace strx

namespace hgwy {

// The root factory of each application whose rule id (first or second) the
// inclusion rules hold; an application without data on this machine is
// only a warning in the log ("No source data found for smart rule 'NAME'.").
void addSmartRuleVirtualRoots(strx::ISmartRuleInfos& infos, const strx::IBackupRules& inclusionRules);

// Takes the offline caches (".ost") out of each profile folder of an
// Outlook root; true when a personal data file (".pst") is there.
bool removeOutlookOfflineCaches(strx::CVirtualFolder& root);

}  // namespace hgwy
