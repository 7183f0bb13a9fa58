#pragma once
// Status: the general error value outside the render and parse paths. A code, a
// message, and the context entries added on the way out (innermost first).
#include <cstdint>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace druvo::base {

// The error codes of the canonical status code set, with their standard numbers.
enum class CanonicalCode : std::uint16_t {
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// "INVALID_ARGUMENT", ... and "InvalidArgument", ...
std::string_view canonical_text_name(CanonicalCode code);
std::string_view canonical_debug_name(CanonicalCode code);

// The Python exception class a status of this code raises, by its builtin name
// ("ValueError", "TimeoutError", ...). The Python layer looks the class up by name.
std::string_view python_exception_name(CanonicalCode code);

struct StatusCode {
  CanonicalCode canonical = CanonicalCode::Unknown;
  std::uint16_t user_code = 0;

  std::string to_text() const;
  std::string debug() const;
  bool operator==(const StatusCode&) const = default;
};

struct ContextEntry {
  std::string message;
  std::string location;  // "{file}:{line}" of the statement that added the entry

  std::string debug() const;
  bool operator==(const ContextEntry&) const = default;
};

// Categories of input/output failures, as reported by the platform.
enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  TimedOut,
  UnexpectedEof,
  HostUnreachable,
  Other,
};

class Status {
 public:
  Status(CanonicalCode canonical, std::string message) : Status(canonical, 0, std::move(message)) {}
  Status(CanonicalCode canonical, std::uint16_t user_code, std::string message)
      : code_{canonical, user_code}, message_(std::move(message)) {}

  // A lower layer's error becomes a status whose message is the error's text form.
  static Status from_error(std::string error_text, CanonicalCode canonical,
                           std::uint16_t user_code = 0) {
    return Status(canonical, user_code, std::move(error_text));
  }
  // An I/O failure by category, or by operating-system error number.
  static Status from_io_error(IoErrorKind kind, std::string error_text);
  static Status from_errno(int error_number, std::string error_text);
  static Status from_error_code(const std::error_code& ec);
  static CanonicalCode code_for_io_error(IoErrorKind kind);
  static IoErrorKind io_error_kind_for_errno(int error_number);

  const StatusCode& code() const { return code_; }
  CanonicalCode canonical() const { return code_.canonical; }
  const std::string& message() const { return message_; }
  const std::vector<ContextEntry>& contexts() const { return contexts_; }

  // Appends one context entry; the location is the caller's source position.
  Status& add_context(std::string message,
                      std::source_location where = std::source_location::current()) &;
  Status&& add_context(std::string message,
                       std::source_location where = std::source_location::current()) &&;

  std::string to_text() const;
  std::string debug() const;

  bool operator==(const Status&) const = default;

 private:
  void push_context(std::string message, const std::source_location& where);

  StatusCode code_;
  std::string message_;
  std::vector<ContextEntry> contexts_;
};

template <class T>
using StatusOr = std::expected<T, Status>;

// Passes a success through unchanged; a failure gets one context entry whose location
// is the caller's source position.
template <class T>
std::expected<T, Status> with_context(std::expected<T, Status> result, std::string_view message,
                                      std::source_location where = std::source_location::current()) {
  if (!result.has_value()) {
    result.error().add_context(std::string(message), where);
  }
  return result;
}

// Location text "{file}:{line}", the file relative to the source tree's root.
std::string source_location_text(const std::source_location& where);
// A compiler-given source path relative to the source tree's root.
std::string_view relative_source_path(std::string_view file);

}  // namespace druvo::base
