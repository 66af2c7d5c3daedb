// What a hash-file image backup reads back from its storage: the disk
// library's framed files, header, child maps and grain objects, and the
// image engine's hash header and volume backup state; a child disk opened
// on a stored map reads no base outside the folder that holds it.

#include <cstring>

#include "../FuzzSupport.h"
#include "basq/LocalFileSystem.h"
#include "grist/GristDisk.h"
#include "strx/GristHashFiles.h"
#include "strx/VolumeBackupState.h"

namespace {

// Cases 1, 5 and 6 write the input through writeInput and open it again through this URI, so both
// must mean the same folder.
basq::CURI folderURI() {
  return basq::CURI(basq::TPathImpl<basq::CUnixPathTraits>(basq::String::fromUTF8(strxfuzz::privateFolder()), true),
                    true);
}
// Returns a plain pointer that takes no share in ownership; it is good only while the default file
// system is kept alive elsewhere.
basq::IFileSystem* fs() { return basq::CFileSystem::getDefault().get(); }

const basq::TCryptBuffer<unsigned char>& fixedKey() {
  // The length 32 takes the characters without the literal's closing zero. The key is constant so
  // that an input decodes the same way in every run.
  static const basq::TCryptBuffer<unsigned char> key(reinterpret_cast<const unsigned char*>(
                                                         "0123456789abcdef0123456789abcdef"),
                                                     32);
  return key;
}

grist::Bytes bytesOf(const uint8_t* data, size_t size) { return grist::Bytes(data, size); }

grist::Bytes fileBytes(const char* name) {
  return grist::detail::readWholeFile(fs(), folderURI() << name);
}

}  // namespace

// The selector picks one of seven readers, and the modulo keeps it within cases 0 to 6: 13 gives
// 6. An input that a reader refuses by throwing is a normal outcome. The two __builtin_trap checks
// are not exceptions, so they end the process even inside tolerate.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned which = strxfuzz::selector(data, size) % 7;
  const grist::Bytes input = bytesOf(data, size);
  strxfuzz::tolerate([&] {
    switch (which) {
      case 0: grist::CGristDiskAuxFileBase::unframe(input, "input"); break;
      case 1: {
        strxfuzz::writeInput(grist::CGristDiskHeader::getFileName(), data, size);
        grist::CGristDiskHeader h;
        h.load(fs(), folderURI());
        break;
      }
      case 2: {
        basq::String base;
        grist::CGristDiskHeader h;
        grist::CGrainMap map;
        grist::detail::parseChildMap(input, base, h, map, "input");
        break;
      }
      case 3: {
        grist::Bytes out;
        // The low bit of the fifth input byte decides whether a key is passed: 0x03 decodes with
        // it, 0x02 without. The size test comes first, so inputs of four bytes or fewer never
        // reach data[4] and use no key.
        const bool encrypted = size > 4 && (data[4] & 1);
        grist::detail::decodeGrainObject(input, 4096, encrypted ? &fixedKey() : nullptr, out, "input");
        // Reached only if decoding did not throw; whatever is accepted must then fill exactly the
        // 4096 bytes asked for.
        if (out.getUsed() != 4096) __builtin_trap();
        break;
      }
      case 4: {
        strx::CGristDiskHashHeader h;
        h.parse(input);
        h.getHashFileRelativePath(912672);
        break;
      }
      case 5: {
        strxfuzz::writeInput("state", data, size);
        basq::P<strx::CVolumeBackupState> state = new strx::CVolumeBackupState(fs(), folderURI());
        state->isGrainDirty(5);
        break;
      }
      case 6: {
        // The child lies two levels down, so a base of "../../base/vol" leads to base/vol inside
        // the private folder, while one more step up would leave it.
        const basq::CURI child = folderURI() << "rev" << "vol";
        fs()->ensureFolderExists(child, 0700);
        strxfuzz::writeInput(std::string("rev/vol/") + grist::CGristDisk::getChildMapFileName(), data, size);
        basq::P<grist::CGristDisk> disk = new grist::CGristDisk(fs(), child, "", basq::IIOStream::accessRead, 1);
        // A constructor that throws on a bad base skips this check, which is fine: only a disk
        // that did open must have its base inside the folder.
        if (!folderURI().contains(disk->getBaseFolder())) __builtin_trap();
        break;
      }
    }
  });
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  // The selector given here must equal the case number in the switch above, or the seed lands in
  // the wrong reader.
  auto seed = [&](const std::string& name, unsigned selector, const grist::Bytes& b) {
    strxfuzz::putSeed(put, name, selector, b.getData(), b.getUsed());
  };
  const grist::Bytes payload(reinterpret_cast<const unsigned char*>("payload"), 7);
  seed("ours-frame", 0, grist::CGristDiskAuxFileBase::frame(payload));

  // Must come first: the header, the grain preparer and the state below all use this "disk"
  // folder. 40960 bytes in grains of 4096 make ten grains, 0 to 9, so the map's last key, 9, still
  // fits.
  grist::CGristDisk::create(fs(), folderURI() << "disk", 4096 * 10, 512, "", "lz4", 4096);
  seed("ours-header", 1, grist::detail::readWholeFile(fs(), folderURI() << "disk" << "gristdisk.info"));
  grist::CGristDiskHeader h;
  h.load(fs(), folderURI() << "disk");
  // Grain 0 has neither flag set, grain 3 the first and grain 9 the second, so the seed covers
  // each flag on its own.
  grist::CGrainMap map{{0, {1, false, false}}, {3, {7, true, false}}, {9, {8, false, true}}};
  seed("ours-childmap", 2, grist::detail::makeChildMap("../../base/vol", h, map));

  // Child maps whose base climbs out, or names an absolute place.
  const char* bases[][2] = {{"ours-child-own", "../../base/vol"},
                            {"ours-child-climbs", "../../../../../../../etc/disk"},
                            {"ours-child-absolute", "../../../../../../..//dev/sda"},
                            {"ours-child-dotdot", "../../base/../../outside"},
                            {"ours-child-backslash", "../../base\\..\\..\\outside"}};
  for (const auto& [name, base] : bases) seed(name, 6, grist::detail::makeChildMap(base, h, map));

  grist::Bytes raw(4096), prepared;
  // Gives 64 runs of 64 equal bytes, with values 0 to 63 (byte 130 is 2), which leaves lz4
  // something to compress.
  for (size_t i = 0; i < raw.getUsed(); ++i) raw[i] = static_cast<unsigned char>(i / 64);
  basq::P<grist::CGristDisk> disk = new grist::CGristDisk(fs(), folderURI() << "disk", "", basq::IIOStream::accessRead, 1);
  disk->createDataPreparer()->prepareData(raw, prepared);
  seed("ours-grain-lz4", 3, prepared);

  strx::CGristDiskHashHeader hh;
  seed("ours-hashheader", 4, hh.toBytes());

  basq::P<strx::CVolumeBackupState> state = new strx::CVolumeBackupState(fs(), folderURI() << "disk");
  state->setResumePosition(4096 * 3);
  state->setShadowCopyID("{shadow}");
  // Grain 5, which case 5 asks about, falls into this first range.
  state->markGrainRangeDirty(4, 6);
  state->markGrainRangeDirty(8, 9);
  // Writes the "state" file that the next line reads back, so it has to follow all the setters.
  state->store();
  seed("ours-state", 5, grist::detail::readWholeFile(fs(), folderURI() << "disk" << "state"));
  (void)fileBytes;
}
