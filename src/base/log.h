#pragma once
// The structured text logger: one line per event, key=value pairs, written in one piece.

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.h"

namespace kolvo {

enum class LogLevel : int { kInfo = 0, kWarn = 4 };

struct LogAttr {
  std::string key;
  std::variant<std::string, Error> value;
};

class Logger {
 public:
  // Writes to the file descriptor `fd` (standard output in the program); events below
  // `min_level` are dropped.
  explicit Logger(int fd, LogLevel min_level = LogLevel::kInfo);

  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs);
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs) {
    Log(LogLevel::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs) {
    Log(LogLevel::kWarn, msg, attrs);
  }

 private:
  int fd_;
  LogLevel min_level_;
  std::mutex mu_;
};

// Exposed for tests: when a key, message or value is quoted (with QuoteText), and the time
// stamp.
bool LogNeedsQuoting(std::string_view text);
std::string LogTimestamp(std::chrono::system_clock::time_point when);

}  // namespace kolvo
