// SHA-256 fed piece by piece, for downloads checked on the disk and for the
// release tool. One hash belongs to one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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

}  // namespace zelvora::selfupdate
