// Thumbnails made by libvips in the Windows build: a JPEG turned by its EXIF
// orientation, a PNG with alpha flattened onto white and a HEIC decoded by
// libheif, from a root with Turkish names, into a preview folder on Windows
// paths; and the missing ffmpeg said plainly.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <fstream>
#include <sstream>
#include <string>

#include "index/db.h"
#include "index/scanner.h"
#include "index/search.h"
#include "media/exif_segment.h"
#include "media/image.h"
#include "media/manager.h"
#include "platform/windows/win_temp.h"

namespace zelvora::media {
namespace {

const Context bg = Context::Background();

std::string gradient(int w, int h, int bands) {
  std::string px(static_cast<size_t>(w) * h * bands, '\0');
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      for (int b = 0; b < bands; b++) {
        px[(static_cast<size_t>(y) * w + x) * bands + b] = static_cast<char>(b == 3 ? (x < w / 2 ? 0 : 255) : (x + y * b) % 256);
      }
    }
  }
  return px;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ThumbWin, JpegPngAndHeicFromTurkishNames) {
  ASSERT_FALSE(InitImaging());
  zelvora::testing::WinTemp tmp;
  tmp.Dir("arşiv");
  tmp.Dir("arşiv\\Çekimler");
  auto jpeg = encodeJPEG(*Image::FromPixels(800, 600, 3, gradient(800, 600, 3)), 90);
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error().text();
  tmp.File("arşiv\\Çekimler\\döndürülmüş.jpg", testing::withOrientation(*jpeg, 6));
  auto rgba = Image::FromPixels(600, 400, 4, gradient(600, 400, 4));
  ASSERT_TRUE(rgba.has_value());
  void* buf = nullptr;
  size_t len = 0;
  ASSERT_EQ(vips_pngsave_buffer(rgba->get(), &buf, &len, nullptr), 0);
  tmp.File("arşiv\\şeffaf.png", std::string(static_cast<char*>(buf), len));
  g_free(buf);
  tmp.File("arşiv\\kamera.heic", readAll(ZV_SOURCE_DIR "/tests/media/windows/testdata/kamera.heic"));
  tmp.File("arşiv\\klip.mp4", "mp4 değil");

  auto db = index::DB::Open(tmp.Path("zelvora.db"));
  ASSERT_TRUE(db.has_value()) << db.error().text();
  ASSERT_FALSE((*db)->Migrate(bg));
  index::ScanOptions so;
  so.Roots = {index::Root{"arsiv", "Arşiv", tmp.Path("arşiv")}};
  auto [state, err] = index::Scanner(*db, so).Run(bg);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(state.Added, 4);

  Options o;
  o.DB = *db;
  o.Roots = so.Roots;
  o.ThumbsDir = tmp.Path("önizleme");
  o.FFmpeg = "";
  o.FFprobe = "";
  auto m = Manager::New(o);
  ASSERT_TRUE(m.has_value()) << m.error().text();

  struct Want {
    const char* name;
    int w, h;
  } wants[] = {{"döndürülmüş.jpg", 300, 400}, {"şeffaf.png", 400, 266}, {"kamera.heic", 320, 240}};  // within the edge already: kept at its size
  for (const Want& want : wants) {
    SCOPED_TRACE(want.name);
    index::Query q;
    q.Text = want.name;
    auto found = (*db)->Search(bg, q);
    ASSERT_TRUE(found.has_value() && found->Total == 1);
    const index::File f = found->Items[0];
    ASSERT_FALSE((*m)->EnsureThumb(bg, f)) << (*m)->EnsureThumb(bg, f).text();
    const index::File done = *(*db)->Get(bg, f.ID);
    ASSERT_TRUE(done.Thumb.has_value());
    auto out = (*m)->OpenOutput(*done.Thumb);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    std::string head(65536, '\0');
    head.resize(out->ReadAt(head.data(), head.size(), 0).value_or(0));
    auto size = imageConfig(head);
    ASSERT_TRUE(size.has_value()) << size.error().text();
    EXPECT_EQ(size->Width, want.w);
    EXPECT_EQ(size->Height, want.h);
  }
  // A transparent half is white in the thumbnail.
  index::Query q;
  q.Text = "şeffaf";
  const index::File png = *(*db)->Get(bg, (*db)->Search(bg, q)->Items[0].ID);
  auto out = (*m)->OpenOutput(*png.Thumb);
  std::string data(1 << 20, '\0');
  data.resize(out->ReadAt(data.data(), data.size(), 0).value_or(0));
  auto decoded = decodeImageBytes(data, 400);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  auto px = decoded->image.Pixels();
  ASSERT_TRUE(px.has_value());
  EXPECT_GE(static_cast<unsigned char>((*px)[0]), 250);  // the first pixel lies in the transparent half

  // Without ffmpeg a video is refused plainly, at admission and in the status.
  q.Text = "klip";
  const index::File clip = (*db)->Search(bg, q)->Items[0];
  auto job = (*m)->Enqueue(bg, "thumb", clip);
  ASSERT_FALSE(job.has_value());
  EXPECT_TRUE(Is(job.error(), ErrToolMissing)) << job.error().text();
  const Status st = (*m)->Status();
  EXPECT_FALSE(st.FFmpeg);
  ASSERT_EQ(st.Problems.size(), 2u);
  EXPECT_EQ(st.Problems[0], "ffmpeg yok (yapılandırmada yol verilmedi): video önizleme ve sıkıştırma kapalı");
  EXPECT_FALSE((*db)->Close());
}

}  // namespace
}  // namespace zelvora::media
