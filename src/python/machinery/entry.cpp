#include "python/machinery/entry.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/panic.h"

namespace druvo::python::detail {
namespace {

[[noreturn]] void abort_while_reporting() noexcept {
  std::fputs(
      "druvo_renderers: a failure escaped while a native error was being reported; aborting\n",
      stderr);
  std::fflush(stderr);
  std::abort();
}

std::string stop_message(std::exception_ptr stop) {
  try {
    std::rethrow_exception(stop);
  } catch (const PanicError& panic_error) {
    return panic_error.message();
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
    return kNonTextStopMessage;
  }
}

}  // namespace

void report_error(PyError&& error) noexcept {
  try {
    std::move(error).restore();
  } catch (...) {
    abort_while_reporting();
  }
}

void report_stop(std::exception_ptr stop) noexcept {
  try {
    PyError::fatal(stop_message(stop)).restore();
  } catch (...) {
    abort_while_reporting();
  }
}

void report_stop_unraisable(std::exception_ptr stop) noexcept {
  try {
    PyError::fatal(stop_message(stop)).restore();
    PyErr_WriteUnraisable(nullptr);
  } catch (...) {
    abort_while_reporting();
  }
}

}  // namespace druvo::python::detail
