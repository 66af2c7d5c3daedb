// Data items as a storage gives them back, and the states of the workers
// that write, read and collect them. The first byte picks the parser:
// 0 diff entries (an envelope), 1 a head file read through the stream,
// 2 creator state, 3 block hash downloader state, 4 old-data builder state,
// 5 data-based collector state, 6 data item collector state, 7 analyzer
// state, 8 local storage verifier state, 9 index rebuilder state, 10 diff
// entries as plain bytes, sealed in a valid envelope first (a mutated
// envelope mostly fails its checks before the entries are read).

#include <cstring>
#include <filesystem>

#include "../FuzzSupport.h"
#include "basq/LocalFileSystem.h"
#include "reliq/CipherManager.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/BackupDataInfoBuilder.h"
#include "strx/DataBasedGarbageCollector.h"
#include "strx/DataItemCreator.h"
#include "strx/DataItemDiffData.h"
#include "strx/DataItemStream.h"
#include "strx/DiffDataAnalyzer.h"
#include "strx/LocalStorageDBRebuilder.h"
#include "strx/LocalStorageVerifier.h"
#include "strxtest/MemoryStorage.h"

namespace {

// Counted: the streams keep a reference.
reliq::CPasswordKeyCache& keyCache() {
  // The password must equal the one in params(), or the readers could not open what the writers
  // seal with those parameters.
  static basq::P<reliq::CPasswordKeyCache> cache(
      new reliq::CPasswordKeyCache(basq::TCryptBuffer<char>::fromString("fuzz password")));
  return *cache;
}

// Built once and shared by every run, hence the const result; the seed code works on a copy of its
// own.
const strx::CBackupParams& params() {
  static basq::P<strx::CBackupParams> p = [] {
    basq::P<strx::CBackupParams> q(new strx::CBackupParams());
    q->setCipher(reliq::CCipherManager::get().getCipher("null").get());
    q->setIDCipher(reliq::CCipherManager::get().getCipher("null").get());
    q->setEncryptPassword(basq::TCryptBuffer<char>::fromString("fuzz password"));
    // One iteration keeps key derivation short, as it may be needed for many inputs.
    q->setEncryptKeyIterations(1);
    // With this limit and 64-byte blocks, an item of 2500 bytes is enough to give three parts.
    q->setPartFinishUncompressedDataSize(1000);
    q->setDefaultBlockSize(64);
    return q;
  }();
  return *p;
}

// The head of item "A" in a storage of its own.
basq::P<strxtest::CMemoryBackupStorage> storageWithHead(const uint8_t* data, size_t size) {
  // Case 1 opens its stream on the id "A", so the id inside the file name below must stay the
  // same.
  basq::P<strxtest::CMemoryBackupStorage> s(new strxtest::CMemoryBackupStorage());
  s->put(u"D-A-H", std::string(reinterpret_cast<const char*>(data), size));
  return s;
}

// Lies inside the folder tempFolder() returns. The seed code creates a small directory tree here
// before the verifier and the rebuilder take their steps.
basq::CURI storageFolder() { return basq::CURI(basq::fromHostPath(strxfuzz::privateFolder() + "/storage"), false); }
basq::CURI tempFolder() { return basq::CURI(basq::fromHostPath(strxfuzz::privateFolder()), false); }

// A history without a past: paths share the id 1, there are no stream infos and no cached block
// hashes, so the builder gets no earlier data from it.
class CHistory : public basq::CBase, public virtual strx::IBackupStreamHistory {
 public:
  int64_t getPathID(const strx::CBackupPath&) override { return 1; }
  // Clears the array because the caller may pass one that still holds entries.
  void loadStreamInfos(int64_t, basq::TArray<StreamInfo>& infos) override { infos.clear(); }
  bool loadStreamBlockHashCache(int64_t, strx::CDataItemBlockHashes&) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The selector comes off before the stream is made, so parsers start at their own bytes. The
  // modulo leaves 0 to 10, and 7 is the value that reaches the default case.
  const unsigned which = strxfuzz::selector(data, size) % 11;
  basq::P<basq::CBufferStream> stream = strxfuzz::streamOf(data, size);
  basq::CDataInStream in(stream.get());
  // A new storage for each input keeps items from passing between runs; case 1 replaces it with
  // one that holds a head.
  basq::P<strxtest::CMemoryBackupStorage> storage(new strxtest::CMemoryBackupStorage());
  strxfuzz::tolerate([&] {
    switch (which) {
      case 0: {
        // The iteration count comes from the input, so a large one is turned away before load()
        // spends time on the key. The return leaves just the lambda.
        if (!strxfuzz::envelopeHasFewIterations(data, size)) return;
        strx::CDataItemDiffDataReader r;
        r.load(in, &keyCache());
        // Reading the entries is the whole test, so the body is empty; the bound stops an input
        // with a huge number of entries.
        for (int i = 0; i < 100000 && r.nextEntry(); ++i) {
        }
        break;
      }
      case 1: {
        // A head starts with one byte and a four-byte header length, so anything shorter has no
        // length to read.
        if (size < 5) return;
        uint32_t headerLength = 0;
        std::memcpy(&headerLength, data + 1, 4);
        // The envelope follows the header: a length of 20 puts it at offset 21. Comparing first
        // keeps the subtraction from wrapping, since size 10 and length 9 leave 0. A longer length
        // leaves no envelope to check, and the stream gets the head as it is.
        if (headerLength < size &&
            !strxfuzz::envelopeHasFewIterations(data + 1 + headerLength, size - 1 - headerLength))
          return;
        storage = storageWithHead(data, size);
        basq::P<strx::CDataItemDownloader> d(new strx::CDataItemDownloader(storage.get()));
        basq::P<strx::CDataItemStream> s(new strx::CDataItemStream(u"A", d.get(), &keyCache()));
        char buffer[4096];
        for (int i = 0; i < 1000 && !s->hasHitEndOfStream(); ++i) {
          s->readSomeData(buffer, sizeof buffer, 0);
          // Jumps back once in a long stream, so that reading also resumes from an earlier
          // position; a stream that ends sooner never gets here.
          if (i == 500) s->seek(1);
        }
        break;
      }
      case 2: {
        // The constructor reads the state, so building the object is the whole test.
        strx::CDataItemCreator c(storage.get(), &params(), in);
        break;
      }
      case 3: {
        strx::CDataItemBlockHashDownloader d(storage.get(), in);
        break;
      }
      case 4: {
        basq::P<CHistory> history(new CHistory());
        // The builder gets a plain pointer to the history, which is declared first and therefore
        // destroyed after it.
        strx::CBackupDataInfoBuilder b(history.get(), storage.get(), &in);
        // The state comes from the input and may never lead to an end, so the steps are bounded.
        for (int i = 0; i < 10 && !b.isFinished(); ++i) b.work();
        break;
      }
      case 5: {
        basq::P<strx::CDataBasedGarbageCollector> gc(new strx::CDataBasedGarbageCollector(storage.get(), in));
        for (int i = 0; i < 10 && !gc->isFinished(); ++i) gc->work();
        break;
      }
      case 6: {
        basq::P<strx::CDataItemGarbageCollector> gc(new strx::CDataItemGarbageCollector(storage.get(), in));
        for (int i = 0; i < 100 && !gc->isFinished(); ++i) gc->work();
        break;
      }
      case 8: {
        // Only loadState() runs, so no file system is given; the seed code, which calls work(),
        // passes the default one.
        basq::P<strx::CLocalStorageVerifier> v(new strx::CLocalStorageVerifier(nullptr, storageFolder(), tempFolder()));
        v->loadState(in);
        break;
      }
      case 9: {
        basq::P<strx::CLocalStorageDBRebuilder> r(
            new strx::CLocalStorageDBRebuilder(basq::CFileSystem::getDefault().get(), storageFolder(), tempFolder()));
        r->loadState(in);
        break;
      }
      case 10: {
        basq::CBufferStream state;
        // Builds a writer's stored state by hand: version 1, the length, then the input as its
        // entries. An input of 20 bytes gives a state of 25.
        basq::CDataOutStream(state).writeUInt8(1).writeInt32(int32_t(size)).write(data, int64_t(size));
        // Writing leaves the position at the end, so the stream must be rewound before it is read;
        // the same holds for the sealed one below.
        state.seek(0);
        basq::CDataInStream stateIn(&state);
        strx::CDataItemDiffDataWriter w(&params(), stateIn);
        basq::CBufferStream sealed;
        basq::CDataOutStream sealedOut(sealed);
        // Seals the entries with the password from params(), which is why the reader can open them
        // through keyCache().
        w.store(sealedOut);
        sealed.seek(0);
        basq::CDataInStream sealedIn(&sealed);
        strx::CDataItemDiffDataReader r;
        r.load(sealedIn, &keyCache());
        for (int i = 0; i < 100000 && r.nextEntry(); ++i) {
        }
        break;
      }
      default: {
        basq::P<strx::CDiffDataAnalyzer> a(new strx::CDiffDataAnalyzer(
            64, params().getBlockDigestType().get(), params().getFullDigestType().get(), nullptr));
        a->loadState(in);
        // The block starts at the total size the loaded state reports, so it continues that state
        // instead of leaving a gap or overlapping.
        a->blockDiffed(a->getTotalDataSize(), 3, reinterpret_cast<const unsigned char*>("abc"), 3, nullptr, 0,
                       nullptr, nullptr);
        a->finish();
        break;
      }
    }
  });
  return 0;
}

// Makes the seeds by running the real writers and workers over one storage. The order matters: the
// creator has to finish before its head can be split and its item id handed to the downloader and
// the item collector.
extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  basq::P<strxtest::CMemoryBackupStorage> storage(new strxtest::CMemoryBackupStorage());
  basq::P<strx::CBackupParams> p(new strx::CBackupParams(params()));
  // A three-part item whose parts the stream cannot find (so the harness
  // sees the head), and its block hash downloader and creator states.
  std::string content(2500, '\0');
  // i * 7 alone repeats every 256 bytes; i / 300 shifts the pattern so that blocks differ. Bytes
  // 44 and 300 would match without it, but are 52 and 53.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 300);
  basq::P<strx::CDataItemCreator> c(new strx::CDataItemCreator(storage.get(), strx::CBackupPath(u"C:\\f"), u"", 64,
                                                               basq::TBuffer<unsigned char>(), 2500, u"Zm9sZGVy-1",
                                                               basq::String(), p.get()));
  c->doInit();
  // Stores a state into a fresh buffer and adds it as a seed. The selector must be the number of
  // the case that reads this kind of state.
  auto putState = [&](unsigned selector, const char* name, auto&& store) {
    basq::CBufferStream out;
    basq::CDataOutStream o(out);
    store(o);
    strxfuzz::putSeed(put, name, selector, out.getBuffer().getData(), out.getBuffer().getUsed());
  };
  for (size_t start = 0; start < content.size(); start += 64) {
    // 2500 bytes make 39 full blocks and a last one of 4 bytes.
    const size_t n = std::min<size_t>(64, content.size() - start);
    c->blockDiffed(static_cast<int64_t>(start), static_cast<int64_t>(n),
                   reinterpret_cast<const unsigned char*>(content.data()) + start, static_cast<int32_t>(n), nullptr,
                   0, nullptr, nullptr);
    // Taken after the eleventh block, at 704 bytes, so the creator is still below the part limit
    // of 1000 and holds unfinished data.
    if (start == 640) putState(2, "ours-creator-state", [&](basq::CDataOutStream& o) { c->storeState(o); });
    if (start == 640)
      putState(7, "ours-analyzer-state", [&](basq::CDataOutStream& o) { c->getDiffDataAnalyzer()->storeState(o); });
  }
  c->finish();
  for (const auto& [name, file] : storage->files) {
    if (!name.endsWith(basq::String("-H"))) continue;
    strxfuzz::putSeed(put, "ours-head", 1, file.bytes.data(), file.bytes.size());
    uint32_t headerLength = 0;
    // The same split as in case 1: the whole file seeds the stream, and the envelope after the
    // header seeds the diff entry reader.
    std::memcpy(&headerLength, file.bytes.data() + 1, 4);
    strxfuzz::putSeed(put, "ours-entries", 0, file.bytes.data() + 1 + headerLength, file.bytes.size() - 1 - headerLength);
  }
  {
    strx::CDataItemDiffDataWriter w(p.get());
    w.addNewEntry(5, "hello", 5, nullptr, 0);
    w.addOldEntry(64, 128);
    // New data can come in two pieces: the 3 bytes are "ab" followed by "c".
    w.addNewEntry(3, "ab", 2, "c", 1);
    basq::CBufferStream out;
    basq::CDataOutStream o(out);
    w.storeState(o);  // uint8 version, int32 length, then the plain entries
    const auto& b = out.getBuffer();
    // Drops the 5 bytes of version and length, because case 10 writes them itself.
    strxfuzz::putSeed(put, "ours-plain-entries", 10, b.getData() + 5, b.getUsed() - 5);
  }
  strx::CDataItemBlockHashDownloader d(storage.get(), c->getDataItemID().toString());
  // One step moves the downloader on from its initial state before it is stored.
  d.work();
  putState(3, "ours-downloader-state", [&](basq::CDataOutStream& o) { d.storeState(o); });
  basq::P<CHistory> history(new CHistory());
  strx::CBackupDataInfoBuilder b(history.get(), storage.get(), strx::CBackupPath(u"C:\\f"), u"");
  // Stored before any work, so case 4 runs the builder from its beginning.
  putState(4, "ours-builder-state", [&](basq::CDataOutStream& o) { b.storeState(o); });
  basq::P<strx::CDataBasedGarbageCollector> gc(new strx::CDataBasedGarbageCollector(storage.get(), basq::CTime::now()));
  gc->work();
  putState(5, "ours-gc-state", [&](basq::CDataOutStream& o) { gc->storeState(o); });
  std::filesystem::create_directories(strxfuzz::privateFolder() + "/storage/0/0/0");
  basq::P<strx::CLocalStorageVerifier> v(new strx::CLocalStorageVerifier(basq::CFileSystem::getDefault().get(),
                                                                         storageFolder(), tempFolder()));
  // A few steps give a state from within the run, over the tree created above.
  for (int i = 0; i < 3; ++i) v->work();
  putState(8, "ours-verifier-state", [&](basq::CDataOutStream& o) { v->storeState(o); });
  // Finished, with the error of a linked batch that the index lacks.
  putState(8, "ours-verifier-state-named-error", [&](basq::CDataOutStream& o) {
    // These writes must keep the order and widths loadState() expects, as a change there would
    // turn this seed into a rejected one.
    o.writeUInt8(1);
    o.writeUInt8(strx::CLocalStorageVerifier::stateFinished);
    o.writeString(basq::String());
    o.writeUInt32(0);
    o.writeString(basq::String());
    o.writeBool(false);
    o.writeString(basq::String());
    o.writeInt64(0);
    // The number of errors, which must match the single record stored after it.
    o.writeUInt32(1);
    strx::CLocalStorageVerifier::CVerifyError(strx::CLocalStorageVerifier::CVerifyError::missingFile, -1,
                                              u"F-cA-1-B-1")
        .store(o);
  });
  basq::P<strx::CLocalStorageDBRebuilder> r(
      new strx::CLocalStorageDBRebuilder(basq::CFileSystem::getDefault().get(), storageFolder(), tempFolder()));
  for (int i = 0; i < 3; ++i) r->work();
  putState(9, "ours-rebuilder-state", [&](basq::CDataOutStream& o) { r->storeState(o); });
  // Works on the item the creator finished, and is stored after one step like the other collector.
  strx::CDataItemGarbageCollector igc(storage.get(), c->getDataItemID().toString(), true);
  igc.work();
  putState(6, "ours-item-gc-state", [&](basq::CDataOutStream& o) { igc.storeState(o); });
}
