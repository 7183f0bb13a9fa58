// `_RendererBase` and `_ParserBase`: the rendering surface every renderer class shares
// (stop, tokenizer, render_for_sft, render_for_completion) and the parsing surface every
// parser class shares (parse_tokens, parse), with the classes of the format parsers.
#include "python/renderers/renderer_objects.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <variant>

#include "chat/content_encoding.h"
#include "python/chat/chat_classes.h"
#include "python/machinery/arguments.h"
#include "python/machinery/entry.h"
#include "python/machinery/module_support.h"
#include "python/machinery/registry.h"
#include "python/parse_errors/parse_errors.h"
#include "python/renderers/stop_condition.h"
#include "python/spans/span_classes.h"
#include "python/tokenizers/tokenizer_classes_convert.h"

namespace druvo::python {

// Has no base class of its own. Each renderer class in the module derives directly from this one
// to share the rendering methods.
constinit ClassDef renderer_base_class{layered_class_spec<RendererLayer>(
    "_RendererBase", kPrivateModule, nullptr,
    "Private Python base that owns the common renderer surface.\n\nEvery public model renderer subclasses this "
    "type directly. Model variants therefore share\nimplementation without claiming that one public model is a "
    "subtype of another.",
    true, nullptr)};
constinit ClassDef parser_base_class{
    layered_class_spec<ParserLayer>("_ParserBase", kPrivateModule, nullptr, "", true, nullptr)};

// Each format parser class names `_ParserBase` as its base, so it inherits `parse_tokens` and
// `parse` and adds no methods of its own in this code.
constinit ClassDef qwen3_parser_class{
    layered_class_spec<Qwen3ParserLayer>("_Qwen3Parser", kPrivateModule, &parser_base_class, "", false, nullptr)};
constinit ClassDef harmony_parser_class{layered_class_spec<HarmonyParserLayer>(
    "_HarmonyParser", kPrivateModule, &parser_base_class, "", false, nullptr)};
constinit ClassDef kimi_parser_class{
    layered_class_spec<KimiParserLayer>("_KimiParser", kPrivateModule, &parser_base_class, "", false, nullptr)};
constinit ClassDef glm_parser_class{
    layered_class_spec<GlmParserLayer>("_GlmParser", kPrivateModule, &parser_base_class, "", false, nullptr)};
constinit ClassDef deepseek_parser_class{layered_class_spec<DeepSeekParserLayer>(
    "_DeepSeekParser", kPrivateModule, &parser_base_class, "", false, nullptr)};

// Each make_*_parser function is a ParserFactory: a renderer stores it and calls it in
// `render_completion` to wrap a fresh parse state in that format's class.
PyResult<Owned> make_qwen3_parser(chat::ChatParser state, ParseErrorMapper mapper) {
  return make_parser_object<Qwen3ParserLayer>(qwen3_parser_class, std::move(state), mapper);
}
PyResult<Owned> make_harmony_parser(chat::ChatParser state, ParseErrorMapper mapper) {
  return make_parser_object<HarmonyParserLayer>(harmony_parser_class, std::move(state), mapper);
}
PyResult<Owned> make_kimi_parser(chat::ChatParser state, ParseErrorMapper mapper) {
  return make_parser_object<KimiParserLayer>(kimi_parser_class, std::move(state), mapper);
}
PyResult<Owned> make_glm_parser(chat::ChatParser state, ParseErrorMapper mapper) {
  return make_parser_object<GlmParserLayer>(glm_parser_class, std::move(state), mapper);
}
PyResult<Owned> make_deepseek_parser(chat::ChatParser state, ParseErrorMapper mapper) {
  return make_parser_object<DeepSeekParserLayer>(deepseek_parser_class, std::move(state), mapper);
}

// Bundles the native renderer, its Python tokenizer object, the error mapper and the parser
// factory. The renderer methods here read all four.
PyRenderer make_py_renderer(std::unique_ptr<render::ChatRenderer> renderer, Owned tokenizer,
                            ParseErrorMapper mapper, ParserFactory factory) {
  return PyRenderer{std::move(renderer), std::move(tokenizer), mapper, factory};
}

// --- Parse failures -------------------------------------------------------------------

PyResult<void> set_parse_error_attributes(PyObject* exception, chat::ParseError error) {
  // The tokens are converted before `error.kind` is moved out, so both values come from the same
  // intact error.
  Owned tokens = u32_list_to_python(error.sampled_tokens);
  Owned kind = parse_error_to_python(std::move(error.kind));
  // Sets kind first, then sampled_tokens; a failure on either returns the fetched Python error.
  if (PyObject_SetAttrString(exception, "kind", kind.get()) < 0) return std::unexpected(PyError::fetch());
  if (PyObject_SetAttrString(exception, "sampled_tokens", tokens.get()) < 0) {
    return std::unexpected(PyError::fetch());
  }
  return {};
}

PyError map_parse_error(chat::ParseError error) {
  // The message is taken before the error is moved into the attribute step below, because the move
  // leaves it unusable.
  Owned message = make_str(error.message());
  // The exception is a plain ValueError carrying the message, with `kind` and `sampled_tokens`
  // attached as attributes.
  Owned exception = Owned::steal(PyObject_CallOneArg(PyExc_ValueError, message.get()));
  if (!exception) return PyError::fetch();
  if (auto set = set_parse_error_attributes(exception.get(), std::move(error)); !set) return std::move(set.error());
  return PyError::from_exception(std::move(exception));
}

// --- Completions ----------------------------------------------------------------------

PyResult<Completion> render_completion(const PyRenderer& record, std::span<const chat::Message> messages,
                                       PromptRender render, double effort) {
  // The tool calls are checked before anything is rendered, so invalid messages produce neither
  // spans nor a parser.
  if (auto checked = chat::validate_invoke_tools(messages); !checked) {
    return std::unexpected(render_error_to_python(checked.error()));
  }
  // `render` is passed in so that callers can choose the rendering call and the effort, while
  // sharing the validation and parser set-up.
  auto spans = render(*record.renderer, messages, effort);
  if (!spans) return std::unexpected(render_error_to_python(spans.error()));
  // The parser state is built from the same messages that were rendered, so it knows the
  // conversation the sampled tokens continue.
  auto state = record.renderer->new_parser_for_messages(messages);
  if (!state) return std::unexpected(render_error_to_python(state.error()));
  // The stored factory decides the Python parser class; the stored mapper turns its later parse
  // failures into Python exceptions.
  auto parser = record.parser_factory(std::move(*state), record.error_mapper);
  if (!parser) return std::unexpected(std::move(parser.error()));
  return Completion{std::move(*spans), std::move(*parser)};
}

PyResult<Owned> make_completion_result(Completion completion) {
  auto spans = token_span_vec_to_pylist(std::move(completion.spans));
  if (!spans) return std::unexpected(std::move(spans.error()));
  // PyTuple_SET_ITEM steals the references, which is why both items are released rather than
  // copied into the tuple.
  Owned pair = Owned::steal_or_stop(PyTuple_New(2));
  PyTuple_SET_ITEM(pair.get(), 0, spans->release());
  PyTuple_SET_ITEM(pair.get(), 1, completion.parser.release());
  return pair;
}

namespace {

using Args = PyObject* const*;

// --- _RendererBase ----------------------------------------------------------------------

PyResult<Owned> renderer_stop(PyObject* self, PyObject*) {
  // A shared borrow is enough because stop only reads the renderer.
  auto borrowed = borrow_shared<RendererLayer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  return stop_condition_to_python(borrowed->value().renderer->stop());
}

PyResult<Owned> renderer_tokenizer(PyObject* self, void*) {
  auto borrowed = borrow_shared<RendererLayer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  // Hands back the tokenizer object stored on the renderer, not a new tokenizer.
  return Owned::borrow(borrowed->value().tokenizer.get());
}

constexpr std::string_view kMessagesParameter[] = {"messages"};

PyResult<Owned> renderer_render_for_sft(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr ArgumentSpec spec{"_RendererBase", "render_for_sft", kMessagesParameter, 0, 1};
  // The arguments are bound before the object is borrowed, so a bad call fails without touching
  // the renderer.
  auto bound = bind_fastcall<1>(spec, args, nargs, kwnames);
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto borrowed = borrow_shared<RendererLayer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  auto messages = convert_argument((*bound)[0], "messages", extract_messages);
  if (!messages) return std::unexpected(std::move(messages.error()));
  // The same tool-call check that `render_completion` applies, repeated here because this path
  // skips that function.
  if (auto checked = chat::validate_invoke_tools(*messages); !checked) {
    return std::unexpected(render_error_to_python(checked.error()));
  }
  auto examples = borrowed->value().renderer->render_for_sft(*messages);
  if (!examples) return std::unexpected(render_error_to_python(examples.error()));
  return training_example_vec_to_pylist(std::move(*examples));
}

PyResult<Owned> renderer_render_for_completion(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr ArgumentSpec spec{"_RendererBase", "render_for_completion", kMessagesParameter, 0, 1};
  auto bound = bind_fastcall<1>(spec, args, nargs, kwnames);
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto borrowed = borrow_shared<RendererLayer>(self);
  if (!borrowed) return std::unexpected(std::move(borrowed.error()));
  auto messages = convert_argument((*bound)[0], "messages", extract_messages);
  if (!messages) return std::unexpected(std::move(messages.error()));
  // The lambda ignores the effort, so the 0.0 passed below has no effect on this plain completion
  // render.
  auto completion = render_completion(
      borrowed->value(), *messages,
      [](const render::ChatRenderer& renderer, std::span<const chat::Message> m, double) {
        return renderer.render_for_completion(m);
      },
      0.0);
  if (!completion) return std::unexpected(std::move(completion.error()));
  // Returns the pair (spans, parser), where the parser is ready to read the model's sampled reply.
  return make_completion_result(std::move(*completion));
}

const ItemDef renderer_base_items[] = {
    noargs_method<renderer_stop>("stop", "stop($self)\n--\n\n"),
    property_getter<renderer_tokenizer>("tokenizer", nullptr),
    fastcall_method<renderer_render_for_sft>("render_for_sft", "render_for_sft($self, messages)\n--\n\n"),
    fastcall_method<renderer_render_for_completion>("render_for_completion",
                                                    "render_for_completion($self, messages)\n--\n\n"),
};
const ClassItems renderer_base_block{renderer_base_items, {}};
MethodBlock renderer_base_registration{renderer_base_class.registry, renderer_base_block};

// --- _ParserBase ------------------------------------------------------------------------

// Moves the complete messages of `updates` to the end of `messages`. A call returns only
// complete messages, so the header and content updates are dropped as they come: keeping
// one update per sampled token until the end would make a long sample's parse write
// memory in proportion to its length for nothing.
void keep_complete_messages(std::vector<chat::ParseUpdate>& updates, std::vector<chat::Message>& messages) {
  for (auto& update : updates) {
    if (auto* message = std::get_if<chat::Message>(&update.update)) messages.push_back(std::move(*message));
  }
}

// Feeds every token and keeps the complete messages, or returns the failure (the state
// then reset).
chat::ParseResult feed_tokens(chat::ChatParser& state, std::span<const chat::TokenId> tokens,
                              std::vector<chat::Message>& out) {
  // Tokens are fed one by one, and each step's complete messages are collected straight away.
  for (chat::TokenId token : tokens) {
    auto updates = state.feed(token);
    // Stops at the first failing token. Messages gathered before the failure stay in `out`, but
    // the callers discard them.
    if (!updates) return updates;
    keep_complete_messages(*updates, out);
  }
  // An empty update list signals success, because every complete message has already been moved
  // into `out`.
  return std::vector<chat::ParseUpdate>{};
}

// A span's tokens fed in turn; any span but a text span ends the parse.
chat::ParseResult feed_text_span(chat::ChatParser& state, const chat::TokenSpan& span,
                                 std::vector<chat::Message>& out) {
  // Only encoded text spans carry tokens this parser can read; the tokens are fed just as
  // `parse_tokens` feeds them.
  if (const auto* text = std::get_if<chat::EncodedTextTokenSpan>(&span.span)) {
    return feed_tokens(state, *text->tokens, out);
  }
  // The history is captured in the error before the reset, so the failure still reports the tokens
  // sampled so far.
  chat::ParseError error{chat::OtherParseError{fmt::format("Parser only supports text tokens, got {}",
                                                           chat::debug_text(span))},
                         state.history()};
  // Resetting leaves the parser usable for a later call after this failure.
  state.reset();
  return std::unexpected(std::move(error));
}

// Ends the stream and returns the complete messages of the whole parse as Python objects.
PyResult<Owned> finish_to_messages(ExclusiveRef<ParserLayer>& parser, std::vector<chat::Message> messages) {
  PyParser& record = parser.value();
  // Finishing can still fail, for example on a stream that ends partway through a message; the
  // record's mapper turns that into a Python exception.
  auto last = record.state.finish();
  if (!last) return std::unexpected(record.error_mapper(std::move(last.error())));
  // Messages completed only by the end of the stream are added after those produced while feeding.
  keep_complete_messages(*last, messages);

  Owned list = Owned::steal_or_stop(PyList_New(0));
  for (auto& message : messages) {
    auto object = message_into_python(std::move(message));
    if (!object) return std::unexpected(std::move(object.error()));
    if (PyList_Append(list.get(), object->get()) < 0) return std::unexpected(PyError::fetch());
  }
  return list;
}

// Parses one whole sample: every token is fed, then the stream is finished, all within this single
// call.
PyResult<Owned> parser_parse_tokens(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"tokens"};
  static constexpr ArgumentSpec spec{"_ParserBase", "parse_tokens", positional, 0, 1};
  auto bound = bind_fastcall<1>(spec, args, nargs, kwnames);
  if (!bound) return std::unexpected(std::move(bound.error()));
  // An exclusive borrow, unlike the shared borrows of the renderer methods, because feeding
  // changes the parser state.
  auto parser = borrow_exclusive<ParserLayer>(self);
  if (!parser) return std::unexpected(std::move(parser.error()));
  auto tokens = convert_argument((*bound)[0], "tokens", to_u32_list_argument);
  if (!tokens) return std::unexpected(std::move(tokens.error()));

  PyParser& record = parser->value();
  std::vector<chat::Message> messages;
  // Feed errors go through the mapper of the same record, so every format shapes its own
  // exception.
  if (auto fed = feed_tokens(record.state, *tokens, messages); !fed) {
    return std::unexpected(record.error_mapper(std::move(fed.error())));
  }
  return finish_to_messages(*parser, std::move(messages));
}

// The spans are converted to native token spans first, so a bad list fails before any token is
// fed.
PyResult<Owned> parser_parse(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::string_view positional[] = {"spans"};
  static constexpr ArgumentSpec spec{"_ParserBase", "parse", positional, 0, 1};
  auto bound = bind_fastcall<1>(spec, args, nargs, kwnames);
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto parser = borrow_exclusive<ParserLayer>(self);
  if (!parser) return std::unexpected(std::move(parser.error()));
  auto spans = convert_argument((*bound)[0], "spans", list_from_python<chat::TokenSpan>);
  if (!spans) return std::unexpected(std::move(spans.error()));

  PyParser& record = parser->value();
  std::vector<chat::Message> messages;
  // A non-text span or a failing token ends the loop at that span, and the error is mapped like a
  // feed error.
  for (const chat::TokenSpan& span : *spans) {
    if (auto fed = feed_text_span(record.state, span, messages); !fed) {
      return std::unexpected(record.error_mapper(std::move(fed.error())));
    }
  }
  return finish_to_messages(*parser, std::move(messages));
}

const ItemDef parser_base_items[] = {
    fastcall_method<parser_parse_tokens>("parse_tokens", "parse_tokens($self, tokens)\n--\n\n"),
    fastcall_method<parser_parse>("parse", "parse($self, spans)\n--\n\n"),
};
const ClassItems parser_base_block{parser_base_items, {}};
MethodBlock parser_base_registration{parser_base_class.registry, parser_base_block};

}  // namespace

// Both base classes are added under their own names.
PyResult<void> add_parser_base(PyObject* module) { return add_class_by_name(module, parser_base_class); }
PyResult<void> add_renderer_base(PyObject* module) { return add_class_by_name(module, renderer_base_class); }

}  // namespace druvo::python
