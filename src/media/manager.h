// The media manager makes the previews of catalogued files: JPEG thumbnails
// of images and videos, the durations and sizes of audio and video, and MP4
// web variants of videos, all written into the preview folder. Work is queued
// in the catalog's jobs table and run by two pools of workers (two "thumb"
// workers and Transcode.Workers "transcode" workers); a sweep queues missing
// thumbnails and a cleanup removes outputs that no row owns any more.
//
// Concurrency: a Manager is built by New and its settings are only read
// afterwards; Run is called once, and the API handlers call Enqueue, Job,
// QueueStats, Status, OpenOutput and OpenSource from any thread meanwhile.
// The queue lives in the catalog (index::JobQueue), whose transactions keep a
// file from getting two open jobs of one kind and a job from being claimed
// twice; jobMu serialises admission here; each pool's wake signal is guarded
// by its channel's mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/logger.h"
#include "index/db.h"
#include "index/jobs.h"
#include "index/roots.h"
#include "platform/file.h"

namespace zelvora::platform {
class RootDir;
}

namespace zelvora::media {

class Image;

// "ffmpeg/ffprobe bulunamadı": the tool the work needs is not available.
extern const Error ErrToolMissing;
// "bu dosya türü için desteklenmiyor": the work is not done for the file's kind.
extern const Error ErrUnsupported;
// "dosyanın arşiv kökü tanımlı değil": the file's root id names no configured root.
inline const Error& ErrRootUnknown = index::ErrRootUnknown;
// "iş bulunamadı": no job has the id.
extern const Error ErrJobNotFound;

// Job kinds and states, as stored in jobs.kind and jobs.state.
inline constexpr std::string_view kKindThumb = index::kJobThumb;
inline constexpr std::string_view kKindTranscode = index::kJobTranscode;
inline constexpr std::string_view kStatePending = index::kJobPending;
inline constexpr std::string_view kStateRunning = index::kJobRunning;
inline constexpr std::string_view kStateDone = index::kJobDone;
inline constexpr std::string_view kStateError = index::kJobError;

// The fixed number of "thumb" workers.
inline constexpr int kThumbWorkers = 2;
// The long edge of a thumbnail in pixels, and its JPEG quality.
inline constexpr int kThumbEdge = 400;
inline constexpr int kThumbQuality = 80;

// One row of jobs, as the API shows it, and the job counts by state.
using Job = index::Job;
using QueueStats = index::JobCounts;

// The availability of the tools and the size of the pools.
struct Status {
  bool FFmpeg = false;
  bool FFprobe = false;
  int Workers = 0;       // "transcode" workers
  int ThumbWorkers = 0;  // "thumb" workers
  std::vector<std::string> Problems;
};

// Settings of the web-variant encoder.
struct TranscodeOptions {
  int Workers = 0;           // "transcode" workers; 0 or less: 1
  int CRF = -1;              // constant rate factor; below 0: 23 (0 is lossless)
  int MaxHeight = 0;         // output height limit; below 144: 1080
  std::string AudioBitrate;  // encoder notation ("128k"); blank: "128k"
  // Encoder threads of one transcode; 0 or less: the machine's cores but one
  // (left to the service's requests), shared by the workers, at least 1.
  int Threads = 0;
};

// Settings of the orphan cleanup. Where used, an Interval of zero or less
// counts as 6 h and a MinAge of zero or less as 24 h.
struct CleanupOptions {
  bool Enabled = false;
  Duration Interval{};
  Duration MinAge{};
};

struct Options {
  std::shared_ptr<index::DB> DB;  // required; shared, never closed here
  std::vector<index::Root> Roots;
  std::string ThumbsDir;  // required
  std::string FFmpeg;     // configured path or command name; may be empty
  std::string FFprobe;
  TranscodeOptions Transcode;
  Duration SweepInterval{};  // zero or less: no sweep
  Duration PollInterval{};   // zero or less: 1 s
  CleanupOptions Cleanup;
  std::optional<zelvora::Logger> Logger;  // absent: the process default
};

// Width, height and duration of a file; 0 means unknown.
struct Meta {
  int Width = 0;
  int Height = 0;
  int64_t DurationMS = 0;

  bool empty() const { return Width == 0 && Height == 0 && DurationMS == 0; }
  bool operator==(const Meta&) const = default;
};

// The counters of one cleanup round.
struct CleanupResult {
  int64_t Examined = 0;
  int64_t Deleted = 0;
  int64_t Bytes = 0;
  int64_t SkippedFresh = 0;
  int64_t Ignored = 0;
  int64_t Errors = 0;

  bool operator==(const CleanupResult&) const = default;
};

// A temporary output made for an external tool: its path and the function
// that removes it if it still exists.
struct TempOutput {
  std::string path;
  std::function<void()> cleanup;
};

class Manager {
 public:
  // Checks the options, makes the preview folder, applies the defaults and
  // finds the tools. A missing tool is no error: it only turns off the work
  // that needs it (logged as a warning, reported by Status).
  static Result<std::shared_ptr<Manager>> New(Options opts);

  // Puts jobs cut off by an earlier stop back in the queue, then runs the
  // workers, the sweep and the cleanup until ctx ends and all have stopped.
  void Run(const Context& ctx);

  // Queues a job of kind for the file, or returns its open job of that kind.
  Result<media::Job> Enqueue(const Context& ctx, std::string_view kind, const index::File& file);
  // ErrJobNotFound when no row has the id.
  Result<media::Job> Job(const Context& ctx, int64_t id);
  Result<media::QueueStats> QueueStats(const Context& ctx);
  media::Status Status() const;
  bool HasFFmpeg() const { return !ffmpeg_.empty(); }
  bool HasFFprobe() const { return !ffprobe_.empty(); }
  const std::string& ThumbsDir() const { return thumbsDir_; }

  // Running jobs back to pending; the number of rows changed.
  Result<int64_t> ResetRunning(const Context& ctx);
  // Claims and runs the oldest pending job of kind: whether one was claimed,
  // and the error of claiming or of recording the outcome (a job that fails
  // is no error here: its failure is stored in its row). The outcome and the
  // columns the run produced are written in one transaction.
  std::pair<bool, Error> ProcessNext(const Context& ctx, std::string_view kind);
  // Queues thumbnail jobs for files without one; the number queued.
  Result<int> SweepPending(const Context& ctx);

  // The producers, each writing the columns it produced into the file's row:
  // a thumbnail (or an audio file's duration), a web variant.
  Error EnsureThumb(const Context& ctx, const index::File& file);
  Error EnsureWebVariant(const Context& ctx, const index::File& file);

  // An output in the preview folder (a '/'-separated relative name), opened
  // read-only beneath it; the caller closes it.
  Result<platform::File> OpenOutput(std::string_view rel) const;
  // The archive file of a catalog row, opened read-only beneath its root.
  Result<platform::File> OpenSource(const index::File& file) const;

  // One cleanup round: the counters, and an error only when the round could
  // not start or its walk failed (the counters are filled either way).
  std::pair<CleanupResult, Error> CleanupOrphans(const Context& ctx);

  // The absolute path of a tool as configured (a path, or a name searched on
  // PATH) and, when it is not available, why not.
  static std::pair<std::string, std::string> resolveTool(std::string_view value);

  // Replaces the clock (tests); call before Run and before any other call.
  void SetClock(NowFunc now) { nowFn_ = std::move(now); }

  Manager() = default;

 private:
  // The tests' window on the steps below (tests/media/manager_peer.h).
  friend struct ManagerPeer;

  // One pool's wake-up channel: room for one signal, so an idle worker of
  // that pool takes the next job at once instead of at its next poll.
  struct wakeChannel {
    std::mutex mu;
    std::condition_variable cv;
    bool signal = false;  // guarded by mu
  };

  // Whether a job of kind may be queued for file: an error when not.
  Error canQueue(std::string_view kind, const index::File& file) const;
  // Runs the producer of the job's kind, collecting the columns it produces in cols.
  Error runJob(const Context& ctx, const media::Job& job, index::PreviewColumns& cols);
  // Records the outcome of a run with the columns it produced: "done", or
  // "error" with err's text made relative (relativeText) and cut.
  Error finish(const Context& ctx, const media::Job& job, const Error& err, const index::PreviewColumns& cols);
  // text with the folders of the roots and the preview folder left out of the
  // names within them ("." for the folder itself), and the tools named by
  // their file names.
  std::string relativeText(std::string_view text) const;
  void worker(const Context& ctx, std::string_view kind);
  void sweepLoop(const Context& ctx);
  void cleanupLoop(const Context& ctx);
  WallTime now() const { return ReadClock(nowFn_); }
  // The wake-up channel of the pool that runs jobs of kind.
  wakeChannel& channel(std::string_view kind);
  // Puts one wake-up signal for an idle worker of kind's pool, unless one is waiting.
  void wake(std::string_view kind);
  // Waits for a wake-up signal of kind's pool, the time point or the end of
  // ctx; true when a signal was taken.
  bool waitForWork(const Context& ctx, std::string_view kind, Clock::time_point until);

  // The producers, collecting the columns they produce in cols.
  Error makeThumb(const Context& ctx, const index::File& file, index::PreviewColumns& cols);
  Error makeWebVariant(const Context& ctx, const index::File& file, index::PreviewColumns& cols);

  // Thumbnails.
  Error thumbFromImage(const Context& ctx, const index::File& file, index::PreviewColumns& cols);
  Error thumbFromVideo(const Context& ctx, const index::File& file, index::PreviewColumns& cols);
  Error thumbViaFFmpeg(const Context& ctx, const std::string& rel, int seek, const index::File& file);
  // One frame of src read through the demuxers of formats (tool_command.h).
  Result<std::string> grabFrame(const Context& ctx, const platform::File& src, std::string_view formats, int seek);
  Error writeThumbImage(const std::string& rel, const Image& image, int orientation);

  // Probing and web variants.
  Result<Meta> probe(const Context& ctx, const platform::File& src);
  // The encoder's arguments for the command's inherited source of the probed
  // duration (0: unknown), writing out.
  std::vector<std::string> transcodeArgs(const std::string& out, int64_t durationMS) const;
  // The time an encoding of the probed duration may take, and the size its
  // output may reach.
  static Duration transcodeLimit(int64_t durationMS);
  int64_t outputLimit(int64_t durationMS) const;

  // Outputs.
  bool outputExists(std::string_view rel) const;
  Error writeOutput(std::string_view rel, const std::function<Error(platform::File&)>& write);
  Result<TempOutput> tempPath(std::string_view rel);
  Error promote(const std::string& tmp, std::string_view rel);
  Error removeOutput(const platform::RootDir& handle, std::string_view rel);
  // The final disk path of an output.
  std::string outputPath(std::string_view rel) const;

  std::shared_ptr<index::DB> db_;
  index::RootSet roots_;
  std::string thumbsDir_;
  std::string ffmpeg_;
  std::string ffprobe_;
  std::string ffmpegErr_;
  std::string ffprobeErr_;
  TranscodeOptions tc_;
  Duration poll_{};
  Duration sweep_{};
  CleanupOptions cleanup_;
  Logger log_;
  NowFunc nowFn_;
  // Serialises queue admission, so that the look for an existing output and
  // the insert of its job are one step for the callers of Enqueue.
  std::mutex jobMu_;
  wakeChannel thumbWake_;
  wakeChannel transcodeWake_;
};

// Width, height and duration of a probe or a decoded image as the columns
// of a files row: width and height only together and when both are known,
// the duration when known.
void addMeta(index::PreviewColumns& cols, const Meta& meta);

// The 32 lower-case hexadecimal digits that name every output of a file: the
// first 16 bytes of SHA-256 over root id, path, size and mtime, each followed
// by a 0 byte.
std::string contentKey(const index::File& file);
// "<first two characters of the key>/<key>.jpg" and ".web.mp4".
std::string thumbRel(std::string_view key);
std::string webVariantRel(std::string_view key);

// The class of an entry of the preview folder for the cleanup: "cikti" for an
// output, "gecici" for a temporary file, nullopt for anything else.
std::optional<std::string> classifyOutput(std::string_view rel);

// ffprobe's rotation: true when the stream is turned by about 90 degrees.
bool rotationSwapsAxes(std::string_view rotate, const std::vector<double>& rotations);
// A duration in seconds as text ("12.3456", "N/A") in milliseconds; 0 when unknown.
int64_t parseSecondsMS(std::string_view text);
// The probed Meta of ffprobe's JSON output.
Result<Meta> parseProbeOutput(std::string_view json);

}  // namespace zelvora::media
