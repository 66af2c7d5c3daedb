/*
 * Checks that errors keep their whole content on every way they travel: cloned, thrown as a clone,
 * kept as a cause, or flattened into properties. An error owns copies of what it is given, and
 * helpers look for a domain and code along its chain of causes, which is how callers recognise a
 * problem. Further tests map errno values to file system problems, turn properties into text and
 * back, and check what reaches the log. The errno tests set the thread's errno themselves and need
 * nothing to change it before it is read.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <typeinfo>

#include "basq/Error.h"
#include "basq/Log.h"

using namespace basq;

namespace {

// Compares the class by typeid, then the fields, then goes down both cause chains in step until
// neither has a further cause.
void expectSameError(const CError& a, const CError& b) {
  EXPECT_EQ(typeid(a), typeid(b));
  EXPECT_EQ(a.getMessage(), b.getMessage());
  EXPECT_EQ(a.getDomain(), b.getDomain());
  EXPECT_EQ(a.getCode(), b.getCode());
  EXPECT_EQ(a.getProps(), b.getProps());
  // Leaves this function when only one of the two has a cause, since the next line dereferences
  // both.
  ASSERT_EQ(a.getCause().isNull(), b.getCause().isNull());
  if (a.getCause()) expectSameError(*a.getCause(), *b.getCause());
}

}  // namespace

TEST(Error, CloneAndThrowCloneKeepClassDomainCodePropertiesAndCause) {
  const CIOError root(CIOError::readError, "disk said no", CProps{{CIOError::paramURI(), "file:///x"}});
  const CProps props{{"b", "2"}, {"a", "1"}};
  // The makers return the base pointer, so the comparisons have to find the real class again. They
  // refer to root and props instead of copying them, so those must outlive the loop below.
  std::vector<std::function<P<CError>()>> makers = {
      [&] { return P<CError>(new CError("plain", "mydomain", 42, props, &root)); },
      [&] { return P<CError>(new CInvalidArgError("CThing::doIt", "bad value", props)); },
      [&] { return P<CError>(new CCastError("A", "B")); },
      [&] { return P<CError>(new CIOError(CIOError::badSeek, "seek", props, &root)); },
      [&] { return P<CError>(new CBadStateError("state", props, &root)); },
      [&] { return P<CError>(new CBadPathError("path", "C:\\x", props)); },
      [&] { return P<CError>(new CParseError("parse", props, &root)); },
      [&] { return P<CError>(new CNotImplementedError("feature")); },
      [&] { return P<CError>(new CStdExceptionError("std")); },
      [&] { return P<CError>(new CFileCorruptedError("bad file", props, &root)); },
      [&] { return P<CError>(new CFileSystemError(CFileSystemError::insufficientSpace, "full", props, &root)); },
      [&] { return P<CError>(new CLockFileError("locked", props, &root)); },
      [&] { return P<CError>(new CURIIncompatibleError("uri", props)); },
      [&] { return createSysError(ENOENT, "open", props); },
  };
  for (auto& make : makers) {
    P<CError> e = make();
    SCOPED_TRACE(typeid(*e).name());
    P<CError> c = e->clone();
    expectSameError(*e, *c);
    try {
      // Throws with the error's own class. A plain throw of a CError reference would copy the base
      // part alone and lose the class and its data.
      c->throwClone();
    } catch (const CError& thrown) {
      expectSameError(*e, thrown);
      // A clone of the thrown error, stored and rethrown again.
      P<CError> again = thrown.clone();
      try {
        again->throwClone();
      } catch (const CError& second) {
        expectSameError(*e, second);
      }
    }
  }
}

TEST(Error, CauseIsACopyAndTheChainIsSearchable) {
  CIOError root(CIOError::writeError, "w");
  CError top("top", "outer", 7, CProps(), &root);
  // Changes the original after top was made from it; the cause inside top still says "w".
  root.setMessage("changed later");
  EXPECT_EQ(top.getCause()->getMessage(), "w");
  EXPECT_TRUE(top.isOrCausedBy("io", CIOError::writeError));
  EXPECT_TRUE(top.isOrCausedBy("outer", 7));
  // The domain "io" is in the chain, but domain and code have to match in the same error.
  EXPECT_FALSE(top.isOrCausedBy("io", CIOError::readError));
  EXPECT_NE(String(top.what()).find("caused by"), String::npos);
}

TEST(Error, InvalidArgLocationLeadsTheProperties) {
  CInvalidArgError e("CPlan::setName", "empty name", CProps{{"value", ""}});
  EXPECT_EQ(e.getLocation(), "CPlan::setName");
  // The location is put before the properties the caller gave, here before "value".
  EXPECT_EQ(e.getProps().entries().front().first, "location");
  EXPECT_EQ(e.getMessage(), "empty name");
}

TEST(Error, FileSystemProblemsFromErrno) {
  struct Case {
    int err;
    // The same errno can mean different problems: EIO is a bad sector when reading but unspecified
    // when writing, and EBADMSG likewise.
    bool writing;
    CFileSystemError::Problem problem;
  };
  const Case cases[] = {
      {ENOENT, false, CFileSystemError::notFound},        {ENOSPC, true, CFileSystemError::insufficientSpace},
      {EDQUOT, true, CFileSystemError::insufficientSpace}, {EIO, true, CFileSystemError::unspecified},
      {EIO, false, CFileSystemError::badSectors},          {EBADMSG, false, CFileSystemError::badSectors},
      {ENOTSUP, false, CFileSystemError::notSupported},    {EOPNOTSUPP, false, CFileSystemError::notSupported},
      {ENODEV, false, CFileSystemError::deviceLost},       {ENXIO, false, CFileSystemError::deviceLost},
      {ESTALE, false, CFileSystemError::deviceLost},       {ENETDOWN, false, CFileSystemError::networkFailure},
      {ENETUNREACH, false, CFileSystemError::networkFailure}, {EHOSTUNREACH, false, CFileSystemError::networkFailure},
      {ECONNRESET, false, CFileSystemError::networkFailure},  {ETIMEDOUT, false, CFileSystemError::networkFailure},
      {EINVAL, false, CFileSystemError::unspecified},  {EBADMSG, true, CFileSystemError::unspecified},
      {EACCES, true, CFileSystemError::accessDenied},  {EROFS, true, CFileSystemError::accessDenied},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CFileSystemError::problemFromErrno(c.err, c.writing), c.problem) << c.err << " writing " << c.writing;
  }
  // The system error keeps errno as its code. The problem is worked out from that when asked for,
  // so isOutOfSpaceError needs no CFileSystemError.
  P<CError> sys = createSysError(ENOSPC, "write");
  EXPECT_EQ(sys->getDomain(), "sys");
  EXPECT_EQ(sys->getCode(), ENOSPC);
  EXPECT_TRUE(isOutOfSpaceError(*sys));
  EXPECT_EQ(CFileSystemError::getProblem(*sys), CFileSystemError::insufficientSpace);
  EXPECT_TRUE(isFileOrFolderNotFoundError(*createSysError(ENOENT)));
  EXPECT_TRUE(couldBeBadDiskSectorError(*createSysError(EIO)));
  EXPECT_TRUE(couldBeFileLockingError(*createSysError(EBUSY)));
  EXPECT_TRUE(couldBeFileLockingError(CLockFileError("x")));
  EXPECT_TRUE(couldBeUnsupportedError(CNotImplementedError()));
}

TEST(Error, SysErrorsAndThePreservedErrno) {
  errno = EACCES;
  try {
    throwSysError("opening");
  } catch (const CError& e) {
    EXPECT_EQ(e.getCode(), EACCES);
    EXPECT_TRUE(e.getMessage().startsWith("opening: "));
    EXPECT_TRUE(isAccessDeniedError(e));
  }
  // The block shows the errno kept across calls that change it: saved when keep is made, put back
  // when keep ends. So the check has to come after the block.
  errno = EPERM;
  {
    CPreserveLastSysError keep;
    errno = 0;
    logDebug("changes nothing");
  }
  EXPECT_EQ(getLastSysError(), EPERM);
}

TEST(Error, ValueMapFlattensPropertiesAndCause) {
  CIOError cause(CIOError::readError, "r", CProps{{"k", "v"}});
  CError e("m", "d", 3, CProps{{"p", "q"}}, &cause);
  // Nested levels become prefixes: a property p turns into "prop.p", and the same of a cause into
  // "cause.prop.k". Codes become text.
  CProps m = createErrorValueMap(e);
  EXPECT_EQ(m.get("message"), "m");
  EXPECT_EQ(m.get("domain"), "d");
  EXPECT_EQ(m.get("code"), "3");
  EXPECT_EQ(m.get("prop.p"), "q");
  EXPECT_EQ(m.get("cause.code"), "2");
  EXPECT_EQ(m.get("cause.prop.k"), "v");
}

TEST(Error, StdExceptionsBecomeErrorsAndDestructorErrorsAreLogged) {
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    // Works on the exception being handled, so it has to be called inside a catch block. A foreign
    // exception is wrapped with its message; one that is already a CError, as the CParseError
    // below, keeps its class.
    P<CError> e = CStdExceptionError::currentExceptionToError();
    EXPECT_EQ(typeid(*e), typeid(CStdExceptionError));
    EXPECT_EQ(e->getMessage(), "boom");
  }
  try {
    throw CParseError("p");
  } catch (...) {
    EXPECT_EQ(typeid(*CStdExceptionError::currentExceptionToError()), typeid(CParseError));
  }
  CLogCapture capture;
  try {
    throw CBadStateError("in dtor");
  } catch (...) {
    // Swallows the exception and logs the place at error level, since an exception leaving a
    // destructor would end the program.
    onExceptionInDestructorIgnored("CThing::~CThing");
  }
  EXPECT_TRUE(capture.contains("CThing::~CThing", LogError));
}

TEST(Error, TraceEntriesTravelWithClones) {
  CIOError e(CIOError::readError, "r");
  e.addTrace("isBackupLocation").addTrace("optimizeFileSets");
  // Entries stand in the order they were added, the innermost place first.
  EXPECT_EQ(e.getTrace(), "isBackupLocation < optimizeFileSets");
  P<CError> c = e.clone();
  EXPECT_EQ(c->getTrace(), e.getTrace());
  EXPECT_NE(String(c->what()).find("isBackupLocation"), String::npos);
  // Built from another error, it takes over that error's message and keeps the error itself as its
  // cause.
  CFileSystemError fs(CFileSystemError::notFound, e);
  EXPECT_EQ(fs.getMessage(), "r");
  EXPECT_EQ(fs.getProblem(), CFileSystemError::notFound);
  ASSERT_TRUE(fs.getCause());
  EXPECT_EQ(fs.getCause()->getCode(), CIOError::readError);
}

TEST(Props, TextFormRoundTripsInOrder) {
  // Names and values holding the separators =, & and % must come back unchanged, and so must a
  // pair whose name and value are both empty.
  const std::vector<CProps> cases = {
      CProps(),
      CProps{{"user", "ann"}, {"domain", "HOME"}},
      CProps{{"a=b", "c&d"}, {"pct", "100%25"}, {"", ""}},
      CProps{{"k", String("K\xC3\xA4se \xF0\x9F\x98\x80")}, {"empty", ""}},
  };
  for (const CProps& p : cases) {
    const String text = p.toString();
    EXPECT_EQ(CProps::fromString(text), p) << text.toUTF8();
  }
  EXPECT_EQ(CProps({{"b", "2"}, {"a", "1"}}).toString(), "b=2&a=1");
  EXPECT_EQ(CProps({{"x", "1=2&3"}}).toString(), "x=1%3D2%263");
  // In turn: no "=" at all, none in the second pair, an escape that is not hexadecimal, and one
  // cut short.
  for (const char* bad : {"novalue", "a=1&b", "a=%zz", "a=%2"})
    EXPECT_THROW(CProps::fromString(bad), CParseError) << bad;

  CProps built;
  built.add("uri", "u").addCond("waitMillis", "5", false).addCond("tries", "3", true);
  EXPECT_EQ(built.toString(), "uri=u&tries=3");
  CProps more{{"uri", "v"}, {"z", "1"}};
  // A name already there gets the new value but keeps its place, so uri stays first; z is new and
  // goes to the end.
  built.addAll(more);
  EXPECT_EQ(built.toString(), "uri=v&tries=3&z=1");
}

TEST(Log, ASinkThatLogsDoesNotDeadlock) {
  struct CLoggingSink : public CBase, public ILogSink {
    void write(const CLogRecord& r) override {
      // Logs from within a write, which would hang if the log held a plain lock while it calls its
      // sinks. The check on the message ends the recursion: the nested record has another text.
      if (r.message == "outer") logWarning("from inside the sink");
      ++seen;
    }
    int seen = 0;
  };
  P<CLoggingSink> sink = new CLoggingSink;
  addLogSink(sink);
  CLogCapture capture;
  logInfo("outer");
  removeLogSink(sink);
  // The outer record and the one logged while handling it, which comes back to the same sink.
  EXPECT_EQ(sink->seen, 2);
  EXPECT_TRUE(capture.contains("outer", LogInfo));
  EXPECT_TRUE(capture.contains("from inside the sink", LogWarning));
}
