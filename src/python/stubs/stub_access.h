#pragma once
// How the stub generator reaches the type-stub records of the loaded module.
//
// The module exports no symbol besides its init function, so the records are offered
// through a capsule, the module attribute `_stub_registry` (private, not in __all__),
// named "druvo_renderers._druvo_renderers._stub_registry" and pointing at a
// StubRegistryAccess table. Nothing in the module itself calls these functions.
#include <Python.h>

#include <cstdint>

namespace druvo::python::stubs {

inline constexpr const char* kStubRegistryCapsuleName = "druvo_renderers._druvo_renderers._stub_registry";
inline constexpr const char* kStubRegistryAttribute = "_stub_registry";

struct StubRegistryAccess {
  std::uint32_t version;
  // Walks the three lists, calls every producer and returns a new dict
  // {"classes": [...], "methods": [...], "enums": [...]}, each list newest
  // registration first; null with an exception set on failure. Takes the interpreter
  // lock itself, so it may be called with or without it; the producers run before the
  // lock is taken.
  PyObject* (*read_records)();
  // The default-text rendering of the records applied to `object`; the caller holds
  // the interpreter lock. Returns a new str, or null with an exception set.
  PyObject* (*render_default)(PyObject* object);
};

// Adds the capsule to the module; -1 with an exception set on failure.
int add_stub_registry(PyObject* module);

}  // namespace druvo::python::stubs
