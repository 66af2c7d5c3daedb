// What a file-copy storage folder holds and a run state keeps: revision,
// timeline and folder timeline records, folder meta files (JSON) and stored
// names. The selector byte picks the parser.

#include <string>

#include "../FuzzSupport.h"
#include "strx/FileCopyFolderMetaInfo.h"
#include "strx/FileCopyNameManager.h"
#include "strx/FileRevision.h"
#include "strx/FileTimeline.h"
#include "strx/FolderTimeline.h"

namespace {

// Feeds the input to one of five parsers of file-copy records, picked by the selector modulo
// kindCount: 7 gives 2, a folder timeline. The seeds pass these same enumerators as their
// selectors, so a kind added or moved changes which parser existing inputs reach. kindCount has to
// stay last, as it is the divisor. Records and meta files are read through a stream, while stored
// names are taken straight from the bytes.
enum Kind : unsigned { revision, timeline, folderTimeline, metaFile, storedName, kindCount };

// Built on first use and kept for the life of the process, so the returned reference stays valid.
// The characters given to it are 40: the controls 1 to 31 without tab, which makes 30, and ten
// punctuation marks.
const strx::CFileCopyNameManager& legacyNames() {
  static const basq::P<strx::CFileCopyNameManager> names = [] {
    basq::String chars;
    for (char16_t c = 1; c < 32; ++c)
      if (c != 9) chars += c;
    return basq::makeP<strx::CFileCopyNameManager>(247, chars + u"*/:<>?\\|\"'");
  }();
  return *names;
}

}  // namespace

// One outer tolerate covers the whole case, so an error thrown by a step skips the steps after it,
// unless that step has a tolerate of its own.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned kind = strxfuzz::selector(data, size) % kindCount;
  strxfuzz::tolerate([&] {
    basq::P<basq::CBufferStream> s = strxfuzz::streamOf(data, size);
    basq::CDataInStream in(s.get());
    switch (kind) {
      // The braces matter: with parentheses this statement would declare a new variable called in
      // and read nothing.
      case revision: strx::CFileRevision{in}; break;
      case timeline: {
        strx::CFileTimeline t(in);
        // The revisions arrive in whatever order the input gives them, so they are sorted before
        // the lookup by time.
        t.sortRevisions();
        t.findActiveRevisionAtTime(basq::CTime::fromMicros(1700000000000000));
        break;
      }
      case folderTimeline: strx::CFolderTimeline().load(in); break;
      case metaFile: {
        // As a folder of "a.txt" and an old revision of it reads it, then whole.
        strx::CFolderContents folder;
        for (const char16_t* name : {u"a.txt", u"a-[2024-03-05--14-07 [01b2cdab]].txt"})
          folder.getItems().add(strx::CFolderItem(basq::IFileInfoBase::typeFile, name, 1, basq::CTime()));
        const strx::CFileCopyFolderMetaInfo::Lookups lookups = strx::CFolderTimeline::metaLookups(folder, legacyNames());
        strx::CFileCopyFolderMetaInfo forFolder;
        // Has its own tolerate so that an error in the filtered load does not stop the whole load
        // below from running on the same bytes.
        strxfuzz::tolerate([&] { forFolder.load(s.get(), &lookups); });
        // The first load has moved the stream; without the rewind the second would start wherever
        // that one stopped.
        s->seek(0);
        strx::CFileCopyFolderMetaInfo meta;
        meta.load(s.get());
        meta.getItemFromOldRevAssocID(u"a.txt", legacyNames());
        // Storing what was loaded runs the writer on values taken from the input; the output is
        // not compared with anything.
        basq::CBufferStream out;
        meta.store(&out);
        break;
      }
      case storedName: {
        // Any text is tried in both roles, as a stored name to parse and unescape and as a source
        // name to escape.
        const basq::String name = basq::String::fromUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
        basq::String assocID;
        basq::CTime modified, superseded;
        legacyNames().parseDestName(name, assocID, modified, superseded);
        legacyNames().unescapeNewestRevisionDestName(name);
        legacyNames().getNewestRevisionDestName(name);
        break;
      }
    }
  });
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  strx::CFileRevision old(u"a-[2024-03-05--14-07 [01b2cdab]].txt", 3, basq::CTime::fromMicros(1),
                          basq::CTime::fromMicros(2), basq::CTime::fromMicros(3));
  old.setModifiedTime(basq::CTime::fromMicros(4));
  basq::P<strx::CFileTimeline> t = basq::makeP<strx::CFileTimeline>(u"a.txt", u"a.txt");
  t->getRevisions().add(basq::makeP<strx::CFileRevision>(u"a.txt", 3, basq::CTime::fromMicros(5), basq::CTime(),
                                                          basq::CTime()));
  // The timeline gets its own copy, so old is still there to be stored alone as the revision seed.
  t->getRevisions().add(basq::makeP<strx::CFileRevision>(old));
  strx::CFolderTimeline folder;
  folder.setFileTimeline(t);
  // Writes one record into a fresh buffer and puts it under the kind whose parser reads it. The
  // write callback runs before this returns, so it may capture locals by reference.
  auto putRecord = [&](const char* name, unsigned kind, const std::function<void(basq::CDataOutStream&)>& write) {
    basq::CBufferStream out;
    basq::CDataOutStream data(out);
    write(data);
    strxfuzz::putSeed(put, name, kind, out.getBuffer().getData(), out.getBuffer().getUsed());
  };
  putRecord("ours-revision", revision, [&](basq::CDataOutStream& o) { old.store(o); });
  putRecord("ours-timeline", timeline, [&](basq::CDataOutStream& o) { t->store(o); });
  putRecord("ours-folder-timeline", folderTimeline, [&](basq::CDataOutStream& o) { folder.store(o); });
  strx::CFileCopyFolderMetaInfo meta;
  meta.addItem(u"a.txt", basq::CTime::fromMicros(1709644053250001), 3, basq::CTime::fromMicros(1), 2);
  // The item with nothing known: empty times and sizes of -1.
  meta.addItem(u"b", basq::CTime(), -1, basq::CTime(), -1);
  basq::CBufferStream metaOut;
  meta.store(&metaOut);
  strxfuzz::putSeed(put, "ours-meta", metaFile, metaOut.getBuffer().getData(), metaOut.getBuffer().getUsed());
  // Past the reader's bounds: nesting, and a run between separators.
  const std::string nested = "{\"x\": " + std::string(1001, '[') + std::string(1001, ']') + ", \"items\": {}}";
  // The brackets balance, so only the depth sets this apart from ordinary JSON: 1001 arrays inside
  // the outer object.
  strxfuzz::putSeed(put, "ours-meta-nested-past-the-bound", metaFile, nested.data(), nested.size());
  // The name is 65537 characters, one more than 65536.
  const std::string longName = "{\"items\": {\"" + std::string(65537, 'n') + "\": {\"s\": 1}}}";
  strxfuzz::putSeed(put, "ours-meta-name-past-the-bound", metaFile, longName.data(), longName.size());
  // Names the folder holds, an old revision it does not, repeated names and
  // items, members of other kinds.
  const std::string mixed =
      "{\"v\": [1, {\"items\": 2}], \"items\": {\"a.txt\": {\"s\": 1}, \"a-[2023-01-05--10-07 [01b2cdab]].txt\": "
      "{\"m\": \"2023-01-05T10:07:00.000000Z\", \"x\": {\"s\": []}}, \"b.txt\": {\"ps\": 9}, \"a.txt\": null}, "
      "\"items\": {\"a.txt\": {\"pm\": \"2024-03-05T13:07:00.000000Z\", \"ps\": 18446744073709551615}}}";
  // Here "items" comes twice at the top level and "a.txt" three times, once as null. The last "ps"
  // is 2^64 - 1, which a signed 64-bit integer cannot hold.
  strxfuzz::putSeed(put, "ours-meta-for-a-folder", metaFile, mixed.data(), mixed.size());
  // Seeds are named by length, here 12, 45 and 20; a further name needs a length of its own, or
  // two seeds would share a name.
  for (const char* name : {"a!3f!!$!.txt", "Budget 2024-[2019-11-02--08-00 [06aa77]].xlsx", "notes [[final]]].txt"})
    strxfuzz::putSeed(put, std::string("ours-name-") + std::to_string(std::string(name).size()), storedName, name,
                      std::string(name).size());
}
