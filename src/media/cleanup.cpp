// The orphan cleanup: rounds that remove outputs no catalog row owns any more
// and temporary files left by interrupted writes, once they are older than
// the minimum age.
#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "media/manager.h"
#include "platform/path.h"
#include "platform/rooted_open.h"
#include "platform/walk.h"

namespace zelvora::media {

using namespace std::chrono_literals;

namespace {

constexpr Duration kDefaultCleanupInterval = 6h;
constexpr Duration kDefaultMinAge = 24h;
constexpr int64_t kMaxRemovalsPerRound = 5000;

// Ends a round's walk after kMaxRemovalsPerRound removals; no failure.
const Error errCleanupLimit = Error::New("temizlik tur sınırına ulaştı");

// Joins the whole seconds and the nanosecond part in nanoseconds before converting to the clock's
// own resolution.
WallTime modTime(const platform::FileInfo& info) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(info.mtime) +
                                                                 std::chrono::nanoseconds(info.mtime_nsec)));
}

}  // namespace

// Refuses a path that does not fall under thumbsDir_, then deletes through the open directory
// handle. rel uses '/' separators; only the copy for the check is converted to the platform's.
Error Manager::removeOutput(const platform::RootDir& handle, std::string_view rel) {
  std::string disk(rel);
  std::replace(disk.begin(), disk.end(), '/', platform::kPathSeparator);
  const std::string joined = platform::JoinPath(thumbsDir_, disk);
  std::string prefix = thumbsDir_;
  // The trailing separator matters: without it, a sibling such as "thumbs2" would pass as being
  // inside "thumbs".
  if (prefix.empty() || prefix.back() != platform::kPathSeparator) prefix.push_back(platform::kPathSeparator);
  if (!HasPrefix(joined, prefix)) {
    return Error::New(fmt::format("güvenlik: {} önizleme klasörünün dışında, silinmedi", Quote(rel)));
  }
  return handle.Remove(rel);
}

// Walks thumbsDir_ and removes recognised files that are old enough and not owned. Failing to open
// the folder or get the owners ends the round before anything is deleted, while trouble with a
// single file is counted in res.Errors and the walk goes on. The counts gathered so far are
// returned even with an error.
std::pair<CleanupResult, Error> Manager::CleanupOrphans(const Context& ctx) {
  CleanupResult res;
  auto dir = platform::RootDir::Open(thumbsDir_);
  if (!dir) {
    return {res, Error::WithCause(fmt::format("önizleme klasörü açılamadı ({}): {}", thumbsDir_, dir.error().text()),
                                  dir.error())};
  }
  auto owners = db_->Jobs().Owners(ctx);
  if (!owners) return {res, owners.error()};

  const Duration min_age = cleanup_.MinAge > Duration::zero() ? cleanup_.MinAge : kDefaultMinAge;
  // With the default 24 hours, a file modified 23 hours ago is kept and one modified 25 hours ago
  // may go.
  const WallTime cutoff = now() - std::chrono::duration_cast<WallTime::duration>(min_age);

  Error walk_err;
  platform::Walk(thumbsDir_, true, [&](const platform::WalkEntry& e) {
    if (Error err = ctx.Err()) {
      walk_err = err;
      return platform::WalkAction::Stop;
    }
    if (e.err) {
      res.Errors++;
      return platform::WalkAction::SkipDir;
    }
    if (e.type == platform::FileType::Directory) return platform::WalkAction::Continue;
    if (e.type != platform::FileType::Regular) {
      res.Ignored++;
      return platform::WalkAction::Continue;
    }
    auto rel = platform::RelPath(thumbsDir_, e.path);
    if (!rel) {
      res.Errors++;
      return platform::WalkAction::Continue;
    }
    // Classification, ownership lookup and removal all take the '/' form, whatever the platform's
    // separator.
    std::replace(rel->begin(), rel->end(), platform::kPathSeparator, '/');
    // A file whose name is not recognised is left alone, whatever its age.
    const auto cls = classifyOutput(*rel);
    if (!cls) {
      res.Ignored++;
      return platform::WalkAction::Continue;
    }
    res.Examined++;
    auto info = e.Info();
    if (!info) {
      res.Errors++;
      return platform::WalkAction::Continue;
    }
    // The age test precedes the ownership query, so fresh files cost no lookup.
    if (modTime(*info) > cutoff) {
      res.SkippedFresh++;
      return platform::WalkAction::Continue;
    }
    // Only this class is looked up among the owners; files of another recognised class go by age
    // alone.
    if (*cls == "cikti") {
      auto owned = (*owners)->Owned(*rel);
      // When ownership cannot be determined, the file stays, and a later round can try again.
      if (!owned) {
        res.Errors++;
        log_.Warn("çıktı sahipliği sorgulanamadı", {{"dosya", *rel}, {"hata", owned.error()}});
        return platform::WalkAction::Continue;
      }
      if (*owned) return platform::WalkAction::Continue;
    }
    if (Error err = removeOutput(*dir, *rel)) {
      res.Errors++;
      log_.Warn("yetim çıktı silinemedi", {{"dosya", *rel}, {"hata", err}});
      return platform::WalkAction::Continue;
    }
    res.Deleted++;
    res.Bytes += info->size;
    log_.Info("yetim çıktı silindi", {{"dosya", *rel}, {"bayt", info->size}, {"tür", *cls}});
    // Only successful removals count towards the limit. Stopping here leaves the remaining files
    // for later rounds.
    if (res.Deleted >= kMaxRemovalsPerRound) {
      walk_err = errCleanupLimit;
      return platform::WalkAction::Stop;
    }
    return platform::WalkAction::Continue;
  });
  // Reaching the removal limit is a normal end, so it is filtered out here; cancellation is
  // returned as an error.
  if (walk_err && !Is(walk_err, errCleanupLimit)) return {res, Error::Wrap("önizleme klasörü taranamadı", walk_err)};
  return {res, Error()};
}

void Manager::cleanupLoop(const Context& ctx) {
  const Duration interval = cleanup_.Interval > Duration::zero() ? cleanup_.Interval : kDefaultCleanupInterval;
  // The first round runs one full interval after the start, not at once.
  Clock::time_point next = Clock::now() + interval;
  for (;;) {
    if (!ctx.SleepFor(next - Clock::now())) return;
    auto [res, err] = CleanupOrphans(ctx);
    // A round interrupted by cancellation is not logged as an error; it falls through to the count
    // messages.
    if (err && !ctx.Done()) {
      log_.Error("yetim çıktı temizliği başarısız", {{"hata", err}});
    } else if (res.Deleted == 0) {
      log_.Debug("yetim çıktı temizliği bitti — silinecek dosya yok",
                 {{"incelenen", res.Examined}, {"atlanan_taze", res.SkippedFresh}});
    } else {
      log_.Info("yetim çıktı temizliği bitti", {{"silinen", res.Deleted},
                                                {"kazanılan_bayt", res.Bytes},
                                                {"incelenen", res.Examined},
                                                {"atlanan_taze", res.SkippedFresh},
                                                {"hata", res.Errors}});
    }
    const auto now = Clock::now();
    // Moves next to the first slot after now, keeping the original rhythm and skipping missed
    // slots. With 6-hour intervals and next at 12:00, a round ending at 13:00 gives 18:00, and one
    // ending at 19:00 gives 00:00.
    next += interval * ((now - next) / interval + 1);
  }
}

}  // namespace zelvora::media
