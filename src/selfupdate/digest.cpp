#include "selfupdate/digest.h"

#include <system_error>

#include "base/hex.h"

namespace zelvora::selfupdate {

SHA256::SHA256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  if (ctx_) EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
}

void SHA256::Update(std::string_view piece) {
  if (ctx_) EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size());
}

std::string SHA256::Hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A hash that could not be set up gives no digest, which matches nothing.
  if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), md, &n) != 1) return "";
  return HexEncode(std::span<const unsigned char>(md, n));
}

BackgroundSHA256::BackgroundSHA256() {
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error&) {
    // Hashed in Update instead.
  }
}

BackgroundSHA256::~BackgroundSHA256() { stop(); }

void BackgroundSHA256::Update(std::string_view piece) {
  if (!thread_.joinable()) {
    hash_.Update(piece);
    return;
  }
  std::string buf;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return waiting_.size() < kQueued; });
    if (!spare_.empty()) {
      buf = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  buf.assign(piece);
  std::lock_guard lk(mu_);
  waiting_.push_back(std::move(buf));
  cv_.notify_all();
}

std::string BackgroundSHA256::Hex() {
  stop();
  return hash_.Hex();
}

void BackgroundSHA256::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return closed_ || !waiting_.empty(); });
    if (waiting_.empty()) return;  // closed, and everything is hashed
    std::string buf = std::move(waiting_.front());
    waiting_.pop_front();
    lk.unlock();
    hash_.Update(buf);
    lk.lock();
    spare_.push_back(std::move(buf));
    cv_.notify_all();
  }
}

void BackgroundSHA256::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  thread_.join();
}

}  // namespace zelvora::selfupdate
