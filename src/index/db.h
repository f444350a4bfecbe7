// The catalog database: the record types of the index package and DB, the
// handle on one SQLite file with its connection pool, schema migration, the
// shared key/value table and the health counters.
//
// DB is safe for concurrent use by any number of threads; its state lives in
// the pool and the read cache, which guard themselves. After Close every operation fails with
// ErrClosed ("veritabanı kapalı") and touches no released resource, so a
// background task that outlives the wait for it fails cleanly. Keep the handle
// in a shared_ptr wherever a task may outlive its owner.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "index/jobs.h"

namespace zelvora::index {

// The highest schema version this build understands.
inline constexpr int64_t kSchemaVersion = 1;

// One archive root, as configured.
struct Root {
  std::string ID;     // value stored in files.root_id
  std::string Label;  // display name
  std::string Path;   // folder on disk
};

// One files row; optional columns are nullopt when NULL.
struct File {
  int64_t ID = 0;
  std::string RootID;
  std::string RelPath;
  std::string Name;
  std::string Ext;
  std::string Kind;
  int64_t Size = 0;
  int64_t MTime = 0;
  std::optional<int64_t> Width;
  std::optional<int64_t> Height;
  std::optional<int64_t> DurationMS;
  std::optional<std::string> Thumb;
  std::optional<std::string> WebVariant;
  std::optional<std::string> Title;
  std::optional<std::string> Uploader;
  std::optional<int64_t> TakenAt;
  int64_t IndexedAt = 0;
  bool Missing = false;

  bool operator==(const File&) const = default;
};

// One subfolder in a folder listing.
struct Folder {
  std::string Name;
  std::string Path;
  int64_t FileCount = 0;

  bool operator==(const Folder&) const = default;
};

// Catalog counters for the health response.
struct Stats {
  int64_t Files = 0;
  int64_t Missing = 0;
  int64_t QueueDepth = 0;
  int64_t LastScan = 0;

  bool operator==(const Stats&) const = default;
};

// What the health endpoint reads, all from one snapshot.
struct HealthRead {
  Stats stats;
  // Jobs by state, as the job queue counts them.
  JobCounts jobs;
  // The values of the meta keys asked for, in their order; nullopt for a key
  // that is not there or holds NULL.
  std::vector<std::optional<std::string>> meta;
};

struct Query;
struct SearchResult;
class ReadCache;
class Pool;

class DB {
 public:
  // Opens (creating when needed) the database file at path and its folder.
  static Result<std::shared_ptr<DB>> Open(std::string_view path);

  // Installs the schema and checks the stored version, in one transaction; a
  // refused database is left exactly as it was.
  Error Migrate(const Context& ctx);

  // Closes the pool. Later calls fail with ErrClosed.
  Error Close();

  // The job queue kept in this catalog.
  JobQueue& Jobs() { return *jobs_; }
  // The path given to Open.
  const std::string& Path() const { return path_; }

  // The value of key; nullopt when there is no such row.
  Result<std::optional<std::string>> Meta(const Context& ctx, std::string_view key);
  Error SetMeta(const Context& ctx, std::string_view key, std::string_view value);
  // Meta parsed as a base-10 int64: 0 and no error for a missing key or a value
  // that does not parse; a read error comes back as the error.
  Result<int64_t> MetaInt(const Context& ctx, std::string_view key);

  // The counters; the error of the last-scan read comes back beside the filled
  // counters, so a caller gets them even then.
  std::pair<index::Stats, Error> Stats(const Context& ctx);
  // Stats, the job counts by state and the values of meta_keys, read in one
  // read transaction; the error is that of Stats.
  std::pair<HealthRead, Error> Health(const Context& ctx, std::span<const std::string_view> meta_keys);

  // Catalog queries (search.h/.cpp).
  Result<SearchResult> Search(const Context& ctx, const Query& q);
  // ErrNotFound when no row has the id.
  Result<File> Get(const Context& ctx, int64_t id);
  struct FolderListing {
    std::vector<Folder> folders;  // subfolders in byte order of their names
    int64_t direct_files = 0;     // files directly in the folder
  };
  Result<FolderListing> Folders(const Context& ctx, std::string_view root_id, std::string_view folder);

  // How many recent Search and Folders answers are kept (read_cache.h); 0
  // reads every request anew, and keeps no search's hit list either.
  void SetReadCacheCapacity(std::size_t entries);

  DB(std::shared_ptr<Pool> pool, std::string path);
  ~DB();

 private:
  friend std::shared_ptr<Pool> PoolOf(const DB& db);

  std::shared_ptr<Pool> pool_;
  std::string path_;
  std::unique_ptr<ReadCache> cache_;
  // The ordered ids of recent text searches, each under its request without
  // the page, so that every page of a search is a part of one list (Search).
  std::unique_ptr<ReadCache> hits_;
  std::unique_ptr<JobQueue> jobs_;
};

}  // namespace zelvora::index
