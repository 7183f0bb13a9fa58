/*
 * Finds libtorch_cpu.so, either from $DRUVO_LIBTORCH_CPU or by asking a Python interpreter where
 * the torch package lives. It then loads the library with dlopen and binds it through
 * torch::bind_libtorch, once per process.
 */
#include "support/libtorch_loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "torch/binding.h"

namespace druvo::testing {

std::string libtorch_cpu_path() {
  if (const char* path = std::getenv("DRUVO_LIBTORCH_CPU"); path != nullptr && *path != '\0') {
    return path;
  }
  const char* python = std::getenv("PYTHON");
  std::string command = std::string(python != nullptr && *python != '\0' ? python : "python3") +
                        " -c \"import importlib.util, os; "
                        "print(os.path.join(os.path.dirname(importlib.util.find_spec('torch').origin), "
                        "'lib', 'libtorch_cpu.so'))\"";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  // A pipe that cannot be opened gives an empty path, which ensure_libtorch reports as not found.
  if (!pipe) return {};
  std::string out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

const std::string& ensure_libtorch() {
  static std::once_flag once;
  static std::string failure;
  // The first call fixes the outcome, success or failure text. Later calls never retry and return
  // the same string.
  std::call_once(once, [] {
    const std::string path = libtorch_cpu_path();
    if (path.empty()) {
      failure = "could not locate libtorch_cpu.so of the installed torch package";
      return;
    }
    // RTLD_GLOBAL makes the library's symbols available when resolving libraries loaded
    // afterwards.
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      failure = dlerror();
      return;
    }
    auto bound = torch::bind_libtorch();
    if (!bound) failure = bound.error().to_text();
  });
  return failure;
}

}  // namespace druvo::testing
