#pragma once
// Background operations of file systems whose calls run on the caller's
// thread: done when handed out, their error (or the listener's news) given
// at once.

#include <exception>

#include <algorithm>

#include "basq/BackgroundOp.h"
#include "basq/Error.h"
#include "basq/FileSystem.h"

namespace basq::detail {

class CFinishedOp : public CBase, public virtual IBackgroundOp {
 public:
  bool hasFinished() override { return true; }
  bool waitFinished(int64_t) override { return true; }
  void throwErrorIfFailed() override {}
};

template <class F>
P<IBackgroundOp> runNow(IDoneListener* listener, F&& f) {
  try {
    f();
  } catch (const CError& e) {
    return new CErrorBackgroundOp(e, listener);
  } catch (const std::exception& e) {
    return new CErrorBackgroundOp(e, listener);
  }
  if (listener) listener->onDone(nullptr);
  return new CFinishedOp();
}

// A store of size bytes of input (all it holds when size is -1) into uri of
// fileSystem, run at once: overwrite empties a file there, else one there
// fails it.
inline P<IBackgroundOp> storeNow(IFileSystem& fileSystem, const CURI& uri, int64_t size, IInStream* input,
                                 bool overwrite, IDoneListener* listener) {
  return runNow(listener, [&] {
    P<IIOStream> out = fileSystem.createStream(uri, IIOStream::accessWrite,
                                               overwrite ? TFlags<IIOStream::Flags>(IIOStream::flagTruncate)
                                                         : TFlags<IIOStream::Flags>(IIOStream::flagMustNotExist));
    unsigned char buf[65536];
    int64_t left = size;
    while (size < 0 || left > 0) {
      const int64_t want = size < 0 ? static_cast<int64_t>(sizeof buf) : std::min<int64_t>(left, sizeof buf);
      const int64_t n = input->readLax(buf, want);
      if (n <= 0) break;
      out->write(buf, n);
      left -= n;
    }
    if (size >= 0 && left > 0)
      throw CIOError(CIOError::unexpectedEndOfData, "The input ended before the announced size",
                     CProps{{"uri", uri.toString(true)}});
    out->flush();
    out->close();
  });
}

}  // namespace basq::detail
