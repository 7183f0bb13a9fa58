/*
 * Maps status codes to their text, debug and Python exception names through one table indexed by
 * code number, turns operating-system and I/O errors into statuses, and renders a Status with its
 * context entries. Error numbers go to an IoErrorKind first and from there to a canonical code, so
 * from_error_code, from_errno and from_io_error all end in the same two mappings. Context entries
 * record their location as a path relative to the source root, which is found from this file's own
 * compiled path.
 */
#include "base/status.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "base/debug_text.h"

namespace druvo::base {
namespace {

struct CodeNames {
  std::string_view text;
  std::string_view debug;
  std::string_view python;
};

// Indexed by the numeric value of CanonicalCode, so the rows must stay in enum order; row 2 is the
// real Unknown code, and row 0 only catches values outside the enum.
constexpr CodeNames kCodeNames[] = {
    {"UNKNOWN", "Unknown", "RuntimeError"},  // not a code; guards index 0
    {"CANCELLED", "Cancelled", "RuntimeError"},
    {"UNKNOWN", "Unknown", "RuntimeError"},
    {"INVALID_ARGUMENT", "InvalidArgument", "ValueError"},
    {"DEADLINE_EXCEEDED", "DeadlineExceeded", "TimeoutError"},
    {"NOT_FOUND", "NotFound", "FileNotFoundError"},
    {"ALREADY_EXISTS", "AlreadyExists", "FileExistsError"},
    {"PERMISSION_DENIED", "PermissionDenied", "PermissionError"},
    {"RESOURCE_EXHAUSTED", "ResourceExhausted", "RuntimeError"},
    {"FAILED_PRECONDITION", "FailedPrecondition", "RuntimeError"},
    {"ABORTED", "Aborted", "RuntimeError"},
    {"OUT_OF_RANGE", "OutOfRange", "ValueError"},
    {"UNIMPLEMENTED", "Unimplemented", "NotImplementedError"},
    {"INTERNAL", "Internal", "RuntimeError"},
    {"UNAVAILABLE", "Unavailable", "ConnectionError"},
    {"DATA_LOSS", "DataLoss", "RuntimeError"},
    {"UNAUTHENTICATED", "Unauthenticated", "PermissionError"},
};

const CodeNames& names(CanonicalCode code) {
  const auto v = static_cast<std::uint16_t>(code);
  // Any value outside 1 to 16, such as one cast from a stray integer, reads row 0 and so is named
  // UNKNOWN.
  return kCodeNames[(v >= 1 && v <= 16) ? v : 0];
}

}  // namespace

std::string_view canonical_text_name(CanonicalCode code) { return names(code).text; }
std::string_view canonical_debug_name(CanonicalCode code) { return names(code).debug; }
std::string_view python_exception_name(CanonicalCode code) { return names(code).python; }

std::string StatusCode::to_text() const {
  // A zero user code prints only the name, e.g. "NOT_FOUND"; any other user code follows it in
  // parentheses, e.g. "NOT_FOUND(7)".
  if (user_code == 0) return std::string(canonical_text_name(canonical));
  return fmt::format("{}({})", canonical_text_name(canonical), user_code);
}

std::string StatusCode::debug() const {
  return fmt::format("StatusCode {{ canonical: {}, user_code: {} }}", canonical_debug_name(canonical),
                     user_code);
}

std::string ContextEntry::debug() const {
  std::string out = "ContextEntry { message: ";
  append_debug_quoted(out, message);
  out += ", location: ";
  append_debug_quoted(out, location);
  out += " }";
  return out;
}

CanonicalCode Status::code_for_io_error(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return CanonicalCode::NotFound;
    case IoErrorKind::PermissionDenied: return CanonicalCode::PermissionDenied;
    case IoErrorKind::ConnectionRefused:
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::ConnectionAborted:
    case IoErrorKind::NotConnected: return CanonicalCode::Unavailable;
    case IoErrorKind::AlreadyExists: return CanonicalCode::AlreadyExists;
    case IoErrorKind::InvalidInput:
    case IoErrorKind::InvalidData: return CanonicalCode::InvalidArgument;
    case IoErrorKind::TimedOut: return CanonicalCode::DeadlineExceeded;
    case IoErrorKind::UnexpectedEof:
    case IoErrorKind::HostUnreachable:
    case IoErrorKind::Other: return CanonicalCode::Internal;
  }
  // Reached only by a value that is none of the enumerators, since each listed kind returns above.
  return CanonicalCode::Internal;
}

IoErrorKind Status::io_error_kind_for_errno(int error_number) {
  switch (error_number) {
    case ENOENT: return IoErrorKind::NotFound;
    case EPERM:
    case EACCES: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
    // Unlisted numbers become Other, which code_for_io_error turns into Internal.
    default: return IoErrorKind::Other;
  }
}

Status Status::from_io_error(IoErrorKind kind, std::string error_text) {
  return Status(code_for_io_error(kind), 0, std::move(error_text));
}

Status Status::from_errno(int error_number, std::string error_text) {
  return from_io_error(io_error_kind_for_errno(error_number), std::move(error_text));
}

Status Status::from_error_code(const std::error_code& ec) {
  // Values of these two categories are read as errno numbers; any other category keeps only its
  // message and maps to Internal.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return from_errno(ec.value(), ec.message());
  }
  return from_io_error(IoErrorKind::Other, ec.message());
}

std::string_view relative_source_path(std::string_view file) {
  // The root is where this very file was compiled from, less its own relative path.
  constexpr std::string_view kSelf = "src/base/status.cpp";
  const std::string_view here = std::source_location::current().file_name();
  // Example: compiled as /build/src/base/status.cpp, the root is /build/, so
  // /build/src/io/file.cpp becomes src/io/file.cpp. The size check keeps the root from being
  // empty.
  if (here.size() > kSelf.size() && here.ends_with(kSelf)) {
    const std::string_view root = here.substr(0, here.size() - kSelf.size());
    if (file.starts_with(root)) return file.substr(root.size());
  }
  // A path from another tree: from its last "src" or "tests" directory on.
  std::size_t start = std::string_view::npos;
  // The later of the two directories wins, and the +1 below drops its leading slash:
  // /x/src/lib/tests/a.cpp becomes tests/a.cpp. A path with neither comes back whole.
  for (std::string_view dir : {"/src/", "/tests/"}) {
    const std::size_t pos = file.rfind(dir);
    if (pos != std::string_view::npos && (start == std::string_view::npos || pos > start)) start = pos;
  }
  if (start != std::string_view::npos) file.remove_prefix(start + 1);
  return file;
}

std::string source_location_text(const std::source_location& where) {
  return fmt::format("{}:{}", relative_source_path(where.file_name()), where.line());
}

void Status::push_context(std::string message, const std::source_location& where) {
  // The first entry makes room for four; later growth doubles.
  if (contexts_.capacity() == 0) contexts_.reserve(4);
  // The location is formatted here, so each entry stores its own text rather than the
  // source_location.
  contexts_.push_back(ContextEntry{std::move(message), source_location_text(where)});
}

Status& Status::add_context(std::string message, std::source_location where) & {
  push_context(std::move(message), where);
  return *this;
}

// The rvalue form lets a temporary status gain context and still be returned by move.
Status&& Status::add_context(std::string message, std::source_location where) && {
  push_context(std::move(message), where);
  return std::move(*this);
}

std::string Status::to_text() const {
  std::string out = code_.to_text();
  out += ": ";
  out += message_;
  // Entries print in the order they were added, each on its own indented line, e.g. "NOT_FOUND: no
  // file\n  at src/io/file.cpp:12: opening".
  for (const auto& entry : contexts_) {
    out += "\n  at ";
    out += entry.location;
    out += ": ";
    out += entry.message;
  }
  return out;
}

std::string Status::debug() const {
  std::string out = "Status { code: ";
  out += code_.debug();
  out += ", message: ";
  append_debug_quoted(out, message_);
  // The contexts field is left out entirely when there are none.
  if (!contexts_.empty()) {
    out += ", contexts: [";
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
      if (i != 0) out += ", ";
      out += contexts_[i].debug();
    }
    out += "]";
  }
  out += " }";
  return out;
}

}  // namespace druvo::base
