// Texts read back from stored files and the machine: structured log lines,
// URIs, property lists, time stamps and spans, unique and volume IDs, and
// command lines.

#include "../FuzzSupport.h"
#include "basq/Process.h"
#include "basq/Props.h"
#include "basq/Time.h"
#include "basq/URI.h"
#include "basq/UniqueID.h"
#include "basq/Volume.h"
#include "strx/BackupStateLogEntry.h"
#include "strx/StructuredInfoLogEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using strxfuzz::tolerate;
  const unsigned which = strxfuzz::selector(data, size);
  const basq::String text = basq::String::fromUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
  // The seeds below use the same numbers, 0 to 6, so cases and seeds have to be renumbered
  // together.
  switch (which % 7) {
    case 0:
      tolerate([&] { strx::CStructuredInfoLogEntry(text, false).toString(); });
      tolerate([&] { strx::CBackupStateLogEntry(text).toString(); });
      break;
    case 1:
      // The outer call covers building the URI and writing it. If either throws, the three steps
      // below are skipped, as they need a usable uri. Each of those has its own inner call.
      tolerate([&] {
        basq::CURI uri(text);
        uri.toString(false);
        tolerate([&] { uri.toNormalized(); });
        tolerate([&] { uri.getParent().getName(); });
        tolerate([&] { uri.toFilePath(); });
      });
      break;
    case 2: tolerate([&] { basq::CProps::fromString(text).toString(); }); break;
    case 3:
      tolerate([&] { basq::CTimeFields::parseISODateTime(text).toTimeUTC(); });
      tolerate([&] { strx::CStructuredLogEntry::getTimeStampFromString(text); });
      break;
    case 4: tolerate([&] { basq::CTimeSpan::fromTimeStringSeconds(text).toStringHMS(); }); break;
    case 5: {
      // The result of tryParse and the id are both dropped. Unlike the volume name parse below,
      // this call is not wrapped, so an exception from it would leave the harness.
      basq::CUniqueID id;
      basq::CUniqueID::tryParse(text, id);
      tolerate([&] { basq::CVolumeID::fromWindowsVolumeName(text); });
      break;
    }
    case 6: tolerate([&] { basq::CExecCommand::parseCommandLine(text); }); break;
  }
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  // The UTF-8 copy is a named local because putSeed takes a bare pointer and length, which must
  // stay valid during the call.
  auto text = [&](const char* name, unsigned selector, const basq::String& s) {
    const std::string utf8 = s.toUTF8();
    strxfuzz::putSeed(put, name, selector, utf8.data(), utf8.size());
  };
  const basq::CTime t = basq::CTime::fromMicros(1700000000123456);
  text("ours-info-line", 0, strx::CStructuredInfoLogEntry(basq::String("info, with \"quotes\""), t, false).toString());
  basq::CURI uri;
  // The URI fills in scheme, user, authentication, host, port and path, and the path has a space
  // in it.
  uri.setScheme("smb").setUserName("user").setUserAuthInfo("secret").setHost("server").setPort(445).setPath("/share/a b");
  text("ours-uri", 1, uri.toString(false));
  text("ours-props", 2, basq::CProps{{"uri", "C:\\a"}, {"n", "1"}}.toString());
  text("ours-time", 3, basq::CTimeFields::fromTimeUTC(t).toISODateTime(true));
  // 3725 seconds is 1 hour, 2 minutes and 5 seconds, so each of the three fields is nonzero and
  // different.
  text("ours-span", 4, basq::CTimeSpan::fromSeconds(3725).toStringHMS());
  text("ours-uuid", 5, basq::CUniqueID::fromString("6ba7b810-9dad-11d1-80b4-00c04fd430c8").toString());
  // The line mixes a quoted program path with a space, a bare option and a quoted argument with a
  // space.
  text("ours-command", 6, basq::String("\"C:\\Program Files\\x.exe\" -a \"b c\""));
}
