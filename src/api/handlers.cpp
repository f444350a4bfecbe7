// The catalog endpoints: health, folder listing, paged file list and search,
// and the detail of one file.
#include "api/handlers.h"

#include <climits>

#include <fmt/format.h>

#include "api/server.h"
#include "base/quote.h"
#include "base/strings.h"
#include "index/kind.h"
#include "index/path.h"
#include "index/scanner.h"
#include "index/search.h"
#include "media/manager.h"

namespace zelvora::api {

namespace {

// Writes into an object the caller has already opened and leaves it open. That lets a list entry
// close right after these keys, while the detail adds its own keys to the same object.
void EncodeItemFields(JSONWriter& w, const fileItem& v) {
  w.Key("id").Int(v.ID);
  w.Key("root").String(v.Root);
  w.Key("path").String(v.Path);
  w.Key("name").String(v.Name);
  w.Key("kind").String(v.Kind);
  w.Key("size").Int(v.Size);
  w.Key("mtime").Int(v.MTime);
  w.Key("width").IntOrNull(v.Width);
  w.Key("height").IntOrNull(v.Height);
  w.Key("duration_ms").IntOrNull(v.DurationMS);
  w.Key("thumb_url").String(v.ThumbURL);
  w.Key("has_web_variant").Bool(v.HasWebVariant);
  w.Key("title").StringOrNull(v.Title);
  w.Key("uploader").StringOrNull(v.Uploader);
}

// Catalog ids and the page number are int64 on the wire; Query counts pages
// in int, and a page beyond its range is empty in any catalog.
int ClampToInt(int64_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

}  // namespace

void EncodeJSON(JSONWriter& w, const healthResponse& v) {
  w.BeginObject();
  w.Key("status").String(v.Status);
  w.Key("version").String(v.Version);
  w.Key("uptime_s").Int(v.UptimeS);
  w.Key("files").Int(v.Files);
  w.Key("missing").Int(v.Missing);
  w.Key("queue").Int(v.Queue);
  w.Key("last_scan").IntOrNull(v.LastScan);
  w.Key("scanning").Bool(v.Scanning);
  w.Key("scanned").Int(v.Scanned);
  w.Key("roots").BeginArray();
  for (const auto& r : v.Roots) {
    w.BeginObject().Key("id").String(r.ID).Key("label").String(r.Label).EndObject();
  }
  w.EndArray();
  w.Key("media").BeginObject();
  w.Key("enabled").Bool(v.Media.Enabled);
  w.Key("queue").BeginObject();
  w.Key("pending").Int(v.Media.Queue.Pending);
  w.Key("running").Int(v.Media.Queue.Running);
  w.Key("error").Int(v.Media.Queue.Error);
  w.EndObject();
  w.Key("ffmpeg").Bool(v.Media.FFmpeg);
  w.Key("ffprobe").Bool(v.Media.FFprobe);
  w.Key("transcode_workers").Int(v.Media.TranscodeWorkers);
  w.Key("thumb_workers").Int(v.Media.ThumbWorkers);
  if (!v.Media.Problems.empty()) w.Key("problems").StringList(v.Media.Problems);
  w.EndObject();
  // The key goes inside the check because a key needs a value after it; written outside, it would
  // be left dangling when there is no agent. The same holds for "update" below.
  if (v.Tunnel) {
    w.Key("tunnel");
    tunnel::EncodeJSON(w, *v.Tunnel);
  }
  if (v.Update) {
    w.Key("update");
    selfupdate::EncodeJSON(w, *v.Update);
  }
  w.EndObject();
}

void EncodeJSON(JSONWriter& w, const foldersResponse& v) {
  w.BeginObject();
  w.Key("root").String(v.Root);
  w.Key("path").String(v.Path);
  w.Key("folders").BeginArray();
  for (const auto& f : v.Folders) {
    w.BeginObject().Key("name").String(f.Name).Key("path").String(f.Path).Key("file_count").Int(f.FileCount);
    w.EndObject();
  }
  w.EndArray();
  w.Key("file_count").Int(v.FileCount);
  w.EndObject();
}

void EncodeJSON(JSONWriter& w, const fileItem& v) {
  w.BeginObject();
  EncodeItemFields(w, v);
  w.EndObject();
}

// The item is flattened, not nested: its keys and the detail's own stand side by side in one
// object, so a client can read a detail with the code it uses for a list entry.
void EncodeJSON(JSONWriter& w, const fileDetail& v) {
  w.BeginObject();
  EncodeItemFields(w, v.Item);
  w.Key("ext").String(v.Ext);
  w.Key("root_label").String(v.RootLabel);
  w.Key("missing").Bool(v.Missing);
  w.Key("taken_at").IntOrNull(v.TakenAt);
  w.Key("indexed_at").Int(v.IndexedAt);
  w.Key("download_url").String(v.DownloadURL);
  w.EndObject();
}

void EncodeJSON(JSONWriter& w, const filesResponse& v) {
  w.BeginObject();
  w.Key("total").Int(v.Total);
  w.Key("page").Int(v.Page);
  w.Key("per_page").Int(v.PerPage);
  w.Key("items").BeginArray();
  for (const auto& item : v.Items) EncodeJSON(w, item);
  w.EndArray();
  w.EndObject();
}

// Works from the catalog row alone and does not touch the disk. The thumb URL is built from the id
// for every row, whether or not a preview exists yet; asking for it is what queues a missing one
// (handleThumb). Empty optionals are carried over and come out as JSON null.
fileItem toItem(const index::File& f) {
  fileItem it;
  it.ID = f.ID;
  it.Root = f.RootID;
  it.Path = f.RelPath;
  it.Name = f.Name;
  it.Kind = f.Kind;
  it.Size = f.Size;
  it.MTime = f.MTime;
  it.Width = f.Width;
  it.Height = f.Height;
  it.DurationMS = f.DurationMS;
  it.ThumbURL = fmt::format("/api/v1/thumb/{}", f.ID);
  // A stored but empty path counts as no variant, the same reading openOutput has. True means only
  // that the row names a variant, not that its file can still be opened.
  it.HasWebVariant = f.WebVariant && !f.WebVariant->empty();
  it.Title = f.Title;
  it.Uploader = f.Uploader;
  return it;
}

// Checks the syntax, not the range: "page=0" comes back as 0, not as the default, so callers must
// test the bounds themselves. "page=abc" is the error case.
Result<int64_t> intParam(const http::Values& q, std::string_view name, int64_t def) {
  std::string v = q.Get(name);
  if (v.empty()) return def;
  auto n = ParseInt64(v);
  if (!n) return Fail(Error::New(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", Quote(v))));
  return *n;
}

// The match is exact, so "tRUE", "yes" and the empty text give nullopt. handleFiles therefore
// filters out empty parameters before it calls this.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// On nullopt the refusal is already written to w, and the caller must return w as it stands.
// fileIDParam and lookupFile follow the same contract. A given id must name a known root, even
// when only one exists.
std::optional<index::Root> Server::resolveRoot(http::Response& w, const http::Request& r) const {
  std::string id = r.Query("root");
  if (!id.empty()) {
    const index::Root* root = roots_.Find(id);
    if (root == nullptr) {
      writeError(w, 404, "not_found", "Arşiv kökü bulunamadı.");
      return std::nullopt;
    }
    return *root;
  }
  // The parameter may be left out only when there is exactly one root to mean. With two roots the
  // choice would be a guess, and with none there is nothing to return, so both end in the 400
  // below.
  if (roots_.All().size() == 1) return roots_.All().front();
  writeError(w, 400, "bad_request", "root parametresi zorunlu (birden fazla arşiv kökü tanımlı).");
  return std::nullopt;
}

std::optional<int64_t> Server::fileIDParam(http::Response& w, const http::Request& r) const {
  auto id = ParseInt64(r.PathValue("id"));
  // "0" and "-5" parse as numbers but are refused with the same 400 as "abc", so handlers past
  // this point hold a positive id.
  if (!id || *id <= 0) {
    writeError(w, 400, "bad_request", "Dosya kimliği sayı olmalı.");
    return std::nullopt;
  }
  return id;
}

// Only ErrNotFound becomes a 404; other catalog errors go to fail. The row's Missing flag is not
// looked at here, so a caller that needs the original's bytes has to check it, as handleDownload
// does.
std::optional<index::File> Server::lookupFile(http::Response& w, const http::Request& r, int64_t id) const {
  auto f = db_->Get(r.ctx, id);
  if (!f) {
    if (Is(f.error(), index::ErrNotFound)) {
      writeError(w, 404, "not_found", "Dosya bulunamadı.");
    } else {
      fail(w, r, f.error());
    }
    return std::nullopt;
  }
  return std::move(*f);
}

// Collects one snapshot from the catalog, the scanner, the media manager, the tunnel and the
// updater. The last four are optional: without one, its fields keep their defaults or are left
// out. Only a failed catalog read turns the answer into an error.
http::Response Server::handleHealth(http::Request& r) const {
  http::Response w;
  // The catalog's counters, the job counts and the updater's stored outcome
  // (which the update command, a separate process, may have recorded) come
  // from one read of the catalog.
  auto [read, err] = db_->Health(r.ctx, update_ ? selfupdate::Updater::StateKeys()
                                                : std::span<const std::string_view>());
  if (err) {
    fail(w, r, err);
    return w;
  }
  const index::Stats& stats = read.stats;
  healthResponse h;
  h.Version = version_;
  // The cast drops the fraction: 59.9 seconds of uptime are reported as 59.
  h.UptimeS = std::chrono::duration_cast<std::chrono::seconds>(now() - started_).count();
  h.Files = stats.Files;
  h.Missing = stats.Missing;
  h.Queue = stats.QueueDepth;
  // Without a positive time the optional stays empty, so the client sees null and not a 0 it could
  // take for a real time.
  if (stats.LastScan > 0) h.LastScan = stats.LastScan;
  for (const auto& root : roots_.All()) h.Roots.push_back({root.ID, root.Label});
  if (scanner_) {
    index::ScanState st = scanner_->State();
    h.Scanning = st.Scanning;
    h.Scanned = st.Scanned;
  }
  if (media_) {
    // Status is taken once, so the tool flags, worker counts and problems belong to the same
    // moment. The job counts come from the catalog read above, not from the manager.
    const media::Status st = media_->Status();
    h.Media.Enabled = true;
    h.Media.Queue = read.jobs;
    h.Media.FFmpeg = st.FFmpeg;
    h.Media.FFprobe = st.FFprobe;
    h.Media.TranscodeWorkers = st.Workers;
    h.Media.ThumbWorkers = st.ThumbWorkers;
    h.Media.Problems = st.Problems;
  } else {
    // Without a media manager: everything off, and the reason.
    h.Media.Problems = {"medya işleme başlatılmadı: önizleme ve sıkıştırma kapalı"};
  }
  if (tunnel_) h.Tunnel = tunnel_->State();
  if (update_) {
    // Has to come before State(): the outcome another process stored reaches the updater here, and
    // a state read earlier would not reflect it.
    update_->ApplyStoredState(read.meta);
    h.Update = update_->State();
  }
  writeJSON(w, 200, h);
  return w;
}

http::Response Server::handleFolders(http::Request& r) const {
  http::Response w;
  auto root = resolveRoot(w, r);
  if (!root) return w;
  std::string path = r.Query("path");
  auto listing = db_->Folders(r.ctx, root->ID, path);
  if (!listing) {
    if (Is(listing.error(), index::ErrOutsideRoot)) {
      writeError(w, 400, "bad_request", "Klasör yolu geçersiz.");
    } else {
      fail(w, r, listing.error());
    }
    return w;
  }
  foldersResponse resp;
  resp.Root = root->ID;
  // The client gets the normalized path back, not the text it sent. Folders has already accepted
  // the path at this point; should normalizing still fail, the path is empty.
  resp.Path = index::NormalizeRel(path).value_or("");
  resp.Folders = std::move(listing->folders);
  resp.FileCount = listing->direct_files;
  writeJSON(w, 200, resp);
  return w;
}

// Validates the parameters one after another and searches only when all of them pass. The first
// one that fails decides the message, so a request with a bad kind and a bad page hears only about
// kind.
http::Response Server::handleFiles(http::Request& r) const {
  http::Response w;
  // Moves w out, so w is spent after a call; that is why each use is directly a return.
  auto bad = [&](std::string_view msg) {
    writeError(w, 400, "bad_request", msg);
    return std::move(w);
  };
  const http::Values& q = r.QueryValues();
  index::Query query;
  query.Text = q.Get("q");
  query.Path = q.Get("path");

  auto root = resolveRoot(w, r);
  if (!root) return w;
  query.Root = root->ID;

  query.Kind = q.Get("kind");
  if (!query.Kind.empty() && !index::ValidKind(query.Kind)) {
    return bad("kind yalnızca image, video, audio veya other olabilir.");
  }
  query.Sort = q.Get("sort");
  // The default is filled in before the check, so an absent sort passes ValidSort like a given
  // one.
  if (query.Sort.empty()) query.Sort = "mtime_desc";
  if (!index::ValidSort(query.Sort)) return bad("sort yalnızca mtime_desc, name_asc veya size_desc olabilir.");

  // An optional parameter read by parse into *out; false when it is given
  // but does not parse.
  auto optional = [&](std::string_view name, auto parse, auto* out) {
    // Absent and empty are treated alike and leave *out untouched, so whatever the caller put
    // there beforehand acts as the default. A text that does not parse leaves it untouched too.
    std::string text = q.Get(name);
    if (text.empty()) return true;
    auto v = parse(text);
    if (v) *out = *v;
    return v.has_value();
  };
  if (!optional("from", ParseInt64, &query.From)) return bad("from bir unix zaman damgası olmalı.");
  if (!optional("to", ParseInt64, &query.To)) return bad("to bir unix zaman damgası olmalı.");
  auto page = intParam(q, "page", 1);
  if (!page || *page < 1) return bad("page 1 veya daha büyük bir sayı olmalı.");
  auto per_page = intParam(q, "per_page", 60);
  if (!per_page || *per_page < 1) return bad("per_page 1 ile 200 arasında olmalı.");
  if (*per_page > 200) return bad("per_page en fazla 200 olabilir.");
  // The page is at least 1 here, so only the upper end needs clamping: page 3000000000 becomes
  // INT_MAX instead of wrapping to some other page. per_page is already within 1 to 200, so its
  // cast loses nothing.
  query.Page = ClampToInt(*page);
  query.PerPage = static_cast<int>(*per_page);

  // The default depends on the text: "q=cat" alone searches recursively, "q=cat&recursive=0" does
  // not, and without q the flag starts false. It must be set before the parameter is read, or it
  // would overwrite the client's choice.
  query.Recursive = !query.Text.empty();
  if (!optional("recursive", parseBool, &query.Recursive)) return bad("recursive 0 veya 1 olmalı.");
  if (!optional("include_missing", parseBool, &query.IncludeMissing)) {
    return bad("include_missing 0 veya 1 olmalı.");
  }

  // Search refuses a text with too many words before it touches the catalog.
  auto res = db_->Search(r.ctx, query);
  if (!res) {
    if (Is(res.error(), index::ErrTooManyWords)) {
      return bad(fmt::format("q en fazla {} kelime içerebilir.", index::kMaxSearchWords));
    }
    if (Is(res.error(), index::ErrOutsideRoot)) return bad("Klasör yolu geçersiz.");
    fail(w, r, res.error());
    return w;
  }
  filesResponse resp;
  resp.Total = res->Total;
  // Paging values are taken from the search result, not from the request, so they describe the
  // page that was really returned.
  resp.Page = res->Page;
  resp.PerPage = res->PerPage;
  resp.Items.reserve(res->Items.size());
  for (const auto& f : res->Items) resp.Items.push_back(toItem(f));
  writeJSON(w, 200, resp);
  return w;
}

// Also answers for a file marked missing: the row is still described, with "missing" set to true,
// while a download of its original is refused.
http::Response Server::handleFile(http::Request& r) const {
  http::Response w;
  auto id = fileIDParam(w, r);
  if (!id) return w;
  auto f = lookupFile(w, r, *id);
  if (!f) return w;
  fileDetail d;
  d.Item = toItem(*f);
  d.Ext = f->Ext;
  // A row may name a root that is not among the configured ones; its label then stays empty and
  // the detail is still served.
  if (const index::Root* root = roots_.Find(f->RootID)) d.RootLabel = root->Label;
  d.Missing = f->Missing;
  d.TakenAt = f->TakenAt;
  d.IndexedAt = f->IndexedAt;
  d.DownloadURL = fmt::format("/api/v1/download/{}", f->ID);
  writeJSON(w, 200, d);
  return w;
}

}  // namespace zelvora::api
