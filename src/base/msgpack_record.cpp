/*
 * Reads records, optional values, sequences and enums from MessagePack on top of the single-value
 * reader. Records and sequences accept a map (records only), an array or a byte string. Maps and
 * arrays take one unit of the nesting budget, given back only on success. Each element goes to a
 * caller-supplied function, and a byte string's bytes are offered to it one by one as pending
 * SeqByte markers, which it must take. Enums are read either as a bare identifier (name or index)
 * or as a one-entry map from identifier to payload. read_msgpack_root runs a whole read and panics
 * if a successful read leaves a marker pending or budget outstanding.
 */
#include "base/msgpack_record.h"

#include "base/panic.h"
#include "base/utf8.h"

namespace druvo::base {
namespace {

constexpr std::string_view kFieldIdentifier = "field identifier";
constexpr std::string_view kVariantIdentifier = "variant identifier";

// A reader handed an offered byte must take it; a pending byte left behind would be read
// as the next value.
void check_offer_taken(const MsgpackReader& reader) {
  if (reader.has_pending()) druvo::panic("MessagePack reader: an element reader left its offered byte unread");
}

// The identifier whose marker `m` has been taken.
std::expected<std::size_t, MsgpackReadError> variant_identifier(MsgpackReader& reader, const MsgpackEnumShape& shape,
                                                                MsgpackMarker m) {
  // A str and a bin both name a variant by their payload. A str payload must be valid UTF-8, or
  // the UTF-8 error is returned. A bin payload is compared as raw bytes, and when nothing matches
  // it is shown lossily in the unknown variant error.
  if (m.is_str() || m.is_bin()) {
    auto n = reader.read_length(m);
    if (!n) return std::unexpected(std::move(n.error()));
    auto name = reader.read_payload(*n);
    if (!name) return std::unexpected(std::move(name.error()));
    if (m.is_str()) {
      if (auto valid = validate_utf8(*name); !valid) return std::unexpected(MsgpackReadError::utf8(valid.error()));
    }
    // Linear scan; if two names are equal, the lower index wins.
    for (std::size_t i = 0; i < shape.names.size(); ++i) {
      if (shape.names[i] == *name) return i;
    }
    if (m.is_str()) return std::unexpected(MsgpackReadError::unknown_variant(*name, shape.names));
    return std::unexpected(MsgpackReadError::unknown_variant(utf8_lossy(*name), shape.names));
  }
  // SeqByte is excluded here, so an offered byte falls through to the invalid type error instead
  // of being read as an index.
  if (m.is_unsigned_int() && !m.is(MsgpackMarkerKind::SeqByte)) {
    auto v = reader.read_integer(m);
    if (!v) return std::unexpected(std::move(v.error()));
    // With 3 names, index 2 gives 2, while index 3 fails: "invalid value: integer `3`, expected
    // variant index 0 <= i < 3".
    if (v->bits < shape.names.size()) return static_cast<std::size_t>(v->bits);
    return std::unexpected(
        MsgpackReadError::invalid_value(v->found_text(), msgpack_variant_index_text(shape.names.size())));
  }
  // Signed integers, floats, nil, containers and offered bytes all end here.
  return std::unexpected(reader.unexpected(m, kVariantIdentifier));
}

// The marker of an enum value. A byte offered by a byte string is refused with the
// enum's own expected text.
std::expected<MsgpackMarker, MsgpackReadError> take_enum_marker(MsgpackReader& reader, const MsgpackEnumShape& shape) {
  auto m = reader.take_marker();
  if (!m) return m;
  // Refusing here keeps an offered byte from ever reaching open_variant_entry or
  // variant_identifier.
  if (m->is(MsgpackMarkerKind::SeqByte)) return std::unexpected(reader.unexpected(*m, shape.expected));
  return m;
}

// For the one-entry map form: true when `m` opens it (its entry count checked), false
// for the bare form.
std::expected<bool, MsgpackReadError> open_variant_entry(MsgpackReader& reader, MsgpackMarker m) {
  // Any marker other than a map is left to the caller as a bare identifier; nothing after it has
  // been read.
  if (!m.is_map()) return false;
  auto n = reader.read_length(m);
  if (!n) return std::unexpected(std::move(n.error()));
  // Any entry count other than 1, including an empty map, fails before the identifier is read.
  if (*n != 1) return std::unexpected(MsgpackReadError::length(*n));
  return true;
}

}  // namespace

std::optional<std::size_t> msgpack_match_field_name(std::span<const std::string_view> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == key) return i;
  }
  return std::nullopt;
}

// Positional key: with 5 fields, key 2 gives 2 and key 5 gives nullopt.
std::optional<std::size_t> msgpack_match_field_index(std::size_t field_count, std::uint64_t key) {
  if (key < field_count) return static_cast<std::size_t>(key);
  return std::nullopt;
}

// An unknown name or an out-of-range index gives nullopt rather than an error, so the record
// reader skips the entry's value. Only other marker kinds fail.
std::expected<std::optional<std::size_t>, MsgpackReadError> read_msgpack_field_identifier(
    MsgpackReader& reader, std::span<const std::string_view> fields) {
  auto m = reader.take_marker();
  if (!m) return std::unexpected(std::move(m.error()));
  if (m->is_str() || m->is_bin()) {
    auto n = reader.read_length(*m);
    if (!n) return std::unexpected(std::move(n.error()));
    auto key = reader.read_payload(*n);
    if (!key) return std::unexpected(std::move(key.error()));
    // A key that is not UTF-8 equals no field name: it selects no field, without error.
    return msgpack_match_field_name(fields, *key);
  }
  if (m->is_unsigned_int() && !m->is(MsgpackMarkerKind::SeqByte)) {
    auto v = reader.read_integer(*m);
    if (!v) return std::unexpected(std::move(v.error()));
    return msgpack_match_field_index(fields.size(), v->bits);
  }
  return std::unexpected(reader.unexpected(*m, kFieldIdentifier));
}

std::expected<MsgpackFieldSet, MsgpackReadError> read_msgpack_record(
    MsgpackReader& reader, const MsgpackRecordShape& shape, MsgpackReadFn<std::size_t, MsgpackReader&> read_field) {
  // The returned field set is bounded by kMsgpackMaxRecordFields, so a larger shape is a
  // programming error, not an input error.
  if (shape.fields.size() > kMsgpackMaxRecordFields) druvo::panic("MessagePack record with more than 64 fields");
  auto m = reader.take_marker();
  if (!m) return std::unexpected(std::move(m.error()));
  const std::size_t field_count = shape.fields.size();
  MsgpackFieldSet seen;

  // Map form: keys may come in any order, and the set returned tells which fields were read.
  if (m->is_map()) {
    auto n = reader.read_length(*m);
    if (!n) return std::unexpected(std::move(n.error()));
    // The budget is taken after the length is read, so a truncated length field charges nothing.
    if (auto r = reader.enter(); !r) return std::unexpected(std::move(r.error()));
    for (std::uint32_t i = 0; i < *n; ++i) {
      auto field = read_msgpack_field_identifier(reader, shape.fields);
      if (!field) return std::unexpected(std::move(field.error()));
      if (!field->has_value()) {
        if (auto r = skip_msgpack_value(reader); !r) return std::unexpected(std::move(r.error()));
        continue;
      }
      const std::size_t f = **field;
      // The check comes before read_field, so a repeated key fails without reading its value a
      // second time.
      if (seen.contains(f)) return std::unexpected(MsgpackReadError::duplicate_field(shape.fields[f]));
      seen.insert(f);
      if (auto r = read_field(f, reader); !r) return std::unexpected(std::move(r.error()));
    }
    reader.leave();
    return seen;
  }

  // Array form is positional: element f fills field f.
  if (m->is_array()) {
    auto n = reader.read_length(*m);
    if (!n) return std::unexpected(std::move(n.error()));
    if (auto r = reader.enter(); !r) return std::unexpected(std::move(r.error()));
    // A short array leaves the trailing fields unseen: with 3 fields and 2 elements, only fields 0
    // and 1 are in the set.
    const std::size_t given = std::min<std::size_t>(*n, field_count);
    for (std::size_t f = 0; f < given; ++f) {
      seen.insert(f);
      if (auto r = read_field(f, reader); !r) return std::unexpected(std::move(r.error()));
    }
    // The surplus elements are not read.
    if (*n > field_count) return std::unexpected(MsgpackReadError::length(field_count));
    reader.leave();
    return seen;
  }

  // Byte-string form: byte f is offered to field f's reader. No budget is charged, and bytes
  // beyond the field count are consumed with the payload but ignored.
  if (m->is_bin()) {
    auto n = reader.read_length(*m);
    if (!n) return std::unexpected(std::move(n.error()));
    auto payload = reader.read_payload(*n);
    if (!payload) return std::unexpected(std::move(payload.error()));
    const std::size_t given = std::min(payload->size(), field_count);
    for (std::size_t f = 0; f < given; ++f) {
      seen.insert(f);
      reader.offer_byte(static_cast<std::uint8_t>((*payload)[f]));
      if (auto r = read_field(f, reader); !r) return std::unexpected(std::move(r.error()));
      // Checked after each successful field read, because a byte left pending would be taken as
      // the next field's value.
      check_offer_taken(reader);
    }
    return seen;
  }

  return std::unexpected(reader.unexpected(*m, shape.expected));
}

// Nil is consumed and gives false. Any other marker is put back and gives true, so the caller's
// value reader takes it as its own first marker.
std::expected<bool, MsgpackReadError> read_msgpack_option(MsgpackReader& reader) {
  auto m = reader.take_marker();
  if (!m) return std::unexpected(std::move(m.error()));
  if (m->is(MsgpackMarkerKind::Null)) return false;
  if (m->is(MsgpackMarkerKind::SeqByte)) return std::unexpected(reader.unexpected(*m, "option"));
  reader.put_back(*m);
  return true;
}

std::expected<void, MsgpackReadError> read_msgpack_sequence(MsgpackReader& reader, MsgpackReadFn<std::size_t> reserve,
                                                            MsgpackReadFn<MsgpackReader&> read_element) {
  auto m = reader.take_marker();
  if (!m) return std::unexpected(std::move(m.error()));

  if (m->is_array()) {
    auto n = reader.read_length(*m);
    if (!n) return std::unexpected(std::move(n.error()));
    if (auto r = reader.enter(); !r) return std::unexpected(std::move(r.error()));
    // Every element takes at least one input byte.
    if (auto r = reserve(std::min<std::size_t>(*n, reader.remaining())); !r) return r;
    for (std::uint32_t i = 0; i < *n; ++i) {
      if (auto r = read_element(reader); !r) return r;
    }
    reader.leave();
    return {};
  }

  // The byte count is exact, so the reserve is not capped. No budget is charged because nothing
  // nests inside.
  if (m->is_bin()) {
    auto n = reader.read_length(*m);
    if (!n) return std::unexpected(std::move(n.error()));
    auto payload = reader.read_payload(*n);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (auto r = reserve(payload->size()); !r) return r;
    for (const char b : *payload) {
      reader.offer_byte(static_cast<std::uint8_t>(b));
      if (auto r = read_element(reader); !r) return r;
      check_offer_taken(reader);
    }
    return {};
  }

  return std::unexpected(reader.unexpected(*m, "a sequence"));
}

// Takes a fresh marker, so a pending SeqByte here is refused by variant_identifier rather than by
// take_enum_marker.
std::expected<std::size_t, MsgpackReadError> read_msgpack_variant_identifier(MsgpackReader& reader,
                                                                             const MsgpackEnumShape& shape) {
  auto m = reader.take_marker();
  if (!m) return std::unexpected(std::move(m.error()));
  return variant_identifier(reader, shape, *m);
}

// Accepts either a bare identifier or the map form {identifier: nil}.
std::expected<std::size_t, MsgpackReadError> read_msgpack_unit_variant(MsgpackReader& reader,
                                                                       const MsgpackEnumShape& shape) {
  auto m = take_enum_marker(reader, shape);
  if (!m) return std::unexpected(std::move(m.error()));
  auto entry = open_variant_entry(reader, *m);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!*entry) return variant_identifier(reader, shape, *m);
  auto variant = read_msgpack_variant_identifier(reader, shape);
  if (!variant) return variant;
  auto payload = reader.take_marker();
  if (!payload) return std::unexpected(std::move(payload.error()));
  // Any payload other than nil fails with the marker error naming that payload.
  if (!payload->is(MsgpackMarkerKind::Null)) return std::unexpected(MsgpackReadError::wrong_marker(*payload));
  return variant;
}

// A data variant needs the map form. The payload is read by read_payload, which is given the
// variant's index.
std::expected<std::size_t, MsgpackReadError> read_msgpack_data_variant(
    MsgpackReader& reader, const MsgpackEnumShape& shape, MsgpackReadFn<std::size_t, MsgpackReader&> read_payload) {
  auto m = take_enum_marker(reader, shape);
  if (!m) return std::unexpected(std::move(m.error()));
  auto entry = open_variant_entry(reader, *m);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!*entry) {
    // The bare identifier is still resolved first, so an unknown name or a bad index is reported
    // instead of the invalid type error.
    auto variant = variant_identifier(reader, shape, *m);
    if (!variant) return variant;
    return std::unexpected(MsgpackReadError::invalid_type("unit variant", "newtype variant"));
  }
  auto variant = read_msgpack_variant_identifier(reader, shape);
  if (!variant) return variant;
  if (auto r = read_payload(*variant, reader); !r) return std::unexpected(std::move(r.error()));
  return variant;
}

// The reader lives only for this call and borrows `bytes`. Bytes after the root value are not
// looked at.
std::expected<void, MsgpackReadError> read_msgpack_root(std::string_view bytes,
                                                        MsgpackReadFn<MsgpackReader&> read_root) {
  MsgpackReader reader(bytes);
  if (auto r = read_root(reader); !r) return r;
  // After success, nothing may be pending and every container entered must have been left. A
  // failed read returns before this check, since its budget is not given back.
  if (reader.has_pending() || reader.depth_budget() != MsgpackReader::kDepthBudget) {
    druvo::panic("MessagePack reader: a read ended with a pending marker or nesting budget outstanding");
  }
  return {};
}

}  // namespace druvo::base
