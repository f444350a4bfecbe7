// The JSON records of the catalog endpoints (health, folders, files, file)
// and the helpers they share with the media endpoints. Keys are written in
// the order of the fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/error.h"
#include "http/url.h"
#include "index/db.h"
#include "selfupdate/updater.h"
#include "tunnel/agent.h"

namespace zelvora::api {

struct rootInfo {
  std::string ID;     // "id"
  std::string Label;  // "label"
};

struct mediaHealth {
  bool Enabled = false;
  index::JobCounts Queue;  // "queue": job counts by state
  bool FFmpeg = false;
  bool FFprobe = false;
  int64_t TranscodeWorkers = 0;
  int64_t ThumbWorkers = 0;
  std::vector<std::string> Problems;  // left out when empty
};

struct healthResponse {
  std::string Status = "ok";
  std::string Version;
  int64_t UptimeS = 0;
  int64_t Files = 0;
  int64_t Missing = 0;
  int64_t Queue = 0;
  std::optional<int64_t> LastScan;  // null before the first complete scan
  bool Scanning = false;
  int64_t Scanned = 0;
  std::vector<rootInfo> Roots;
  mediaHealth Media;
  std::optional<tunnel::AgentState> Tunnel;  // left out without a tunnel agent
  std::optional<selfupdate::State> Update;   // left out without an updater
};

struct foldersResponse {
  std::string Root;
  std::string Path;
  std::vector<index::Folder> Folders;  // name, path, file_count
  int64_t FileCount = 0;
};

struct fileItem {
  int64_t ID = 0;
  std::string Root;
  std::string Path;
  std::string Name;
  std::string Kind;
  int64_t Size = 0;
  int64_t MTime = 0;
  std::optional<int64_t> Width;
  std::optional<int64_t> Height;
  std::optional<int64_t> DurationMS;
  std::string ThumbURL;
  bool HasWebVariant = false;
  std::optional<std::string> Title;
  std::optional<std::string> Uploader;
};

struct fileDetail {
  fileItem Item;  // its keys come first
  std::string Ext;
  std::string RootLabel;
  bool Missing = false;
  std::optional<int64_t> TakenAt;
  int64_t IndexedAt = 0;
  std::string DownloadURL;
};

struct filesResponse {
  int64_t Total = 0;
  int64_t Page = 1;
  int64_t PerPage = 60;
  std::vector<fileItem> Items;
};

void EncodeJSON(JSONWriter& w, const healthResponse& v);
void EncodeJSON(JSONWriter& w, const foldersResponse& v);
void EncodeJSON(JSONWriter& w, const fileItem& v);
void EncodeJSON(JSONWriter& w, const fileDetail& v);
void EncodeJSON(JSONWriter& w, const filesResponse& v);

// The JSON form of a catalog row.
fileItem toItem(const index::File& f);

// The parameter as a base-10 int64; def when it is absent or empty; an error
// when it does not parse.
Result<int64_t> intParam(const http::Values& q, std::string_view name, int64_t def);

// The boolean texts 1 t T TRUE true True and 0 f F FALSE false False.
std::optional<bool> parseBool(std::string_view s);

}  // namespace zelvora::api
