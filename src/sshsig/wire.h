#pragma once
// The SSH wire encoding (big-endian uint32 and length-prefixed strings), read and written by hand
// because it is a handful of bytes and no library we link offers it. Keys and signatures carried
// in it are handed to OpenSSL; nothing here is cryptographic.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kolvo::sshsig {

// Reads fields from the front of a buffer it does not own. Every read fails (nullopt) rather
// than run past the end, and leaves the reader where it was.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : rest_(data) {}

  std::optional<uint32_t> ReadUint32();
  // A uint32 length followed by that many bytes.
  std::optional<std::string_view> ReadString();
  // Exactly `n` bytes.
  std::optional<std::string_view> ReadBytes(size_t n);

  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

void AppendWireUint32(std::string& out, uint32_t value);
void AppendWireString(std::string& out, std::string_view value);

}  // namespace kolvo::sshsig
