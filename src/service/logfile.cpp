#include "service/logfile.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "base/local_time.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/walk.h"

namespace zelvora::service {

const Error ErrLogClosed = Error::New("log dosyası kapalı");

namespace {

constexpr int64_t kDefaultMaxBytes = 16 * 1024 * 1024;
constexpr int kDefaultMaxFiles = 10;
constexpr int kMaxPart = 9999;
constexpr std::string_view kPrefix = "zelvora-";
constexpr std::string_view kSuffix = ".log";

// The local calendar date of t, "2024-06-01".
std::string localDate(WallTime t) {
  using namespace std::chrono;
  const auto local = floor<seconds>(t) + seconds(LocalUtcOffset(t));
  const year_month_day ymd(floor<days>(local));
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string dayFileName(std::string_view day) { return fmt::format("{}{}{}", kPrefix, day, kSuffix); }

std::string partFileName(std::string_view day, int n) { return fmt::format("{}{}.{}{}", kPrefix, day, n, kSuffix); }

// Where a log file's name places it in time: its day, then the day's parts
// by number (part 2 before part 10), then the day's own file, which is the
// newest of the day. A name of another shape orders by its text, as a day
// file would.
struct Age {
  std::string day;
  bool dayFile = true;
  int part = 0;
  std::string name;

  auto operator<=>(const Age&) const = default;
};

// The number of a part's text ("12"), or 0 when it is none (1 to 9999 in
// plain digits).
int partNumber(std::string_view text) {
  if (text.empty() || text.size() > 4 || text[0] == '0') return 0;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

Age ageOf(std::string_view name) {
  const std::string_view stem = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const size_t dot = stem.rfind('.');
  if (dot != std::string_view::npos) {
    if (int n = partNumber(stem.substr(dot + 1)); n > 0) {
      return Age{std::string(stem.substr(0, dot)), false, n, std::string(name)};
    }
  }
  return Age{std::string(stem), true, 0, std::string(name)};
}

}  // namespace

Result<std::shared_ptr<FileLogger>> OpenLog(std::string_view dir, int64_t maxBytes, int maxFiles, NowFunc nowFn) {
  const std::string folder(TrimSpace(dir));
  if (folder.empty()) return Fail(Error::New("log klasörü boş"));
  if (Error err = platform::MkdirAll(folder)) {
    return Fail(Error::WithCause(fmt::format("log klasörü oluşturulamadı ({}): {}", folder, err.text()), err));
  }
  std::shared_ptr<FileLogger> l(new FileLogger());
  l->dir_ = folder;
  l->maxBytes_ = maxBytes > 0 ? maxBytes : kDefaultMaxBytes;
  l->maxFiles_ = maxFiles > 0 ? maxFiles : kDefaultMaxFiles;
  l->nowFn_ = std::move(nowFn);
  std::lock_guard lk(l->mu_);
  if (Error err = l->openCurrent()) return Fail(err);
  return l;
}

std::string DefaultLogDir(std::string_view exePath) {
  if (TrimSpace(exePath).empty()) return "logs";
  return platform::JoinPath(platform::DirName(exePath), "logs");
}

FileLogger::~FileLogger() { Close(); }

WallTime FileLogger::now() const { return ReadClock(nowFn_); }

Error FileLogger::openCurrent() {
  const std::string day = localDate(now());
  const std::string path = platform::JoinPath(dir_, dayFileName(day));
  auto f = platform::OpenAppend(path);
  if (!f) return Error::WithCause(fmt::format("log dosyası açılamadı ({}): {}", path, f.error().text()), f.error());
  auto info = f->Stat();
  size_ = info ? info->size : 0;
  f_ = std::move(*f);
  day_ = day;
  return Error();
}

std::pair<size_t, Error> FileLogger::Write(std::string_view record) {
  std::lock_guard lk(mu_);
  if (closed_) return {0, ErrLogClosed};
  if (!f_.is_open()) {
    // An earlier rotation failed. Try again on every record, so the log
    // resumes as soon as the folder can be written (recreated when it was
    // removed meanwhile).
    (void)platform::MkdirAll(dir_);
    if (Error err = openCurrent()) return {0, err};
  }
  const std::string day = localDate(now());
  Error rotated;
  if (day != day_) {
    rotated = rotateLocked("");
  } else if (size_ > 0 && size_ + static_cast<int64_t>(record.size()) > maxBytes_) {
    // An empty file is not moved aside: the oversized record goes into it
    // whole, as it would into a fresh one.
    rotated = rotateLocked(day_);
  }
  if (rotated) return {0, rotated};
  auto [n, err] = f_.Write(record);
  size_ += static_cast<int64_t>(n);
  return {n, err};
}

Error FileLogger::rotateLocked(const std::string& day) {
  const std::string path = f_.name();
  // The handle is released even when closing reports an error, so the
  // logger is then without a file and the next Write opens it again.
  if (Error err = f_.Close()) return Error::WithCause("log dosyası kapatılamadı: " + err.text(), err);
  if (!day.empty()) {
    // Part numbers only grow within a day, so the highest is always the
    // newest part and pruning, which goes by number, takes the oldest. The
    // number after the day's highest is taken even when lower ones are
    // free; past 9999 the file is not moved aside.
    for (int n = highestPartLocked(day) + 1; n <= kMaxPart; ++n) {
      const std::string part = platform::JoinPath(dir_, partFileName(day, n));
      auto info = platform::Lstat(part);
      if (info || !Is(info.error(), platform::ErrNotExist)) continue;  // taken, or cannot tell
      if (Error err = platform::Rename(path, part)) {
        return Error::WithCause("log dosyası döndürülemedi: " + err.text(), err);
      }
      break;
    }
  }
  if (Error err = openCurrent()) return err;
  pruneLocked();
  return Error();
}

std::vector<std::string> FileLogger::logNamesLocked() const {
  std::vector<std::string> names;
  auto entries = platform::ReadDir(dir_);
  if (!entries) return names;
  for (const platform::DirEntry& e : *entries) {
    if (e.type == platform::FileType::Directory) continue;
    if (e.name.size() >= kPrefix.size() + kSuffix.size() && HasPrefix(e.name, kPrefix) && HasSuffix(e.name, kSuffix)) {
      names.push_back(e.name);
    }
  }
  return names;
}

int FileLogger::highestPartLocked(const std::string& day) const {
  int highest = 0;
  for (const std::string& name : logNamesLocked()) {
    const Age a = ageOf(name);
    if (!a.dayFile && a.day == day) highest = std::max(highest, a.part);
  }
  return highest;
}

void FileLogger::pruneLocked() {
  const std::vector<std::string> names = logNamesLocked();
  if (names.size() <= static_cast<size_t>(maxFiles_)) return;
  // Oldest first: fixed-width dates put older days first; within a day the
  // parts come by number, then the day's own file.
  std::vector<Age> ages;
  ages.reserve(names.size());
  for (const std::string& name : names) ages.push_back(ageOf(name));
  std::sort(ages.begin(), ages.end());
  const std::string open = dayFileName(day_);
  const size_t excess = ages.size() - static_cast<size_t>(maxFiles_);
  for (size_t i = 0; i < excess; ++i) {
    if (ages[i].name == open) continue;
    (void)platform::RemoveFile(platform::JoinPath(dir_, ages[i].name));
  }
}

std::string FileLogger::Path() const {
  std::lock_guard lk(mu_);
  return f_.is_open() ? f_.name() : std::string();
}

Error FileLogger::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return Error();
  closed_ = true;
  return f_.Close();
}

namespace {

class FileLogSink : public LogSink {
 public:
  FileLogSink(std::shared_ptr<FileLogger> file, std::shared_ptr<LogSink> fallback)
      : file_(std::move(file)), fallback_(std::move(fallback)) {}

  void Write(std::string_view record) override {
    std::lock_guard lk(mu_);
    auto [n, err] = file_->Write(record);
    if (!err) {
      if (diverted_ > 0) {
        const int64_t count = std::exchange(diverted_, 0);
        Logger(std::make_shared<Direct>(file_), LogLevel::Info)
            .Info("log dosyasına yazma yeniden başladı", {{"standart_hataya_giden", count}});
      }
      return;
    }
    if (diverted_ == 0) {
      Logger(fallback_, LogLevel::Info)
          .Warn("log dosyasına yazılamıyor; kayıtlar standart hataya yazılıyor", {{"hata", err}});
    }
    ++diverted_;
    fallback_->Write(record);
  }

 private:
  // Writes straight into the file, for the sink's own note.
  class Direct : public LogSink {
   public:
    explicit Direct(std::shared_ptr<FileLogger> f) : f_(std::move(f)) {}
    void Write(std::string_view record) override { (void)f_->Write(record); }

   private:
    std::shared_ptr<FileLogger> f_;
  };

  std::mutex mu_;  // keeps the warning, the note and the records in order
  std::shared_ptr<FileLogger> file_;
  std::shared_ptr<LogSink> fallback_;
  int64_t diverted_ = 0;  // records sent to fallback since the file last took one
};

}  // namespace

std::shared_ptr<LogSink> NewFileLogSink(std::shared_ptr<FileLogger> file, std::shared_ptr<LogSink> fallback) {
  return std::make_shared<FileLogSink>(std::move(file), std::move(fallback));
}

}  // namespace zelvora::service
