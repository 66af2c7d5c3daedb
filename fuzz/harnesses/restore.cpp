// What a restore reads that others may have written: restore log lines and
// whole logs as the API side reads them back, the records of a "winmeta"
// stream as the Windows item restorer walks them, and the same bytes
// replayed onto a file by the backup calls.

#include <unistd.h>

#include "../FuzzSupport.h"
#include "strx/RestoreLog.h"
#include "strx/WindowsFolderItemRestorer.h"
#include "win/FileApi.h"

// The selector's remainder of 4 picks the reader: a single log line, a whole log, the walk over
// "winmeta" records, or the replay through BackupWrite.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using strxfuzz::tolerate;
  const unsigned which = strxfuzz::selector(data, size);
  switch (which % 4) {
    case 0: {
      const basq::String line = basq::String::fromUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
      strx::CRestoreLogReader::CParser parser;
      tolerate([&] {
        // The parser may give no entry for a line, hence the test before it is written back as
        // text.
        basq::P<strx::CStructuredLogEntry> entry = parser.parseEntry(line);
        if (entry) entry->toString();
      });
      break;
    }
    case 1: {
      basq::P<basq::CBufferStream> stream = strxfuzz::streamOf(data, size);
      // A second stream over the same bytes, because the reader takes two and each needs its own
      // read position.
      basq::P<basq::CBufferStream> check = strxfuzz::streamOf(data, size);
      basq::P<strx::CRestoreLogReader> reader(new strx::CRestoreLogReader(stream, check));
      // A failed call does not end the loop, so the calls are bounded by the size plus one; a
      // reader that kept failing at the same place would otherwise never stop.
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
    case 2: {
      int64_t pos = 0;
      strx::CWinMetaRecord record;
      // The record must be read before its stored length can be asked for. That length is compared
      // with what is left instead of being added to pos first, so a huge one cannot overflow the
      // sum, and pos does not pass the end.
      while (strx::CWinMetaRecord::read(data + pos, static_cast<int64_t>(size) - pos, record) &&
             record.storedLength() <= static_cast<int64_t>(size) - pos)
        pos += record.storedLength();
      break;
    }
    case 3: {
      const std::string file = strxfuzz::writeInput("backupwrite.bin", nullptr, 0);
      // Widens byte by byte, which needs a path in plain ASCII.
      std::u16string path(file.begin(), file.end());
      // CREATE_ALWAYS empties the file, so nothing from an earlier input remains. WRITE_DAC is
      // there for the security records that BackupWrite applies.
      win::HANDLE h = win::CreateFileW(path.c_str(), win::GENERIC_READ | win::GENERIC_WRITE | win::WRITE_DAC, 0,
                                       nullptr, win::CREATE_ALWAYS, win::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (h == win::INVALID_HANDLE_VALUE) break;
      void* context = nullptr;
      // In pieces, as a restorer feeds them; a failed record does not end the feed.
      for (size_t at = 0; at < size;) {
        // The piece's first byte sets its length, 1 to 64, cut to what is left: a byte of 63 gives
        // 64, a byte of 64 gives 1. It is never 0, so the loop moves on.
        win::DWORD n = static_cast<win::DWORD>(std::min<size_t>(size - at, 1 + data[at] % 64));
        win::DWORD written = 0;
        // The context carries the state from piece to piece, so a record's header may be split
        // between two calls.
        win::BackupWrite(h, data + at, n, &written, 0, 1, &context);
        at += n;
      }
      // The call with the abort flag set frees the context and has to come before the handle is
      // closed.
      win::BackupWrite(h, nullptr, 0, nullptr, 1, 1, &context);
      win::CloseHandle(h);
      ::unlink(file.c_str());
      break;
    }
  }
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  using namespace strx;
  basq::CError cause("disk gone", "io", 3);
  // Quotes, commas and backslashes in the texts, and a cause within the error, make the writer
  // quote and nest.
  basq::CError error(u"can't \"open\", C:\\x", "sys", 13, basq::CProps{{"path", "C:\\a,b"}}, &cause);
  const basq::P<CStructuredLogEntry> entries[] = {
      new CRestorePathErrorLogEntry(u'N', u"C:\\a \"b\",c", error),
      new CRestorePathErrorLogEntry(u'R', u"|:p|/home/x", error),
      new CRestoreURIErrorLogEntry(u'c', basq::CURI(u"file:///C:/dest/x"), error),
      new CVolumeRestoreItemLogEntry(u'L', basq::CURI(u"file:///C:/backup/1"), u"\\\\.\\PhysicalDrive1"),
  };
  std::string log;
  for (const auto& e : entries) {
    // Each line is a seed of its own without the line end, and is also joined with the others into
    // the log for selector 1.
    const std::string line = e->toString().toUTF8();
    strxfuzz::putSeed(put, "ours-line-" + std::string(1, static_cast<char>(e->getTypeChar())), 0, line.data(),
                      line.size());
    log += line + "\n";
  }
  strxfuzz::putSeed(put, "ours-log", 1, log.data(), log.size());
  // A file's records: security descriptor, main data, a named stream, an object ID.
  const unsigned char sd[] = {1, 0, 4, 0x80, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 36, 0, 0, 0,
                              1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0xd2, 4, 0, 0,
                              2, 0, 32, 0, 1, 0, 0, 0, 0, 0, 24, 0, 0xff, 1, 0x1f, 0,
                              1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0xd2, 4, 0, 0};
  std::string records;
  // Appends a 20-byte header (4 + 4 + 8 + 4), the name and, if asked, the data. The name's size
  // counts bytes, so ":s:$DATA" with 8 characters gives 16. The length is that of the data even
  // when the data is left out.
  auto add = [&](uint32_t id, const std::u16string& name, const std::string& bytes, bool inlineData) {
    uint32_t nameSize = static_cast<uint32_t>(name.size() * 2);
    int64_t length = static_cast<int64_t>(bytes.size());
    uint32_t attributes = 0;
    records.append(reinterpret_cast<const char*>(&id), 4);
    records.append(reinterpret_cast<const char*>(&attributes), 4);
    records.append(reinterpret_cast<const char*>(&length), 8);
    records.append(reinterpret_cast<const char*>(&nameSize), 4);
    records.append(reinterpret_cast<const char*>(name.data()), nameSize);
    if (inlineData) records += bytes;
  };
  add(3, u"", std::string(reinterpret_cast<const char*>(sd), sizeof sd), true);
  add(1, u"", "main", false);
  add(4, u":s:$DATA", "named", false);
  add(7, u"", std::string(16, '\x07'), true);
  strxfuzz::putSeed(put, "ours-winmeta", 2, records.data(), records.size());
  // Built again with the data inline, since BackupWrite takes the bytes after a header as its
  // data; without them it would swallow the next header.
  records.clear();
  add(3, u"", std::string(reinterpret_cast<const char*>(sd), sizeof sd), true);
  add(1, u"", "main", true);
  add(4, u":s:$DATA", "named", true);
  // The data of a sparse block begins with its eight-byte offset, here 0, so the length is 8 + 6 =
  // 14.
  add(9, u"", std::string(8, '\0') + "sparse", true);
  strxfuzz::putSeed(put, "ours-records", 3, records.data(), records.size());
}
