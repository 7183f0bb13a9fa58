#include "libtorch_fixture.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace druvo::torch::testing {
namespace {

std::optional<TchResult<const StableAbiTable*>> g_before_load;
void* g_handle = nullptr;

// The path of the installed torch package's libtorch_cpu.so: $DRUVO_LIBTORCH_CPU, or
// asked from the Python interpreter without importing torch.
std::string libtorch_path() {
  if (const char* path = std::getenv("DRUVO_LIBTORCH_CPU"); path != nullptr && *path != '\0') {
    return path;
  }
  const char* python = std::getenv("PYTHON");
  std::string command = std::string(python != nullptr && *python != '\0' ? python : "python3") +
                        " -c \"import importlib.util, os; "
                        "print(os.path.join(os.path.dirname(importlib.util.find_spec('torch').origin), "
                        "'lib', 'libtorch_cpu.so'))\"";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) {
    return {};
  }
  std::string out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
    out += buffer;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
    out.pop_back();
  }
  return out;
}

class LibtorchEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_before_load = bind_libtorch();
    std::string path = libtorch_path();
    ASSERT_FALSE(path.empty()) << "could not locate libtorch_cpu.so of the installed torch package";
    g_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(g_handle, nullptr) << dlerror();
    auto bound = bind_libtorch();
    ASSERT_TRUE(bound.has_value()) << bound.error().to_text();
  }
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new LibtorchEnvironment);

}  // namespace

const TchResult<const StableAbiTable*>& bind_before_load() { return *g_before_load; }
void* libtorch_handle() { return g_handle; }

}  // namespace druvo::torch::testing
