// Partition tables and boot headers of a disk (or a disk image from a
// storage): MBR with extended partitions, GPT with its backup, the disk
// signature, and the FAT, exFAT, GPT and extended-partition headers alone.

#include "../FuzzSupport.h"
#include "slicer/DiskSignatureReader.h"
#include "slicer/FileSystemHeader.h"
#include "slicer/GPTHeader.h"
#include "slicer/GPTPartitionTableEntry.h"
#include "slicer/MBRPartitionTableWriter.h"
#include "slicer/Partition.h"
#include "slicer/MBRExtendedPartitionHeader.h"
#include "slicer/PartitionTableReader_Own.h"

namespace {

template <class Header>
void loadHeader(const uint8_t* data, size_t size) {
  // The getters run only after a load that did not throw, and each in its own tolerate, so that an
  // error in one does not skip the others. The constexpr test keeps them from being compiled for
  // headers that are not file system headers.
  strxfuzz::tolerate([&] {
    basq::P<basq::CBufferStream> s = strxfuzz::streamOf(data, size);
    Header h;
    h.load(*s);
    if constexpr (std::is_base_of_v<slicer::IFileSystemHeader, Header>) {
      strxfuzz::tolerate([&] { h.getClusterSizeBytes(); });
      strxfuzz::tolerate([&] { h.getTotalClusterCount(); });
      strxfuzz::tolerate([&] { h.getFirstClusterOffsetBytes(); });
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned which = strxfuzz::selector(data, size);
  // Bit 3 sets the block size apart from the case, which the low three bits pick: selector 3 reads
  // signatures with 512, selector 11 with 4096.
  const int32_t blockSize = (which & 8) ? 4096 : 512;
  switch (which % 8) {
    case 0:
    case 1:
    case 2:
      strxfuzz::tolerate([&] {
        basq::P<basq::CBufferStream> s = strxfuzz::streamOf(data, size);
        // The disk claims to be longer than the image now and then, as a
        // device that lies about its size would.
        const uint64_t length = which % 8 == 2 ? uint64_t(size) * 4096 : uint64_t(size);
        basq::P<slicer::CPartitionTableReader_Own> reader = new slicer::CPartitionTableReader_Own;
        // With selector 2 an input of 1024 bytes is announced as a disk of 4 MiB, so an offset can
        // be within the disk and still past the end of the stream.
        reader->readFromStream(*s, slicer::CDiskGeometry(length, uint64_t(blockSize)));
        if (basq::P<slicer::CPartitionTable> t = reader->getDefaultTable()) t->getDiskSignatureString();
      });
      break;
    case 3:
      for (auto format : {slicer::CPartition::MBR, slicer::CPartition::GPT})
        strxfuzz::tolerate([&] {
          // Each format gets a fresh stream, so the second reads from the start whatever the first
          // consumed.
          basq::P<basq::CBufferStream> s = strxfuzz::streamOf(data, size);
          slicer::CDiskSignatureReader r(*s, format, blockSize);
        });
      break;
    case 4: loadHeader<slicer::CFATHeader>(data, size); break;
    case 5: loadHeader<slicer::CExFATHeader>(data, size); break;
    case 6: loadHeader<slicer::CGPTHeader>(data, size); break;
    case 7:
      loadHeader<slicer::CMBRExtendedPartitionHeader>(data, size);
      strxfuzz::tolerate([&] {
        basq::P<basq::CBufferStream> s = strxfuzz::streamOf(data, size);
        slicer::CGPTPartitionTableEntry e;
        // Selector 7 loads an entry of 128 bytes, the smallest GPT allows, and selector 15 one of
        // 256, which has bytes left after the standard fields.
        e.load(*s, blockSize == 512 ? 128 : 256);
        e.getName();
      });
      break;
  }
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  basq::P<slicer::CMBRPartitionTable> table = basq::makeP<slicer::CMBRPartitionTable>(0xA1B2C3D4);
  table->add(basq::makeP<slicer::CMBRPartition>(2048, 4096, 512, 0x07, true, "", "", "", "", ""));
  // Starts at block 8192, after the first partition's end at 2048 + 4096 = 6144, so the two do not
  // overlap.
  table->add(basq::makeP<slicer::CMBRPartition>(8192, 2048, 512, 0x0C, false, "", "", "", "", ""));
  basq::P<basq::CBufferStream> out = basq::makeP<basq::CBufferStream>();
  slicer::CMBRPartitionTableWriter writer;
  writer.setOutputStream(out);
  writer.setMBRPartitionTable(table);
  writer.write();
  const auto& sector = out->getBuffer();
  strxfuzz::putSeed(put, "ours-mbr", 0, sector.getData(), sector.getUsed());
  // The same bytes serve the table reader and the signature reader. Selectors 0 and 3 both leave
  // bit 3 clear, so they are read with the 512-byte blocks the partitions were made with.
  strxfuzz::putSeed(put, "ours-mbr-signature", 3, sector.getData(), sector.getUsed());
}
