#pragma once
// The enumeration classes of "druvo_renderers.chat" (AuthorKind, MessageChannel,
// ImageFormat, AudioFormat) and the member cache: one Python object per member, made
// once per process and handed out by the class attributes, the lookups and every
// getter that returns a member.
#include <Python.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "base/status.h"
#include "chat/message.h"
#include "python/machinery/class_object.h"
#include "python/machinery/error.h"
#include "python/machinery/owned.h"

namespace druvo::python {

extern ClassDef author_kind_class;
extern ClassDef message_channel_class;
extern ClassDef image_format_class;
extern ClassDef audio_format_class;

// The cached object of a member (a new reference), made on first use.
PyResult<Owned> member_object(chat::AuthorKind member);
PyResult<Owned> member_object(chat::MessageChannel member);
PyResult<Owned> member_object(chat::ImageFormat member);
PyResult<Owned> member_object(chat::AudioFormat member);

// The type check of an enumeration class: an instance gives its member; anything
// else the type-check TypeError naming the class.
template <class E>
PyResult<E> enum_from_python(PyObject* object);

// The member names in id order.
template <class E>
std::span<const std::string_view> member_names();

// What a member read refuses a byte of a byte string with: "enum AuthorKind".
template <class E>
std::string_view member_enum_expected();

// Member by id (any id outside the members fails with ValueError "No enum matching
// {id}") and by name (the name lower-cased by the caller is compared with the
// lower-cased member names; no match is an INVALID_ARGUMENT status whose message is
// "No value in enum with name matching " and `name` as given).
template <class E>
PyResult<E> enum_from_id(std::int32_t id);
template <class E>
std::expected<E, base::Status> enum_from_name(std::string_view name, std::string_view lowered);

}  // namespace druvo::python
