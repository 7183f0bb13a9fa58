// Writing OpenAIMessage values as OpenAI-style message dicts: the keys and their
// order, the content value (plain text when the only part is text, the declarations'
// JSON text for a tool_declare message, otherwise a list of part dicts), the tool-call
// list, and the dict of one content part.
#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "base/json.h"
#include "base/json_write.h"
#include "media/data_uri.h"
#include "python/chat/chat_support.h"
#include "python/openai/openai_convert.h"

namespace druvo::python {
namespace {

PyResult<void> set_item(PyObject* dict, const char* key, Owned value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) return std::unexpected(PyError::fetch());
  return {};
}

PyResult<void> set_text(PyObject* dict, const char* key, std::string_view text) {
  return set_item(dict, key, make_str(text));
}

const char* image_format_name(chat::ImageFormat format) {
  switch (format) {
    case chat::ImageFormat::Jpeg:
      return "jpeg";
    case chat::ImageFormat::Webp:
      return "webp";
    case chat::ImageFormat::Png:
      break;
  }
  return "png";
}

// {"type": kind, key: inner}
PyResult<Owned> typed_part(const char* kind, const char* key, Owned inner) {
  Owned dict = Owned::steal_or_stop(PyDict_New());
  if (auto set = set_text(dict.get(), "type", kind); !set) return std::unexpected(std::move(set.error()));
  if (auto set = set_item(dict.get(), key, std::move(inner)); !set) return std::unexpected(std::move(set.error()));
  return dict;
}

PyResult<Owned> text_part(const char* kind, const char* key, std::string_view text) {
  return typed_part(kind, key, make_str(text));
}

// An image whose location is a data: URI (exactly these lower-case bytes, base64 or
// not) is written by its url alone; any other location carries its size and format.
PyResult<Owned> image_part(const chat::ImagePointer& image) {
  Owned inner = Owned::steal_or_stop(PyDict_New());
  if (auto set = set_text(inner.get(), "url", image.location); !set) return std::unexpected(std::move(set.error()));
  if (!std::string_view(image.location).starts_with("data:")) {
    if (auto set = set_item(inner.get(), "width", u64_to_python(image.width)); !set) {
      return std::unexpected(std::move(set.error()));
    }
    if (auto set = set_item(inner.get(), "height", u64_to_python(image.height)); !set) {
      return std::unexpected(std::move(set.error()));
    }
    if (auto set = set_text(inner.get(), "format", image_format_name(image.format)); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  return typed_part("image_url", "image_url", std::move(inner));
}

PyResult<Owned> no_representation(const chat::Content& content) {
  return std::unexpected(PyError::value_error(
      fmt::format("content `{}` has no OpenAI representation and cannot be serialized to an OpenAI message",
                  chat::content_variant_name(content))));
}

// Wav audio goes out as its inline base64 payload; the location's media type plays
// no part and the payload is copied unchanged.
PyResult<Owned> audio_part(const chat::Content& content, const chat::AudioPointer& audio) {
  if (audio.format != chat::AudioFormat::Wav) return no_representation(content);
  const auto payload = media::data_uri_base64_payload(audio.location);
  if (!payload) {
    return std::unexpected(PyError::value_error(
        "input audio must use an inline base64 data URI to be serialized to an OpenAI message"));
  }
  Owned inner = Owned::steal_or_stop(PyDict_New());
  if (auto set = set_text(inner.get(), "data", *payload); !set) return std::unexpected(std::move(set.error()));
  if (auto set = set_text(inner.get(), "format", "wav"); !set) return std::unexpected(std::move(set.error()));
  return typed_part("input_audio", "input_audio", std::move(inner));
}

// The dict of one part. A ToolError is written as text (reading it back gives Text).
PyResult<Owned> content_to_oss_part(const chat::Content& content) {
  if (const auto* text = std::get_if<chat::Text>(&content)) return text_part("text", "text", text->text);
  if (const auto* error = std::get_if<chat::ToolError>(&content)) return text_part("text", "text", error->text);
  if (const auto* thinking = std::get_if<chat::Thinking>(&content)) {
    return text_part("thinking", "thinking", thinking->text);
  }
  if (std::holds_alternative<chat::ModelEndSampling>(content)) {
    Owned dict = Owned::steal_or_stop(PyDict_New());
    if (auto set = set_text(dict.get(), "type", "model_end_sampling"); !set) {
      return std::unexpected(std::move(set.error()));
    }
    return dict;
  }
  if (const auto* image = std::get_if<chat::ImagePointer>(&content)) return image_part(*image);
  if (const auto* audio = std::get_if<chat::AudioPointer>(&content)) return audio_part(content, *audio);
  return no_representation(content);
}

// The declarations as compact JSON text: one {"type", "function": {"name",
// "description", "parameters"}} object per spec, each spec's parameters text embedded
// as the JSON value it holds (an empty text as the empty object).
PyResult<Owned> tool_declare_text(const chat::ToolDeclareJson& declare) {
  base::JsonArray entries;
  entries.reserve(declare.tool_specs.size());
  for (const chat::ToolSpecJson& spec : declare.tool_specs) {
    base::JsonValue parameters = base::JsonObject();
    if (!spec.parameters.empty()) {
      auto parsed = base::read_json(spec.parameters);
      if (!parsed) {
        return std::unexpected(
            PyError::value_error(fmt::format("could not parse tool parameters: {}", parsed.error().to_text())));
      }
      parameters = std::move(*parsed);
    }
    base::JsonObject function;
    function.insert_or_assign("name", spec.name);
    function.insert_or_assign("description", spec.description);
    function.insert_or_assign("parameters", std::move(parameters));
    base::JsonObject entry;
    entry.insert_or_assign("type", spec.type_name);
    entry.insert_or_assign("function", std::move(function));
    entries.emplace_back(std::move(entry));
  }
  // The compact writer cannot fail on values the reader made.
  return make_str(base::to_compact_json(base::JsonValue(std::move(entries))));
}

bool has_tool_calls(const chat::OpenAIMessage& message) {
  return std::any_of(message.content.begin(), message.content.end(),
                     [](const chat::Content& part) { return std::holds_alternative<chat::InvokeTool>(part); });
}

PyResult<Owned> oss_content_value(const chat::OpenAIMessage& message) {
  if (message.content.size() == 1) {
    if (const auto* declare = std::get_if<chat::ToolDeclareJson>(&message.content.front())) {
      return tool_declare_text(*declare);
    }
  }
  // A single part written as text (a Text or a ToolError) collapses to its text.
  const auto is_call = [](const chat::Content& part) { return std::holds_alternative<chat::InvokeTool>(part); };
  if (message.content.size() - static_cast<std::size_t>(std::ranges::count_if(message.content, is_call)) == 1) {
    const chat::Content& only = *std::ranges::find_if_not(message.content, is_call);
    if (const auto* text = std::get_if<chat::Text>(&only)) return make_str(text->text);
    if (const auto* error = std::get_if<chat::ToolError>(&only)) return make_str(error->text);
  }
  Owned parts = Owned::steal_or_stop(PyList_New(0));
  for (const chat::Content& part : message.content) {
    if (is_call(part)) continue;
    auto dict = content_to_oss_part(part);
    if (!dict) return std::unexpected(std::move(dict.error()));
    if (PyList_Append(parts.get(), dict->get()) < 0) return std::unexpected(PyError::fetch());
  }
  return parts;
}

// One tool-call dict: "id" when set, "type" "function", "function" {"name",
// "arguments"}, the arguments being json.dumps of the object that maps each argument
// name to json.loads of its value text.
PyResult<Owned> tool_call_dict(const chat::InvokeTool& call) {
  if (call.text) {
    return std::unexpected(PyError::value_error(
        "InvokeTool carries raw text rather than a name and args, which has no OpenAI tool_call form"));
  }
  Owned arguments = Owned::steal_or_stop(PyDict_New());
  for (const chat::ToolArg& arg : call.args) {
    auto value = json_loads(make_str(arg.value).get());
    if (!value) return std::unexpected(std::move(value.error()));
    if (PyDict_SetItem(arguments.get(), make_str(arg.name).get(), value->get()) < 0) {
      return std::unexpected(PyError::fetch());
    }
  }
  auto arguments_text = json_dumps(arguments.get());
  if (!arguments_text) return std::unexpected(std::move(arguments_text.error()));
  Owned function = Owned::steal_or_stop(PyDict_New());
  if (auto set = set_text(function.get(), "name", call.name); !set) return std::unexpected(std::move(set.error()));
  if (auto set = set_item(function.get(), "arguments", std::move(*arguments_text)); !set) {
    return std::unexpected(std::move(set.error()));
  }
  Owned dict = Owned::steal_or_stop(PyDict_New());
  if (call.tool_call_id) {
    if (auto set = set_text(dict.get(), "id", *call.tool_call_id); !set) return std::unexpected(std::move(set.error()));
  }
  if (auto set = set_text(dict.get(), "type", "function"); !set) return std::unexpected(std::move(set.error()));
  if (auto set = set_item(dict.get(), "function", std::move(function)); !set) {
    return std::unexpected(std::move(set.error()));
  }
  return dict;
}

PyResult<Owned> oss_tool_calls(const chat::OpenAIMessage& message) {
  Owned calls = Owned::steal_or_stop(PyList_New(0));
  for (const chat::Content& part : message.content) {
    const auto* call = std::get_if<chat::InvokeTool>(&part);
    if (call == nullptr) continue;
    auto dict = tool_call_dict(*call);
    if (!dict) return std::unexpected(std::move(dict.error()));
    if (PyList_Append(calls.get(), dict->get()) < 0) return std::unexpected(PyError::fetch());
  }
  return calls;
}

PyError key_error(std::string_view key) { return PyError::lazy(Owned::borrow(PyExc_KeyError), make_str(key)); }

}  // namespace

std::vector<const char*> openai_dict_keys(const chat::OpenAIMessage& message) {
  std::vector<const char*> keys = {"role", "content"};
  if (has_tool_calls(message)) keys.push_back("tool_calls");
  if (message.tool_call_id) keys.push_back("tool_call_id");
  if (message.tool_name) keys.push_back("name");
  return keys;
}

PyResult<Owned> openai_dict_value(const chat::OpenAIMessage& message, std::string_view key) {
  if (key == "role") return make_str(chat::openai_role_text(message.author));
  if (key == "content") return oss_content_value(message);
  if (key == "tool_calls" && has_tool_calls(message)) return oss_tool_calls(message);
  if (key == "tool_call_id" && message.tool_call_id) return make_str(*message.tool_call_id);
  if (key == "name" && message.tool_name) return make_str(*message.tool_name);
  return std::unexpected(key_error(key));
}

PyResult<Owned> openai_message_to_dict(const chat::OpenAIMessage& message) {
  Owned dict = Owned::steal_or_stop(PyDict_New());
  for (const char* key : openai_dict_keys(message)) {
    auto value = openai_dict_value(message, key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (auto set = set_item(dict.get(), key, std::move(*value)); !set) return std::unexpected(std::move(set.error()));
  }
  return dict;
}

}  // namespace druvo::python
