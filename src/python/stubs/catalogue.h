/*
 * Gives the catalogue files short constexpr names for type producers, plus builders for member,
 * method, class and method-block records, so each catalogue entry can be written as one
 * compile-time expression. The type shorthands are addresses of template instances picked by a
 * fixed-string name. The builders fill each record's fields in order and give defaults to the ones
 * that are rarely set.
 */
#pragma once
// Shorthands for writing the catalogues of type-stub records (chat_stubs.cpp,
// span_stubs.cpp, renderer_stubs.cpp, tokenizer_stubs.cpp).
#include "python/stubs/stub_records.h"
#include "python/stubs/stub_types.h"

namespace druvo::python::stubs::catalogue {

inline constexpr TypeProducer kStr = &builtin<"str">;
inline constexpr TypeProducer kInt = &builtin<"int">;
inline constexpr TypeProducer kFloat = &builtin<"float">;
inline constexpr TypeProducer kBool = &builtin<"bool">;
inline constexpr TypeProducer kBytes = &builtin<"bytes">;
inline constexpr TypeProducer kAny = &any;
inline constexpr TypeProducer kDict = &bare<"dict">;
inline constexpr TypeProducer kList = &bare<"list">;
// The optional forms wrap an existing producer through optional_of instead of naming the type
// again.
inline constexpr TypeProducer kOptionalStr = &optional_of<kStr>;
inline constexpr TypeProducer kOptionalInt = &optional_of<kInt>;

// One class name yields four annotations: the class itself, and the Optional, list and sequence
// forms below, all built on kChat<Name>.
template <FixedString Name>
inline constexpr TypeProducer kChat = &chat_class<Name>;
template <FixedString Name>
inline constexpr TypeProducer kOptionalChat = &optional_of<kChat<Name>>;
template <FixedString Name>
inline constexpr TypeProducer kChatList = &list_of<kChat<Name>>;
template <FixedString Name>
inline constexpr TypeProducer kChatSequence = &sequence_of<kChat<Name>>;
template <FixedString Name>
inline constexpr IdentityProducer kChatIdentity = &identity_of<"druvo_renderers.chat", Name>;

// Every member built here leaves the record's last field null.
constexpr MemberStub member(std::string_view name, TypeProducer annotation, std::string_view doc = "") {
  return MemberStub{name, annotation, doc, nullptr};
}

constexpr MethodStub method(std::string_view name, std::span<const ParameterStub> parameters, TypeProducer result,
                            MethodKind kind = MethodKind::Instance, std::string_view doc = "") {
  return MethodStub{name, parameters, result, doc, kind};
}

// A constructor is recorded as a "__new__" method of kind New, so it goes through the same record
// as ordinary methods.
constexpr MethodStub constructor(std::span<const ParameterStub> parameters, TypeProducer result,
                                 std::string_view doc = "") {
  return MethodStub{"__new__", parameters, result, doc, MethodKind::New};
}

// Takes no parameters, returns str and has an empty doc.
constexpr MethodStub repr_method() { return MethodStub{"__repr__", {}, kStr, "", MethodKind::Instance}; }

// A value class of "druvo_renderers.chat": no bases, equality defined.
constexpr ClassStubRecord value_class(std::string_view name, IdentityProducer identity,
                                      std::span<const MemberStub> getters = {},
                                      std::span<const MemberStub> setters = {}) {
  return ClassStubRecord{.name = name, .module = kChatModule, .getters = getters, .setters = setters,
                         .identity = identity, .equality = true};
}

// The source file name and line are stored with the block's methods and getters.
constexpr MethodsStubRecord block(std::string_view source, IdentityProducer identity,
                                  std::span<const MethodStub> methods, std::uint32_t line,
                                  std::span<const MemberStub> getters = {}) {
  return MethodsStubRecord{.identity = identity, .getters = getters, .methods = methods, .source_file = source,
                           .line = line};
}

}  // namespace druvo::python::stubs::catalogue
