// SHA-256 fed piece by piece, for downloads that are hashed while they are
// written, and for the release tool. One hash belongs to one thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/evp.h>

namespace zelvora::selfupdate {

class SHA256 {
 public:
  SHA256();
  void Update(std::string_view piece);
  // The digest as 64 lower-case hexadecimal digits; ends the hash.
  std::string Hex();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// SHA-256 computed on a thread of its own, so that hashing a download runs
// beside receiving and writing it instead of after each piece. Update hands
// over a copy of the piece and returns at once unless kQueued pieces are still
// waiting; the memory held is bounded by those pieces. One thread feeds it.
// Where no thread can be started, the pieces are hashed in Update.
class BackgroundSHA256 {
 public:
  BackgroundSHA256();
  ~BackgroundSHA256();
  BackgroundSHA256(const BackgroundSHA256&) = delete;
  BackgroundSHA256& operator=(const BackgroundSHA256&) = delete;

  void Update(std::string_view piece);
  // Waits until every piece handed over is hashed; the digest as 64
  // lower-case hexadecimal digits. Ends the hash.
  std::string Hex();

 private:
  static constexpr size_t kQueued = 16;
  void loop();
  void stop();

  SHA256 hash_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> waiting_;  // handed over, not yet hashed
  std::vector<std::string> spare_;   // hashed buffers kept for reuse
  bool closed_ = false;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace zelvora::selfupdate
