// The default SFT path of the renderer interface.
#include "render/default_sft.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "render/test_renderer.h"

namespace druvo::render {
namespace {

using chat::AuthorKind;
using test::flat_ids;
using test::image_msg;
using test::model;
using test::msg;
using test::TestRenderer;
using test::user;

// TruncateFromEnd that records every call and fails the calls it is told to.
class RecordingStrategy final : public chat::TruncationStrategy {
 public:
  std::set<int> failing_fits;
  bool failing_len = false;
  bool never_fits = false;
  mutable std::vector<std::string> calls;

  std::string fmt() const override { return "Recording"; }
  RenderResult<std::uint64_t> truncated_len(std::uint64_t total, std::optional<std::uint64_t> limit) const override {
    record("len", total, limit);
    if (failing_len) return std::unexpected(RenderError::other("len failed"));
    return chat::TruncateFromEnd::instance().truncated_len(total, limit);
  }
  RenderResult<bool> fits(std::uint64_t total, std::optional<std::uint64_t> limit) const override {
    const int index = record("fits", total, limit);
    if (failing_fits.contains(index)) return std::unexpected(RenderError::other("fits failed"));
    if (never_fits) return false;
    return chat::TruncateFromEnd::instance().fits(total, limit);
  }

 private:
  int record(const char* what, std::uint64_t total, std::optional<std::uint64_t> limit) const {
    calls.push_back(::fmt::format("{}({},{})", what, total, limit ? std::to_string(*limit) : "-"));
    return static_cast<int>(calls.size()) - 1;
  }
};

struct Built {
  std::vector<std::uint32_t> ids;
  std::vector<float> weights;
};

std::vector<Built> sft(const TestRenderer& r, const std::vector<Message>& messages) {
  auto got = r.render_for_sft(messages);
  EXPECT_TRUE(got.has_value()) << (got.has_value() ? "" : got.error().to_text());
  std::vector<Built> out;
  if (!got) return out;
  for (const auto& e : *got) {
    EXPECT_EQ(chat::token_spans_count(e.input_token_spans), e.per_token_loss_weight_unshifted.size());
    out.push_back({flat_ids(e.input_token_spans), e.per_token_loss_weight_unshifted});
  }
  return out;
}

std::vector<float> zeros(std::size_t n) { return std::vector<float>(n, 0.0f); }
std::vector<float> cat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class DefaultSft : public ::testing::Test {
 protected:
  TestRenderer plain{};
  std::uint32_t S = plain.id("message_system");
  std::uint32_t U = plain.id("message_user");
  std::uint32_t M = plain.id("message_model");
  std::uint32_t E = plain.id("end_message");
  std::uint32_t I = 0xFFFFFFFFu;  // an image position
};

TEST_F(DefaultSft, NothingTrained) {
  EXPECT_TRUE(sft(plain, {}).empty());
  EXPECT_TRUE(sft(plain, {user("u"), msg(AuthorKind::System, chat::Text{"s"}), model("a", 0.0)}).empty());
  // Every message is rendered all the same.
  auto failed = plain.render_for_sft(std::vector<Message>{user("u"), msg(AuthorKind::Tool, chat::ToolError{"e"})});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), RenderError::Kind::UnsupportedContentType);
}

TEST_F(DefaultSft, OneExampleWithoutLimits) {
  const std::vector<Message> conv = {msg(AuthorKind::System, chat::Text{"s"}), user("u"), model("a"), user("v"),
                                     model("b", 0.5), user("w")};
  auto got = plain.render_for_sft(conv);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].input_token_spans.size(), 1u);  // coalesced
  // Messages after the last trained one are left out; the stored weight 0.5 only makes
  // the message trained, its tokens weigh what token_loss_weights says.
  EXPECT_EQ(flat_ids((*got)[0].input_token_spans),
            (std::vector<std::uint32_t>{S, 's', E, U, 'u', E, M, 'a', E, U, 'v', E, M, 'b', E}));
  EXPECT_EQ((*got)[0].per_token_loss_weight_unshifted,
            cat({zeros(6), {1, 1, 1}, zeros(3), {1, 1, 1}}));

  // A renderer with its own token weights.
  const TestRenderer weighted({.token_weight = 0.25f});
  EXPECT_EQ(sft(weighted, {user("u"), model("a", 2.0)})[0].weights, cat({zeros(3), {0.25f, 0.25f, 0.25f}}));
}

TEST_F(DefaultSft, WeightMismatch) {
  // Ten tokens (header, eight letters, end) and eleven weights.
  const TestRenderer extra({.extra_weights = 1});
  const std::vector<Message> conv = {user("u"), model("abcdefgh")};
  EXPECT_EQ(extra.render_for_sft(conv).error(), RenderError::other("SFT action has 11 loss weights for 10 tokens"));
  const TestRenderer extra_per_group({.conversation_limit = 0, .extra_weights = 1});
  EXPECT_EQ(extra_per_group.render_for_sft(conv).error().to_text(), "SFT action has 11 loss weights for 10 tokens");
}

TEST_F(DefaultSft, ValidationAndRenderFailures) {
  chat::InvokeTool bad;  // no text and no name
  const std::vector<Message> invalid = {model("a"), msg(AuthorKind::Model, bad)};
  plain.render_calls = 0;
  EXPECT_EQ(plain.render_for_sft(invalid).error(), chat::validate_invoke_tools(invalid).error());
  EXPECT_EQ(plain.render_calls, 0);
  // A message after the last trained one that cannot be rendered fails the call.
  const std::vector<Message> late = {user("u"), model("a"), msg(AuthorKind::Tool, chat::ToolError{"e"})};
  EXPECT_EQ(plain.render_for_sft(late).error().kind(), RenderError::Kind::UnsupportedContentType);
}

TEST_F(DefaultSft, ExampleLimitOnTheSinglePath) {
  struct Case {
    const char* name;
    std::vector<Message> conv;
    std::uint32_t limit;
    std::vector<std::uint32_t> ids;
    std::vector<float> weights;
  } cases[] = {
      {"the last group is cut inside a text", {user("u"), model("abcd")}, 3, {U, 'u', E, M, 'a', 'b'},
       cat({zeros(3), {1, 1, 1}})},
      {"a limit inside an image drops it and what follows", {user("u"), image_msg(AuthorKind::Model, 20, 20)}, 3,
       {U, 'u', E, M}, cat({zeros(3), {1}})},
      {"an earlier trained group keeps its tokens, not its weights", {user("u"), model("abcd"), user("v"), model("x")}, 3,
       {U, 'u', E, M, 'a', 'b', 'c', 'd', E, U, 'v', E, M, 'x', E},
       cat({zeros(3), {1, 1, 1}, zeros(3), zeros(3), {1, 1, 1}})},
      {"a larger limit cuts nothing", {user("u"), model("ab")}, 100, {U, 'u', E, M, 'a', 'b', E},
       cat({zeros(3), {1, 1, 1, 1}})},
  };
  for (const auto& c : cases) {
    const TestRenderer r({.example_limit = c.limit});
    auto got = sft(r, c.conv);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].ids, c.ids) << c.name;
    EXPECT_EQ(got[0].weights, c.weights) << c.name;
  }
}

TEST_F(DefaultSft, ImageWithoutTokensIsKept) {
  // A 5 x 5 image takes no positions; the image span stays on both paths.
  const std::vector<Message> conv = {user("u"), image_msg(AuthorKind::Model, 5, 5)};
  for (const std::optional<std::uint32_t> limit : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0}}) {
    const TestRenderer r({.conversation_limit = limit});
    auto got = r.render_for_sft(conv);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u);
    const auto& spans = (*got)[0].input_token_spans;
    bool has_image = false;
    for (const auto& s : spans) has_image |= std::holds_alternative<chat::ImageAssetPointerTokenSpan>(s.span);
    EXPECT_TRUE(has_image) << (limit ? "per group" : "single");
  }
}

TEST_F(DefaultSft, ConversationLimitSelectsThePerGroupPath) {
  const std::vector<Message> two_turns = {user("u"), model("a"), user("v"), model("b")};
  struct Case {
    const char* name;
    std::uint32_t limit;
    std::optional<std::uint32_t> example_limit;
    std::vector<Message> conv;
    std::vector<Built> want;
  } cases[] = {
      // Limit 0: every context is cut to nothing; each action is its group alone.
      {"limit 0 keeps unrelated groups apart", 0, {}, two_turns,
       {{{M, 'a', E}, {1, 1, 1}}, {{M, 'b', E}, {1, 1, 1}}}},
      {"limit 0 with an example limit", 0, 2, two_turns, {{{M, 'a'}, {1, 1}}, {{M, 'b'}, {1, 1}}}},
      {"limit 0: identical groups fold", 0, {}, {user("u"), model("a"), user("v"), model("a")},
       {{{M, 'a', E}, {2, 2, 2}}}},
      {"the history keeps its beginning", 2, {}, {user("uvw"), model("a")},
       {{{U, 'u', M, 'a', E}, {0, 0, 1, 1, 1}}}},
      // The second action's context is cut inside the first action, so it no longer
      // extends the first action.
      {"cut histories stop the folding", 4, {}, two_turns,
       {{{U, 'u', E, M, 'a', E}, {0, 0, 0, 1, 1, 1}}, {{U, 'u', E, M, M, 'b', E}, {0, 0, 0, 0, 1, 1, 1}}}},
      // A limit equal to the last history (9 tokens) still takes this path but cuts
      // nothing: the actions fold into one example.
      {"uncut histories fold", 9, {}, two_turns,
       {{{U, 'u', E, M, 'a', E, U, 'v', E, M, 'b', E}, cat({zeros(3), {1, 1, 1}, zeros(3), {1, 1, 1}})}}},
  };
  for (const auto& c : cases) {
    const TestRenderer r({.conversation_limit = c.limit, .example_limit = c.example_limit});
    auto got = sft(r, c.conv);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].ids, c.want[i].ids) << c.name << " #" << i;
      EXPECT_EQ(got[i].weights, c.want[i].weights) << c.name << " #" << i;
    }
  }
}

TEST_F(DefaultSft, PathChoiceAndStrategyCalls) {
  const std::vector<Message> conv = {user("u"), model("a")};  // P = 3 tokens before the trained group
  const std::vector<float> want = {0, 0, 0, 1, 1, 1};

  // A limit above P: the single path.
  RecordingStrategy single;
  auto a = sft(TestRenderer({.conversation_limit = 4, .strategy = &single}), conv);
  EXPECT_EQ(single.calls, (std::vector<std::string>{"fits(3,4)", "fits(3,-)"}));
  // A limit equal to P: the per-group path, although nothing is cut.
  RecordingStrategy per_group;
  auto b = sft(TestRenderer({.conversation_limit = 3, .strategy = &per_group}), conv);
  EXPECT_EQ(per_group.calls, (std::vector<std::string>{"fits(3,3)", "fits(3,3)", "len(3,3)", "fits(3,-)"}));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].weights, want);
  EXPECT_EQ(b[0].ids, a[0].ids);
  EXPECT_EQ(b[0].weights, want);

  // A failing test at the choice is dropped and selects the per-group path.
  RecordingStrategy first_fails;
  first_fails.failing_fits = {0};
  auto c = sft(TestRenderer({.strategy = &first_fails}), conv);
  EXPECT_EQ(first_fails.calls, (std::vector<std::string>{"fits(3,-)", "fits(3,-)", "fits(3,-)"}));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].weights, want);

  // Failures inside either path are returned.
  RecordingStrategy all_fail;
  all_fail.failing_fits = {0, 1, 2, 3};
  EXPECT_EQ(TestRenderer({.strategy = &all_fail}).render_for_sft(conv).error(), RenderError::other("fits failed"));
  RecordingStrategy single_fails;
  single_fails.failing_fits = {1};
  EXPECT_EQ(TestRenderer({.strategy = &single_fails}).render_for_sft(conv).error(), RenderError::other("fits failed"));
  RecordingStrategy len_fails;
  len_fails.never_fits = true;
  len_fails.failing_len = true;
  EXPECT_EQ(TestRenderer({.strategy = &len_fails}).render_for_sft(conv).error(), RenderError::other("len failed"));
}

}  // namespace
}  // namespace druvo::render
