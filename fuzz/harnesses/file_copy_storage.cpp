// What a file-copy storage keeps on disk as a restore, a browse and the next
// backup read it back: a storage folder's listing with its meta files, the
// storage's params file with the names its settings make, and the plan file.
// The selector byte picks which.
//
// A listing input: a flags byte (1: zip-wrapped storage, 2: as of a time,
// 4: every file counts as finished), with flag 2 a time in minutes (int32,
// little-endian), then entries of a tag byte ('f' file, 'd' folder, 'm'
// "[[meta]]", 'n' "[[meta-new]]"), a length (uint16, little-endian) and the
// name or the meta file's bytes. The harness makes them in /top of a
// storage of its private folder, then lists, browses and restores it.
//
// A params input: a flags byte (1: "params" exists, 2: its copy in
// "fallback" exists), a length (uint16, little-endian), the file's bytes,
// then names, one a line, which the storage's naming escapes and unescapes.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../FuzzSupport.h"
#include "basq/LocalFileSystem.h"
#include "strx/BackupItem.h"
#include "strx/BackupPlan.h"
#include "strx/FileCopyBackupItemLoader.h"
#include "strx/FileCopyRestorer.h"
#include "strx/FileCopyStorage.h"
#include "strx/PlanDocument.h"

namespace fs = std::filesystem;

namespace {

enum Kind : unsigned { listing, params, planFile, kindCount };

enum ListingFlags : unsigned { zipWrapped = 1, atTime = 2, allFinished = 4 };
enum ParamsFlags : unsigned { paramsFile = 1, fallbackFile = 2 };

// Steps a job or a restore may take on inputs this small; more is a hang.
constexpr int kMaxSteps = 100000;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "file_copy_storage: %s\n", what);
  std::abort();
}

basq::IFileSystem* localFS() { return basq::CFileSystem::getDefault().get(); }
basq::CURI uriOf(const std::string& host) { return basq::CURI(basq::fromHostPath(host), false); }

std::string inPrivate(const std::string& name) { return strxfuzz::privateFolder() + "/" + name; }

// False where the input made a folder of that name first.
bool writeBytes(const std::string& path, const std::string& bytes) {
  if (fs::is_directory(path)) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) fail("cannot write a file of the private folder");
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return true;
}

// One storage of each kind per process.
strx::CFileCopyStorage& storage(bool zip) {
  static basq::P<strx::CFileCopyStorage> storages[2];
  basq::P<strx::CFileCopyStorage>& s = storages[zip ? 1 : 0];
  if (!s) {
    const std::string folder = inPrivate(zip ? "zip" : "plain");
    const strx::BackupFormat format = zip ? strx::backupFormatFileZIP : strx::backupFormatFileCopy;
    strx::CFileCopyStorage::ensureStorageFolderInitialized(localFS(), uriOf(folder), format, false, false);
    s = new strx::CFileCopyStorage(localFS(), uriOf(folder), uriOf(inPrivate("tmp")), format, false, basq::String(),
                                   nullptr);
  }
  return *s;
}

// The top-level entries of the private folder: a restore writes nowhere else.
std::set<std::string> privateEntries() {
  std::set<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(strxfuzz::privateFolder()))
    names.insert(e.path().filename().string());
  return names;
}

struct Reader {
  const uint8_t* data;
  size_t size;
  bool take(size_t n, std::string& out) {
    if (n > size) return false;
    out.assign(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    return true;
  }
  bool u16(size_t& v) {
    std::string b;
    if (!take(2, b)) return false;
    v = size_t(uint8_t(b[0])) | size_t(uint8_t(b[1])) << 8;
    return true;
  }
};

// A name the harness may make in its folder: one component, nothing else.
bool isPlainName(const std::string& name) {
  return !name.empty() && name.size() <= 250 && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

class CKeepItems : public basq::CBase, public virtual strx::IBackupItemLoader::ILoadedSubItemHandler {
 public:
  void handleLoadedSubItems(strx::CBackupItem*, strx::IBackupItemLoader::ItemArray* subItems) override {
    items = subItems;
  }
  basq::P<strx::IBackupItemLoader::ItemArray> items;
};

// A browse of one folder as the loader's thread serves it.
basq::P<strx::IBackupItemLoader::ItemArray> browse(strx::CFileCopyStorage& s, const strx::CBackupPath& path,
                                                   const basq::CTime& time,
                                                   strx::CFileCopyBackupItemLoader::KeptFolders& kept) {
  basq::P<CKeepItems> handler = new CKeepItems();
  basq::P<strx::CBackupItem> item = new strx::CBackupItem();
  basq::P<strx::CFileCopyBackupItemLoader::CJob> job =
      new strx::CFileCopyBackupItemLoader::CJob(handler.get(), path, item.get(), time, nullptr);
  job->prepare(&s, &kept);
  for (int step = 0; !job->isFinished(); ++step) {
    if (step == kMaxSteps) fail("a browse job did not finish");
    job->work();
  }
  return handler->items;
}

void readListing(const uint8_t* data, size_t size) {
  Reader in{data, size};
  std::string flagByte;
  if (!in.take(1, flagByte)) return;
  const unsigned flags = uint8_t(flagByte[0]);
  basq::CTime time;
  if (flags & atTime) {
    std::string b;
    if (!in.take(4, b)) return;
    const auto minutes = int32_t(uint32_t(uint8_t(b[0])) | uint32_t(uint8_t(b[1])) << 8 |
                                 uint32_t(uint8_t(b[2])) << 16 | uint32_t(uint8_t(b[3])) << 24);
    time = basq::CTime::fromMicros(0) + basq::CTimeSpan::fromMinutes(minutes);
  }
  const bool zip = flags & zipWrapped;
  strx::CFileCopyStorage& s = storage(zip);
  const std::string top = inPrivate(zip ? "zip/dataz/top" : "plain/data/top");
  strxfuzz::emptyFolder(top);
  const std::string dest = inPrivate("dest");
  strxfuzz::emptyFolder(dest);
  const std::string archive = zip ? ".zip" : "";
  basq::TSet<basq::String> finished;
  for (int entries = 0; in.size && entries < 64; ++entries) {
    std::string tag, body;
    size_t length;
    if (!in.take(1, tag) || !in.u16(length) || !in.take(length, body)) return;
    switch (tag[0]) {
      case 'f':
        if (!isPlainName(body) || !writeBytes(top + "/" + body + archive, "")) return;
        if (flags & allFinished) finished.add(basq::String::fromUTF8(body));
        break;
      case 'd': {
        if (!isPlainName(body)) return;
        // A name the input made a file first cannot be a folder too.
        std::error_code made;
        fs::create_directories(top + "/" + body, made);
        if (made) return;
        break;
      }
      case 'm':
        if (!writeBytes(top + "/[[meta]]" + archive, body)) return;
        break;
      case 'n':
        if (!writeBytes(top + "/[[meta-new]]" + archive, body)) return;
        break;
      default: return;
    }
  }
  const std::set<std::string> before = privateEntries();

  // The next backup's listing of the folder.
  strxfuzz::tolerate([&] {
    basq::P<strx::IOperation> op =
        s.beginGetFolderContentsAndTimeline(strx::CStoragePath::fromNormalizedText(u"/top"), false, finished);
    op->waitFinished(-1);
    auto listed = basq::castTo<strx::IFileCopyStorage::CFolderContentsAndTimeline>(op->getResult());
    listed->timeline->keptFoldersAt(*listed->contents, *s.getNameManager(), time);
    for (const strx::CFolderTimeline::TimelineMap* map :
         {&listed->timeline->getFileTimelineMap(), &listed->timeline->getDeletedFileTimelineMap()})
      for (const auto& [name, timeline] : *map)
        if (timeline) timeline->findActiveRevisionAtTime(time);
    // The run state keeps the timeline: what it writes it must read back.
    basq::CBufferStream stored, again;
    basq::CDataOutStream out(stored), outAgain(again);
    listed->timeline->store(out);
    stored.seek(0);
    basq::CDataInStream in(&stored);
    strx::CFolderTimeline loaded;
    try {
      loaded.load(in);
    } catch (const std::exception&) {
      fail("a stored folder timeline does not read back");
    }
    loaded.store(outAgain);
    if (!(stored.getBuffer() == again.getBuffer())) fail("a stored folder timeline reads back otherwise");
  });

  // A browse: the root, the folder, and each folder it shows.
  strxfuzz::tolerate([&] {
    strx::CFileCopyBackupItemLoader::KeptFolders kept;
    browse(s, strx::CBackupPath(), time, kept);
    basq::P<strx::IBackupItemLoader::ItemArray> items = browse(s, strx::CBackupPath(u"|:p|/top"), time, kept);
    if (!items) return;
    for (const basq::P<strx::CBackupItem>& item : *items)
      if (item->getType() == basq::IFileInfoBase::typeFolder)
        strxfuzz::tolerate([&] { browse(s, strx::CBackupPath(u"|:p|/top/" + item->getName()), time, kept); });
  });

  // A restore of everything as of the time.
  strxfuzz::tolerate([&] {
    basq::P<strx::CFileCopyRestorer> restorer =
        new strx::CFileCopyRestorer(&s, localFS(), uriOf(dest), nullptr, time, nullptr, false);
    for (int step = 0; !restorer->isFinished(); ++step) {
      if (step == kMaxSteps) fail("a restore did not finish");
      restorer->work();
    }
  });
  if (privateEntries() != before) fail("a restore wrote beside its destination folder");
}

void readParams(const uint8_t* data, size_t size) {
  Reader in{data, size};
  std::string flagByte, bytes;
  size_t length;
  if (!in.take(1, flagByte) || !in.u16(length) || !in.take(length, bytes)) return;
  const unsigned flags = uint8_t(flagByte[0]);
  const std::string folder = inPrivate("params");
  strxfuzz::emptyFolder(folder);
  fs::create_directories(folder + "/fallback");
  if (flags & paramsFile) writeBytes(folder + "/params", bytes);
  if (flags & fallbackFile) writeBytes(folder + "/fallback/params", bytes);
  basq::P<strx::CFileCopyStorageParams> p;
  strxfuzz::tolerate([&] { p = strx::CFileCopyStorageParams::loadWithLegacyFallback(localFS(), uriOf(folder)); });
  if (!p) return;
  // A storage opened on them builds its naming from them.
  basq::P<strx::CFileCopyNameManager> names;
  strxfuzz::tolerate([&] {
    const strx::BackupFormat format = p->getFilesZIPWrapped() ? strx::backupFormatFileZIP : strx::backupFormatFileCopy;
    basq::P<strx::CFileCopyStorage> s =
        new strx::CFileCopyStorage(localFS(), uriOf(folder), uriOf(inPrivate("tmp")), format, p->getCompressZIPFiles(),
                                   p->getEncryptZIPFiles() ? u"pw" : u"", nullptr);
    names = s->getNameManager();
  });
  if (!names) return;
  const int32_t max = names->getMaxNameLength();
  const std::string rest(reinterpret_cast<const char*>(in.data), in.size);
  size_t start = 0;
  for (int count = 0; start <= rest.size() && count < 16; ++count) {
    size_t end = rest.find('\n', start);
    if (end == std::string::npos) end = rest.size();
    const basq::String name = basq::String::fromUTF8(std::string_view(rest).substr(start, end - start));
    start = end + 1;
    strxfuzz::tolerate([&] {
      const basq::String stored = names->getNewestRevisionDestName(name);
      const basq::String back = names->unescapeNewestRevisionDestName(stored);
      // An escape takes at most six characters (of one byte) for one, and
      // the marker and a bracket four more: names this short are kept whole.
      const size_t bound = name.length() * 6 + 4;
      const bool whole = (max == -1 || bound + 31 <= size_t(max)) && name.toUTF8().size() * 6 + 4 + 31 <= 255;
      if (whole && back != name) fail("a stored name does not unescape to its source name");
      const basq::CTime modified = basq::CTime::fromMicros(1709644053250001);
      const basq::String old = names->getOldRevisionDestName(stored, modified, modified);
      basq::String assocID;
      basq::CTime nameModified, superseded;
      names->parseDestName(old, assocID, nameModified, superseded);
      if (whole && assocID != stored) fail("an old revision's name does not lead back to its file");
      names->parseDestName(name, assocID, nameModified, superseded);
      names->unescapeNewestRevisionDestName(name);
    });
  }
}

void readPlanFile(const uint8_t* data, size_t size) {
  const std::string folder = inPrivate("plan");
  strxfuzz::emptyFolder(folder);
  writeBytes(folder + "/__plan__", std::string(reinterpret_cast<const char*>(data), size));
  strxfuzz::tolerate(
      [&] { strx::CFileCopyStorage::loadBackupPlanFromStorageFolder(localFS(), uriOf(folder), true, true); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  switch (strxfuzz::selector(data, size) % kindCount) {
    case listing: readListing(data, size); break;
    case params: readParams(data, size); break;
    case planFile: readPlanFile(data, size); break;
  }
  return 0;
}

namespace {

void addEntry(std::string& out, char tag, const std::string& body) {
  out += tag;
  out += char(body.size() & 0xff);
  out += char(body.size() >> 8);
  out += body;
}

std::string metaBytes(const strx::CFileCopyFolderMetaInfo& meta) {
  basq::CBufferStream out;
  meta.store(&out);
  return std::string(reinterpret_cast<const char*>(out.getBuffer().getData()), out.getBuffer().getUsed());
}

}  // namespace

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  // Names and meta files as a run writes them.
  strx::CFileCopyNameManager names(247, strx::CFileCopyStorageParams::getLegacyParams()->getCharsToEscape());
  const basq::CTime modified = basq::CTime::fromMicros(1709644053250001);
  const basq::CTime superseded = basq::CTime::fromMicros(1709715600500000);
  const std::string f = names.getNewestRevisionDestName(u"f.txt").toUTF8();
  const std::string fOld = names.getOldRevisionDestName(u"f.txt", modified, superseded).toUTF8();
  const std::string gone = names.getOldRevisionDestName(u"gone?.txt", modified, superseded).toUTF8();
  const std::string keptFolder = names.getOldRevisionDestName(u"sub", modified, superseded).toUTF8();
  strx::CFileCopyFolderMetaInfo meta;
  meta.addItem(u"f.txt", superseded, 11, modified, 3);
  strx::CFileCopyFolderMetaInfo inProgress;
  inProgress.addItem(u"f.txt", superseded + basq::CTimeSpan::fromMinutes(5), 12, superseded, 11);

  std::string plain(1, '\0');
  for (const std::string& name : {f, fOld, gone, names.getNewestRevisionDestName(u"what?.txt").toUTF8()})
    addEntry(plain, 'f', name);
  addEntry(plain, 'd', "folder");
  addEntry(plain, 'm', metaBytes(meta));
  strxfuzz::putSeed(put, "ours-listing", listing, plain.data(), plain.size());

  // As of a time before "sub" became a file, with a run interrupted.
  std::string kept(1, char(atTime | allFinished));
  const auto minutes = uint32_t(modified.toMicros() / 60000000 + 1);
  for (int i = 0; i < 4; ++i) kept += char(minutes >> (8 * i));
  for (const std::string& name : {f, fOld, std::string("sub")}) addEntry(kept, 'f', name);
  addEntry(kept, 'd', keptFolder);
  addEntry(kept, 'm', metaBytes(meta));
  addEntry(kept, 'n', metaBytes(inProgress));
  strxfuzz::putSeed(put, "ours-listing-kept-folder", listing, kept.data(), kept.size());

  std::string zipped(1, char(zipWrapped));
  addEntry(zipped, 'f', f);
  addEntry(zipped, 'd', "folder");
  strxfuzz::putSeed(put, "ours-listing-zip", listing, zipped.data(), zipped.size());

  // The params files a storage writes: plain, legacy and zip-wrapped.
  const std::string folder = inPrivate("seed-params");
  strxfuzz::emptyFolder(folder);
  const auto putParams = [&](const char* name, const strx::CFileCopyStorageParams& p) {
    p.store(localFS(), uriOf(folder));
    FILE* file = std::fopen((folder + "/params").c_str(), "rb");
    if (!file) fail("the seed's params file was not written");
    std::string bytes(4096, '\0');
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
    std::fclose(file);
    std::string input(1, char(paramsFile | fallbackFile));
    input += char(bytes.size() & 0xff);
    input += char(bytes.size() >> 8);
    input += bytes + "what?.txt\nf.txt\nnotes [[final]]].txt\na!$!\n" + gone;
    strxfuzz::putSeed(put, name, params, input.data(), input.size());
  };
  strx::CFileCopyStorageParams fresh;
  fresh.setMaxNameLength(247);
  putParams("ours-params", fresh);
  putParams("ours-params-legacy", *strx::CFileCopyStorageParams::getLegacyParams());
  strx::CFileCopyStorageParams zip;
  zip.setMaxNameLength(247);
  zip.setFilesZIPWrapped(true);
  zip.setCompressZIPFiles(true);
  putParams("ours-params-zip", zip);

  // The plan file as a run stores it.
  basq::P<strx::CBackupPlan> plan = basq::makeP<strx::CBackupPlan>(u"seed");
  plan->setName(u"Documents");
  basq::CBufferStream planOut;
  strx::saveBackupPlanToStream(planOut, plan.get());
  strxfuzz::putSeed(put, "ours-plan", planFile, planOut.getBuffer().getData(), planOut.getBuffer().getUsed());
  // The same nested past the XML loader's bound.
  std::string nested(reinterpret_cast<const char*>(planOut.getBuffer().getData()), planOut.getBuffer().getUsed());
  std::string levels;
  for (int i = 0; i < 300; ++i) levels += "<a>";
  for (int i = 0; i < 300; ++i) levels += "</a>";
  nested.insert(nested.find("</backup-plan>"), levels);
  strxfuzz::putSeed(put, "ours-plan-nested-300", planFile, nested.data(), nested.size());
}
