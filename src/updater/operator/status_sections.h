#pragma once
// What `status` shows, described once for both of its forms: each section of a HostStatus gives
// its lines for a terminal and its members of the JSON object together, so a new piece of
// information is added in one place and cannot show in one form and be missing from the other.

#include <string>
#include <vector>

#include "updater/operator/host_status.h"

namespace kolvo::updater {

// One line of the text: `label` empty continues the entry above it.
struct StatusLine {
  std::string label;
  std::string value;
};

// One member of the JSON object; `json` is the value's JSON text.
struct StatusMember {
  std::string key;
  std::string json;
};

struct StatusSection {
  std::vector<StatusLine> lines;
  std::vector<StatusMember> members;

  StatusSection& Line(std::string label, std::string value) {
    lines.push_back({std::move(label), std::move(value)});
    return *this;
  }
  // Lines under the entry above, one for each item, indented by two.
  StatusSection& Items(const std::vector<std::string>& items) {
    for (const std::string& item : items)
      Line("", "  " + item);
    return *this;
  }
  StatusSection& Member(std::string key, std::string json) {
    members.push_back({std::move(key), std::move(json)});
    return *this;
  }
};

// The sections in the order of the text.
std::vector<StatusSection> DescribeHostStatus(const HostStatus& status);

// The members of all `sections` in the order of the JSON object: the keys scripts have read so
// far keep their places, and a key not among them follows those, in the order of the sections.
std::vector<StatusMember> JSONMembers(const std::vector<StatusSection>& sections);

}  // namespace kolvo::updater
