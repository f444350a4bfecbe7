// The job queue's storage: the jobs table and the preview columns of files
// that finished jobs fill in. Every statement of the queue lives here; the
// media manager decides what to queue and runs the jobs, and calls these.
//
// JobQueue is safe for concurrent use by any number of threads and processes:
// each call takes one pooled connection, and the calls that read and then
// write (Enqueue, Claim) do both in one write transaction, so a file never
// gets two open jobs of one kind and no job is claimed twice. A finished job
// is recorded, with the columns its run produced, in one transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zelvora::index {

class Pool;

// Job kinds and states, as stored in jobs.kind and jobs.state.
inline constexpr std::string_view kJobThumb = "thumb";
inline constexpr std::string_view kJobTranscode = "transcode";
inline constexpr std::string_view kJobPending = "pending";
inline constexpr std::string_view kJobRunning = "running";
inline constexpr std::string_view kJobDone = "done";
inline constexpr std::string_view kJobError = "error";

// One row of jobs.
struct Job {
  int64_t ID = 0;
  int64_t FileID = 0;
  std::string Kind;
  std::string State;
  std::string Error;  // the error text of a failed job; "" otherwise
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  bool operator==(const Job&) const = default;
};

// Job counts by state; "done" jobs are not counted.
struct JobCounts {
  int64_t Pending = 0;
  int64_t Running = 0;
  int64_t Error = 0;

  bool operator==(const JobCounts&) const = default;
};

// The columns of a files row that a job's run produced; an absent value
// leaves its column as it is.
struct PreviewColumns {
  std::optional<int64_t> Width;
  std::optional<int64_t> Height;
  std::optional<int64_t> DurationMS;
  std::optional<std::string> Thumb;       // the thumbnail's name in the preview folder
  std::optional<std::string> WebVariant;  // the web variant's name there

  bool empty() const { return !Width && !Height && !DurationMS && !Thumb && !WebVariant; }
  bool operator==(const PreviewColumns&) const = default;
};

// Whether an output name is still referenced by a files row; one prepared
// statement on one connection, held for a cleanup round. One thread at a time.
class OutputOwners {
 public:
  virtual ~OutputOwners() = default;
  // True when some row names rel as its thumbnail or web variant.
  virtual Result<bool> Owned(std::string_view rel) = 0;
};

class JobQueue {
 public:
  explicit JobQueue(std::shared_ptr<Pool> pool);

  // The open (pending or running) job of the file and kind, if any.
  Result<std::optional<Job>> Open(const Context& ctx, int64_t fileID, std::string_view kind);
  // The open job of the file and kind when there is one; otherwise a new job
  // in state (pending, or done for work found done already) at time now,
  // written together with cols.
  Result<Job> Enqueue(const Context& ctx, int64_t fileID, std::string_view kind, std::string_view state, int64_t now,
                      const PreviewColumns& cols = {});
  // Takes the oldest pending job of kind and marks it running at now.
  Result<std::optional<Job>> Claim(const Context& ctx, std::string_view kind, int64_t now);
  // Records the outcome of a run: the job's state (done or error, with the
  // error's text) and the file's columns, in one transaction.
  Error Finish(const Context& ctx, const Job& job, std::string_view state, const std::optional<std::string>& error,
               int64_t now, const PreviewColumns& cols);
  // Writes the file's columns outside a job.
  Error SavePreview(const Context& ctx, int64_t fileID, const PreviewColumns& cols);
  // ErrNotFound when no row has the id.
  Result<Job> Get(const Context& ctx, int64_t id);
  // Running jobs back to pending at now; the number of rows changed.
  Result<int64_t> ResetRunning(const Context& ctx, int64_t now);
  // The job counts, kept by the job triggers.
  Result<JobCounts> Counts(const Context& ctx);
  // Up to limit ids of present image, video and audio files that have no
  // thumbnail and never had a thumbnail job, newest modification first.
  Result<std::vector<int64_t>> WithoutThumb(const Context& ctx, int limit);
  // The ownership test of a cleanup round.
  Result<std::unique_ptr<OutputOwners>> Owners(const Context& ctx);

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace zelvora::index
