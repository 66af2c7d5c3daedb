// The names of stored files, as a storage lists them: folder-based and
// data-based file IDs, data item IDs, folder revision and data batch IDs.

#include "../FuzzSupport.h"
#include "strx/DataBasedFileID.h"
#include "strx/DataBatchID.h"
#include "strx/DataItemID.h"
#include "strx/FolderBasedFileID.h"
#include "strx/FolderIndexFileID.h"
#include "strx/FolderRevisionID.h"
#include "reliq/Digests.h"

// Runs the same text through six ID classes in turn, each in a tolerate call of its own, so that
// one class refusing the text does not keep the next from seeing it. Results are dropped, as only
// the parsing itself is under test and no value is compared. StrxFuzzSeeds works the other way
// round: it builds IDs with the creators of these classes and hands out their texts, so that
// fuzzing starts from forms the code writes itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using strxfuzz::tolerate;
  // The view carries its length, so the input needs no terminating zero, may contain zero bytes
  // and may be empty.
  const basq::String text = basq::String::fromUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
  tolerate([&] {
    // The answer does not gate the constructor, which therefore also meets texts that isValid
    // turns down.
    strx::CFolderBasedFileID::isValid(text);
    strx::CFolderBasedFileID id(text);
    // Has its own tolerate so that toString_NoMasterPrefix below runs even when no revision ID can
    // be taken from this ID.
    tolerate([&] { id.getFolderRevisionID(); });
    id.toString_NoMasterPrefix();
  });
  tolerate([&] {
    strx::CDataBasedFileID id(text);
    id.getDataItemID().extractSize();
  });
  tolerate([&] {
    strx::CDataItemID::isValid(text);
    strx::CDataItemID id(text);
    tolerate([&] { id.extractSize(); });
    int64_t total = 0;
    int32_t block = 0;
    basq::P<reliq::IDigestType> blockType, fullType, nameType;
    basq::TBuffer<unsigned char> full, name;
    id.extractFields(total, block, blockType, fullType, full, nameType, name);
  });
  tolerate([&] {
    strx::CFolderRevisionID::isValid(text);
    basq::String path;
    int64_t run = 0;
    strx::CFolderRevisionID(text).extractFields(path, run);
  });
  tolerate([&] {
    strx::CFolderIndexFileID::isValid(text);
    strx::CFolderIndexFileID id(text);
    id.getSuffixAfterEncFolderPath();
  });
  tolerate([&] {
    strx::CDataBatchID::isValid(text);
    basq::String prefix;
    int32_t batch = 0;
    strx::CDataBatchID(text).extractFields(prefix, batch);
  });
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  const strx::CFolderRevisionID revision(basq::String("enc_path-1f"));
  reliq::CDigestType_MD5 md5;
  const basq::TBuffer<unsigned char> digest(16), nameHash(16);
  // The arguments stand in the order in which extractFields hands the fields out; 16 bytes is the
  // length of an MD5 digest.
  const strx::CDataItemID item(4096, 65536, &md5, &md5, digest, &md5, nameHash);
  const strx::CDataBatchID batch(revision.toString(), 7);
  const basq::String ids[] = {
      strx::CFolderBasedFileID::createFolderIndexPartID(revision, 3, strx::folderIndexFileTypeFull, true, 4096)
          .toString(),
      strx::CFolderBasedFileID::createDataBatchLinkFromFolderRevision(batch, revision).toString(),
      item.toString(),
      strx::CDataBasedFileID::createDataItemHeadID(item),
      strx::CDataBasedFileID::createDataItemPartID(item, 5, 2),
      strx::CDataBasedFileID::createDataItemToDataItemLinkID(item, item),
      strx::CDataBasedFileID::createFolderRevisionToDataItemLinkID(revision, item),
      batch.toString(),
      strx::CFolderIndexFileID(basq::String("YWJj"), 0x1a, 2, strx::folderIndexFileTypeDiff, true, 1000).toString(),
  };
  int n = 0;
  // Names follow the position in the array, ours-0 to ours-8, so an ID inserted in the middle
  // renames the seeds behind it.
  for (const basq::String& id : ids) {
    const std::string text = id.toUTF8();
    put(("ours-" + std::to_string(n++)).c_str(), text.data(), text.size());
  }
}
