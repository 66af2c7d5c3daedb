#include "basq/RemoteLock.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "basq/Error.h"
#include "basq/FileSystem.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/SystemInfo.h"

namespace basq {

namespace {

using Record = std::map<std::string, std::string>;

constexpr int kRenewSeconds = 60;
// How long a folder without its record counts as a holder between its two
// steps.
constexpr int kRecordWaitTries = 30;
constexpr int kRecordWaitMs = 100;
constexpr int kTakeOverTries = 5;

std::string firstLineOf(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string bootID() { return firstLineOf("/proc/sys/kernel/random/boot_id"); }

// The start time of a process in clock ticks since boot; empty when none
// runs with that ID.
std::string processStart(const std::string& pid) {
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return std::string();
  const std::string stat = firstLineOf(("/proc/" + pid + "/stat").c_str());
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return std::string();
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  // The state is field 3, the start time field 22.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return field;
  }
  return std::string();
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string recordText(const Record& r) {
  std::string text;
  for (const auto& [key, value] : r) text += key + " " + value + "\n";
  return text;
}

Record parseRecord(const std::string& text) {
  Record r;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t space = line.find(' ');
    if (space != std::string::npos) r[line.substr(0, space)] = line.substr(space + 1);
  }
  return r;
}

// The record, or an empty one when there is none.
Record readRecord(IFileSystem* fs, const CURI& uri) {
  try {
    P<IIOStream> in = fs->createStream(uri, IIOStream::accessRead, TFlags<IIOStream::Flags>());
    const int64_t length = in->getLength();
    if (length <= 0 || length > 4096) return Record();
    std::string text(static_cast<size_t>(length), '\0');
    in->read(text.data(), length);
    in->close();
    return parseRecord(text);
  } catch (const CFileSystemError& e) {
    if (e.getProblem() == CFileSystemError::notFound) return Record();
    throw;
  }
}

void writeRecord(IFileSystem* fs, const CURI& uri, const Record& r) {
  const std::string text = recordText(r);
  P<IIOStream> out = fs->createStream(uri, IIOStream::accessWrite,
                                      TFlags<IIOStream::Flags>::fromInt(IIOStream::flagCreate | IIOStream::flagTruncate));
  out->write(text.data(), static_cast<int64_t>(text.size()));
  out->close();
}

bool complete(const Record& r) {
  for (const char* key : {"machine", "boot", "pid", "start", "renewed", "token"})
    if (r.find(key) == r.end()) return false;
  return true;
}

// Whether a newcomer may take a lock with that record over.
bool abandoned(const Record& r) {
  if (!complete(r)) return true;
  if (r.at("machine") == CSystemInfo::getComputerName().toUTF8() && r.at("boot") == bootID())
    return processStart(r.at("pid")) != r.at("start");
  int64_t renewed = 0;
  try {
    renewed = std::stoll(r.at("renewed"));
  } catch (const std::exception&) {
    return true;
  }
  return unixNow() - renewed > int64_t(kRemoteLockLeaseMinutes) * 60;
}

[[noreturn]] void throwHeld(const CURI& uri, const Record& r) {
  CProps props{{"uri", uri.toString(true)}};
  if (r.count("machine")) props.set("owner", String::fromUTF8(r.at("machine")));
  throw CLockFileError("The lock file is held by someone else", props);
}

class CRemoteLock : public CBase {
 public:
  CRemoteLock(IFileSystem* fs, const CURI& folder, Record record)
      : m_fs(fs), m_folder(folder), m_owner(folder << String(u"owner")), m_record(std::move(record)) {
    m_renewer = std::thread([this] { renew(); });
  }
  ~CRemoteLock() override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    m_renewer.join();
    try {
      m_fs->deleteFile(m_owner, true);
      m_fs->deleteEmptyFolder(m_folder, true);
    } catch (const std::exception& e) {
      logWarning(e, "Cannot remove the storage's lock. The next writer takes it over.");
    }
  }

 private:
  void renew() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_wake.wait_for(lock, std::chrono::seconds(kRenewSeconds), [this] { return m_stop; })) {
      m_record["renewed"] = std::to_string(unixNow());
      try {
        writeRecord(m_fs.get(), m_owner, m_record);
      } catch (const std::exception& e) {
        logWarning(e, "Cannot renew the storage's lock. Trying again in a minute.");
      }
    }
  }

  P<IFileSystem> m_fs;
  CURI m_folder, m_owner;
  Record m_record;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;
  std::thread m_renewer;
};

}  // namespace

bool isRemoteLockRecordAbandoned(const std::string& record) { return abandoned(parseRecord(record)); }

P<CBase> holdRemoteLock(IFileSystem* fs, const CURI& folder) {
  const CURI owner = folder << String(u"owner");
  Record mine{{"machine", CSystemInfo::getComputerName().toUTF8()},
              {"boot", bootID()},
              {"pid", std::to_string(::getpid())},
              {"renewed", std::to_string(unixNow())},
              {"token", makeRandomNamePart(32).toUTF8()}};
  mine["start"] = processStart(mine["pid"]);
  Record found;
  for (int tries = 0; tries < kTakeOverTries; ++tries) {
    try {
      fs->createFolder(folder, 0777);
    } catch (const CFileSystemError& e) {
      if (e.getProblem() != CFileSystemError::alreadyExists) throw;
      P<IFileInfoBase> info;
      try {
        info = fs->getFileInfo(folder, false);
      } catch (const CFileSystemError& gone) {
        if (gone.getProblem() == CFileSystemError::notFound) continue;
        throw;
      }
      if (info->getType() == IFileInfoBase::typeFile) {
        // Earlier versions left an empty file of that name, no lock.
        if (info->getSize() != 0) throwHeld(folder, Record());
        fs->deleteFile(folder, true);
        continue;
      }
      found = readRecord(fs, owner);
      for (int wait = 0; !complete(found) && wait < kRecordWaitTries; ++wait) {
        ::usleep(kRecordWaitMs * 1000);
        found = readRecord(fs, owner);
      }
      if (!abandoned(found)) throwHeld(folder, found);
      // Taken over only while the record is still the one judged.
      if (readRecord(fs, owner) != found) continue;
      logWarning("Taking over the storage's lock that " +
                 String::fromUTF8(found.count("machine") ? found.at("machine") : std::string("a killed writer")) +
                 " left behind.");
      fs->deleteFile(owner, true);
      fs->deleteEmptyFolder(folder, true);
      continue;
    }
    Record stored;
    try {
      writeRecord(fs, owner, mine);
      // A server that created the folder twice shows one record to both.
      stored = readRecord(fs, owner);
    } catch (...) {
      try {
        fs->deleteEmptyFolder(folder, true);
      } catch (const std::exception&) {
      }
      throw;
    }
    if (stored != mine) throwHeld(folder, stored);
    return new CRemoteLock(fs, folder, mine);
  }
  throwHeld(folder, found);
}

}  // namespace basq
