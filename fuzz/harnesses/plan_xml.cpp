// The parts of a stored plan's XML (rules and file sets, options, location,
// destination folder, source volumes, schedule, user commands and proxy
// folders), read back as the plan reader does, written again, and the read
// schedule asked for its starts.

#include <wx/xml/xml.h>

#include <memory>

#include "../FuzzSupport.h"
#include "paneli/XMLUtils.h"
#include "strx/BackupObjectsXMLSerializer.h"
#include "strx/BackupPlan.h"
#include "strx/BackupRulesXMLSerializer.h"
#include "strx/FileSystemBackupLocation.h"

namespace {

using X = strx::CBackupObjectsXMLSerializer;
// The selector is taken modulo this, so readPart needs its cases to cover 0 to 9. A case numbered
// 10 would not be reached until this grows too.
constexpr unsigned kParts = 10;

// Reads one part from the node and writes it back. The node stays the document's; a node that a
// createXMLNode function returns belongs to the caller, and is deleted at once because just the
// writing matters. Reading comes before writing, so an exception from a reader leaves before there
// is a new node to free.
void readPart(unsigned which, wxXmlNode* node) {
  using strxfuzz::tolerate;
  switch (which % kParts) {
    case 0: {
      // The top bit of the selector byte is passed on as the flag, apart from the choice of the
      // part: 130 picks this case with the flag set, 10 picks it with the flag clear.
      basq::P<strx::IBackupRules> rules = X::createRulesFromXML(node, which & 0x80);
      delete X::createXMLNodeFromRules(rules.get());
      break;
    }
    case 1: {
      basq::P<strx::IFileSet> set = strx::CBackupRulesXMLSerializer::createIFileSetFromXML(node);
      delete strx::CBackupRulesXMLSerializer::createXMLNodeFromIFileSet(set.get());
      break;
    }
    case 2: delete X::createXMLNodeFromBackupOptions(*X::createBackupOptionsFromXML(node)); break;
    case 3: delete X::createXMLNodeFromImageBackupOptions(*X::createImageBackupOptionsFromXML(node)); break;
    // The temporary that holds the location lives until the end of the statement, so the pointer
    // from get() stays valid while the writer uses it. Splitting the line would need a variable to
    // hold it.
    case 4: delete X::createXMLNodeFromLocation(X::createLocationFromXML(node).get()); break;
    case 5: delete X::createXMLNodeFromImageDestFolder(X::createImageDestFolderFromXML(node)); break;
    case 6: {
      basq::TArray<basq::CVolumeID> volumes;
      X::initImageSourceVolumesFromXML(node, volumes);
      delete X::createXMLNodeFromImageSourceVolumes(volumes);
      break;
    }
    case 7: {
      basq::P<strx::CSchedule> schedule = X::createScheduleFromXML(node);
      delete X::createXMLNodeFromSchedule(schedule.get());
      // A constant and not the clock, so that an input gives the same answers on every run.
      const basq::CTime now = basq::CTime::fromCTime(1700000000);
      basq::CTime t;
      // Every question has its own tolerate, so that an exception from one does not keep the next
      // from being asked.
      tolerate([&] { schedule->getNextStartTime(t, now); });
      tolerate([&] { schedule->getMostRecentStartTime(t, now); });
      tolerate([&] { schedule->shouldStart(basq::CTime(), now, basq::CTimeSpan::fromHours(1)); });
      break;
    }
    case 8: delete X::createXMLNodeFromUserCommands(X::createUserCommandsFromXML(node).get()); break;
    // Just 9 is left for this case. The folders are read into a plan instead of being returned, so
    // an empty one is made to take them.
    default: {
      strx::CBackupPlan plan(u"fuzz");
      X::initUserProxyFoldersFromXML(node, plan);
      delete X::createXMLNodeFromUserProxyFolders(plan);
      break;
    }
  }
}

}  // namespace

// Parses the rest of the input as XML and gives its root to readPart. The document lives in the
// outer lambda and frees its nodes when that ends, so readPart must neither delete the root nor
// keep it. Input that yields no root is passed over.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned which = strxfuzz::selector(data, size);
  strxfuzz::tolerate([&] {
    wxXmlDocument doc;
    paneli::loadXMLDocumentFromUTF8Data(doc, data, static_cast<int>(size));
    if (doc.GetRoot()) strxfuzz::tolerate([&] { readPart(which, doc.GetRoot()); });
  });
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  // The document takes over the node in SetRoot and frees it at the end of the call, so unlike in
  // readPart the node must not be deleted here, nor used by the caller afterwards.
  auto seed = [&](const char* name, unsigned which, wxXmlNode* node) {
    wxXmlDocument doc;
    doc.SetRoot(node);
    const std::string text = paneli::saveXMLDocumentToString(doc).toUTF8();
    strxfuzz::putSeed(put, std::string("ours-") + name, which, text.data(), text.size());
  };
  // One plan serves the seeds for rules, options, user commands and proxy folders; each is written
  // from its own part of it, filled in just before.
  basq::P<strx::CBackupPlan> plan = basq::makeP<strx::CBackupPlan>(u"seed");
  plan->getInclusionRules()->add(basq::makeP<strx::CRule>(
      basq::makeP<strx::CFileSet>(strx::CBackupPathSet(basq::String(u"C:\\Users")), u"*.doc",
                                  strx::CFileSet::Recursive, strx::CFileSet::FoldersTransparent,
                                  strx::CFileSet::CaseInsensitive).get(),
      true, u"id"));
  seed("rules", 0x80, X::createXMLNodeFromRules(plan->getInclusionRules().get()));
  basq::P<strx::CFileSetUnionWithSingleFixedBaseFolder> fixed =
      basq::makeP<strx::CFileSetUnionWithSingleFixedBaseFolder>();
  fixed->setFixedBaseFolder(strx::CBackupPath(basq::String(u"D:\\Data")));
  fixed->add(basq::makeP<strx::CFileSet>().get());
  seed("fileset", 1, strx::CBackupRulesXMLSerializer::createXMLNodeFromIFileSet(fixed.get()));
  plan->getOptions()->setDataRetentionPeriod(basq::CTimeSpan::fromDays(3));
  plan->getOptions()->setReportMailType(strx::backupReportMailSMTP);
  seed("backup-options", 2, X::createXMLNodeFromBackupOptions(*plan->getOptions()));
  strx::CImageBackupOptions image;
  // New options must already hold an alternative, as element 0 is copied. The copy makes index 1
  // valid for the next line, which changes it into an incremental one and leaves the first as it
  // was.
  image.getVersioningOptionAlternatives().add(image.getVersioningOptionAlternatives()[0]);
  image.getVersioningOptionAlternatives()[1].initIncrementalBetweenFull(3);
  seed("image-backup-options", 3, X::createXMLNodeFromImageBackupOptions(image));
  strx::CFileSystemBackupLocation location(u"Docs", strx::CVolumeBasedURI(), basq::CURI(u"E:\\Backups"));
  seed("location", 4, X::createXMLNodeFromLocation(&location));
  // A location as a restore request sends it, nested past the XML loader's
  // bound.
  {
    // Written as text and not through seed, as no serializer would make these elements. The
    // location is a level too, so the innermost element is at depth 301.
    std::string nested = "<location type=\"filesystem\">";
    for (int i = 0; i < 300; ++i) nested += "<a>";
    for (int i = 0; i < 300; ++i) nested += "</a>";
    nested += "</location>";
    strxfuzz::putSeed(put, "ours-location-nested-300", 4, nested.data(), nested.size());
  }
  seed("dest-folder", 5,
       X::createXMLNodeFromImageDestFolder(strx::CVolumeBasedURI(basq::CVolumeID(), basq::CURI(u"E:\\Images"))));
  seed("source-volume-list", 6,
       X::createXMLNodeFromImageSourceVolumes(
           {basq::CVolumeID::fromString(u"\\\\?\\Volume{12345678-0000-0000-0000-000000000000}\\")}));
  strx::CSchedule schedule;
  // Lies 100 million seconds, about three years, before the "now" that readPart uses, so the
  // schedule has long been enabled when it is asked for its starts.
  schedule.setEnableTime(basq::CTime::fromCTime(1600000000));
  schedule.getEntries().add(strx::CScheduleEntry(strx::CScheduleEntry::weekly, 2, 30, 0,
                                                 basq::CTimeFields::sunday, 0, 2));
  // The weekly entry names a weekday; this one has none there and gives 31 in the next argument, a
  // day that some months lack.
  schedule.getEntries().add(strx::CScheduleEntry(strx::CScheduleEntry::monthly, 23, 0, 0,
                                                 basq::CTimeFields::none, 31, 3));
  seed("schedule", 7, X::createXMLNodeFromSchedule(&schedule));
  plan->getUserCommands()->setConnectCommand(strx::CUserCommand(u"net use", true));
  seed("user-command-list", 8, X::createXMLNodeFromUserCommands(plan->getUserCommands().get()));
  plan->setUserProxyFolders({strx::CNativePath(u"C:\\Proxy")});
  // The selector 9 has no label of its own in readPart and lands in the default case.
  seed("user-proxy-folder-list", 9, X::createXMLNodeFromUserProxyFolders(*plan));
}
