#include "base/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstring>
#include <utility>

#include "base/alloc.h"
#include "base/debug_text.h"
#include "base/panic.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace druvo::base {

namespace {

using Range = std::pair<char32_t, char32_t>;
using Ranges = std::vector<Range>;

constexpr char32_t kMaxCodePoint = 0x10FFFF;

// Unicode 16.0 White_Space.
constexpr Range kWhiteSpace[] = {
    {0x09, 0x0D},     {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},     {0x1680, 0x1680},
    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

// Unicode 16.0 Script=Han.
constexpr Range kHanScript[] = {
    {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x3005, 0x3005},
    {0x3007, 0x3007},   {0x3021, 0x3029},   {0x3038, 0x303B},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xF900, 0xFA6D},   {0xFA70, 0xFAD9},   {0x16FE2, 0x16FE3},
    {0x16FF0, 0x16FF1}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B739}, {0x2B740, 0x2B81D},
    {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2EBF0, 0x2EE5D}, {0x2F800, 0x2FA1D},
    {0x30000, 0x3134A}, {0x31350, 0x323AF},
};

// Unicode 16.0 code points whose Script_Extensions include Han.
constexpr Range kHanScriptExtensions[] = {
    {0x00B7, 0x00B7},   {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},
    {0x2FF0, 0x2FFF},   {0x3001, 0x3003},   {0x3005, 0x3011},   {0x3013, 0x301F},
    {0x3021, 0x302D},   {0x3030, 0x3030},   {0x3037, 0x303F},   {0x30FB, 0x30FB},
    {0x3190, 0x319F},   {0x31C0, 0x31E5},   {0x31EF, 0x31EF},   {0x3220, 0x3247},
    {0x3280, 0x32B0},   {0x32C0, 0x32CB},   {0x32FF, 0x32FF},   {0x3358, 0x3370},
    {0x337B, 0x337F},   {0x33E0, 0x33FE},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA700, 0xA707},   {0xF900, 0xFA6D},   {0xFA70, 0xFAD9},   {0xFE45, 0xFE46},
    {0xFF61, 0xFF65},   {0x16FE2, 0x16FE3}, {0x16FF0, 0x16FF1}, {0x1D360, 0x1D371},
    {0x1F250, 0x1F251}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B739}, {0x2B740, 0x2B81D},
    {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2EBF0, 0x2EE5D}, {0x2F800, 0x2FA1D},
    {0x30000, 0x3134A}, {0x31350, 0x323AF},
};

// ---------------------------------------------------------------------------------------
// PCRE2's memory (compiled programs, match data, contexts, JIT stacks) comes from the
// allocator hook. The hook's free needs the block's size, kept in a header.

constexpr std::size_t kBlockHeader = 16;

void* pcre2_block_alloc(PCRE2_SIZE size, void*) {
  if (size > SIZE_MAX - kBlockHeader) return nullptr;
  auto* block = static_cast<unsigned char*>(global_alloc(size + kBlockHeader, kBlockHeader));
  if (block == nullptr) return nullptr;
  const std::size_t total = size + kBlockHeader;
  std::memcpy(block, &total, sizeof total);
  return block + kBlockHeader;
}

void pcre2_block_free(void* ptr, void*) {
  if (ptr == nullptr) return;
  auto* block = static_cast<unsigned char*>(ptr) - kBlockHeader;
  std::size_t total = 0;
  std::memcpy(&total, block, sizeof total);
  global_dealloc(block, total, kBlockHeader);
}

pcre2_general_context* general_context() {
  static pcre2_general_context* const context = [] {
    pcre2_general_context* c = pcre2_general_context_create(pcre2_block_alloc, pcre2_block_free, nullptr);
    if (c == nullptr) panic("regex: out of memory for the general context");
    return c;
  }();
  return context;
}

// Compiles a bare PCRE2 pattern (no translation) in UTF mode with Unicode properties, for
// the probes of PCRE2's own property data; null when PCRE2 refuses the pattern.
pcre2_code* compile_probe(std::string_view pattern) {
  pcre2_compile_context* context = pcre2_compile_context_create(general_context());
  if (!context) panic("regex: out of memory for compile context");
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error, &error_offset, context);
  pcre2_compile_context_free(context);
  return code;
}

// ---------------------------------------------------------------------------------------
// Code point range sets.

Ranges normalized(Ranges r) {
  std::sort(r.begin(), r.end());
  Ranges out;
  for (const auto& [lo, hi] : r) {
    if (!out.empty() && lo <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, hi);
    } else {
      out.emplace_back(lo, hi);
    }
  }
  return out;
}

template <std::size_t N>
Ranges ranges_of(const Range (&table)[N]) {
  return normalized(Ranges(std::begin(table), std::end(table)));
}

Ranges complement(const Ranges& r) {
  Ranges out;
  char32_t next = 0;
  for (const auto& [lo, hi] : r) {
    if (lo > next) out.emplace_back(next, lo - 1);
    next = hi + 1;
  }
  if (next <= kMaxCodePoint) out.emplace_back(next, kMaxCodePoint);
  return out;
}

Ranges intersect(const Ranges& a, const Ranges& b) {
  Ranges out;
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t lo = std::max(a[i].first, b[j].first);
    const char32_t hi = std::min(a[i].second, b[j].second);
    if (lo <= hi) out.emplace_back(lo, hi);
    if (a[i].second < b[j].second) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

Ranges unite(const Ranges& a, const Ranges& b) {
  Ranges all = a;
  all.insert(all.end(), b.begin(), b.end());
  return normalized(std::move(all));
}

// ---------------------------------------------------------------------------------------
// General categories (PCRE2's data). Bit i is category kCategoryNames[i].

constexpr std::array<std::string_view, 30> kCategoryNames = {
    "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps", "Pe",
    "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn",
};
constexpr std::uint32_t kAllCategories = (std::uint32_t{1} << 30) - 1;

constexpr std::uint32_t bits(int first, int last) {
  std::uint32_t m = 0;
  for (int i = first; i <= last; ++i) m |= std::uint32_t{1} << i;
  return m;
}

struct MajorCategory {
  char letter;
  std::uint32_t mask;
};
constexpr MajorCategory kMajorCategories[] = {
    {'L', bits(0, 4)},   {'M', bits(5, 7)},   {'N', bits(8, 10)},  {'P', bits(11, 17)},
    {'S', bits(18, 21)}, {'Z', bits(22, 24)}, {'C', bits(25, 29)},
};

struct CategoryAlias {
  std::string_view name;  // normalized: lower case, no blanks, underscores or hyphens
  std::uint32_t mask;
};

constexpr std::uint32_t cat(int i) { return std::uint32_t{1} << i; }

constexpr CategoryAlias kCategoryAliases[] = {
    {"l", bits(0, 4)},
    {"letter", bits(0, 4)},
    {"lc", bits(0, 2)},
    {"l&", bits(0, 2)},
    {"casedletter", bits(0, 2)},
    {"lu", cat(0)},
    {"uppercaseletter", cat(0)},
    {"ll", cat(1)},
    {"lowercaseletter", cat(1)},
    {"lt", cat(2)},
    {"titlecaseletter", cat(2)},
    {"lm", cat(3)},
    {"modifierletter", cat(3)},
    {"lo", cat(4)},
    {"otherletter", cat(4)},
    {"m", bits(5, 7)},
    {"mark", bits(5, 7)},
    {"combiningmark", bits(5, 7)},
    {"mn", cat(5)},
    {"nonspacingmark", cat(5)},
    {"mc", cat(6)},
    {"spacingmark", cat(6)},
    {"me", cat(7)},
    {"enclosingmark", cat(7)},
    {"n", bits(8, 10)},
    {"number", bits(8, 10)},
    {"nd", cat(8)},
    {"decimalnumber", cat(8)},
    {"digit", cat(8)},
    {"nl", cat(9)},
    {"letternumber", cat(9)},
    {"no", cat(10)},
    {"othernumber", cat(10)},
    {"p", bits(11, 17)},
    {"punctuation", bits(11, 17)},
    {"punct", bits(11, 17)},
    {"pc", cat(11)},
    {"connectorpunctuation", cat(11)},
    {"pd", cat(12)},
    {"dashpunctuation", cat(12)},
    {"ps", cat(13)},
    {"openpunctuation", cat(13)},
    {"pe", cat(14)},
    {"closepunctuation", cat(14)},
    {"pi", cat(15)},
    {"initialpunctuation", cat(15)},
    {"pf", cat(16)},
    {"finalpunctuation", cat(16)},
    {"po", cat(17)},
    {"otherpunctuation", cat(17)},
    {"s", bits(18, 21)},
    {"symbol", bits(18, 21)},
    {"sm", cat(18)},
    {"mathsymbol", cat(18)},
    {"sc", cat(19)},
    {"currencysymbol", cat(19)},
    {"sk", cat(20)},
    {"modifiersymbol", cat(20)},
    {"so", cat(21)},
    {"othersymbol", cat(21)},
    {"z", bits(22, 24)},
    {"separator", bits(22, 24)},
    {"zs", cat(22)},
    {"spaceseparator", cat(22)},
    {"zl", cat(23)},
    {"lineseparator", cat(23)},
    {"zp", cat(24)},
    {"paragraphseparator", cat(24)},
    {"c", bits(25, 29)},
    {"other", bits(25, 29)},
    {"cc", cat(25)},
    {"control", cat(25)},
    {"cntrl", cat(25)},
    {"cf", cat(26)},
    {"format", cat(26)},
    {"cs", cat(27)},
    {"surrogate", cat(27)},
    {"co", cat(28)},
    {"privateuse", cat(28)},
    {"cn", cat(29)},
    {"unassigned", cat(29)},
    {"any", kAllCategories},
    {"assigned", kAllCategories & ~cat(29)},
};

std::string normalize_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == ' ' || c == '_' || c == '-') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

std::optional<std::uint32_t> category_mask(std::string_view name) {
  const std::string n = normalize_name(name);
  for (const auto& alias : kCategoryAliases) {
    if (alias.name == n) return alias.mask;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Sets of characters as the translation builds them.

// A union of members: general categories, explicit ranges and opaque PCRE2 class items
// (such as `\d` or `\p{Greek}`), optionally complemented as a whole.
struct ClassSet {
  bool negated = false;
  std::uint32_t categories = 0;
  Ranges ranges;
  std::vector<std::string> raw;  // each with its complement in raw_complement, or ""
  std::vector<std::string> raw_complement;

  bool has_only_categories() const { return ranges.empty() && raw.empty(); }
  bool has_only_ranges() const { return categories == 0 && raw.empty(); }
};

// Either a closed form (one PCRE2 class) or a pattern that consumes exactly one character
// of the set, built from look-arounds when the set has no single-class form.
struct SetExpr {
  std::optional<ClassSet> set;
  std::string pattern;
};

void append_code_point(std::string& out, char32_t cp) { out += fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(cp)); }

void append_ranges(std::string& out, const Ranges& ranges) {
  for (auto [lo, hi] : ranges) {
    // Surrogates cannot be written in a UTF pattern; they never occur in a subject.
    if (lo >= 0xD800 && lo <= 0xDFFF) lo = 0xE000;
    if (hi >= 0xD800 && hi <= 0xDFFF) hi = 0xD7FF;
    if (lo > hi) continue;
    append_code_point(out, lo);
    if (hi != lo) {
      out += '-';
      append_code_point(out, hi);
    }
  }
}

// ---------------------------------------------------------------------------------------
// General categories: PCRE2's data against the library's own.
//
// PCRE2 carries its own copy of the Unicode character data, which may be older than the
// Unicode 16.0 tables the rest of the library classifies with. Characters assigned or
// re-classified since (new scripts, ideographs, numerals) would then fall outside `\p{L}`
// and the like, and a split pattern would cut text around them differently from the
// tokenizers the vocabularies were trained with. So, once per process, PCRE2 is asked
// about every assigned code point's Unicode 16.0 category; where the two disagree, a set
// of categories is written as PCRE2's property items plus the code points those lack or,
// when PCRE2 would count in the set a code point that Unicode 16.0 does not, as explicit
// ranges from the library's own tables.

struct CategoryDisagreement {
  char32_t cp;
  std::uint8_t ours;   // category index (bit) in the library's tables
  std::uint8_t pcre2;  // category index PCRE2 gives it
};

// Every match start of `pattern` (a bare PCRE2 pattern, no translation) in `text`.
std::vector<std::size_t> raw_match_starts(const std::string& pattern, std::string_view text) {
  std::vector<std::size_t> starts;
  if (text.empty()) return starts;
  pcre2_code* code = compile_probe(pattern);
  if (!code) panic(fmt::format("regex: cannot compile the category probe {}", pattern));
  pcre2_match_data* data = pcre2_match_data_create(1, general_context());
  if (!data) panic("regex: out of memory for match data");
  const bool jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::size_t at = 0;
  while (at < text.size()) {
    const int rc = jit ? pcre2_jit_match(code, subject, text.size(), at, 0, data, nullptr)
                       : pcre2_match(code, subject, text.size(), at, PCRE2_NO_UTF_CHECK, data, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) panic(fmt::format("regex: category probe {} failed: {}", pattern, rc));
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    starts.push_back(ovector[0]);
    at = ovector[1] > ovector[0] ? ovector[1] : ovector[0] + decode_utf8_at(text, ovector[0]).len;
  }
  pcre2_match_data_free(data);
  pcre2_code_free(code);
  return starts;
}

std::vector<CategoryDisagreement> find_category_disagreements() {
  // The UTF-8 text of each category's code points. Unassigned code points are left out
  // (an assignment is never taken back, so PCRE2 has none that Unicode 16.0 lacks), and so
  // are private-use ones, which never change.
  std::array<std::string, kCategoryNames.size()> members;
  for (char32_t cp = 0; cp <= kMaxCodePoint; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const GeneralCategory gc = general_category(cp);
    if (gc == GeneralCategory::Cn || gc == GeneralCategory::Co || gc == GeneralCategory::Cs) continue;
    append_utf8(members[static_cast<std::size_t>(gc)], cp);
  }
  std::vector<CategoryDisagreement> found;
  std::string disagreeing;  // the text of the code points found, in `found` order
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string_view text = members[i];
    for (std::size_t at : raw_match_starts(fmt::format("\\P{{{}}}", kCategoryNames[i]), text)) {
      const char32_t cp = decode_utf8_at(text, at).cp;
      offsets.push_back(disagreeing.size());
      append_utf8(disagreeing, cp);
      found.push_back({cp, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(GeneralCategory::Cn)});
    }
  }
  if (found.empty()) return found;
  for (std::size_t i = 0; i < kCategoryNames.size(); ++i) {
    for (std::size_t at : raw_match_starts(fmt::format("\\p{{{}}}", kCategoryNames[i]), disagreeing)) {
      const auto k = static_cast<std::size_t>(std::lower_bound(offsets.begin(), offsets.end(), at) - offsets.begin());
      found[k].pcre2 = static_cast<std::uint8_t>(i);
    }
  }
  return found;
}

const std::vector<CategoryDisagreement>& category_disagreements() {
  static const std::vector<CategoryDisagreement> disagreements = find_category_disagreements();
  return disagreements;
}

// Set while a pattern is translated for the program on PCRE2's own character data, which
// serves every text without a code point the two classify differently (see Regex::Impl).
thread_local bool t_pcre2_categories = false;

struct CategoryGap {
  Ranges missing;      // in the set by Unicode 16.0, outside it by PCRE2
  bool extra = false;  // some code point is inside it by PCRE2 only
};

CategoryGap category_gap(std::uint32_t mask) {
  CategoryGap gap;
  if (mask == 0 || t_pcre2_categories) return gap;
  for (const auto& d : category_disagreements()) {
    const bool ours = (mask >> d.ours) & 1u;
    const bool theirs = (mask >> d.pcre2) & 1u;
    if (ours && !theirs) gap.missing.push_back({d.cp, d.cp});
    if (theirs && !ours) gap.extra = true;
  }
  gap.missing = normalized(std::move(gap.missing));
  return gap;
}

// One bit per code point: set for those PCRE2 and the library classify differently.
const std::vector<std::uint64_t>& reclassified_bits() {
  static const std::vector<std::uint64_t> bits = [] {
    std::vector<std::uint64_t> b((kMaxCodePoint + 1) / 64, 0);
    for (const auto& d : category_disagreements()) b[d.cp / 64] |= std::uint64_t{1} << (d.cp % 64);
    return b;
  }();
  return bits;
}

bool has_reclassified_code_point(std::string_view text) {
  const std::vector<std::uint64_t>& bits = reclassified_bits();
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8_at(text, i);
    if (c.cp <= kMaxCodePoint && ((bits[c.cp / 64] >> (c.cp % 64)) & 1u)) return true;
    i += c.len > 0 ? c.len : 1;
  }
  return false;
}

// The code points of a set of categories, from the library's own tables.
Ranges category_ranges(std::uint32_t mask) {
  Ranges out;
  for (char32_t cp = 0; cp <= kMaxCodePoint; ++cp) {
    if (!((mask >> static_cast<unsigned>(general_category(cp))) & 1u)) continue;
    if (!out.empty() && out.back().second + 1 == cp) {
      out.back().second = cp;
    } else {
      out.push_back({cp, cp});
    }
  }
  return out;
}

void append_categories(std::string& out, std::uint32_t mask) {
  if (mask == 0) return;
  CategoryGap gap = category_gap(mask);
  if (gap.extra) {
    append_ranges(out, category_ranges(mask));
    return;
  }
  for (const auto& major : kMajorCategories) {
    if ((mask & major.mask) == major.mask) {
      out += fmt::format("\\p{{{}}}", major.letter);
      mask &= ~major.mask;
    }
  }
  for (std::size_t i = 0; i < kCategoryNames.size(); ++i) {
    if (mask & (std::uint32_t{1} << i)) out += fmt::format("\\p{{{}}}", kCategoryNames[i]);
  }
  append_ranges(out, gap.missing);
}

// True when a set of categories is written as PCRE2's property items alone.
bool categories_are_pcre2_items(std::uint32_t mask) {
  const CategoryGap gap = category_gap(mask);
  return !gap.extra && gap.missing.empty();
}

std::string class_members(const ClassSet& s) {
  std::string out;
  append_ranges(out, s.ranges);
  append_categories(out, s.categories);
  for (const auto& r : s.raw) out += r;
  return out;
}

constexpr std::string_view kNothing = "[^\\x{0}-\\x{10ffff}]";
constexpr std::string_view kAnything = "(?s:.)";

std::string emit_set(const ClassSet& s) {
  const std::string members = class_members(s);
  if (members.empty()) return std::string(s.negated ? kAnything : kNothing);
  // A lone property or escape needs no brackets.
  if (!s.negated && s.ranges.empty() && s.raw.size() <= 1) {
    const bool one_category =
        s.raw.empty() && (std::popcount(s.categories) == 1 ||
                          std::any_of(std::begin(kMajorCategories), std::end(kMajorCategories),
                                      [&](const MajorCategory& m) { return m.mask == s.categories; }));
    if ((one_category && categories_are_pcre2_items(s.categories)) || (s.raw.size() == 1 && s.categories == 0)) {
      return members;
    }
  }
  return (s.negated ? "[^" : "[") + members + "]";
}

std::string emit(const SetExpr& e) { return e.set ? emit_set(*e.set) : e.pattern; }

SetExpr closed(ClassSet s) { return SetExpr{std::move(s), {}}; }
SetExpr open(std::string pattern) { return SetExpr{std::nullopt, std::move(pattern)}; }

// The complement of a positive set written as a positive union, when there is one.
std::optional<ClassSet> positive_complement(const ClassSet& p) {
  ClassSet out;
  if (p.categories == 0 && p.ranges.empty() && p.raw.empty()) {
    out.categories = kAllCategories;
  } else if (p.has_only_categories()) {
    out.categories = kAllCategories & ~p.categories;
  } else if (p.has_only_ranges()) {
    out.ranges = complement(p.ranges);
  } else if (p.categories == 0 && p.ranges.empty() && p.raw.size() == 1 && !p.raw_complement[0].empty()) {
    out.raw.push_back(p.raw_complement[0]);
    out.raw_complement.push_back(p.raw[0]);
  } else {
    return std::nullopt;
  }
  return out;
}

ClassSet positive_union(const ClassSet& a, const ClassSet& b) {
  ClassSet out;
  out.categories = a.categories | b.categories;
  out.ranges = unite(a.ranges, b.ranges);
  out.raw = a.raw;
  out.raw_complement = a.raw_complement;
  out.raw.insert(out.raw.end(), b.raw.begin(), b.raw.end());
  out.raw_complement.insert(out.raw_complement.end(), b.raw_complement.begin(), b.raw_complement.end());
  return out;
}

ClassSet flipped(ClassSet s) {
  s.negated = !s.negated;
  return s;
}

ClassSet positive(ClassSet s) {
  s.negated = false;
  return s;
}

SetExpr negate(const SetExpr& e) {
  if (e.set) return closed(flipped(*e.set));
  return open(fmt::format("(?:(?!{}){})", e.pattern, kAnything));
}

SetExpr intersect(const SetExpr& a, const SetExpr& b);

SetExpr unite(const SetExpr& a, const SetExpr& b) {
  if (a.set && b.set) {
    const ClassSet& x = *a.set;
    const ClassSet& y = *b.set;
    if (!x.negated && !y.negated) return closed(positive_union(x, y));
    // At least one side is complemented: the union is the complement of an intersection.
    const SetExpr inner = intersect(closed(flipped(x)), closed(flipped(y)));
    if (inner.set) return closed(flipped(*inner.set));
  }
  return open(fmt::format("(?:{}|{})", emit(a), emit(b)));
}

SetExpr intersect(const SetExpr& a, const SetExpr& b) {
  if (a.set && b.set) {
    const ClassSet& x = *a.set;
    const ClassSet& y = *b.set;
    if (x.negated && y.negated) return closed(flipped(positive_union(positive(x), positive(y))));
    if (!x.negated && !y.negated) {
      if (x.has_only_ranges() && y.has_only_ranges()) {
        ClassSet out;
        out.ranges = intersect(x.ranges, y.ranges);
        return closed(std::move(out));
      }
      if (x.has_only_categories() && y.has_only_categories()) {
        ClassSet out;
        out.categories = x.categories & y.categories;
        return closed(std::move(out));
      }
      auto cx = positive_complement(x);
      auto cy = positive_complement(y);
      if (cx && cy) return closed(flipped(positive_union(*cx, *cy)));
    } else {
      // One side positive (p), the other complemented (n): p minus n's members.
      const ClassSet& p = x.negated ? y : x;
      const ClassSet n = positive(x.negated ? x : y);
      if (p.has_only_ranges() && n.has_only_ranges()) {
        ClassSet out;
        out.ranges = intersect(p.ranges, complement(n.ranges));
        return closed(std::move(out));
      }
      if (auto cp = positive_complement(p)) return closed(flipped(positive_union(*cp, n)));
    }
  }
  return open(fmt::format("(?:(?={}){})", emit(b), emit(a)));
}

SetExpr difference(const SetExpr& a, const SetExpr& b) { return intersect(a, negate(b)); }

SetExpr symmetric_difference(const SetExpr& a, const SetExpr& b) {
  return unite(difference(a, b), difference(b, a));
}

ClassSet ranges_set(Ranges r, bool negated = false) {
  ClassSet s;
  s.ranges = std::move(r);
  s.negated = negated;
  return s;
}

ClassSet raw_set(std::string item, std::string complement_item) {
  ClassSet s;
  s.raw.push_back(std::move(item));
  s.raw_complement.push_back(std::move(complement_item));
  return s;
}

// ---------------------------------------------------------------------------------------
// The translation proper.

// Whether PCRE2 accepts `\p{<body>}`.
bool is_known_property(std::string_view body) {
  pcre2_code* code = compile_probe(fmt::format("\\p{{{}}}", body));
  if (code == nullptr) return false;
  pcre2_code_free(code);
  return true;
}

bool is_script_name(std::string_view name) {
  // PCRE2 knows the script if it accepts it with the script-only prefix.
  return is_known_property(fmt::format("sc:{}", name));
}

bool is_han(std::string_view value) {
  const std::string n = normalize_name(value);
  return n == "han" || n == "hani";
}

class Translator {
 public:
  explicit Translator(std::string_view pattern) : p_(pattern) {}

  std::expected<TranslatedPattern, RegexError> run() {
    while (pos_ < p_.size()) {
      mark();
      const char c = p_[pos_];
      if (c == '\\') {
        auto r = escape_outside();
        if (!r) return std::unexpected(r.error());
      } else if (c == '[') {
        auto r = parse_class();
        if (!r) return std::unexpected(r.error());
        out_.pcre2_pattern += emit_outside(*r);
      } else {
        const std::size_t len = char_length(pos_);
        if (len == 0) return fail(pos_, "invalid UTF-8 in pattern");
        out_.pcre2_pattern.append(p_.substr(pos_, len));
        pos_ += len;
      }
    }
    mark();
    return std::move(out_);
  }

 private:
  std::unexpected<RegexError> fail(std::size_t at, std::string message) const {
    return std::unexpected(RegexError{RegexError::Kind::Compile, 0, at, std::move(message)});
  }

  void mark() { out_.offset_map.emplace_back(out_.pcre2_pattern.size(), pos_); }

  // Length of the UTF-8 character at i, or 0 when the bytes there are not one.
  std::size_t char_length(std::size_t i) const {
    const auto b = static_cast<unsigned char>(p_[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > p_.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(p_[i + k]) & 0xC0) != 0x80) return 0;
    }
    return len;
  }

  std::expected<char32_t, RegexError> read_char() {
    const std::size_t len = char_length(pos_);
    if (len == 0) return fail(pos_, "invalid UTF-8 in pattern");
    const auto* s = reinterpret_cast<const unsigned char*>(p_.data() + pos_);
    char32_t cp = len == 1 ? s[0] : len == 2 ? (s[0] & 0x1F) : len == 3 ? (s[0] & 0x0F) : (s[0] & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[k] & 0x3F);
    pos_ += len;
    return cp;
  }

  std::string emit_outside(const SetExpr& e) {
    const std::string text = emit(e);
    return text;
  }

  // `\p{...}`, `\pX`, `\P...` starting at the `p`/`P`; pos_ is on that letter.
  std::expected<SetExpr, RegexError> parse_property() {
    const std::size_t start = pos_ - 1;
    bool negated = p_[pos_] == 'P';
    ++pos_;
    if (pos_ >= p_.size()) return fail(start, "incomplete property escape");
    std::string_view body;
    if (p_[pos_] == '{') {
      const std::size_t close = p_.find('}', pos_);
      if (close == std::string_view::npos) return fail(start, "unclosed property escape");
      body = p_.substr(pos_ + 1, close - pos_ - 1);
      pos_ = close + 1;
    } else {
      body = p_.substr(pos_, 1);
      ++pos_;
    }
    if (body.empty()) return fail(start, "empty property name");
    if (body[0] == '^') {  // \p{^Greek} is \P{Greek}
      negated = !negated;
      body.remove_prefix(1);
    }
    std::string_view name;
    std::string_view value = body;
    if (auto ne = body.find("!="); ne != std::string_view::npos) {
      name = body.substr(0, ne);
      value = body.substr(ne + 2);
      negated = !negated;
    } else if (auto eq = body.find_first_of("=:"); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    auto result = property_set(name, value);
    if (!result) return fail(start, fmt::format("unknown property {}", debug_quoted(body)));
    return negated ? negate(closed(*result)) : closed(*result);
  }

  std::optional<ClassSet> property_set(std::string_view name, std::string_view value) {
    const std::string n = normalize_name(name);
    auto raw = [](std::string prefix, std::string_view v) {
      return raw_set(fmt::format("\\p{{{}{}}}", prefix, v), fmt::format("\\P{{{}{}}}", prefix, v));
    };
    if (n.empty()) {
      if (auto mask = category_mask(value)) {
        ClassSet s;
        s.categories = *mask;
        return s;
      }
      if (is_han(value)) return ranges_set(ranges_of(kHanScript));
      const std::string v = normalize_name(value);
      if (v == "whitespace" || v == "wspace" || v == "space") return ranges_set(ranges_of(kWhiteSpace));
      if (v == "ascii") return ranges_set(Ranges{{0, 0x7F}});
      if (is_script_name(value)) return raw("sc:", value);
      if (value.find_first_of("\\{}[]") != std::string_view::npos || !is_known_property(value)) {
        return std::nullopt;
      }
      return raw("", value);
    }
    if (n == "gc" || n == "generalcategory") {
      if (auto mask = category_mask(value)) {
        ClassSet s;
        s.categories = *mask;
        return s;
      }
      return std::nullopt;
    }
    if (n == "sc" || n == "script") {
      if (is_han(value)) return ranges_set(ranges_of(kHanScript));
      if (is_script_name(value)) return raw("sc:", value);
      return std::nullopt;
    }
    if (n == "scx" || n == "scriptextensions") {
      if (is_han(value)) return ranges_set(ranges_of(kHanScriptExtensions));
      if (is_script_name(value)) return raw("scx:", value);
      return std::nullopt;
    }
    return std::nullopt;
  }

  // Escapes that stand for one character; pos_ is on the letter after the backslash.
  // Returns nullopt when the escape is not a character escape.
  std::optional<std::expected<char32_t, RegexError>> char_escape() {
    const std::size_t start = pos_ - 1;
    const char c = p_[pos_];
    switch (c) {
      case 'n': ++pos_; return char32_t{'\n'};
      case 'r': ++pos_; return char32_t{'\r'};
      case 't': ++pos_; return char32_t{'\t'};
      case 'f': ++pos_; return char32_t{'\f'};
      case 'v': ++pos_; return char32_t{'\v'};
      case 'a': ++pos_; return char32_t{'\a'};
      case 'x':
      case 'u':
      case 'U': {
        ++pos_;
        const std::size_t digits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        std::string_view hex;
        if (pos_ < p_.size() && p_[pos_] == '{') {
          const std::size_t close = p_.find('}', pos_);
          if (close == std::string_view::npos) return fail(start, "unclosed code point escape");
          hex = p_.substr(pos_ + 1, close - pos_ - 1);
          pos_ = close + 1;
        } else {
          hex = p_.substr(pos_, digits);
          if (hex.size() != digits) return fail(start, "incomplete code point escape");
          pos_ += digits;
        }
        if (hex.empty() || hex.size() > 8) return fail(start, "invalid code point escape");
        std::uint32_t v = 0;
        for (char h : hex) {
          int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                                                    : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                                             : -1;
          if (d < 0) return fail(start, "invalid code point escape");
          v = v * 16 + static_cast<std::uint32_t>(d);
        }
        if (v > kMaxCodePoint || (v >= 0xD800 && v <= 0xDFFF)) return fail(start, "code point escape out of range");
        return static_cast<char32_t>(v);
      }
      default:
        break;
    }
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80 && !std::isalnum(b)) {  // an escaped punctuation or blank stands for itself
      ++pos_;
      return static_cast<char32_t>(b);
    }
    return std::nullopt;
  }

  // Set escapes usable both inside and outside classes; pos_ on the letter.
  std::optional<std::expected<SetExpr, RegexError>> set_escape() {
    const char c = p_[pos_];
    switch (c) {
      case 's': ++pos_; return closed(ranges_set(ranges_of(kWhiteSpace)));
      case 'S': ++pos_; return closed(ranges_set(ranges_of(kWhiteSpace), true));
      case 'd': ++pos_; return closed(raw_set("\\d", "\\D"));
      case 'D': ++pos_; return closed(raw_set("\\D", "\\d"));
      case 'w': ++pos_; return closed(raw_set("\\w", "\\W"));
      case 'W': ++pos_; return closed(raw_set("\\W", "\\w"));
      case 'p':
      case 'P': return parse_property();
      default: return std::nullopt;
    }
  }

  std::expected<void, RegexError> escape_outside() {
    const std::size_t start = pos_;
    ++pos_;
    if (pos_ >= p_.size()) return fail(start, "pattern ends with a backslash");
    if (auto set = set_escape()) {
      if (!*set) return std::unexpected(set->error());
      out_.pcre2_pattern += emit_outside(**set);
      return {};
    }
    if (auto ch = char_escape()) {
      if (!*ch) return std::unexpected(ch->error());
      append_code_point(out_.pcre2_pattern, **ch);
      return {};
    }
    // Anything else (anchors, word boundaries, back references) is PCRE2's own.
    const std::size_t len = char_length(pos_);
    if (len == 0) return fail(pos_, "invalid UTF-8 in pattern");
    out_.pcre2_pattern += '\\';
    out_.pcre2_pattern.append(p_.substr(pos_, len));
    pos_ += len;
    return {};
  }

  // POSIX class `[:name:]` (ASCII only), pos_ on the first '['.
  std::optional<std::expected<SetExpr, RegexError>> posix_class() {
    if (p_.substr(pos_, 2) != "[:") return std::nullopt;
    const std::size_t close = p_.find(":]", pos_ + 2);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view name = p_.substr(pos_ + 2, close - pos_ - 2);
    bool negated = false;
    if (!name.empty() && name[0] == '^') {
      negated = true;
      name.remove_prefix(1);
    }
    static const std::pair<std::string_view, Ranges> kPosix[] = {
        {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
        {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
        {"ascii", {{0, 0x7F}}},
        {"blank", {{'\t', '\t'}, {' ', ' '}}},
        {"cntrl", {{0, 0x1F}, {0x7F, 0x7F}}},
        {"digit", {{'0', '9'}}},
        {"graph", {{'!', '~'}}},
        {"lower", {{'a', 'z'}}},
        {"print", {{' ', '~'}}},
        {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
        {"space", {{'\t', '\r'}, {' ', ' '}}},
        {"upper", {{'A', 'Z'}}},
        {"word", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
        {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
    };
    for (const auto& [posix_name, ranges] : kPosix) {
      if (posix_name == name) {
        pos_ = close + 2;
        return closed(ranges_set(ranges, negated));
      }
    }
    return fail(pos_, fmt::format("unknown POSIX class {}", debug_quoted(name)));
  }

  // A bracketed class, pos_ on '['.
  std::expected<SetExpr, RegexError> parse_class() {
    const std::size_t open_at = pos_;
    ++pos_;
    bool negated = false;
    if (pos_ < p_.size() && p_[pos_] == '^') {
      negated = true;
      ++pos_;
    }
    auto first = parse_union(open_at, true);
    if (!first) return first;
    SetExpr acc = std::move(*first);
    while (true) {
      if (pos_ >= p_.size()) return fail(open_at, "unclosed character class");
      if (p_[pos_] == ']') {
        ++pos_;
        break;
      }
      const std::string_view op = p_.substr(pos_, 2);
      pos_ += 2;
      auto rhs = parse_union(open_at, false);
      if (!rhs) return rhs;
      if (op == "&&") {
        acc = intersect(acc, *rhs);
      } else if (op == "--") {
        acc = difference(acc, *rhs);
      } else {
        acc = symmetric_difference(acc, *rhs);
      }
    }
    return negated ? negate(acc) : acc;
  }

  bool at_operator() const {
    const std::string_view two = p_.substr(pos_, 2);
    return two == "&&" || two == "--" || two == "~~";
  }

  // Members up to the next operator or the closing bracket.
  std::expected<SetExpr, RegexError> parse_union(std::size_t open_at, bool at_class_start) {
    ClassSet literal_ranges;
    std::optional<SetExpr> acc;
    auto add = [&](SetExpr e) { acc = acc ? unite(*acc, e) : std::move(e); };
    bool first = true;
    while (true) {
      if (pos_ >= p_.size()) return fail(open_at, "unclosed character class");
      const char c = p_[pos_];
      if (c == ']' && !(first && at_class_start)) break;
      if (at_operator()) break;
      first = false;
      if (c == '[') {
        if (auto posix = posix_class()) {
          if (!*posix) return std::unexpected(posix->error());
          add(std::move(**posix));
          continue;
        }
        auto nested = parse_class();
        if (!nested) return nested;
        add(std::move(*nested));
        continue;
      }
      char32_t lo = 0;
      if (c == '\\') {
        const std::size_t start = pos_;
        ++pos_;
        if (pos_ >= p_.size()) return fail(start, "pattern ends with a backslash");
        if (auto set = set_escape()) {
          if (!*set) return std::unexpected(set->error());
          add(std::move(**set));
          continue;
        }
        auto ch = char_escape();
        if (!ch) return fail(start, "escape not allowed in a character class");
        if (!*ch) return std::unexpected(ch->error());
        lo = **ch;
      } else {
        auto ch = read_char();
        if (!ch) return std::unexpected(ch.error());
        lo = *ch;
      }
      char32_t hi = lo;
      // A range: lo '-' hi, unless the '-' ends the class or starts an operator.
      if (pos_ + 1 < p_.size() && p_[pos_] == '-' && p_[pos_ + 1] != ']' && p_[pos_ + 1] != '-') {
        const std::size_t dash = pos_;
        ++pos_;
        if (p_[pos_] == '[') return fail(dash, "invalid range end");
        if (p_[pos_] == '\\') {
          ++pos_;
          if (pos_ >= p_.size()) return fail(dash, "pattern ends with a backslash");
          auto ch = char_escape();
          if (!ch) return fail(dash, "invalid range end");
          if (!*ch) return std::unexpected(ch->error());
          hi = **ch;
        } else {
          auto ch = read_char();
          if (!ch) return std::unexpected(ch.error());
          hi = *ch;
        }
        if (hi < lo) return fail(dash, "invalid range: the start is above the end");
      }
      literal_ranges.ranges.emplace_back(lo, hi);
    }
    if (!literal_ranges.ranges.empty()) {
      literal_ranges.ranges = normalized(std::move(literal_ranges.ranges));
      add(closed(std::move(literal_ranges)));
    }
    if (!acc) return fail(open_at, "empty character class");
    return std::move(*acc);
  }

  std::string_view p_;
  std::size_t pos_ = 0;
  TranslatedPattern out_;
};

// ---------------------------------------------------------------------------------------
// Per-thread matching state.

struct ThreadState {
  RegexLimits limits;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  pcre2_match_data* match_data = nullptr;

  ThreadState() = default;
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;
  ~ThreadState() { release(); }

  void release() {
    if (match_data) pcre2_match_data_free(match_data);
    if (jit_stack) pcre2_jit_stack_free(jit_stack);
    if (context) pcre2_match_context_free(context);
    match_data = nullptr;
    jit_stack = nullptr;
    context = nullptr;
  }

  void ensure() {
    if (context) return;
    context = pcre2_match_context_create(general_context());
    match_data = pcre2_match_data_create(1, general_context());
    if (!context || !match_data) panic("regex: out of memory for match state");
    pcre2_set_match_limit(context, limits.match_limit);
    // The interpreter (used when JIT is unavailable) keeps its backtracking frames on
    // the heap; allow it as much as the JIT stack.
    pcre2_set_heap_limit(context, static_cast<std::uint32_t>(limits.jit_stack_max / 1024));
    jit_stack = pcre2_jit_stack_create(32 * 1024, limits.jit_stack_max, general_context());
    if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
};

thread_local ThreadState t_state;

// The calling thread's matching state, ready for a search. Out of line, so that a search
// looks the thread-local state up once rather than at every use of one of its fields.
[[gnu::noinline]] ThreadState& ready_thread_state() {
  ThreadState& state = t_state;
  state.ensure();
  return state;
}

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

}  // namespace

std::string RegexError::to_text() const {
  if (kind == Kind::Compile) return fmt::format("regex parse error at offset {}: {}", offset, message);
  return message;
}

std::expected<TranslatedPattern, RegexError> translate_pattern(std::string_view pattern) {
  return Translator(pattern).run();
}

struct Regex::Impl {
  std::string pattern;
  std::string pcre2_pattern;
  pcre2_code* code = nullptr;
  bool jit = false;
  // When the pattern has category classes that PCRE2's own character data answers
  // differently for some code points, `code` carries those code points explicitly, which
  // makes PCRE2 slower on every character. `plain` is the same pattern on PCRE2's data
  // alone; it serves texts holding none of those code points, where both agree.
  pcre2_code* plain = nullptr;
  bool plain_jit = false;
  // A lower bound of the length in characters, and so in bytes, of every match (PCRE2's
  // own, which it uses to give up early itself).
  std::size_t min_length = 0;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (code) pcre2_code_free(code);
    if (plain) pcre2_code_free(plain);
  }
};

namespace {

pcre2_code* compile_translated(const std::string& pcre2_pattern, int& error, PCRE2_SIZE& error_offset) {
  pcre2_compile_context* context = pcre2_compile_context_create(general_context());
  if (!context) panic("regex: out of memory for compile context");
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pcre2_pattern.data()), pcre2_pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C,
                                   &error, &error_offset, context);
  pcre2_compile_context_free(context);
  return code;
}

}  // namespace

std::expected<Regex, RegexError> Regex::compile(std::string_view pattern) {
  auto translated = translate_pattern(pattern);
  if (!translated) return std::unexpected(std::move(translated.error()));

  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);
  impl->pcre2_pattern = std::move(translated->pcre2_pattern);

  int error = 0;
  PCRE2_SIZE error_offset = 0;
  impl->code = compile_translated(impl->pcre2_pattern, error, error_offset);
  if (!impl->code) {
    // Map the offset in the translated text back to the pattern as given.
    std::size_t original = 0;
    for (const auto& [out_at, in_at] : translated->offset_map) {
      if (out_at > error_offset) break;
      original = in_at;
    }
    return std::unexpected(RegexError{RegexError::Kind::Compile, error, original, pcre2_message(error)});
  }
  impl->jit = pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE) == 0;

  t_pcre2_categories = true;
  auto plain = translate_pattern(pattern);
  t_pcre2_categories = false;
  if (plain && plain->pcre2_pattern != impl->pcre2_pattern) {
    impl->plain = compile_translated(plain->pcre2_pattern, error, error_offset);
    if (!impl->plain) panic(fmt::format("regex: the pattern on PCRE2's own character data does not compile: {}",
                                        pcre2_message(error)));
    impl->plain_jit = pcre2_jit_compile(impl->plain, PCRE2_JIT_COMPLETE) == 0;
  }
  std::uint32_t min_length = 0;
  if (pcre2_pattern_info(impl->code, PCRE2_INFO_MINLENGTH, &min_length) == 0) impl->min_length = min_length;
  return Regex(std::move(impl));
}

std::string Regex::escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || std::isalnum(b)) {
      out += c;
    } else if (b < 0x20 || b == 0x7F || b == ' ') {
      out += fmt::format("\\x{{{:x}}}", b);
    } else {
      out += '\\';
      out += c;
    }
  }
  return out;
}

const std::string& Regex::pattern() const { return impl_->pattern; }
const std::string& Regex::pcre2_pattern() const { return impl_->pcre2_pattern; }
bool Regex::uses_jit() const { return impl_->jit; }

std::size_t Regex::next_char_boundary(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size() + 1;
  ++pos;
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

int Regex::program_for(std::string_view text) const {
  return impl_->plain && !has_reclassified_code_point(text) ? kPlainProgram : kFullProgram;
}

std::expected<std::optional<RegexMatch>, RegexError> Regex::find_at(std::string_view text,
                                                                    std::size_t start,
                                                                    bool text_checked) const {
  return find_in(text, start, text_checked, program_for(text));
}

std::expected<std::optional<RegexMatch>, RegexError> Regex::find_in(std::string_view text, std::size_t start,
                                                                    bool text_checked, int program) const {
  pcre2_code* const code = program == kPlainProgram ? impl_->plain : impl_->code;
  const bool jit = program == kPlainProgram ? impl_->plain_jit : impl_->jit;
  if (start > text.size()) return std::optional<RegexMatch>{};
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  // Our own check of the text is several times faster than PCRE2's; a text it refuses
  // goes to PCRE2 unchecked, which reports the error in its own terms.
  if (!text_checked && jit && is_valid_utf8(text)) text_checked = true;
  // Split loops search once more after their last match, mostly at the very end of the
  // text: what is left there is too short for any match, as PCRE2 would find out itself
  // after its call overhead.
  if (text_checked && text.size() - start < impl_->min_length) return std::optional<RegexMatch>{};
  ThreadState& state = ready_thread_state();
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  // On a checked text the compiled program runs straight away: pcre2_match would only add
  // its argument and UTF-8 checks before doing the same.
  const int rc = text_checked && jit
                     ? pcre2_jit_match(code, subject, text.size(), start, 0, state.match_data, state.context)
                     : pcre2_match(code, subject, text.size(), start, text_checked ? PCRE2_NO_UTF_CHECK : 0,
                                   state.match_data, state.context);
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<RegexMatch>{};
  if (rc < 0) return std::unexpected(RegexError{RegexError::Kind::Match, rc, 0, pcre2_message(rc)});
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(state.match_data);
  return std::optional<RegexMatch>(RegexMatch{ovector[0], ovector[1]});
}

std::expected<std::optional<RegexCaptures>, RegexError> Regex::captures_at(std::string_view text,
                                                                          std::size_t start,
                                                                          std::optional<std::uint32_t> match_limit,
                                                                          bool text_checked) const {
  return captures_in(text, start, match_limit, text_checked, program_for(text));
}

std::expected<std::optional<RegexCaptures>, RegexError> Regex::captures_in(std::string_view text, std::size_t start,
                                                                          std::optional<std::uint32_t> match_limit,
                                                                          bool text_checked, int program) const {
  pcre2_code* const code = program == kPlainProgram ? impl_->plain : impl_->code;
  if (start > text.size()) return std::optional<RegexCaptures>{};
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  ThreadState& state = ready_thread_state();
  // The shared per-thread match data holds the whole match only; groups need their own.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code, general_context()), &pcre2_match_data_free);
  if (!data) panic("regex: out of memory for match data");
  const bool lowered = match_limit && *match_limit < state.limits.match_limit;
  if (lowered) pcre2_set_match_limit(state.context, *match_limit);
  const std::uint32_t options = text_checked ? PCRE2_NO_UTF_CHECK : 0;
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, options,
                             data.get(), state.context);
  if (lowered) pcre2_set_match_limit(state.context, state.limits.match_limit);
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<RegexCaptures>{};
  if (rc < 0) return std::unexpected(RegexError{RegexError::Kind::Match, rc, 0, pcre2_message(rc)});
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
  RegexCaptures captures;
  captures.groups.reserve(pairs);
  for (std::uint32_t k = 0; k < pairs; ++k) {
    if (ovector[2 * k] == PCRE2_UNSET) {
      captures.groups.emplace_back(std::nullopt);
    } else {
      captures.groups.emplace_back(RegexMatch{ovector[2 * k], ovector[2 * k + 1]});
    }
  }
  return std::optional<RegexCaptures>(std::move(captures));
}

std::expected<std::vector<RegexMatch>, RegexError> Regex::find_all(std::string_view text) const {
  std::vector<RegexMatch> out;
  auto r = for_each_match(text, [&](RegexMatch m) { out.push_back(m); });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::string Regex::debug() const { return "Regex(" + debug_quoted(impl_->pattern) + ")"; }

void Regex::set_thread_limits(const RegexLimits& limits) {
  t_state.release();
  t_state.limits = limits;
}

RegexLimits Regex::thread_limits() { return t_state.limits; }

}  // namespace druvo::base
