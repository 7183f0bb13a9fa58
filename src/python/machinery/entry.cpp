#include "python/machinery/entry.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "base/alloc.h"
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

// Sets the Python exception of an escaped C++ exception: MemoryError for a request the
// allocator could not serve (std::bad_alloc; AllocationFailure keeps its text) or one
// beyond what a container can hold (std::length_error); the fatal-error exception for
// a stop and for anything else.
void restore_stop(std::exception_ptr stop) {
  try {
    std::rethrow_exception(stop);
  } catch (const base::AllocationFailure& failure) {
    PyErr_SetString(PyExc_MemoryError, failure.what());
    return;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return;
  } catch (const std::length_error&) {
    PyErr_NoMemory();
    return;
  } catch (...) {
  }
  PyError::fatal(stop_message(stop)).restore();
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
    restore_stop(stop);
  } catch (...) {
    abort_while_reporting();
  }
}

void report_stop_unraisable(std::exception_ptr stop) noexcept {
  try {
    restore_stop(stop);
    PyErr_WriteUnraisable(nullptr);
  } catch (...) {
    abort_while_reporting();
  }
}

}  // namespace druvo::python::detail
