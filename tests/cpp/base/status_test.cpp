/*
 * Checks how Status renders and is built. The text form is the upper-case code name, an optional
 * user code in parentheses, ": " and the message, followed by one "at location: message" line per
 * added context. The debug form prints a nested struct dump. The tests also cover the name tables
 * for every canonical code, source locations made relative to the source root, with_context on
 * StatusOr, and the mappings from errno, I/O kinds and std::error_code. Finally they check how
 * debug_quoted escapes text and that panic throws PanicError.
 */
#include "base/status.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/debug_text.h"
#include "base/panic.h"

namespace druvo::base {
namespace {

using C = CanonicalCode;

// A Status made from only a code and a message has user code 0 and no contexts. The text form then
// omits the parentheses, and the debug form has no contexts field.
TEST(Status, FreshStatusTextAndDebug) {
  Status s(C::InvalidArgument, "Invalid token for decoding: 7");
  EXPECT_EQ(s.to_text(), "INVALID_ARGUMENT: Invalid token for decoding: 7");
  EXPECT_EQ(s.debug(),
            "Status { code: StatusCode { canonical: InvalidArgument, user_code: 0 }, "
            "message: \"Invalid token for decoding: 7\" }");
  EXPECT_TRUE(s.contexts().empty());
  EXPECT_EQ(s.code().user_code, 0);
}

// Rows must stay in enum order, because the loop below checks that the underlying values count up
// from 1 in exactly this sequence.
TEST(Status, EveryCodeHasItsNames) {
  struct Row {
    C code;
    const char* text;
    const char* debug;
    const char* python;
  };
  const Row rows[] = {
      {C::Cancelled, "CANCELLED", "Cancelled", "RuntimeError"},
      {C::Unknown, "UNKNOWN", "Unknown", "RuntimeError"},
      {C::InvalidArgument, "INVALID_ARGUMENT", "InvalidArgument", "ValueError"},
      {C::DeadlineExceeded, "DEADLINE_EXCEEDED", "DeadlineExceeded", "TimeoutError"},
      {C::NotFound, "NOT_FOUND", "NotFound", "FileNotFoundError"},
      {C::AlreadyExists, "ALREADY_EXISTS", "AlreadyExists", "FileExistsError"},
      {C::PermissionDenied, "PERMISSION_DENIED", "PermissionDenied", "PermissionError"},
      {C::ResourceExhausted, "RESOURCE_EXHAUSTED", "ResourceExhausted", "RuntimeError"},
      {C::FailedPrecondition, "FAILED_PRECONDITION", "FailedPrecondition", "RuntimeError"},
      {C::Aborted, "ABORTED", "Aborted", "RuntimeError"},
      {C::OutOfRange, "OUT_OF_RANGE", "OutOfRange", "ValueError"},
      {C::Unimplemented, "UNIMPLEMENTED", "Unimplemented", "NotImplementedError"},
      {C::Internal, "INTERNAL", "Internal", "RuntimeError"},
      {C::Unavailable, "UNAVAILABLE", "Unavailable", "ConnectionError"},
      {C::DataLoss, "DATA_LOSS", "DataLoss", "RuntimeError"},
      {C::Unauthenticated, "UNAUTHENTICATED", "Unauthenticated", "PermissionError"},
  };
  // Cancelled must be 1 and each later row one more, so Unauthenticated must be 16. Inserting an
  // enumerator in the middle fails here.
  int expected_number = 1;
  for (const auto& row : rows) {
    EXPECT_EQ(static_cast<int>(row.code), expected_number++);
    EXPECT_EQ(canonical_text_name(row.code), row.text);
    EXPECT_EQ(canonical_debug_name(row.code), row.debug);
    EXPECT_EQ(python_exception_name(row.code), row.python);
  }
}

// A nonzero user code goes between the name and the colon. For example, NotFound with 5 and "x"
// gives "NOT_FOUND(5): x", and the debug form shows it as user_code.
TEST(Status, UserCodeShowsInParentheses) {
  EXPECT_EQ(Status(C::NotFound, 5, "x").to_text(), "NOT_FOUND(5): x");
  EXPECT_EQ(Status(C::InvalidArgument, 7, "bad").to_text(), "INVALID_ARGUMENT(7): bad");
  EXPECT_EQ(Status(C::InvalidArgument, 7, "bad").debug(),
            "Status { code: StatusCode { canonical: InvalidArgument, user_code: 7 }, message: \"bad\" }");
}

// The ": " separator is written even when the message is empty, so the text ends in a space.
TEST(Status, EmptyMessageEndsWithColonBlank) {
  EXPECT_EQ(Status(C::Internal, "").to_text(), "INTERNAL: ");
}

// add_context records the caller's file and line. Each "__LINE__ + 1" captures the line of the
// add_context call that follows it, so each pair must stay adjacent. Contexts print in the order
// they were added.
TEST(Status, ContextsAppendOldestFirstWithLocation) {
  Status s(C::DataLoss, "bad line");
  const int line1 = __LINE__ + 1;
  s.add_context("parsing rank text");
  const int line2 = __LINE__ + 1;
  s.add_context("building tokenizer");
  ASSERT_EQ(s.contexts().size(), 2u);
  // Locations are relative to the source root, so this literal must match this file's path within
  // the tree.
  const std::string loc1 = "tests/cpp/base/status_test.cpp:" + std::to_string(line1);
  const std::string loc2 = "tests/cpp/base/status_test.cpp:" + std::to_string(line2);
  EXPECT_EQ(s.contexts()[0].location, loc1);
  EXPECT_EQ(s.to_text(), "DATA_LOSS: bad line\n  at " + loc1 + ": parsing rank text\n  at " + loc2 +
                             ": building tokenizer");
  EXPECT_EQ(s.debug(),
            "Status { code: StatusCode { canonical: DataLoss, user_code: 0 }, message: \"bad line\", "
            "contexts: [ContextEntry { message: \"parsing rank text\", location: \"" +
                loc1 + "\" }, ContextEntry { message: \"building tokenizer\", location: \"" + loc2 +
                "\" }] }");
}

// A "src" or "tests" directory higher up the absolute path must not be taken as the root. A path
// under DRUVO_SOURCE_DIR loses that prefix, and a bare file name comes back unchanged.
TEST(Status, LocationsAreRelativeToTheSourceRoot) {
  // A checkout that itself lies below a directory named "src" or "tests".
  EXPECT_EQ(relative_source_path("/home/me/src/druvo/tests/cpp/base/status_test.cpp"),
            "tests/cpp/base/status_test.cpp");
  EXPECT_EQ(relative_source_path("/home/me/tests/druvo/src/chat/message.cpp"), "src/chat/message.cpp");
  const std::string in_this_tree = std::string(DRUVO_SOURCE_DIR) + "/tests/cpp/base/x.cpp";
  EXPECT_EQ(relative_source_path(in_this_tree), "tests/cpp/base/x.cpp");
  EXPECT_EQ(relative_source_path("x.cpp"), "x.cpp");
}

// with_context accepts both an lvalue and a moved StatusOr. It leaves a value untouched, and on an
// error it appends exactly one context while keeping the code and message.
TEST(Status, WithContextPassesSuccessAndExtendsFailure) {
  StatusOr<int> ok = 3;
  auto ok2 = with_context(ok, "step");
  ASSERT_TRUE(ok2.has_value());
  EXPECT_EQ(*ok2, 3);

  // std::unexpected builds the error alternative of the expected-based StatusOr.
  StatusOr<int> bad = std::unexpected(Status(C::InvalidArgument, "no"));
  auto bad2 = with_context(std::move(bad), "reading");
  ASSERT_FALSE(bad2.has_value());
  ASSERT_EQ(bad2.error().contexts().size(), 1u);
  EXPECT_EQ(bad2.error().contexts()[0].message, "reading");
  EXPECT_EQ(bad2.error().code().canonical, C::InvalidArgument);
  EXPECT_EQ(bad2.error().message(), "no");
}

// Unlisted errno values, such as 12345, fall back to Internal. The message is stored exactly as
// given and no context is added.
TEST(Status, ErrnoMapping) {
  struct Row {
    int err;
    C code;
  };
  const Row rows[] = {
      {ENOENT, C::NotFound},          {EPERM, C::PermissionDenied},
      {EACCES, C::PermissionDenied},  {EEXIST, C::AlreadyExists},
      {EINVAL, C::InvalidArgument},   {ECONNABORTED, C::Unavailable},
      {ECONNRESET, C::Unavailable},   {ENOTCONN, C::Unavailable},
      {ECONNREFUSED, C::Unavailable}, {ETIMEDOUT, C::DeadlineExceeded},
      {EHOSTUNREACH, C::Internal},    {EPIPE, C::Internal},
      {EISDIR, C::Internal},          {ENOSPC, C::Internal},
      {12345, C::Internal},
  };
  for (const auto& row : rows) {
    Status s = Status::from_errno(row.err, "io failed");
    // Streaming row.err prints the errno number when the expectation fails.
    EXPECT_EQ(s.code().canonical, row.code) << row.err;
    EXPECT_EQ(s.message(), "io failed");
    EXPECT_TRUE(s.contexts().empty());
  }
}

TEST(Status, IoKindMapping) {
  EXPECT_EQ(Status::from_io_error(IoErrorKind::UnexpectedEof, "eof").canonical(), C::Internal);
  EXPECT_EQ(Status::from_io_error(IoErrorKind::HostUnreachable, "h").canonical(), C::Internal);
  EXPECT_EQ(Status::from_io_error(IoErrorKind::InvalidData, "d").canonical(), C::InvalidArgument);
  EXPECT_EQ(Status::from_io_error(IoErrorKind::InvalidInput, "d").canonical(), C::InvalidArgument);
  EXPECT_EQ(Status::from_io_error(IoErrorKind::TimedOut, "t").canonical(), C::DeadlineExceeded);
  // from_error_code maps the generic category's no_such_file_or_directory the same way as ENOENT.
  EXPECT_EQ(Status::from_error_code(std::make_error_code(std::errc::no_such_file_or_directory)).canonical(),
            C::NotFound);
}

// from_error takes the message first and the code second. The result has no user code, so the text
// has no parentheses.
TEST(Status, FromErrorKeepsTextOnly) {
  Status s = Status::from_error("invalid base64", C::DataLoss);
  EXPECT_EQ(s.to_text(), "DATA_LOSS: invalid base64");
}

TEST(DebugQuoted, EscapesTheFixedSet) {
  EXPECT_EQ(debug_quoted("a\tb\"c\\d\ne\rf"), R"("a\tb\"c\\d\ne\rf")");
  // The explicit length of 3 keeps the embedded NUL; a plain literal would end before it.
  EXPECT_EQ(debug_quoted(std::string_view("x\0y", 3)), R"("x\0y")");
  EXPECT_EQ(debug_quoted("\x01\x7f"), R"("\u{1}\u{7f}")");
  EXPECT_EQ(debug_quoted("it's \xc3\xa9"), "\"it's \xc3\xa9\"");
  // An invalid byte appears as an escaped U+FFFD, while a real U+FFFD stays raw, so the two remain
  // distinguishable in output.
  EXPECT_EQ(debug_quoted("\xff"), R"("\u{fffd}")");
  EXPECT_EQ(debug_quoted("\xef\xbf\xbd"), "\"\xef\xbf\xbd\"");  // a real U+FFFD is printable
  // Format characters, separators other than the space, private use, and extenders.
  EXPECT_EQ(debug_quoted("a\u200b\u00a0\u2028\ue000 \u4e2d\u0301"),
            "\"a\\u{200b}\\u{a0}\\u{2028}\\u{e000} \u4e2d\\u{301}\"");
}

TEST(Panic, ThrowsWithMessage) {
  // FAIL() is reached only if panic returns instead of throwing.
  try {
    druvo::panic("mutex poisoned");
    FAIL();
  } catch (const druvo::PanicError& e) {
    EXPECT_STREQ(e.what(), "mutex poisoned");
  }
}

}  // namespace
}  // namespace druvo::base
