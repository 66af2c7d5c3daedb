#include "strx/BackupRulesXMLSerializer.h"

#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/BackupRulesBuilder.h"
#include "PlanXML.h"

namespace strx {

using basq::P;
using basq::String;
using namespace planxml;

namespace {

const struct {
  const char* name;
  IFileSet::TypeMask bit;
} kTypeNames[] = {{"file", IFileSet::TypeFile},
                  {"folder", IFileSet::TypeFolder},
                  {"symlink", IFileSet::TypeSymLink},
                  {"special", IFileSet::TypeSpecial}};

[[noreturn]] void unknownFileSetType() { throw basq::CError("Unknown fileset type"); }

template <class T>
P<T> readMembers(wxXmlNode* node) {
  P<T> set = basq::makeP<T>();
  forEachElement(node, [&](wxXmlNode* child) { set->add(CBackupRulesXMLSerializer::createIFileSetFromXML(child).get()); });
  return set;
}

NodePtr writeMembers(const char* name, const CFileSetOperation& set) {
  NodePtr node = element(name);
  CBackupRulesXMLSerializer::initXMLNodeFromIFileSetIEnum(node.get(), set.getIEnum(0).get());
  return node;
}

}  // namespace

P<CRule> CBackupRulesXMLSerializer::createRuleFromXML(wxXmlNode* node, bool including) {
  const bool stored = exactBool(attribute(node, "including", "true"));
  if (stored != including)
    basq::logWarning(String("Found XML backup plan rule with incorrect 'including' attribute (is: ") +
                     boolText(stored) + "; should be: " + boolText(including) + "). Ignoring.");
  const String id = attribute(node, "id");
  P<CFileSet> fileSet;
  forEachElement(node, [&](wxXmlNode* child) {
    if (isNamed(child, "fileset")) fileSet = createFileSetFromXML(child);
  });
  P<CRule> rule = basq::makeP<CRule>(fileSet.get(), including, id, attribute(node, "id2"));
  CBackupRulesBuilder::convertLegacyRule(rule.get());
  return rule;
}

wxXmlNode* CBackupRulesXMLSerializer::createXMLNodeFromRule(const CRule* rule) {
  NodePtr node = element("rule");
  if (basq::PC<CFileSet> fileSet = rule->getFileSet()) node->AddChild(createXMLNodeFromFileSet(*fileSet));
  addAttribute(node.get(), "including", boolText(rule->isIncluding()));
  addAttribute(node.get(), "id", rule->getID1());
  // A client's second ID, kept as it gave it; earlier versions pass over it.
  if (!rule->getID2().isEmpty()) addAttribute(node.get(), "id2", rule->getID2());
  return node.release();
}

P<CFileSet> CBackupRulesXMLSerializer::createFileSetFromXML(wxXmlNode* node) {
  P<CFileSet> set = basq::makeP<CFileSet>();
  set->setCaseSensitive(exactBool(attribute(node, "case-sensistive")));
  set->setRecursive(exactBool(attribute(node, "recursive")));
  set->setFoldersTransparent(exactBool(attribute(node, "transparent-folders", "true")));
  String selection;
  if (hasAttribute(node, "base-folder-set")) {
    selection = attribute(node, "base-folder-set");
  } else {
    selection = CBackupPath::fromLegacyBackupPath(attribute(node, "base-folder")).getPath();
    if (selection == u"?:") selection = u"?:\\";
  }
  set->setBaseFolderPathSet(CBackupPathSet(selection));
  forEachElement(node, [&](wxXmlNode* child) {
    if (isNamed(child, "exclude-filetype")) {
      IFileSet::TypeMask mask = IFileSet::TypeAll;
      forEachElement(child, [&](wxXmlNode* type) {
        for (const auto& t : kTypeNames)
          if (isNamed(type, t.name)) mask &= ~t.bit;
      });
      set->setFileTypeMask(mask);
    } else if (isNamed(child, "name-pattern")) {
      set->setNamePattern(text(child));
    }
  });
  return set;
}

wxXmlNode* CBackupRulesXMLSerializer::createXMLNodeFromFileSet(const CFileSet& set) {
  NodePtr node = element("fileset");
  addAttribute(node.get(), "case-sensistive", boolText(set.isCaseSensitive()));
  addAttribute(node.get(), "recursive", boolText(set.isRecursive()));
  addAttribute(node.get(), "transparent-folders", boolText(set.areFoldersTransparent()));
  const CBackupPathSet baseFolders = set.getBaseFolderPathSet();
  addAttribute(node.get(), "base-folder-set", baseFolders.getSelectionString());
  if (baseFolders.isSinglePathForm()) addAttribute(node.get(), "base-folder", baseFolders.getSelectionString());
  NodePtr excluded = element("exclude-filetype");
  for (const auto& t : kTypeNames)
    if (!(set.getFileTypeMask() & t.bit)) addChild(excluded.get(), element(t.name));
  addChild(node.get(), std::move(excluded));
  addTextElement(node.get(), "name-pattern", set.getNamePattern());
  return node.release();
}

P<IFileSet> CBackupRulesXMLSerializer::createIFileSetFromXML(wxXmlNode* node) {
  if (isNamed(node, "fileset")) return createFileSetFromXML(node);
  if (isNamed(node, "fileset-difference")) return createFileSetDifferenceFromXML(node);
  if (isNamed(node, "fileset-union-with-single-fixed-base-folder"))
    return createFileSetUnionWithSingleFixedBaseFolderFromXML(node);
  if (isNamed(node, "fileset-union")) return createFileSetUnionFromXML(node);
  unknownFileSetType();
}

wxXmlNode* CBackupRulesXMLSerializer::createXMLNodeFromIFileSet(const IFileSet* set) {
  if (const auto* s = dynamic_cast<const CFileSet*>(set)) return createXMLNodeFromFileSet(*s);
  if (const auto* s = dynamic_cast<const CFileSetDifference*>(set)) return createXMLNodeFromFileSetDifference(*s);
  if (const auto* s = dynamic_cast<const CFileSetUnionWithSingleFixedBaseFolder*>(set))
    return createXMLNodeFromFileSetUnionWithSingleFixedBaseFolder(*s);
  if (const auto* s = dynamic_cast<const CFileSetUnion*>(set)) return createXMLNodeFromFileSetUnion(*s);
  unknownFileSetType();
}

P<CFileSetUnion> CBackupRulesXMLSerializer::createFileSetUnionFromXML(wxXmlNode* node) {
  return readMembers<CFileSetUnion>(node);
}

wxXmlNode* CBackupRulesXMLSerializer::createXMLNodeFromFileSetUnion(const CFileSetUnion& set) {
  return writeMembers("fileset-union", set).release();
}

P<CFileSetDifference> CBackupRulesXMLSerializer::createFileSetDifferenceFromXML(wxXmlNode* node) {
  return readMembers<CFileSetDifference>(node);
}

wxXmlNode* CBackupRulesXMLSerializer::createXMLNodeFromFileSetDifference(const CFileSetDifference& set) {
  return writeMembers("fileset-difference", set).release();
}

P<CFileSetUnionWithSingleFixedBaseFolder> CBackupRulesXMLSerializer::createFileSetUnionWithSingleFixedBaseFolderFromXML(
    wxXmlNode* node) {
  P<CFileSetUnionWithSingleFixedBaseFolder> set = readMembers<CFileSetUnionWithSingleFixedBaseFolder>(node);
  if (!hasAttribute(node, "fixed-base-folder")) throw basq::CError("Missing attribute: 'fixed-base-folder'");
  set->setFixedBaseFolder(CBackupPath(attribute(node, "fixed-base-folder")));
  return set;
}

wxXmlNode* CBackupRulesXMLSerializer::createXMLNodeFromFileSetUnionWithSingleFixedBaseFolder(
    const CFileSetUnionWithSingleFixedBaseFolder& set) {
  NodePtr node = writeMembers("fileset-union-with-single-fixed-base-folder", set);
  addAttribute(node.get(), "fixed-base-folder", set.getFixedBaseFolder().getPath());
  return node.release();
}

void CBackupRulesXMLSerializer::initXMLNodeFromIFileSetIEnum(wxXmlNode* node,
                                                             basq::ITEnum<basq::P<IFileSet>>* fileSets) {
  P<IFileSet> set;
  while (fileSets->next(set)) node->AddChild(createXMLNodeFromIFileSet(set.get()));
}

}  // namespace strx
