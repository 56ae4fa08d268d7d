#pragma once
// Base64 (the standard alphabet, with padding) through OpenSSL's EVP encoder.

#include <optional>
#include <string>
#include <string_view>

namespace kolvo {

std::string EncodeBase64(std::string_view data);
// Decodes text that is exactly what EncodeBase64 would write for some data: no white space, no
// missing or extra padding, no stray bits in the last character. Anything else gives nullopt, so
// one value has one spelling.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace kolvo
