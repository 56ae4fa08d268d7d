#include "base/flags.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/text.h"

namespace kolvo {
namespace {

void writeStderr(std::string_view text) {
  // A failed write has nowhere to be reported; the caller still gets the error value.
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Characters that would not show as themselves: controls, separators other than the plain
// blank, invisible formatting characters, private use and noncharacters. Unassigned code
// points are not known here and print as they are.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c != U' ' && IsUnicodeSpace(c)) return false;
  if (c == 0xAD || c == 0x61C || c == 0x180E || c == 0xFEFF) return false;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x206F) || (c >= 0xFFF9 && c <= 0xFFFB)) {
    return false;
  }
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;
  if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;
  return true;
}

void appendHex(std::string& out, char prefix, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    auto [c, len] = DecodeRune(text);
    const auto byte = static_cast<unsigned char>(text[0]);
    if (c == 0xFFFD && len == 1 && byte >= 0x80) {
      appendHex(out, 'x', byte, 2);  // not valid UTF-8: keep the byte visible
    } else if (c == U'"' || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (printable(c)) {
      out.append(text.substr(0, len));
    } else {
      switch (c) {
        case U'\a':
          out += "\\a";
          break;
        case U'\b':
          out += "\\b";
          break;
        case U'\f':
          out += "\\f";
          break;
        case U'\n':
          out += "\\n";
          break;
        case U'\r':
          out += "\\r";
          break;
        case U'\t':
          out += "\\t";
          break;
        case U'\v':
          out += "\\v";
          break;
        default:
          if (c < 0x80) {
            appendHex(out, 'x', c, 2);
          } else if (c < 0x10000) {
            appendHex(out, 'u', c, 4);
          } else {
            appendHex(out, 'U', c, 8);
          }
      }
    }
    text.remove_prefix(len);
  }
  out += '"';
  return out;
}

FlagSet::FlagSet(std::string name, Output output)
    : name_(std::move(name)), output_(std::move(output)) {}

const std::string* FlagSet::String(const std::string& name, std::string default_value,
                                   std::string help) {
  auto option = std::make_unique<Option>();
  option->value = default_value;
  option->default_value = std::move(default_value);
  option->help = std::move(help);
  const std::string* value = &option->value;
  options_[name] = std::move(option);
  return value;
}

void FlagSet::write(std::string_view text) const {
  if (output_) {
    output_(text);
  } else {
    writeStderr(text);
  }
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, option] : options_) {
    out += "  -" + name + " string\n    \t";
    // A help text of several lines keeps every line under the option.
    for (char c : option->help) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (!option->default_value.empty())
      out += " (default " + QuoteText(option->default_value) + ")";
    out += '\n';
  }
  return out;
}

std::unexpected<Error> FlagSet::failf(std::string message) {
  write(message + "\n");
  write(Usage());
  return Fail(std::move(message));
}

Status FlagSet::Parse(std::span<const std::string> args) {
  while (!args.empty()) {
    const std::string& arg = args.front();
    if (arg.size() < 2 || arg[0] != '-') break;  // a plain word or "-" alone ends the options
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        args = args.subspan(1);
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failf("bad flag syntax: " + arg);
    }
    args = args.subspan(1);

    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }

    auto it = options_.find(name);
    if (it == options_.end()) {
      if (name == "help" || name == "h") {
        write(Usage());
        return Fail(std::string(kFlagHelpRequested));
      }
      return failf("flag provided but not defined: -" + name);
    }
    if (!has_value) {
      // The next element is the value whatever it holds, even when it starts with a dash.
      if (args.empty()) return failf("flag needs an argument: -" + name);
      value = args.front();
      args = args.subspan(1);
    }
    it->second->value = std::move(value);
  }
  rest_ = args;
  return {};
}

}  // namespace kolvo
