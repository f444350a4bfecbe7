/*
 * Checks how media metadata is read, from the smallest step up: a duration text becomes
 * milliseconds, a rotation decides whether width and height trade places, a whole JSON answer
 * becomes a Meta, and at last probe() runs a tool on an open file. The first three are table tests
 * that need no files. The last goes through the manager's peer and a temporary archive, where
 * scripts can take the tool's place. Its error texts show which stage failed: finding the tool,
 * running it or reading its answer.
 */
#include <gtest/gtest.h>

#include "media/manager.h"
#include "manager_peer.h"
#include "media_fixture.h"
#include "platform/file.h"

namespace zelvora::media {
namespace {

using testing::bg;

// Rounds to the nearest millisecond: "12.3456" is 12345.6 ms and gives 12346, "0.0005" is half a
// millisecond and gives 1. Text that is no finite, non-negative number in range gives 0 rather
// than an error, so 0 also stands for an unknown duration.
TEST(ParseSecondsMS, Cases) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"", 0},        {"N/A", 0},     {"abc", 0},   {"12.3456", 12346}, {"0.0005", 1}, {"0.0004", 0},
      {"5.5", 5500},  {"+2", 2000},   {"-3", 0},    {"0", 0},           {"inf", 0},    {"nan", 0},
      {"1e3", 1000000}, {" 5", 0},    {"1e300", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSecondsMS(c.text), c.want) << c.text;
}

// Axes swap when the angle is nearer to a quarter turn than to upright or upside down. The ties 45
// and 135 do not swap, 46 does.
TEST(RotationSwapsAxes, Cases) {
  EXPECT_TRUE(rotationSwapsAxes("90", {}));
  EXPECT_TRUE(rotationSwapsAxes("", {-90}));
  EXPECT_TRUE(rotationSwapsAxes("270", {}));
  EXPECT_FALSE(rotationSwapsAxes("180", {}));
  EXPECT_FALSE(rotationSwapsAxes("-180", {}));
  EXPECT_FALSE(rotationSwapsAxes("45", {}));
  EXPECT_FALSE(rotationSwapsAxes("135", {}));
  EXPECT_TRUE(rotationSwapsAxes("46", {}));
  EXPECT_FALSE(rotationSwapsAxes("yan", {}));
  // The last non-zero side-data rotation wins over the tag.
  EXPECT_FALSE(rotationSwapsAxes("90", {180}));
  EXPECT_TRUE(rotationSwapsAxes("0", {180, 0, 90, 0}));
}

// Each want is width, height and milliseconds, the first two after rotation. The format's duration
// goes before the stream's, so 181.02 beats 181.0, and the stream's 5.5 counts when the format
// says N/A.
TEST(ParseProbeOutput, Cases) {
  struct Case {
    const char* json;
    Meta want;
  } cases[] = {
      {R"({"format":{"duration":"12.5"},"streams":[{"codec_type":"video","width":1920,"height":1080,"tags":{"rotate":"90"}}]})",
       {1080, 1920, 12500}},
      {R"({"streams":[{"codec_type":"video","width":1920,"height":1080,"side_data_list":[{"side_data_type":"Display Matrix","rotation":-90}]}]})",
       {1080, 1920, 0}},
      {R"({"streams":[{"codec_type":"video","width":1920,"height":1080,"tags":{"rotate":"180"}}]})", {1920, 1080, 0}},
      {R"({"streams":[{"codec_type":"video","width":1920,"height":1080,"tags":{"rotate":"45"}}]})", {1920, 1080, 0}},
      {R"({"format":{"duration":"N/A"},"streams":[{"codec_type":"video","width":640,"height":480,"duration":"5.5"}]})",
       {640, 480, 5500}},
      // Audio only: the duration alone.
      {R"({"format":{"duration":"181.02"},"streams":[{"codec_type":"audio","duration":"181.0","sample_rate":"44100"}]})",
       {0, 0, 181020}},
      // The first video stream with a width wins; cover art of width 0 does not count.
      {R"({"streams":[{"codec_type":"audio"},{"codec_type":"video","width":0,"height":0},)"
       R"({"codec_type":"video","width":320,"height":240,"duration":"1.0"},{"codec_type":"video","width":99,"height":99}]})",
       {320, 240, 1000}},
      {R"({"format":{},"streams":[]})", {0, 0, 0}},
      {R"({"format":{"duration":null},"streams":null})", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto m = parseProbeOutput(c.json);
    ASSERT_TRUE(m.has_value()) << c.json << ": " << m.error().text();
    EXPECT_EQ(*m, c.want) << c.json;
  }
  // A null or absent field passes above, but a value of the wrong JSON type fails the whole answer
  // instead of being converted.
  for (const char* bad : {"", "{", R"({"format":{"duration":12.5}})", R"({"streams":[{"width":"1920"}]})",
                          R"({"streams":[{"width":19.5}]})", R"({"streams":{}})",
                          R"({"streams":[{"tags":{"rotate":90}}]})", R"({"streams":[{"side_data_list":[{"rotation":"90"}]}]})",
                          "[1,2]"}) {
    auto m = parseProbeOutput(bad);
    ASSERT_FALSE(m.has_value()) << bad;
    EXPECT_TRUE(m.error().text().starts_with("ffprobe çıktısı çözülemedi: ")) << m.error().text();
  }
}

class ProbeTest : public testing::MediaTest {};

TEST_F(ProbeTest, RunsFFprobeAndCondensesItsFailures) {
  auto tools = withTools();
  // ASSERT macros cannot be used in a lambda that returns a value, so a failed open is recorded
  // and an empty File returned.
  auto open = [&](const std::string& rel) {
    auto f = platform::OpenRead(tree.Path("arsiv/" + rel));
    EXPECT_TRUE(f.has_value());
    return f ? std::move(*f) : platform::File();
  };
  makeVideo("klip.mp4", 2, "320x240");
  auto meta = peer(tools).probe(bg, open("klip.mp4"));
  ASSERT_TRUE(meta.has_value()) << meta.error().text();
  EXPECT_EQ(meta->Width, 320);
  EXPECT_EQ(meta->Height, 240);
  EXPECT_NEAR(static_cast<double>(meta->DurationMS), 2000, 100);

  tree.File("arsiv/bozuk.mp4", "bu bir video değil");
  auto bad = peer(tools).probe(bg, open("bozuk.mp4"));
  ASSERT_FALSE(bad.has_value());
  // The tool's last lines, condensed into one; the file is named by its descriptor.
  const std::string text = bad.error().text();
  EXPECT_EQ(text, "ffprobe başarısız: exit status 1: file:/proc/self/fd/3: Invalid data found when processing input");

  Options o = options();
  // This script exits with status 0, so the error must come from the parser and not from the exit
  // status.
  o.FFprobe = script("ffprobe", "echo 'değil json'");
  auto garbage = peer(manager(o)).probe(bg, open("klip.mp4"));
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().text().starts_with("ffprobe çıktısı çözülemedi: ")) << garbage.error().text();

  auto none = peer(manager()).probe(bg, open("klip.mp4"));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(Is(none.error(), ErrToolMissing));
  EXPECT_EQ(none.error().text(), "ffmpeg/ffprobe bulunamadı: yapılandırmada yol verilmedi");
}

}  // namespace
}  // namespace zelvora::media
