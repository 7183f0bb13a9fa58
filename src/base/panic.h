#pragma once
// A violated invariant stops the operation with a fixed message. The message travels
// as one exception type that only the Python entry wrappers catch.
#include <exception>
#include <string>
#include <string_view>

namespace druvo {

class PanicError final : public std::exception {
 public:
  explicit PanicError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

[[noreturn]] void panic(std::string_view message);

}  // namespace druvo
