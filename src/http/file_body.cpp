/*
 * Feeds response bodies from a shared open file by reads at explicit offsets, each at most as
 * large as the caller's buffer. One source covers a single range, the other alternates stored text
 * with ranges; both keep their progress between Read calls and report the end as zero bytes. The
 * lengths announced beside them clamp negative values the same way the sources do.
 */
#include "http/file_body.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace zelvora::http {
namespace {

class FileRange final : public BodySource {
 public:
  FileRange(std::shared_ptr<const platform::File> file, int64_t offset, int64_t length)
      : file_(std::move(file)), pos_(offset), left_(std::max<int64_t>(length, 0)) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0 || buf.empty()) return size_t{0};
    // The minimum is taken in 64 bits before narrowing, so a range beyond 4 GiB is not truncated
    // where size_t is smaller.
    size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    auto n = file_->ReadAt(buf.data(), want, pos_);
    if (!n) return n;
    // Progress follows the bytes really read, which may be fewer than asked. Offset 100 and length
    // 10 with a buffer of 4 give full reads of 4, 4 and 2. A failed read has returned above and
    // moves nothing.
    pos_ += static_cast<int64_t>(*n);
    left_ -= static_cast<int64_t>(*n);
    if (*n == 0) left_ = 0;  // the file ended before the range did
    return n;
  }

 private:
  std::shared_ptr<const platform::File> file_;
  int64_t pos_;
  int64_t left_;
};

class FilePieces final : public BodySource {
 public:
  FilePieces(std::shared_ptr<const platform::File> file, std::vector<FilePiece> pieces)
      : file_(std::move(file)), pieces_(std::move(pieces)) {}

  Result<size_t> Read(std::span<char> buf) override {
    // Each call returns bytes from one text or one range. The loop only steps over finished or
    // empty pieces, so a nonempty buffer gets zero bytes only after the last piece.
    while (at_ < pieces_.size() && !buf.empty()) {
      const FilePiece& p = pieces_[at_];
      if (text_done_ < p.text.size()) {
        size_t n = std::min(buf.size(), p.text.size() - text_done_);
        std::memcpy(buf.data(), p.text.data() + text_done_, n);
        text_done_ += n;
        return n;
      }
      // A negative length fails this test and is skipped, which agrees with its count of zero in
      // FilePiecesLength.
      if (file_done_ < p.length) {
        size_t want = static_cast<size_t>(std::min<int64_t>(p.length - file_done_, static_cast<int64_t>(buf.size())));
        auto n = file_->ReadAt(buf.data(), want, p.offset + file_done_);
        if (!n) return n;
        if (*n == 0) {
          return Fail(Error::New(fmt::format("read {}: file ended at {} before its range did", file_->name(),
                                             p.offset + file_done_)));
        }
        file_done_ += static_cast<int64_t>(*n);
        return n;
      }
      ++at_;
      text_done_ = 0;
      file_done_ = 0;
    }
    return size_t{0};
  }

 private:
  std::shared_ptr<const platform::File> file_;
  std::vector<FilePiece> pieces_;
  size_t at_ = 0;
  size_t text_done_ = 0;
  int64_t file_done_ = 0;
};

}  // namespace

std::unique_ptr<BodySource> FileRangeSource(std::shared_ptr<const platform::File> file, int64_t offset,
                                            int64_t length) {
  return std::make_unique<FileRange>(std::move(file), offset, length);
}

void SetFileBody(Response& res, std::shared_ptr<const platform::File> file, int64_t offset, int64_t length) {
  res.body.clear();
  res.stream = FileRangeSource(std::move(file), offset, length);
  // The same clamp as in FileRange, so a negative length announces zero bytes and streams none.
  res.stream_length = std::max<int64_t>(length, 0);
}

std::unique_ptr<BodySource> FilePiecesSource(std::shared_ptr<const platform::File> file,
                                             std::vector<FilePiece> pieces) {
  return std::make_unique<FilePieces>(std::move(file), std::move(pieces));
}

int64_t FilePiecesLength(const std::vector<FilePiece>& pieces) {
  int64_t total = 0;
  for (const auto& p : pieces) total += static_cast<int64_t>(p.text.size()) + std::max<int64_t>(p.length, 0);
  return total;
}

}  // namespace zelvora::http
