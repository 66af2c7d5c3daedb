/*
 * Pins the stored form of backup rules: the ID strings, the XML text of rules and file sets, and
 * what reading that XML gives back. The ID tests compare the builder's output with literal lists
 * and follow the conversion of user-drive IDs. The XML tests either build objects and compare the
 * saved text, or load hand-written XML and inspect the objects that come out. Both directions meet
 * in round trips, one over a nested union and one over random rule lists.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/BackupObjectsXMLSerializer.h"
#include "strx/BackupRules.h"
#include "strx/BackupRulesBuilder.h"
#include "strx/BackupRulesXMLSerializer.h"
#include "PlanXMLCheck.h"

namespace strx {
namespace {

using basq::P;
using basq::String;
using B = CBackupRulesBuilder;
using S = CBackupRulesXMLSerializer;
using strxtest::plans::checkWithTools;
using strxtest::plans::loadXML;

// Drains the enumerator from its present position: next fills r and returns false at the end. The
// vector holds its own references, so a caller may pass an enumerator that lives only until the
// end of the calling expression.
std::vector<P<CRule>> rulesOf(basq::ITEnum<P<CRule>>& e) {
  std::vector<P<CRule>> out;
  P<CRule> r;
  while (e.next(r)) out.push_back(r);
  return out;
}

// Every ID getter, prefix getter and category family, as stored.
TEST(RuleIDsTest, GoldenList) {
  // IDs are stored in the XML as they are, so changing one of these strings would leave rules that
  // were saved earlier with an ID the builder no longer hands out. The prefixes end in a hyphen
  // because the extension is appended directly.
  const std::vector<std::pair<String, const char*>> ids = {
      {B::getInclusionUserDocumentsFolderId(), "stratum-1.0-sys-ThisUserDocuments"},
      {B::getInclusionUserPicturesFolderId(), "stratum-1.0-sys-ThisUserPictures"},
      {B::getInclusionUserMusicFolderId(), "stratum-1.0-sys-ThisUserMusic"},
      {B::getInclusionUserVideosFolderId(), "stratum-1.0-sys-ThisUserVideos"},
      {B::getInclusionUserDownloadsFolderId(), "stratum-1.0-sys-ThisUserDownloads"},
      {B::getInclusionChromeId(), "stratum-1.0-sys-GoogleChrome"},
      {B::getInclusionFavoritesId(), "stratum-1.0-sys-Favorites"},
      {B::getInclusionFirefoxId(), "stratum-1.0-sys-Firefox"},
      {B::getInclusionMicrosoftEdgeId(), "stratum-1.0-sys-MSEdge"},
      {B::getInclusionOutlookId(), "stratum-1.0-sys-Outlook"},
      {B::getInclusionThunderbirdId(), "stratum-1.0-sys-Thunderbird"},
      {B::getInclusionWindowsCommunicationsAppsId(), "stratum-1.0-sys-Windows-CommApps"},
      {B::getInclusionWindowsContactsId(), "stratum-1.0-sys-Windows-Contacts"},
      {B::getInclusionLocalFixedMediumVolumeExtensionsPrefix(), "stratum-1.0-sys-local-fixed-medium-volumes-ext-"},
      {B::getInclusionLocalFixedMediumVolumeMusicFilesIdPrefix(),
       "stratum-1.0-sys-local-fixed-medium-volumes-ext-music-"},
      {B::getInclusionLocalFixedMediumVolumePicturesIdPrefix(),
       "stratum-1.0-sys-local-fixed-medium-volumes-ext-pictures-"},
      {B::getInclusionLocalFixedMediumVolumePresentationsIdPrefix(),
       "stratum-1.0-sys-local-fixed-medium-volumes-ext-presentations-"},
      {B::getInclusionLocalFixedMediumVolumeSpreadsheetsIdPrefix(),
       "stratum-1.0-sys-local-fixed-medium-volumes-ext-spreadsheets-"},
      {B::getInclusionLocalFixedMediumVolumeTextDocumentsIdPrefix(),
       "stratum-1.0-sys-local-fixed-medium-volumes-ext-text-documents-"},
      {B::getInclusionLocalFixedMediumVolumeVideosIdPrefix(),
       "stratum-1.0-sys-local-fixed-medium-volumes-ext-videos-"},
      {B::getInclusionLocalFixedMediumVolumeCustomExtensionIdPrefix(),
       "stratum-1.0-sys-local-fixed-medium-volumes-ext-custom-"},
      {B::getInclusionUserDriveExtensionsPrefix(), "stratum-1.0-sys-user-drive-ext-"},
  };
  for (const auto& [got, want] : ids) EXPECT_EQ(got.toUTF8(), want);

  // A family's rule ID is this head, the family's word and the extension with its dot, for
  // instance stratum-1.0-sys-local-fixed-medium-volumes-ext-music-.mp3.
  const std::string head = "stratum-1.0-sys-local-fixed-medium-volumes-ext-";
  const struct {
    P<B::RuleEnum> family;
    const char* word;
    // The order counts, because rule i is compared with extension i.
    std::vector<const char*> extensions;
  } families[] = {
      {B::newInclusionLocalFixedMediumVolumeMusicFilesRules(), "music-",
       {".mp3", ".wma", ".wav", ".flac", ".mpa", ".aac", ".m3u", ".mid", ".ogg", ".ape"}},
      {B::newInclusionLocalFixedMediumVolumePicturesRules(), "pictures-",
       {".jpg", ".png", ".raw", ".gif", ".jpeg", ".ai", ".bmp", ".psd", ".pdf", ".tiff"}},
      {B::newInclusionLocalFixedMediumVolumePresentationsRules(), "presentations-",
       {".ppt", ".pptx", ".odp", ".pps", ".ppsx"}},
      {B::newInclusionLocalFixedMediumVolumeSpreadsheetsRules(), "spreadsheets-",
       {".xls", ".xlsx", ".ods", ".csv", ".123", ".wks"}},
      {B::newInclusionLocalFixedMediumVolumeTextDocumentsRules(), "text-documents-",
       {".doc", ".docx", ".odt", ".txt", ".rtf", ".pdf", ".wps", ".wpd", ".dot"}},
      {B::newInclusionLocalFixedMediumVolumeVideosRules(), "videos-",
       {".avi", ".mpg", ".wmv", ".asf", ".asx", ".mov", ".mp4", ".qt"}},
      {B::newInclusionLocalFixedMediumVolumeCustomExtensionRules({u".x", u".tar.gz"}), "custom-", {".x", ".tar.gz"}},
  };
  for (const auto& f : families) {
    const std::vector<P<CRule>> rules = rulesOf(*f.family);
    // Ends the test on a length mismatch, since the loop below uses one index for both lists.
    ASSERT_EQ(rules.size(), f.extensions.size()) << f.word;
    for (size_t i = 0; i < rules.size(); ++i) {
      const CRule& r = *rules[i];
      EXPECT_EQ(r.getID1().toUTF8(), head + f.word + f.extensions[i]);
      EXPECT_TRUE(r.getID2().empty());
      EXPECT_TRUE(r.isIncluding());
      const CFileSet& set = *r.getFileSet();
      // The pattern is a star followed by the whole extension, so .tar.gz gives *.tar.gz.
      EXPECT_EQ(set.getNamePattern().toUTF8(), std::string("*") + f.extensions[i]);
      EXPECT_EQ(set.getBaseFolderPathSet().getSelectionString(), u"|:s|/|localfixedmediumvolumes|");
      EXPECT_TRUE(set.isRecursive());
      EXPECT_TRUE(set.areFoldersTransparent());
      EXPECT_FALSE(set.isCaseSensitive());
      // All four type bits are set: 1 for folders, 8 for special entries, and 2 and 4 for files
      // and symlinks, as the exclude-filetype cases further down show.
      EXPECT_EQ(set.getFileTypeMask(), 15);
    }
  }
  EXPECT_EQ(B::newInclusionLocalFixedMediumVolumeCustomExtensionRule(u".iso")->getID1().toUTF8(), head + "custom-.iso");
  // An empty extension list gives an enumerator without rules, not a null pointer, so it can be
  // drained like the others.
  EXPECT_EQ(rulesOf(*B::newInclusionLocalFixedMediumVolumeCustomExtensionRules({})).size(), 0u);

  // Virtual roots: one rule each over its root, every entry type.
  const std::pair<P<CRule>, const char*> roots[] = {
      {B::newInclusionChrome(), "|$googlechrome|/"},   {B::newInclusionFavorites(), "|$favorites|/"},
      {B::newInclusionFirefox(), "|$firefox|/"},       {B::newInclusionMicrosoftEdge(), "|$msedge|/"},
      {B::newInclusionOutlook(), "|$outlook|/"},       {B::newInclusionThunderbird(), "|$thunderbird|/"},
      {B::newInclusionWindowsCommunicationsApps(), "|$windows-commapps|/"},
      {B::newInclusionWindowsContacts(), "|$windows-contacts|/"},
  };
  for (const auto& [rule, root] : roots) {
    EXPECT_EQ(rule->getFileSet()->getBaseFolderPathSet().getSelectionString().toUTF8(), root);
    EXPECT_EQ(rule->getFileSet()->getNamePattern(), u"*");
    EXPECT_TRUE(rule->getFileSet()->areFoldersTransparent());
    EXPECT_TRUE(rule->getFileSet()->isRecursive());
  }
  // Index 2 is the Firefox entry. Its rule must carry the same ID that the getter returns, or a
  // lookup by that ID would miss it.
  EXPECT_EQ(roots[2].first->getID1(), B::getInclusionFirefoxId());
}

TEST(RuleIDsTest, MakeUnmakeAndLegacyConversion) {
  // Of the versions tried, only 2 selects the 2.0 prefix; 0, 1 and 3 all give 1.0. An empty name
  // leaves the bare prefix.
  struct Make {
    const char* name;
    int version;
    const char* id;
  } makes[] = {{"x", 2, "stratum-2.0-sys-x"}, {"x", 1, "stratum-1.0-sys-x"}, {"x", 0, "stratum-1.0-sys-x"},
               {"x", 3, "stratum-1.0-sys-x"}, {"", 2, "stratum-2.0-sys-"}};
  for (const Make& m : makes) EXPECT_EQ(B::makeRuleID(m.name, m.version).toUTF8(), m.id) << m.version;

  // The version prefix is removed wherever it stands, then one hyphen at the end:
  // a-stratum-2.0-sys-b- becomes a-b- and then a-b, while x-- loses one of its two hyphens. The
  // prefix has to go first, because stratum-1.0-sys- without its last hyphen would no longer match
  // and could not end up empty.
  const std::pair<const char*, const char*> unmakes[] = {
      {"stratum-1.0-sys-ThisUserDocuments", "ThisUserDocuments"},
      {"stratum-1.0-sys-local-fixed-medium-volumes-ext-custom-", "local-fixed-medium-volumes-ext-custom"},
      {"stratum-2.0-sys-windows-pagefile.sys", "windows-pagefile.sys"},
      {"plain", "plain"},
      {"stratum-1.0-sys-", ""},
      {"a-stratum-2.0-sys-b-", "a-b"},
      {"x--", "x-"},
  };
  for (const auto& [id, bare] : unmakes) EXPECT_EQ(B::unMakeRuleID(id).toUTF8(), bare) << id;

  // Each row holds both IDs before and after the conversion. The text behind the old prefix is
  // kept. A match in the second ID moves to the first, so the ID other is dropped and the second
  // one ends up empty. The bare prefix converts too, but its 2.0 form is left alone.
  struct Legacy {
    const char *id1, *id2, *newID1, *newID2;
    bool converted;
  } legacy[] = {
      {"stratum-1.0-sys-user-drive-ext-.mp3", "", "stratum-1.0-sys-local-fixed-medium-volumes-ext-.mp3", "", true},
      {"other", "stratum-1.0-sys-user-drive-ext-.doc", "stratum-1.0-sys-local-fixed-medium-volumes-ext-.doc", "",
       true},
      {"stratum-1.0-sys-user-drive-ext-", "", "stratum-1.0-sys-local-fixed-medium-volumes-ext-", "", true},
      {"stratum-1.0-sys-ThisUserMusic", "b", "stratum-1.0-sys-ThisUserMusic", "b", false},
      {"stratum-2.0-sys-user-drive-ext-.mp3", "", "stratum-2.0-sys-user-drive-ext-.mp3", "", false},
  };
  for (const Legacy& l : legacy) {
    // Case sensitivity, opaque folders and mask 2 all differ from what the builder gives its own
    // volume rules, so a conversion that replaced the whole set instead of just its base folder
    // would show up below.
    P<CFileSet> set = basq::makeP<CFileSet>(CBackupPathSet(String(u"C:\\Music")), u"*.mp3", CFileSet::Recursive,
                                            CFileSet::FoldersOpaque, CFileSet::CaseSensitive);
    set->setFileTypeMask(2);
    // The rule refers to this same set, so the checks can read the converted base folder through
    // the local variable.
    P<CRule> rule = basq::makeP<CRule>(set.get(), true, l.id1, l.id2);
    B::convertLegacyRule(rule.get());
    EXPECT_EQ(rule->getID1().toUTF8(), l.newID1);
    EXPECT_EQ(rule->getID2().toUTF8(), l.newID2);
    EXPECT_EQ(set->getBaseFolderPathSet().getSelectionString(),
              l.converted ? u"|:s|/|localfixedmediumvolumes|" : u"C:\\Music");
    EXPECT_EQ(set->getNamePattern(), u"*.mp3") << "the pattern, modes and mask stay";
    EXPECT_TRUE(set->isCaseSensitive());
    EXPECT_EQ(set->getFileTypeMask(), 2);
  }
  // A rule without a file set changes its IDs only.
  P<CRule> bare = basq::makeP<CRule>(nullptr, true, u"stratum-1.0-sys-user-drive-ext-.x");
  B::convertLegacyRule(bare.get());
  EXPECT_EQ(bare->getID1(), u"stratum-1.0-sys-local-fixed-medium-volumes-ext-.x");
  EXPECT_FALSE(bare->getFileSet());
}

// Folder transparency and case sensitivity are fixed here, so both attributes read false in the
// golden texts. The default mask 15 excludes nothing; a smaller one produces entries under
// exclude-filetype.
P<CFileSet> fileSet(const char16_t* base, const char16_t* pattern, int mask = 15, bool recursive = true) {
  P<CFileSet> set = basq::makeP<CFileSet>(CBackupPathSet(String(base)), pattern,
                                          recursive ? CFileSet::Recursive : CFileSet::NonRecursive,
                                          CFileSet::FoldersOpaque, CFileSet::CaseInsensitive);
  set->setFileTypeMask(mask);
  return set;
}

// Saved documents begin with this line, so the expected texts are whole documents and not just the
// root element.
const char* const kRulesDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

TEST(RulesXMLTest, GoldenElements) {
  P<CBackupRules> rules = basq::makeP<CBackupRules>();
  // Mask 9 is 1 + 8, which keeps folders and special entries, so file and symlink are the two
  // types listed as excluded.
  rules->add(basq::makeP<CRule>(fileSet(u"C:\\Users", u"*.doc", 9), true, u"id1", u"id2"));
  // A virtual base is written to base-folder-set alone, while C:\Users above also fills
  // base-folder. The empty second ID produces no id2 attribute, and the pattern checks that &, <
  // and > are escaped.
  rules->add(basq::makeP<CRule>(fileSet(u"|:s|/|windrives|", u"a&b<c>", 15, false), true, u"w"));
  // Without a file set the rule becomes a childless element that still carries its flag and its
  // ID.
  rules->add(basq::makeP<CRule>(nullptr, true, u"no-set"));
  // The attribute name case-sensistive is part of the stored format. Writer, reader and these
  // texts must agree on it letter by letter, or the setting would be lost on reading.
  EXPECT_EQ(checkWithTools(CBackupObjectsXMLSerializer::createXMLNodeFromRules(rules.get())),
            std::string(kRulesDeclaration) +
                "<rules>\n"
                "  <rule including=\"true\" id=\"id1\" id2=\"id2\">\n"
                "    <fileset case-sensistive=\"false\" recursive=\"true\" transparent-folders=\"false\" "
                "base-folder-set=\"C:\\Users\" base-folder=\"C:\\Users\">\n"
                "      <exclude-filetype>\n"
                "        <file/>\n"
                "        <symlink/>\n"
                "      </exclude-filetype>\n"
                "      <name-pattern>*.doc</name-pattern>\n"
                "    </fileset>\n"
                "  </rule>\n"
                "  <rule including=\"true\" id=\"w\">\n"
                "    <fileset case-sensistive=\"false\" recursive=\"false\" transparent-folders=\"false\" "
                "base-folder-set=\"|:s|/|windrives|\">\n"
                "      <exclude-filetype/>\n"
                "      <name-pattern>a&amp;b&lt;c&gt;</name-pattern>\n"
                "    </fileset>\n"
                "  </rule>\n"
                "  <rule including=\"true\" id=\"no-set\"/>\n"
                "</rules>\n");

  // Puts a difference inside a fixed-base union inside a plain union, so that one document covers
  // the combining kinds together with the plain file set, and the indentation at each depth.
  P<CFileSetUnionWithSingleFixedBaseFolder> fixed = basq::makeP<CFileSetUnionWithSingleFixedBaseFolder>();
  fixed->setFixedBaseFolder(CBackupPath(String(u"D:\\Data")));
  P<CFileSetDifference> difference = basq::makeP<CFileSetDifference>();
  difference->add(fileSet(u"D:\\Data", u"*").get());
  // Mask 1 leaves folders only, so file, symlink and special are all listed as excluded.
  difference->add(fileSet(u"D:\\Data\\tmp", u"*", 1).get());
  fixed->add(difference.get());
  P<CFileSetUnion> unionSet = basq::makeP<CFileSetUnion>();
  unionSet->add(fixed.get());
  // An empty base and an empty pattern are written as empty attributes and an empty element; they
  // are not left out.
  unionSet->add(fileSet(u"", u"").get());
  EXPECT_EQ(checkWithTools(S::createXMLNodeFromIFileSet(unionSet.get())),
            std::string(kRulesDeclaration) +
                "<fileset-union>\n"
                "  <fileset-union-with-single-fixed-base-folder fixed-base-folder=\"D:\\Data\">\n"
                "    <fileset-difference>\n"
                "      <fileset case-sensistive=\"false\" recursive=\"true\" transparent-folders=\"false\" "
                "base-folder-set=\"D:\\Data\" base-folder=\"D:\\Data\">\n"
                "        <exclude-filetype/>\n"
                "        <name-pattern>*</name-pattern>\n"
                "      </fileset>\n"
                "      <fileset case-sensistive=\"false\" recursive=\"true\" transparent-folders=\"false\" "
                "base-folder-set=\"D:\\Data\\tmp\" base-folder=\"D:\\Data\\tmp\">\n"
                "        <exclude-filetype>\n"
                "          <file/>\n"
                "          <symlink/>\n"
                "          <special/>\n"
                "        </exclude-filetype>\n"
                "        <name-pattern>*</name-pattern>\n"
                "      </fileset>\n"
                "    </fileset-difference>\n"
                "  </fileset-union-with-single-fixed-base-folder>\n"
                "  <fileset case-sensistive=\"false\" recursive=\"true\" transparent-folders=\"false\" "
                "base-folder-set=\"\" base-folder=\"\">\n"
                "    <exclude-filetype/>\n"
                "    <name-pattern></name-pattern>\n"
                "  </fileset>\n"
                "</fileset-union>\n");

  // Read back: the same structure.
  auto doc = loadXML(strxtest::plans::saveXML(S::createXMLNodeFromIFileSet(unionSet.get())));
  // The text comparison covers the writer alone. Comparing the rebuilt object with the source also
  // checks that the reader restores the nesting, the fixed base and the masks.
  P<IFileSet> back = S::createIFileSetFromXML(doc->GetRoot());
  EXPECT_TRUE(back->isEqual(unionSet.get()));
}

// The edge cases of the file-set form, one row each: the stored element
// and what it reads as.
TEST(RulesXMLTest, ReadingFileSets) {
  // The first row shows what absent attributes mean: not case-sensitive, not recursive,
  // transparent folders, mask 15. Once an attribute is present, just the exact text true counts,
  // so True, 1 and TRUE read as false, even for transparent-folders, whose default is true.
  struct Row {
    const char* xml;
    const char* selection;
    int mask;
    bool caseSensitive, recursive, transparent;
    const char* pattern;
  } rows[] = {
      {"<fileset/>", "", 15, false, false, true, ""},
      {"<fileset case-sensistive=\"true\" recursive=\"true\" transparent-folders=\"false\"/>", "", 15, true, true,
       false, ""},
      {"<fileset case-sensistive=\"True\" recursive=\"1\" transparent-folders=\"TRUE\"/>", "", 15, false, false,
       false, ""},
      {"<fileset base-folder-set=\"D:\\x\" base-folder=\"C:\\y\"/>", "D:\\x", 15, false, false, true, ""},
      {"<fileset base-folder=\"C:\\y\"/>", "C:\\y", 15, false, false, true, ""},
      {"<fileset base-folder=\"?:\"/>", "|:s|/|windrives|", 15, false, false, true, ""},
      {"<fileset base-folder=\"?:\\Users\"/>", "|:s|/|windrives|/Users", 15, false, false, true, ""},
      {"<fileset><exclude-filetype><file/><symlink/></exclude-filetype></fileset>", "", 9, false, false, true, ""},
      {"<fileset><exclude-filetype><folder/></exclude-filetype><exclude-filetype><special/><x/></exclude-filetype>"
       "</fileset>",
       "", 7, false, false, true, ""},
      {"<fileset><name-pattern>*.txt</name-pattern><!-- note --><other/>stray</fileset>", "", 15, false, false, true,
       "*.txt"},
  };
  for (const Row& r : rows) {
    auto doc = loadXML(r.xml);
    P<CFileSet> set = S::createFileSetFromXML(doc->GetRoot());
    // When both base attributes are present, base-folder-set wins. A base-folder that starts with
    // ?: is turned into the root for drives, so ?:\Users reads as |:s|/|windrives|/Users.
    EXPECT_EQ(set->getBaseFolderPathSet().getSelectionString().toUTF8(), r.selection) << r.xml;
    // Excluded types are taken off 15, so without file and symlink 9 remains. Of two
    // exclude-filetype elements the last one decides: the folder entry is forgotten, special takes
    // off 8, and 7 is left. An unknown name such as x takes nothing off.
    EXPECT_EQ(set->getFileTypeMask(), r.mask) << r.xml;
    EXPECT_EQ(set->isCaseSensitive(), r.caseSensitive) << r.xml;
    EXPECT_EQ(set->isRecursive(), r.recursive) << r.xml;
    EXPECT_EQ(set->areFoldersTransparent(), r.transparent) << r.xml;
    EXPECT_EQ(set->getNamePattern().toUTF8(), r.pattern) << r.xml;
  }

  // Comments and text between the members of the combining sets are no
  // members; an element of another name is.
  auto mixed = loadXML(
      "<fileset-union>\n  <!-- edited by hand -->\n  <fileset/>\n  stray text\n"
      "  <fileset-difference><!-- x --><fileset/></fileset-difference>\n</fileset-union>");
  P<IFileSet> read = S::createIFileSetFromXML(mixed->GetRoot());
  // The comment, the stray text and the whitespace do not count, which leaves the fileset and the
  // fileset-difference.
  EXPECT_EQ(basq::castTo<CFileSetUnion>(read)->getIEnum(0)->getCount(), 2);

  // The last row lacks the fixed-base-folder attribute and also has an unknown member. The message
  // names the member, so the members are read before the attribute is asked for.
  const struct {
    const char* xml;
    const char* message;
  } bad[] = {
      {"<fileset-union><fileset/><rule/></fileset-union>", "Unknown fileset type"},
      {"<filesets/>", "Unknown fileset type"},
      {"<fileset-union-with-single-fixed-base-folder><fileset/></fileset-union-with-single-fixed-base-folder>",
       "Missing attribute: 'fixed-base-folder'"},
      {"<fileset-union-with-single-fixed-base-folder><unknown/></fileset-union-with-single-fixed-base-folder>",
       "Unknown fileset type"},
  };
  for (const auto& b : bad) {
    auto doc = loadXML(b.xml);
    const basq::CError e = strxtest::plans::expectError([&] { S::createIFileSetFromXML(doc->GetRoot()); }, b.message, b.xml);
    // These errors are told apart by their message alone, since the code is -1 and the domain
    // empty for each row.
    EXPECT_EQ(e.getCode(), -1);
    EXPECT_TRUE(e.getDomain().empty());
  }
  // An unknown name in a virtual path is refused with the path's own exception type; the reader
  // does not fall back to an empty base.
  auto badPath = loadXML("<fileset base-folder-set=\"|:s|/|floppies|\"/>");
  EXPECT_THROW(S::createFileSetFromXML(badPath->GetRoot()), basq::CBadPathError);
}

TEST(RulesXMLTest, ReadingRules) {
  {
    // The capture has to exist before the rule is read, because the warning is logged during
    // reading.
    basq::CLogCapture log;
    auto doc = loadXML(
        "<rule including=\"true\" id=\"a\"><fileset><name-pattern>1</name-pattern></fileset>"
        "<fileset><name-pattern>2</name-pattern></fileset></rule>");
    // The second argument says which section the rule stands in. It overrides the including
    // attribute, and a mismatch is logged as a warning while reading goes on.
    P<CRule> rule = S::createRuleFromXML(doc->GetRoot(), false);
    EXPECT_FALSE(rule->isIncluding()) << "the section decides";
    EXPECT_EQ(rule->getID1(), u"a");
    EXPECT_TRUE(rule->getID2().empty());
    EXPECT_EQ(rule->getFileSet()->getNamePattern(), u"2") << "the last file set wins";
    EXPECT_TRUE(log.contains(u"Found XML backup plan rule with incorrect 'including' attribute (is: true; should be: "
                             u"false). Ignoring.",
                             basq::LogWarning));
  }
  {
    basq::CLogCapture log;
    auto doc = loadXML("<rule including=\"TRUE\"/>");
    // The unrecognised TRUE counts as false and so agrees with the excluding section, which leaves
    // nothing to warn about.
    P<CRule> rule = S::createRuleFromXML(doc->GetRoot(), false);
    EXPECT_FALSE(log.contains(u"incorrect 'including'")) << "TRUE is no true";
    EXPECT_FALSE(rule->getFileSet()) << "a rule without a file set";
    // An empty first ID is still written as id, whereas an empty second ID leaves no id2
    // attribute.
    EXPECT_EQ(strxtest::plans::saveXML(S::createXMLNodeFromRule(rule.get())),
              std::string(kRulesDeclaration) + "<rule including=\"false\" id=\"\"/>\n");
  }
  {
    auto doc = loadXML(
        "<rule id=\"stratum-1.0-sys-user-drive-ext-.ogg\"><fileset base-folder=\"C:\\Users\">"
        "<name-pattern>*.ogg</name-pattern></fileset></rule>");
    // Conversion of user-drive IDs is part of reading, so by the time the caller gets the rule,
    // the base C:\Users from the XML has been replaced as well.
    P<CRule> rule = S::createRuleFromXML(doc->GetRoot(), true);
    EXPECT_EQ(rule->getID1(), u"stratum-1.0-sys-local-fixed-medium-volumes-ext-.ogg");
    EXPECT_EQ(rule->getFileSet()->getBaseFolderPathSet().getSelectionString(), u"|:s|/|localfixedmediumvolumes|");
  }
  auto rulesDoc = loadXML("<rules><rule id=\"x\"/><!-- c --><other/><rule id=\"y\"/></rules>");
  P<IBackupRules> rules = CBackupObjectsXMLSerializer::createRulesFromXML(rulesDoc->GetRoot(), true);
  P<basq::ITEnum<P<CRule>>> e = rules->getIEnum();
  // The comment and the element named other are skipped, leaving x and y. Members of a file-set
  // union are treated more strictly: an unknown element there throws.
  EXPECT_EQ(e->getCount(), 2);
}

// Random rule lists survive writing, saving and reading (ID2 is not stored).
TEST(RulesXMLTest, RandomRuleListsRoundTrip) {
  // The fixed seed repeats the same numbers on each run. The order in which a call's arguments are
  // evaluated is unspecified, though, so another compiler may build other rules from them. The
  // checks therefore compare with the rules just built and not with fixed texts.
  std::mt19937 rng(34);
  // Ordinary, virtual, empty and network paths, plus one that needs escaping. The remainders 7 and
  // 5 used below must match the lengths of the two arrays, or entries are skipped or read past the
  // end.
  const char16_t* bases[] = {u"C:\\Users", u"|:s|/|windrives|", u"|:s|/|localfixedmediumvolumes|/Music", u"",
                             u"\\\\srv\\share\\x", u"|$firefox|/", u"D:\\a&b\\<c>"};
  const char16_t* patterns[] = {u"*", u"*.doc", u"", u"a\"b'c", u"n\u00e4me*"};
  for (int round = 0; round < 20; ++round) {
    P<CBackupRules> rules = basq::makeP<CBackupRules>();
    const bool including = rng() % 2;
    // Gives 0 to 5 rules, so the empty list takes part too.
    const int count = static_cast<int>(rng() % 6);
    for (int i = 0; i < count; ++i) {
      P<CFileSet> set = basq::makeP<CFileSet>(
          CBackupPathSet(String(bases[rng() % 7])), patterns[rng() % 5],
          rng() % 2 ? CFileSet::Recursive : CFileSet::NonRecursive,
          rng() % 2 ? CFileSet::FoldersTransparent : CFileSet::FoldersOpaque,
          rng() % 2 ? CFileSet::CaseSensitive : CFileSet::CaseInsensitive);
      // Covers each combination of the four type bits, from 0, where all types are excluded, to
      // 15, where none is.
      set->setFileTypeMask(static_cast<int>(rng() % 16));
      // A client's second ID, where it gave one.
      rules->add(basq::makeP<CRule>(set.get(), including, "r" + basq::toString(i),
                                    rng() % 2 ? String() : "s" + basq::toString(i)));
    }
    const std::string text =
        checkWithTools(CBackupObjectsXMLSerializer::createXMLNodeFromRules(rules.get()));
    auto doc = loadXML(text);
    // Reading with the flag the rules were built with matters, because the reader takes the flag
    // from this argument and not from the XML.
    P<IBackupRules> back = CBackupObjectsXMLSerializer::createRulesFromXML(doc->GetRoot(), including);
    std::vector<P<CRule>> a = rulesOf(*rules->getIEnum()), b = rulesOf(*back->getIEnum());
    // Both lists are indexed together below, so a difference in length has to end the test here.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(b[i]->getID1(), a[i]->getID1());
      // The second ID has to survive as well: it is written as id2 where it is set, and a missing
      // attribute reads as empty.
      EXPECT_EQ(b[i]->getID2(), a[i]->getID2());
      EXPECT_EQ(b[i]->isIncluding(), including);
      EXPECT_TRUE(*b[i]->getFileSet() == *a[i]->getFileSet()) << text;
    }
  }
}

}  // namespace
}  // namespace strx
