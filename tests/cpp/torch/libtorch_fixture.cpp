/*
 * A global gtest environment first records what bind_libtorch returns while libtorch_cpu.so is not
 * yet loaded, then dlopens that library with RTLD_GLOBAL and binds again. Setup fails if the path
 * is empty, if dlopen fails or if the second bind errors. The two accessors expose the saved first
 * result and the handle.
 */
#include "libtorch_fixture.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "support/libtorch_loader.h"

namespace druvo::torch::testing {
namespace {

std::optional<TchResult<const StableAbiTable*>> g_before_load;
void* g_handle = nullptr;

class LibtorchEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_before_load = bind_libtorch();
    std::string path = druvo::testing::libtorch_cpu_path();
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

// Dereferences the optional, which holds a value only once the environment's SetUp has run.
const TchResult<const StableAbiTable*>& bind_before_load() { return *g_before_load; }
void* libtorch_handle() { return g_handle; }

}  // namespace druvo::torch::testing
