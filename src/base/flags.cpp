#include "base/flags.h"

#include <unistd.h>

#include <cstdio>

#include "base/fs.h"
#include "base/quote.h"
#include "base/text.h"

namespace kolvo {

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

const std::string* FlagSet::UnlistedString(const std::string& name, std::string default_value,
                                           std::string help) {
  const std::string* value = String(name, std::move(default_value), std::move(help));
  options_.at(name)->listed = false;
  return value;
}

const bool* FlagSet::Bool(const std::string& name, std::string help) {
  auto option = std::make_unique<Option>();
  option->help = std::move(help);
  option->switch_value = false;
  const bool* value = &*option->switch_value;
  options_[name] = std::move(option);
  return value;
}

void FlagSet::Write(std::string_view text) const {
  if (output_) {
    output_(text);
  } else {
    fs::WriteOrDrop(STDERR_FILENO, text);
  }
}

bool FlagSet::IsSet(const std::string& name) const {
  const auto it = options_.find(name);
  return it != options_.end() && it->second->set;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, option] : options_) {
    if (!option->listed) continue;
    out += "  -" + name + (option->switch_value ? "\n    \t" : " string\n    \t");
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

std::unexpected<Error> FlagSet::Failf(std::string message) {
  Write(message + "\n");
  Write(Usage());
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
      return Failf("bad flag syntax: " + arg);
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
        Write(Usage());
        return Fail(std::string(kFlagHelpRequested));
      }
      return Failf("flag provided but not defined: -" + name);
    }
    it->second->set = true;
    if (it->second->switch_value) {
      const std::string word = has_value ? value : "true";
      if (word == "1" || word == "t" || word == "T" || word == "true" || word == "TRUE" ||
          word == "True") {
        *it->second->switch_value = true;
      } else if (word == "0" || word == "f" || word == "F" || word == "false" || word == "FALSE" ||
                 word == "False") {
        *it->second->switch_value = false;
      } else {
        return Failf("invalid boolean value " + QuoteText(value) + " for -" + name);
      }
      continue;
    }
    if (!has_value) {
      // The next element is the value whatever it holds, even when it starts with a dash.
      if (args.empty()) return Failf("flag needs an argument: -" + name);
      value = args.front();
      args = args.subspan(1);
    }
    it->second->value = std::move(value);
  }
  rest_ = args;
  return {};
}

}  // namespace kolvo
