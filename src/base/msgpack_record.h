#pragma once
// Typed reading of MessagePack values: records, optional values, lists and enums, on
// MsgpackReader (msgpack.h).
//
// A record is read from
// - a map (fixmap, map 16, map 32): one unit of nesting budget, even for no entries;
//   each key selects a field by name (str or bin, compared byte for byte) or by
//   position (an unsigned integer); a key that selects no field has its value skipped;
//   a field selected twice fails with "duplicate field `{}`" before its value is read;
// - an array: one unit of budget; element i is field i; fewer elements leave the last
//   fields missing; more elements than fields fail, after the fields have been read,
//   with "array had incorrect length, expected {field count}" (the rest is not read);
// - a byte string (bin 8/16/32), read as a sequence: byte i is offered to field i as an
//   unsigned integer; bytes past the last field are ignored; no budget.
// Anything else fails with "invalid type: {found}, expected {record's expected text}"
// (or the error met while naming it). Fields the input does not give keep whatever the
// caller put there: no field is required.
//
// An optional value is absent when its marker is nil; any other marker is left pending
// for the inner reader. A byte offered by a byte string fails as "option".
//
// A list is read from an array (elements in order) or a byte string read as a sequence
// (each byte offered to the element reader). Declared counts never reserve more than
// 1 MiB of elements.
//
// An enum value is a variant identifier (a name as str or bin, or an index as an
// unsigned integer) given bare or as the key of a one-entry map whose value is the
// payload: nil for a unit variant, the carried record for a data variant. The one-entry
// map takes no budget. A bare data variant fails with "invalid type: unit variant,
// expected newtype variant"; a map of any other size with the length error carrying the
// size found.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/msgpack.h"

namespace druvo::base {

// A borrowed callable `std::expected<void, MsgpackReadError>(Args...)`.
template <class... Args>
class MsgpackReadFn {
 public:
  // Borrows `f`, which must outlive the call that receives this reference (a lambda
  // written in the call's argument list does).
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, MsgpackReadFn>)
  MsgpackReadFn(F&& f)  // NOLINT: implicit on purpose
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Args... args) -> std::expected<void, MsgpackReadError> {
          return (*static_cast<std::remove_reference_t<F>*>(o))(args...);
        }) {}
  std::expected<void, MsgpackReadError> operator()(Args... args) const { return call_(object_, args...); }

 private:
  void* object_;
  std::expected<void, MsgpackReadError> (*call_)(void*, Args...);
};

// ---- records ---------------------------------------------------------------------

struct MsgpackRecordShape {
  std::string_view expected;                 // "struct Text"
  std::span<const std::string_view> fields;  // field names in declaration order
};

inline constexpr std::size_t kMsgpackMaxRecordFields = 64;

// The fields that a record read found in its input.
class MsgpackFieldSet {
 public:
  bool contains(std::size_t field) const { return field < 64 && ((bits_ >> field) & 1u) != 0; }
  void insert(std::size_t field) { bits_ |= std::uint64_t{1} << field; }
  std::uint64_t bits() const { return bits_; }
  friend bool operator==(const MsgpackFieldSet&, const MsgpackFieldSet&) = default;

 private:
  std::uint64_t bits_ = 0;
};

// A key given by name: the field of that name, or none.
std::optional<std::size_t> msgpack_match_field_name(std::span<const std::string_view> fields, std::string_view key);
// A key given as an unsigned integer: that position when below the field count.
std::optional<std::size_t> msgpack_match_field_index(std::size_t field_count, std::uint64_t key);

// Reads one map key of a record: the field it selects, or none. A signed integer marker
// (whatever its value), nil, a boolean or a float fails with the invalid-type error
// expecting "field identifier"; so do an array, a map (after their length field and a
// unit of budget) and an ext value (after its length field and a unit of budget).
std::expected<std::optional<std::size_t>, MsgpackReadError> read_msgpack_field_identifier(
    MsgpackReader& reader, std::span<const std::string_view> fields);

// Reads one record; `read_field(field, reader)` reads the value of each field the input
// gives, in input order, with the value's marker next (or pending). Returns the fields
// that were given.
std::expected<MsgpackFieldSet, MsgpackReadError> read_msgpack_record(
    MsgpackReader& reader, const MsgpackRecordShape& shape, MsgpackReadFn<std::size_t, MsgpackReader&> read_field);

// ---- optional values -------------------------------------------------------------

// True when a value follows (its marker left pending for the inner reader); false when
// the value was nil (consumed). An offered sequence byte fails expecting "option".
std::expected<bool, MsgpackReadError> read_msgpack_option(MsgpackReader& reader);

// `out` becomes absent for nil, else the value of `read_inner(reader)`, a callable
// returning std::expected<T, MsgpackReadError>.
template <class T, class F>
std::expected<void, MsgpackReadError> read_msgpack_optional(MsgpackReader& reader, std::optional<T>& out,
                                                            F&& read_inner) {
  auto present = read_msgpack_option(reader);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) {
    out.reset();
    return {};
  }
  auto value = read_inner(reader);
  if (!value) return std::unexpected(std::move(value.error()));
  out.emplace(std::move(*value));
  return {};
}

// ---- lists -----------------------------------------------------------------------

// The most a declared count may reserve.
inline constexpr std::size_t kMsgpackReserveLimitBytes = std::size_t{1} << 20;

// Reads a list ("a sequence"). `reserve(n)` is told the element count first (at most
// what the input can hold); `read_element(reader)` then reads each element in order.
std::expected<void, MsgpackReadError> read_msgpack_sequence(MsgpackReader& reader, MsgpackReadFn<std::size_t> reserve,
                                                            MsgpackReadFn<MsgpackReader&> read_element);

// Appends the elements to `out`; `read_element(reader)` returns
// std::expected<T, MsgpackReadError>. Reserves at most 1 MiB of elements ahead.
template <class T, class F>
std::expected<void, MsgpackReadError> read_msgpack_list(MsgpackReader& reader, std::vector<T>& out,
                                                        F&& read_element) {
  return read_msgpack_sequence(
      reader,
      [&out](std::size_t n) -> std::expected<void, MsgpackReadError> {
        constexpr std::size_t kMaxElements = std::max<std::size_t>(1, kMsgpackReserveLimitBytes / sizeof(T));
        out.reserve(out.size() + std::min(n, kMaxElements));
        return {};
      },
      [&out, &read_element](MsgpackReader& r) -> std::expected<void, MsgpackReadError> {
        auto value = read_element(r);
        if (!value) return std::unexpected(std::move(value.error()));
        out.push_back(std::move(*value));
        return {};
      });
}

// ---- enums -----------------------------------------------------------------------

struct MsgpackEnumShape {
  // What a byte offered by a byte string read as a sequence is refused with
  // ("enum AuthorKind").
  std::string_view expected;
  std::span<const std::string_view> names;  // the variants in index order
};

// Reads a variant identifier (the whole value): its index. A str is matched after a
// UTF-8 check (the UTF-8 error); a bin is matched as bytes (an unknown name is quoted
// with invalid sequences replaced by U+FFFD); no match fails with "unknown variant
// `{}`, expected {}". An unsigned integer at or above the variant count fails with
// "invalid value: integer `{}`, expected variant index 0 <= i < {count}". A signed
// integer marker, nil, a boolean or a float fails expecting "variant identifier"; so do
// an array, a map and an ext value after a unit of budget.
std::expected<std::size_t, MsgpackReadError> read_msgpack_variant_identifier(MsgpackReader& reader,
                                                                             const MsgpackEnumShape& shape);

// A value of an enum whose variants carry nothing: the bare identifier, or a one-entry
// map from the identifier to nil (any other marker there: the marker error).
std::expected<std::size_t, MsgpackReadError> read_msgpack_unit_variant(MsgpackReader& reader,
                                                                       const MsgpackEnumShape& shape);

// A value of an enum whose variants each carry one record: a one-entry map from the
// identifier to the payload, which `read_payload(variant, reader)` reads.
std::expected<std::size_t, MsgpackReadError> read_msgpack_data_variant(
    MsgpackReader& reader, const MsgpackEnumShape& shape, MsgpackReadFn<std::size_t, MsgpackReader&> read_payload);

// ---- whole inputs ----------------------------------------------------------------

// Reads one value from the start of `bytes` with `read_root`; whatever follows the
// value is ignored. An empty input fails with the marker-read error.
std::expected<void, MsgpackReadError> read_msgpack_root(std::string_view bytes,
                                                        MsgpackReadFn<MsgpackReader&> read_root);

}  // namespace druvo::base
