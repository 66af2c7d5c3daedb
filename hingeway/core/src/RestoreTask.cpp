/*
 * Wraps a running restore so that callers can poll it, abort it and read its outcome in
 * user-facing form. Progress, counts and the finished state come straight from the restore client,
 * which is driven by updateCachedStatusInfo. Errors reach the caller in two ways: a single summary
 * derived from the client's abort flag and error count, and a detailed list read from the restore
 * log in the temp folder. The log's entries are turned into translated sentences by the helpers in
 * the unnamed namespace. The result JSON is built on first request by a callback given at
 * construction.
 */
#include "hgwy/RestoreTask.h"

#include "basq/Files.h"
#include "basq/Log.h"
#include "hgwy/ApiCoreHelpers.h"
#include "hgwy/ConnectionErrors.h"
#include "hgwy/UserFacingErrorMessage.h"
#include "strx/RestoreClient.h"
#include "strx/RestoreLog.h"
#include "strx/StructuredErrorLogEntry.h"

namespace hgwy {

using basq::String;

RestoreTask::RestoreTask(strx::CRestoreClient* client, basq::CTempFolder* tempFolder,
                         std::function<std::string()> makeResultJson)
    : m_client(client), m_tempFolder(tempFolder), m_makeResultJson(std::move(makeResultJson)) {
  basq::logInfo(u"Restore task begins...");
}

// Destroying the task aborts the restore. The exception is caught and logged because one that left
// a destructor would terminate the process.
RestoreTask::~RestoreTask() {
  try {
    m_client->abort();
  } catch (const std::exception& e) {
    basq::logError(e, u"Error aborting restore operation in RestoreTask destructor");
  }
}

void RestoreTask::updateCachedStatusInfo() {
  // Lets the client do its pending work first, so the finished check below sees the state after
  // it.
  m_client->work();
  if (!m_client->isFinished()) return;
  if (std::shared_ptr<ApiCoreError> error = getError())
    basq::log(basq::LogError, u"Restore task had errors: " + String::fromUTF8(error->what()));
  else
    basq::logInfo(u"Restore task finished successfully");
}

double RestoreTask::getProgress() { return m_client->getProgress(); }
bool RestoreTask::isFinished() { return m_client->isFinished(); }

// An abort takes precedence over counted errors, so an aborted restore with errors reports the
// abort. Null means no abort and no error so far; it does not say that the restore has finished,
// which isFinished tells. Both cases share one error code and differ in their message.
std::shared_ptr<ApiCoreError> RestoreTask::getError() {
  String message;
  if (m_client->getAborted())
    message = translate(u"The restoration was aborted.", u"status-restore");
  else if (m_client->getErrorCount() > 0)
    message = translate(u"A problem occurred during restoration!", u"status-restore");
  else
    return nullptr;
  return std::make_shared<ApiCoreError>(Ziza::ErrorCode("restoreHadErrors"), message.toUTF8());
}

std::string RestoreTask::getResultJson() {
  // The flag is set only after the callback has returned. Later calls reuse the stored text, while
  // a callback that throws leaves the flag unset and is tried again next time. Without a callback
  // the member is returned as it stands.
  if (!m_resultJsonDone && m_makeResultJson) {
    m_resultJson = m_makeResultJson();
    m_resultJsonDone = true;
  }
  return m_resultJson;
}

namespace {

// A missing error gives an empty string, so the messages built below then end in empty brackets.
String userText(const basq::CError* error) { return error ? UserFacingErrorMessage(*error).getText() : String(); }

// Picks a message template by the entry's type character. An unknown type is logged with its
// details and still yields a line, so the user's list has no gap.
String pathErrorText(const strx::CRestorePathErrorLogEntry& entry) {
  const char16_t type = entry.getTypeChar();
  String text;
  if (type == strx::CRestorePathErrorLogEntry::getTypeChar_NextFolder())
    text = u"FATAL ERROR: Cannot advance to next source folder after '$PATH$'. Aborting!";
  else if (type == strx::CRestorePathErrorLogEntry::getTypeChar_NextItem())
    text = u"ERROR: Cannot advance to next source item in folder '$PATH$'. Skipping remaining items in that folder!";
  else if (type == strx::CRestorePathErrorLogEntry::getTypeChar_RestoreItem())
    text = u"ERROR: Cannot restore source item '$PATH$'.";
  else {
    basq::log(basq::LogError,
              u"Unknown restore error with type: " + String(1, type) + u", path: '" + entry.getPath() +
                  u"' found in restore log.",
              String(), entry.getError().get());
    text = u"Unknown error for path '$PATH$'.";
  }
  // The template is translated while it still holds the placeholder, since the text with a real
  // path filled in would match no translation. The path goes in afterwards, followed by the cause
  // in brackets.
  return translate(text).replaced(u"$PATH$", entry.getPath()) + u" [" + userText(entry.getError().get()) + u"]";
}

// Same scheme as pathErrorText for entries that carry a URI. The user sees it as a described
// storage location, whereas the log line for an unknown type has the URI itself.
String uriErrorText(const strx::CRestoreURIErrorLogEntry& entry) {
  const char16_t type = entry.getTypeChar();
  String text;
  if (type == strx::CRestoreURIErrorLogEntry::getTypeChar_PreserveDestFolderModifiedTime())
    text = u"WARNING: Modification time of destination folder '$PATH$' could not be preserved. It will be incorrect.";
  else if (type == strx::CRestoreURIErrorLogEntry::getTypeChar_CreateDestFolder())
    text = u"ERROR: Unable to create destination folder '$PATH$'. Its contents will not be restored.";
  else {
    basq::log(basq::LogError,
              u"Unknown restore error with type: " + String(1, type) + u", path: '" + entry.getURI().toString(true) +
                  u"' found in restore log.",
              String(), entry.getError().get());
    text = u"Unknown error for path '$PATH$'.";
  }
  return translate(text).replaced(u"$PATH$", describeStorageLocation(entry.getURI())) + u" [" +
         userText(entry.getError().get()) + u"]";
}

// Volume and structured error entries are recognised by their type character and then cast. Path
// and URI errors have several type characters each, so they are told apart by class instead.
// Whatever remains is logged and shown as an unknown error.
String entryText(const strx::CStructuredLogEntry& entry) {
  const char16_t type = entry.getTypeChar();
  if (type == strx::CVolumeRestoreItemLogEntry::getTypeChar_VolumeRestoreItemBegin() ||
      type == strx::CVolumeRestoreItemLogEntry::getTypeChar_VolumeRestoreItemEnd()) {
    const auto& volume = *basq::castTo<const strx::CVolumeRestoreItemLogEntry>(&entry);
    const String text = type == strx::CVolumeRestoreItemLogEntry::getTypeChar_VolumeRestoreItemBegin()
                            ? u"Beginning to restore drive from backup: $BACKUPPATH$"
                            : u"Finished restoring drive from backup: $BACKUPPATH$";
    return translate(text).replaced(u"$BACKUPPATH$", describeStorageLocation(volume.getBackupURI()));
  }
  if (type == strx::CStructuredErrorLogEntry::getTypeChar())
    return userText(&basq::castTo<const strx::CStructuredErrorLogEntry>(&entry)->getError());
  if (auto* path = dynamic_cast<const strx::CRestorePathErrorLogEntry*>(&entry)) return pathErrorText(*path);
  if (auto* uri = dynamic_cast<const strx::CRestoreURIErrorLogEntry*>(&entry)) return uriErrorText(*uri);
  basq::logError(u"Unknown restore log entry type: " + String(1, type));
  return translate(u"Unknown error.");
}

std::shared_ptr<Ziza::LogEntry> logEntry(const basq::CTime& time, const String& text) {
  auto entry = std::make_shared<Ziza::LogEntry>();
  entry->setUnixTime(toUnixSeconds(time));
  entry->setText(text.toUTF8());
  return entry;
}

}  // namespace

std::vector<std::shared_ptr<Ziza::LogEntry>> RestoreTask::getErrorLog() {
  std::vector<std::shared_ptr<Ziza::LogEntry>> list;
  // The log is looked for in the task's temp folder, so that folder has to exist for as long as
  // the error log may be asked for.
  const basq::TPathImpl<basq::CWindowsPathTraits> path = m_tempFolder->getPath() << String(u"restoreLog.txt");
  if (!basq::fileExists(path)) {
    basq::logInfo(u"Restore log does not exist. Error must have occurred during preparation of the restore process.");
    // Nothing to tell without an error: no entry made of a missing one.
    if (std::shared_ptr<ApiCoreError> error = getError())
      list.push_back(logEntry(basq::CTime::now(), String::fromUTF8(error->what())));
    return list;
  }
  // Each call opens a new reader and returns the whole list again, not just what was added since
  // the last call. The list also holds the begin and finish lines of volumes, not errors alone.
  basq::P<strx::CRestoreLogReader> reader(new strx::CRestoreLogReader(path));
  while (reader->nextAvailable()) {
    basq::PC<strx::CStructuredLogEntry> entry = reader->get();
    list.push_back(logEntry(entry->getTime(), entryText(*entry)));
  }
  return list;
}

void RestoreTask::abort() { m_client->abort(); }
bool RestoreTask::getAborted() const { return m_client->getAborted(); }
int32_t RestoreTask::getErrorCount() const { return m_client->getErrorCount(); }
// This getter and the four after it fetch the client's state info anew on each call and keep no
// copy in the task.
String RestoreTask::getCurrItem() const { return m_client->getStateInfo().currItem; }
int64_t RestoreTask::getCurrItemSize() const { return m_client->getStateInfo().currItemSize; }
int64_t RestoreTask::getCurrItemSizeDone() const { return m_client->getStateInfo().currItemRestoredBytes; }
int64_t RestoreTask::getOverallSize() const { return m_client->getStateInfo().totalSize; }
int64_t RestoreTask::getOverallSizeDone() const { return m_client->getStateInfo().totalRestoredBytes; }

}  // namespace hgwy
