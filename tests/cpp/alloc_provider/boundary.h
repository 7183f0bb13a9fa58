// Loading the allocator probe (a stand-in for the extension module, linked the same
// way) and, optionally, the table provider into this process.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "probe.h"
#include "provider.h"

namespace druvo::alloc_test {

// Returns null when dlopen fails and only records a non-fatal test failure with dlerror's text, so
// the caller keeps running with a null handle.
inline void* open_library(const char* path, int mode) {
  void* handle = dlopen(path, mode);
  if (handle == nullptr) {
    ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
  }
  return handle;
}

// A null handle skips dlsym, and a missing name yields a null function pointer plus a recorded
// failure; calling such an entry later would crash, so tests depend on the failure being reported
// first.
template <typename Fn>
Fn symbol(void* handle, const char* name) {
  void* address = handle == nullptr ? nullptr : dlsym(handle, name);
  if (address == nullptr) {
    ADD_FAILURE() << "missing symbol " << name;
  }
  return reinterpret_cast<Fn>(address);
}

// Entry points of the probe library, filled by load; any that fail to resolve stay null.
struct Probe {
  void* handle = nullptr;
  druvo_probe_table_fn table = nullptr;
  druvo_probe_churn_fn churn = nullptr;
  druvo_probe_jemalloc_allocated_fn jemalloc_allocated = nullptr;
  druvo_probe_consume_foreign_fn consume_foreign = nullptr;
  druvo_probe_new_fn new_block = nullptr;
  druvo_probe_delete_fn delete_block = nullptr;
  druvo_probe_failed_new_fn failed_new = nullptr;

  static Probe load() {
    Probe p;
    // RTLD_LOCAL keeps the probe's symbols out of the global lookup scope, while a library opened
    // earlier with RTLD_GLOBAL can still supply symbols to it.
    p.handle = open_library(DRUVO_ALLOC_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
    p.table = symbol<druvo_probe_table_fn>(p.handle, "druvo_probe_table");
    p.churn = symbol<druvo_probe_churn_fn>(p.handle, "druvo_probe_churn");
    p.jemalloc_allocated = symbol<druvo_probe_jemalloc_allocated_fn>(p.handle, "druvo_probe_jemalloc_allocated");
    p.consume_foreign = symbol<druvo_probe_consume_foreign_fn>(p.handle, "druvo_probe_consume_foreign");
    p.new_block = symbol<druvo_probe_new_fn>(p.handle, "druvo_probe_new");
    p.delete_block = symbol<druvo_probe_delete_fn>(p.handle, "druvo_probe_delete");
    p.failed_new = symbol<druvo_probe_failed_new_fn>(p.handle, "druvo_probe_failed_new");
    return p;
  }
};

// What the probe exports besides its druvo_probe_* functions: nothing.
inline void expect_probe_hides_its_allocators(void* probe_handle) {
  for (const char* name : {"_Znwm", "_ZdlPv", "_ZdlPvm", "_ZnwmSt11align_val_t", "malloc_usable_size",
                           "_rjem_malloc", "_rjem_mallocx", "_rjem_sdallocx", "druvo_allocator_v1",
                           "_ZN5druvo4base12global_allocEmm"}) {
    void* address = dlsym(probe_handle, name);
    Dl_info info{};
    // dlsym on a handle also searches that library's dependencies, so a hit alone proves nothing;
    // only a definition whose containing file path names the probe counts as an export.
    if (address != nullptr && dladdr(address, &info) != 0 && info.dli_fname != nullptr) {
      EXPECT_EQ(std::string(info.dli_fname).find("druvo_test_alloc_probe"), std::string::npos)
          << name << " is exported by the probe";
    }
  }
}

// A block owned by this executable (its own malloc), handed to the probe and returned
// through the release function.
struct ForeignOwner {
  const char* released = nullptr;
  int releases = 0;
  // Receives the owner pointer given to consume_foreign, records the block and the call count, and
  // frees with std::free because this executable's malloc made the block.
  static void release(void* owner, const char* data) {
    auto* self = static_cast<ForeignOwner*>(owner);
    self->released = data;
    ++self->releases;
    std::free(const_cast<char*>(data));
  }
};

}  // namespace druvo::alloc_test
