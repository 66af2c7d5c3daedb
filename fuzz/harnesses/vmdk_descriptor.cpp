// A VMDK descriptor as stored: its text, its typed values, the extent
// references it names, and the descriptor found in a file (embedded in a
// sparse extent or a text file of its own).

#include <algorithm>
#include <fstream>
#include <iterator>

#include "../FuzzSupport.h"
#include "basq/LocalFileSystem.h"
#include "diskform/VMDKDisk.h"
#include "diskform/VMDKDescriptor.h"
#include "diskform/VMDKDescriptorAccessor.h"
#include "diskform/VMDKNewExtentFile.h"

namespace {

// Each getter runs in its own tolerate call, so that one unusable value need not keep the others
// from being read.
void readEverything(const diskform::CVMDKDescriptor& d) {
  using strxfuzz::tolerate;
  tolerate([&] { d.getVersion(); });
  tolerate([&] { d.getContentID(); });
  tolerate([&] { d.getParentContentID(); });
  tolerate([&] { d.getParentFileNameHint(); });
  tolerate([&] { d.getCreateType(); });
  tolerate([&] { d.getBasqCreateExtentFilesOnDemand(); });
  tolerate([&] { d.getBasqEncryptionAlgorithm(); });
  tolerate([&] { d.getBasqEncryptionKeyDerivationAlgorithm(); });
  tolerate([&] { d.getBasqEncryptionIV(); });
  tolerate([&] { d.getBasqEncryptedEncryptionKey(); });
  tolerate([&] { d.getBasqEncryptionKeyHash(); });
  tolerate([&] { d.getBasqEncryptionKeyDerivationSalt(); });
  tolerate([&] { d.getGeometrySectors(); });
  tolerate([&] { d.getGeometryHeads(); });
  tolerate([&] { d.getGeometryCylinders(); });
  diskform::VMDKExtentInfos extents;
  // This call is not wrapped here. An exception from it skips the rest of the function and ends in
  // the tolerate call that both callers put around readEverything.
  d.getExtentEntries(extents);
  // A made-up location, never opened here; its parent serves as the folder against which the file
  // references are turned into URIs.
  const basq::CURI base(basq::String("C:/fuzz/disk.vmdk"));
  for (const auto& e : extents)
    tolerate([&] { diskform::vmdkFileReferenceToURI(base.getParent(), e->getFilename()); });
  tolerate([&] { diskform::vmdkFileReferenceToURI(base.getParent(), d.getParentFileNameHint()); });
  tolerate([&] {
    basq::CBufferStream out;
    basq::TBuffer<unsigned char> pad(65536);
    // The cast is needed because d is const and store is not. Storing comes last, so whatever it
    // changes in the descriptor cannot affect the reads above.
    const_cast<diskform::CVMDKDescriptor&>(d).store(out, 65536, pad);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned which = strxfuzz::selector(data, size);
  // An even selector hands the bytes straight to the descriptor, while an odd one goes through the
  // accessor, which has to find the descriptor in a stream.
  if (which % 2 == 0) {
    strxfuzz::tolerate([&] {
      basq::P<diskform::CVMDKDescriptor> d = new diskform::CVMDKDescriptor(basq::TBuffer<unsigned char>(data, size));
      readEverything(*d);
    });
  } else {
    strxfuzz::tolerate([&] {
      basq::P<basq::CBufferStream> s = strxfuzz::streamOf(data, size);
      // The accessor gets a bare pointer to the stream. Since s is declared first, it is released
      // after a.
      basq::P<diskform::CVMDKDescriptorAccessor> a =
          new diskform::CVMDKDescriptorAccessor(s.get(), basq::IIOStream::accessRead);
      if (a->getDescriptor()) readEverything(*a->getDescriptor());
    });
  }
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  // A file that cannot be opened gives an empty string, not an exception.
  auto fileBytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string split = strxfuzz::privateFolder() + "/split.vmdk";
  // Asking for three times the default file size limit makes the disk too large for one extent
  // file.
  diskform::CVMDKDisk::create(basq::CFileSystem::getDefault(), basq::CURI(basq::String("C:" + split)),
                              {.minSizeBytes = 3 * diskform::CVMDKDisk::getDefaultFileSizeLimit()});
  std::string text = fileBytes(split);
  // Cuts the text at its first zero byte. Without one, find returns npos, the largest size, so min
  // keeps the full length. A file of 1000 bytes with its first zero at 400 shrinks to 400.
  text.resize(std::min(text.size(), text.find('\0')));
  strxfuzz::putSeed(put, "ours-split-text", 0, text.data(), text.size());
  // The same text is stored under both selectors, so it reaches the direct parse and the accessor
  // alike.
  strxfuzz::putSeed(put, "ours-split-file", 1, text.data(), text.size());
  const std::string one = strxfuzz::privateFolder() + "/encrypted.vmdk";
  diskform::CVMDKDisk::create(
      basq::CFileSystem::getDefault(), basq::CURI(basq::String("C:" + one)),
      {.minSizeBytes = 1, .password = basq::String("fuzz"), .compressed = true, .fileSizeLimit = -1});
  const std::string embedded = fileBytes(one);
  // Only the first 65536 bytes at most become the seed: a file of 200000 bytes is cut to that, a
  // smaller one is kept whole.
  strxfuzz::putSeed(put, "ours-embedded-file", 1, embedded.data(), std::min<size_t>(embedded.size(), 65536));
}
