// Storage-protocol messages as the channel stores them in "storageState"
// (selector 0), and the stored state of a paged folder listing (selector 1).

#include "../FuzzSupport.h"
#include "strx/BackupStorageProxyClient.h"
#include "strx/StorageMessages.h"

namespace {

// Used both to make the message seeds and, in the target, to write back what was read.
std::string framed(const strx::CBackupMessage& m) {
  basq::P<basq::TBuffer<unsigned char>> bytes(new basq::TBuffer<unsigned char>());
  basq::CBufferStream stream(bytes);
  basq::CDataOutStream out(stream);
  strx::CBackupMessage::writeMessage(out, m);
  return std::string(reinterpret_cast<const char*>(bytes->getData()), bytes->getUsed());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned which = strxfuzz::selector(data, size);
  basq::P<basq::CBufferStream> stream = strxfuzz::streamOf(data, size);
  // Works on the stream by reference, so stream has to outlive it.
  basq::CDataInStream in(*stream);
  strxfuzz::tolerate([&] {
    // Only the lowest bit counts: even values read one message, odd ones a listing state.
    if (which % 2 == 0) {
      basq::P<strx::CBackupMessage> m = strx::CBackupMessage::readMessage(in);
      framed(*m);  // what was read can be written again
    } else {
      // The channel is left empty because only the constructor runs here: it takes the stored
      // state from in, and nothing is asked of the enumeration afterwards.
      basq::P<strx::IBackupStorageProxyClientChannel> none;
      basq::P<strx::IFolderBasedFileEnum> e =
          new strx::CBackupStorageProxyClient::CFolderBasedFileEnum(none, basq::CURI("file:///s"), &in);
    }
  });
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  using namespace strx;
  // Shared by the messages and the listing state; the 4 passed along with it is its length and
  // must change with it.
  const unsigned char bytes[] = {1, 2, 3, 0xFF};
  basq::TBuffer<unsigned char> resume(bytes, 4);
  const basq::P<CBackupMessage> seeds[] = {
      new CBackupMessage_UploadDataItemPart(3, "exp", "act", "rev-1", "", 2, 65536, bytes, 4),
      new CBackupMessage_UploadFolderIndexPart("rev-1", 0, bytes, 4, true, 12, folderIndexFileTypeFull),
      new CBackupMessage_UploadDataBatch("rev-1", 1, bytes, 4),
      new CBackupMessage_UploadLink(CBackupMessage_UploadLink::folderRevisionToDataItem, "a", "b"),
      new CBackupMessage_BeginRun(runTypeFull, bytes, 4, nullptr, 0),
      new CBackupMessage_ListFolderBasedFiles("path", &resume),
      new CBackupMessage_ErrorResponse(basq::CError("failed", "dom", 4)),
      new CBackupMessage_PostFolderRevisionMaintenance(basq::CTimeSpan::fromSeconds(5), "rev-1",
                                                       folderIndexFileTypeDeleted),
  };
  int n = 0;
  // Names follow the position in the list, ours-message-0 to ours-message-7, so an entry put in
  // the middle renames those after it.
  for (const auto& m : seeds) {
    const std::string b = framed(*m);
    strxfuzz::putSeed(put, "ours-message-" + std::to_string(n++), 0, b.data(), b.size());
  }
  basq::P<basq::TBuffer<unsigned char>> state(new basq::TBuffer<unsigned char>());
  basq::CBufferStream stream(state);
  basq::CDataOutStream out(stream);
  // The state is written out field by field, not by the class that reads it, so order and widths
  // here must follow what the CFolderBasedFileEnum constructor reads. The 4 written just before
  // the raw bytes is their count.
  out.writeUInt8(2).writeString("F-p-1-B-0").writeInt64(5).writeBool(true).writeInt32(1);
  out.writeUInt8(1).writeString("F-p-1-B-0").writeInt64(5);
  out.writeInt32(0).writeBool(false).writeBool(true).writeInt32(4).write(bytes, 4).writeString("p");
  // Taken only after the last write, since getUsed grows with what out has put into the buffer.
  strxfuzz::putSeed(put, "ours-listing-state", 1, state->getData(), state->getUsed());
}
