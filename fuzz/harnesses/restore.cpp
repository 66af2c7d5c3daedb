// What a restore reads that others may have written: restore log lines and
// whole logs as the API side reads them back.

#include "../FuzzSupport.h"
#include "strx/RestoreLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using strxfuzz::tolerate;
  const unsigned which = strxfuzz::selector(data, size);
  switch (which % 2) {
    case 0: {
      const basq::String line = basq::String::fromUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
      strx::CRestoreLogReader::CParser parser;
      tolerate([&] {
        basq::P<strx::CStructuredLogEntry> entry = parser.parseEntry(line);
        if (entry) entry->toString();
      });
      break;
    }
    case 1: {
      basq::P<basq::CBufferStream> stream = strxfuzz::streamOf(data, size);
      basq::P<basq::CBufferStream> check = strxfuzz::streamOf(data, size);
      basq::P<strx::CRestoreLogReader> reader(new strx::CRestoreLogReader(stream, check));
      for (size_t calls = 0; calls <= size; ++calls) {
        bool more = true, failed = false;
        try {
          more = reader->nextAvailable();
        } catch (const std::exception&) {
          failed = true;
        }
        if (!more && !failed) break;
      }
      break;
    }
  }
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  using namespace strx;
  basq::CError cause("disk gone", "io", 3);
  basq::CError error(u"can't \"open\", C:\\x", "sys", 13, basq::CProps{{"path", "C:\\a,b"}}, &cause);
  const basq::P<CStructuredLogEntry> entries[] = {
      new CRestorePathErrorLogEntry(u'N', u"C:\\a \"b\",c", error),
      new CRestorePathErrorLogEntry(u'R', u"|:p|/home/x", error),
      new CRestoreURIErrorLogEntry(u'c', basq::CURI(u"file:///C:/dest/x"), error),
      new CVolumeRestoreItemLogEntry(u'L', basq::CURI(u"file:///C:/backup/1"), u"\\\\.\\PhysicalDrive1"),
  };
  std::string log;
  for (const auto& e : entries) {
    const std::string line = e->toString().toUTF8();
    strxfuzz::putSeed(put, "ours-line-" + std::string(1, static_cast<char>(e->getTypeChar())), 0, line.data(),
                      line.size());
    log += line + "\n";
  }
  strxfuzz::putSeed(put, "ours-log", 1, log.data(), log.size());
}
