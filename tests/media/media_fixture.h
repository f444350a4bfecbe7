// Test helpers for the media package: a temporary archive root, preview folder
// and migrated catalog, rows added straight into files, a manager built on
// them with its log captured, small pictures made in memory, and stand-in
// tools written as scripts.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "index/db_fixture.h"
#include "index/search.h"
#include "media/image.h"
#include "media/exif_segment.h"
#include "media/manager.h"
#include "platform/command.h"
#include "testing/log_capture.h"
#include "testing/temp_tree.h"

namespace zelvora::media::testing {

using zelvora::testing::TempTree;

using zelvora::testing::CaptureSink;

inline const Context bg = Context::Background();

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.Dir("arsiv");
    db = index::testing::OpenMigrated(tree.Path("katalog.db"));
    ASSERT_TRUE(db);
  }

  std::string archive() const { return tree.Path("arsiv"); }
  std::string thumbs() const { return tree.Path("onizleme"); }

  // Options with the tools absent unless a test names them.
  Options options() {
    Options o;
    o.DB = db;
    o.Roots = {index::Root{"ana", "Ana", archive()}};
    o.ThumbsDir = thumbs();
    o.Logger = Logger(sink, LogLevel::Debug);
    return o;
  }

  std::shared_ptr<Manager> manager(Options o) {
    auto m = Manager::New(std::move(o));
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text());
    return m ? *m : nullptr;
  }
  std::shared_ptr<Manager> manager() { return manager(options()); }
  // A manager with the system's ffmpeg and ffprobe.
  std::shared_ptr<Manager> withTools() {
    Options o = options();
    o.FFmpeg = "ffmpeg";
    o.FFprobe = "ffprobe";
    return manager(std::move(o));
  }

  // Adds a row for rel under the root "ana" and returns it as the catalog reads it.
  index::File addFile(std::string_view rel, std::string_view kind, int64_t size = 100, int64_t mtime = 1700000000,
                      bool missing = false) {
    const std::string name(rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1));
    index::testing::ExecSQL(
        *db, fmt::format("INSERT INTO files (root_id, rel_path, name, ext, kind, size, mtime, indexed_at, missing) "
                         "VALUES ('ana', '{}', '{}', '', '{}', {}, {}, 1, {})",
                         rel, name, kind, size, mtime, missing ? 1 : 0));
    auto id = std::stoll(index::testing::QueryText(*db, "SELECT max(id) FROM files"));
    return get(id);
  }
  // Writes content under the archive and adds its row.
  index::File addArchiveFile(std::string_view rel, std::string_view kind, std::string_view content) {
    tree.File("arsiv/" + std::string(rel), content);
    return addFile(rel, kind, static_cast<int64_t>(content.size()));
  }
  index::File get(int64_t id) {
    auto f = db->Get(bg, id);
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().text());
    return f ? *f : index::File{};
  }
  std::string query(const std::string& sql) { return index::testing::QueryText(*db, sql); }
  void exec(const std::string& sql) { index::testing::ExecSQL(*db, sql); }

  // A stand-in tool: a shell script in the test folder.
  std::string script(std::string_view name, std::string_view body) {
    const std::string rel = "bin/" + std::string(name);
    tree.File(rel, "#!/bin/sh\n" + std::string(body) + "\n");
    chmod(tree.Path(rel).c_str(), 0755);
    return tree.Path(rel);
  }

  // Runs the system's ffmpeg (quietly) with args; fails the test when it fails.
  void ffmpeg(std::vector<std::string> args) {
    platform::Command c;
    c.path = Manager::resolveTool("ffmpeg").first;
    ASSERT_FALSE(c.path.empty()) << "ffmpeg is needed";
    c.args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    c.args.insert(c.args.end(), args.begin(), args.end());
    std::string err;
    c.stderr_sink = [&](std::string_view chunk) { err += chunk; };
    auto r = platform::RunCommand(Context::Background(), c);
    ASSERT_TRUE(r.has_value()) << r.error().text() << "\n" << err;
  }
  // A test video with sound of the given length in the archive (H.264/AAC MP4).
  void makeVideo(const std::string& rel, double seconds, std::string size = "320x240",
                 std::vector<std::string> extra = {}) {
    tree.Dir("arsiv/" + rel.substr(0, rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/')));
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=10",
                                     "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050",
                                     "-t", fmt::format("{}", seconds), "-c:v", "libx264", "-preset", "ultrafast",
                                     "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(tree.Path("arsiv/" + rel));
    ffmpeg(args);
  }
  // Gives the archive's video a rotation in its display matrix (as phones
  // record upright videos), by a copy of its streams.
  void rotateVideo(const std::string& rel, int degrees) {
    const std::string tmp = tree.Path("döndürülen.mp4");
    ffmpeg({"-i", tree.Path("arsiv/" + rel), "-c", "copy", "-metadata:s:v:0", fmt::format("rotate={}", degrees), tmp});
    std::filesystem::rename(tmp, tree.Path("arsiv/" + rel));
  }

  TempTree tree;
  std::shared_ptr<index::DB> db;
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

// An RGB picture whose pixels vary, w × h, as 3-band bytes.
inline std::string gradient(int w, int h) {
  std::string px(static_cast<size_t>(w) * h * 3, '\0');
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      auto* p = &px[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = static_cast<char>(x * 255 / std::max(1, w - 1));
      p[1] = static_cast<char>(y * 255 / std::max(1, h - 1));
      p[2] = static_cast<char>(128);
    }
  }
  return px;
}

inline Image pictureOf(int w, int h, int bands, std::string_view px) {
  EXPECT_FALSE(InitImaging());
  auto img = Image::FromPixels(w, h, bands, px);
  EXPECT_TRUE(img.has_value()) << (img ? "" : img.error().text());
  return img ? std::move(*img) : Image();
}

// A baseline JPEG of a w × h gradient.
inline std::string jpegOf(int w, int h) {
  auto jpg = encodeJPEG(pictureOf(w, h, 3, gradient(w, h)), 90);
  EXPECT_TRUE(jpg.has_value());
  return jpg ? *jpg : "";
}

// The size of a JPEG as libvips reads its header.
inline std::pair<int, int> jpegSize(std::string_view data) {
  auto m = imageConfig(data);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text());
  return m ? std::pair{m->Width, m->Height} : std::pair{0, 0};
}

inline uint32_t crc32(std::string_view data) {
  uint32_t c = 0xFFFFFFFF;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}
inline std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string pngChunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  return be32(static_cast<uint32_t>(data.size())) + body + be32(crc32(body));
}
// A PNG that declares w × h RGBA pixels of the depth and holds none.
inline std::string pngHeaderOnly(uint32_t w, uint32_t h, char depth = 8, bool interlaced = false) {
  const std::string ihdr = be32(w) + be32(h) + depth + std::string("\x06\0\0", 3) + (interlaced ? '\x01' : '\0');
  return std::string("\x89PNG\r\n\x1A\n") + pngChunk("IHDR", ihdr) + pngChunk("IDAT", "");
}

}  // namespace zelvora::media::testing
