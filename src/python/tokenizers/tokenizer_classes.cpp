// `Tokenizer`: the common text and token methods of every tokenizer object, and the
// operations through which renderers make and accept tokenizer objects.
#include "python/tokenizers/tokenizer_classes.h"

#include <string>
#include <string_view>
#include <vector>

#include "python/machinery/arguments.h"
#include "python/machinery/entry.h"
#include "python/machinery/registry.h"
#include "python/chat/chat_support.h"
#include "python/tokenizers/tokenizer_classes_convert.h"

namespace druvo::python {

// The Python class `Tokenizer`, with no base class. Each object lays out a TokenizerLayer record
// whose value is the shared tokenizer handle, and every method below reads it through
// borrow_shared. `_FakeTokenizer` names this class as its base, and extract_tokenizer_arg checks
// arguments against it.
constinit ClassDef tokenizer_class{layered_class_spec<TokenizerLayer>(
    "Tokenizer", kTokenizersModule, nullptr,
    "Python tokenizer: text <-> token ids, plus special-token helpers.\n\n`subclass` lets each wheel expose a "
    "named subclass that supplies the encoder.",
    true, nullptr)};

namespace {

using Args = PyObject* const*;
using tokenizers::TokenId;

// Turns the error held by a failed result into the ValueError made by tokenizer_error_to_python.
// Call it only after the result has tested false, because error() on a result that holds a value
// is undefined.
template <class T>
std::unexpected<PyError> fail(tokenizers::TokResult<T>& result) {
  return std::unexpected(tokenizer_error_to_python(result.error()));
}

// The methods taking token ids share one shape: bind `token_ids`, borrow, convert.
template <std::string_view const& Name>
struct TokenIdsCall {
  // The ArgumentSpec keeps a view of this array, so the array must be a static member that lives
  // as long as the spec.
  static constexpr std::string_view positional[] = {"token_ids"};
  static constexpr ArgumentSpec spec{"Tokenizer", Name, positional, 0, 1};

  template <class Op>
  static PyResult<Owned> run(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames, Op&& op) {
    // Steps run in this order: bind the arguments, then borrow self, then convert. A wrong
    // argument count is reported before a bad receiver, and the token ids are converted only once
    // the receiver is known to hold a tokenizer record.
    auto binding = bind_fastcall<1>(spec, args, nargs, kwnames);
    if (!binding) return std::unexpected(std::move(binding.error()));
    auto borrowed = borrow_shared<TokenizerLayer>(self);
    if (!borrowed) return std::unexpected(std::move(borrowed.error()));
    // convert_argument attaches the note naming "token_ids" to the converter's error. A str is
    // refused here even though it is a sequence.
    auto ids = convert_argument((*binding)[0], "token_ids", to_u32_list_argument);
    if (!ids) return std::unexpected(std::move(ids.error()));
    // The span views the vector in `ids`, which lives until run returns. An op must not keep the
    // span after it returns.
    return op(*borrowed->value(), std::span<const TokenId>(*ids));
  }
};

// The methods taking one token id.
template <std::string_view const& Name>
struct TokenIdCall {
  static constexpr std::string_view positional[] = {"token_id"};
  static constexpr ArgumentSpec spec{"Tokenizer", Name, positional, 0, 1};

  template <class Op>
  static PyResult<Owned> run(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames, Op&& op) {
    auto binding = bind_fastcall<1>(spec, args, nargs, kwnames);
    if (!binding) return std::unexpected(std::move(binding.error()));
    auto borrowed = borrow_shared<TokenizerLayer>(self);
    if (!borrowed) return std::unexpected(std::move(borrowed.error()));
    // u32_from_python converts the single id; a failure carries the "token_id" parameter note.
    auto id = convert_argument((*binding)[0], "token_id", u32_from_python);
    if (!id) return std::unexpected(std::move(id.error()));
    return op(*borrowed->value(), *id);
  }
};

// The methods taking one text.
template <std::string_view const& Name, std::string_view const& Parameter>
struct TextCall {
  static constexpr std::string_view positional[] = {Parameter};
  static constexpr ArgumentSpec spec{"Tokenizer", Name, positional, 0, 1};

  template <class Op>
  static PyResult<Owned> run(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames, Op&& op) {
    auto binding = bind_fastcall<1>(spec, args, nargs, kwnames);
    if (!binding) return std::unexpected(std::move(binding.error()));
    auto borrowed = borrow_shared<TokenizerLayer>(self);
    if (!borrowed) return std::unexpected(std::move(borrowed.error()));
    // The string_view points into the argument str's UTF-8 buffer. It stays valid only while that
    // argument lives, which covers the op call.
    auto text = convert_argument((*binding)[0], Parameter, to_text_argument);
    if (!text) return std::unexpected(std::move(text.error()));
    return op(*borrowed->value(), *text);
  }
};

// These names are namespace-scope constexpr objects, so they have static storage and can bind to
// the `std::string_view const&` template parameters of the call helpers above.
constexpr std::string_view kEncodeOrdinary = "encode_ordinary";
constexpr std::string_view kDecode = "decode";
constexpr std::string_view kDecodeStrict = "decode_strict";
constexpr std::string_view kDecodeBytes = "decode_bytes";
constexpr std::string_view kEncodeSpecial = "encode_special";
constexpr std::string_view kDecodeSpecial = "decode_special";
constexpr std::string_view kIsSpecialToken = "is_special_token";
constexpr std::string_view kText = "text";
constexpr std::string_view kName = "name";

// Encodes text to a list of ints; on failure fail() raises ValueError. For example, on a
// `_FakeTokenizer`, "hi" gives [104, 105] and any text containing "FAIL" raises.
// u32_list_to_python reuses cached int objects for ids below 2^18.
PyResult<Owned> encode_ordinary(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  return TextCall<kEncodeOrdinary, kText>::run(
      self, args, nargs, kwnames, [](const tokenizers::ChatTokenizer& tok, std::string_view text) -> PyResult<Owned> {
        auto ids = tok.encode_ordinary(text);
        if (!ids) return fail(ids);
        return u32_list_to_python(*ids);
      });
}

// Lossy decode, so malformed UTF-8 is replaced rather than raised. An id the tokenizer does not
// know still fails through the tokenizer's own error, as `_FakeTokenizer` shows for ids of 256 and
// above that are not specials.
PyResult<Owned> decode(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  return TokenIdsCall<kDecode>::run(
      self, args, nargs, kwnames,
      [](const tokenizers::ChatTokenizer& tok, std::span<const TokenId> ids) -> PyResult<Owned> {
        auto text = tok.decode(ids);
        if (!text) return fail(text);
        return make_str(*text);
      });
}

// Same path as decode, but calls decode_strict, so the tokenizer's strict UTF-8 failure surfaces
// as ValueError.
PyResult<Owned> decode_strict(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  return TokenIdsCall<kDecodeStrict>::run(
      self, args, nargs, kwnames,
      [](const tokenizers::ChatTokenizer& tok, std::span<const TokenId> ids) -> PyResult<Owned> {
        auto text = tok.decode_strict(ids);
        if (!text) return fail(text);
        return make_str(*text);
      });
}

// Returns bytes with no UTF-8 step. A `_FakeTokenizer` made with raw_bytes=False fails here with
// the DecodeBytesUnsupported error, raised as ValueError.
PyResult<Owned> decode_bytes(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  return TokenIdsCall<kDecodeBytes>::run(
      self, args, nargs, kwnames,
      [](const tokenizers::ChatTokenizer& tok, std::span<const TokenId> ids) -> PyResult<Owned> {
        auto bytes = tok.decode_bytes(ids);
        if (!bytes) return fail(bytes);
        return bytes_to_python(*bytes);
      });
}

// Looks up one special by its bare name. With specials ["end", "user"] on `_FakeTokenizer`, "user"
// gives 1000 + 1 = 1001, and an unknown name raises ValueError.
PyResult<Owned> encode_special(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  return TextCall<kEncodeSpecial, kName>::run(
      self, args, nargs, kwnames, [](const tokenizers::ChatTokenizer& tok, std::string_view name) -> PyResult<Owned> {
        auto id = tok.encode_special(name);
        if (!id) return fail(id);
        return u32_to_python(*id);
      });
}

// An id that is not a special yields None rather than an error, so callers can probe any id.
PyResult<Owned> decode_special(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  return TokenIdCall<kDecodeSpecial>::run(self, args, nargs, kwnames,
                                          [](const tokenizers::ChatTokenizer& tok, TokenId id) -> PyResult<Owned> {
                                            auto name = tok.decode_special(id);
                                            // A nullopt from the tokenizer becomes Python None.
                                            if (!name) return Owned::borrow(Py_None);
                                            return make_str(*name);
                                          });
}

PyResult<Owned> is_special_token(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  return TokenIdCall<kIsSpecialToken>::run(
      self, args, nargs, kwnames, [](const tokenizers::ChatTokenizer& tok, TokenId id) -> PyResult<Owned> {
        // The answer comes from the tokenizer's is_special_token and is returned as the shared
        // True or False object.
        return Owned::borrow(tok.is_special_token(id) ? Py_True : Py_False);
      });
}

// PyList_New leaves every slot empty. PyList_SET_ITEM takes over the reference released from
// make_str, and each slot is filled before the list is returned.
Owned str_list_to_python(const std::vector<std::string>& names) {
  Owned list = Owned::steal_or_stop(PyList_New(static_cast<Py_ssize_t>(names.size())));
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_str(names[i]).release());
  }
  return list;
}

// special_tokens() returns its vector by value, so the list reflects the names at call time.
PyResult<Owned> special_tokens(PyObject* self, PyObject*) {
  auto borrowed = borrow_shared<TokenizerLayer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  return str_list_to_python(borrowed->value()->special_tokens());
}

// Normalizes a copy of the names, so the tokenizer's own list and the result of special_tokens
// stay bare.
PyResult<Owned> all_special_tokens(PyObject* self, void*) {
  auto borrowed = borrow_shared<TokenizerLayer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  std::vector<std::string> names = borrowed->value()->special_tokens();
  tokenizers::normalize_special_token_names(names);
  return str_list_to_python(names);
}

// Returns the tokenizer's end-token text as a str, which may be empty; `_FakeTokenizer` without
// specials gives "".
PyResult<Owned> eos_token(PyObject* self, void*) {
  auto borrowed = borrow_shared<TokenizerLayer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  return make_str(borrowed->value()->eos_token());
}

// Returns the tokenizer's begin-token text as a str; `_FakeTokenizer` always gives "".
PyResult<Owned> bos_token(PyObject* self, void*) {
  auto borrowed = borrow_shared<TokenizerLayer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  return make_str(borrowed->value()->bos_token());
}

// Method entries and property getters for the class. The getters take the unused void* closure
// argument.
const ItemDef tokenizer_items[] = {
    fastcall_method<encode_ordinary>(
        "encode_ordinary",
        "encode_ordinary($self, text)\n--\n\n"
        "Text -> token ids (ordinary): special-token text is encoded literally and no BOS/EOS is\n"
        "added. Matches `tiktoken.encode_ordinary`. Use `encode_special` for a control token."),
    fastcall_method<decode>("decode",
                            "decode($self, token_ids)\n--\n\n"
                            "Token ids -> text, lossy: bytes that aren't valid UTF-8 (e.g. a prefix splitting a\n"
                            "multi-byte char) become `U+FFFD`, never raising. Matches `tiktoken.decode`."),
    fastcall_method<decode_strict>("decode_strict",
                                   "decode_strict($self, token_ids)\n--\n\n"
                                   "Like `decode`, but raises `ValueError` on invalid/incomplete UTF-8."),
    fastcall_method<decode_bytes>("decode_bytes",
                                  "decode_bytes($self, token_ids)\n--\n\n"
                                  "Token ids -> raw bytes, no UTF-8 handling. Matches `tiktoken.decode_bytes`."),
    fastcall_method<encode_special>("encode_special",
                                    "encode_special($self, name)\n--\n\n"
                                    "One control token by its bare name (e.g. `\"message_user\"`). Raises if not a "
                                    "special."),
    fastcall_method<decode_special>("decode_special",
                                    "decode_special($self, token_id)\n--\n\n"
                                    "Special token id -> bare name, or `None` if not a special token."),
    fastcall_method<is_special_token>("is_special_token", "is_special_token($self, token_id)\n--\n\n"),
    noargs_method<special_tokens>("special_tokens",
                                  "special_tokens($self)\n--\n\n"
                                  "Bare special-token names (e.g. `\"message_user\"`)."),
    property_getter<all_special_tokens>("all_special_tokens",
                                        "Special tokens wrapped as literal text (e.g. `\"<|message_user|>\"`)."),
    property_getter<eos_token>("eos_token", nullptr),
    property_getter<bos_token>("bos_token", nullptr),
};
// The block has items but no slots. The registration object pairs it with tokenizer_class's
// registry, so the class spec never lists the methods itself.
const ClassItems tokenizer_block{tokenizer_items, {}};
MethodBlock tokenizer_registration{tokenizer_class.registry, tokenizer_block};

}  // namespace

// Every tokenizer failure reaches Python as ValueError carrying the error's text.
PyError tokenizer_error_to_python(const tokenizers::TokenizerError& error) {
  return PyError::value_error(error.to_text());
}

// Build failures take the same route, from the status text.
PyError tokenizer_build_error_to_python(const base::Status& status) {
  return PyError::value_error(status.to_text());
}

// Creates an object of `cls` holding the handle, then reads the handle back out of the new
// object's record. The caller gets both the object and a second handle, so it can check that the
// two name the same tokenizer, as rewrap_tokenizer does. After this the use count includes the
// record's copy and `second`.
PyResult<InnerTokenizer> extract_inner_tokenizer(ClassDef& cls, tokenizers::SharedTokenizer tokenizer) {
  auto object = create_class_object<TokenizerLayer>(cls, {std::move(tokenizer)});
  if (!object) return std::unexpected(std::move(object.error()));
  auto borrowed = borrow_shared<TokenizerLayer>(object->get());
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  tokenizers::SharedTokenizer second = borrowed->value();
  return InnerTokenizer{std::move(*object), std::move(second)};
}

// PyObject_TypeCheck accepts subclasses, so `_FakeTokenizer` objects pass. The result is a new
// reference to the same object.
PyResult<Owned> extract_tokenizer_arg(PyObject* object) {
  PyTypeObject* type = type_object_or_stop(tokenizer_class);
  if (PyObject_TypeCheck(object, type) == 0) return std::unexpected(not_an_instance(object, "Tokenizer"));
  return Owned::borrow(object);
}

// Returns a copy of the handle, raising its use count for as long as the caller holds it.
PyResult<tokenizers::SharedTokenizer> tokenizer_handle(PyObject* object) {
  auto borrowed = borrow_shared<TokenizerLayer>(object);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  return borrowed->value();
}

}  // namespace druvo::python
