// Output names, writing through temporary files, and access to sources.
#include <gtest/gtest.h>

#include <filesystem>

#include "index/path.h"
#include "media/manager.h"
#include "manager_peer.h"
#include "media_fixture.h"
#include "platform/fs.h"
#include "platform/temp_file.h"

namespace zelvora::media {
namespace {

using testing::bg;
namespace fs = std::filesystem;

// Adds a listing of the preview folder, so a test can compare everything left on disk, forgotten
// temporary files included.
class OutputTest : public testing::MediaTest {
 protected:
  // The names in the preview folder, below it, sorted.
  std::vector<std::string> previewFiles() {
    std::vector<std::string> out;
    // The folder may not exist yet, and the iterator would throw on it; an absent folder simply
    // holds no files.
    if (!fs::exists(thumbs())) return out;
    for (const auto& e : fs::recursive_directory_iterator(thumbs())) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), thumbs()).string());
    }
    // Directory order is unspecified, so the names are sorted to be comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The key is made from root, relative path, size and modification time, and its first two digits
// name the subfolder. The expected value is written out because a changed formula would give other
// names, and outputs already on disk would no longer be found.
TEST(ContentKey, TheExampleKeyAndNames) {
  index::File f;
  f.RootID = "ana";
  f.RelPath = "2024/ocak/foto.jpg";
  f.Size = 1048576;
  f.MTime = 1700000000;
  EXPECT_EQ(contentKey(f), "0838fa3cb650d78cc71acb463dfd9302");
  EXPECT_EQ(thumbRel(contentKey(f)), "08/0838fa3cb650d78cc71acb463dfd9302.jpg");
  EXPECT_EQ(webVariantRel(contentKey(f)), "08/0838fa3cb650d78cc71acb463dfd9302.web.mp4");
  // Every part counts, a negative size included.
  index::File g = f;
  g.MTime++;
  EXPECT_NE(contentKey(g), contentKey(f));
  g = f;
  g.Size = -1;
  EXPECT_NE(contentKey(g), contentKey(f));
  g = f;
  // Joined without separators both files would read ana2024/ocak/foto.jpg, so one key would stand
  // for two different files.
  g.RootID = "ana2";
  g.RelPath = "024/ocak/foto.jpg";  // the separators keep the parts apart
  EXPECT_NE(contentKey(g), contentKey(f));
}

// A name counts as output only as two lowercase hex digits, a slash, 32 lowercase hex digits and
// one of the two endings; the prefix .tmp- in such a folder marks a temporary. Everything else,
// such as notes.txt, gives no class.
TEST(ClassifyOutput, Cases) {
  const std::string key = "0838fa3cb650d78cc71acb463dfd9302";
  struct Case {
    std::string rel;
    std::optional<std::string> want;
  } cases[] = {
      {"08/" + key + ".jpg", "cikti"},
      {"08/" + key + ".web.mp4", "cikti"},
      {"ff/" + key + ".jpg", "cikti"},  // the folder need not match the key
      {"08/.tmp-123", "gecici"},
      {"08/.tmp-", "gecici"},
      {key + ".jpg", std::nullopt},
      {"08/09/" + key + ".jpg", std::nullopt},
      {"0A/" + key + ".jpg", std::nullopt},
      {"08/0838FA3CB650D78CC71ACB463DFD9302.jpg", std::nullopt},
      {"08/" + key + ".png", std::nullopt},
      {"08/" + key + ".jpg.bak", std::nullopt},
      {"088/" + key + ".jpg", std::nullopt},
      {"08/notes.txt", std::nullopt},
      {"08/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyOutput(c.rel), c.want) << c.rel;
}

// The content goes to a temporary file that is renamed at the end, so a reader never meets a
// partial file under the final name.
TEST_F(OutputTest, WriteOutputRenamesACompleteFileAndLeavesNothingOnFailure) {
  auto m = manager();
  // Nobody has made the folder ab before, so writeOutput must create it.
  ASSERT_FALSE(peer(m).writeOutput("ab/cikti.jpg", [](platform::File& f) { return platform::WriteAll(f, "veri"); }));
  EXPECT_EQ(platform::ReadFile(tree.Path("onizleme/ab/cikti.jpg")).value_or(""), "veri");
  EXPECT_TRUE(peer(m).outputExists("ab/cikti.jpg"));
  // A failing writer: its error comes back unchanged and no file remains.
  const Error boom = Error::New("kodlama bozuldu");
  // Writes some bytes before failing, so there is partial content to be removed.
  Error err = peer(m).writeOutput("cd/cikti.jpg", [&](platform::File& f) {
    platform::WriteAll(f, "yarım");
    return boom;
  });
  EXPECT_TRUE(Is(err, boom));
  EXPECT_EQ(previewFiles(), std::vector<std::string>{"ab/cikti.jpg"});
  // A folder in the way of the final name: the rename fails, the temporary goes.
  tree.Dir("onizleme/ef/yer.jpg");
  // Here the writer succeeds and only the last step fails, which must clean up just the same.
  err = peer(m).writeOutput("ef/yer.jpg", [](platform::File& f) { return platform::WriteAll(f, "veri"); });
  EXPECT_TRUE(err.text().starts_with("çıktı yerine taşınamadı: rename ")) << err.text();
  EXPECT_EQ(previewFiles(), std::vector<std::string>{"ab/cikti.jpg"});
}

TEST_F(OutputTest, OutputExistsOnlyForNonEmptyRegularFiles) {
  auto m = manager();
  tree.File("onizleme/ab/bos.jpg", "");
  tree.Dir("onizleme/ab/klasor.jpg");
  // This file has content and exists, so the two refusals that lead to it below can only come from
  // its place outside the preview folder.
  tree.File("disarida.jpg", "gizli");
  tree.Link("onizleme/ab/bag.jpg", tree.Path("disarida.jpg"));
  EXPECT_FALSE(peer(m).outputExists(""));
  EXPECT_FALSE(peer(m).outputExists("ab/bos.jpg"));
  EXPECT_FALSE(peer(m).outputExists("ab/klasor.jpg"));
  EXPECT_FALSE(peer(m).outputExists("ab/yok.jpg"));
  EXPECT_FALSE(peer(m).outputExists("ab/bag.jpg"));
  EXPECT_FALSE(peer(m).outputExists("../disarida.jpg"));
  // outputExists answers only yes or no; opening the same path also gives the reason.
  auto opened = m->OpenOutput("../disarida.jpg");
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(Is(opened.error(), index::ErrOutsideRoot));
}

// For tools that write to a path themselves: tempPath hands out a name and a cleanup, and promote
// moves the finished file into place.
TEST_F(OutputTest, TempPathAndPromote) {
  auto m = manager();
  auto tmp = peer(m).tempPath("ab/video.web.mp4");
  ASSERT_TRUE(tmp.has_value()) << tmp.error().text();
  // The temporary lies in the folder of the final name, so the move is a rename within one
  // directory.
  EXPECT_EQ(fs::path(tmp->path).parent_path(), tree.Path("onizleme/ab"));
  EXPECT_TRUE(fs::path(tmp->path).filename().string().starts_with(".tmp-"));
  // An empty result is refused and stays until the clean-up removes it.
  Error err = peer(m).promote(tmp->path, "ab/video.web.mp4");
  // tempPath has already created the file, which is why an untouched one is reported as empty and
  // not as absent.
  EXPECT_EQ(err.text(), "çıktı boş üretildi");
  EXPECT_TRUE(fs::exists(tmp->path));
  tmp->cleanup();
  EXPECT_FALSE(fs::exists(tmp->path));
  err = peer(m).promote(tmp->path, "ab/video.web.mp4");
  EXPECT_TRUE(err.text().starts_with("çıktı üretilmedi: stat ")) << err.text();
  EXPECT_TRUE(Is(err, platform::ErrNotExist));

  auto full = peer(m).tempPath("ab/video.web.mp4");
  // The stream is a temporary object and closes at the end of this statement, so the bytes are on
  // file before promote checks the size.
  std::ofstream(full->path) << "mp4";
  ASSERT_FALSE(peer(m).promote(full->path, "ab/video.web.mp4"));
  full->cleanup();  // harmless once promoted
  EXPECT_EQ(previewFiles(), std::vector<std::string>{"ab/video.web.mp4"});
}

// OpenSource finds the root by the row's RootID and must stay below it, even when a link inside
// the archive leads out.
TEST_F(OutputTest, SourcesAreReachedOnlyInsideTheirRoot) {
  auto m = manager();
  tree.File("gizli.jpg", "gizli");
  tree.Link("arsiv/kacak.jpg", tree.Path("gizli.jpg"));
  const index::File good = addArchiveFile("klasör/foto.jpg", "image", "jpeg");
  auto opened = m->OpenSource(good);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  char head[8] = {};
  // The buffer is larger than the file, so a short read of four bytes is the expected result and
  // not an error.
  EXPECT_EQ(opened->ReadAt(head, sizeof head, 0).value_or(0), 4u);
  EXPECT_EQ(std::string_view(head, 4), "jpeg");

  index::File unknown = good;
  unknown.RootID = "başka";
  auto r = m->OpenSource(unknown);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrRootUnknown));
  EXPECT_EQ(r.error().text(), "dosyanın arşiv kökü tanımlı değil: \"başka\"");

  // A row is no proof that the file is still on disk; this one never had a file.
  const index::File gone = addFile("silindi.jpg", "image");
  EXPECT_TRUE(Is(m->OpenSource(gone).error(), platform::ErrNotExist));
  const index::File link = addFile("kacak.jpg", "image");
  EXPECT_TRUE(Is(m->OpenSource(link).error(), index::ErrOutsideRoot));
}

// A column without a value means not known, and saving it leaves the stored value alone.
TEST_F(OutputTest, ProducedColumnsKeepWhatIsNotKnown) {
  const index::File f = addFile("v.mp4", "video");
  // Width and height only together and known, a duration only when known.
  index::PreviewColumns cols;
  // A duration of 0 stands for unknown and is left out.
  addMeta(cols, Meta{1920, 1080, 0});
  EXPECT_EQ(cols, (index::PreviewColumns{1920, 1080, std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_FALSE(db->Jobs().SavePreview(bg, f.ID, cols));
  index::PreviewColumns more;
  // The width is 0, so the height of 720 is dropped along with it. The empty Meta after it does
  // not take back the 5000 already set.
  addMeta(more, Meta{0, 720, 5000});
  addMeta(more, Meta{});
  EXPECT_EQ(more, (index::PreviewColumns{std::nullopt, std::nullopt, 5000, std::nullopt, std::nullopt}));
  ASSERT_FALSE(db->Jobs().SavePreview(bg, f.ID, more));
  index::File got = get(f.ID);
  // The second save carried no dimensions, yet those of the first are still there.
  EXPECT_EQ(got.Width, 1920);
  EXPECT_EQ(got.Height, 1080);
  EXPECT_EQ(got.DurationMS, 5000);
  EXPECT_EQ(got.Thumb, std::nullopt);
}

}  // namespace
}  // namespace zelvora::media
