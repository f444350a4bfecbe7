// The catalog's running totals, which let the health counters, the folder
// listing and the counts of the common file lists be read without touching
// every row:
//
//   file_counts    per root and kind: all rows, the sum of `missing`, and the
//                  rows with missing = 0;
//   folder_counts  per root and folder (parent || name): the rows, and the
//                  rows with missing = 0, whose rel_path begins with the
//                  folder followed by "/", at any depth (forEachFolder);
//   job_counts     per job state: the jobs in it.
//
// The scanner, the only writer of the rows' root_id, rel_path, kind and
// missing, keeps the first two in the transactions that change those rows
// (CountsDelta), a few counter rows per batch. Any other writer of those
// columns (an earlier version after a roll-back, a hand edit, a test filling
// a catalog) is caught by triggers on files, which mark the counters dirty
// (counts_state); readers then answer from the rows as if there were no
// counters, until the next scan or start counts again. Triggers on jobs keep
// the third table, since jobs are written by the media manager and the
// scanner alike. Preview and size columns, which the media manager writes, are
// counted nowhere.
//
// At every start SyncCounts counts everything again from the rows and puts
// right whatever differs, so a catalog written by an earlier version, or whose
// tables were dropped or edited, is never answered from wrong totals. The same
// step adds the indexes the catalog queries read in order.
//
// Nothing here holds state between calls; a CountsDelta belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "index/sqlite.h"

namespace zelvora::index {

// The folder part of a catalog path: everything up to and including its last
// '/', or "" for a file directly in the root folder.
std::string_view dirOf(std::string_view rel_path);

// Calls fn(parent, name) for every folder that a path lies below, outermost
// first: for "a/b/c.jpg", ("", "a") and ("a/", "b"). A folder is the part of
// the path before one of its '/'; parent is that part up to and including its
// last '/' ("" when it has none) and name the rest. Paths no scan writes give
// folders with an empty name: "a//x" lies below ("", "a") and ("a/", ""),
// "/x" below ("", ""). The folder listing leaves those out (their rows count
// as directly in the parent), the file lists do not (such a row has a '/'
// after the folder, so it is not directly in it).
template <typename Fn>
void forEachFolder(std::string_view dir, Fn&& fn) {
  std::size_t seg = 0;  // where the current segment starts
  for (std::size_t p = 0; p < dir.size(); ++p) {
    if (dir[p] != '/') continue;
    fn(dir.substr(0, seg), dir.substr(seg, p - seg));
    seg = p + 1;
  }
}

// A change to the counters, gathered row by row and written at once. Rows are
// grouped by folder, so a write transaction of a few hundred rows of one
// folder writes a handful of counter rows.
class CountsDelta {
 public:
  // A row enters (sign +1) or leaves (sign -1) the counts. missing is the
  // row's `missing` value; present says whether it is 0.
  void Row(std::string_view root_id, std::string_view kind, std::string_view rel_path, int64_t missing, int sign);

  bool empty() const { return kinds_.empty() && dirs_.empty(); }
  void clear();

  // Adds the change to the counter tables on conn, inside the caller's
  // transaction. Rows whose file count reaches 0 are removed.
  Error Apply(Conn& conn) const;

 private:
  friend Result<bool> SyncCounts(Conn& conn);
  struct Sums {
    int64_t files = 0, missing = 0, present = 0;
    bool operator==(const Sums&) const = default;
  };
  // Keys join their parts with a 0 byte, which no part holds.
  std::unordered_map<std::string, Sums> kinds_;  // root, kind
  std::unordered_map<std::string, Sums> dirs_;   // root, folder part
  std::string last_dir_key_;
  Sums* last_dir_ = nullptr;

  // The folder rows the change touches: root, parent, name -> sums.
  std::unordered_map<std::string, Sums> folders() const;
};

// Whether the counters hold every committed change: false after a change by
// another writer than the scanner (or a counters table that is gone), until
// SyncCounts counts again. Readers that find them unusable answer from the
// rows.
Result<bool> CountsUsable(Conn& conn);

// Inside the scanner's write transactions: set before it writes rows whose
// counts it applies itself (CountsDelta), cleared before it commits, so that
// the triggers on files do not mark the counters dirty for them.
Error SetCountsWriting(Conn& conn, bool writing);

// The root list indexes (idx_files_root_mtime, _name and _size) take each new
// row at a random place, so a batch of rows dirties hundreds of their pages,
// which its commit writes out: kept during a first scan they doubled its time.
// A scan into an empty catalog drops them (DropListIndexes) and makes them at
// its end (MakeListIndexes, which makes those missing), sorting every row
// once; meanwhile the lists read the table, with the same answers. A scan
// that never reached its end leaves them to the next scan or start.
Error DropListIndexes(Conn& conn);
Error MakeListIndexes(Conn& conn);

// Run inside Migrate's transaction: makes every index, table and trigger of
// the counters exactly as this version defines it (dropping one of the same
// name that differs), counts the rows and jobs again and rewrites each counter
// table whose contents differ from the count. Gives whether anything had to be
// put right.
Result<bool> SyncCounts(Conn& conn);

}  // namespace zelvora::index
