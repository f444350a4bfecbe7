// The catalog schema: every table, index and trigger, as one batch of
// statements that can run on a new or an existing database (IF NOT EXISTS
// throughout). Migration (DB::Migrate) runs it and checks the stored version.
#pragma once

#include <string_view>

namespace zelvora::index {

// The schema statements, in the order they must run: files, its four indexes,
// the full-text table and its three triggers, jobs with its two indexes, meta.
extern const std::string_view kSchema;

}  // namespace zelvora::index
