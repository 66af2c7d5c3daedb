#pragma once
// The stored XML form of rules and file sets (the "rules" of a plan's
// include and exclude sections). Names, attribute spellings and value
// forms are a stored format and are kept exactly, "case-sensistive"
// included. Readers take element nodes only: comments and stray text
// between elements are skipped. Writers return a new parentless node.

#include <wx/xml/xml.h>

#include "basq/Enum.h"
#include "strx/FileSet.h"
#include "strx/FileSetOperations.h"
#include "strx/Rule.h"

namespace strx {

class CBackupRulesXMLSerializer {
 public:
  CBackupRulesXMLSerializer() = delete;

  // The rule takes `including` (the section's flag) whatever it stores; a
  // stored flag that differs is logged. Legacy rules are converted.
  static basq::P<CRule> createRuleFromXML(wxXmlNode* node, bool including);
  // A rule without a file set is written without a "fileset" child.
  static wxXmlNode* createXMLNodeFromRule(const CRule* rule);

  // Any of the four file-set elements; another name is "Unknown fileset type".
  static basq::P<IFileSet> createIFileSetFromXML(wxXmlNode* node);
  static wxXmlNode* createXMLNodeFromIFileSet(const IFileSet* fileSet);

  static basq::P<CFileSet> createFileSetFromXML(wxXmlNode* node);
  static wxXmlNode* createXMLNodeFromFileSet(const CFileSet& fileSet);
  static basq::P<CFileSetUnion> createFileSetUnionFromXML(wxXmlNode* node);
  static wxXmlNode* createXMLNodeFromFileSetUnion(const CFileSetUnion& fileSet);
  static basq::P<CFileSetDifference> createFileSetDifferenceFromXML(wxXmlNode* node);
  static wxXmlNode* createXMLNodeFromFileSetDifference(const CFileSetDifference& fileSet);
  static basq::P<CFileSetUnionWithSingleFixedBaseFolder> createFileSetUnionWithSingleFixedBaseFolderFromXML(
      wxXmlNode* node);
  static wxXmlNode* createXMLNodeFromFileSetUnionWithSingleFixedBaseFolder(
      const CFileSetUnionWithSingleFixedBaseFolder& fileSet);

  // Appends one child per file set, in order.
  static void initXMLNodeFromIFileSetIEnum(wxXmlNode* node, basq::ITEnum<basq::P<IFileSet>>* fileSets);
};

}  // namespace strx
