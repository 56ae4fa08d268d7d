/*
 * Decodes and encodes the SSH wire format's big-endian 32-bit integers and length-prefixed
 * strings. Reads take fields off the front of a view into the caller's buffer, so each returned
 * view lives only as long as that buffer.
 */
#include "sshsig/wire.h"

namespace kolvo::sshsig {

std::optional<uint32_t> WireReader::ReadUint32() {
  if (rest_.size() < 4) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    // Big-endian: the bytes 00 00 01 02 give (1 << 8) | 2 = 258.
    v = (v << 8) | static_cast<unsigned char>(rest_[i]);
  }
  rest_.remove_prefix(4);
  return v;
}

std::optional<std::string_view> WireReader::ReadString() {
  // Reads through a copy, so a length that overruns the data leaves this reader untouched. For
  // example, a length of 10 with 4 bytes left returns nullopt and consumes nothing.
  WireReader probe = *this;
  const std::optional<uint32_t> n = probe.ReadUint32();
  if (!n) return std::nullopt;
  const std::optional<std::string_view> bytes = probe.ReadBytes(*n);
  if (!bytes) return std::nullopt;
  *this = probe;
  return bytes;
}

std::optional<std::string_view> WireReader::ReadBytes(size_t n) {
  if (rest_.size() < n) return std::nullopt;
  const std::string_view bytes = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return bytes;
}

void AppendWireUint32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += static_cast<char>((value >> shift) & 0xFF);
  }
}

void AppendWireString(std::string& out, std::string_view value) {
  AppendWireUint32(out, static_cast<uint32_t>(value.size()));
  out += value;
}

}  // namespace kolvo::sshsig
