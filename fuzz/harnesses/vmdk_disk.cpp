// A whole VMDK from a storage or a disk: one sparse extent read through its
// grain directory, and a disk opened from its main file (descriptor,
// extents, grains), each read and measured as a restore would.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string_view>

#include "../FuzzSupport.h"
#include "basq/LocalFileSystem.h"
#include "diskform/VMDKDisk.h"
#include "diskform/VMDKSparseExtentFile.h"

namespace {

constexpr int64_t kMaxBytesRead = 4 << 20;

// A few grains at the start, the middle and the end.
template <class Readable>
void readSome(Readable& r, int64_t size) {
  // Holds 66048 bytes, a 64 KiB block and one 512-byte sector, so a full-length read that starts
  // at 0 also crosses the 64 KiB boundary.
  std::vector<unsigned char> buffer(65536 + 512);
  int64_t budget = kMaxBytesRead;
  // A size of 0 gives no reads, as each offset fails the check below. Small sizes overlap: 1000
  // gives 1000 bytes at 0, 500 at 500, then 1000 at 0 again.
  for (int64_t at : {int64_t(0), size / 2, std::max<int64_t>(0, size - 70000)}) {
    if (at >= size || budget <= 0) continue;
    const int n = int(std::min<int64_t>({size - at, int64_t(buffer.size()), budget}));
    // Each range has its own tolerate call, so an error absorbed in one still lets the later
    // ranges be read.
    strxfuzz::tolerate([&] {
      r.seek(at);
      r.read(buffer.data(), n);
    });
    budget -= n;
  }
}

// Key derivation counts are bounded by the disk; inputs naming more than a
// small count are left to the unit tests, so that fuzzing is not spent on
// deriving keys.
bool fewIterations(const uint8_t* data, size_t size) {
  static const std::string kTag = "pbkdf2-hmac-sha1:";
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Checks every occurrence of the tag, since one large count anywhere in the input is enough to
  // make it slow.
  for (size_t at = text.find(kTag); at != std::string_view::npos; at = text.find(kTag, at + 1)) {
    size_t i = at + kTag.size(), digits = 0;
    while (i < text.size() && text[i] == '0') ++i;
    while (i + digits < text.size() && text[i + digits] >= '0' && text[i + digits] <= '9') ++digits;
    // Compares digits as text, so a huge count cannot overflow. With leading zeros skipped and
    // equal lengths, text order is numeric order: 20000 and 0020000 pass, 20001 and 100000 do not.
    // A tag with no digits after it passes.
    if (digits > 5 || (digits == 5 && text.substr(i, 5) > "20000")) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned which = strxfuzz::selector(data, size);
  if (!fewIterations(data, size)) return 0;
  if (which % 2 == 0) {
    strxfuzz::tolerate([&] {
      basq::P<basq::CBufferStream> s = strxfuzz::streamOf(data, size);
      basq::P<diskform::CVMDKGrainTableCache> cache = new diskform::CVMDKGrainTableCache(64);
      basq::P<diskform::CVMDKSparseExtentFile> e =
          new diskform::CVMDKSparseExtentFile(s.get(), basq::IIOStream::accessRead, 0, -1, cache, nullptr, nullptr,
                                              nullptr, basq::TCryptBuffer<unsigned char>(), basq::TBuffer<unsigned char>());
      readSome(*e, e->getCapacityBytes());
      // Measuring and the raw grain read are tolerated separately, so a failure in one does not
      // skip the other.
      strxfuzz::tolerate([&] { e->gatherSpaceInfo(); });
      strxfuzz::tolerate([&] {
        // readSome leaves the position wherever its last read ended, so go back to the first
        // grain.
        e->seek(0);
        basq::TBuffer<unsigned char> grain;
        e->readPreparedGrainData(grain);
      });
    });
  } else {
    const std::string path = strxfuzz::writeInput("disk.vmdk", data, size);
    strxfuzz::tolerate([&] {
      // The password is the one the encrypted seed is created with, so inputs mutated from that
      // seed can still get as far as its grains.
      basq::P<diskform::CVMDKDisk> d =
          new diskform::CVMDKDisk(basq::CFileSystem::getDefault(), basq::CURI(basq::String("C:" + path)),
                                  basq::IIOStream::accessRead, basq::String("fuzz"), -1);
      readSome(*d, d->getSizeBytes());
      strxfuzz::tolerate([&] { d->gatherSpaceInfo(); });
    });
  }
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  struct Kind {
    const char* name;
    bool compressed;
    const char* password;
    bool withData;
  } kinds[] = {{"ours-empty", false, "", false},
               {"ours-compressed", true, "", true},
               {"ours-encrypted", true, "fuzz", true}};
  for (const Kind& k : kinds) {
    const std::string path = strxfuzz::privateFolder() + "/" + k.name + ".vmdk";
    {
      // The disk lives only in this block, so it is released before the file is read back as seed
      // bytes.
      basq::P<diskform::CVMDKDisk> d = diskform::CVMDKDisk::create(
          basq::CFileSystem::getDefault(), basq::CURI(basq::String("C:" + path)),
          {.minSizeBytes = 1, .password = basq::String(k.password), .compressed = k.compressed, .fileSizeLimit = -1});
      if (k.withData) {
        std::string text;
        for (int i = 0; i < 400; ++i) text += "sector data " + std::to_string(i) + "\n";
        // Offset 196708 is 100 bytes into the fourth 64 KiB block. The 6290 bytes of text end
        // inside that block, and the three before it are never written here.
        d->seek(65536 * 3 + 100);
        d->write(text.data(), int(text.size()));
        d->flushChanges();
      }
    }
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The selector must match the target's branches: odd opens a disk, even a bare extent. A
    // password-protected file is no extent seed, because that branch passes empty crypt buffers.
    strxfuzz::putSeed(put, std::string(k.name) + "-disk", 1, bytes.data(), bytes.size());
    if (!*k.password) strxfuzz::putSeed(put, std::string(k.name) + "-extent", 0, bytes.data(), bytes.size());
  }
}
