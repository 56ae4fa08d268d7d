// Decoding the configuration's YAML into a Config. yaml-cpp builds the node tree; the typing is
// ours: which scalars count as null, booleans and integers, and that every mismatch and repeated
// key is collected so the user sees all of them at once.

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "updater/config/config.h"

namespace kolvo::updater {
namespace {

constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";

bool IsNullWord(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Words that are booleans whether quoted or not.
std::optional<bool> LooseBoolWord(std::string_view s) {
  for (std::string_view w : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
    if (s == w) return true;
  }
  for (std::string_view w : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
    if (s == w) return false;
  }
  return std::nullopt;
}

// Words that are booleans only when written plain.
std::optional<bool> PlainBoolWord(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Skips the leading characters of `s` that satisfy `pred`; returns how many there were.
template <typename Pred>
size_t SkipWhile(std::string_view& s, Pred pred) {
  size_t n = 0;
  while (n < s.size() && pred(s[n]))
    ++n;
  s.remove_prefix(n);
  return n;
}

// [-+]?(0b[01_]+|0x[0-9a-fA-F_]+|0o[0-7_]+|0[0-7_]*|[1-9][0-9_]*), matched by hand: a regular
// expression engine recurses per character and overflows the stack on a long scalar.
bool IsIntegerForm(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty() || !ascii::IsDigit(s[0])) return false;
  const auto octal = [](char c) { return (c >= '0' && c <= '7') || c == '_'; };
  if (s.starts_with("0b") || s.starts_with("0x") || s.starts_with("0o")) {
    const char kind = s[1];
    s.remove_prefix(2);
    size_t n = 0;
    if (kind == 'b') {
      n = SkipWhile(s, [](char c) { return c == '0' || c == '1' || c == '_'; });
    } else if (kind == 'x') {
      n = SkipWhile(s, [](char c) {
        return ascii::IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_';
      });
    } else {
      n = SkipWhile(s, octal);
    }
    return n > 0 && s.empty();
  }
  if (s[0] == '0') {
    s.remove_prefix(1);
    SkipWhile(s, octal);
    return s.empty();
  }
  SkipWhile(s, [](char c) { return ascii::IsDigit(c) || c == '_'; });
  return s.empty();
}

// [-+]?(\.[0-9][0-9_]*|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?, [-+]?.inf in its three
// spellings, or .nan in its three spellings.
bool IsFloatForm(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  const auto digit_or_underscore = [](char c) { return ascii::IsDigit(c) || c == '_'; };
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    if (s.empty() || !ascii::IsDigit(s[0])) return false;
    SkipWhile(s, digit_or_underscore);
  } else {
    if (s.empty() || !ascii::IsDigit(s[0])) return false;
    SkipWhile(s, digit_or_underscore);
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      SkipWhile(s, digit_or_underscore);
    }
  }
  if (!s.empty() && (s[0] == 'e' || s[0] == 'E')) {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (SkipWhile(s, ascii::IsDigit) == 0) return false;
  }
  return s.empty();
}

// The tag a plain scalar resolves to, as messages name it.
std::string PlainScalarTag(const std::string& s) {
  if (IsNullWord(s)) return "!!null";
  if (PlainBoolWord(s) || LooseBoolWord(s)) return "!!bool";
  if (IsIntegerForm(s)) return "!!int";
  if (IsFloatForm(s)) return "!!float";
  return "!!str";
}

std::string NodeTag(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      if (tag == "?") return PlainScalarTag(node.Scalar());
      if (tag.starts_with(kStandardTagPrefix)) {
        return "!!" + tag.substr(kStandardTagPrefix.size());
      }
      return tag == "!" ? "!!str" : tag;
    }
    default:
      return "!!null";
  }
}

std::string WithoutUnderscores(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// An integer in one of the forms IsIntegerForm accepts; nullopt when it does not fit int64.
std::optional<int64_t> IntegerValue(const std::string& text) {
  std::string s = WithoutUnderscores(text);
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  if (s.starts_with("0b")) {
    base = 2, s.erase(0, 2);
  } else if (s.starts_with("0x")) {
    base = 16, s.erase(0, 2);
  } else if (s.starts_with("0o")) {
    base = 8, s.erase(0, 2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8, s.erase(0, 1);
  }
  if (s.empty()) return std::nullopt;  // digits were only underscores
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;
  if (magnitude > (negative ? kMaxMagnitude : kMaxMagnitude - 1)) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// A float cut toward zero; nullopt for infinities, NaN and values outside int64.
std::optional<int64_t> TruncatedFloat(const std::string& text) {
  std::string s = WithoutUnderscores(text);
  // from_chars takes no "+" and rejects the ".inf" and ".nan" spellings, which cannot convert.
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  const double whole = std::trunc(value);
  if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(whole);
}

using FieldDecoder = std::function<void(const YAML::Node&)>;
using FieldTable = std::initializer_list<std::pair<std::string_view, FieldDecoder>>;

// The number of single-character insertions, deletions and substitutions between a and b.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

class Decoder {
 public:
  // Keys that no table knows are collected into `unknown` when it is set.
  explicit Decoder(std::vector<UnknownKey>* unknown) : unknown_(unknown) {}

  bool ok() const { return problems_.empty(); }

  std::string Report() const {
    std::string text = "yaml: unmarshal errors:";
    for (const auto& p : problems_)
      text += "\n  " + p;
    return text;
  }

  // Decodes the keys of a mapping found in `table`; other keys are ignored (and noted, see the
  // constructor). A null node sets nothing; anything but a mapping is a mismatch against `type`.
  // `section`: the dotted name of the mapping ("" for the document, "panel", ...).
  void Fields(const YAML::Node& node, std::string_view type, std::string_view section,
              FieldTable table) {
    if (node.IsNull()) return;
    if (!node.IsMap()) {
      Mismatch(node, type);
      return;
    }
    std::map<std::string, int> first_line;
    for (const auto& entry : node) {
      const YAML::Node key = entry.first;
      if (!key.IsScalar()) continue;  // complex keys never name a field
      const int line = key.Mark().line + 1;
      auto [seen, inserted] = first_line.try_emplace(key.Scalar(), line);
      if (!inserted) {
        Problem(line, "mapping key \"" + key.Scalar() + "\" already defined at line " +
                          std::to_string(seen->second));
        continue;
      }
      bool known = false;
      for (const auto& [name, decode] : table) {
        if (key.Scalar() == name) {
          decode(entry.second);
          known = true;
          break;
        }
      }
      if (!known) NoteUnknown(key.Scalar(), line, section, table);
    }
  }

  void Text(const YAML::Node& node, std::string& out) {
    if (node.IsNull()) return;
    if (!node.IsScalar()) return Mismatch(node, "string");
    out = node.Scalar();
  }

  void TextList(const YAML::Node& node, std::vector<std::string>& out) {
    if (node.IsNull()) return;
    if (!node.IsSequence()) return Mismatch(node, "[]string");
    std::vector<std::string> items;
    bool good = true;
    for (const YAML::Node& item : node) {
      if (item.IsNull()) {
        items.emplace_back();
      } else if (item.IsScalar()) {
        items.push_back(item.Scalar());
      } else {
        Mismatch(item, "string");
        good = false;
      }
    }
    if (good) out = std::move(items);
  }

  void Integer(const YAML::Node& node, int64_t& out) {
    if (node.IsNull()) return;
    const std::string tag = NodeTag(node);
    std::optional<int64_t> value;
    if (tag == "!!int" && IsIntegerForm(node.Scalar())) {
      value = IntegerValue(node.Scalar());
    } else if (tag == "!!float" && IsFloatForm(node.Scalar())) {
      value = TruncatedFloat(node.Scalar());
    }
    if (!value) return Mismatch(node, "int64");
    out = *value;
  }

  void OptionalInteger(const YAML::Node& node, std::optional<int64_t>& out) {
    if (node.IsNull()) return;
    int64_t value = 0;
    const size_t problems = problems_.size();
    Integer(node, value);
    if (problems_.size() == problems) out = value;
  }

  void Bool(const YAML::Node& node, bool& out) {
    std::optional<bool> value;
    TriState(node, value);
    if (value) out = *value;
  }

  void TriState(const YAML::Node& node, std::optional<bool>& out) {
    if (node.IsNull()) return;
    std::optional<bool> value;
    if (node.IsScalar()) {
      value = LooseBoolWord(node.Scalar());
      if (!value && NodeTag(node) == "!!bool") value = PlainBoolWord(node.Scalar());
    }
    if (!value) return Mismatch(node, "bool");
    out = *value;
  }

  void Mismatch(const YAML::Node& node, std::string_view type) {
    std::string text = "cannot unmarshal " + NodeTag(node);
    if (node.IsScalar()) text += " `" + node.Scalar() + "`";
    text.append(" into ").append(type);
    Problem(node.Mark().line + 1, text);
  }

 private:
  void Problem(int line, const std::string& text) {
    problems_.push_back("line " + std::to_string(line) + ": " + text);
  }

  // Suggests the table's nearest key when it is a slip away: a third of the key's length, at
  // least one and at most three edits.
  void NoteUnknown(const std::string& key, int line, std::string_view section, FieldTable table) {
    if (unknown_ == nullptr) return;
    const auto dotted = [&](std::string_view name) {
      return section.empty() ? std::string(name) : std::string(section) + "." + std::string(name);
    };
    const size_t reach = std::clamp<size_t>(key.size() / 3, 1, 3);
    size_t best = reach + 1;
    std::string suggestion;
    for (const auto& entry : table) {
      const size_t distance = EditDistance(key, entry.first);
      if (distance < best) {
        best = distance;
        suggestion = dotted(entry.first);
      }
    }
    unknown_->push_back(UnknownKey{dotted(key), line, suggestion});
  }

  std::vector<std::string> problems_;
  std::vector<UnknownKey>* unknown_;
};

using Node = YAML::Node;

void DecodePanel(Decoder& d, const Node& n, PanelConfig& p) {
  d.Fields(
      n, "PanelConfig", "panel",
      {
          {"api_base", [&](const Node& v) { d.Text(v, p.api_base); }},
          {"timeout", [&](const Node& v) { d.Text(v, p.timeout); }},
          {"download_timeout", [&](const Node& v) { d.Text(v, p.download_timeout); }},
          {"download_stall", [&](const Node& v) { d.Text(v, p.download_stall); }},
          {"proxy", [&](const Node& v) { d.Text(v, p.proxy); }},
          {"ca_file", [&](const Node& v) { d.Text(v, p.ca_file); }},
          {"proxy_ca_file", [&](const Node& v) { d.Text(v, p.proxy_ca_file); }},
          {"client_cert", [&](const Node& v) { d.Text(v, p.client_cert); }},
          {"client_key", [&](const Node& v) { d.Text(v, p.client_key); }},
          {"download_resume", [&](const Node& v) { d.Bool(v, p.download_resume); }},
          {"download_retries", [&](const Node& v) { d.OptionalInteger(v, p.download_retries); }},
          {"download_rate_limit", [&](const Node& v) { d.Text(v, p.download_rate_limit); }},
      });
}

void DecodeNode(Decoder& d, const Node& n, NodeConfig& p) {
  d.Fields(n, "NodeConfig", "node",
           {
               {"node_id", [&](const Node& v) { d.Integer(v, p.node_id); }},
               {"node_secret", [&](const Node& v) { d.Text(v, p.node_secret); }},
           });
}

void DecodePaths(Decoder& d, const Node& n, PathsConfig& p) {
  d.Fields(n, "PathsConfig", "paths",
           {
               {"current_binary", [&](const Node& v) { d.Text(v, p.current_binary); }},
               {"work_dir", [&](const Node& v) { d.Text(v, p.work_dir); }},
               {"state_dir", [&](const Node& v) { d.Text(v, p.state_dir); }},
               {"backup_dir", [&](const Node& v) { d.Text(v, p.backup_dir); }},
               {"keep_backups", [&](const Node& v) { d.Integer(v, p.keep_backups); }},
           });
}

void DecodeService(Decoder& d, const Node& n, ServiceConfig& s) {
  d.Fields(
      n, "ServiceConfig", "service",
      {
          {"name", [&](const Node& v) { d.Text(v, s.name); }},
          {"restart_command", [&](const Node& v) { d.TextList(v, s.restart_command); }},
          {"health_url", [&](const Node& v) { d.Text(v, s.health_url); }},
          {"health_timeout", [&](const Node& v) { d.Text(v, s.health_timeout); }},
          {"health_interval", [&](const Node& v) { d.Text(v, s.health_interval); }},
          {"restart_timeout", [&](const Node& v) { d.Text(v, s.restart_timeout); }},
          {"skip_restart", [&](const Node& v) { d.Bool(v, s.skip_restart); }},
          {"skip_health_check", [&](const Node& v) { d.Bool(v, s.skip_health_check); }},
          {"rollback_on_failure", [&](const Node& v) { d.TriState(v, s.rollback_on_failure); }},
          {"health_command", [&](const Node& v) { d.TextList(v, s.health_command); }},
          {"health_successes", [&](const Node& v) { d.OptionalInteger(v, s.health_successes); }},
          {"health_grace", [&](const Node& v) { d.Text(v, s.health_grace); }},
          {"pre_install", [&](const Node& v) { d.TextList(v, s.pre_install); }},
          {"post_install", [&](const Node& v) { d.TextList(v, s.post_install); }},
          {"defer_limit", [&](const Node& v) { d.Text(v, s.defer_limit); }},
          {"hook_timeout", [&](const Node& v) { d.Text(v, s.hook_timeout); }},
      });
}

void DecodeSecurity(Decoder& d, const Node& n, SecurityConfig& s) {
  d.Fields(n, "SecurityConfig", "security",
           {
               {"require_sha256", [&](const Node& v) { d.TriState(v, s.require_sha256); }},
               {"signature_public_key", [&](const Node& v) { d.Text(v, s.signature_public_key); }},
               {"allowed_signers", [&](const Node& v) { d.Text(v, s.allowed_signers); }},
           });
}

void DecodeRuntime(Decoder& d, const Node& n, RuntimeConfig& r) {
  d.Fields(n, "RuntimeConfig", "runtime",
           {
               {"poll_interval", [&](const Node& v) { d.Text(v, r.poll_interval); }},
               {"failed_release_hold", [&](const Node& v) { d.Text(v, r.failed_release_hold); }},
               {"skip_installed", [&](const Node& v) { d.Bool(v, r.skip_installed); }},
               {"poll_jitter", [&](const Node& v) { d.Text(v, r.poll_jitter); }},
               {"metrics_file", [&](const Node& v) { d.Text(v, r.metrics_file); }},
               {"update_window", [&](const Node& v) { d.TextList(v, r.update_window); }},
               {"update_window_tz", [&](const Node& v) { d.Text(v, r.update_window_tz); }},
           });
}

void DecodeDocument(Decoder& d, const Node& root, Config& c) {
  d.Fields(root, "Config", "",
           {
               {"panel", [&](const Node& n) { DecodePanel(d, n, c.panel); }},
               {"node", [&](const Node& n) { DecodeNode(d, n, c.node); }},
               {"paths", [&](const Node& n) { DecodePaths(d, n, c.paths); }},
               {"service", [&](const Node& n) { DecodeService(d, n, c.service); }},
               {"security", [&](const Node& n) { DecodeSecurity(d, n, c.security); }},
               {"runtime", [&](const Node& n) { DecodeRuntime(d, n, c.runtime); }},
           });
}

// The lines of `text`, without their line feeds.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

size_t Indentation(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == ' ')
    ++n;
  return n;
}

// What a line of a block is, read as a person reads it, which is all a message needs.
enum class LineKind { kBlank, kEntry, kOpensMapping, kItem, kOther };

LineKind KindOf(std::string_view line) {
  std::string_view s = line.substr(Indentation(line));
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  if (s.empty() || s.front() == '#') return LineKind::kBlank;
  if (s.front() == '-' && (s.size() == 1 || s[1] == ' ')) return LineKind::kItem;
  size_t i = 0;
  if (s.front() == '"' || s.front() == '\'') {
    // A quoted key: its colon comes after the closing quote.
    const size_t close = s.find(s.front(), 1);
    if (close == std::string_view::npos) return LineKind::kOther;
    i = close + 1;
  }
  for (; i < s.size(); ++i) {
    if (s[i] == '#' && i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) break;  // a comment
    if (s[i] != ':') continue;
    if (i + 1 == s.size()) return LineKind::kOpensMapping;
    if (s[i + 1] == ' ' || s[i + 1] == '\t') {
      const std::string_view rest = s.substr(i + 1);
      const size_t value = rest.find_first_not_of(" \t");
      return value == std::string_view::npos || rest[value] == '#' ? LineKind::kOpensMapping
                                                                   : LineKind::kEntry;
    }
  }
  return LineKind::kOther;
}

// A line left without its ":" makes the parser stop further down: at the next key, or past the
// comments or the list that follow it. The line (1-based) where the mapping broke, when
// `error_line` or the content line above it (past comments and list items) is one that stands
// among a mapping's entries and is none.
std::optional<int> BrokenMappingLine(std::string_view text, int error_line) {
  const std::vector<std::string_view> lines = Lines(text);
  if (error_line < 1 || static_cast<size_t>(error_line) > lines.size()) return std::nullopt;
  const auto skipped = [&](size_t i) {
    const LineKind kind = KindOf(lines[i]);
    return kind == LineKind::kBlank || kind == LineKind::kItem;
  };
  size_t at = static_cast<size_t>(error_line) - 1;
  if (KindOf(lines[at]) != LineKind::kOther) {
    while (at > 0 && skipped(at - 1))
      --at;
    if (at == 0 || KindOf(lines[at - 1]) != LineKind::kOther) return std::nullopt;
    --at;
  }
  // Among a mapping's entries: the first line above it that is not indented deeper (the values
  // of the entries before it are) is an entry level with it or a key that opens the mapping. A
  // line under an entry that has its value on its own line continues that value instead.
  const size_t indent = Indentation(lines[at]);
  for (size_t i = at; i > 0; --i) {
    const std::string_view line = lines[i - 1];
    const LineKind kind = KindOf(line);
    if (kind == LineKind::kBlank || Indentation(line) > indent) continue;
    // An item level with it makes it one more line of that list.
    if (kind == LineKind::kItem) {
      if (Indentation(line) == indent) return std::nullopt;
      continue;
    }
    const bool sibling = (kind == LineKind::kEntry || kind == LineKind::kOpensMapping) &&
                         Indentation(line) == indent;
    const bool parent = kind == LineKind::kOpensMapping && Indentation(line) < indent;
    if (sibling || parent) return static_cast<int>(at) + 1;
    return std::nullopt;
  }
  return static_cast<int>(at) + 1;
}

// yaml-cpp's messages for a mapping it could not go on with.
bool IsMappingError(const std::string& message) {
  return message == YAML::ErrorMsg::END_OF_MAP || message == YAML::ErrorMsg::BLOCK_ENTRY ||
         message == YAML::ErrorMsg::MAP_VALUE;
}

}  // namespace

Result<Config> ParseConfigYAML(const std::string& text, std::vector<UnknownKey>* unknown) {
  try {
    const YAML::Node root = YAML::Load(text);
    Config config;
    Decoder decoder(unknown);
    DecodeDocument(decoder, root, config);
    if (!decoder.ok()) return Fail(decoder.Report());
    return config;
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Fail("yaml: " + e.msg);
    const int line = e.mark.line + 1;
    if (IsMappingError(e.msg)) {
      if (const std::optional<int> broken = BrokenMappingLine(text, line)) {
        return Fail("yaml: line " + std::to_string(*broken) + ": mapping key without \":\" (" +
                    e.msg + (*broken == line ? "" : " at line " + std::to_string(line)) + ")");
      }
    }
    return Fail("yaml: line " + std::to_string(line) + ": " + e.msg);
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
}

}  // namespace kolvo::updater
