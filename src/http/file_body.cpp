#include "http/file_body.h"

#include <algorithm>

namespace zelvora::http {
namespace {

class FileRange final : public BodySource {
 public:
  FileRange(std::shared_ptr<const platform::File> file, int64_t offset, int64_t length)
      : file_(std::move(file)), pos_(offset), left_(std::max<int64_t>(length, 0)) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0 || buf.empty()) return size_t{0};
    size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    auto n = file_->ReadAt(buf.data(), want, pos_);
    if (!n) return n;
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

}  // namespace

std::unique_ptr<BodySource> FileRangeSource(std::shared_ptr<const platform::File> file, int64_t offset,
                                            int64_t length) {
  return std::make_unique<FileRange>(std::move(file), offset, length);
}

void SetFileBody(Response& res, std::shared_ptr<const platform::File> file, int64_t offset, int64_t length) {
  res.body.clear();
  res.stream = FileRangeSource(std::move(file), offset, length);
  res.stream_length = std::max<int64_t>(length, 0);
}

}  // namespace zelvora::http
