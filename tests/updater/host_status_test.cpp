// What `status` prints: the layout of long values.

#include "updater/host_status.h"

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kolvo::updater {
namespace {

using namespace std::chrono;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;)
    words.push_back(word);
  return words;
}

// The value of the entry whose line starts with `label` (padded to column 17), with the lines it
// goes on in joined by spaces; empty when there is none.
std::string Entry(const std::string& text, const std::string& label) {
  const std::vector<std::string> lines = Lines(text);
  std::string value;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with(label)) continue;
    value = lines[i].substr(label.size());
    while (++i < lines.size() && lines[i].starts_with(std::string(16, ' ')))
      value += " " + lines[i].substr(16);
    break;
  }
  return value;
}

// A value too long for one line goes on in lines of at most 100 columns from column 17, broken
// only at spaces: every word arrives whole, and only a word longer than a line runs past the edge.
TEST(HostStatusTextTest, LongValuesBreakAtSpacesOnly) {
  const std::string url =
      "https://panel.example/releases/kolvo-node-v2?sig=" + std::string(90, 'a');
  const std::string error =
      "download https://panel.example/releases/kolvo-node-v2: connection refused while the "
      "restart of kolvo-node.service waited for its unit to settle, then " +
      url + " answered 503 Service Unavailable after 3 attempts spread over 1m30s";
  HostStatus status;
  status.updater_version = "v1";
  status.binary.path = "/usr/local/bin/kolvo-node";
  status.binary.sha256 = std::string(64, 'a');
  status.binary.owner = status.binary.group = "root";
  status.binary.mode = 0755;
  status.binary.modified = system_clock::time_point(seconds(1'700'000'000));
  CycleState state;
  state.last_cycle_ended = system_clock::time_point(seconds(1'800'000'000));
  state.last_cycle_result = "failed";
  state.last_cycle_reason = "download_failed";
  state.last_cycle_error = error;
  status.state = state;

  const std::string text = HostStatusText(status);
  EXPECT_EQ(Words(Entry(text, "  error         ")), Words(error)) << text;
  for (const std::string& line : Lines(text)) {
    EXPECT_NE(line.back(), ' ') << line;
    // Continued values start at column 17, never with a space of the text.
    if (line.starts_with(std::string(16, ' '))) {
      EXPECT_NE(line[16], ' ') << line;
    }
    if (line.size() > 100) {
      EXPECT_EQ(line.substr(16), url) << "only a word longer than a line runs past the edge";
    }
  }
}

}  // namespace
}  // namespace kolvo::updater
