// Search text and the other fields of a search, against a real catalog: a
// search ends with a page or with one of the errors a client's text may earn
// (too many words, a folder outside the root), never with an error of the
// full-text query or of SQL; a page never holds more than asked for. The
// full-text query quotes every word and holds nothing else.
#include <cstdlib>
#include <memory>

#include "base/context.h"
#include "fuzz.h"
#include "index/db.h"
#include "index/path.h"
#include "index/search.h"

namespace {

using zelvora::fuzz::Show;

std::shared_ptr<zelvora::index::DB> Catalog() {
  static std::shared_ptr<zelvora::index::DB> db = [] {
    char dir[] = "/tmp/zv-search-fuzz-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    auto opened = zelvora::index::DB::Open(std::string(dir) + "/catalog.db");
    if (!opened) std::abort();
    if ((*opened)->Migrate(zelvora::Context::Background())) std::abort();
    return *opened;
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelvora;
  FuzzedDataProvider in(data, size);
  index::Query q;
  q.Root = in.ConsumeBool() ? in.ConsumeRandomLengthString(16) : "";
  q.Path = in.ConsumeBool() ? in.ConsumeRandomLengthString(64) : "";
  q.Recursive = in.ConsumeBool();
  q.Kind = in.ConsumeBool() ? in.ConsumeRandomLengthString(8) : "";
  q.From = in.ConsumeIntegral<int64_t>();
  q.To = in.ConsumeIntegral<int64_t>();
  q.Page = in.ConsumeIntegral<int>();
  q.PerPage = in.ConsumeIntegral<int>();
  q.Sort = in.ConsumeRandomLengthString(12);
  q.IncludeMissing = in.ConsumeBool();
  q.Text = in.ConsumeRemainingBytesAsString();

  const std::string fts = index::FTSQuery(q.Text);
  const auto words = index::searchWords(q.Text, q.Text.size());
  std::string want;
  for (size_t i = 0; i < words.size(); ++i) {
    FUZZ_RULE(!words[i].empty() && words[i].find('"') == std::string_view::npos,
              Show(q.Text) + " gave the word " + Show(words[i]));
    want += (i ? " \"" : "\"") + std::string(words[i]) + "\"";
  }
  if (!want.empty()) want += '*';
  FUZZ_RULE(fts == want, Show(q.Text) + " gave the full-text query " + Show(fts));

  auto res = Catalog()->Search(Context::Background(), q);
  if (!res) {
    FUZZ_RULE(Is(res.error(), index::ErrTooManyWords) || Is(res.error(), index::ErrOutsideRoot),
              "text " + Show(q.Text) + ", folder " + Show(q.Path) + ", root " + Show(q.Root) +
                  ": the search failed with " + res.error().text());
    FUZZ_RULE(!Is(res.error(), index::ErrTooManyWords) || words.size() > index::kMaxSearchWords,
              Show(q.Text) + " has " + std::to_string(words.size()) + " words but was refused as too many");
    return 0;
  }
  FUZZ_RULE(words.size() <= index::kMaxSearchWords,
            Show(q.Text) + " has " + std::to_string(words.size()) + " words but was searched");
  FUZZ_RULE(res->Page >= 1 && res->PerPage >= 1 && res->Items.size() <= static_cast<size_t>(res->PerPage),
            "page " + std::to_string(res->Page) + " of " + std::to_string(res->PerPage));
  return 0;
}
