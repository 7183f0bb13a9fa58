#pragma once
// Type-stub records: a constant description of the Python surface that the package's
// `.pyi` stubs present (classes with their module, doc, bases and properties; methods
// with their kind, parameters, annotations and defaults; enums with their variants).
//
// Each record registers itself while the module file is loaded: a static object per
// record pushes one node onto the list of the record's kind (classes, method blocks,
// enums), the same lock-free push the class machinery uses for its method blocks. No
// operation of the module reads these lists; the stub generator outside the module
// reads them through the accessor of stub_access.h.
//
// Records refer to producers, functions without arguments that build a value on
// demand: an annotation (StubType), a default text, the module of a default's own type,
// or the identity that pairs a class or enum record with its method blocks.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace druvo::python::stubs {

// An annotation as it appears in a stub, with what it needs: the modules to import,
// the module that defines what the text names (class annotations and texts given with
// a module), and the names used inside the text with the module defining each.
struct StubType {
  std::string text;
  std::optional<std::string> source_module;
  std::set<std::string> imports;
  std::map<std::string, std::string> type_refs;

  bool operator==(const StubType&) const = default;
};

// The 128-bit value that ties a class or enum record to its method blocks.
struct TypeIdentity {
  std::uint64_t high = 0;
  std::uint64_t low = 0;

  bool operator==(const TypeIdentity&) const = default;
  auto operator<=>(const TypeIdentity&) const = default;
};

using TypeProducer = StubType (*)();
using DefaultProducer = std::string (*)();
using ModuleProducer = std::optional<std::string> (*)();
using IdentityProducer = TypeIdentity (*)();

enum class MethodKind : std::uint8_t { Instance, Static, Class, New };

// Python's parameter kinds; the records use only positional-or-keyword and keyword-only.
enum class ParameterKind : std::uint8_t {
  PositionalOnly,
  PositionalOrKeyword,
  KeywordOnly,
  VarPositional,
  VarKeyword,
};

struct ParameterStub {
  std::string_view name{};
  ParameterKind kind = ParameterKind::PositionalOrKeyword;
  TypeProducer annotation = nullptr;
  DefaultProducer default_text = nullptr;          // null: the argument is required
  ModuleProducer default_type_module = nullptr;    // null: no producer
};

struct MethodStub {
  std::string_view name{};
  std::span<const ParameterStub> parameters{};  // without self or the class
  TypeProducer result = nullptr;
  std::string_view doc{};
  MethodKind kind = MethodKind::Instance;
};

// A property (getter or setter) or class attribute.
struct MemberStub {
  std::string_view name{};
  TypeProducer annotation = nullptr;
  std::string_view doc{};
  DefaultProducer default_text = nullptr;
};

struct ClassStubRecord {
  std::string_view name{};
  std::optional<std::string_view> module{};
  std::string_view doc{};
  std::span<const MemberStub> getters{};
  std::span<const MemberStub> setters{};
  std::span<const TypeProducer> bases{};
  IdentityProducer identity = nullptr;
  bool equality = false;
  bool ordering = false;
  bool hash = false;
  bool string = false;
  bool subclassable = false;
};

struct MethodsStubRecord {
  IdentityProducer identity = nullptr;
  std::span<const MemberStub> class_attributes{};
  std::span<const MemberStub> getters{};
  std::span<const MemberStub> setters{};
  std::span<const MethodStub> methods{};
  std::string_view source_file{};
  std::uint32_t line = 0;
  std::uint32_t column = 1;
};

struct VariantStub {
  std::string_view name{};
  std::string_view doc{};
};

struct EnumStubRecord {
  std::string_view name{};
  std::optional<std::string_view> module{};
  std::string_view doc{};
  std::span<const VariantStub> variants{};
  IdentityProducer identity = nullptr;
};

enum class RecordKind : std::uint8_t { Class, Methods, Enum };

// One node per record; only `next` is ever written, by the push.
struct StubNode {
  const void* record = nullptr;
  RecordKind kind = RecordKind::Class;
  StubNode* next = nullptr;
};

// Pushes the node onto the list of its kind (safe under concurrent pushes).
void push_stub_node(StubNode& node) noexcept;

// A record's load-time registration: define one at namespace scope per record.
class StubRegistration {
 public:
  explicit StubRegistration(const ClassStubRecord& record) noexcept : node_{&record, RecordKind::Class, nullptr} {
    push_stub_node(node_);
  }
  explicit StubRegistration(const MethodsStubRecord& record) noexcept
      : node_{&record, RecordKind::Methods, nullptr} {
    push_stub_node(node_);
  }
  explicit StubRegistration(const EnumStubRecord& record) noexcept : node_{&record, RecordKind::Enum, nullptr} {
    push_stub_node(node_);
  }
  StubRegistration(const StubRegistration&) = delete;
  StubRegistration& operator=(const StubRegistration&) = delete;

 private:
  StubNode node_;
};

// The three lists, each walked from its head: newest registration first.
std::vector<const ClassStubRecord*> class_stub_records();
std::vector<const MethodsStubRecord*> methods_stub_records();
std::vector<const EnumStubRecord*> enum_stub_records();

// A text usable as a template argument: the names, texts and modules of the records.
template <std::size_t N>
struct FixedString {
  char chars[N]{};
  constexpr FixedString(const char (&text)[N]) {
    for (std::size_t i = 0; i < N; ++i) chars[i] = text[i];
  }
  constexpr std::string_view view() const { return std::string_view(chars, N - 1); }
};

// The identity of the class or enum `Name` of module `Module`: FNV-1a over the
// qualified name, twice with different offsets, so that distinct names give distinct
// values.
constexpr TypeIdentity hash_identity(std::string_view module, std::string_view name) {
  auto fnv = [&](std::uint64_t state) {
    auto feed = [&](std::string_view text) {
      for (char c : text) {
        state ^= static_cast<unsigned char>(c);
        state *= 0x100000001b3ULL;
      }
    };
    feed(module);
    feed(".");
    feed(name);
    return state;
  };
  return TypeIdentity{fnv(0xcbf29ce484222325ULL), fnv(0x84222325cbf29ce4ULL)};
}

template <FixedString Module, FixedString Name>
TypeIdentity identity_of() {
  return hash_identity(Module.view(), Name.view());
}

}  // namespace druvo::python::stubs
