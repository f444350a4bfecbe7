// Thumbnails from real files: images decoded here, video frames and audio
// durations through the system's ffmpeg and ffprobe (or stand-ins for them).
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <filesystem>

#include "media/image.h"
#include "media/manager.h"
#include "media/tool_command.h"
#include "media_fixture.h"
#include "platform/fs.h"

namespace zelvora::media {
namespace {

using testing::bg;
namespace fs = std::filesystem;

class ThumbTest : public testing::MediaTest {
 protected:
  index::File diskFile(const std::string& rel, std::string_view kind) {
    return addFile(rel, kind, static_cast<int64_t>(fs::file_size(tree.Path("arsiv/" + rel))));
  }
  // The thumbnail of f as it lies in the preview folder.
  std::string thumbOf(const index::File& f) {
    return platform::ReadFile(tree.Path("onizleme/" + thumbRel(contentKey(f)))).value_or("");
  }
  // The RGB pixel at x, y of a JPEG.
  std::array<int, 3> pixel(const std::string& jpeg, int x, int y) {
    auto d = decodeImageBytes(jpeg, 100000);
    EXPECT_TRUE(d.has_value());
    auto px = d->image.Pixels();
    const size_t at = (static_cast<size_t>(y) * d->image.Width() + x) * 3;
    return {static_cast<uint8_t>((*px)[at]), static_cast<uint8_t>((*px)[at + 1]), static_cast<uint8_t>((*px)[at + 2])};
  }
};

TEST_F(ThumbTest, AJPEGIsTurnedAsItsExifSaysAndItsSizeRecorded) {
  auto m = manager();
  // Wider than high as stored, with the left edge dark and the right light;
  // orientation 6 turns it a quarter clockwise.
  tree.File("arsiv/dondur.jpg", testing::withOrientation(testing::jpegOf(4000, 3000), 6));
  const index::File f = diskFile("dondur.jpg", "image");
  ASSERT_FALSE(m->EnsureThumb(bg, f));
  const index::File row = get(f.ID);
  EXPECT_EQ(row.Width, 3000);
  EXPECT_EQ(row.Height, 4000);
  EXPECT_EQ(row.Thumb, thumbRel(contentKey(f)));
  const std::string jpg = thumbOf(f);
  EXPECT_EQ(testing::jpegSize(jpg), (std::pair{300, 400}));
  // After the turn the stored left edge (dark red) is at the top.
  EXPECT_LT(pixel(jpg, 150, 2)[0], 40);
  EXPECT_GT(pixel(jpg, 150, 397)[0], 215);
  // A baseline JPEG: its frame marker is SOF0.
  EXPECT_NE(jpg.find("\xFF\xC0"), std::string::npos);
  EXPECT_EQ(jpg.find("\xFF\xC2"), std::string::npos);
}

TEST_F(ThumbTest, TransparentPartsOfAPNGAreWhite) {
  auto m = manager();
  std::string px(500 * 250 * 4, '\0');
  for (size_t i = 0; i < 500 * 250; ++i) {
    if (i % 500 >= 250) px[i * 4] = '\xFF', px[i * 4 + 3] = '\xFF';  // right half opaque red
  }
  void* buf = nullptr;
  size_t len = 0;
  Image img = testing::pictureOf(500, 250, 4, px);
  ASSERT_EQ(vips_pngsave_buffer(img.get(), &buf, &len, nullptr), 0);
  tree.File("arsiv/saydam.png", std::string(static_cast<char*>(buf), len));
  g_free(buf);
  const index::File f = diskFile("saydam.png", "image");
  ASSERT_FALSE(m->EnsureThumb(bg, f));
  const std::string jpg = thumbOf(f);
  EXPECT_EQ(testing::jpegSize(jpg), (std::pair{400, 200}));
  for (int c : pixel(jpg, 20, 100)) EXPECT_GT(c, 245);
  auto red = pixel(jpg, 380, 100);
  EXPECT_GT(red[0], 230);
  EXPECT_LT(red[1], 25);
}

TEST_F(ThumbTest, AnExistingThumbnailOnlyRefreshesTheSizeFromTheHeader) {
  auto m = manager();
  // Only the head of a JPEG: its header is whole, its picture is not.
  const std::string full = testing::withOrientation(testing::jpegOf(640, 480), 8);
  tree.File("arsiv/yarim.jpg", full.substr(0, 700));
  const index::File f = diskFile("yarim.jpg", "image");
  EXPECT_FALSE(m->EnsureThumb(bg, f).ok());  // it cannot be decoded
  tree.File("onizleme/" + thumbRel(contentKey(f)), "eski önizleme");
  ASSERT_FALSE(m->EnsureThumb(bg, f));
  const index::File row = get(f.ID);
  EXPECT_EQ(row.Width, 480);
  EXPECT_EQ(row.Height, 640);
  EXPECT_EQ(row.Thumb, thumbRel(contentKey(f)));
  EXPECT_EQ(thumbOf(f), "eski önizleme");
}

TEST_F(ThumbTest, UndecodableImagesGoToFFmpegWhenItIsThere) {
  tree.File("arsiv/bozuk.jpg", "bu bir JPEG değil ama öyle görünmek istiyor");
  auto none = manager();
  const index::File f = diskFile("bozuk.jpg", "image");
  Error err = none->EnsureThumb(bg, f);
  EXPECT_EQ(err.text(), "görsel çözülemedi (görsel biçimi tanınmadı) ve ffmpeg yok (yapılandırmada yol verilmedi)");

  auto tools = withTools();
  err = tools->EnsureThumb(bg, f);
  EXPECT_TRUE(err.text().starts_with("ffmpeg kare alamadı: exit status ")) << err.text();
  EXPECT_EQ(err.text().find('\n'), std::string::npos);
  EXPECT_EQ(get(f.ID).Thumb, std::nullopt);

  // A format no decoder here reads (PPM), which ffmpeg does: its thumbnail
  // comes from ffmpeg and no size is recorded on that way.
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=640x320", "-frames:v", "1", "-f", "image2", "-c:v", "ppm",
          tree.Path("arsiv/resim.ppm")});
  const index::File ppm = diskFile("resim.ppm", "image");
  ASSERT_FALSE(tools->EnsureThumb(bg, ppm));
  EXPECT_EQ(testing::jpegSize(thumbOf(ppm)), (std::pair{400, 200}));
  EXPECT_EQ(get(ppm.ID).Width, std::nullopt);

  // An image over the pixel limit is refused by name, and not handed on.
  std::string bmp = "BM" + std::string(8, '\0') + std::string("\x36\0\0\0\x28\0\0\0", 8);
  bmp += std::string("\x20\x4e\0\0\x20\x4e\0\0\x01\0\x18\0", 12) + std::string(24, '\0');
  tree.File("arsiv/dev.bmp", bmp);
  const index::File big = diskFile("dev.bmp", "image");
  err = tools->EnsureThumb(bg, big);
  EXPECT_TRUE(Is(err, ErrTooManyPixels)) << err.text();
  // So is one that libvips reads row by row but ffmpeg would hold whole
  // (8 bytes a pixel), when libvips cannot decode it.
  tree.File("arsiv/derin.png", testing::pngHeaderOnly(10000, 10000, 16, false));
  err = tools->EnsureThumb(bg, diskFile("derin.png", "image"));
  EXPECT_TRUE(Is(err, ErrTooManyPixels)) << err.text();
  EXPECT_EQ(err.text(), "görsel çok büyük: 10000x10000 piksel çözmek yaklaşık 762 MB bellek ister, en fazla 381 MB");
}

TEST_F(ThumbTest, PlaylistsReadNothingOutsideTheirFile) {
  // Real media outside the root, and playlists in it whose one segment is
  // that media, under the names of a video, a picture and a song.
  tree.Dir("disarida");
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-f", "lavfi", "-i", "sine", "-t", "2", "-c:v", "libx264",
          "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", tree.Path("disarida/gizli.ts")});
  ffmpeg({"-f", "lavfi", "-i", "sine=duration=2", "-c:a", "aac", tree.Path("disarida/gizli.m4a")});
  auto playlist = [&](const std::string& segment) {
    return "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + tree.Path("disarida/" + segment) + "\n#EXT-X-ENDLIST\n";
  };
  const index::File video = addArchiveFile("tatil.mp4", "video", playlist("gizli.ts"));
  const index::File image = addArchiveFile("foto.jpg", "image", playlist("gizli.ts"));
  const index::File audio = addArchiveFile("sarki.m4a", "audio", playlist("gizli.m4a"));

  Options only_ffmpeg = options();
  only_ffmpeg.FFmpeg = "ffmpeg";
  // With ffprobe the probe refuses first; without it ffmpeg itself.
  for (const auto& m : {withTools(), manager(only_ffmpeg)}) {
    for (const index::File& f : {video, image}) {
      Error err = m->EnsureThumb(bg, f);
      EXPECT_FALSE(err.ok()) << f.RelPath;
      EXPECT_NE(err.text().find("Format not on whitelist"), std::string::npos) << err.text();
      EXPECT_EQ(get(f.ID).Thumb, std::nullopt);
      EXPECT_EQ(get(f.ID).DurationMS, std::nullopt);
    }
    Error err = m->EnsureWebVariant(bg, video);
    EXPECT_FALSE(err.ok());
    EXPECT_NE(err.text().find("Format not on whitelist"), std::string::npos) << err.text();
    EXPECT_EQ(get(video.ID).WebVariant, std::nullopt);
  }
  Error err = withTools()->EnsureThumb(bg, audio);
  EXPECT_NE(err.text().find("Format not on whitelist"), std::string::npos) << err.text();
  EXPECT_EQ(get(audio.ID).DurationMS, std::nullopt);
  int written = 0;
  for (const auto& e : fs::recursive_directory_iterator(thumbs())) written += e.is_regular_file();
  EXPECT_EQ(written, 0);
}

TEST_F(ThumbTest, FFmpegRunsWithinBounds) {
  const std::string limits = tree.Path("limits");
  Options o = options();
  o.FFmpeg = script("ffmpeg", "ulimit -v >> " + limits + "\nexec ffmpeg \"$@\"");
  makeVideo("klip.mp4", 1);
  makeVideo("ikinci.mp4", 1);
  const index::File first = diskFile("klip.mp4", "video"), second = diskFile("ikinci.mp4", "video");
  ASSERT_FALSE(manager(o)->EnsureThumb(bg, first));
  EXPECT_EQ(platform::ReadFile(limits).value_or(""), "2097152\n");  // KiB of address space

  // A frame larger than any picture the decoders take is not collected whole.
  o.FFmpeg = script("buyuk-kare", "head -c 60000000 /dev/zero");
  Error err = manager(o)->EnsureThumb(bg, second);
  EXPECT_TRUE(Is(err, platform::ErrOutputTooLarge)) << err.text();
  EXPECT_TRUE(err.text().starts_with("ffmpeg kare alamadı: çıktı sınırı aşıldı: en fazla 50331648 bayt")) << err.text();
  EXPECT_EQ(get(second.ID).Thumb, std::nullopt);
}

TEST_F(ThumbTest, HEICIsDecodedNatively) {
  auto m = manager();  // no ffmpeg at all
  Image img = testing::pictureOf(800, 600, 3, testing::gradient(800, 600));
  void* buf = nullptr;
  size_t len = 0;
  ASSERT_EQ(vips_heifsave_buffer(img.get(), &buf, &len, nullptr), 0);
  tree.File("arsiv/telefon.heic", std::string(static_cast<char*>(buf), len));
  g_free(buf);
  const index::File f = diskFile("telefon.heic", "image");
  ASSERT_FALSE(m->EnsureThumb(bg, f)) << m->EnsureThumb(bg, f).text();
  EXPECT_EQ(get(f.ID).Width, 800);
  EXPECT_EQ(testing::jpegSize(thumbOf(f)), (std::pair{400, 300}));
}

TEST_F(ThumbTest, VideosAreGrabbedAtThreeSecondsWhenLongEnough) {
  const std::string calls = tree.Path("calls");
  Options o = options();
  o.FFmpeg = script("ffmpeg", "echo \"$@\" >> " + calls + "\nexec ffmpeg \"$@\"");
  o.FFprobe = "ffprobe";
  auto m = manager(o);
  makeVideo("uzun.mp4", 4, "320x240");
  rotateVideo("uzun.mp4", 90);
  makeVideo("kisa.mp4", 2);
  const index::File longer = diskFile("uzun.mp4", "video"), shorter = diskFile("kisa.mp4", "video");
  ASSERT_FALSE(m->EnsureThumb(bg, longer));
  ASSERT_FALSE(m->EnsureThumb(bg, shorter));
  const std::string log = platform::ReadFile(calls).value_or("");
  // The file goes to the tool open, never by its name.
  const std::string input = fmt::format("-protocol_whitelist file -format_whitelist {} -max_pixels 100000000 -i "
                                        "file:/proc/self/fd/3 -map v:0",
                                        kMediaFormats);
  EXPECT_NE(log.find("-loglevel error -ss 3 " + input), std::string::npos) << log;
  EXPECT_NE(log.find("-loglevel error " + input), std::string::npos) << log;
  EXPECT_EQ(log.find(tree.Path("arsiv")), std::string::npos) << log;
  const index::File row = get(longer.ID);
  EXPECT_EQ(row.Width, 240);  // the rotation tag turns the recorded size
  EXPECT_EQ(row.Height, 320);
  EXPECT_NEAR(static_cast<double>(row.DurationMS.value_or(0)), 4000, 100);
  EXPECT_EQ(testing::jpegSize(thumbOf(shorter)), (std::pair{320, 240}));
  // The frame comes upright, as the player shows it.
  EXPECT_EQ(testing::jpegSize(thumbOf(longer)), (std::pair{240, 320}));
}

TEST_F(ThumbTest, AFailedLateGrabFallsBackToTheFirstFrame) {
  // ffprobe claims 10 s for a 1 s clip: the grab at 3 s finds no frame.
  Options o = options();
  o.FFmpeg = "ffmpeg";
  o.FFprobe = script("ffprobe", R"(echo '{"format":{"duration":"10.0"},"streams":[{"codec_type":"video","width":320,"height":240}]}')");
  auto m = manager(o);
  makeVideo("bir.mp4", 1);
  const index::File f = diskFile("bir.mp4", "video");
  ASSERT_FALSE(m->EnsureThumb(bg, f));
  EXPECT_NE(sink->all().find(fmt::format("msg=\"kare alınamadı, ilk kareye dönülüyor\" dosya={} hata=\"ffmpeg boş kare "
                                         "üretti (dosya bozuk ya da görüntü akışı yok)\"",
                                         f.ID)),
            std::string::npos)
      << sink->all();
  EXPECT_EQ(testing::jpegSize(thumbOf(f)), (std::pair{320, 240}));
  EXPECT_EQ(get(f.ID).DurationMS, 10000);
}

TEST_F(ThumbTest, VideoWithoutFFprobeAndAudioFiles) {
  Options o = options();
  o.FFmpeg = "ffmpeg";
  auto m = manager(o);
  makeVideo("klip.mp4", 4);
  const index::File v = diskFile("klip.mp4", "video");
  ASSERT_FALSE(m->EnsureThumb(bg, v));
  EXPECT_NE(sink->all().find(fmt::format("msg=\"ffprobe yok: video süresi/çözünürlüğü yazılamadı\" dosya={}", v.ID)),
            std::string::npos);
  EXPECT_EQ(get(v.ID).DurationMS, std::nullopt);
  EXPECT_FALSE(thumbOf(v).empty());

  auto tools = withTools();
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=2.5", "-c:a", "libmp3lame", tree.Path("arsiv/şarkı.mp3")});
  const index::File a = diskFile("şarkı.mp3", "audio");
  ASSERT_FALSE(tools->EnsureThumb(bg, a));
  const index::File row = get(a.ID);
  EXPECT_NEAR(static_cast<double>(row.DurationMS.value_or(0)), 2500, 100);
  EXPECT_EQ(row.Width, std::nullopt);
  EXPECT_EQ(row.Thumb, std::nullopt);

  // Without ffmpeg a video is refused; a missing file and other kinds too.
  Error err = manager()->EnsureThumb(bg, v);
  EXPECT_TRUE(Is(err, ErrToolMissing));
  index::File gone = v;
  gone.Missing = true;
  EXPECT_EQ(tools->EnsureThumb(bg, gone).text(), "dosya arşivde bulunamıyor (kayıp işaretli)");
  index::File doc = v;
  doc.Kind = "other";
  EXPECT_EQ(tools->EnsureThumb(bg, doc).text(), "bu dosya türü için desteklenmiyor: \"other\" türü için önizleme üretilmez");
}

}  // namespace
}  // namespace zelvora::media
