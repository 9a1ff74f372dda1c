/*
 * Computes one-shot SHA-1 and HMAC-SHA-256 through mbedtls's generic message-digest layer.
 */
#include "platform/security/digest.h"

#include <mbedtls/md.h>

namespace platform::security {

int Sha1(std::span<const uint8_t> input, std::array<uint8_t, kSha1Size>* digest) {
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
  // info is null when mbedtls lacks the hash; a null output pointer is treated as bad input too.
  if (info == nullptr || digest == nullptr) return MBEDTLS_ERR_MD_BAD_INPUT_DATA;
  return mbedtls_md(info, input.data(), input.size(), digest->data());
}

int HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> input,
               std::array<uint8_t, kSha256Size>* mac) {
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  if (info == nullptr || mac == nullptr) return MBEDTLS_ERR_MD_BAD_INPUT_DATA;
  // Any key length is passed through; HMAC itself hashes keys longer than a block.
  return mbedtls_md_hmac(info, key.data(), key.size(), input.data(), input.size(), mac->data());
}

}  // namespace platform::security
