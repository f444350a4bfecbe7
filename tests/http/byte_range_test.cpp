#include "http/byte_range.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zelvora::http {
namespace {

constexpr auto kWhole = RangeRequest::kWhole;
constexpr auto k416 = RangeRequest::kUnsatisfiable;
constexpr auto k206 = RangeRequest::kPartial;

// Against a 1000-byte representation. Where an answer differs from nginx's
// for the same header, the comment says how and why.
TEST(ParseRange, Table) {
  struct Case {
    std::string header;
    RangeRequest::Outcome outcome;
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"bytes=0-99", k206, {{0, 100}}},
      {"bytes=-100", k206, {{900, 100}}},
      {"bytes=900-", k206, {{900, 100}}},
      {"bytes=0-", k206, {{0, 1000}}},
      {"bytes=999-999", k206, {{999, 1}}},
      {"bytes=0-99999", k206, {{0, 1000}}},
      {"bytes=-2000", k206, {{0, 1000}}},
      {"bytes=00-09", k206, {{0, 10}}},
      {"BYTES=0-9", k206, {{0, 10}}},
      {"bytes= 0-9", k206, {{0, 10}}},
      {"bytes=0-9 ,20-29", k206, {{0, 10}, {20, 10}}},
      {"bytes=0-9\t", k206, {{0, 10}}},  // nginx: 416; trailing white space is no part of the value
      {"bytes=0 - 9, - 5", k206, {{0, 10}, {995, 5}}},
      // Several ranges stay in request order; unsatisfiable ones drop out.
      {"bytes=0-0,5-9", k206, {{0, 1}, {5, 5}}},
      {"bytes=5-9,0-0", k206, {{5, 5}, {0, 1}}},
      {"bytes=0-9,1000-", k206, {{0, 10}}},
      {"bytes=1000-,0-9", k206, {{0, 10}}},
      {"bytes=0-9,2000-3000", k206, {{0, 10}}},
      // Overlapping and adjacent ranges merge, in the place of their first
      // member (nginx sends overlaps as separate parts).
      {"bytes=0-50,40-60", k206, {{0, 61}}},
      {"bytes=0-9,20-29,5-25", k206, {{0, 30}}},
      {"bytes=500-599,0-9,10-19", k206, {{500, 100}, {0, 20}}},
      {"bytes=100-199,-100,150-950", k206, {{100, 900}}},
      {"bytes=0-999,0-999", k206, {{0, 1000}}},  // nginx: 200, as the parts add up to more than the file
      // Numbers beyond 64 bits lie past the end (nginx: 416 for the last-pos).
      {"bytes=0-99999999999999999999", k206, {{0, 1000}}},
      {"bytes=-99999999999999999999", k206, {{0, 1000}}},
      // Empty list elements are skipped (nginx: 416).
      {"bytes=,0-9", k206, {{0, 10}}},
      {"bytes=0-9,", k206, {{0, 10}}},
      {"bytes=0-9,,20-29", k206, {{0, 10}, {20, 10}}},
      // Nothing satisfiable, or not a valid specifier: 416.
      {"bytes=1000-", k416, {}},
      {"bytes=2000-3000", k416, {}},
      {"bytes=-0", k416, {}},
      {"bytes=99999999999999999999-", k416, {}},
      {"bytes=5-2", k416, {}},
      {"bytes=abc", k416, {}},
      {"bytes=", k416, {}},
      {"bytes=,", k416, {}},
      {"bytes=-", k416, {}},
      {"bytes=--5", k416, {}},
      {"bytes=-1-2", k416, {}},
      {"bytes=1 2-3", k416, {}},
      {"bytes=+1-2", k416, {}},
      {"bytes=0x10-20", k416, {}},
      {"bytes=0-9;x", k416, {}},
      {"bytes=0-9,abc", k416, {}},
      {"bytes=1.5-2", k416, {}},
      // Not a byte range request: the whole representation.
      {"items=0-9", kWhole, {}},
      {"bytes =0-9", kWhole, {}},
      {"bytes", kWhole, {}},
      {"", kWhole, {}},
  };
  for (const auto& c : cases) {
    RangeRequest got = ParseRange(c.header, 1000);
    EXPECT_EQ(got.outcome, c.outcome) << c.header;
    EXPECT_EQ(got.ranges, c.ranges) << c.header;
  }
}

TEST(ParseRange, EmptyRepresentationIsSentWhole) {
  for (const char* h : {"bytes=0-", "bytes=-5", "bytes=0-0", "bytes=abc"}) {
    EXPECT_EQ(ParseRange(h, 0).outcome, kWhole) << h;
  }
}

std::string ManyRanges(size_t n, size_t step) {
  std::string h = "bytes=";
  for (size_t i = 0; i < n; ++i) h += fmt::format("{}{}-{}", i ? "," : "", i * step, i * step);
  return h;
}

TEST(ParseRange, TheNumberOfRangesIsCapped) {
  RangeRequest at_cap = ParseRange(ManyRanges(kMaxRanges, 2), 1'000'000);
  ASSERT_EQ(at_cap.outcome, k206);
  EXPECT_EQ(at_cap.ranges.size(), kMaxRanges);
  // One more, or a thousand, and the header is ignored.
  EXPECT_EQ(ParseRange(ManyRanges(kMaxRanges + 1, 2), 1'000'000).outcome, kWhole);
  EXPECT_EQ(ParseRange(ManyRanges(1000, 2), 1'000'000).outcome, kWhole);
  // The parse stops at whichever comes first: the cap or a malformed range.
  EXPECT_EQ(ParseRange(ManyRanges(1000, 2) + ",x", 1'000'000).outcome, kWhole);
  EXPECT_EQ(ParseRange("bytes=x," + ManyRanges(1000, 2).substr(6), 1'000'000).outcome, k416);
}

TEST(ParseRange, HostileHeadersStayBounded) {
  // The same range named 91 times is one part.
  std::string same = "bytes=0-999";
  for (int i = 0; i < 90; ++i) same += ",0-999";
  RangeRequest got = ParseRange(same, 1000);
  ASSERT_EQ(got.outcome, k206);
  EXPECT_EQ(got.ranges, (std::vector<ByteRange>{{0, 1000}}));
  // Adjacent one-byte ranges in falling order collapse into one.
  std::string falling = "bytes=";
  for (int i = 99; i >= 0; --i) falling += fmt::format("{}{}-{}", i == 99 ? "" : ",", i, i);
  got = ParseRange(falling, 1000);
  EXPECT_EQ(got.ranges, (std::vector<ByteRange>{{0, 100}}));
  // A header of a million commas is read in one pass and holds no range.
  EXPECT_EQ(ParseRange("bytes=" + std::string(1'000'000, ','), 1000).outcome, k416);
}

}  // namespace
}  // namespace zelvora::http
