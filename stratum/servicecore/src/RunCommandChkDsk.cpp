#include "strx/RunCommandChkDsk.h"

#include <json/json.h>

#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/Volume.h"
#include "strx/AppConfig.h"

namespace strx {

using basq::String;

namespace {

const char* const kMissing = "missingDriveOrVolume";
// A check runs as one stage, or two when a FAT volume's bad sectors are
// recovered too; every check starts at the first.
constexpr int kOneStage = 1, kFirstStage = 1;

bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The later of the two characters' last places; npos when neither is there.
String::size_type lastOf(const String& text, char16_t a, char16_t b) {
  const String::size_type x = text.rfind(a), y = text.rfind(b);
  if (x == String::npos) return y;
  if (y == String::npos) return x;
  return std::max(x, y);
}

bool isFileSystemWithOutput(CRunCommandChkDskThread::FileSystem fs) {
  return fs == CRunCommandChkDskThread::Fat32 || fs == CRunCommandChkDskThread::ExFat ||
         fs == CRunCommandChkDskThread::Ntfs || fs == CRunCommandChkDskThread::Fat;
}

}  // namespace

CRunCommandChkDskThread::CRunCommandChkDskThread(const String& driveRoot, bool fixErrors, bool recoverBadSectors,
                                                 int64_t admittedUID)
    : CRunCustomCommandThread("strx.runCommandThread.ChkDsk", u"chkdsk", CommandMode::Shell,
                              makeControlServerAddress(driveRoot), admittedUID),
      m_driveRoot(driveRoot),
      m_fixErrors(fixErrors),
      m_recoverBadSectors(recoverBadSectors) {}

String CRunCommandChkDskThread::makeControlServerAddress(const String& driveRoot) {
  // The action thread adds the time and a random number to the word; an
  // endpoint name is one plain name, so only a letter or digit is taken.
  const char16_t first = driveRoot.isEmpty() ? u'_' : driveRoot[0];
  const bool plain = (first >= u'a' && first <= u'z') || (first >= u'A' && first <= u'Z') || isDigit(first);
  return String("run_chkdsk_") + String(1, plain ? first : u'_');
}

String CRunCommandChkDskThread::getChkDskCommandLine() const {
  String line = u"chkdsk ";
  if (m_fixErrors || m_recoverBadSectors) line += u"/F ";
  if (m_recoverBadSectors) line += u"/R ";
  return line + m_driveRoot;
}

void CRunCommandChkDskThread::setBatchScriptCommand() {
  // The shell's form of the script: run the check, exit with its code.
  // (There is no console code page to switch here.)
  setCommand(getChkDskCommandLine() + u"\nCHKDSK_EXIT_CODE=$?\nexit $CHKDSK_EXIT_CODE", CommandMode::Shell);
}

void CRunCommandChkDskThread::initNumberOfStages(int stages, int currentStage) {
  m_stages = std::max(stages, 1);
  m_currentStage = std::min(std::max(currentStage, 1), m_stages);
}

void CRunCommandChkDskThread::prepareToRunCommand() {
  const String given = m_driveRoot;
  auto rejected = [&](const char* text) {
    return basq::CError(text, String(), -1, basq::CProps{{u"driveRoot", given}, {u"reason", String(kMissing)}});
  };
  String root = m_driveRoot;
  if (root.isEmpty()) throw rejected("Missing drive root path or volume.");
  const String lower = root.toLower();
  if (root.size() >= 2 && root[1] == u':') {
    root = lower;
    if (root[0] < u'a' || root[0] > u'z')
      throw basq::CError("Malformed drive root path.", String(), -1, basq::CProps{{u"driveRoot", given}});
    if (root.size() > 2) root = root.left(2);
    if (!basq::folderExists(basq::TPathImpl<basq::CWindowsPathTraits>(root + u"\\")))
      throw rejected("Unknown drive root path.");
  } else if (lower.startsWith(u"\\\\.\\harddisk")) {
    root = basq::COnDemandVolumeInfo::fromPointer(basq::CVolumePointer(lower))->getDevicePath();
  } else if (lower.startsWith(u"\\\\?\\volume{")) {
    if (root.endsWith(u"\\")) root = root.left(root.size() - 1);
    try {
      basq::COnDemandVolumeInfo::fromPointer(basq::CVolumePointer(root))->getFileSystemString();
    } catch (const basq::CError& e) {
      basq::logWarning(e, "Unknown volume.");
      throw rejected("Unknown volume.");
    }
  } else {
    throw rejected("Unknown drive root path or volume.");
  }
  m_driveRoot = root;
  setBatchScriptCommand();
  m_stages = 1;
  m_currentStage = 0;
  m_fileSystem = NotDetected;
  m_linesProcessed = 0;
  CRunCustomCommandThread::prepareToRunCommand();
}

CRunCommandChkDskThread::FileSystem CRunCommandChkDskThread::findAndInitFileSystemInLine(const String& line) {
  const String l = line.toLower();
  if (l.contains(u"fat32")) {
    initNumberOfStages(m_recoverBadSectors ? 2 : kOneStage, kFirstStage);
    return Fat32;
  }
  if (l.contains(u"exfat")) {
    initNumberOfStages(m_recoverBadSectors ? 3 : 1, 1);
    return ExFat;
  }
  if (l.contains(u"fat")) {
    initNumberOfStages(m_recoverBadSectors ? 2 : kOneStage, kFirstStage);
    return Fat;
  }
  if (l.contains(u"ntfs")) {
    initNumberOfStages(kOneStage, kFirstStage);
    return Ntfs;
  }
  if (l.contains(u"raw")) {
    initNumberOfStages(kOneStage, kFirstStage);
    return Raw;
  }
  return Unrecognized;
}

double CRunCommandChkDskThread::parseProgressPercentageFromString(const String& text) {
  try {
    return static_cast<double>(basq::parseInt64(text.trim())) / 100.0;
  } catch (const basq::CError&) {
    return -1;
  }
}

double CRunCommandChkDskThread::findProgressPercentageAtLineStart(const String& line, unsigned maxStart) {
  String::size_type first = 0;
  while (first < line.size() && !isDigit(line[first])) ++first;
  if (first >= line.size() || first > maxStart) return -1;
  String::size_type end = first;
  while (end < line.size() && isDigit(line[end])) ++end;
  return parseProgressPercentageFromString(line.substr(first, end - first));
}

double CRunCommandChkDskThread::findProgressValueInLineNtfs(const String& line, bool complete, int* kind) const {
  if (kind) *kind = 0;
  const String::size_type semicolon = line.rfind(u';');
  if (semicolon != String::npos) {
    if (complete || line.find(u':', semicolon) == String::npos) return -1;
    String::size_type digit = semicolon;
    while (digit > 0 && !isDigit(line[digit])) --digit;
    if (!isDigit(line[digit]) || digit < 2) return -1;
    const double v = parseProgressPercentageFromString(line.substr(digit - 2, 3));
    if (v >= 0 && kind) *kind = 2;
    return v;
  }
  if (line.contains(u'.') && line.endsWith(u")")) {
    const double v = findProgressPercentageAtLineStart(line, 1);
    if (v >= 0 && kind) *kind = 1;
    return v;
  }
  return -1;
}

double CRunCommandChkDskThread::findProgressValueInLineExFat(const String& line, bool complete, int* kind) const {
  if (kind) *kind = 0;
  if (complete || !(line.endsWith(u".") || line.endsWith(u")"))) return -1;
  const double v = findProgressPercentageAtLineStart(line, 1);
  if (v >= 0 && kind) *kind = m_recoverBadSectors && !line.endsWith(u".") ? 2 : 1;
  return v;
}

double CRunCommandChkDskThread::findProgressValueInLineFat32(const String& line, bool complete, int* kind) const {
  if (kind) *kind = 0;
  if (complete) return -1;
  const double v = findProgressPercentageAtLineStart(line, 1);
  if (v >= 0 && kind) *kind = 1;
  return v;
}

bool CRunCommandChkDskThread::handleProgressLineNtfs(const String& line, bool complete) {
  const double v = findProgressValueInLineNtfs(line, complete);
  if (v < 0) return false;
  setProgress(v, false);
  return true;
}

bool CRunCommandChkDskThread::handleProgressLineExFat(const String& line, bool complete) {
  int kind = 0;
  const double v = findProgressValueInLineExFat(line, complete, &kind);
  if (v < 0) return false;
  if (kind == 2 && m_currentStage < m_stages) m_currentStage = m_stages;
  setProgress(v, false);
  return true;
}

bool CRunCommandChkDskThread::handleProgressLineFat32(const String& line, bool complete) {
  const double v = findProgressValueInLineFat32(line, complete);
  if (v < 0) return false;
  setProgress(v, false);
  return true;
}

void CRunCommandChkDskThread::setProgress(double value, bool force) {
  if (m_currentStage < 1) {
    m_stages = m_currentStage = 1;
    CRunCustomCommandThread::setProgress(value, force);
    return;
  }
  const double overall = getProgress();
  if (m_stages * overall - (m_currentStage - 1) >= 0.5 && value < 0.5) {
    ++m_currentStage;
    if (m_currentStage > m_stages) {
      m_stages = m_currentStage;
      force = true;
    }
  }
  CRunCustomCommandThread::setProgress(m_stages > 1 ? (value + m_currentStage - 1) / m_stages : value, force);
}

void CRunCommandChkDskThread::answer(int optionIndex) {
  sendToCommandStdIn(static_cast<char>(m_answerOptions[static_cast<size_t>(optionIndex)]), true);
}

bool CRunCommandChkDskThread::handleQuestions(const String& text) {
  if (!text.contains(u'?')) return true;
  basq::logInfo("This may be a question from ChkDsk:\n" + text);
  m_answerOptions = u"y/n";
  bool found = false;
  if (text.contains(u')') || text.contains(u']')) {
    const String::size_type open = lastOf(text, u'(', u'['), close = lastOf(text, u')', u']');
    if (open != String::npos && close != String::npos && close == open + 4) {
      const String options = text.substr(open + 1, 3);
      if (options.findFirstOf(u"/\\|") == String::npos) {
        basq::logWarning("WRONG answer options \"" + options + "\" read from: " + text);
      } else {
        m_answerOptions = options;
        found = true;
      }
    }
  }
  const String::size_type paragraphStart = text.rfind(u"\n\n");
  const String paragraph = text.substr(paragraphStart == String::npos ? 0 : paragraphStart);
  if (m_fileSystem == Ntfs || !(m_fixErrors || m_recoverBadSectors)) {
    if (!found) return false;
  } else if (!found) {
    String::size_type i = 0;
    while (i < paragraph.size() && !isDigit(paragraph[i])) ++i;
    while (i < paragraph.size() && isDigit(paragraph[i])) ++i;
    while (i < paragraph.size() && !isDigit(paragraph[i])) ++i;
    if (i < paragraph.size()) {
      basq::logInfo("Assume that we found Question 1. Sending answer: yes");
      answer(0);
      return true;
    }
    return false;
  }
  if (!paragraph.contains(u"chkdsk")) return false;
  const String::size_type dot = paragraph.find(u'.');
  if (dot != String::npos && dot + 1 < paragraph.size() && paragraph.find(u'.', dot + 1) != String::npos) {
    basq::logInfo("Assume that we found Question 3. Sending answer: no");
    answer(2);
    return true;
  }
  switch (m_scheduleCheckMode) {
    case QuestionMode::AnswerYes:
      basq::logInfo("Assume that we found Question 2. Sending answer: yes");
      answer(0);
      break;
    case QuestionMode::AnswerNo:
      basq::logInfo("Assume that we found Question 2. Sending answer: no");
      answer(2);
      break;
    default: {
      basq::logInfo("Assume that we found Question 2. Ask client...");
      CBackupMessage_RunCommandQuestion question(CBackupMessage_RunCommandQuestion::ScheduleCheck);
      question.setAdditionalDataObject(m_driveRoot);
      sendQuestionToClient(question);
    }
  }
  return true;
}

void CRunCommandChkDskThread::handleAnswerToQuestion(const CBackupMessage_RunCommandQuestionResponse& response,
                                                     int32_t pendingType) {
  if (pendingType != CBackupMessage_RunCommandQuestion::ScheduleCheck) return;
  if (response.getAnswer() == CBackupMessage_RunCommandQuestionResponse::Yes) {
    basq::logInfo("Client answered Question 2. Sending yes.");
    answer(0);
  } else {
    basq::logInfo("Client answered Question 2. Sending no.");
    answer(2);
  }
}

void CRunCommandChkDskThread::processCommandOutput(bool running) {
  const int before = m_linesProcessed;
  String line;
  while (getNextOutputLine(line)) {
    ++m_linesProcessed;
    const bool complete = line.endsWith(u"\n");
    String l = line.trimRight();
    if (l.isEmpty()) continue;
    l = l.toLower();
    switch (m_fileSystem) {
      case NotDetected: {
        const FileSystem fs = findAndInitFileSystemInLine(l);
        if (fs != Unrecognized || m_linesProcessed >= 3) m_fileSystem = fs;
        break;
      }
      case Ntfs: handleProgressLineNtfs(l, complete); break;
      case ExFat: handleProgressLineExFat(l, complete); break;
      case Fat32:
      case Fat: handleProgressLineFat32(l, complete); break;
      case Raw: break;
      case Unrecognized: basq::logWarning("Ignored ChkDsk output line (unknown FS): " + l + "\n"); break;
    }
  }
  if (running && m_linesProcessed == before && m_fileSystem != NotDetected &&
      hasNewRemainingContentAfterLastOutputLine()) {
    String text = getOutputHistory(true).trimRight().replaced(u"\r\n", u"\n");
    const String::size_type cr = text.rfind(u'\r');
    if (cr != String::npos) text = text.substr(cr + 1);
    text = text.toLower();
    if (!handleQuestions(text)) {
      basq::logInfo("Ignored in Question-Check:\n" + text + "\nSending: no");
      answer(2);
    }
  }
  if (!running) setProgress(1.0, false);
  CRunCustomCommandThread::processCommandOutput(running);
}

int CRunCommandChkDskThread::progressKind(const String& lower, bool complete) const {
  int kind = 0;
  switch (m_fileSystem) {
    case Ntfs: findProgressValueInLineNtfs(lower, complete, &kind); break;
    case ExFat: findProgressValueInLineExFat(lower, complete, &kind); break;
    default: findProgressValueInLineFat32(lower, complete, &kind); break;
  }
  return kind;
}

String CRunCommandChkDskThread::getResultData() {
  String output = CRunCustomCommandThread::getResultData();
  String summary;
  if (isFileSystemWithOutput(m_fileSystem)) {
    const bool verbose = CAppConfig::isInVerboseLogMode();
    CRunCommandThreadOutputReader reader(output);
    String shortened, held;
    bool holding = false;
    int runKind = 0;
    while (reader.nextLine()) {
      const String line = reader.getLine();
      const String trimmed = line.trimRight();
      if (trimmed.isEmpty()) {
        summary += u"\n";
      } else if (trimmed[0] > 255 || !(trimmed[0] == u' ' || trimmed[0] == u'\t' || isDigit(trimmed[0]))) {
        const String::size_type nl = summary.rfind(u'\n');
        if (nl != String::npos) summary = summary.substr(nl + 1);
        summary += u"\n" + trimmed;
      } else if (!summary.isEmpty()) {
        summary += u"\n" + trimmed.trimLeft();
      }
      if (verbose) continue;
      const int kind = trimmed.isEmpty() ? 0 : progressKind(trimmed.toLower(), line.endsWith(u"\n"));
      if (kind != 0 && kind == runKind) {
        held = line;
        holding = true;
        continue;
      }
      if (holding && (runKind == 1 || runKind == 2)) shortened += held;
      holding = false;
      shortened += line;
      runKind = kind;
    }
    if (holding && (runKind == 1 || runKind == 2)) shortened += held;
    if (!verbose) output = shortened;
  }
  basq::logInfo("CheckDisk command:\n" + getChkDskCommandLine() + "\nprints out:\n" +
                output.replaced(u"\r\n", u"_\\r_\n"));
  Json::Value result(Json::objectValue);
  result["summary"] = summary.trimRight().toUTF8();
  result["output"] = output.toUTF8();
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return String::fromUTF8(Json::writeString(writer, result) + "\n");
}

bool CRunCommandChkDskClient::handleCommandQuestion(const CBackupMessage_RunCommandQuestion* question) {
  if (!question || question->getQuestionType() != CBackupMessage_RunCommandQuestion::ScheduleCheck) return false;
  String driveRoot;
  question->getAdditionalDataObject(driveRoot);
  bool yes = false;
  if (auto* listener = dynamic_cast<IChkDskListener*>(getListener())) yes = listener->askScheduleCheck(driveRoot);
  m_givenAnswers[question->getQuestionType()] = yes ? 1 : 0;
  sendIPCMessage(CBackupMessage_RunCommandQuestionResponse(
      question->getQuestionType(),
      yes ? CBackupMessage_RunCommandQuestionResponse::Yes : CBackupMessage_RunCommandQuestionResponse::No));
  return true;
}

void CRunCommandChkDskClient::onCommandEnded(const CBackupMessage_RunCommandEnded& message) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  const std::string text = m_resultData.toUTF8();
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (reader->parse(text.data(), text.data() + text.size(), &value, &errors) && value.isObject()) {
    if (value.isMember("output") && value["output"].isString()) m_resultData = String::fromUTF8(value["output"].asString());
    const int code = getResultCode();
    if ((code == 0 || code == 1) && value.isMember("summary") && value["summary"].isString())
      m_summaryText = String::fromUTF8(value["summary"].asString());
  }
  CRunCommandClient::onCommandEnded(message);
}

bool CRunCommandChkDskClient::onCommandError(const CBackupMessage_ErrorResponse* response) {
  if (response && response->getError().getProp(u"reason") == String(kMissing)) {
    m_exitCode = MissingDriveOrVolume;
    return false;
  }
  return CRunCommandClient::onCommandError(response);
}

int CRunCommandChkDskClient::getResultCode() const {
  auto it = m_givenAnswers.find(CBackupMessage_RunCommandQuestion::ScheduleCheck);
  if (it != m_givenAnswers.end()) return it->second ? CheckScheduled : CheckNotScheduled;
  return m_exitCode;
}

int CRunCommandChkDskClient::getGivenAnswerToQuestion(int questionType) const {
  auto it = m_givenAnswers.find(questionType);
  return it == m_givenAnswers.end() ? -1 : it->second;
}

String CRunCommandChkDskClient::getChkDskSummaryText() const {
  if (!m_summaryText.isEmpty()) return m_summaryText;
  if (isFinished() && getAborted() && !getUserAborted() && m_exitCode == -1 && !m_resultData.isEmpty())
    return m_resultData;
  return m_summaryText;
}

}  // namespace strx
