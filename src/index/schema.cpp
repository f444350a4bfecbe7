#include "index/schema.h"

namespace zelvora::index {

// files_fts is an external-content table: it keeps only the index, and the
// triggers keep it in step with files. files_fts_au fires only when a column
// of the index changes, so the scanner's stamping and the media writers'
// preview columns cost no full-text work. The two partial indexes hold only
// rows that own an output, for the orphan cleanup.
const std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS files (
  id INTEGER PRIMARY KEY,
  root_id TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  name TEXT NOT NULL,
  ext TEXT NOT NULL,
  kind TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  width INTEGER,
  height INTEGER,
  duration_ms INTEGER,
  thumb TEXT,
  web_variant TEXT,
  title TEXT,
  uploader TEXT,
  taken_at INTEGER,
  indexed_at INTEGER NOT NULL,
  missing INTEGER NOT NULL DEFAULT 0,
  UNIQUE(root_id, rel_path)
);
CREATE INDEX IF NOT EXISTS idx_files_kind_mtime ON files(kind, mtime DESC);
CREATE INDEX IF NOT EXISTS idx_files_root_path ON files(root_id, rel_path);
CREATE INDEX IF NOT EXISTS idx_files_thumb ON files(thumb) WHERE thumb IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_files_web_variant ON files(web_variant) WHERE web_variant IS NOT NULL;
CREATE VIRTUAL TABLE IF NOT EXISTS files_fts USING fts5(
  name, rel_path, title, uploader,
  content='files', content_rowid='id', tokenize='unicode61'
);
CREATE TRIGGER IF NOT EXISTS files_fts_ai AFTER INSERT ON files BEGIN
  INSERT INTO files_fts(rowid, name, rel_path, title, uploader)
  VALUES (new.id, new.name, new.rel_path, new.title, new.uploader);
END;
CREATE TRIGGER IF NOT EXISTS files_fts_ad AFTER DELETE ON files BEGIN
  INSERT INTO files_fts(files_fts, rowid, name, rel_path, title, uploader)
  VALUES ('delete', old.id, old.name, old.rel_path, old.title, old.uploader);
END;
CREATE TRIGGER IF NOT EXISTS files_fts_au AFTER UPDATE OF name, rel_path, title, uploader ON files BEGIN
  INSERT INTO files_fts(files_fts, rowid, name, rel_path, title, uploader)
  VALUES ('delete', old.id, old.name, old.rel_path, old.title, old.uploader);
  INSERT INTO files_fts(rowid, name, rel_path, title, uploader)
  VALUES (new.id, new.name, new.rel_path, new.title, new.uploader);
END;
CREATE TABLE IF NOT EXISTS jobs (
  id INTEGER PRIMARY KEY,
  file_id INTEGER NOT NULL REFERENCES files(id),
  kind TEXT NOT NULL,
  state TEXT NOT NULL,
  error TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_jobs_state ON jobs(state, id);
CREATE INDEX IF NOT EXISTS idx_jobs_file ON jobs(file_id, kind, state);
CREATE TABLE IF NOT EXISTS meta (
  k TEXT PRIMARY KEY,
  v TEXT
);
)sql";

}  // namespace zelvora::index
