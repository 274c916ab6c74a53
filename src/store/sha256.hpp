#pragma once
// A streaming SHA-256 that answers in lower-case hex: the content id of a stored picture.
#include <openssl/evp.h>

#include <cstddef>
#include <new>
#include <string>

namespace brushloom {

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(context_);
      throw std::bad_alloc();
    }
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256() { EVP_MD_CTX_free(context_); }

  void update(const void* data, std::size_t size) { EVP_DigestUpdate(context_, data, size); }

  // Ends the digest; call once.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(length * 2, '0');
    for (unsigned int i = 0; i < length; ++i) {
      text[2 * i] = kHex[digest[i] >> 4];
      text[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    return text;
  }

 private:
  EVP_MD_CTX* context_;
};

}  // namespace brushloom
