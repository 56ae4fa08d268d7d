// Quoting in log lines and messages, and the log line that the logger writes.
//
// Properties:
// - a quoted text never holds a raw line feed or any other control character, is valid UTF-8
//   and reads back, escape by escape, as exactly the text it was made from;
// - a text written bare holds no blank, "=", double quote or C0 control character (DEL may stay)
//   and is valid UTF-8, so it reads back as itself;
// - a logged event is one line ending in its only line feed, and its message, attribute key,
//   text value and error value read back from that line as they were given.

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/quote.h"
#include "check.h"

namespace {

using kolvo::fuzz::IsValidUtf8;

std::optional<unsigned long> Hex(std::string_view digits) {
  unsigned long value = 0;
  for (const char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;  // the quoting writes lower case only
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned long>(d);
  }
  return value;
}

void AppendCodePoint(std::string& out, unsigned long c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Reads one quoted text at the start of `in` and removes it from `in`; nullopt when it is not
// well formed.
std::optional<std::string> Unquote(std::string_view& in) {
  if (in.empty() || in[0] != '"') return std::nullopt;
  std::string out;
  size_t i = 1;
  while (i < in.size() && in[i] != '"') {
    if (in[i] != '\\') {
      out += in[i++];
      continue;
    }
    if (++i >= in.size()) return std::nullopt;
    const char e = in[i++];
    static constexpr std::pair<char, char> kShort[] = {{'a', '\a'}, {'b', '\b'}, {'f', '\f'},
                                                       {'n', '\n'}, {'r', '\r'}, {'t', '\t'},
                                                       {'v', '\v'}, {'"', '"'},  {'\\', '\\'}};
    bool done = false;
    for (const auto& [name, c] : kShort) {
      if (e == name) {
        out += c;
        done = true;
      }
    }
    if (done) continue;
    const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits > in.size()) return std::nullopt;
    const auto value = Hex(in.substr(i, digits));
    if (!value) return std::nullopt;
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(*value);
    } else {
      AppendCodePoint(out, *value);
    }
  }
  if (i >= in.size()) return std::nullopt;
  in.remove_prefix(i + 1);
  return out;
}

bool HasC0(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

bool HasControl(std::string_view s) {
  return HasC0(s) || s.find('\x7f') != std::string_view::npos;
}

// Reads one field of a log line as the logger wrote it (quoted, or bare up to `stop`).
std::optional<std::string> ReadField(std::string_view& in, char stop) {
  if (!in.empty() && in[0] == '"') return Unquote(in);
  const size_t end = in.find(stop);
  std::string field(in.substr(0, end));
  in.remove_prefix(end == std::string_view::npos ? in.size() : end);
  return field;
}

bool Skip(std::string_view& in, std::string_view prefix) {
  if (!in.starts_with(prefix)) return false;
  in.remove_prefix(prefix.size());
  return true;
}

void CheckQuoting(const std::string& text) {
  const std::string quoted = kolvo::QuoteText(text);
  KOLVO_FUZZ_CHECK(quoted.find('\n') == std::string::npos);
  KOLVO_FUZZ_CHECK(!HasControl(quoted));
  KOLVO_FUZZ_CHECK(IsValidUtf8(quoted));
  std::string_view in = quoted;
  const auto back = Unquote(in);
  KOLVO_FUZZ_CHECK(back && in.empty() && *back == text);

  if (!kolvo::LogNeedsQuoting(text)) {
    KOLVO_FUZZ_CHECK(!text.empty() && !HasC0(text) && IsValidUtf8(text));
    KOLVO_FUZZ_CHECK(text.find_first_of(" =\"") == std::string::npos);
  }
}

// The logger writes to a file in memory, so the line can be read back whatever its length.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("log", MFD_CLOEXEC)) { KOLVO_FUZZ_CHECK(fd_ >= 0); }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  int fd() const { return fd_; }
  void Clear() {
    KOLVO_FUZZ_CHECK(::ftruncate(fd_, 0) == 0);
    KOLVO_FUZZ_CHECK(::lseek(fd_, 0, SEEK_SET) == 0);
  }
  std::string Contents() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      KOLVO_FUZZ_CHECK(n >= 0);
      if (n == 0) return out;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }

 private:
  int fd_;
};

void CheckLogLine(const std::string& msg, const std::string& key, const std::string& value,
                  const std::string& error) {
  static MemoryFile file;
  file.Clear();
  kolvo::Logger logger(file.fd());
  logger.Warn(msg, {{key, value}, {"error", kolvo::Error(error)}});
  const std::string line = file.Contents();
  KOLVO_FUZZ_CHECK(line.find('\n') == line.size() - 1);

  std::string_view in = line;
  KOLVO_FUZZ_CHECK(Skip(in, "time="));
  in.remove_prefix(std::min(in.find(' '), in.size()));
  KOLVO_FUZZ_CHECK(Skip(in, " level=WARN msg="));
  const auto read_msg = ReadField(in, ' ');
  KOLVO_FUZZ_CHECK(read_msg && *read_msg == msg);
  KOLVO_FUZZ_CHECK(Skip(in, " "));
  const auto read_key = ReadField(in, '=');
  KOLVO_FUZZ_CHECK(read_key && *read_key == key);
  KOLVO_FUZZ_CHECK(Skip(in, "="));
  const auto read_value = ReadField(in, ' ');
  KOLVO_FUZZ_CHECK(read_value && *read_value == value);
  KOLVO_FUZZ_CHECK(Skip(in, " error="));
  const auto read_error = ReadField(in, '\n');
  KOLVO_FUZZ_CHECK(read_error && *read_error == error);
  KOLVO_FUZZ_CHECK(in == "\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckQuoting(std::string(reinterpret_cast<const char*>(data), size));

  FuzzedDataProvider provider(data, size);
  const std::string msg = provider.ConsumeRandomLengthString();
  const std::string key = provider.ConsumeRandomLengthString();
  const std::string value = provider.ConsumeRandomLengthString();
  const std::string error = provider.ConsumeRemainingBytesAsString();
  CheckLogLine(msg, key, value, error);
  return 0;
}
