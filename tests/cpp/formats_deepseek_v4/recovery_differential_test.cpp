// The recovery against the straightforward form it replaced: every pattern searched over
// the whole text after the block start, whatever lies there. That form reads the rest of
// the text once for every opener without a closer after it (quadratic on a long
// malformed call); the recovery must give exactly its results, engine limits included.
#include <gtest/gtest.h>

#include <random>

#include "base/panic.h"
#include "base/regex.h"
#include "base/unicode.h"
#include "formats/deepseek/v4_recovery.h"

namespace druvo::formats::deepseek {
namespace {

using V = DeepSeekV4Version;
using Tools = std::vector<DeepSeekV4DeclaredTool>;

// The reference returns nothing unless the whole text ends with this spelling.
constexpr std::string_view kEos = "<｜end▁of▁sentence｜>";

// The reference: the recovery as it was, each pattern walked over all of `after`.
namespace reference {

constexpr std::string_view kEndThink = "</think>";
constexpr std::string_view kCmdAttribute = "cmd=\"\"";
// Matches '<' followed by one of two forms: the marker and up to 48 characters without quotes or
// angle brackets (but not a closing tag or a parameter tag), or optional blanks, "invoke" and up
// to 8 characters without a newline. Then comes name=" and a captured name of letters, digits,
// '_', '.' and '-'. The capture may be empty, as in name="".
constexpr std::string_view kInvokeNamePattern =
    R"(<(?:｜DSML｜(?!/)(?!\s*[Pp]arameter)[^\x22<>]{0,48}|\s*invoke[^\x22<>\n]{0,8})name\s*=\s*\x22\s*([A-Za-z0-9_.\-]*)\s*)";
// (?s) lets the lazy value cross newlines and stop at the first parameter closer. The marker and
// the case of 'P' are optional on both tags. The string flag is captured only when it is true or
// false, so string="maybe" makes the element not match.
constexpr std::string_view kParameterPattern =
    R"((?s)<(?:｜DSML｜)?\s*[Pp]arameter[ >]*name=\x22([^\x22\n]+)\x22(?: string=\x22(true|false)\x22)?\s*>(.*?)</(?:｜DSML｜)?\s*[Pp]arameter>)";
// A value ends at the first quote followed by another attribute, '/', '<' or the end of the text.
// A quote followed by anything else stays inside the value, and an opening quote with no such
// closing quote matches nothing.
constexpr std::string_view kAttributePattern =
    R"((?s)([A-Za-z_][A-Za-z0-9_]*)=\x22(.*?)\x22(?=\s+[A-Za-z_][A-Za-z0-9_]*=\x22|\s*[/<]|\s*$))";

const base::Regex& invoke_name_regex() {
  // Compiled once on first use; value() assumes the fixed pattern compiles.
  static const base::Regex regex = base::Regex::compile(kInvokeNamePattern).value();
  return regex;
}
const base::Regex& parameter_regex() {
  static const base::Regex regex = base::Regex::compile(kParameterPattern).value();
  return regex;
}
const base::Regex& attribute_regex() {
  static const base::Regex regex = base::Regex::compile(kAttributePattern).value();
  return regex;
}

// Panics if a group that every match of the pattern sets comes back absent.
std::string_view required_group(const base::RegexCaptures& captures, std::string_view subject, std::size_t k,
                                 const char* what) {
  auto group = captures.group(subject, k);
  if (!group) panic(what);
  return *group;
}

// Collects each match that for_each_captures reports under kRecoveryMatchLimit. Its return status
// is discarded, so matches found before a search stops still count, and the recovery under test
// must give the same results.
std::vector<base::RegexCaptures> all_captures(const base::Regex& regex, std::string_view text) {
  std::vector<base::RegexCaptures> found;
  (void)regex.for_each_captures(text, kRecoveryMatchLimit,
                                [&](const base::RegexCaptures& captures) { found.push_back(captures); });
  return found;
}

// Only the first match from offset 0, under the same limit.
std::optional<base::RegexCaptures> first_captures(const base::Regex& regex, std::string_view text) {
  auto found = regex.captures_at(text, 0, kRecoveryMatchLimit);
  if (!found) return std::nullopt;
  return std::move(*found);
}

// First comes a declared tool whose name=" text appears; this is a prefix test, so a tool "get"
// matches name="get_weather, and tools order decides. Then a lone declared tool is taken. Last
// comes the best parameter-tag score, refused when it is zero.
std::optional<std::string> fallback_tool_name(std::string_view after, std::span<const DeepSeekV4DeclaredTool> tools) {
  if (tools.empty()) return std::nullopt;
  for (const auto& tool : tools) {
    if (after.find("name=\"" + tool.name) != std::string_view::npos) return tool.name;
  }
  if (tools.size() == 1) return tools.front().name;
  auto [name, score] = best_tool_by_parameter_tags(after, tools);
  if (score == 0) return std::nullopt;
  return std::move(name);
}

void parameter_elements(std::string_view after, std::span<const base::JsonMember> properties,
                        std::vector<RecoveryArgument>& args) {
  // Each complete parameter element becomes an argument. A name that canonical_parameter_name does
  // not map keeps its spelling, and a missing flag is Unstated rather than false.
  for (const auto& captures : all_captures(parameter_regex(), after)) {
    const std::string_view name = required_group(captures, after, 1, "name");
    const std::string_view value = required_group(captures, after, 3, "value");
    const auto flag_text = captures.group(after, 2);
    const RecoveryStringFlag flag = !flag_text              ? RecoveryStringFlag::Unstated
                                    : *flag_text == "true" ? RecoveryStringFlag::True
                                                           : RecoveryStringFlag::False;
    std::string canonical = canonical_parameter_name(name, properties).value_or(std::string(name));
    args.push_back(build_recovery_argument(std::move(canonical), std::string(value), flag, properties));
  }
}

void property_elements(std::string_view after, std::span<const base::JsonMember> properties,
                       std::vector<RecoveryArgument>& args) {
  // Schema order decides the argument order here. Each property's first <name>value</name> counts,
  // and a parameter closer may close it too.
  const std::string marker = base::Regex::escape(kDsmlMarker);
  for (const auto& property : properties) {
    const std::string name = base::Regex::escape(property.key);
    // Names are escaped, so "a.b" matches only a literal dot. An empty property name gives "<>"
    // closed by "</>".
    auto regex = base::Regex::compile("(?s)<" + name + ">(.*?)</(?:" + name + "|(?:" + marker + R"()?\s*[Pp]arameter)>)");
    if (!regex) panic("escaped schema name");
    auto captures = first_captures(*regex, after);
    if (!captures) continue;
    const std::string_view value = required_group(*captures, after, 1, "value");
    args.push_back(build_recovery_argument(property.key, std::string(value), RecoveryStringFlag::Unstated, properties));
  }
}

// Blank values are skipped. Only names that canonical_parameter_name maps to a property are kept,
// so unmapped attributes add nothing.
void attributes(std::string_view after, std::span<const base::JsonMember> properties,
                std::vector<RecoveryArgument>& args) {
  for (const auto& captures : all_captures(attribute_regex(), after)) {
    const std::string_view name = required_group(captures, after, 1, "name");
    const std::string_view value = base::trim_white_space(required_group(captures, after, 2, "value"));
    if (value.empty()) continue;
    if (auto canonical = canonical_parameter_name(name, properties)) {
      args.push_back(build_recovery_argument(std::move(*canonical), std::string(value), RecoveryStringFlag::Unstated,
                                             properties));
    }
  }
}

void cmd_attribute(std::string_view after, std::span<const base::JsonMember> properties,
                   std::vector<RecoveryArgument>& args) {
  // Only the first cmd="" counts. Its value is the trimmed text up to the next "</" or the end,
  // e.g. cmd="" ls -la </x> gives "ls -la". It is kept only if "cmd" maps to a property.
  const std::size_t at = after.find(kCmdAttribute);
  if (at == std::string_view::npos) return;
  std::string_view rest = after.substr(at + kCmdAttribute.size());
  rest = rest.substr(0, rest.find("</"));
  const std::string_view value = base::trim_white_space(rest);
  if (value.empty()) return;
  if (auto canonical = canonical_parameter_name("cmd", properties)) {
    args.push_back(build_recovery_argument(std::move(*canonical), std::string(value), RecoveryStringFlag::Unstated,
                                           properties));
  }
}

// True only for a non-empty "required" array; a missing field or a non-array field means no
// parameter is required.
bool has_required_parameters(const base::JsonValue& schema) {
  const base::JsonValue* required = schema.find("required");
  return required != nullptr && required->is_array() && !required->as_array()->empty();
}

// The steps run in order. Strip the end-of-sentence suffix, then split off reasoning at the first
// </think> when thinking. Find the first block start, refuse more than one invoke opener and pick
// a name. Arguments come from the first source that yields any.
std::optional<RecoveryResult> recover(std::string_view full_text, DeepSeekV4Version version, bool thinking,
                                      std::span<const DeepSeekV4DeclaredTool> tools) {
  if (!full_text.ends_with(kEos)) return std::nullopt;
  std::string_view rest = full_text.substr(0, full_text.size() - kEos.size());

  std::string_view reasoning;
  if (thinking) {
    const std::size_t end_think = rest.find(kEndThink);
    if (end_think == std::string_view::npos) return std::nullopt;
    reasoning = rest.substr(0, end_think);
    rest = rest.substr(end_think + kEndThink.size());
  }

  // The block start has no closing '>' in the search, so "<｜DSML｜tool_callsx" still counts, as a
  // table case checks.
  const std::string block_start = std::string("<").append(kDsmlMarker).append(v4_tag_names(version).calls);
  const std::size_t block_at = rest.find(block_start);
  if (block_at == std::string_view::npos) return std::nullopt;
  const std::string_view content = rest.substr(0, block_at);
  const std::string_view after = rest.substr(block_at + block_start.size());

  // Openers are searched only after the block start. Two or more mean several calls whose
  // parameters cannot be told apart, so nothing is recovered.
  const auto openers = all_captures(invoke_name_regex(), after);
  if (openers.size() > 1) return std::nullopt;

  std::optional<std::string> tool_name;
  if (!openers.empty()) {
    // An empty captured name, as in name="", falls through to the fallback.
    if (auto named = openers.front().group(after, 1); named && !named->empty()) tool_name = std::string(*named);
  }
  if (!tool_name) tool_name = fallback_tool_name(after, tools);
  if (!tool_name) return std::nullopt;

  const auto known = std::find_if(tools.begin(), tools.end(),
                                  [&](const DeepSeekV4DeclaredTool& tool) { return tool.name == *tool_name; });
  // An undeclared tool name gets no properties, which skips the property-element search.
  const std::span<const base::JsonMember> properties =
      known == tools.end() ? std::span<const base::JsonMember>{} : schema_properties(known->parameters);

  std::vector<RecoveryArgument> args;
  parameter_elements(after, properties, args);
  // Each later source runs only when the earlier ones found nothing, so arguments from different
  // sources are never mixed.
  if (args.empty() && !properties.empty()) property_elements(after, properties, args);
  if (args.empty()) attributes(after, properties, args);
  if (args.empty()) cmd_attribute(after, properties, args);
  // A declared tool with required parameters and no arguments is refused; a tool that is not
  // declared is returned with empty arguments.
  if (known != tools.end() && args.empty() && has_required_parameters(known->parameters)) return std::nullopt;

  RecoveryResult result;
  result.thinking = std::string(base::trim_white_space(reasoning));
  // Trimmed, e.g. "Let me check.\n\n" becomes "Let me check.".
  result.content = std::string(base::trim_white_space(content));
  result.calls.push_back(RecoveryToolCall{std::move(*tool_name), std::move(args)});
  return result;
}

}  // namespace reference

DeepSeekV4DeclaredTool declared(std::string name, std::string_view schema) {
  // Each schema literal below must be valid JSON, since value() is taken unchecked.
  return {std::move(name), base::read_json(schema).value()};
}

// Tool sets the cases choose from: none, one with a required parameter, one whose only
// parameter is a command, two that share a parameter, and one whose parameter names need
// escaping in a pattern, and one with a one-letter parameter.
const std::vector<Tools>& tool_sets() {
  // Cases refer to these by index: 0 none, 1 get_weather, 2 bash, 3 a and b, 4 odd, 5 one.
  static const std::vector<Tools> sets{
      {},
      {declared("get_weather", R"({"type": "object", "properties": {"city": {"type": "string"},
          "days": {"type": "integer"}}, "required": ["city"]})")},
      {declared("bash", R"({"properties": {"command": {"type": "string"}}})")},
      {declared("a", R"({"properties": {"x": {}, "y": {"type": "integer"}}})"),
       declared("b", R"({"properties": {"y": {}, "Max_Results": {"type": "integer"}}})")},
      {declared("odd", R"({"properties": {"a.b": {"type": "integer"}, "p</parameter": {}, "": {}}})")},
      {declared("one", R"({"properties": {"x": {"type": "integer"}}})")},
  };
  return sets;
}

struct Case {
  std::string what;
  std::string text;  // the whole completion, end-of-sentence spelling included
  // The default 0 is the empty tool set.
  std::size_t tools = 0;  // index into tool_sets()
  bool thinking = false;
  V version = V::V4;
};

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  // Reserves the final size once before appending n copies.
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::string completion(std::string_view after, std::string_view before = "Let me check.\n\n") {
  // Adds no block closer, so the result is a malformed call unless the body supplies one.
  return std::string(before) + "<｜DSML｜tool_calls>" + std::string(after) + std::string(kEos);
}

void expect_same(const Case& c) {
  const Tools& tools = tool_sets()[c.tools];
  // Both take identical arguments, and whole results are compared, including the case where both
  // return nothing.
  const auto got = recover_v4_tool_calls(c.text, c.version, c.thinking, tools);
  const auto want = reference::recover(c.text, c.version, c.thinking, tools);
  EXPECT_EQ(got, want) << c.what << " (text of " << c.text.size() << " bytes)";
}

TEST(DeepSeekV4RecoveryDifferential, TableOfMalformedAndWellFormedCalls) {
  const std::string invoke = "<｜DSML｜invoke name=\"get_weather\">";
  const std::string unclosed = "<parameter name=\"x\">";
  const std::string city = "<｜DSML｜parameter name=\"city\" string=\"true\">Paris</｜DSML｜parameter>";
  const std::string big(1'100'000, 'v');  // a value past the engine's limit of one search
  // Runs of 2000 openers without closers are where a per-opener whole-text search is slowest. The
  // cases with big probe each pattern's match limit, and the \xff cases place invalid UTF-8 after
  // the last match.
  const std::vector<Case> cases{
      {"well formed", "Sure.\n\n<｜DSML｜tool_calls>\n" + invoke + "\n" + city + "\n</｜DSML｜invoke>\n</｜DSML｜tool_calls>" +
                          std::string(kEos), 1},
      {"well formed, V4.1, thinking",
       "Plan.</think>Sure.\n\n<｜DSML｜ calls>\n<｜DSML｜ invoke name=\"f\">\n<｜DSML｜ parameter name=\"x\" "
       "string=\"false\">[1,2]</｜DSML｜ parameter>\n</｜DSML｜ invoke>\n</｜DSML｜ calls>" + std::string(kEos),
       0, true, V::V41},
      {"unclosed parameters, no tools", completion(invoke + repeat(unclosed, 2000))},
      {"unclosed parameters, a tool with a required parameter", completion(invoke + repeat(unclosed, 2000)), 1},
      {"unclosed parameters, then one closer", completion(invoke + repeat(unclosed, 500) + "</parameter>")},
      {"a closed parameter, then unclosed ones", completion(invoke + city + repeat(unclosed, 2000)), 1},
      {"unclosed ones around a closed one", completion(invoke + repeat(unclosed, 300) + city + repeat(unclosed, 300))},
      {"closers before every opener", completion(invoke + repeat("</parameter>", 300) + repeat(unclosed, 300))},
      {"closers with blanks", completion(invoke + unclosed + "a</ \u3000 Parameter>" + repeat(unclosed, 100))},
      {"unclosed property elements, then a closed one", completion(invoke + repeat("<city>", 2000) + "<days>3</days>"), 1},
      {"property elements closed by a parameter closer", completion(repeat("<city>", 500) + "</｜DSML｜parameter>"), 1},
      {"a property element closed by its own name only", completion("<days>4</days>" + repeat("<city>", 500)), 1},
      {"property names that need escaping", completion("<a.b>1</a.b><p</parameter>x</p</parameter><>e</>"), 4},
      {"opening quotes with no closing quote", completion(invoke + repeat(" x=\"a", 2000))},
      {"a closing quote first, then opening quotes only",
       completion("<bash cmd=\"ls\"/>" + repeat(" b=\"a", 2000)), 2},
      {"opening quotes, then one closing quote at the end", completion("<invoke name=\"a\"/>" + repeat(" x=\"a", 500) + "\"/>"), 3},
      {"many attributes", completion("<invoke name=\"a\">" + repeat(" y=\"2\"", 2000) + "/>"), 3},
      {"an attribute right after the block start's name", "<｜DSML｜tool_callsx=\"1\"/>" + std::string(kEos), 5},
      {"names of digits and letters", completion("<invoke name=\"a\"> 9=\"1\"/> 9y=\"2\"/> _=\"3\" x9=\"4\"<y=\"5\"<"), 3},
      {"an attribute value past the engine's limit", completion("<bash cmd=\"" + big + "\"/>"), 2},
      {"no block start", "<｜DSML｜invoke name=\"f\">" + repeat(unclosed, 100) + std::string(kEos)},
      {"two invoke elements", completion(invoke + city + "</｜DSML｜invoke>" + invoke + repeat(unclosed, 100))},
      {"an unclosed parameter with more than the limit after it", completion(invoke + unclosed + big)},
      {"a value past the limit, then a short element",
       completion(invoke + unclosed + big + "</parameter>" + city)},
      {"a short element, then a value past the limit",
       completion(invoke + city + unclosed + big + "</parameter>" + city), 1},
      {"a property element past the limit", completion("<city>" + big + "</city><days>2</days>"), 1},
      {"not UTF-8 after the last closer", completion(invoke + city + "\xff")},
      {"not UTF-8 after the last property closer", completion("<days>4</days>\xff<city>"), 1},
      {"not UTF-8 after the last closing quote", completion("<bash cmd=\"ls\"/>\xff"), 2},
  };
  // Every case is checked even after a mismatch, since EXPECT_EQ does not stop the test.
  for (const auto& c : cases) expect_same(c);
}

// Random texts made of the pieces the patterns care about, with a fixed seed.
TEST(DeepSeekV4RecoveryDifferential, RandomTexts) {
  // The pieces include near-misses of each pattern: spaced and capitalised tags, an unknown flag
  // value, bare quotes and equals signs, wide and non-breaking spaces, multi-byte text and a lone
  // 0xff byte.
  static const std::vector<std::string_view> pieces{
      "<｜DSML｜tool_calls>", "<｜DSML｜ calls>", "</think>", "<｜DSML｜invoke name=\"get_weather\">",
      "<invoke name=\"bash\">", "<｜DSML｜ invoke name=\"a\"/>", "name=\"b\"", "name=\"",
      "<｜DSML｜parameter name=\"city\" string=\"true\">", "<parameter name=\"days\">",
      "<Parameter name=\"x\" string=\"false\">", "< parameter >name=\"Max_Results\">", "<｜DSML｜ parameter name=\"cmd\">",
      "<parameter name=\"y\" string=\"maybe\">", "</｜DSML｜parameter>", "</parameter>", "</ Parameter>",
      "</｜DSML｜ parameter>", "<city>", "</city>", "<days>", "</days>", "<command>", "</command>", "<a.b>", "</a.b>",
      "<x>", "</x>", "<y>", "</y>", "cmd=\"", "cmd=\"\"", "command=\"", "city=\"", "x=\"", "=\"", "\"", "=", " ", "  ",
      "\n", "\t", "\u3000", "\u00a0", "/", "/>", "<", ">", "</", "Paris", "42", "[1, 2]", "{\"k\": 1}", "forty",
      "é", "日本", "abc", "_9", "9a", "a_b", "Max_Results", "\xff",
  };
  // A fixed seed, so a failing case number always reproduces the same text.
  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<std::size_t> length(0, 40);
  std::uniform_int_distribution<std::size_t> tool_set(0, tool_sets().size() - 1);
  // Draws of 0 to 9 set the odds. One in ten cases uses thinking and two in ten use V4.1. Eight in
  // ten add a block start and nine in ten add the end of sentence. Seven in ten thinking cases get
  // a </think> prefix.
  std::uniform_int_distribution<int> coin(0, 9);
  constexpr int kCases = 6000;
  int recovered = 0;
  for (int i = 0; i < kCases; ++i) {
    Case c;
    c.what = "random case " + std::to_string(i);
    c.thinking = coin(rng) == 0;
    c.version = coin(rng) < 2 ? V::V41 : V::V4;
    c.tools = tool_set(rng);
    // Most texts open a block early, so that the searches after it get to run.
    if (coin(rng) < 8) c.text += c.version == V::V4 ? "<｜DSML｜tool_calls>" : "<｜DSML｜ calls>";
    const std::size_t n = length(rng);
    for (std::size_t k = 0; k < n; ++k) c.text += pieces[piece(rng)];
    if (coin(rng) != 0) c.text += kEos;
    // Prepended last, so </think> precedes any block start. The other thinking texts reach the
    // missing-marker exit.
    if (c.thinking && coin(rng) < 7) c.text = "Plan. </think>" + c.text;
    // The reference result drives the recovered count, so the count describes the mix of texts.
    const auto want = reference::recover(c.text, c.version, c.thinking, tool_sets()[c.tools]);
    recovered += want.has_value();
    const auto got = recover_v4_tool_calls(c.text, c.version, c.thinking, tool_sets()[c.tools]);
    // ASSERT stops at the first mismatch, so only one long text is printed.
    ASSERT_EQ(got, want) << c.what << ": " << c.text;
  }
  // The mix reaches the interesting paths: many texts recover, many do not.
  EXPECT_GT(recovered, kCases / 4);
  EXPECT_LT(recovered, kCases * 3 / 4);
}

// The loop case from the parser's side: a long run of unclosed parameter elements comes
// back as the named call without arguments (no tool declared), or as nothing when the
// declared tool requires a parameter.
TEST(DeepSeekV4RecoveryDifferential, LongUnclosedCallRecoversTheNamedCall) {
  const std::string text =
      completion("\n<｜DSML｜invoke name=\"get_weather\">\n" + repeat("<parameter name=\"x\">", 20'000));
  // No reasoning, the lead text trimmed, and one call named from the invoke opener with no
  // arguments, since no source finds any.
  const RecoveryResult expected{"", "Let me check.", {RecoveryToolCall{"get_weather", {}}}};
  EXPECT_EQ(recover_v4_tool_calls(text, V::V4, false, {}), expected);
  // get_weather in tool set 1 requires city, so a call without arguments is refused.
  EXPECT_EQ(recover_v4_tool_calls(text, V::V4, false, tool_sets()[1]), std::nullopt);
}

}  // namespace
}  // namespace druvo::formats::deepseek
