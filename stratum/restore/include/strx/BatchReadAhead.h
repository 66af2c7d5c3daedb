#pragma once
// CBatchReadAhead: the data batches of the files a restore hands to its
// writers, downloaded and opened on threads of its own in the order the
// files were handed out, so that a writer finds its file's batch open
// instead of waiting for the storage. Each batch is read once and kept
// (CDataBatchDataExtracter::hold) until every file that wanted it was
// taken in; what is kept stays within a bytes bound, past which the
// read-ahead waits and the writers read on their own as before. What is
// restored does not depend on it: a writer reads the same batch through
// the same extracter either way, and a batch that cannot be had fails
// each of its files in its writer's own words.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "basq/Base.h"
#include "basq/String.h"
#include "strx/DataBatch.h"

namespace strx {

class CBatchReadAhead : public basq::CBase {
 public:
  // Batches of small files hold up to a few MiB each: a dozen of them
  // ahead keeps the writers fed while the peak stays far within 256 MiB
  // beside the writers' and the large files' bounds.
  static constexpr int64_t kDefaultMaxBytes = int64_t(24) << 20;

  // extracter: the writers' own, which must take calls from several threads.
  CBatchReadAhead(CDataBatchDataExtracter* extracter /* kept */, int threads, int64_t maxBytes = kDefaultMaxBytes);
  CBatchReadAhead(const CBatchReadAhead&) = delete;
  CBatchReadAhead& operator=(const CBatchReadAhead&) = delete;
  ~CBatchReadAhead() override;

  // A file handed out reads this batch: read ahead once, and kept until as
  // many drop() calls (each file's, once it is taken in).
  void want(const basq::String& batchID);
  void drop(const basq::String& batchID);

  int64_t getHeldBytes() const;
  // Batches downloaded and opened by the read-ahead so far.
  int64_t getReadCount() const;

 private:
  void work();

  basq::P<CDataBatchDataExtracter> m_extracter;
  const int64_t m_maxBytes;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<basq::String> m_queue;
  // Batch -> files that want it, not yet dropped.
  std::map<basq::String, int32_t> m_wanted;
  // Batch -> what it holds, for those the extracter keeps for us.
  std::map<basq::String, int64_t> m_held;
  int64_t m_heldBytes = 0;
  int64_t m_reads = 0;
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
};

}  // namespace strx
