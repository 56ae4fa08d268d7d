// The two forms of `status`, both from the one description of its sections.

#include <algorithm>
#include <string_view>

#include "base/json.h"
#include "updater/operator/host_status.h"
#include "updater/operator/status_sections.h"

namespace kolvo::updater {
namespace {

// "name      value" with the value from column 17; a value that would run past column 100 goes
// on in further lines from column 17, broken at spaces only: a word longer than a line (a path, a
// URL) stays whole and runs past the edge rather than being cut.
void Line(std::string& out, std::string_view label, std::string_view value) {
  constexpr size_t kValueColumn = 16, kWidth = 100;
  std::string line(label);
  line.resize(std::max<size_t>(line.size() + 1, kValueColumn), ' ');
  size_t room = line.size() < kWidth ? kWidth - line.size() : 1;
  for (;;) {
    size_t cut = value.size();
    if (value.size() > room) {
      // Spaces that indent the value are no place to break it.
      const size_t text = std::min(value.find_first_not_of(' '), value.size());
      const size_t space = value.rfind(' ', room);
      cut = space != std::string_view::npos && space > text ? space
                                                            : value.find(' ', std::max(room, text));
      cut = std::min(cut, value.size());
    }
    std::string_view shown = value.substr(0, cut);
    while (cut < value.size() && !shown.empty() && shown.back() == ' ')
      shown.remove_suffix(1);
    out += line;
    out += shown;
    out += '\n';
    value.remove_prefix(cut);
    value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
    if (value.empty()) break;
    line.assign(kValueColumn, ' ');
    room = kWidth - kValueColumn;
  }
}

}  // namespace

std::string HostStatusText(const HostStatus& status) {
  std::string out;
  for (const StatusSection& section : DescribeHostStatus(status)) {
    for (const StatusLine& line : section.lines)
      Line(out, line.label, line.value);
  }
  return out;
}

std::string HostStatusJSON(const HostStatus& status) {
  json::ObjectWriter out(json::ObjectWriter::Layout::kIndented);
  for (const StatusMember& member : JSONMembers(DescribeHostStatus(status)))
    out.Raw(member.key, member.json);
  return out.Finish() + "\n";
}

}  // namespace kolvo::updater
