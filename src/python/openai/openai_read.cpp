// Reading OpenAI-style message dicts: the message level (roles, which keys are read,
// the tool_declare message), one content-part dict, one tool call, and the two media
// probes that read an inline image's size and a WAV stream's header. Images and audio
// are never decoded beyond their headers, and an inline location is kept as received.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include "base/debug_text.h"
#include "base/json.h"
#include "base/json_write.h"
#include "media/data_uri.h"
#include "python/chat/chat_classes.h"
#include "python/chat/chat_enums.h"
#include "python/chat/chat_support.h"
#include "python/chat/sequence_argument.h"
#include "python/machinery/module_support.h"
#include "python/openai/openai_convert.h"

namespace druvo::python {
namespace {

// The keys are looked up as interned str objects by dict_item and get_oss_field, so no key string
// is built per lookup.
InternedName g_role("role");
InternedName g_name("name");
InternedName g_content("content");
InternedName g_tool_calls("tool_calls");
InternedName g_tool_call_id("tool_call_id");
InternedName g_type("type");
InternedName g_text("text");
InternedName g_thinking("thinking");
InternedName g_image_url("image_url");
InternedName g_input_audio("input_audio");
InternedName g_url("url");
InternedName g_width("width");
InternedName g_height("height");
InternedName g_format("format");
InternedName g_data("data");
InternedName g_num_frames("num_frames");
InternedName g_sample_rate("sample_rate");
InternedName g_function("function");
InternedName g_arguments("arguments");
InternedName g_id("id");

// The value under `key` by a plain dict item lookup (a subclass's own __getitem__ is
// not consulted); an empty reference when the key is absent.
PyResult<Owned> dict_item(PyObject* dict, InternedName& key) {
  // PyDict_GetItemWithError returns a borrowed value, or NULL both when the key is absent and when
  // the lookup raised; PyErr_Occurred tells the two apart.
  PyObject* value = PyDict_GetItemWithError(dict, key.get());
  if (value == nullptr) {
    if (PyErr_Occurred() != nullptr) return std::unexpected(PyError::fetch());
    return Owned();
  }
  return Owned::borrow(value);
}

// A str value is taken; an absent key, None or a value of any other type is absent.
PyResult<std::optional<std::string>> optional_text_item(PyObject* dict, InternedName& key) {
  // For example, "name": 5 reads as absent rather than raising; only a str is converted.
  auto item = dict_item(dict, key);
  if (!item) return std::unexpected(std::move(item.error()));
  if (!*item || !PyUnicode_Check(item->get())) return std::optional<std::string>();
  auto text = text_from_python(item->get());
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// Each of these three helpers turns a NULL result into the fetched Python error.
PyResult<Owned> call(PyObject* function, PyObject* argument) {
  Owned result = Owned::steal(PyObject_CallOneArg(function, argument));
  if (!result) return std::unexpected(PyError::fetch());
  return result;
}

PyResult<Owned> call_method(PyObject* object, const char* name) {
  Owned result = Owned::steal(PyObject_CallMethod(object, name, nullptr));
  if (!result) return std::unexpected(PyError::fetch());
  return result;
}

PyResult<Owned> attribute(PyObject* object, const char* name) {
  Owned value = Owned::steal(PyObject_GetAttrString(object, name));
  if (!value) return std::unexpected(PyError::fetch());
  return value;
}

// The full Unicode lower-case form of a str, as UTF-8 text.
PyResult<std::string> lowered_text(PyObject* text) {
  // str.lower is used, so for example "WAV" becomes "wav", the form that audio_mime_type and
  // enum_from_name are given.
  Owned lowered = Owned::steal(PyObject_CallMethod(text, "lower", nullptr));
  if (!lowered) return std::unexpected(PyError::fetch());
  return text_from_python(lowered.get());
}

// An ordinary exception becomes ValueError "{prefix}{type}: {message}"; any other
// error is handed back unchanged.
PyError described_as_value_error(std::string_view prefix, PyError error) {
  // For example, with prefix P, an EOFError("x") becomes a ValueError whose message is P followed
  // by "EOFError: x". A KeyboardInterrupt is returned unchanged.
  auto exception = ordinary_exception(std::move(error));
  if (!exception) return std::move(exception.error());
  auto display = exception_display(exception->get());
  if (!display) return std::move(display.error());
  return PyError::value_error(fmt::format("{}{}", prefix, *display));
}

// --- Images --------------------------------------------------------------------------

struct ProbedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> format;  // the name PIL.Image reports
};

// The size and format of an inline base64 image, read from its header through
// PIL.Image; nothing (and no Python call) for a location that is not inline.
PyResult<std::optional<ProbedImage>> probe_data_uri_image(std::string_view url) {
  // Without an inline base64 payload, neither base64 nor PIL.Image is touched, and the caller
  // falls back to the explicit size.
  const auto payload = media::data_uri_base64_payload(url);
  if (!payload) return std::optional<ProbedImage>();
  auto b64decode = module_attribute("base64", "b64decode");
  if (!b64decode) return std::unexpected(std::move(b64decode.error()));
  // b64decode runs here without validate=True, unlike the audio path.
  auto decoded = call(b64decode->get(), make_str(*payload).get());
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (!PyBytes_Check(decoded->get())) return std::unexpected(not_an_instance(decoded->get(), "bytes"));
  auto bytes_io = module_attribute("io", "BytesIO");
  if (!bytes_io) return std::unexpected(std::move(bytes_io.error()));
  // BytesIO wraps the decoded bytes so that PIL.Image.open can read them as a file.
  auto buffer = call(bytes_io->get(), decoded->get());
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  auto open = module_attribute("PIL.Image", "open");
  if (!open) return std::unexpected(std::move(open.error()));
  // Opening reads the header only; the pixels are never loaded.
  auto image = call(open->get(), buffer->get());
  if (!image) return std::unexpected(std::move(image.error()));
  auto size = attribute(image->get(), "size");
  if (!size) return std::unexpected(std::move(size.error()));
  // The size attribute must be a tuple of exactly two items, width then height; anything else is a
  // TypeError.
  if (!PyTuple_Check(size->get())) return std::unexpected(not_an_instance(size->get(), "tuple"));
  if (PyTuple_GET_SIZE(size->get()) != 2) {
    return std::unexpected(PyError::type_error(
        fmt::format("expected the image size as a pair, got {} items", PyTuple_GET_SIZE(size->get()))));
  }
  ProbedImage probed;
  auto width = u32_from_python(PyTuple_GET_ITEM(size->get(), 0));
  if (!width) return std::unexpected(std::move(width.error()));
  auto height = u32_from_python(PyTuple_GET_ITEM(size->get(), 1));
  if (!height) return std::unexpected(std::move(height.error()));
  probed.width = *width;
  probed.height = *height;
  // A format of None leaves the name absent, which probed_image_format turns into Png.
  auto format = attribute(image->get(), "format");
  if (!format) return std::unexpected(std::move(format.error()));
  if (format->get() != Py_None) {
    auto name = text_from_python(format->get());
    if (!name) return std::unexpected(std::move(name.error()));
    probed.format = std::move(*name);
  }
  return std::optional<ProbedImage>(std::move(probed));
}

// The image format of the name PIL.Image reports: JPG and JPEG are Jpeg, WEBP is Webp,
// anything else (GIF, BMP, no name at all) is Png.
chat::ImageFormat probed_image_format(const std::optional<std::string>& name) {
  // The comparison is exact on the name as reported, with no case folding.
  if (name && (*name == "JPG" || *name == "JPEG")) return chat::ImageFormat::Jpeg;
  if (name && *name == "WEBP") return chat::ImageFormat::Webp;
  return chat::ImageFormat::Png;
}

// Width and height given with a location that is not an inline image, and the
// explicit format name when one came with them.
struct ExplicitSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Owned format;  // a str, or empty
};

// Without an explicit size, any location is refused here: a remote url and a data URI that holds
// no base64 payload alike. With a size, the url is kept unchanged.
PyResult<chat::Content> image_pointer_from_oss_part(std::string url, std::optional<ExplicitSize> size) {
  if (!size) {
    return std::unexpected(PyError::value_error(fmt::format(
        "from_oss only supports base64 data: URI images (bytes embedded inline); remote/unfetchable image_url "
        "location {} must be materialized into a data: URI first, or carry explicit width/height",
        base::debug_quoted(url))));
  }
  // The format starts as Png and is replaced only when a format name came with the size.
  chat::ImagePointer image{std::move(url), chat::ImageFormat::Png, size->width, size->height, {}, {}};
  if (size->format) {
    auto name = text_from_python(size->format.get());
    if (!name) return std::unexpected(std::move(name.error()));
    // Both the name as given and its lower-case form go to enum_from_name, for example "JPEG" and
    // "jpeg".
    auto lowered = lowered_text(size->format.get());
    if (!lowered) return std::unexpected(std::move(lowered.error()));
    auto format = enum_from_name<chat::ImageFormat>(*name, *lowered);
    // A name that enum_from_name refuses becomes a ValueError carrying its message.
    if (!format) return std::unexpected(PyError::value_error(format.error().to_text()));
    image.format = *format;
  }
  return chat::Content(std::move(image));
}

// The value is either a dict with a "url" key, optionally with size and format, or a plain str
// location.
PyResult<chat::Content> parse_oss_image_url(PyObject* value) {
  std::string url;
  std::optional<ExplicitSize> size;
  if (PyDict_Check(value)) {
    auto url_item = dict_item(value, g_url);
    if (!url_item) return std::unexpected(std::move(url_item.error()));
    if (!*url_item) return std::unexpected(PyError::value_error("image_url object missing 'url' field"));
    // The url must be a str; text_from_python refuses anything else.
    auto url_text = text_from_python(url_item->get());
    if (!url_text) return std::unexpected(std::move(url_text.error()));
    url = std::move(*url_text);
    auto width = dict_item(value, g_width);
    if (!width) return std::unexpected(std::move(width.error()));
    auto height = dict_item(value, g_height);
    if (!height) return std::unexpected(std::move(height.error()));
    // The format is read only with both sizes present (None counts as present).
    if (*width && *height) {
      ExplicitSize explicit_size;
      auto format = dict_item(value, g_format);
      if (!format) return std::unexpected(std::move(format.error()));
      if (*format) {
        // A format that is present must be a str; None is refused here too.
        if (!PyUnicode_Check(format->get())) return std::unexpected(not_an_instance(format->get(), "str"));
        explicit_size.format = std::move(*format);
      }
      auto w = u32_from_python(width->get());
      if (!w) return std::unexpected(std::move(w.error()));
      auto h = u32_from_python(height->get());
      if (!h) return std::unexpected(std::move(h.error()));
      explicit_size.width = *w;
      explicit_size.height = *h;
      size = std::move(explicit_size);
    }
  } else if (PyUnicode_Check(value)) {
    auto url_text = text_from_python(value);
    if (!url_text) return std::unexpected(std::move(url_text.error()));
    url = std::move(*url_text);
  } else {
    return std::unexpected(PyError::value_error("image_url must be a {'url': str} object or a string"));
  }
  // The probe runs for both forms of the value. For an inline base64 image, the size and format
  // PIL reports win over any width, height or format in the dict.
  auto probed = probe_data_uri_image(url);
  if (!probed) return std::unexpected(std::move(probed.error()));
  if (*probed) {
    const ProbedImage& image = **probed;
    return chat::Content(
        chat::ImagePointer{std::move(url), probed_image_format(image.format), image.width, image.height, {}, {}});
  }
  return image_pointer_from_oss_part(std::move(url), std::move(size));
}

// --- Audio ---------------------------------------------------------------------------

std::optional<std::string_view> audio_mime_type(std::string_view format) {
  // The caller lowers the format first, so for example "MP3" arrives as "mp3" and maps to
  // audio/mpeg.
  if (format == "wav") return "audio/wav";
  if (format == "mp3") return "audio/mpeg";
  if (format == "flac") return "audio/flac";
  return std::nullopt;
}

struct WavHeader {
  std::uint32_t num_frames = 0;
  std::uint32_t sample_rate = 0;
};

// Both values must fit in uint32 through u32_from_python; the two calls run on the reader in this
// order.
PyResult<WavHeader> wav_header_of_open_reader(PyObject* reader) {
  auto frames = call_method(reader, "getnframes");
  if (!frames) return std::unexpected(std::move(frames.error()));
  auto num_frames = u32_from_python(frames->get());
  if (!num_frames) return std::unexpected(std::move(num_frames.error()));
  auto rate = call_method(reader, "getframerate");
  if (!rate) return std::unexpected(std::move(rate.error()));
  auto sample_rate = u32_from_python(rate->get());
  if (!sample_rate) return std::unexpected(std::move(sample_rate.error()));
  return WavHeader{*num_frames, *sample_rate};
}

// The frame count and sample rate of a WAV stream, read through the `wave` module.
PyResult<WavHeader> read_wav_header(PyObject* bytes) {
  // All steps run inside one lambda so that any failure, including an import failure, goes through
  // the single described_as_value_error below.
  auto read = [&]() -> PyResult<WavHeader> {
    auto bytes_io = module_attribute("io", "BytesIO");
    if (!bytes_io) return std::unexpected(std::move(bytes_io.error()));
    auto buffer = call(bytes_io->get(), bytes);
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    auto open = module_attribute("wave", "open");
    if (!open) return std::unexpected(std::move(open.error()));
    // The call is wave.open(buffer, "rb"); opening parses the RIFF header, so a malformed stream
    // fails at this point.
    Owned reader = Owned::steal(PyObject_CallFunction(open->get(), "Os", buffer->get(), "rb"));
    if (!reader) return std::unexpected(PyError::fetch());
    auto header = wav_header_of_open_reader(reader.get());
    // The reader is closed either way; a failing close matters only after good reads.
    auto closed = call_method(reader.get(), "close");
    // An error from reading the header takes precedence over an error from close.
    if (!header) return header;
    if (!closed) return std::unexpected(std::move(closed.error()));
    return header;
  };
  auto header = read();
  // Only ordinary exceptions are reworded with the WAV prefix; any other error passes through
  // unchanged.
  if (!header) {
    return std::unexpected(
        described_as_value_error("could not read WAV header from input_audio data: ", std::move(header.error())));
  }
  return header;
}

// Steps in order: data, format, a base64 check, the frame count and rate (from the WAV header for
// wav, from the dict otherwise), a rate check, then a data URI built from the MIME type and the
// original data text.
PyResult<chat::Content> parse_oss_input_audio(PyObject* value) {
  if (!PyDict_Check(value)) {
    return std::unexpected(PyError::value_error("input_audio must be a {'data': str, 'format': str} object"));
  }
  auto data = dict_item(value, g_data);
  if (!data) return std::unexpected(std::move(data.error()));
  if (!*data) return std::unexpected(PyError::value_error("input_audio requires a 'data' field"));
  auto data_text = text_from_python(data->get());
  if (!data_text) return std::unexpected(std::move(data_text.error()));
  auto format_item = dict_item(value, g_format);
  if (!format_item) return std::unexpected(std::move(format_item.error()));
  if (!*format_item) return std::unexpected(PyError::value_error("input_audio missing 'format' field"));
  if (!PyUnicode_Check(format_item->get())) return std::unexpected(not_an_instance(format_item->get(), "str"));
  auto format = lowered_text(format_item->get());
  if (!format) return std::unexpected(std::move(format.error()));
  // For example, "Wav" lowers to "wav" and maps to audio/wav, while "ogg" is refused with the
  // lowered name quoted.
  const auto mime = audio_mime_type(*format);
  if (!mime) {
    return std::unexpected(PyError::value_error(fmt::format(
        "Unsupported input_audio format {}; expected wav, mp3, or flac", base::debug_quoted(*format))));
  }

  // base64.b64decode(data, validate=True); the decoded bytes are only a validity check
  // unless the format is wav.
  auto b64decode = module_attribute("base64", "b64decode");
  if (!b64decode) return std::unexpected(std::move(b64decode.error()));
  // The original data object is decoded, not the converted text.
  Owned arguments = Owned::steal_or_stop(PyTuple_Pack(1, data->get()));
  Owned keywords = Owned::steal_or_stop(PyDict_New());
  // validate=True makes b64decode raise binascii.Error on characters outside the base64 alphabet
  // instead of discarding them.
  if (PyDict_SetItemString(keywords.get(), "validate", Py_True) < 0) return std::unexpected(PyError::fetch());
  Owned decoded = Owned::steal(PyObject_Call(b64decode->get(), arguments.get(), keywords.get()));
  // The decoding error, binascii.Error for example, becomes a ValueError with the "not valid
  // base64" prefix.
  if (!decoded) {
    return std::unexpected(described_as_value_error("input_audio 'data' is not valid base64: ", PyError::fetch()));
  }
  if (!PyBytes_Check(decoded.get())) return std::unexpected(not_an_instance(decoded.get(), "bytes"));

  WavHeader header;
  // For wav, the values come from the bytes, and any num_frames or sample_rate in the dict is
  // ignored.
  if (*format == "wav") {
    auto read = read_wav_header(decoded.get());
    if (!read) return std::unexpected(std::move(read.error()));
    header = *read;
  } else {
    auto frames = dict_item(value, g_num_frames);
    if (!frames) return std::unexpected(std::move(frames.error()));
    auto rate = dict_item(value, g_sample_rate);
    if (!rate) return std::unexpected(std::move(rate.error()));
    // Both keys must be present. For example, mp3 data with only num_frames is refused.
    if (!*frames || !*rate) {
      return std::unexpected(PyError::value_error(
          fmt::format("input_audio with {} data must carry explicit 'num_frames' and 'sample_rate' (only wav "
                      "metadata can be derived from the bytes here)",
                      base::debug_quoted(*format))));
    }
    auto num_frames = u32_from_python(frames->get());
    if (!num_frames) return std::unexpected(std::move(num_frames.error()));
    auto sample_rate = u32_from_python(rate->get());
    if (!sample_rate) return std::unexpected(std::move(sample_rate.error()));
    header = WavHeader{*num_frames, *sample_rate};
  }
  // A zero rate is refused whether it came from a WAV header or from the dict.
  if (header.sample_rate == 0) {
    return std::unexpected(PyError::value_error(
        fmt::format("input_audio ({}) has sample_rate 0; a real sample rate is required", *format)));
  }
  // The lowered format is passed as both names; only wav, mp3 and flac can reach this point.
  auto audio_format = enum_from_name<chat::AudioFormat>(*format, *format);
  if (!audio_format) return std::unexpected(PyError::value_error(audio_format.error().to_text()));
  // The location is rebuilt from the received text. For example, format "mp3" becomes
  // "data:audio/mpeg;base64," followed by the data exactly as given.
  return chat::Content(chat::AudioPointer{fmt::format("data:{};base64,{}", *mime, *data_text), *audio_format,
                                          header.num_frames, header.sample_rate});
}

// --- Content parts -------------------------------------------------------------------

enum class PartKind { Text, Thinking, ToolError, Image, Audio };

// A rule gives the exact "type" text, the kind of part made, the key that holds the value, and the
// ValueError text used when that key is absent.
struct PartRule {
  std::string_view type;
  PartKind kind;
  InternedName* key;
  const char* missing;
};

// Each rule has a distinct type text, so the order does not affect matching. tool_error reads its
// value from "text", like a text part.
const std::array<PartRule, 5> kPartRules = {{
    {"text", PartKind::Text, &g_text, "TextPart missing 'text' field"},
    {"thinking", PartKind::Thinking, &g_thinking, "ThinkingPart missing 'thinking' field"},
    {"tool_error", PartKind::ToolError, &g_text, "ToolErrorPart missing 'text' field"},
    {"image_url", PartKind::Image, &g_image_url, "ImagePart missing 'image_url' field"},
    {"input_audio", PartKind::Audio, &g_input_audio, "AudioPart missing 'input_audio' field"},
}};

PyResult<chat::Content> parse_oss_content_part(PyObject* part) {
  auto type = dict_item(part, g_type);
  if (!type) return std::unexpected(std::move(type.error()));
  if (!*type) return std::unexpected(PyError::value_error("ContentPart missing 'type' field"));
  // The type value must be a str; text_from_python refuses anything else.
  auto type_text = text_from_python(type->get());
  if (!type_text) return std::unexpected(std::move(type_text.error()));
  // The match is exact and case-sensitive, so for example "Text" is an unsupported type.
  const auto rule = std::find_if(kPartRules.begin(), kPartRules.end(),
                                 [&](const PartRule& r) { return r.type == *type_text; });
  if (rule == kPartRules.end()) {
    return std::unexpected(
        PyError::value_error(fmt::format("Unsupported content part type: {}", base::debug_quoted(*type_text))));
  }
  auto value = dict_item(part, *rule->key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected(PyError::value_error(rule->missing));
  // Image and audio values go to their own parsers whole; the three text kinds fall through to
  // read the value as a str.
  switch (rule->kind) {
    case PartKind::Image:
      return parse_oss_image_url(value->get());
    case PartKind::Audio:
      return parse_oss_input_audio(value->get());
    case PartKind::Text:
    case PartKind::Thinking:
    case PartKind::ToolError:
      break;
  }
  // The value must be a str for text, thinking and tool_error parts.
  auto text = text_from_python(value->get());
  if (!text) return std::unexpected(std::move(text.error()));
  if (rule->kind == PartKind::Thinking) return chat::Content(chat::Thinking{std::move(*text)});
  if (rule->kind == PartKind::ToolError) return chat::Content(chat::ToolError{std::move(*text)});
  return chat::Content(chat::Text{std::move(*text)});
}

// --- Tool calls ----------------------------------------------------------------------

// A field of a tool call or of its function: a dict item, or else an attribute whose
// failed read (an ordinary exception) counts as absent.
PyResult<Owned> get_oss_field(PyObject* object, InternedName& key) {
  // A dict, or a dict subclass, is read only by item, never by attribute. Any other object is read
  // by attribute.
  if (PyDict_Check(object)) return dict_item(object, key);
  Owned value = Owned::steal(PyObject_GetAttr(object, key.get()));
  if (value) return value;
  // An AttributeError, or any other ordinary exception from the read, counts as an absent field.
  auto dropped = ordinary_exception(PyError::fetch());
  if (!dropped) return std::unexpected(std::move(dropped.error()));
  return Owned();
}

PyResult<chat::Content> parse_oss_tool_call(PyObject* tool_call) {
  auto function = get_oss_field(tool_call, g_function);
  if (!function) return std::unexpected(std::move(function.error()));
  if (!*function) return std::unexpected(PyError::value_error("tool_call missing 'function'"));
  auto name_item = get_oss_field(function->get(), g_name);
  if (!name_item) return std::unexpected(std::move(name_item.error()));
  if (!*name_item) return std::unexpected(PyError::value_error("tool_call function missing 'name'"));
  // The name must be a str; a name of another type fails in text_from_python.
  auto name = text_from_python(name_item->get());
  if (!name) return std::unexpected(std::move(name.error()));

  // The arguments as JSON text: a str as it is, any other value through json.dumps,
  // "{}" when absent.
  auto arguments = get_oss_field(function->get(), g_arguments);
  if (!arguments) return std::unexpected(std::move(arguments.error()));
  Owned arguments_text;
  if (!*arguments) {
    arguments_text = make_str("{}");
  } else if (PyUnicode_Check(arguments->get())) {
    // A str is taken unchecked here; the json_loads below is what checks it.
    arguments_text = std::move(*arguments);
  } else {
    // For example, {"a": 1} is dumped to the text '{"a": 1}' and then decoded again below.
    auto dumped = json_dumps(arguments->get());
    if (!dumped) return std::unexpected(std::move(dumped.error()));
    arguments_text = std::move(*dumped);
  }

  std::optional<std::string> id;
  auto id_item = get_oss_field(tool_call, g_id);
  if (!id_item) return std::unexpected(std::move(id_item.error()));
  // A non-str id, such as a number, is ignored and leaves the id absent.
  if (*id_item && PyUnicode_Check(id_item->get())) {
    auto text = text_from_python(id_item->get());
    if (!text) return std::unexpected(std::move(text.error()));
    id = std::move(*text);
  }

  // A decoding error from json.loads is passed on as it is; json.JSONDecodeError is a ValueError
  // subclass.
  auto decoded = json_loads(arguments_text.get());
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // For example, arguments "[1]" decode to a list and are refused.
  if (!PyDict_Check(decoded->get())) {
    return std::unexpected(PyError::value_error("tool_call arguments must decode to a JSON object"));
  }
  // Each argument's value back as JSON text, in the order of the decoded object.
  Owned items = Owned::steal_or_stop(PyDict_Items(decoded->get()));
  std::vector<chat::ToolArg> args;
  args.reserve(capacity_hint(PyList_GET_SIZE(items.get()), sizeof(chat::ToolArg), true));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    auto key = text_from_python(PyTuple_GET_ITEM(pair, 0));
    if (!key) return std::unexpected(std::move(key.error()));
    // For example, '{"city": "Oslo", "days": 3}' gives the args ("city", "\"Oslo\"") and ("days",
    // "3").
    auto dumped = json_dumps(PyTuple_GET_ITEM(pair, 1));
    if (!dumped) return std::unexpected(std::move(dumped.error()));
    auto value = text_from_python(dumped->get());
    if (!value) return std::unexpected(std::move(value.error()));
    args.push_back(chat::ToolArg{std::move(*key), std::move(*value)});
  }
  return chat::Content(chat::InvokeTool{std::move(*name), std::move(args), {}, std::move(id), std::nullopt, false});
}

// --- Tool declarations ---------------------------------------------------------------

PyResult<std::vector<chat::ToolSpecJson>> parse_tool_declare_content(std::string_view text) {
  // The declaration text is parsed by base::read_json, not by Python's json module.
  auto document = base::read_json(text);
  if (!document) {
    return std::unexpected(
        PyError::value_error(fmt::format("tool_declare content must be valid JSON: {}", document.error().to_text())));
  }
  const base::JsonArray* entries = document->as_array();
  if (entries == nullptr) return std::unexpected(PyError::value_error("tool_declare content must decode to a JSON list"));
  std::vector<chat::ToolSpecJson> specs;
  specs.reserve(entries->size());
  for (const base::JsonValue& entry : *entries) {
    if (!entry.is_object()) return std::unexpected(PyError::value_error("tool_declare entry must be a dict"));
    const base::JsonValue* function = entry.find("function");
    if (function == nullptr || !function->is_object()) {
      return std::unexpected(PyError::value_error("tool_declare entry missing object 'function'"));
    }
    const base::JsonValue* name = function->find("name");
    if (name == nullptr || !name->is_string()) {
      return std::unexpected(PyError::value_error("tool_declare function missing 'name'"));
    }
    chat::ToolSpecJson spec;
    spec.name = *name->as_string();
    const base::JsonValue* description = function->find("description");
    if (description != nullptr && description->is_string()) spec.description = *description->as_string();
    const base::JsonValue* type = entry.find("type");
    // A missing or non-string "type" becomes "function". For example, '[{"function": {"name":
    // "f"}}]' gives one spec named f, with no description and parameters "{}".
    spec.type_name = type != nullptr && type->is_string() ? *type->as_string() : std::string("function");
    // The compact writer cannot fail on a value the reader made, so the parameters need
    // no serialisation error of their own.
    const base::JsonValue* parameters = function->find("parameters");
    if (parameters == nullptr) {
      spec.parameters = "{}";
    } else if (!parameters->is_object()) {
      // A "parameters" value that is present but not an object is refused; an array, for example.
      return std::unexpected(PyError::value_error("tool_declare function 'parameters' must be a dict"));
    } else {
      spec.parameters = base::to_compact_json(*parameters);
    }
    specs.push_back(std::move(spec));
  }
  return specs;
}

// Only "content" is read for this role; "name", "tool_calls" and "tool_call_id" are ignored.
PyResult<chat::OpenAIMessage> tool_declare_from_dict(PyObject* dict) {
  auto content = dict_item(dict, g_content);
  if (!content) return std::unexpected(std::move(content.error()));
  // Unlike an ordinary message, where a missing or None content becomes empty text, a tool_declare
  // message must carry content.
  if (!*content || content->get() == Py_None) {
    return std::unexpected(PyError::value_error("tool_declare message missing 'content'"));
  }
  if (!PyUnicode_Check(content->get())) {
    return std::unexpected(PyError::value_error("tool_declare 'content' must be a JSON string"));
  }
  auto text = text_from_python(content->get());
  if (!text) return std::unexpected(std::move(text.error()));
  auto specs = parse_tool_declare_content(*text);
  if (!specs) return std::unexpected(std::move(specs.error()));
  chat::OpenAIMessage message;
  // The message is a system turn named "tool_declare", with a single ToolDeclareJson part.
  message.author = chat::Author{chat::AuthorKind::System, std::string("tool_declare")};
  message.content.push_back(chat::ToolDeclareJson{std::move(*specs)});
  return message;
}

// --- Messages ------------------------------------------------------------------------

PyResult<chat::AuthorKind> author_kind_of_role(std::string_view role) {
  // The roles are matched exactly and case-sensitively; any other role is refused with its text
  // included unquoted.
  if (role == "assistant") return chat::AuthorKind::Model;
  if (role == "system") return chat::AuthorKind::System;
  if (role == "user") return chat::AuthorKind::User;
  if (role == "tool") return chat::AuthorKind::Tool;
  return std::unexpected(PyError::value_error(fmt::format("Unsupported role: {}", role)));
}

// A missing or None content becomes one empty Text, a str becomes one Text, and a list becomes one
// part per dict. A tuple, for example, is refused. An empty list gives no parts.
PyResult<void> read_content_value(PyObject* dict, std::vector<chat::Content>& parts) {
  auto content = dict_item(dict, g_content);
  if (!content) return std::unexpected(std::move(content.error()));
  if (!*content || content->get() == Py_None) {
    // The empty Text is kept unless tool calls follow; openai_message_from_dict removes it then.
    parts.push_back(chat::Text{});
    return {};
  }
  if (PyUnicode_Check(content->get())) {
    auto text = text_from_python(content->get());
    if (!text) return std::unexpected(std::move(text.error()));
    parts.push_back(chat::Text{std::move(*text)});
    return {};
  }
  if (!PyList_Check(content->get())) {
    return std::unexpected(PyError::value_error("Message 'content' must be a string or list of ContentPart dicts"));
  }
  // Every item must be a dict before any part is parsed.
  auto items = list_items_as_dicts(content->get());
  if (!items) return std::unexpected(std::move(items.error()));
  parts.reserve(items->size());
  for (const Owned& item : *items) {
    auto part = parse_oss_content_part(item.get());
    if (!part) return std::unexpected(std::move(part.error()));
    parts.push_back(std::move(*part));
  }
  return {};
}

PyResult<void> read_tool_calls(PyObject* dict, std::vector<chat::Content>& parts) {
  auto calls = dict_item(dict, g_tool_calls);
  if (!calls) return std::unexpected(std::move(calls.error()));
  if (!*calls || calls->get() == Py_None) return {};
  // A list subclass is accepted; any other non-None value fails with the type-check error naming
  // list.
  if (!PyList_Check(calls->get())) return std::unexpected(not_an_instance(calls->get(), "list"));
  // The list is read by index, so that a call that changes it cannot read past its end.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(calls->get()); ++i) {
    // The item is held as an Owned while it is parsed.
    Owned call_item = Owned::borrow(PyList_GET_ITEM(calls->get(), i));
    auto call = parse_oss_tool_call(call_item.get());
    if (!call) return std::unexpected(std::move(call.error()));
    parts.push_back(std::move(*call));
  }
  return {};
}

}  // namespace

PyResult<std::vector<Owned>> list_items_as_dicts(PyObject* list) {
  // The length at the start bounds the loop together with the live length, as the declaration in
  // openai_convert.h describes.
  const Py_ssize_t length = PyList_GET_SIZE(list);
  std::vector<Owned> items;
  // At least four slots are reserved, even for a short or empty list.
  items.reserve(static_cast<std::size_t>(std::max<Py_ssize_t>(length, 4)));
  for (Py_ssize_t i = 0; i < length && i < PyList_GET_SIZE(list); ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    if (!PyDict_Check(item)) return std::unexpected(not_an_instance(item, "dict"));
    items.push_back(Owned::borrow(item));
  }
  return items;
}

// The steps run in order: the role, an early return for tool_declare, the author kind, the tool
// name, the content parts, the tool calls, removal of empty text, and the tool_call_id.
PyResult<chat::OpenAIMessage> openai_message_from_dict(PyObject* dict) {
  auto role_item = dict_item(dict, g_role);
  if (!role_item) return std::unexpected(std::move(role_item.error()));
  if (!*role_item) return std::unexpected(PyError::value_error("Message missing 'role' field"));
  // The role must be a str; text_from_python refuses anything else.
  auto role = text_from_python(role_item->get());
  if (!role) return std::unexpected(std::move(role.error()));
  // tool_declare is checked before author_kind_of_role, which would refuse it as an unsupported
  // role.
  if (*role == "tool_declare") return tool_declare_from_dict(dict);
  auto kind = author_kind_of_role(*role);
  if (!kind) return std::unexpected(std::move(kind.error()));

  chat::OpenAIMessage message;
  message.author.kind = *kind;
  // "name" is read only for the tool role; for the other roles it is ignored.
  if (message.author.kind == chat::AuthorKind::Tool) {
    auto name = optional_text_item(dict, g_name);
    if (!name) return std::unexpected(std::move(name.error()));
    // The same value goes to both fields. For example, "name": "search" sets both to "search",
    // while a non-str name leaves both absent.
    message.author.name = *name;
    message.tool_name = std::move(*name);
  }
  // The content parts are appended before the tool-call parts, so the calls always follow the text
  // in message.content.
  if (auto read = read_content_value(dict, message.content); !read) return std::unexpected(std::move(read.error()));
  if (auto read = read_tool_calls(dict, message.content); !read) return std::unexpected(std::move(read.error()));
  // With tool calls present, empty text parts (an empty or missing content next to the
  // calls) are dropped.
  const bool has_calls = std::any_of(message.content.begin(), message.content.end(), [](const chat::Content& part) {
    return std::holds_alternative<chat::InvokeTool>(part);
  });
  if (has_calls) {
    std::erase_if(message.content, [](const chat::Content& part) {
      const auto* text = std::get_if<chat::Text>(&part);
      return text != nullptr && text->text.empty();
    });
  }
  // tool_call_id is read for every role; a non-str value leaves it absent.
  auto tool_call_id = optional_text_item(dict, g_tool_call_id);
  if (!tool_call_id) return std::unexpected(std::move(tool_call_id.error()));
  message.tool_call_id = std::move(*tool_call_id);
  return message;
}

}  // namespace druvo::python
