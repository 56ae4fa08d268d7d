#pragma once
// A small command-line option parser: a named set of text options, each with a default and a
// help text. Parse failures are returned to the caller (never ending the process) after the
// message and the set's usage block have been written to the set's output.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kolvo {

// The error text returned when -h, -help, --h or --help is given and no such option is defined.
inline constexpr std::string_view kFlagHelpRequested = "flag: help requested";

class FlagSet {
 public:
  using Output = std::function<void(std::string_view)>;

  // Messages go to `output`; by default standard error, with write failures ignored.
  explicit FlagSet(std::string name, Output output = {});
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines the option -`name`. The returned pointer stays valid for the life of the set and
  // holds the default until Parse sets a value.
  const std::string* String(const std::string& name, std::string default_value, std::string help);
  // The same for an option that the usage block does not list: for a command whose usage block
  // callers rely on line by line.
  const std::string* UnlistedString(const std::string& name, std::string default_value,
                                    std::string help);
  // Defines the switch -`name`: false unless given; "-name" alone sets it, "-name=false" clears
  // it again (true, false, 1, 0, t, f in either case).
  const bool* Bool(const std::string& name, std::string help);

  // Reads options from the left of `args` (the elements after the sub-command). Stops without
  // a message at the first element that is not an option, at "-" alone, and after "--".
  Status Parse(std::span<const std::string> args);

  // Whether Parse met the option -`name`, whatever its value (an empty one too).
  bool IsSet(const std::string& name) const;

  // The elements left over after parsing stopped ("--" itself is not among them).
  std::span<const std::string> Args() const { return rest_; }

  // "Usage of NAME:" followed by every option in name order.
  std::string Usage() const;

 private:
  struct Option {
    std::string value;
    std::string default_value;
    std::string help;
    std::optional<bool> switch_value;  // a switch: its value
    bool set = false;                  // given on the command line
    bool listed = true;                // shown in the usage block
  };

  // Writes `message` and the usage block, and returns `message` as the error.
  std::unexpected<Error> Failf(std::string message);
  void Write(std::string_view text) const;

  std::string name_;
  Output output_;
  // Ordered by name, which is the order of the usage block. Values live in their own
  // allocations so pointers handed out by String stay valid as options are added.
  std::map<std::string, std::unique_ptr<Option>> options_;
  std::span<const std::string> rest_;
};

}  // namespace kolvo
