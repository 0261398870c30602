#include "wem/server/digest.hpp"

#include <openssl/evp.h>

#include <memory>

namespace wem::server {

// None only when OpenSSL fails (out of memory, say): never a digest of
// nothing that could match another failure's.
std::optional<AuthDigest> sha256(std::initializer_list<std::string_view> parts) {
  const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  for (std::string_view part : parts)
    if (EVP_DigestUpdate(context.get(), part.data(), part.size()) != 1) return std::nullopt;
  AuthDigest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) return std::nullopt;
  return digest;
}

}  // namespace wem::server
