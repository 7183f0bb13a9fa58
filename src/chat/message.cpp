/*
 * Names chat enums and content alternatives, builds their debug text, gives copy-on-write access
 * to shared message content, checks and builds tool calls, and walks the tool specs declared in a
 * message list. Content is dispatched by variant index, both for its name and, through std::visit,
 * for its payload's write_debug. The tool-call checks nest: invoke_tool_from_content runs
 * validate_invoke_tool, which starts with invoke_tool_representation_error. ToolSchemaTables keeps
 * a cursor over the messages and a buffer of the current message's specs, so each call to next
 * resumes where the last one stopped.
 */
#include "chat/message.h"

#include <fmt/format.h>

#include <atomic>
#include <unordered_set>

#include "base/debug_text.h"

namespace druvo::chat {

using base::CanonicalCode;
using base::Status;

// Values outside the named enumerators, such as one cast from an unlisted integer, fall through
// the switch and get "?"; the three overloads below follow the same rule.
const char* variant_name(AuthorKind v) {
  switch (v) {
    case AuthorKind::User: return "User";
    case AuthorKind::Model: return "Model";
    case AuthorKind::Tool: return "Tool";
    case AuthorKind::System: return "System";
  }
  return "?";
}

const char* variant_name(MessageChannel v) {
  switch (v) {
    case MessageChannel::Main: return "Main";
    case MessageChannel::Analysis: return "Analysis";
    case MessageChannel::Final: return "Final";
    case MessageChannel::Commentary: return "Commentary";
    case MessageChannel::ToolArtifact: return "ToolArtifact";
  }
  return "?";
}

const char* variant_name(AudioFormat v) {
  switch (v) {
    case AudioFormat::Wav: return "Wav";
    case AudioFormat::Mp3: return "Mp3";
    case AudioFormat::Flac: return "Flac";
    case AudioFormat::Dmel: return "Dmel";
    case AudioFormat::Mel: return "Mel";
  }
  return "?";
}

const char* variant_name(ImageFormat v) {
  switch (v) {
    case ImageFormat::Png: return "Png";
    case ImageFormat::Jpeg: return "Jpeg";
    case ImageFormat::Webp: return "Webp";
  }
  return "?";
}

// The table is indexed by the variant's alternative index, so its order must stay the same as that
// of Content and ContentKind: index 6, for example, names InvokeTool.
const char* content_variant_name(const Content& c) {
  static constexpr const char* kNames[] = {"Text",     "AudioPointer", "ImagePointer",
                                           "ModelEndSampling", "Thinking", "ToolError",
                                           "InvokeTool", "ToolDeclareJson", "ThinkingEffort"};
  return kNames[c.index()];
}

// A structured InvokeTool, whose text is absent, never counts as empty even with an empty name;
// the other content kinds, such as an ImagePointer, are never empty text.
bool content_is_empty_text(const Content& c) {
  if (auto* t = std::get_if<Text>(&c)) return t->text.empty();
  if (auto* t = std::get_if<Thinking>(&c)) return t->text.empty();
  if (auto* t = std::get_if<ToolError>(&c)) return t->text.empty();
  if (auto* t = std::get_if<InvokeTool>(&c)) return t->text.has_value() && t->text->empty();
  return false;
}

// The cheap field checks run first; then pointer equality settles both the shared case and two
// null contents, a single null makes them unequal, and only two distinct non-null contents are
// compared by value.
bool Message::operator==(const Message& other) const {
  if (!(author == other.author && channel == other.channel && channel_enum == other.channel_enum &&
        message_metadata == other.message_metadata)) {
    return false;
  }
  if (content == other.content) return true;
  if (!content || !other.content) return false;
  return *content == *other.content;
}

// A use count of one means no other SharedContent can read the object, so it is changed in place;
// a shared or null content instead gets a fresh allocation and the other holders keep the old
// value.
Content& make_content_mut(Message& message) {
  if (message.content && message.content.use_count() == 1) {
    // The count is read without ordering: this fence orders the change below after the
    // reads of holders on other threads that have just let go of the content.
    std::atomic_thread_fence(std::memory_order_acquire);
  } else {
    // A null content is replaced by ModelEndSampling, the same value a default Message holds and
    // the one write_debug prints for null.
    Content copy = message.content ? *message.content : Content{ModelEndSampling{}};
    message.content = make_shared_content(std::move(copy));
  }
  // The message is now the content's only holder, so changing it in place is unseen
  // by anyone else.
  return const_cast<Content&>(*message.content);
}

// --- Tool calls -----------------------------------------------------------------

std::optional<Status> invoke_tool_representation_error(const InvokeTool& call) {
  // Raw text excludes a name and args: text "x" with name "f" fails, while metadata and
  // tool_call_id are not checked here.
  if (call.text.has_value() && (!call.name.empty() || !call.args.empty())) {
    return Status(CanonicalCode::InvalidArgument, "InvokeTool text cannot coexist with structured name or args");
  }
  // With no text the call is structured and must be named, so a call with every field empty fails
  // here.
  if (!call.text.has_value() && call.name.empty()) {
    return Status(CanonicalCode::InvalidArgument, "structured InvokeTool name must not be empty");
  }
  return std::nullopt;
}

std::optional<Status> validate_invoke_tool(const InvokeTool& call) {
  if (auto err = invoke_tool_representation_error(call)) return err;
  // The set holds views into call.args, which live for the whole loop; names are compared byte for
  // byte and the first repeat is reported, so args a, b, a fail naming `a`.
  std::unordered_set<std::string_view> seen;
  seen.reserve(call.args.size());
  for (const auto& arg : call.args) {
    if (!seen.insert(arg.name).second) {
      return Status(CanonicalCode::InvalidArgument, fmt::format("duplicate InvokeTool argument `{}`", arg.name));
    }
  }
  return std::nullopt;
}

// The raw-text form leaves name and args empty, so it passes every check, even for an empty
// string, since the text is present; a StructuredToolCall with an empty name fails rule 2.
base::StatusOr<InvokeTool> invoke_tool_from_content(const std::variant<StructuredToolCall, std::string>& source) {
  InvokeTool call;
  if (auto* structured = std::get_if<StructuredToolCall>(&source)) {
    call.name = structured->name;
    call.args = structured->args;
    call.metadata = structured->metadata;
    call.tool_call_id = structured->tool_call_id;
    call.headerless = false;
  } else {
    call.text = std::get<std::string>(source);
    call.headerless = true;
  }
  if (auto err = validate_invoke_tool(call)) return std::unexpected(std::move(*err));
  return call;
}

std::vector<ToolSpecJson> clone_tool_spec_vec(const std::vector<ToolSpecJson>& specs) {
  std::vector<ToolSpecJson> out;
  out.reserve(specs.size());
  for (const auto& spec : specs) out.push_back(spec);
  return out;
}

// The loop moves on until a message has an unread spec, so messages without a ToolDeclareJson and
// declarations with no specs are skipped; once all messages are read, this and every later call
// give nullopt. Each spec is moved out of current_ and never read again because spec_index_ has
// passed it. For messages [Decl{A, B}, Text, Decl{}, Decl{C}] the calls give A, B, C, then
// nullopt.
std::optional<ToolSpecJson> ToolSchemaTables::next() {
  while (spec_index_ >= current_.size()) {
    if (message_index_ >= messages_.size()) return std::nullopt;
    const Message& m = messages_[message_index_++];
    current_.clear();
    spec_index_ = 0;
    if (m.content) {
      if (auto* decl = std::get_if<ToolDeclareJson>(m.content.get())) current_ = clone_tool_spec_vec(decl->tool_specs);
    }
  }
  return std::move(current_[spec_index_++]);
}

// --- Debug text -------------------------------------------------------------------

namespace {
using base::debug::record;
}  // namespace

// Enums print as their bare names, "?" for an unnamed value.
void write_debug(std::string& out, AuthorKind v) { out += variant_name(v); }
void write_debug(std::string& out, MessageChannel v) { out += variant_name(v); }
void write_debug(std::string& out, AudioFormat v) { out += variant_name(v); }
void write_debug(std::string& out, ImageFormat v) { out += variant_name(v); }

void write_debug(std::string& out, const Author& v) { record(out, "Author", "kind", v.kind, "name", v.name); }
void write_debug(std::string& out, const MessageMetadataProduct& v) {
  record(out, "MessageMetadataProduct", "message_id", v.message_id);
}
void write_debug(std::string& out, const TrainingMetadata& v) {
  record(out, "TrainingMetadata", "weight", v.weight, "is_synthetic", v.is_synthetic);
}
void write_debug(std::string& out, const MessageMetadata& v) {
  record(out, "MessageMetadata", "product_metadata", v.product_metadata, "training_metadata", v.training_metadata,
         "tool_call_id", v.tool_call_id, "tool_call_duration_seconds", v.tool_call_duration_seconds);
}
void write_debug(std::string& out, const Text& v) { record(out, "Text", "text", v.text); }
void write_debug(std::string& out, const AudioPointer& v) {
  record(out, "AudioPointer", "location", v.location, "format", v.format, "num_frames", v.num_frames,
         "sample_rate", v.sample_rate);
}
void write_debug(std::string& out, const ImagePointer& v) {
  record(out, "ImagePointer", "location", v.location, "format", v.format, "width", v.width, "height", v.height,
         "override_width", v.override_width, "override_height", v.override_height);
}
void write_debug(std::string& out, const ModelEndSampling&) { record(out, "ModelEndSampling"); }
void write_debug(std::string& out, const Thinking& v) { record(out, "Thinking", "text", v.text); }
void write_debug(std::string& out, const ToolError& v) { record(out, "ToolError", "text", v.text); }
void write_debug(std::string& out, const ToolArg& v) { record(out, "ToolArg", "name", v.name, "value", v.value); }
void write_debug(std::string& out, const ToolMetadata& v) {
  record(out, "ToolMetadata", "name", v.name, "value", v.value);
}
void write_debug(std::string& out, const ToolSpecJson& v) {
  record(out, "ToolSpecJson", "type_name", v.type_name, "name", v.name, "description", v.description,
         "parameters", v.parameters);
}
void write_debug(std::string& out, const StructuredToolCall& v) {
  record(out, "StructuredToolCall", "name", v.name, "args", v.args, "metadata", v.metadata, "tool_call_id",
         v.tool_call_id);
}
void write_debug(std::string& out, const InvokeTool& v) {
  record(out, "InvokeTool", "name", v.name, "args", v.args, "metadata", v.metadata, "tool_call_id", v.tool_call_id,
         "text", v.text, "headerless", v.headerless);
}
void write_debug(std::string& out, const ToolDeclareJson& v) {
  record(out, "ToolDeclareJson", "tool_specs", v.tool_specs);
}
void write_debug(std::string& out, const ThinkingEffort& v) {
  record(out, "ThinkingEffort", "millieffort", v.millieffort);
}
// The payload's own record is wrapped in the content's variant name, so a Text prints as "Text("
// followed by its Text record and ")".
void write_debug(std::string& out, const Content& v) {
  out += content_variant_name(v);
  out += '(';
  std::visit([&out](const auto& payload) { write_debug(out, payload); }, v);
  out += ')';
}
// A null content prints as ModelEndSampling, so it can't be told apart from a real one.
void write_debug(std::string& out, const SharedContent& v) {
  if (v) {
    write_debug(out, *v);
  } else {
    write_debug(out, Content{ModelEndSampling{}});
  }
}
void write_debug(std::string& out, const Message& v) {
  record(out, "Message", "author", v.author, "channel", v.channel, "channel_enum", v.channel_enum,
         "message_metadata", v.message_metadata, "content", v.content);
}
void write_debug(std::string& out, const MessageList& v) { record(out, "MessageList", "messages", v.messages); }

// Each debug_text starts from an empty string and fills it with the write_debug overload for T,
// which must be declared before the expansion.
#define DRUVO_DEBUG_TEXT(T)            \
  std::string debug_text(const T& v) { \
    std::string out;                   \
    write_debug(out, v);               \
    return out;                        \
  }
DRUVO_DEBUG_TEXT(Author)
DRUVO_DEBUG_TEXT(MessageMetadataProduct)
DRUVO_DEBUG_TEXT(TrainingMetadata)
DRUVO_DEBUG_TEXT(MessageMetadata)
DRUVO_DEBUG_TEXT(Text)
DRUVO_DEBUG_TEXT(AudioPointer)
DRUVO_DEBUG_TEXT(ImagePointer)
DRUVO_DEBUG_TEXT(ModelEndSampling)
DRUVO_DEBUG_TEXT(Thinking)
DRUVO_DEBUG_TEXT(ToolError)
DRUVO_DEBUG_TEXT(ToolArg)
DRUVO_DEBUG_TEXT(ToolMetadata)
DRUVO_DEBUG_TEXT(ToolSpecJson)
DRUVO_DEBUG_TEXT(StructuredToolCall)
DRUVO_DEBUG_TEXT(InvokeTool)
DRUVO_DEBUG_TEXT(ToolDeclareJson)
DRUVO_DEBUG_TEXT(ThinkingEffort)
DRUVO_DEBUG_TEXT(Content)
DRUVO_DEBUG_TEXT(Message)
DRUVO_DEBUG_TEXT(MessageList)
#undef DRUVO_DEBUG_TEXT

}  // namespace druvo::chat
