#pragma once
// A plain HTTP stream for the stream tests: GET and HEAD on the file's URL,
// PUT for uploads, DELETE for deleteThisFile, and the python file server
// that records every request.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SkyvaultTestSupport.h"
#include "skyvault/HTTPStreamBase.h"
#include "skyvault/RequestRecycler.h"

namespace skyvaulttest {

// A 501 is final here: the tests' servers mean it.
class CPlainMaker : public skyvault::CRequestMaker {
 public:
  using CRequestMaker::CRequestMaker;

 protected:
  ErrorAction onError(basq::CError& error, netloom::CNetRequest* request, int32_t status) override {
    if (status == 501) return Fail;
    return CRequestMaker::onError(error, request, status);
  }
};

class CPlainHTTPStream : public skyvault::CHTTPStreamBase {
 public:
  // streamed: writes go as one upload of unknown length.
  CPlainHTTPStream(const std::string& url, bool mayPatch, Access access = accessReadWrite,
                   basq::TFlags<Flags> flags = flagNone, bool streamed = false)
      : CHTTPStreamBase(nullptr, basq::CURI(basq::String(url)), access, flags,
                        streamed   ? WriteMode::streamed
                        : mayPatch ? WriteMode::parts
                                   : WriteMode::wholeFile),
        m_recycler(new skyvault::CRequestRecycler(4)) {
    init();
  }

  using BodyWrapper =
      std::function<basq::P<netloom::CNetRequest::IDataSource>(netloom::CNetRequest::IDataSource*)>;
  // What the uploads of unknown length send instead of the stream's source.
  void wrapStreamedBodies(BodyWrapper wrap) { m_wrapStreamed = std::move(wrap); }
  bool isInfiniteWriteMode() const { return infiniteWriteMode; }
  // Keeps the body of every upload of known length, to look at afterwards.
  void keepFiniteBodies() { m_keepFinite = true; }
  const std::vector<basq::P<netloom::CNetRequest::IDataSource>>& finiteBodies() const { return m_finiteBodies; }

  int64_t cachedBytes() const { return readCache->getCachedBytes(); }
  int32_t getPatchingSupport() const { return patchingSupport; }
  bool isCreatePending() const { return createPending; }
  // Where the running streaming or asynchronous read has got to; -1: none.
  int64_t streamReceivePosition() const { return asyncReadReceiver ? asyncReadReceiver->getReceivePosition() : -1; }

 protected:
  basq::P<skyvault::CRequestMaker> createReadRequestMaker(const basq::String& method) const override {
    return new CPlainMaker(m_recycler, uri, method);
  }
  basq::P<skyvault::CRequestMaker> createWriteRequestMaker(netloom::CNetRequest::IDataSource* source,
                                                           int64_t size) const override {
    basq::P<skyvault::CRequestMaker> m = new CPlainMaker(m_recycler, uri, "PUT");
    basq::P<netloom::CNetRequest::IDataSource> wrapped;
    if (size == -1 && m_wrapStreamed) source = wrapped = m_wrapStreamed(source);
    if (size != -1 && m_keepFinite) m_finiteBodies.push_back(source);
    m->setSendSource(source);
    m->setSendSize(size);
    return m;
  }
  void addDiagnosticDataToErrorObject(basq::CError& error) const override { error.setProp("stream", "plain"); }
  void deleteThisFile() override {
    basq::P<skyvault::CRequestMaker> m = new CPlainMaker(m_recycler, uri, "DELETE");
    m->make();
  }

 private:
  basq::P<skyvault::CRequestRecycler> m_recycler;
  BodyWrapper m_wrapStreamed;
  bool m_keepFinite = false;
  mutable std::vector<basq::P<netloom::CNetRequest::IDataSource>> m_finiteBodies;
};

class StreamServer {
 public:
  explicit StreamServer(const std::string& mode)
      : m_process({"python3", "requests/tests/servers/stream_server.py", mode, m_dir.path().string()}) {}
  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(m_process.port()) + "/" + name;
  }
  std::string file(const std::string& name) const { return m_dir.file(name); }
  // The requests so far, one per line, without the reading of the log.
  std::string log() const { return fetch(url("_log")); }

 private:
  strxtest::TempDir m_dir;
  strxtest::ServerProcess m_process;
};

}  // namespace skyvaulttest
