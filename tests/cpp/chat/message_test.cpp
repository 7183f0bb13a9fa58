/*
 * Tests for the chat message model. debug_text writes messages, metadata and content alternatives
 * on one line in a struct-like form, with Some and None for optionals and floats via debug_f64 and
 * debug_f32. Equality compares field by field, floats as numbers, and content by value whatever
 * its pointer. Copies of a message share one content object until make_content_mut gives a writer
 * its own copy, unless that writer is the sole holder. Further cases pin the empty-text test, the
 * raw and structured InvokeTool rules and errors, and the walk over declared tool specs.
 */
#include "chat/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/debug_text.h"

namespace druvo::chat {
namespace {

// Builds a message with only the author kind and Text content set; channel, channel_enum and
// metadata keep their defaults.
Message text_message(AuthorKind kind, std::string text) {
  Message m;
  m.author.kind = kind;
  m.content = make_shared_content(Text{std::move(text)});
  return m;
}

// channel is a plain string printed in quotes, while channel_enum is an optional enum printed as
// Some(Final), so the test sets both.
TEST(MessageDebug, ExamplesPrintOnOneLine) {
  Message m = text_message(AuthorKind::Model, "hi");
  m.channel = "final";
  m.channel_enum = MessageChannel::Final;
  EXPECT_EQ(debug_text(m),
            "Message { author: Author { kind: Model, name: None }, channel: \"final\", channel_enum: Some(Final), "
            "message_metadata: None, content: Text(Text { text: \"hi\" }) }");

  MessageMetadata meta;
  meta.product_metadata = MessageMetadataProduct{7};
  meta.training_metadata = TrainingMetadata{1.0, false};
  EXPECT_EQ(debug_text(meta),
            "MessageMetadata { product_metadata: Some(MessageMetadataProduct { message_id: Some(7) }), "
            "training_metadata: Some(TrainingMetadata { weight: 1.0, is_synthetic: false }), tool_call_id: None, "
            "tool_call_duration_seconds: None }");

  InvokeTool call;
  call.name = "search";
  EXPECT_EQ(debug_text(call),
            "InvokeTool { name: \"search\", args: [], metadata: [], tool_call_id: None, text: None, headerless: false }");

  // The aggregate fields are location, format, width, height, override_width and override_height,
  // in the order the printed text lists them.
  ImagePointer img{"image", ImageFormat::Png, 640, 480, std::nullopt, 240u};
  EXPECT_EQ(debug_text(img),
            "ImagePointer { location: \"image\", format: Png, width: 640, height: 480, override_width: None, "
            "override_height: Some(240) }");
  EXPECT_EQ(debug_text(ThinkingEffort{500}), "ThinkingEffort { millieffort: 500 }");
  EXPECT_EQ(debug_text(ToolDeclareJson{}), "ToolDeclareJson { tool_specs: [] }");
  EXPECT_EQ(debug_text(MessageList{}), "MessageList { messages: [] }");
  // A Content prints as its alternative's name with the payload in parentheses; ModelEndSampling
  // has no fields, so only its name appears inside.
  EXPECT_EQ(debug_text(Content{ModelEndSampling{}}), "ModelEndSampling(ModelEndSampling)");
  EXPECT_EQ(debug_text(Content{Text{"hi"}}), "Text(Text { text: \"hi\" })");
  EXPECT_EQ(debug_text(Content{InvokeTool{"f", {{"a", "1"}}, {{"k", "v"}}, "id", {}, false}}),
            "InvokeTool(InvokeTool { name: \"f\", args: [ToolArg { name: \"a\", value: \"1\" }], metadata: "
            "[ToolMetadata { name: \"k\", value: \"v\" }], tool_call_id: Some(\"id\"), text: None, headerless: false })");
}

// A default Message has a User author with no name, an empty channel string, no channel_enum, no
// metadata and ModelEndSampling content.
TEST(MessageDebug, DefaultMessage) {
  EXPECT_EQ(debug_text(Message{}),
            "Message { author: Author { kind: User, name: None }, channel: \"\", channel_enum: None, "
            "message_metadata: None, content: ModelEndSampling(ModelEndSampling) }");
}

TEST(DebugText, StringEscapes) {
  EXPECT_EQ(debug_text(Text{"a\t\"\xcc\x81'"}), "Text { text: \"a\\t\\\"\\u{301}'\" }");
}

// debug_f64 keeps ".0" on whole numbers. In these rows the switch to exponent form falls between
// 0.0001 and 0.00001 at the small end and between 1e15 and 1e16 at the large end. Negative zero
// keeps its sign.
TEST(DebugText, FloatLayouts) {
  struct Row {
    double value;
    const char* text;
  };
  const Row rows[] = {
      {1.0, "1.0"},
      {0.25, "0.25"},
      {0.0001, "0.0001"},
      {0.00001, "1e-5"},
      {2.5e-7, "2.5e-7"},
      {1e16, "1e16"},
      {1.5e20, "1.5e20"},
      {1e15, "1000000000000000.0"},
      {123456789.0, "123456789.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {-1e-300, "-1e-300"},
  };
  for (const auto& row : rows) EXPECT_EQ(base::debug_f64(row.value), row.text) << row.text;
  // debug_f32 works from the float itself, so 0.1f prints as 0.1 rather than as the longer digits
  // of the widened double.
  EXPECT_EQ(base::debug_f32(0.1f), "0.1");
  EXPECT_EQ(base::debug_f32(1.0f), "1.0");
  EXPECT_EQ(base::debug_f32(0.0f), "0.0");
}

// A NaN weight makes a message unequal even to itself, and 0.0 equals -0.0, so these fields
// compare as numbers rather than as bit patterns.
TEST(Equality, FloatsCompareNumerically) {
  Message a = text_message(AuthorKind::User, "x");
  a.message_metadata = MessageMetadata{};
  a.message_metadata->training_metadata = TrainingMetadata{std::nan(""), false};
  EXPECT_FALSE(a == a);  // NaN is not equal to itself, even through one message

  Message b = text_message(AuthorKind::User, "x");
  Message c = b;
  b.message_metadata = MessageMetadata{};
  c.message_metadata = MessageMetadata{};
  b.message_metadata->tool_call_duration_seconds = 0.0;
  c.message_metadata->tool_call_duration_seconds = -0.0;
  EXPECT_TRUE(b == c);
}

// Copies share one content object, but a separately built message with the same text is also
// equal, so content compares by value. The author name, the headerless flag and the content
// alternative all count, so Text and Thinking holding the same string differ.
TEST(Equality, SharedContentAndFieldByField) {
  Message a = text_message(AuthorKind::Model, "x");
  Message b = a;
  EXPECT_EQ(a.content.get(), b.content.get());
  EXPECT_TRUE(a == b);
  Message c = text_message(AuthorKind::Model, "x");
  EXPECT_TRUE(a == c);
  c.author.name = "bot";
  EXPECT_FALSE(a == c);
  InvokeTool t1{"f", {}, {}, {}, {}, false};
  InvokeTool t2 = t1;
  t2.headerless = true;
  EXPECT_FALSE(Content{t1} == Content{t2});
  EXPECT_FALSE(Content{Text{"x"}} == Content{Thinking{"x"}});
}

// Writing through make_content_mut while the original still shares the content gives the copy its
// own object, and the original's text is left untouched.
TEST(CopyOnWrite, CopyIsIsolatedAndSoleHolderChangesInPlace) {
  Message original = text_message(AuthorKind::User, "before");
  Message copy = original;
  std::get<Text>(make_content_mut(copy)).text = "after";
  EXPECT_EQ(std::get<Text>(*original.content).text, "before");
  EXPECT_EQ(std::get<Text>(*copy.content).text, "after");

  const Content* before = copy.content.get();
  std::get<Text>(make_content_mut(copy)).text = "again";
  EXPECT_EQ(copy.content.get(), before);  // sole holder: no new allocation
}

// Text, Thinking, ToolError and a raw InvokeTool whose text is an empty string all count as empty
// text. A structured InvokeTool, whose text is absent, does not, even with an empty name, and
// neither do the non-text kinds tested.
TEST(Content, IsEmptyText) {
  InvokeTool raw;
  raw.text = "";
  InvokeTool structured;
  EXPECT_TRUE(content_is_empty_text(Text{""}));
  EXPECT_TRUE(content_is_empty_text(Thinking{""}));
  EXPECT_TRUE(content_is_empty_text(ToolError{""}));
  EXPECT_TRUE(content_is_empty_text(raw));
  EXPECT_FALSE(content_is_empty_text(structured));
  EXPECT_FALSE(content_is_empty_text(Text{"a"}));
  EXPECT_FALSE(content_is_empty_text(ModelEndSampling{}));
  EXPECT_FALSE(content_is_empty_text(ThinkingEffort{0}));
  EXPECT_FALSE(content_is_empty_text(ImagePointer{}));
}

// Rule 1 forbids raw text beside a name or args, and rule 2 requires a name in the structured
// form. Rule 3 forbids repeated argument names and is checked only by validate_invoke_tool. The
// duplicate reported is the first name seen twice while scanning, so a,b,b,a reports b.
TEST(InvokeToolRules, TableOfCases) {
  struct Row {
    std::optional<std::string> text;
    std::string name;
    std::vector<std::string> arg_names;
    const char* representation_error;  // rules 1 and 2
    const char* validation_error;      // rules 1, 2 and 3
  };
  const char* kRule1 = "INVALID_ARGUMENT: InvokeTool text cannot coexist with structured name or args";
  const char* kRule2 = "INVALID_ARGUMENT: structured InvokeTool name must not be empty";
  const Row rows[] = {
      {"raw", "", {}, nullptr, nullptr},
      {"raw", "", {"a"}, kRule1, kRule1},
      {"raw", "f", {}, kRule1, kRule1},
      {std::nullopt, "", {"a"}, kRule2, kRule2},
      {std::nullopt, "", {}, kRule2, kRule2},
      {std::nullopt, "f", {"a", "b"}, nullptr, nullptr},
      {std::nullopt, "f", {"a", "b", "a"}, nullptr, "INVALID_ARGUMENT: duplicate InvokeTool argument `a`"},
      {std::nullopt, "f", {"a", "b", "b", "a"}, nullptr, "INVALID_ARGUMENT: duplicate InvokeTool argument `b`"},
  };
  for (const auto& row : rows) {
    InvokeTool call;
    call.text = row.text;
    call.name = row.name;
    for (const auto& n : row.arg_names) call.args.push_back(ToolArg{n, "1"});
    auto rep = invoke_tool_representation_error(call);
    auto val = validate_invoke_tool(call);
    if (row.representation_error) {
      ASSERT_TRUE(rep.has_value());
      EXPECT_EQ(rep->to_text(), row.representation_error);
      // Representation errors carry only their message text, with no attached contexts.
      EXPECT_TRUE(rep->contexts().empty());
    } else {
      EXPECT_FALSE(rep.has_value()) << rep->to_text();
    }
    if (row.validation_error) {
      ASSERT_TRUE(val.has_value());
      EXPECT_EQ(val->to_text(), row.validation_error);
    } else {
      EXPECT_FALSE(val.has_value()) << val->to_text();
    }
  }
}

// From a StructuredToolCall, invoke_tool_from_content builds the structured form, copying name and
// id and leaving headerless false. From a string it builds the raw form with an empty name, no id
// and headerless true. An unnamed StructuredToolCall is refused with the rule 2 error.
TEST(InvokeToolRules, ConstructorForms) {
  StructuredToolCall s{"search", {{"q", "\"x\""}}, {{"m", "v"}}, "call_1"};
  auto structured = invoke_tool_from_content(s);
  ASSERT_TRUE(structured.has_value());
  EXPECT_EQ(structured->name, "search");
  EXPECT_EQ(structured->tool_call_id, "call_1");
  EXPECT_FALSE(structured->text.has_value());
  EXPECT_FALSE(structured->headerless);

  auto raw = invoke_tool_from_content(std::string("print(1)"));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->text, "print(1)");
  EXPECT_TRUE(raw->name.empty());
  EXPECT_TRUE(raw->headerless);
  EXPECT_FALSE(raw->tool_call_id.has_value());

  auto bad = invoke_tool_from_content(StructuredToolCall{});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_text(), "INVALID_ARGUMENT: structured InvokeTool name must not be empty");
}

// ToolSchemaTables goes through the messages in order, passes over those without ToolDeclareJson
// content and yields their specs one by one. Once exhausted, next keeps returning empty.
TEST(ToolSchemaTables, YieldsDeclarationsInOrder) {
  std::vector<Message> messages;
  Message decl1;
  decl1.content = make_shared_content(ToolDeclareJson{{{"function", "a", "", "{}"}, {"function", "b", "", "{}"}}});
  messages.push_back(decl1);
  messages.push_back(text_message(AuthorKind::User, "hi"));
  Message decl2;
  decl2.content = make_shared_content(ToolDeclareJson{{{"function", "c", "d", "{}"}}});
  messages.push_back(decl2);
  ToolSchemaTables tables(messages);
  std::vector<std::string> names;
  while (auto spec = tables.next()) names.push_back(spec->name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(tables.next().has_value());
  // clone_tool_spec_vec returns a vector equal to its input.
  EXPECT_EQ(clone_tool_spec_vec({{"t", "n", "d", "p"}}), (std::vector<ToolSpecJson>{{"t", "n", "d", "p"}}));
}

}  // namespace
}  // namespace druvo::chat
