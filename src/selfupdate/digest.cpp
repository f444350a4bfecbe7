#include "selfupdate/digest.h"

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

}  // namespace zelvora::selfupdate
