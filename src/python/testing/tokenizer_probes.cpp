// Tokenizer probes: the common `Tokenizer` methods driven through a small fake
// tokenizer whose every failure can be provoked, and read-outs of the shared handle
// that tokenizer objects hold.
//
// `_FakeTokenizer(specials, raw_bytes=True)`: ids 0 to 255 are the bytes themselves;
// the special names get the ids 1000, 1001, ... in order and decode to "<|name|>";
// encode_ordinary refuses any text containing "FAIL" (EncodingError); with
// raw_bytes=False, decode_bytes reports DecodeBytesUnsupported. The end token is the
// first special name (empty without specials); there is no begin token.
#include "python/testing/tokenizer_probes.h"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "python/machinery/arguments.h"
#include "python/machinery/class_object.h"
#include "python/machinery/entry.h"
#include "python/machinery/module_support.h"
#include "python/machinery/objects.h"
#include "python/machinery/registry.h"
#include "python/tokenizers/tokenizer_classes.h"
#include "python/chat/chat_support.h"
#include "python/tokenizers/tokenizer_classes_convert.h"
#include "tokenizers/rank_text.h"

namespace druvo::python::testing {
namespace {

using Args = PyObject* const*;
using tokenizers::TokenId;
using tokenizers::TokenizerError;
using tokenizers::TokResult;

constexpr TokenId kFirstSpecial = 1000;

class FakeTokenizer final : public tokenizers::ChatTokenizer {
 public:
  FakeTokenizer(std::vector<std::string> specials, bool raw_bytes)
      : specials_(std::move(specials)), raw_bytes_(raw_bytes) {}

  std::string fmt() const override { return "FakeTokenizer"; }
  TokResult<std::vector<TokenId>> encode_ordinary(std::string_view text) const override {
    if (text.find("FAIL") != std::string_view::npos) return std::unexpected(TokenizerError::encoding("refused FAIL"));
    std::vector<TokenId> ids;
    ids.reserve(text.size());
    for (unsigned char byte : text) ids.push_back(byte);
    return ids;
  }
  TokResult<std::string> decode_strict(std::span<const TokenId> ids) const override {
    return strict_from_bytes(raw(ids));
  }
  TokResult<std::string> decode(std::span<const TokenId> ids) const override { return lossy_from_bytes(raw(ids)); }
  TokResult<TokenId> encode_special(std::string_view name) const override {
    for (std::size_t i = 0; i < specials_.size(); ++i) {
      if (specials_[i] == name) return kFirstSpecial + static_cast<TokenId>(i);
    }
    return std::unexpected(TokenizerError::special_token_not_found(std::string(name)));
  }
  TokResult<std::vector<TokenId>> encode_with_special_tokens(std::string_view text) const override {
    return encode_ordinary(text);
  }
  std::optional<std::string_view> decode_special(TokenId id) const override {
    if (id < kFirstSpecial || id - kFirstSpecial >= specials_.size()) return std::nullopt;
    return std::string_view(specials_[id - kFirstSpecial]);
  }
  std::optional<std::string_view> special_spelling(TokenId id) const override { return decode_special(id); }
  std::string_view eos_token() const override {
    return specials_.empty() ? std::string_view() : std::string_view(specials_.front());
  }
  std::string_view bos_token() const override { return ""; }
  std::vector<std::string> special_tokens() const override { return specials_; }
  std::size_t token_byte_len(TokenId id) const override { return id < 256 ? 1 : 0; }
  bool encode_is_lossless() const override { return true; }
  TokResult<std::string> decode_bytes(std::span<const TokenId> ids) const override {
    if (!raw_bytes_) return std::unexpected(TokenizerError::decode_bytes_unsupported());
    return raw(ids);
  }

 private:
  TokResult<std::string> raw(std::span<const TokenId> ids) const {
    std::string out;
    for (TokenId id : ids) {
      if (id < 256) {
        out.push_back(static_cast<char>(id));
      } else if (auto name = decode_special(id)) {
        out += fmt::format("<|{}|>", *name);
      } else {
        return std::unexpected(tokenizers::unknown_token_error(id));
      }
    }
    return out;
  }

  std::vector<std::string> specials_;
  bool raw_bytes_;
};

PyResult<Owned> fake_tokenizer_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view positional[] = {"specials", "raw_bytes"};
  static constexpr ArgumentSpec spec{"_FakeTokenizer", "__new__", positional, 0, 1};
  auto binding = bind_tuple_and_dict<2>(spec, args, kwargs);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto& bound = *binding;
  std::vector<std::string> specials;
  Owned sequence = Owned::steal(PySequence_Fast(bound[0], "specials must be a sequence"));
  if (!sequence) return std::unexpected(with_parameter_note(PyError::fetch(), "specials"));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.get()); ++i) {
    auto name = convert_argument(PySequence_Fast_GET_ITEM(sequence.get(), i), "specials", to_text_argument);
    if (!name) return std::unexpected(std::move(name.error()));
    specials.emplace_back(*name);
  }
  const bool raw_bytes = bound[1] == nullptr || PyObject_IsTrue(bound[1]) == 1;
  tokenizers::SharedTokenizer tokenizer = std::make_shared<const FakeTokenizer>(std::move(specials), raw_bytes);
  return create_object_of_subtype<TokenizerLayer>(subtype, {std::move(tokenizer)});
}

const SlotDef fake_tokenizer_slots[] = {entry_slot<fake_tokenizer_new>(Py_tp_new)};
const ClassItems fake_tokenizer_block{{}, fake_tokenizer_slots};

constinit ClassDef fake_tokenizer_class{layered_class_spec<TokenizerLayer>(
    "_FakeTokenizer", "druvo_renderers._druvo_machinery_test", &tokenizer_class,
    "_FakeTokenizer(specials, raw_bytes=True)\n--\n\n", false, nullptr)};
MethodBlock fake_tokenizer_registration{fake_tokenizer_class.registry, fake_tokenizer_block};

// Whether `object` is a tokenizer object of this module or of the extension: a class
// named "druvo_renderers.tokenizers.Tokenizer" is in its base chain. Both lay their
// objects out as TokenizerLayer records.
bool is_tokenizer_object(PyObject* object) {
  for (PyTypeObject* type = Py_TYPE(object); type != nullptr; type = type->tp_base) {
    if (std::string_view(type->tp_name) == "druvo_renderers.tokenizers.Tokenizer") return true;
  }
  return false;
}

// tokenizer_identity(tokenizer) -> (address of the shared tokenizer, its handle count).
PyResult<Owned> tokenizer_identity(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"tokenizer"};
  static constexpr ArgumentSpec spec{"", "tokenizer_identity", positional, 0, 1};
  auto binding = bind_fastcall<1>(spec, args, nargs, kwnames);
  if (!binding) return std::unexpected(std::move(binding.error()));
  PyObject* object = (*binding)[0];
  if (!is_tokenizer_object(object)) return std::unexpected(not_an_instance(object, "Tokenizer"));
  const tokenizers::SharedTokenizer& handle = layer_record<TokenizerLayer>(object).value;
  return Owned::steal_or_stop(Py_BuildValue("(KL)", static_cast<unsigned long long>(
                                                        reinterpret_cast<std::uintptr_t>(handle.get())),
                                            static_cast<long long>(handle.use_count())));
}

// rewrap_tokenizer(tokenizer) -> a new _FakeTokenizer object around the same shared
// tokenizer, through the operations the renderer constructors use.
PyResult<Owned> rewrap_tokenizer(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"tokenizer"};
  static constexpr ArgumentSpec spec{"", "rewrap_tokenizer", positional, 0, 1};
  auto binding = bind_fastcall<1>(spec, args, nargs, kwnames);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto object = convert_argument((*binding)[0], "tokenizer", extract_tokenizer_arg);
  if (!object) return std::unexpected(std::move(object.error()));
  auto handle = tokenizer_handle(object->get());
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto inner = extract_inner_tokenizer(fake_tokenizer_class, std::move(*handle));
  if (!inner) return std::unexpected(std::move(inner.error()));
  if (inner->tokenizer.get() != layer_record<TokenizerLayer>(inner->object.get()).value.get()) {
    return std::unexpected(PyError::system_error("the second handle names another tokenizer"));
  }
  return std::move(inner->object);
}

// parse_rank_text(data) -> the number of entries of the encoder map that the rank-text
// parser makes of `data` (bytes); a parse failure raises ValueError with the status
// text. The rank texts are compiled in or read from the package, so this is the only
// way to hand the parser outside bytes.
PyResult<Owned> parse_rank_text(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"data"};
  static constexpr ArgumentSpec spec{"", "parse_rank_text", positional, 0, 1};
  auto binding = bind_fastcall<1>(spec, args, nargs, kwnames);
  if (!binding) return std::unexpected(std::move(binding.error()));
  PyObject* data = (*binding)[0];
  if (!PyBytes_Check(data)) return std::unexpected(not_an_instance(data, "bytes"));
  const std::string_view text(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
  auto encoder = tokenizers::parse_rank_text(text);
  if (!encoder) return std::unexpected(PyError::value_error(encoder.error().to_text()));
  return Owned::steal_or_stop(PyLong_FromSize_t(encoder->size()));
}

PyMethodDef tokenizer_functions[] = {
    module_function<tokenizer_identity>("tokenizer_identity", "tokenizer_identity(tokenizer)\n--\n\n"),
    module_function<rewrap_tokenizer>("rewrap_tokenizer", "rewrap_tokenizer(tokenizer)\n--\n\n"),
    module_function<parse_rank_text>("parse_rank_text", "parse_rank_text(data)\n--\n\n"),
};

}  // namespace

PyResult<void> add_tokenizer_probes(PyObject* module) {
  if (auto added = add_classes(module, {&tokenizer_class, &fake_tokenizer_class}); !added) return added;
  return add_functions(module, tokenizer_functions);
}

}  // namespace druvo::python::testing
