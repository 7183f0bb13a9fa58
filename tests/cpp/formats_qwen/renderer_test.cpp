/*
 * Tests of QwenRenderer, which turns chat messages into token spans for Qwen-style chat templates,
 * across the protocols and thinking modes aliased below. Each test builds a renderer with the
 * `renderer` and `config` helpers and then checks one of three things: the decoded text, the exact
 * token ids (built with `special`, `ordinary` and `join`), or the error it returns. The tests
 * cover how turns are framed and tokenized, which generation prefix each protocol adds, the
 * rewriting of the leading system message, rendering of next messages, images, the cases that are
 * rejected, and the parsers the renderer builds for a prompt. The stop condition is checked as
 * well.
 */
#include "formats/qwen/renderer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/panic.h"
#include "formats/qwen/image.h"
#include "qwen_test_util.h"
#include "tokenizers/cells.h"

namespace druvo::formats::qwen {
namespace {

using chat::RenderError;
using namespace test;  // NOLINT
using Msgs = std::vector<Message>;

// Short aliases keep the case tables narrow: P0 to P5 name the protocols and M0 to M3 the thinking
// modes passed to `config`.
constexpr QwenProtocol P0 = QwenProtocol::Generic;
constexpr QwenProtocol P1 = QwenProtocol::Qwen3;
constexpr QwenProtocol P2 = QwenProtocol::Qwen35;
constexpr QwenProtocol P3 = QwenProtocol::Qwen38;
constexpr QwenProtocol P4 = QwenProtocol::Nemotron3;
constexpr QwenProtocol P5 = QwenProtocol::Nemotron3Ultra;
constexpr ThinkingMode M0 = ThinkingMode::Unsupported;
constexpr ThinkingMode M1 = ThinkingMode::ModelDecides;
constexpr ThinkingMode M2 = ThinkingMode::Opened;
constexpr ThinkingMode M3 = ThinkingMode::Disabled;

// Renders and records a non-fatal failure that carries the error text; on failure it returns
// "<error>", so the caller's EXPECT_EQ still reports a mismatch instead of dereferencing an empty
// result.
std::string rendered_text(const QwenRenderer& r, const std::vector<Message>& messages) {
  auto spans = r.render(messages);
  EXPECT_TRUE(spans.has_value()) << (spans ? "" : spans.error().to_text());
  return spans ? text_of(*spans) : "<error>";
}
// Same as rendered_text but for the completion prompt, which ends with the generation prefix; for
// an empty conversation under P1 with M1 that prefix is all of "<|im_start|>assistant\n".
std::string completion_text(const QwenRenderer& r, const std::vector<Message>& messages) {
  auto spans = r.render_for_completion(messages);
  EXPECT_TRUE(spans.has_value()) << (spans ? "" : spans.error().to_text());
  return spans ? text_of(*spans) : "<error>";
}

// Pins the special ids and the exact ids of a one-message completion prompt, so any change in how
// the header, content and separators are encoded shows up here.
TEST(QwenRenderer, GoldenQwen3Ids) {
  // The ids of the Qwen 3 vocabulary.
  EXPECT_EQ(special("im_start"), 151644u);
  EXPECT_EQ(special("im_end"), 151645u);
  EXPECT_EQ(special("<tool_call>"), 151657u);
  EXPECT_EQ(special("</tool_call>"), 151658u);
  EXPECT_EQ(special("<think>"), 151667u);
  EXPECT_EQ(special("</think>"), 151668u);
  auto r = renderer(config(P1, M1));
  auto spans = r->render_for_completion(Msgs{user("Hello")});
  ASSERT_TRUE(spans.has_value());
  // The specials sit at the turn boundaries: im_start first and seventh, im_end fifth; the other
  // ids come from ordinary encoding.
  EXPECT_EQ(ids_of(*spans), (std::vector<TokenId>{151644, 872, 198, 9707, 151645, 198, 151644, 77091, 198}));
  EXPECT_EQ(spans->size(), 1u);  // coalesced
  // The stop condition is the im_end id alone; no other token ends a reply.
  EXPECT_EQ(r->stop(), render::StopCondition::token_ids({151645}));
}

TEST(QwenRenderer, GoldenQwen35Ids) {
  // The Qwen 3.5 vocabulary: its specials follow its 248,044 ordinary ids, and the text
  // between them takes the ids the published Qwen 3.5 tokenizer gives ("user\nHi" is
  // 846 198 12675, "assistant\n" 74455 198).
  auto built = tokenizers::qwen35_tokenizer();
  ASSERT_TRUE(built.has_value()) << built.error().to_text();
  const tokenizers::SharedTokenizer q35 = *built;
  EXPECT_EQ(q35->encode_special("im_start").value(), 248045u);
  EXPECT_EQ(q35->encode_special("im_end").value(), 248046u);
  EXPECT_EQ(q35->encode_special("<think>").value(), 248068u);
  EXPECT_EQ(q35->encode_special("</think>").value(), 248069u);
  // M2 opens reasoning, so the prompt ends with the <think> special followed by a newline, as the
  // expected ids show.
  auto r = renderer(config(P2, M2), q35);
  // The padding of " Hi " does not survive rendering; the user text comes out as "Hi".
  const Msgs conversation{user(" Hi ")};
  auto spans = r->render_for_completion(conversation);
  ASSERT_TRUE(spans.has_value());
  EXPECT_EQ(ids_of(*spans),
            (std::vector<TokenId>{248045, 846, 198, 12675, 248046, 198, 248045, 74455, 198, 248068, 198}));
  // The same template text as on the Qwen 3 vocabulary.
  EXPECT_EQ(text_of(*q35, *spans), completion_text(*renderer(config(P2, M2)), conversation));
  EXPECT_EQ(text_of(*q35, *spans), "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n<think>\n");
  // The stop condition follows the vocabulary: it is this tokenizer's im_end id, not the Qwen 3
  // one.
  EXPECT_EQ(r->stop(), render::StopCondition::token_ids({248046}));
}

// P0 encodes the header "user\n" and the content in one pass, while P1 encodes them separately.
// Content that starts with newlines therefore tokenizes differently under the two protocols, even
// though both decode to the same text.
TEST(QwenRenderer, TurnHeadersArePassesOfTheirOwnUnderProtocolOne) {
  const std::vector<Message> conversation = {user("\n\nHi")};
  const auto p0 = renderer(config(P0, M1))->render(conversation).value();
  const auto p1 = renderer(config(P1, M1))->render(conversation).value();
  const auto joined = join({{special("im_start")}, ordinary("user\n\n\nHi"), {special("im_end")}});
  const auto split = join({{special("im_start")}, ordinary("user\n"), ordinary("\n\nHi"), {special("im_end")}});
  // Guards the test: if both encodings gave the same ids, the two checks below could not tell the
  // protocols apart.
  ASSERT_NE(joined, split);
  EXPECT_EQ(ids_of(p0), joined);
  EXPECT_EQ(ids_of(p1), split);
  EXPECT_EQ(text_of(p0), text_of(p1));
}

// Under P2 every piece is its own ordinary pass: the header with its content, the separator
// newline, the assistant header and the newline after <think>. The <think> marker itself is a
// special token.
TEST(QwenRenderer, CompletionPassesUnderProtocolTwo) {
  const auto spans = renderer(config(P2, M2))->render_for_completion(Msgs{user(" Hi ")}).value();
  EXPECT_EQ(ids_of(spans), join({{special("im_start")}, ordinary("user\nHi"), {special("im_end")}, ordinary("\n"),
                                 {special("im_start")}, ordinary("assistant\n"), {special("<think>")}, ordinary("\n")}));
}

// P1 and P2 render nothing for no messages, yet the completion prompt still adds the assistant
// header. P4 and P5 always emit a system turn, even an empty one. P3 puts its effort text into a
// system turn of its own, and P0 emits a system turn even for an empty effort text.
TEST(QwenRenderer, EmptyConversation) {
  for (auto p : {P1, P2}) {
    auto r = renderer(config(p, M1));
    EXPECT_TRUE(r->render({}).value().empty());
    EXPECT_EQ(completion_text(*r, {}), "<|im_start|>assistant\n");
  }
  for (auto p : {P4, P5}) {
    auto r = renderer(config(p, M2));
    EXPECT_EQ(rendered_text(*r, {}), "<|im_start|>system\n<|im_end|>");
    EXPECT_EQ(completion_text(*r, {}), "<|im_start|>system\n<|im_end|>\n<|im_start|>assistant\n<think>\n");
  }
  EXPECT_EQ(rendered_text(*renderer(config(P3, M2, false, "Think hard.")), {}),
            "<|im_start|>system\nThink hard.<|im_end|>");
  EXPECT_EQ(rendered_text(*renderer(config(P0, M1, false, "")), {}), "<|im_start|>system\n<|im_end|>");
}

// Each generation prefix is a single span. P0 ignores the thinking mode. M0 and M1 add no marker,
// and M2 opens a block. Under P1 and P3, M3 closes an empty block with blank lines, while P4
// writes the compact "<think></think>".
TEST(QwenRenderer, GenerationPrefixes) {
  struct Case {
    QwenProtocol p;
    ThinkingMode m;
    const char* text;
  };
  const Case cases[] = {
      {P0, M2, "<|im_start|>assistant\n"},
      {P0, M3, "<|im_start|>assistant\n"},
      {P1, M0, "<|im_start|>assistant\n"},
      {P1, M1, "<|im_start|>assistant\n"},
      {P1, M2, "<|im_start|>assistant\n<think>\n"},
      {P1, M3, "<|im_start|>assistant\n<think>\n\n</think>\n\n"},
      {P3, M3, "<|im_start|>assistant\n<think>\n\n</think>\n\n"},
      {P4, M3, "<|im_start|>assistant\n<think></think>"},
      {P5, M2, "<|im_start|>assistant\n<think>\n"},
  };
  for (const auto& c : cases) {
    // The expected text names the failing case, since the table has no name field.
    SCOPED_TRACE(c.text);
    auto prefix = renderer(config(c.p, c.m))->generation_prefix();
    ASSERT_TRUE(prefix.has_value());
    EXPECT_EQ(text_of(*prefix), c.text);
    EXPECT_EQ(prefix->size(), 1u);
  }
  // Under protocol 3 the markers of the empty block are special tokens.
  auto p3 = renderer(config(P3, M3))->generation_prefix().value();
  EXPECT_EQ(ids_of(p3), join({{special("im_start")}, ordinary("assistant\n"), {special("<think>")}, ordinary("\n\n"),
                              {special("</think>")}, ordinary("\n\n")}));
}

// One rendered-text case: a name for SCOPED_TRACE, the renderer config, the input messages and the
// full expected text of render.
struct TextCase {
  const char* name;
  QwenRendererConfig config;
  std::vector<Message> messages;
  std::string expected;
};

TEST(QwenRenderer, ConversationTexts) {
  // Two assistant turns, each with reasoning. The second wraps its reasoning and its answer in
  // newlines, and the expected texts show these trimmed before the template adds its own.
  const std::vector<Message> reasoning_conversation = {user("U1"), thinking("R1"), model("A1"), user("U2"),
                                                       thinking("\nR2\n"), model("\n\nA2")};
  // Two tool results in a row: the expected texts put both responses into a single user turn.
  const std::vector<Message> tool_conversation = {user("U"), model_call("f"), tool_result("r1"), tool_result("r2"),
                                                  model("done")};
  // Rules shown by the cases: the third config flag (strip) drops reasoning from earlier assistant
  // turns and keeps it on the last one. Without it, earlier reasoning is compact
  // "<think>R1</think>" under P1 and P2, but spaced under P3 and P4. A last turn without reasoning
  // gets an empty block under P1 to P3. Under P0 calls move after all other content. Effort text
  // is appended to the last user turn under P4. Under M0 the markers are plain text.
  const TextCase cases[] = {
      {"kept turn without reasoning",
       config(P1, M1),
       {system("S"), user("U"), model("A")},
       "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n"
       "A<|im_end|>"},
      {"strip on",
       config(P1, M1, true),
       reasoning_conversation,
       "<|im_start|>user\nU1<|im_end|>\n<|im_start|>assistant\nA1<|im_end|>\n<|im_start|>user\nU2<|im_end|>\n"
       "<|im_start|>assistant\n<think>\nR2\n</think>\n\nA2<|im_end|>"},
      {"strip off: compact reasoning before the cut",
       config(P1, M1),
       reasoning_conversation,
       "<|im_start|>user\nU1<|im_end|>\n<|im_start|>assistant\n<think>R1</think>A1<|im_end|>\n<|im_start|>user\nU2<|im_end|>"
       "\n<|im_start|>assistant\n<think>\nR2\n</think>\n\nA2<|im_end|>"},
      {"protocol 2 strip off: compact trimmed reasoning",
       config(P2, M2),
       {user("U1"), thinking("  R1  "), model("  A1  "), user("U2"), model("A2")},
       "<|im_start|>user\nU1<|im_end|>\n<|im_start|>assistant\n<think>R1</think>A1<|im_end|>\n<|im_start|>user\nU2<|im_end|>"
       "\n<|im_start|>assistant\n<think>\n\n</think>\n\nA2<|im_end|>"},
      {"two texts back to back",
       config(P2, M1),
       {user("U"), model("a"), model("b")},
       "<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\nab<|im_end|>"},
      {"tool results, protocol 1",
       config(P1, M1),
       tool_conversation,
       "<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n<tool_call>\n{\"name\": \"f\", \"arguments\": {}}\n"
       "</tool_call><|im_end|>\n<|im_start|>user\n<tool_response>\nr1\n</tool_response>\n<tool_response>\nr2\n"
       "</tool_response><|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\ndone<|im_end|>"},
      {"tool results, protocol 4",
       config(P4, M2),
       tool_conversation,
       "<|im_start|>system\n<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n<think></think>\n"
       "<tool_call>\n<function=f>\n</function>\n</tool_call>\n<|im_end|>\n<|im_start|>user\n<tool_response>\nr1\n"
       "</tool_response>\n<tool_response>\nr2\n</tool_response>\n<|im_end|>\n<|im_start|>assistant\n<think></think>"
       "done<|im_end|>"},
      {"text and call: newline before the call",
       config(P3, M1),
       {user("U"), model("\n\nLet me check."), model_call("f", {{"x", "1"}})},
       "<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\nLet me check.\n<tool_call>\n"
       "<function=f>\n<parameter=x>\n1\n</parameter>\n</function>\n</tool_call><|im_end|>"},
      {"calls follow every other content",
       config(P0, M1),
       {user("U"), model_call("f"), model("T")},
       "<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\nT\n<tool_call>\n{\"name\": \"f\", \"arguments\": {}}\n"
       "</tool_call><|im_end|>"},
      {"model ending sampling splits user turns",
       config(P1, M1),
       {end_sampling(), user("a"), message(AuthorKind::User, chat::ModelEndSampling{}), user("b")},
       "<|im_start|>user\na<|im_end|>\n<|im_start|>user\nb<|im_end|>"},
      {"protocol 3 keeps reasoning of earlier turns",
       config(P3, M2),
       {user("U1"), thinking("R1"), model("A1"), user("U2"), model("A2")},
       "<|im_start|>user\nU1<|im_end|>\n<|im_start|>assistant\n<think>\nR1\n</think>\n\nA1<|im_end|>\n<|im_start|>user\n"
       "U2<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\nA2<|im_end|>"},
      {"protocol 3 strip on: empty block before earlier turns without reasoning",
       config(P3, M2, true),
       {user("U1"), thinking("R1"), model("A1"), user("U2"), model("A2")},
       "<|im_start|>user\nU1<|im_end|>\n<|im_start|>assistant\nA1<|im_end|>\n<|im_start|>user\nU2<|im_end|>\n"
       "<|im_start|>assistant\n<think>\n\n</think>\n\nA2<|im_end|>"},
      {"protocol 3: empty block before an earlier turn without reasoning",
       config(P3, M1),
       {user("U1"), model("A1"), user("U2")},
       "<|im_start|>user\nU1<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\nA1<|im_end|>\n<|im_start|>user\n"
       "U2<|im_end|>"},
      {"protocol 4: reasoning dropped from an earlier turn",
       config(P4, M2, true),
       {user("U1"), thinking("R1"), model("A1"), user("U2")},
       "<|im_start|>system\n<|im_end|>\n<|im_start|>user\nU1<|im_end|>\n<|im_start|>assistant\n<think></think>\nA1"
       "<|im_end|>\n<|im_start|>user\nU2<|im_end|>"},
      {"protocol 4: reasoning of an earlier turn kept",
       config(P4, M2),
       {user("U1"), thinking(" R1 "), model("A1"), user("U2")},
       "<|im_start|>system\n<|im_end|>\n<|im_start|>user\nU1<|im_end|>\n<|im_start|>assistant\n<think>\n R1 \n</think>\n"
       "A1<|im_end|>\n<|im_start|>user\nU2<|im_end|>"},
      {"protocol 5: kept reasoning without a newline before the closing marker",
       config(P5, M1),
       {user("U"), thinking(" R "), model("A")},
       "<|im_start|>system\n<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n<think>\nR</think>A"
       "<|im_end|>"},
      {"Nemotron effort text on the last user turn",
       config(P4, M2, false, "\n\nlow effort"),
       {user("a"), model("b"), user(" c ")},
       "<|im_start|>system\n<|im_end|>\n<|im_start|>user\na<|im_end|>\n<|im_start|>assistant\n<think></think>b"
       "<|im_end|>\n<|im_start|>user\nc\n\nlow effort<|im_end|>"},
      {"Nemotron effort text without a user turn",
       config(P5, M2, false, "\n\nlow effort"),
       {system("S"), model("b")},
       "<|im_start|>system\nS<|im_end|>\n<|im_start|>assistant\n<think>\n</think>b<|im_end|>"},
      {"thinking mode 0: reasoning markers as text",
       config(P1, M0),
       {user("U"), thinking("R"), model("A")},
       "<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n<think>R</think>A<|im_end|>"},
      {"thinking contents of other turns",
       config(P2, M2),
       {message(AuthorKind::User, chat::Thinking{" r "}), tool_result("x"),
        message(AuthorKind::Tool, chat::ToolError{" bad "})},
       "<|im_start|>user\n<think>r</think><|im_end|>\n<|im_start|>user\n<tool_response>\nx\n</tool_response>\n"
       "<tool_response>\n bad \n</tool_response><|im_end|>"},
  };
  // Each case gets a fresh renderer, so no state carries over from one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rendered_text(*renderer(c.config), c.messages), c.expected);
  }
}

// A system turn of text, a declaration, then more text. Both protocols put a blank line before "#
// Tools". After the block, P1 continues the text directly after "</tool_call>", while P3 adds a
// blank line after "</IMPORTANT>".
TEST(QwenRenderer, SeparatorsAroundDeclarationsInsideATurn) {
  const std::string tools = std::string(nemotron_declaration_tail());
  const auto p1 = rendered_text(*renderer(config(P1, M1)), {system("S"), declare(AuthorKind::System, {}), system("T")});
  EXPECT_NE(p1.find("S\n\n# Tools"), std::string::npos);
  EXPECT_TRUE(p1.ends_with("</tool_call>T<|im_end|>")) << p1;
  const auto p3 = rendered_text(*renderer(config(P3, M1)), {system("S"), declare(AuthorKind::System, {}), system("T")});
  EXPECT_NE(p3.find("S\n\n# Tools"), std::string::npos);
  EXPECT_TRUE(p3.ends_with("</IMPORTANT>\n\nT<|im_end|>")) << p3;
}

TEST(QwenRenderer, ToolDeclarationTurnJoinsThePrecedingSystemTurn) {
  // A declaration of another author right after a system turn joins it and the turn then
  // holds two author kinds.
  auto r = renderer(config(P1, M1));
  auto mixed = r->render(Msgs{system("S"), declare(AuthorKind::User, {}), model("A")});
  ASSERT_FALSE(mixed.has_value());
  // The merged turn holds a System and a User message, and rendering rejects it.
  EXPECT_EQ(mixed.error(), RenderError::other("a Qwen turn cannot contain multiple author kinds"));
  // After a user turn it stays a turn of its own.
  EXPECT_TRUE(rendered_text(*r, {user("U"), declare(AuthorKind::Tool, {})})
                  .starts_with("<|im_start|>user\nU<|im_end|>\n<|im_start|>user\n<tool_response>\n# Tools"));

  // Two declarations of different authors follow the system message, and both are pulled into its
  // turn.
  std::vector<Message> list = {system("S"), declare(AuthorKind::User, {}), declare(AuthorKind::Tool, {}), user("U")};
  // group_turns runs first; attach_tool_declarations then moves the declaration turns into the
  // system turn, leaving 3 messages in the first turn and the user message alone in the second.
  auto turns = QwenRenderer::attach_tool_declarations(QwenRenderer::group_turns(list));
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].size(), 3u);
  EXPECT_EQ(turns[1].size(), 1u);
}

// Under P3, prepare_messages rewrites the leading system message with the effort text. The effort
// goes before the trimmed text, joined by a blank line, unless the text already starts with it. A
// blank text is replaced by the effort, and a message is inserted when the first message is not a
// text system message. Without an effort the text is only trimmed, and a blank message is dropped.
// An empty effort counts as none.
TEST(QwenRenderer, PreparedMessagesOfProtocolThree) {
  struct Case {
    const char* name;
    std::optional<std::string> effort;
    std::vector<Message> messages;
    std::vector<std::string> texts;  // the Text of every prepared message, "<decl>" for others
  };
  const Case cases[] = {
      {"effort put before the text", "E.", {system("  Sys  "), user("u")}, {"E.\n\nSys", "u"}},
      {"text already starting with the effort", "E.", {system(" E. more "), user("u")}, {"E. more", "u"}},
      {"blank text becomes the effort", "E.", {system(" \n ")}, {"E."}},
      {"no system message", "E.", {user("u")}, {"E.", "u"}},
      {"system message of another content", "E.", {declare(AuthorKind::System, {})}, {"E.", "<decl>"}},
      {"no effort: trimmed", std::nullopt, {system(" S ")}, {"S"}},
      {"no effort: blank system message removed", std::nullopt, {system("  "), user("u")}, {"u"}},
      {"empty effort counts as none", "", {system("  ")}, {}},
      {"empty effort, no system message", "", {user("u")}, {"u"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto prepared = renderer(config(P3, M2, false, c.effort))->prepare_messages(c.messages);
    std::vector<std::string> texts;
    // Contents other than Text, such as declarations, are recorded as "<decl>" so the lists can be
    // compared.
    for (const auto& m : prepared) {
      const auto* t = std::get_if<chat::Text>(m.content.get());
      texts.push_back(t != nullptr ? t->text : "<decl>");
    }
    EXPECT_EQ(texts, c.texts);
  }
  // Only the content of the leading system message changes.
  Message sys = weighted(system(" S "), 0.5);
  sys.channel = "c";
  auto prepared = renderer(config(P3, M2, false, "E"))->prepare_messages(Msgs{sys});
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(prepared[0].channel, "c");
  EXPECT_EQ(prepared[0].message_metadata, sys.message_metadata);
  // A made system message has no metadata, an empty channel and no channel enum.
  auto made = renderer(config(P4, M2))->prepare_messages(Msgs{user("u")});
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].author, (chat::Author{AuthorKind::System, std::nullopt}));
  EXPECT_EQ(made[0].channel, "");
  EXPECT_FALSE(made[0].channel_enum.has_value());
  EXPECT_FALSE(made[0].message_metadata.has_value());
  // Protocol 0 puts even an empty effort text first; protocols 1 and 2 change nothing.
  EXPECT_EQ(renderer(config(P0, M1, false, ""))->prepare_messages(Msgs{user("u")}).size(), 2u);
  EXPECT_EQ(renderer(config(P0, M1))->prepare_messages(Msgs{user("u")}).size(), 1u);
  EXPECT_EQ(renderer(config(P2, M1, false, "E"))->prepare_messages(Msgs{user("u")}).size(), 1u);
  // With a system message already present, P4 inserts nothing.
  EXPECT_EQ(renderer(config(P4, M1))->prepare_messages(Msgs{system("s")}).size(), 1u);
}

TEST(QwenRenderer, NextMessage) {
  // render_next_message renders only the new messages plus the generation prefix, led by the
  // newline that follows the history's last im_end.
  auto r = renderer(config(P2, M2));
  const std::vector<Message> history = {user("a"), model("b")};
  auto next = r->render_next_message(history, std::vector<Message>{user("c")});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(text_of(*next), "\n<|im_start|>user\nc<|im_end|>\n<|im_start|>assistant\n<think>\n");
  // With no history and no new messages, the result is still the separator and the prefix.
  auto none = r->render_next_message({}, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(text_of(*none), "\n<|im_start|>assistant\n<think>\n");
  // No message preparation: protocol 4 adds no system turn here.
  auto p4 = renderer(config(P4, M3))->render_next_message({}, std::vector<Message>{user("c")});
  ASSERT_TRUE(p4.has_value());
  EXPECT_EQ(text_of(*p4), "\n<|im_start|>user\nc<|im_end|>\n<|im_start|>assistant\n<think></think>");
  // The history is validated though not rendered.
  chat::InvokeTool bad;
  auto invalid = r->render_next_message(std::vector<Message>{message(AuthorKind::Model, bad)}, {});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind(), RenderError::Kind::EncodingError);
  EXPECT_TRUE(invalid.error().payload().ends_with("structured InvokeTool name must not be empty"));
}

// Image rendering needs an image tokenizer. Without one, an image is an unsupported media type.
TEST(QwenRenderer, Images) {
  chat::ImagePointer image;
  image.location = "a.png";
  image.width = 100;
  image.height = 100;
  auto plain = renderer(config(P1, M1));
  auto missing = plain->render(Msgs{message(AuthorKind::User, image)});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), RenderError::unsupported_media_type("image"));

  auto vision = renderer(config(P1, M2));
  vision->with_image_tokenizer(std::make_shared<QwenVlImageTokenizer>());
  auto spans = vision->render(Msgs{user("look"), message(AuthorKind::User, image)});
  ASSERT_TRUE(spans.has_value());
  // The image becomes vision_start, an image span (shown as "<image:64>"), then vision_end, with
  // no separator after the preceding text.
  EXPECT_EQ(text_of(*spans), "<|im_start|>user\nlook<|vision_start|><image:64><|vision_end|><|im_end|>");
  // The image span is second, because everything before it coalesces into the first span.
  const auto& img = std::get<chat::ImageAssetPointerTokenSpan>(spans->at(1).span);
  EXPECT_EQ(img.width, 100u);
  // The 100 by 100 image gets a virtual size of 256 by 256, while its real width is kept.
  EXPECT_EQ(img.virtual_width, std::optional<std::uint32_t>(256));
  EXPECT_EQ(img.virtual_height, std::optional<std::uint32_t>(256));

  chat::AudioPointer audio;
  audio.location = "a.wav";
  // An image tokenizer does not make audio renderable.
  auto no_audio = vision->render(Msgs{message(AuthorKind::User, audio)});
  ASSERT_FALSE(no_audio.has_value());
  EXPECT_EQ(no_audio.error(), RenderError::unsupported_media_type("audio"));

  // fake_qwen with "vision_start" gives a tokenizer without that special. The failure then shows
  // up at render time as an encoding error.
  auto no_vision_tokens = renderer(config(P1, M1), fake_qwen({"vision_start"}));
  no_vision_tokens->with_image_tokenizer(std::make_shared<QwenVlImageTokenizer>());
  auto unknown = no_vision_tokens->render(Msgs{message(AuthorKind::User, image)});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), RenderError::encoding("Special token not found: vision_start"));
}

TEST(QwenRenderer, Failures) {
  auto r = renderer(config(P2, M2));
  // ThinkingEffort content is rejected whether a system or a model message carries it.
  auto effort = r->render(Msgs{user("u"), message(AuthorKind::System, chat::ThinkingEffort{500})});
  ASSERT_FALSE(effort.has_value());
  EXPECT_EQ(effort.error(), RenderError::other("Qwen does not implement scalar ThinkingEffort control"));
  auto in_model = r->render(Msgs{user("u"), message(AuthorKind::Model, chat::ThinkingEffort{500})});
  ASSERT_FALSE(in_model.has_value());
  EXPECT_EQ(in_model.error(), RenderError::other("Qwen does not implement scalar ThinkingEffort control"));

  // A scalar effort on the completion prompt is rejected as well.
  auto with_effort = r->render_for_completion_with_effort(Msgs{user("u")}, 0.5);
  ASSERT_FALSE(with_effort.has_value());
  EXPECT_EQ(with_effort.error(),
            RenderError::other("thinking effort is not supported by druvo_qwen::renderer::QwenRenderer"));

  // Thinking disabled under protocol 1: an assistant turn without any user turn.
  const std::string unframable =
      "thinking is disabled for this renderer, but a produced turn with no user message cannot be framed consistently";
  auto p1m3 = renderer(config(P1, M3));
  auto completion = p1m3->render_for_completion(Msgs{system("s"), model("a")});
  ASSERT_FALSE(completion.has_value());
  EXPECT_EQ(completion.error(), RenderError::other(unframable));
  auto sft = p1m3->render_for_sft(Msgs{system("s"), model("a")});
  ASSERT_FALSE(sft.has_value());
  EXPECT_EQ(sft.error(), RenderError::other(unframable));
  // The history's user turn does not count here; only the new messages are framed, and they hold
  // no user turn.
  auto next = p1m3->render_next_message(Msgs{user("u")}, Msgs{model("a")});
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), RenderError::other(unframable));
  // Plain render of the same messages succeeds, and so does P2 with M3; only the P1 paths that
  // frame a produced turn fail.
  EXPECT_TRUE(p1m3->render(Msgs{system("s"), model("a")}).has_value());
  EXPECT_TRUE(renderer(config(P2, M3))->render_for_completion(Msgs{system("s"), model("a")}).has_value());

  // render does not validate tool calls; the completion prompt does.
  chat::InvokeTool unnamed;
  chat::InvokeTool both;
  both.name = "f";
  both.text = "raw";
  EXPECT_TRUE(r->render(Msgs{message(AuthorKind::Model, unnamed)}).has_value());
  auto invalid = r->render_for_completion(Msgs{message(AuthorKind::Model, both)});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind(), RenderError::Kind::EncodingError);
  EXPECT_TRUE(invalid.error().payload().ends_with("InvokeTool text cannot coexist with structured name or args"));

  // The parameters "{" are not valid JSON, which gives a JsonError rather than an encoding error.
  auto bad_decl = r->render(Msgs{declare(AuthorKind::System, {spec("t", "{")})});
  ASSERT_FALSE(bad_decl.has_value());
  EXPECT_EQ(bad_decl.error().kind(), RenderError::Kind::JsonError);
}

// The P2 and P3 parsers build a table of each declared tool's parameters, and parameters that are
// not a JSON object make new_parser_for_messages fail.
TEST(QwenRenderer, ParserTablesOfStringParameters) {
  const Msgs bad = {declare(AuthorKind::System, {spec("t", "[1]")}), user("u")};
  for (auto p : {P2, P3}) {
    auto parser = renderer(config(p, M2))->new_parser_for_messages(bad);
    ASSERT_FALSE(parser.has_value());
    EXPECT_EQ(parser.error(), RenderError::other("tool `t` parameters must be a JSON object, got [1]"));
  }
  // The other protocols build no table.
  for (auto p : {P0, P1, P4, P5}) EXPECT_TRUE(renderer(config(p, M2))->new_parser_for_messages(bad).has_value());

  // A declared string parameter keeps a number-like value as text.
  const Msgs declared = {declare(AuthorKind::System, {spec("f", R"({"properties": {"q": {"type": "string"}}})")})};
  auto parser = renderer(config(P2, M1))->new_parser_for_messages(declared);
  ASSERT_TRUE(parser.has_value());
  auto updates = parser->parse_tokens(join({{special("<tool_call>")}, ordinary("<function=f><parameter=q>42</parameter><parameter=n>42</parameter></function>"),
                                            {special("</tool_call>")}, {special("im_end")}}));
  ASSERT_TRUE(updates.has_value()) << updates.error().message();
  // Update 1 is the completed call message.
  const auto& m = std::get<Message>(updates->at(1).update);
  // q keeps 42 as the JSON string "\"42\"", while the undeclared n reads back as the number 42.
  EXPECT_EQ(std::get<chat::InvokeTool>(*m.content).args, (std::vector<chat::ToolArg>{{"q", "\"42\""}, {"n", "42"}}));
}

// The parser starts inside reasoning only when the generation prefix leaves a <think> block open,
// as P1 and P4 do with M2. P0 opens none, M1 adds no marker and M3 closes the block.
TEST(QwenRenderer, ParserStartsInReasoningOnlyWhenThePromptOpensIt) {
  struct Case {
    QwenProtocol p;
    ThinkingMode m;
    bool in_reasoning;
  };
  for (const Case& c : {Case{P1, M2, true}, Case{P4, M2, true}, Case{P0, M2, false}, Case{P1, M1, false},
                        Case{P2, M3, false}}) {
    auto parser = renderer(config(c.p, c.m))->new_parser();
    ASSERT_TRUE(parser.has_value());
    auto updates = parser->parse_tokens(join({ordinary("x"), {special("im_end")}}));
    ASSERT_TRUE(updates.has_value());
    // Update 2 is the message completed by im_end.
    const auto& done = std::get<Message>(updates->at(2).update);
    if (c.in_reasoning) {
      // The reply never closed its reasoning: the end of the turn ends it.
      EXPECT_EQ(*done.content, chat::Content{chat::Thinking{"x"}});
    } else {
      EXPECT_EQ(*done.content, chat::Content{chat::Text{"x"}});
    }
  }
}

TEST(QwenRenderer, StopNeedsImEnd) {
  // fake_qwen with "im_end" gives a tokenizer without im_end.
  auto r = renderer(config(P1, M1), fake_qwen({"im_end"}));
  // stop() panics instead of returning an error, so the test catches PanicError and checks its
  // message.
  try {
    (void)r->stop();
    FAIL() << "stop did not stop";
  } catch (const druvo::PanicError& e) {
    EXPECT_EQ(e.message(), "Qwen tokenizer must contain im_end: SpecialTokenNotFound(\"im_end\")");
  }
  // new_parser reports the same missing special as an error value rather than a panic.
  auto parser = r->new_parser();
  ASSERT_FALSE(parser.has_value());
  EXPECT_EQ(parser.error(), RenderError::encoding("ParseError: Special token not found: im_end"));
}

}  // namespace
}  // namespace druvo::formats::qwen
