#pragma once
// What a file backup plan selects: file sets under a base folder, include
// and exclude rules over them, and predefined smart selections.

#include "hgwy/Enums.h"
#include "hgwy/Record.h"

namespace Ziza {

// baseFolderSelector is in the engine's selection-text form.
#define ZIZA_FILE_SET_FIELDS(F)                              \
  F(get, std::string, baseFolderSelector, BaseFolderSelector) \
  F(is, bool, recursive, Recursive)                          \
  F(get, std::string, namePattern, NamePattern)

class FileSet {
  ZIZA_RECORD(FileSet, ZIZA_FILE_SET_FIELDS)
};

// id1 and id2 are the engine rule's first and second ID.
#define ZIZA_FILE_BACKUP_RULE_FIELDS(F) \
  F(get, FileSet, fileSet, FileSet)     \
  F(get, std::string, id1, Id1)         \
  F(get, std::string, id2, Id2)

class FileBackupRule {
  ZIZA_RECORD(FileBackupRule, ZIZA_FILE_BACKUP_RULE_FIELDS)
};

#define ZIZA_FILE_BACKUP_SMART_RULE_FIELDS(F) F(get, FileBackupSmartRuleType, smartRuleType, SmartRuleType)

class FileBackupSmartRule {
  ZIZA_RECORD(FileBackupSmartRule, ZIZA_FILE_BACKUP_SMART_RULE_FIELDS)
};

using FileBackupRuleList = SharedList<FileBackupRule>;
using FileBackupSmartRuleList = SharedList<FileBackupSmartRule>;

}  // namespace Ziza
