#pragma once
// The in-memory chat model shared by every renderer and parser: messages with one
// content each, authors, channels, metadata and tool records.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/status.h"

namespace druvo::chat {

enum class AuthorKind : std::int32_t { User = 0, Model = 1, Tool = 2, System = 3 };
enum class MessageChannel : std::int32_t { Main = 0, Analysis = 1, Final = 2, Commentary = 3, ToolArtifact = 4 };
enum class AudioFormat : std::int32_t { Wav = 0, Mp3 = 1, Flac = 2, Dmel = 3, Mel = 4 };
enum class ImageFormat : std::int32_t { Png = 0, Jpeg = 1, Webp = 2 };

const char* variant_name(AuthorKind v);
const char* variant_name(MessageChannel v);
const char* variant_name(AudioFormat v);
const char* variant_name(ImageFormat v);

struct Author {
  AuthorKind kind = AuthorKind::User;
  std::optional<std::string> name;
  bool operator==(const Author&) const = default;
};

struct MessageMetadataProduct {
  std::optional<std::uint64_t> message_id;
  bool operator==(const MessageMetadataProduct&) const = default;
};

struct TrainingMetadata {
  double weight = 0.0;
  bool is_synthetic = false;
  bool operator==(const TrainingMetadata&) const = default;
};

struct MessageMetadata {
  std::optional<MessageMetadataProduct> product_metadata;
  std::optional<TrainingMetadata> training_metadata;
  std::optional<std::string> tool_call_id;
  std::optional<double> tool_call_duration_seconds;
  bool operator==(const MessageMetadata&) const = default;
};

struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};

struct AudioPointer {
  std::string location;
  AudioFormat format = AudioFormat::Wav;
  std::uint32_t num_frames = 0;
  std::uint32_t sample_rate = 0;
  bool operator==(const AudioPointer&) const = default;
};

struct ImagePointer {
  std::string location;
  ImageFormat format = ImageFormat::Png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::uint32_t> override_width;
  std::optional<std::uint32_t> override_height;
  bool operator==(const ImagePointer&) const = default;
};

struct ModelEndSampling {
  bool operator==(const ModelEndSampling&) const = default;
};

struct Thinking {
  std::string text;
  bool operator==(const Thinking&) const = default;
};

struct ToolError {
  std::string text;
  bool operator==(const ToolError&) const = default;
};

struct ToolArg {
  std::string name;
  std::string value;  // the argument's value as JSON text
  bool operator==(const ToolArg&) const = default;
};

struct ToolMetadata {
  std::string name;
  std::string value;
  bool operator==(const ToolMetadata&) const = default;
};

struct ToolSpecJson {
  std::string type_name;
  std::string name;
  std::string description;
  std::string parameters;  // the parameter schema as JSON text
  bool operator==(const ToolSpecJson&) const = default;
};

// Input from which the structured form of an InvokeTool is made.
struct StructuredToolCall {
  std::string name;
  std::vector<ToolArg> args;
  std::vector<ToolMetadata> metadata;
  std::optional<std::string> tool_call_id;
  bool operator==(const StructuredToolCall&) const = default;
};

struct InvokeTool {
  std::string name;
  std::vector<ToolArg> args;
  std::vector<ToolMetadata> metadata;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> text;
  bool headerless = false;
  bool operator==(const InvokeTool&) const = default;
};

struct ToolDeclareJson {
  std::vector<ToolSpecJson> tool_specs;
  bool operator==(const ToolDeclareJson&) const = default;
};

struct ThinkingEffort {
  std::uint32_t millieffort = 0;  // effort in [0, 1] times 1000
  bool operator==(const ThinkingEffort&) const = default;
};

// The variants in tag order: the variant index is the tag.
using Content = std::variant<Text, AudioPointer, ImagePointer, ModelEndSampling, Thinking, ToolError,
                             InvokeTool, ToolDeclareJson, ThinkingEffort>;

enum class ContentKind : std::uint8_t {
  Text = 0,
  AudioPointer = 1,
  ImagePointer = 2,
  ModelEndSampling = 3,
  Thinking = 4,
  ToolError = 5,
  InvokeTool = 6,
  ToolDeclareJson = 7,
  ThinkingEffort = 8,
};

inline ContentKind content_kind(const Content& c) { return static_cast<ContentKind>(c.index()); }
const char* content_variant_name(const Content& c);

// True for a Text, Thinking or ToolError with an empty text and for an InvokeTool
// whose text is present and empty.
bool content_is_empty_text(const Content& c);

using SharedContent = std::shared_ptr<const Content>;

// The object is made non-const and only viewed as const, so that its sole holder may
// change it in place (make_content_mut).
inline SharedContent make_shared_content(Content c) { return std::make_shared<Content>(std::move(c)); }

struct Message {
  Author author;
  std::string channel;
  std::optional<MessageChannel> channel_enum;
  std::optional<MessageMetadata> message_metadata;
  SharedContent content = make_shared_content(ModelEndSampling{});

  // Two messages sharing one content object compare equal without looking inside it.
  bool operator==(const Message& other) const;
};

struct MessageList {
  std::vector<Message> messages;
  bool operator==(const MessageList&) const = default;
};

// Copy-on-write access to a message's content: in place when the message is the only
// holder, otherwise the content is copied into a new shared allocation first.
Content& make_content_mut(Message& message);

// --- Tool calls -----------------------------------------------------------------

// Rules 1 and 2 of a tool call's structure (the render-time pre-check).
std::optional<base::Status> invoke_tool_representation_error(const InvokeTool& call);
// Rules 1, 2 and 3 (the constructor and copy check).
std::optional<base::Status> validate_invoke_tool(const InvokeTool& call);
// The constructor core: a StructuredToolCall gives the structured form, a string the
// raw-text form; then validate_invoke_tool.
base::StatusOr<InvokeTool> invoke_tool_from_content(const std::variant<StructuredToolCall, std::string>& source);

std::vector<ToolSpecJson> clone_tool_spec_vec(const std::vector<ToolSpecJson>& specs);

// Walks a list of messages and yields copies of the ToolSpecJson records of every
// ToolDeclareJson content, in message order, then declaration order.
class ToolSchemaTables {
 public:
  explicit ToolSchemaTables(std::span<const Message> messages) : messages_(messages) {}
  std::optional<ToolSpecJson> next();

 private:
  std::span<const Message> messages_;
  std::size_t message_index_ = 0;
  std::vector<ToolSpecJson> current_;
  std::size_t spec_index_ = 0;
};

// --- Debug text -------------------------------------------------------------------

// Appenders used by the debug forms of records that hold chat values.
void write_debug(std::string& out, AuthorKind v);
void write_debug(std::string& out, MessageChannel v);
void write_debug(std::string& out, AudioFormat v);
void write_debug(std::string& out, ImageFormat v);
void write_debug(std::string& out, const Author& v);
void write_debug(std::string& out, const Content& v);
void write_debug(std::string& out, const Message& v);

std::string debug_text(const Author& v);
std::string debug_text(const MessageMetadataProduct& v);
std::string debug_text(const TrainingMetadata& v);
std::string debug_text(const MessageMetadata& v);
std::string debug_text(const Text& v);
std::string debug_text(const AudioPointer& v);
std::string debug_text(const ImagePointer& v);
std::string debug_text(const ModelEndSampling& v);
std::string debug_text(const Thinking& v);
std::string debug_text(const ToolError& v);
std::string debug_text(const ToolArg& v);
std::string debug_text(const ToolMetadata& v);
std::string debug_text(const ToolSpecJson& v);
std::string debug_text(const StructuredToolCall& v);
std::string debug_text(const InvokeTool& v);
std::string debug_text(const ToolDeclareJson& v);
std::string debug_text(const ThinkingEffort& v);
std::string debug_text(const Content& v);
std::string debug_text(const Message& v);
std::string debug_text(const MessageList& v);

}  // namespace druvo::chat
