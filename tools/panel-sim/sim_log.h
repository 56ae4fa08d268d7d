#pragma once
// The simulator's log: the updater's line format (time, level, msg, then key=value pairs), one
// write per line on standard output. Attributes are a list built at run time, so a status report
// shows only the fields it carried.

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/quote.h"

namespace kolvo::panelsim {

using LogFields = std::vector<std::pair<std::string, std::string>>;

class SimLog {
 public:
  void Info(std::string_view msg, const LogFields& fields) { Write("INFO", msg, fields); }
  void Warn(std::string_view msg, const LogFields& fields) { Write("WARN", msg, fields); }

 private:
  static void Append(std::string& line, std::string_view text) {
    line += LogNeedsQuoting(text) ? QuoteText(text) : std::string(text);
  }

  void Write(std::string_view level, std::string_view msg, const LogFields& fields) {
    std::string line = "time=" + LogTimestamp(std::chrono::system_clock::now());
    line += " level=";
    line += level;
    line += " msg=";
    Append(line, msg);
    for (const auto& [key, value] : fields) {
      line += ' ';
      Append(line, key);
      line += '=';
      Append(line, value);
    }
    line += '\n';
    std::lock_guard lock(mu_);
    fs::WriteOrDrop(STDOUT_FILENO, line);
  }

  std::mutex mu_;
};

}  // namespace kolvo::panelsim
