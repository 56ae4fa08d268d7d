/*
 * Formats each event as one line of space-separated key=value pairs (time, level, msg, then the
 * attributes in the order given) and writes it to the logger's descriptor under its mutex. A field
 * is written bare unless LogNeedsQuoting finds a reason to pass it through QuoteText. The time
 * stamp is local time with milliseconds and a numeric offset from UTC, or Z when the offset is
 * zero.
 */
#include "base/log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/quote.h"
#include "base/text.h"

namespace kolvo {

namespace {

void AppendField(std::string& out, std::string_view text) {
  if (LogNeedsQuoting(text)) {
    out += QuoteText(text);
  } else {
    out += text;
  }
}

// Levels between or above the named ones are written relative to the nearest one below: 2 gives
// "INFO+2", -1 gives "INFO-1" (to_string supplies the minus sign), 6 gives "WARN+2".
std::string LevelName(LogLevel level) {
  const int n = static_cast<int>(level);
  if (n < static_cast<int>(LogLevel::kWarn)) {
    return n == 0 ? "INFO" : "INFO" + std::string(n > 0 ? "+" : "") + std::to_string(n);
  }
  const int over = n - static_cast<int>(LogLevel::kWarn);
  return over == 0 ? "WARN" : "WARN+" + std::to_string(over);
}

}  // namespace

bool LogNeedsQuoting(std::string_view text) {
  // An empty field is quoted, so that "key=" never appears with nothing after it.
  if (text.empty()) return true;
  while (!text.empty()) {
    auto [c, n] = DecodeRune(text);
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x20) return true;
    } else if (c == 0xFFFD || !IsPrintableRune(c)) {  // U+FFFD also stands for invalid bytes
      return true;
    }
    text.remove_prefix(n);
  }
  return false;
}

std::string LogTimestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor rather than a cast keeps ms - secs within 0..999 for times before the epoch as well.
  const auto ms = floor<milliseconds>(when.time_since_epoch());
  const auto secs = floor<seconds>(ms);
  const time_t t = static_cast<time_t>(secs.count());
  struct tm local {};
  localtime_r(&t, &local);
  char buf[64];
  size_t len = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, len);
  std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>((ms - secs).count()));
  out += buf;
  // tm_gmtoff is in seconds east of UTC: -19800 gives 330 minutes and the suffix "-05:30".
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    const long minutes = std::labs(offset) / 60;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    out += buf;
  }
  return out;
}

Logger::Logger(int fd, LogLevel min_level) : fd_(fd), min_level_(min_level) {}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  // Levels compare as numbers, so any level from min_level_ upward passes, not only the named
  // ones.
  if (static_cast<int>(level) < static_cast<int>(min_level_)) return;
  std::string line = "time=" + LogTimestamp(std::chrono::system_clock::now());
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendField(line, msg);
  for (const LogAttr& attr : attrs) {
    line += ' ';
    AppendField(line, attr.key);
    line += '=';
    if (const auto* text = std::get_if<std::string>(&attr.value)) {
      AppendField(line, *text);
    } else {
      // An Error attribute is logged by its message text, quoted by the same rule as strings.
      AppendField(line, std::get<Error>(attr.value).message());
    }
  }
  line += '\n';

  // One write for the whole line keeps lines from interleaving; a short write (only possible on
  // a nearly full pipe) is finished rather than losing the tail. Failures are dropped: the
  // program ignores SIGPIPE, so a reader that went away costs the line, not the process.
  std::lock_guard lock(mu_);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    // EINTR retries the same write; any other error drops the rest of the line.
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace kolvo
