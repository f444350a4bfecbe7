// Output names, the writing of outputs through temporary files, and the access
// to sources in the archive roots and outputs in the preview folder.
#include <openssl/evp.h>

#include <algorithm>
#include <regex>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/quote.h"
#include "base/strings.h"
#include "index/path.h"
#include "media/manager.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp_file.h"

namespace zelvora::media {

namespace {

// Shared by writeOutput and tempPath, which create such files, and classifyOutput, which
// recognises them; with another prefix, leftovers under the old one would be classified as
// nothing.
constexpr std::string_view kTempPrefix = ".tmp-";
// Has to match the names thumbRel and webVariantRel build: a new kind of output needs its suffix
// here too, or classifyOutput returns nullopt for it.
const std::regex kOutputName("^[0-9a-f]{32}(\\.jpg|\\.web\\.mp4)$");

// rel with the platform's separator.
std::string toDisk(std::string_view rel) {
  std::string s(rel);
  std::replace(s.begin(), s.end(), '/', platform::kPathSeparator);
  return s;
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// The 0 bytes keep neighbouring fields apart: path "a1" with size 23 and path "a12" with size 3
// would otherwise both read "a123". A changed size or mtime gives a new key, so an output made
// from the earlier content is not taken for the current one.
std::string contentKey(const index::File& file) {
  const std::string input = fmt::format("{}{}{}{}{}{}{}{}", file.RootID, '\0', file.RelPath, '\0', file.Size, '\0',
                                        file.MTime, '\0');
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  return HexEncode(std::span<const unsigned char>(digest, 16));
}

std::string thumbRel(std::string_view key) { return fmt::format("{}/{}.jpg", key.substr(0, 2), key); }

std::string webVariantRel(std::string_view key) { return fmt::format("{}/{}.web.mp4", key.substr(0, 2), key); }

// Accepts exactly one folder level: "ab/.tmp-x" gives "gecici", while "ab/cd/x.jpg" and a name
// directly in the preview folder give nullopt.
std::optional<std::string> classifyOutput(std::string_view rel) {
  const size_t slash = rel.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view folder = rel.substr(0, slash), name = rel.substr(slash + 1);
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  if (folder.size() != 2 || !isLowerHex(folder[0]) || !isLowerHex(folder[1])) return std::nullopt;
  if (std::regex_match(name.begin(), name.end(), kOutputName)) return "cikti";
  if (HasPrefix(name, kTempPrefix)) return "gecici";
  return std::nullopt;
}

std::string Manager::outputPath(std::string_view rel) const {
  return platform::JoinPath(thumbsDir_, toDisk(rel));
}

// A failed open and an empty file both count as absent, so the callers produce the output again.
bool Manager::outputExists(std::string_view rel) const {
  if (rel.empty()) return false;
  auto f = index::OpenInRoot(thumbsDir_, rel);
  if (!f) return false;
  auto info = f->Stat();
  return info && info->IsRegular() && info->size > 0;
}

Result<platform::File> Manager::OpenOutput(std::string_view rel) const { return index::OpenInRoot(thumbsDir_, rel); }

// The temporary file lies in the output's own folder, so the rename stays within one filesystem
// and the final name appears only once the content is complete.
Error Manager::writeOutput(std::string_view rel, const std::function<Error(platform::File&)>& write) {
  const std::string final_path = outputPath(rel);
  const std::string dir = platform::DirName(final_path);
  if (Error err = platform::MkdirAll(dir)) return Error::Wrap("önizleme klasörü oluşturulamadı", err);
  auto tmp = platform::CreateTemp(dir, kTempPrefix);
  if (!tmp) return Error::Wrap("geçici dosya açılamadı", tmp.error());
  const std::string tmp_path = tmp->name();
  bool renamed = false;
  // Every way out closes the file and removes it unless it was renamed.
  struct Cleanup {
    platform::File& f;
    const std::string& path;
    // A reference, so the destructor sees the value set after the rename.
    bool& renamed;
    ~Cleanup() {
      f.Close();
      if (!renamed) platform::Remove(path);
    }
  } cleanup{*tmp, tmp_path, renamed};

  if (Error err = write(*tmp)) return err;
  // Synced before the rename, or a crash could leave the final name on partial data.
  if (Error err = platform::Sync(*tmp)) return Error::Wrap("çıktı diske yazılamadı", err);
  // Closed here because the destructor drops the error of its own Close.
  if (Error err = tmp->Close()) return Error::Wrap("çıktı kapatılamadı", err);
  if (Error err = platform::Rename(tmp_path, final_path)) return Error::Wrap("çıktı yerine taşınamadı", err);
  renamed = true;
  return Error();
}

// Creating the file reserves a unique name; it is closed at once because the tool opens it by
// path. The caller has to run cleanup, also when promote fails.
Result<TempOutput> Manager::tempPath(std::string_view rel) {
  const std::string dir = platform::DirName(outputPath(rel));
  if (Error err = platform::MkdirAll(dir)) return Fail(Error::Wrap("önizleme klasörü oluşturulamadı", err));
  auto tmp = platform::CreateTemp(dir, kTempPrefix);
  if (!tmp) return Fail(Error::Wrap("geçici dosya açılamadı", tmp.error()));
  std::string path = tmp->name();
  tmp->Close();
  return TempOutput{path, [path] {
                      // Gone already when it was promoted.
                      platform::Remove(path);
                    }};
}

Error Manager::promote(const std::string& tmp, std::string_view rel) {
  auto info = platform::Stat(tmp);
  if (!info) return Error::Wrap("çıktı üretilmedi", info.error());
  // tempPath already created the file empty, so its existence alone does not show that the tool
  // wrote anything.
  if (info->size == 0) return Error::New("çıktı boş üretildi");
  if (Error err = platform::Rename(tmp, outputPath(rel))) return Error::Wrap("çıktı yerine taşınamadı", err);
  return Error();
}

Result<platform::File> Manager::OpenSource(const index::File& file) const { return roots_.Open(file); }

}  // namespace zelvora::media
