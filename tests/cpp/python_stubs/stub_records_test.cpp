// The type-stub records linked into a plain executable: the lists filled before main,
// the annotation building blocks, and default texts rendered in a process where no
// interpreter runs until the first of them starts one.
#include <Python.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "python/stubs/stub_records.h"
#include "python/stubs/stub_types.h"

namespace druvo::python::stubs {
namespace {


// Runs first (tests run in file order): nothing before it touches the interpreter.
TEST(StubDefaults, FirstRenderingStartsAnInterpreterAndReleasesItsLock) {
  // No interpreter may exist yet, so the checks below see render_default start one.
  ASSERT_FALSE(Py_IsInitialized());
  EXPECT_EQ(render_default(&build_true), "True");
  EXPECT_TRUE(Py_IsInitialized());
  EXPECT_FALSE(PyGILState_Check());  // the starting thread gave the lock up again

  // Other threads render too, each taking the lock for itself.
  std::vector<std::string> texts(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Each thread writes only its own slot, and the join below ends every write before texts is
    // read.
    threads.emplace_back([&texts, i] { texts[i] = render_default(&build_str<"official">); });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(texts, std::vector<std::string>(4, "'official'"));

  EXPECT_EQ(render_default(&build_false), "False");
  EXPECT_EQ(render_default(&build_empty_str), "''");
  EXPECT_EQ(render_default(&build_empty_list), "[]");
  // The not-given marker renders as Python's Ellipsis object.
  EXPECT_EQ(render_default(&build_not_given), "Ellipsis");
  // A builder that fails gives "..." and leaves no error behind.
  EXPECT_EQ(render_default([]() -> PyObject* {
              PyErr_SetString(PyExc_RuntimeError, "cannot build");
              return nullptr;
            }),
            "...");
  // The test thread holds no lock after render_default, and PyErr_Occurred needs the lock held, so
  // it is taken just for this check.
  const PyGILState_STATE state = PyGILState_Ensure();
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  PyGILState_Release(state);
}

// Walks every parameter of every recorded methods block. Each default text must render, and a
// parameter without one must have no default type module either.
TEST(StubDefaults, EveryRecordedDefaultRenders) {
  std::set<std::string> texts;
  for (const MethodsStubRecord* block : methods_stub_records()) {
    for (const MethodStub& method : block->methods) {
      for (const ParameterStub& parameter : method.parameters) {
        if (parameter.default_text != nullptr) {
          texts.insert(parameter.default_text());
        } else {
          EXPECT_EQ(parameter.default_type_module, nullptr);
        }
      }
    }
  }
  // The set drops repeats, so these are the distinct default texts over all recorded parameters.
  EXPECT_EQ(texts, (std::set<std::string>{"\"low\"", "\"max\"", "\"thinking\"", "\"xhigh\"", "''", "'official'",
                                          "Ellipsis", "False", "None", "True", "[]"}));
}

TEST(StubRegistry, ListsAreFilledBeforeMain) {
  // These counts are taken before the pushes in PushKeepsEveryNodeNewestFirst, which add two enum
  // records.
  EXPECT_EQ(class_stub_records().size(), 64u);
  EXPECT_EQ(methods_stub_records().size(), 80u);
  EXPECT_EQ(enum_stub_records().size(), 4u);
  // Two calls give equal lists, so reading leaves the lists as they were.
  EXPECT_EQ(class_stub_records(), class_stub_records());
  std::set<TypeIdentity> identities;
  for (const ClassStubRecord* record : class_stub_records()) identities.insert(record->identity());
  for (const EnumStubRecord* record : enum_stub_records()) identities.insert(record->identity());
  // 68 is 64 + 4, so no two class or enum records share an identity.
  EXPECT_EQ(identities.size(), 68u);
  // Each methods block belongs to a recorded class or enum.
  for (const MethodsStubRecord* block : methods_stub_records()) EXPECT_TRUE(identities.contains(block->identity()));
}

TEST(StubRegistry, PushKeepsEveryNodeNewestFirst) {
  // Pushes of records built here land at the head of the enum list, newest first.
  static constexpr EnumStubRecord first{.name = "First"};
  // Records and registrations are static because the list keeps their addresses after the test
  // returns.
  static constexpr EnumStubRecord second{.name = "Second"};
  const std::size_t before = enum_stub_records().size();
  // A function-local static is built when control first reaches it, so each push happens here,
  // after before was read.
  static StubRegistration first_registration{first};
  static StubRegistration second_registration{second};
  const std::vector<const EnumStubRecord*> after = enum_stub_records();
  ASSERT_EQ(after.size(), before + 2);
  EXPECT_EQ(after[0], &second);
  EXPECT_EQ(after[1], &first);
}

// Pairs a labelled producer with the StubType it must build. Expected values list the annotation
// text, the source module, the imports in sorted order and the referenced name and module pairs.
struct TypeCase {
  const char* label;
  StubType (*build)();
  StubType expected;
};

// Its text qualifies Message with the last part of kChatModule, giving "chat.Message" in the cases
// below.
StubType chat_message() { return class_type("Message", kChatModule); }

// A class keeps only its last module part in the text (v0.Parser). A reference name is cut after
// the last dot and before any bracket (ndarray). A text with no dot gives no reference under
// optional but is referenced whole under list. Wrappers reference only inner types. A union keeps
// repeats in its text but lists each import and reference once.
const TypeCase kTypeCases[] = {
    {"builtin", [] { return builtin_type("bytes"); }, {"builtins.bytes", std::nullopt, {"builtins"}, {}}},
    {"class elsewhere",
     [] { return class_type("Parser", "druvo_renderers.v0"); },
     {"v0.Parser", "druvo_renderers.v0", {"druvo_renderers.v0"}, {{"Parser", "druvo_renderers.v0"}}}},
    {"optional over a module text",
     [] { return optional_type(torch_tensor_stub_type()); },
     {"typing.Optional[torch.Tensor]", std::nullopt, {"torch", "typing"}, {{"Tensor", "torch"}}}},
    {"optional over a text without a dot",
     [] { return optional_type(content_union_type_info()); },
     {"typing.Optional[Text | AudioPointer | ImagePointer | ModelEndSampling | Thinking | ToolError | InvokeTool | "
      "ToolDeclareJson | ThinkingEffort]",
      std::nullopt,
      {"chat", "typing"},
      {}}},
    {"sequence over a typing text",
     [] { return sequence_type(module_text("typing.Hashable", "typing")); },
     {"typing.Sequence[typing.Hashable]", std::nullopt, {"typing"}, {}}},
    {"optional over a collections text",
     [] { return optional_type(module_text("collections.abc.Sized", "collections.abc")); },
     {"typing.Optional[collections.abc.Sized]", std::nullopt, {"collections.abc", "typing"}, {}}},
    {"list cuts before the bracket",
     [] { return list_type(module_text("numpy.ndarray[int]", "numpy")); },
     {"builtins.list[numpy.ndarray[int]]", std::nullopt, {"builtins", "numpy"}, {{"ndarray", "numpy"}}}},
    {"list over a text without a dot",
     [] { return list_type(streaming_content_part_stub_type()); },
     {"builtins.list[Text | Thinking]", std::nullopt, {"builtins", "chat"}, {{"Text | Thinking", "chat"}}}},
    {"list over an optional keeps only the inner references",
     [] { return list_type(optional_type(chat_message())); },
     {"builtins.list[typing.Optional[chat.Message]]",
      std::nullopt,
      {"builtins", std::string(kChatModule), "typing"},
      {{"Message", std::string(kChatModule)}}}},
    {"tuple references each element",
     [] { return tuple_type({chat_message(), torch_tensor_stub_type(), builtin_type("int")}); },
     {"tuple[chat.Message, torch.Tensor, builtins.int]",
      std::nullopt,
      {"builtins", std::string(kChatModule), "torch"},
      {{"Message", std::string(kChatModule)}, {"Tensor", "torch"}}}},
    {"union merges and keeps order",
     [] { return union_type(chat_message(), union_type(builtin_type("str"), chat_message())); },
     {"chat.Message | builtins.str | chat.Message",
      std::nullopt,
      {"builtins", std::string(kChatModule)},
      {{"Message", std::string(kChatModule)}}}},
    {"written-out text",
     [] { return written_type("typing_extensions.Self", {"typing_extensions"}); },
     {"typing_extensions.Self", std::nullopt, {"typing_extensions"}, {}}},
    {"none", [] { return none_type(); }, {"None", std::nullopt, {}, {}}},
    {"bare tuple", [] { return bare_type("tuple"); }, {"tuple", std::nullopt, {}, {}}},
};

class StubTypeRules : public ::testing::TestWithParam<TypeCase> {};

TEST_P(StubTypeRules, BuildsTextImportsSourceAndReferences) {
  const TypeCase& c = GetParam();
  EXPECT_EQ(c.build(), c.expected) << c.label;
  EXPECT_EQ(c.build(), c.build()) << "a producer builds the same value every time";
}

// Runs the parameterized test once per row of kTypeCases.
INSTANTIATE_TEST_SUITE_P(Rules, StubTypeRules, ::testing::ValuesIn(kTypeCases));

}  // namespace
}  // namespace druvo::python::stubs
