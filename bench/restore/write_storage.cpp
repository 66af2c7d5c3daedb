// Writes a host folder tree into a local data-based storage as one finished
// full run, with the format's writers directly (no source walk, no state
// database): every folder one full revision, small files' data in data
// batches, larger files as data items. For the restore benchmark, which
// restores the storage with strx_restore beside restic and borg.
//
//   write_storage SOURCE STORAGE [--password TEXT]
//
// Without a $WINSIM_ROOT drive C: is the host's "/" (a machine of its own
// in a temporary folder). Hard links are written as separate files.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "basq/Files.h"
#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "basq/SimpleType.h"
#include "basq/SystemPaths.h"
#include "strx/AppConfig.h"
#include "strx/BackupParams.h"
#include "strx/BeginRunFile.h"
#include "strx/DataBatch.h"
#include "strx/DataItemCreator.h"
#include "strx/Differ.h"
#include "strx/DiffDataAnalyzer.h"
#include "strx/FolderIndexFile.h"
#include "strx/FolderRevisionID.h"
#include "strx/LegacyRunInfo.h"
#include "strx/LocalStorage.h"
#include "strx/NameOrder.h"
#include "strx/RunInfoBase.h"

namespace fs = std::filesystem;
using basq::P;
using basq::String;

namespace {

// Builds a complete backup run from a host folder by driving the storage classes in sequence. main
// prepares the path mapping, the storage and the parameters, begins a run, and needs the ID it
// returns before Writer::folder may start. That method walks the tree recursively: it collects
// small contents in the folder's own batches, sends larger ones through dataItem, and uploads the
// folder's index in parts. The Writer carries the storage, parameters, run ID and totals through
// the recursion. endRun comes after the whole tree is stored.
constexpr int64_t kBatchLimit = 1 << 20;
constexpr size_t kEntriesPerPart = 1000;

String windowsPathOf(const fs::path& host) {
  std::string p = "C:" + host.lexically_normal().string();
  for (char& c : p)
    if (c == '/') c = '\\';
  while (p.size() > 3 && p.back() == '\\') p.pop_back();
  return String::fromUTF8(p);
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Serializes a format writer into memory, because the storage calls take a pointer and a length.
template <class W>
std::string bytesOf(W& writer) {
  basq::CBufferStream out;
  basq::CDataOutStream dout(&out);
  writer.store(dout);
  return std::string(reinterpret_cast<const char*>(out.getBuffer().getData()), out.getBuffer().getUsed());
}

basq::TBuffer<unsigned char> bufferOf(const std::string& s) {
  return basq::TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Feeds the whole content to the analyzer as a single piece at offset 0, then reads the full
// digest after finish. dataItem needs this ahead of the data, since the item creator takes the
// digest in its constructor.
basq::TBuffer<unsigned char> fullDigestOf(const strx::CBackupParams& params, const std::string& content) {
  P<strx::CDiffDataAnalyzer> a(new strx::CDiffDataAnalyzer(params.calcBlockSize(static_cast<int64_t>(content.size())),
                                                          params.getBlockDigestType().get(),
                                                          params.getFullDigestType().get(), nullptr));
  a->blockDiffed(0, static_cast<int64_t>(content.size()), reinterpret_cast<const unsigned char*>(content.data()),
                 static_cast<int32_t>(content.size()), nullptr, 0, nullptr, nullptr);
  a->finish();
  return a->getFullDigestData();
}

struct Writer {
  P<strx::CLocalStorage> storage;
  P<strx::CBackupParams> params;
  int64_t runID = -1;
  int64_t files = 0, bytes = 0;

  // Stores one content as a data item of its own and returns the item's ID for the folder index.
  // The content stays in memory throughout, as both the digest and the differ read it.
  String dataItem(const std::string& content, const String& revision, const strx::CBackupPath& path) {
    const int64_t size = static_cast<int64_t>(content.size());
    P<strx::CDataItemCreator> creator(new strx::CDataItemCreator(storage.get(), path, u"", params->calcBlockSize(size),
                                                                 fullDigestOf(*params, content), size, revision,
                                                                 String(), params.get()));
    strx::CDataItemCreator::InitResult init;
    // doInit is repeated while it answers initPending; the answer that ends the loop decides
    // whether the content has to be written.
    while ((init = creator->doInit()) == strx::CDataItemCreator::initPending) {
    }
    // For an item that already exists the differ is skipped, and the creator's ID below is used
    // all the same.
    if (init != strx::CDataItemCreator::initItemExists) {
      basq::TBuffer<unsigned char> b = bufferOf(content);
      P<basq::CBufferStream> in(new basq::CBufferStream(&b));
      P<strx::CDiffer> differ(new strx::CDiffer(creator.get(), in.get(), nullptr));
      while (!differ->isFinished()) differ->work();
    }
    return creator->getDataItemID().toString();
  }

  // Writes one folder as a full revision, subfolders first: the recursive call returns before the
  // part that lists the subfolder is uploaded. runID has to be set by then, because the revision
  // ID is made from it.
  void folder(const fs::path& host, const strx::CBackupPath& path) {
    std::vector<fs::directory_entry> entries{fs::directory_iterator(host), fs::directory_iterator()};
    std::vector<std::pair<String, fs::directory_entry>> named;
    for (const auto& e : entries) named.emplace_back(String::fromUTF8(e.path().filename().string()), e);
    // Directory iteration has no specified order. The parts are cut from this one sorted list, so
    // code point order also holds from one part to the next.
    std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) {
      return strx::compareNamesInCodePointOrder(a.first, b.first) < 0;
    });
    const String revision = strx::CFolderRevisionID(params.get(), path, runID).toString();
    // One batch creator serves all parts of the folder, so it is made outside the part loop.
    P<strx::CDataBatchCreator> batches(new strx::CDataBatchCreator(storage.get(), params.get(), revision));
    int64_t total = 0;
    // Rounds up: 2500 entries give (2500 + 999) / 1000 = 3 parts. An empty folder would give 0,
    // and max raises that to 1, so it still uploads an index part marked as last.
    size_t parts = std::max<size_t>(1, (named.size() + kEntriesPerPart - 1) / kEntriesPerPart);
    for (size_t p = 0; p < parts; ++p) {
      strx::CFolderIndexWriter writer(params.get());
      for (size_t i = p * kEntriesPerPart; i < std::min(named.size(), (p + 1) * kEntriesPerPart); ++i) {
        const auto& [name, e] = named[i];
        struct stat st;
        // lstat describes a symbolic link itself instead of following it. An entry that can't be
        // examined is left out of the index.
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        strx::CFolderIndexMetaInfo meta;
        std::vector<strx::CFolderIndexData> data;
        // Both times come from the modification time, as POSIX stat has no creation time.
        meta.setDataModifiedTime(basq::CTime::fromCTime(st.st_mtime));
        meta.setCreatedTime(basq::CTime::fromCTime(st.st_mtime));
        if (S_ISLNK(st.st_mode)) {
          meta.setType(basq::IFileInfoBase::typeSymLink);
          meta.setSymLinkType(basq::IFileInfoBase::symLinkFile);
          // The target stays relative or absolute as it was written, with just the separators
          // turned: ../lib/a becomes ..\lib\a.
          std::string target = fs::read_symlink(e.path()).string();
          for (char& c : target)
            if (c == '/') c = '\\';
          meta.setSymLinkTargetPath(String::fromUTF8(target));
        } else if (S_ISDIR(st.st_mode)) {
          meta.setType(basq::IFileInfoBase::typeFolder);
          folder(e.path(), path.cloneAddOriginalPathComponent(name));
        } else if (S_ISREG(st.st_mode)) {
          meta.setType(basq::IFileInfoBase::typeFile);
          meta.setSize(st.st_size);
          std::string content = readAll(e.path());
          strx::CFolderIndexData d;
          d.setID(String());
          // The limit is inclusive: 1,048,576 bytes still go into a batch, one byte more makes a
          // data item. An empty file takes the batch path too.
          if (static_cast<int64_t>(content.size()) <= kBatchLimit) {
            strx::CDataBatchID id;
            int32_t offset = -1;
            // addData fills in the batch ID and the offset, which the index entry needs to find
            // the content again.
            batches->addData(name, String(), bufferOf(content), &id, &offset);
            d.setContainerType(strx::DataBatchContainer);
            d.setContainerID(id.toString());
            d.setBatchOffset(offset);
            d.setSize_Batch(static_cast<int64_t>(content.size()));
            d.setBlockSize_Batch(params->calcBlockSize(static_cast<int64_t>(content.size())));
            d.setBlockDigestID_Batch(strx::digestMD4);
            d.setFullDigestID_Batch(strx::digestSHA1);
            d.getFullDigestData_Batch().setUsed(20);
          } else {
            d.setContainerType(strx::DataItemContainer);
            d.setContainerID(dataItem(content, revision, path.cloneAddOriginalPathComponent(name)));
          }
          data.push_back(d);
          total += static_cast<int64_t>(content.size());
          ++files;
          bytes += static_cast<int64_t>(content.size());
        } else {
          // Sockets, pipes and devices get no index entry.
          continue;
        }
        // Folders and links carry no data records, so they pass a null pointer with a count of 0.
        writer.addEntry(name, true, -1, meta, data.empty() ? nullptr : data.data(), static_cast<int32_t>(data.size()));
      }
      const bool last = p + 1 == parts;
      // By now every file of the folder has been added, and the batches are finished before the
      // part marked last is uploaded.
      if (last) batches->finish();
      std::string stored = bytesOf(writer);
      // The folder's total size is complete just at the last part; earlier parts pass -1 in its
      // place.
      storage->uploadFolderIndexPart(revision, static_cast<int>(p), stored.data(), static_cast<int>(stored.size()),
                                     last, last ? total : -1, strx::folderIndexFileTypeFull);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SOURCE STORAGE [--password TEXT]\n", argv[0]);
    return 2;
  }
  const fs::path source = fs::absolute(argv[1]), storagePath = fs::absolute(argv[2]);
  std::string password = "strx backup sample";
  // The bound keeps argv[++i] in range, so a trailing --password without a text is passed over.
  for (int i = 3; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--password") password = argv[++i];
  try {
    strx::CAppConfig::get();
    if (!std::getenv("WINSIM_ROOT")) {
      std::string templ = (fs::temp_directory_path() / "write_storage-XXXXXX").string();
      if (!::mkdtemp(templ.data())) throw std::runtime_error("cannot make a temporary folder");
      std::ofstream(fs::path(templ) / "drives.ini") << "[drives]\nC=/\n";
      std::ofstream(fs::path(templ) / "folders.ini");
      ::setenv("WINSIM_ROOT", templ.c_str(), 1);
      // The variable was set within this process, so cached environment values are dropped for the
      // new one to be seen.
      basq::CCachedEnvVars::clear();
    }
    fs::create_directories(storagePath);
    fs::create_directories(storagePath.string() + ".tmp");
    Writer w;
    P<basq::CFileSystem> files(new basq::CFileSystem());
    w.storage = new strx::CLocalStorage(files.get(), basq::CURI(basq::fromHostPath(storagePath.string()), false),
                                        basq::CURI(basq::fromHostPath(storagePath.string() + ".tmp"), false), false,
                                        basq::TPathImpl<basq::CWindowsPathTraits>(), nullptr);
    w.params = new strx::CBackupParams();
    w.params->setEncryptPassword(basq::TCryptBuffer<char>::fromString(password));
    const strx::CBackupPath root(windowsPathOf(source));
    strx::CBeginRunFileWriter begin(w.params.get());
    strx::CLegacyRunFileWriter legacy(w.params.get());
    strx::CEndRunFileWriter end(w.params.get());
    begin.getRunInfo().addRootFolderPath(root);
    legacy.getRunInfo().addRootFolderPath(root);
    end.getRunInfo().addRootFolderPath(root);
    // All three run files are serialized before the run begins; the legacy bytes are passed to
    // both beginRun and endRun.
    std::string b = bytesOf(begin), l = bytesOf(legacy), e = bytesOf(end);
    P<strx::IOperation> op = w.storage->beginRun(strx::runTypeFull, b.data(), static_cast<int>(b.size()), l.data(),
                                                 static_cast<int>(l.size()));
    op->waitFinished(-1);
    // The result holds the run ID once the operation has finished, hence the wait above.
    w.runID = basq::castTo<basq::TSimpleType<int64_t>>(op->getResult())->get();
    w.folder(source, root);
    w.storage->endRun(w.runID, e.data(), static_cast<int>(e.size()), l.data(), static_cast<int>(l.size()))
        ->waitFinished(-1);
    w.storage = nullptr;
    std::printf("files %lld\nbytes %lld\n", static_cast<long long>(w.files), static_cast<long long>(w.bytes));
    return 0;
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "write_storage: %s\n", ex.what());
    return 1;
  }
}
