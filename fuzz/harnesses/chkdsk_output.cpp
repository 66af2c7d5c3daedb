// The disk check program's console output as its run-command thread reads
// it: each line (lower case, without trailing white space) through the file
// system's detection, then through that file system's progress handling,
// and the text after the last carriage return through the question
// handling. The first byte picks the check: bit 0 fixes errors, bit 1
// recovers bad sectors, bits 2-3 the answer mode of the scheduling
// question. Output bytes are taken one a character, as a code page would.

#include "../FuzzSupport.h"
#include "strx/RunCommandChkDsk.h"

namespace {

using strx::CRunCommandChkDskThread;

// Lines a check this small may take; the handlers are called once a line.
constexpr size_t kMaxLines = 4096;

void readLine(CRunCommandChkDskThread& check, const basq::String& line, bool complete, int& lines) {
  const basq::String trimmed = line.trimRight();
  if (trimmed.isEmpty()) return;
  const basq::String l = trimmed.toLower();
  ++lines;
  int kind = 0;
  check.findProgressValueInLineNtfs(l, complete, &kind);
  check.findProgressValueInLineExFat(l, complete, &kind);
  check.findProgressValueInLineFat32(l, complete, &kind);
  switch (check.getFileSystem()) {
    case CRunCommandChkDskThread::NotDetected: check.findAndInitFileSystemInLine(l); break;
    case CRunCommandChkDskThread::Ntfs: check.handleProgressLineNtfs(l, complete); break;
    case CRunCommandChkDskThread::ExFat: check.handleProgressLineExFat(l, complete); break;
    case CRunCommandChkDskThread::Fat32:
    case CRunCommandChkDskThread::Fat: check.handleProgressLineFat32(l, complete); break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned options = strxfuzz::selector(data, size);
  basq::String text;
  for (size_t i = 0; i < size; ++i) text += static_cast<char16_t>(data[i]);
  strxfuzz::tolerate([&] {
    basq::P<CRunCommandChkDskThread> check = new CRunCommandChkDskThread(u"E:\\", options & 1, options & 2);
    check->setScheduleCheckMode(static_cast<CRunCommandChkDskThread::QuestionMode>((options >> 2) % 3));
    int lines = 0;
    size_t start = 0;
    while (start < text.size() && size_t(lines) < kMaxLines) {
      const size_t end = text.find(u'\n', start);
      const bool complete = end != basq::String::npos;
      readLine(*check, text.substr(start, complete ? end + 1 - start : basq::String::npos), complete, lines);
      start = complete ? end + 1 : text.size();
    }
    basq::String question = text.trimRight().replaced(u"\r\n", u"\n");
    const size_t cr = question.rfind(u'\r');
    if (cr != basq::String::npos) question = question.substr(cr + 1);
    check->handleQuestions(question.toLower());
    check->setProgress(1.0, false);
  });
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  struct Seed {
    const char* name;
    unsigned options;
    const char* text;
  } seeds[] = {
      {"ours-ntfs", 0,
       "The type of the file system is NTFS.\r\n45 percent complete. (12 of 100 files)\r\n"
       "done; stage: 99%; total: 48%; eta: 0:00:05 ..\rWindows has scanned the file system.\r\n"},
      {"ours-fat32-recover", 3,
       "The type of the file system is FAT32.\r\n10 percent completed.\r\n90 percent completed.\r\n"
       "5 percent completed.\r\nWindows has made corrections to the file system.\r\n"},
      {"ours-exfat", 1,
       "The type of the file system is exFAT.\r\nVolume Serial Number is 1234-ABCD\r\n"
       "Verifying files and folders...\r\n50 percent complete.\r\n"},
      {"ours-schedule-question", 1 | (2 << 2),
       "The type of the file system is NTFS.\r\nChkdsk cannot run because the volume is in use by another "
       "process.  Would you like to schedule this volume to be checked the next time the system restarts? "
       "(Y/N) "},
      {"ours-dismount-question", 1 | (1 << 2),
       "The type of the file system is FAT32.\r\n\r\nChkdsk cannot run because the volume is in use by another "
       "process.  Chkdsk may run if this volume is dismounted first. ALL OPENED HANDLES TO THIS VOLUME WOULD "
       "THEN BE INVALID.  Would you like to force a dismount on this volume? (Y/N) "},
      {"ours-raw", 0, "The type of the file system is RAW.\r\nCHKDSK is not available for RAW drives.\r\n"},
  };
  for (const Seed& s : seeds) strxfuzz::putSeed(put, s.name, s.options, s.text, std::char_traits<char>::length(s.text));
}
