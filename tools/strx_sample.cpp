// The sample run of the README: the engine's storage pieces on a small
// sample. It seals a few records in the compress-and-encrypt envelope with
// a password and opens them again, then writes a 64 MiB sample disk (zeros,
// text and random bytes) into a compressed VMDK image, reopens the image and
// compares every byte. The image is left in the output folder for other
// tools (qemu-img check, qemu-img convert) to look at.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "ToolCommon.h"
#include "basq/Files.h"
#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "basq/Process.h"
#include "basq/Stream.h"
#include "diskform/VMDKDisk.h"
#include "reliq/CipherManager.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/CompressEncrypt.h"
#include "strx/CompressManager.h"

using basq::String;
using basq::TBuffer;
using basq::TCryptBuffer;

namespace {

constexpr int64_t kDiskBytes = 64LL << 20;
constexpr int32_t kChunk = 1 << 20;

// One megabyte of the sample disk: a third zeros, a third text, a third noise.
void sampleChunk(int64_t index, unsigned char* out) {
  switch (index % 3) {
    case 0:
      std::memset(out, 0, kChunk);
      break;
    case 1:
      for (int32_t i = 0; i < kChunk; ++i) out[i] = static_cast<unsigned char>("a backup sample line\n"[i % 21]);
      break;
    default: {
      std::mt19937 gen(static_cast<uint32_t>(index));
      for (int32_t i = 0; i < kChunk; ++i) out[i] = static_cast<unsigned char>(gen());
    }
  }
}

bool envelopeRoundTrip() {
  strx::CBackupParams params;
  params.setCipher(reliq::CCipherManager::get().getCipher("aes256cbc").get());
  params.setCompress(strx::CCompressManager::get()->getCompress("zlib").get());
  params.setEncryptPassword(TCryptBuffer<char>::fromString("sample password"));
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "C:\\Users\\ann\\Documents\\report " + std::to_string(i) + ".docx\n";
  TBuffer<unsigned char> plain(reinterpret_cast<const unsigned char*>(text.data()), text.size());

  basq::CBufferStream sealed;
  basq::CDataOutStream out(sealed);
  TBuffer<unsigned char> work1, work2;
  strx::compressEncrypt(out, &params, plain, work1, work2);

  sealed.seek(0);
  basq::CDataInStream in(sealed);
  reliq::CPasswordKeyCache keys(TCryptBuffer<char>::fromString("sample password"));
  TBuffer<unsigned char> back;
  strx::decompressDecrypt(in, keys, work1, back);
  std::printf("envelope: %zu plain bytes sealed into %lld bytes (AES-256-CBC, zlib), opened again: %s\n",
              plain.getUsed(), static_cast<long long>(sealed.getLength()), back == plain ? "identical" : "DIFFERENT");
  return back == plain;
}

bool diskRoundTrip(const basq::TPathImpl<basq::CWindowsPathTraits>& folder) {
  basq::P<basq::CFileSystem> fs = new basq::CFileSystem();
  const basq::CURI uri(folder << "sample.vmdk", false);
  TBuffer<unsigned char> chunk(kChunk), readBack(kChunk);
  {
    basq::P<diskform::CVMDKDisk> disk = diskform::CVMDKDisk::create(
        fs, uri, {.minSizeBytes = kDiskBytes, .compressed = true, .compressionLevel = 6, .fileSizeLimit = -1});
    for (int64_t i = 0; i < kDiskBytes / kChunk; ++i) {
      sampleChunk(i, chunk.getData());
      disk->write(chunk.getData(), kChunk);
    }
    disk->flushChanges();
  }
  basq::P<diskform::CVMDKDisk> disk =
      new diskform::CVMDKDisk(fs, uri, basq::IIOStream::accessRead, String(), 6);
  bool same = disk->getSizeBytes() >= kDiskBytes;
  for (int64_t i = 0; same && i < kDiskBytes / kChunk; ++i) {
    sampleChunk(i, chunk.getData());
    disk->read(readBack.getData(), kChunk);
    same = std::memcmp(chunk.getData(), readBack.getData(), kChunk) == 0;
  }
  basq::P<diskform::CVMDKSpaceInfo> space = disk->gatherSpaceInfo();
  std::printf("disk: %lld MiB sample written to %s as a compressed VMDK of %lld KiB, read back: %s\n",
              static_cast<long long>(kDiskBytes >> 20), uri.toString(true).toUTF8().c_str(),
              static_cast<long long>((space->getHeaderSize() + space->getPayloadSizeInFile() + space->getDeadSpaceSize()) >> 10),
              same ? "identical" : "DIFFERENT");
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  // The program holds a password.
  return strxtools::runToolMain("strx_sample", true, [&] {
    // The output folder is a host path; the engine sees it as a Windows path
    // through the machine's drive map.
    strxtools::CToolOptions o("strx_sample", "Runs the engine's storage pieces on a small sample: seals records in "
                                             "the compress-and-encrypt envelope and opens them again, then writes a "
                                             "64 MiB sample disk into a compressed VMDK image and compares it.");
    o.usage("[FOLDER]")
        .argument("FOLDER", "Where the image is left for other tools (qemu-img check) to look at; a new temporary "
                            "folder when none is given.")
        .environment("WINSIM_ROOT", "The machine whose drive map reaches FOLDER.")
        .exitCodes({{"0", "both round trips gave back what went in"}, {"1", "a round trip failed"},
                    {"2", "the command line was wrong"}})
        .example("strx_sample /tmp/sample && qemu-img check /tmp/sample/sample.vmdk");
    const std::vector<std::string> args = o.parse(argc, argv, {.min = 0, .max = 1});
    const char* out = args.empty() ? nullptr : args[0].c_str();
    basq::TPathImpl<basq::CWindowsPathTraits> folder =
        out ? basq::fromHostPath(out) : basq::createUniqueTempFolder("strx-sample-");
    basq::ensureFolderExists(folder);
    bool ok = envelopeRoundTrip();
    ok = diskRoundTrip(folder) && ok;
    return ok ? strxtools::exitDone : strxtools::exitFailed;
  });
}
