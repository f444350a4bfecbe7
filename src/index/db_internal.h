// What the catalog's own units, its tests and benchmarks reach beneath DB:
// the connection pool behind a handle and the job counts read on a
// connection already held. Nothing outside the index library's own folder,
// tests/ and bench/ includes this header: other code goes through DB and
// JobQueue.
#pragma once

#include <memory>

#include "index/db.h"
#include "index/jobs.h"
#include "index/sqlite.h"

namespace zelvora::index {

// The connection pool of db.
inline std::shared_ptr<Pool> PoolOf(const DB& db) { return db.pool_; }

// The job counts by state, on conn.
Result<JobCounts> readJobCounts(Conn& conn);

}  // namespace zelvora::index
