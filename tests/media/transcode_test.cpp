// Web variants: the encoder's arguments, its failures, and a real encoding.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "media/manager.h"
#include "manager_peer.h"
#include "media/tool_command.h"
#include "media_fixture.h"
#include "platform/command.h"
#include "platform/fs.h"

namespace zelvora::media {
namespace {

using namespace std::chrono_literals;
using testing::bg;
namespace fs = std::filesystem;

// Scripts in place of ffmpeg stage failures that a real encoder would not give on demand, and the
// preview folder is then listed to see what was left there.
class TranscodeTest : public testing::MediaTest {
 protected:
  // A manager whose ffmpeg is the script body.
  std::shared_ptr<Manager> withEncoder(std::string_view body) {
    Options o = options();
    o.FFmpeg = script("ffmpeg", body);
    return manager(o);
  }
  // Paths relative to the preview folder, without directories, so an emptied subfolder does not
  // count as a leftover. The iteration order is unspecified; a test that expects several files
  // would have to sort them.
  std::vector<std::string> previewFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(thumbs())) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), thumbs()).string());
    }
    return out;
  }
};

TEST_F(TranscodeTest, ArgumentsByteForByte) {
  Options bounded = options();
  // A fixed thread count keeps the expected list independent of the machine's cores.
  bounded.Transcode.Threads = 3;
  auto m = manager(bounded);
  // ffmpeg applies options to the next file named, so these limits must stand before -i to bind
  // the input.
  const std::vector<std::string> input = {"-protocol_whitelist", "file", "-format_whitelist", std::string(kMediaFormats),
                                          "-max_pixels", "100000000", "-i", "file:/proc/self/fd/3"};
  std::vector<std::string> want = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  want.insert(want.end(), input.begin(), input.end());
  // The -2 keeps the aspect ratio with an even width, and min() keeps a lower video from being
  // enlarged. The backslash stops the filter parser from taking the comma as a separator between
  // filters. The size cap is 16 GiB.
  want.insert(want.end(), {"-c:v", "libx264", "-crf", "23", "-preset", "medium", "-vf", "scale=-2:min(1080\\,ih)",
                           "-c:a", "aac", "-b:a", "128k", "-threads", "3", "-movflags", "+faststart", "-fs",
                           "17179869184", "-f", "mp4",
                           "file:/önizleme/ab/.tmp-1"});
  // An unknown duration: only the fixed size cap.
  EXPECT_EQ(peer(m).transcodeArgs("/önizleme/ab/.tmp-1", 0), want);
  // A minute: 71 s at most (5 s and a tenth more), and what 71 s of 1080
  // lines at 60 frames a second and one bit a pixel, and the sound, fill.
  auto args = peer(m).transcodeArgs("b", 60000);
  // The two extra arguments are -t and its value, which a known duration adds.
  ASSERT_EQ(args.size(), want.size() + 2);
  EXPECT_EQ(std::vector<std::string>(args.end() - 7, args.end()),
            (std::vector<std::string>{"-t", "71.000", "-fs", "1122105216", "-f", "mp4", "file:b"}));
  // That is 124,544,000 bits a second, for 71 s 1,105,328,000 bytes, plus 16 MiB for the rest. The
  // int64_t operand is needed because the product in bits exceeds 32 bits.
  EXPECT_EQ(peer(m).outputLimit(60000), int64_t{71} * (1080 * 1080 * 16 / 9 * 60 + 128000) / 8 + (16 << 20));
  Options o = options();
  o.Transcode = {2, 30, 720, "96k"};
  args = peer(manager(o)).transcodeArgs("b", 1234);
  EXPECT_EQ(args[16], "30");
  EXPECT_EQ(args[20], "scale=-2:min(720\\,ih)");
  EXPECT_EQ(args[24], "96k");
  // 1.234 s, plus 5 s, plus a tenth (0.1234 s), cut to milliseconds.
  EXPECT_EQ(args[30], "6.357");
  // Without a thread count: the cores but one, shared by the two workers.
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  // With 8 cores each worker gets 7 / 2 = 3 threads. The lower bound of 1 covers a single core and
  // a hardware_concurrency() of 0, which means unknown.
  EXPECT_EQ(args[26], std::to_string(std::max(1, (cores - 1) / 2)));

  // Half an hour and ten times the duration, up to 6 h.
  EXPECT_EQ(ManagerPeer::transcodeLimit(0), Duration(6h));
  // 30 minutes plus ten times one minute.
  EXPECT_EQ(ManagerPeer::transcodeLimit(60000), Duration(40min));
  EXPECT_EQ(ManagerPeer::transcodeLimit(int64_t{3600} * 1000), Duration(6h));
  // Ten times this value does not fit in int64_t, and the answer must still be the cap.
  EXPECT_EQ(ManagerPeer::transcodeLimit(INT64_MAX), Duration(6h));
}

TEST_F(TranscodeTest, AnExistingVariantIsRecordedWithoutEncoding) {
  // The script creates this file as its first act, so its absence at the end proves that the
  // encoder was not started.
  const std::string ran = tree.Path("ran");
  auto m = withEncoder("touch " + ran + "; exit 1");
  const index::File v = addArchiveFile("klip.mp4", "video", "mp4");
  tree.File("onizleme/" + webVariantRel(contentKey(v)), "hazır");
  ASSERT_FALSE(m->EnsureWebVariant(bg, v));
  EXPECT_EQ(get(v.ID).WebVariant, webVariantRel(contentKey(v)));
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(TranscodeTest, FailuresLeaveNoFileBehind) {
  // The content is no real video; that is enough here, as the scripts do not read it.
  const index::File v = addArchiveFile("klip.mp4", "video", "mp4");
  // Exits well and writes nothing.
  Error err = withEncoder("exit 0")->EnsureWebVariant(bg, v);
  // Exit status 0 alone does not count as success: the output must also hold something.
  EXPECT_EQ(err.text(), "çıktı boş üretildi");
  EXPECT_TRUE(previewFiles().empty());

  // Fails, with a long error output of which the last five lines are kept.
  err = withEncoder("for i in 1 2 3 4 5 6 7; do echo \"satır $i\" >&2; echo >&2; done; exit 2")->EnsureWebVariant(bg, v);
  EXPECT_EQ(err.text(), "ffmpeg sıkıştırma başarısız: exit status 2: satır 3 | satır 4 | satır 5 | satır 6 | satır 7");
  EXPECT_TRUE(previewFiles().empty());

  // Cut off while it runs: the child is killed and the temporary goes.
  auto slow = withEncoder("echo başladı > \"$(dirname \"$0\")/../started\"; sleep 60");
  auto [ctx, cancel] = Context::WithCancel(bg);
  // Cancels once the script has left its mark, so that a running child is hit and not one yet to
  // start. After about 5 s it cancels anyway, which keeps the test from hanging.
  std::thread stopper([&] {
    for (int i = 0; i < 500 && !fs::exists(tree.Path("started")); ++i) std::this_thread::sleep_for(10ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  err = slow->EnsureWebVariant(ctx, v);
  stopper.join();
  // Far below the script's 60 s sleep, so the call cannot simply have waited for the child to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(err.text(), "sıkıştırma yarıda kesildi: context canceled");
  EXPECT_TRUE(Is(err, ErrCanceled));
  EXPECT_TRUE(previewFiles().empty());
  EXPECT_EQ(get(v.ID).WebVariant, std::nullopt);
}

TEST_F(TranscodeTest, RefusesWhatItDoesNotEncode) {
  const index::File img = addFile("a.jpg", "image");
  const index::File v = addFile("v.mp4", "video", 1, 1, true);
  auto m = withTools();
  Error err = m->EnsureWebVariant(bg, img);
  EXPECT_TRUE(Is(err, ErrUnsupported));
  EXPECT_EQ(err.text(), "bu dosya türü için desteklenmiyor: sıkıştırma yalnızca video için yapılır (\"image\")");
  EXPECT_EQ(m->EnsureWebVariant(bg, v).text(), "dosya arşivde bulunamıyor (kayıp işaretli)");
  // The same file is still marked missing, but the error names the tool: the check for ffmpeg
  // comes before the one for the file.
  err = manager()->EnsureWebVariant(bg, v);
  EXPECT_TRUE(Is(err, ErrToolMissing));
  EXPECT_EQ(err.text(), "ffmpeg/ffprobe bulunamadı: sıkıştırma için ffmpeg gerekli (yapılandırmada yol verilmedi)");
}

TEST_F(TranscodeTest, TheOutputStopsAtTheProbedDurationAndSize) {
  // ffprobe reports 1 s for a 10 s video: the variant ends after 1 s and its
  // margin of 5.1 s.
  Options o = options();
  o.FFmpeg = "ffmpeg";
  o.FFprobe = script("ffprobe", R"(echo '{"format":{"duration":"1.0"},"streams":[]}')");
  // The height also sets the size cap, and the second half of this test needs a low one.
  o.Transcode.MaxHeight = 144;
  auto m = manager(o);
  makeVideo("uzun.mp4", 10, "160x120");
  const index::File v = addFile("uzun.mp4", "video", static_cast<int64_t>(fs::file_size(tree.Path("arsiv/uzun.mp4"))));
  ASSERT_FALSE(m->EnsureWebVariant(bg, v));
  platform::Command probe;
  // The real ffprobe measures the result, since the script in o.FFprobe would report 1 s for it
  // too.
  probe.path = Manager::resolveTool("ffprobe").first;
  probe.args = {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                tree.Path("onizleme/" + webVariantRel(contentKey(v)))};
  probe.collect_stdout = true;
  auto out = platform::RunCommand(bg, probe);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_NEAR(std::stod(*out), 6.1, 0.25);

  // An encoder whose output reaches the size cap has not finished: nothing is kept.
  o.FFmpeg = script("ffmpeg", "for a; do last=$a; done; head -c 20000000 /dev/zero > \"${last#file:}\"");
  // One millisecond allows about 5 s of 144 lines, which with the fixed 16 MiB makes a cap of some
  // 18.2 million bytes. The script's 20,000,000 bytes go past it; at 1080 lines they would not.
  o.FFprobe = script("ffprobe", R"(echo '{"format":{"duration":"0.001"},"streams":[]}')");
  const index::File w = addArchiveFile("kisa.mp4", "video", "mp4");
  auto capped = manager(o);
  Error err = capped->EnsureWebVariant(bg, w);
  EXPECT_EQ(err.text(), fmt::format("sıkıştırma durduruldu: çıktı {} bayt sınırına ulaştı", peer(capped).outputLimit(1)));
  EXPECT_EQ(get(w.ID).WebVariant, std::nullopt);
  // The first video's variant stays, and the capped run leaves neither a variant nor a temporary.
  EXPECT_EQ(previewFiles(), std::vector<std::string>{webVariantRel(contentKey(v))});
}

TEST_F(TranscodeTest, ARealVariantPlaysFromTheStart) {
  Options o = options();
  o.FFmpeg = "ffmpeg";
  o.FFprobe = "ffprobe";
  o.Transcode.MaxHeight = 144;
  auto m = manager(o);
  makeVideo("tatil.mov", 2, "320x240");
  const index::File v = addFile("tatil.mov", "video", static_cast<int64_t>(fs::file_size(tree.Path("arsiv/tatil.mov"))));
  ASSERT_FALSE(m->EnsureWebVariant(bg, v));
  const std::string rel = webVariantRel(contentKey(v));
  EXPECT_EQ(get(v.ID).WebVariant, rel);
  // The finished variant is the sole file, so no temporary remains beside it.
  EXPECT_EQ(previewFiles(), std::vector<std::string>{rel});

  platform::Command probe;
  probe.path = peer(m).ffprobePath();
  probe.args = {"-v", "error", "-show_streams", "-print_format", "json", tree.Path("onizleme/" + rel)};
  probe.collect_stdout = true;
  auto out = platform::RunCommand(bg, probe);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  auto info = nlohmann::json::parse(*out);
  // Stops here unless both streams exist, as they are read by index below, picture first and sound
  // second.
  ASSERT_EQ(info["streams"].size(), 2u);
  EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(info["streams"][0]["height"], 144);
  // 320x240 scaled to 144 lines: 320 * 144 / 240 = 192.
  EXPECT_EQ(info["streams"][0]["width"], 192);
  EXPECT_EQ(info["streams"][1]["codec_name"], "aac");
  // The index (moov) comes before the media data (mdat).
  const std::string mp4 = platform::ReadFile(tree.Path("onizleme/" + rel)).value_or("");
  ASSERT_NE(mp4.find("moov"), std::string::npos);
  // With the index in front a player can start before the whole file has arrived; this is what
  // +faststart is passed for.
  EXPECT_LT(mp4.find("moov"), mp4.find("mdat"));
}

}  // namespace
}  // namespace zelvora::media
