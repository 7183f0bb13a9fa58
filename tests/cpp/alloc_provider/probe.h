// The C interface of the allocator probe (probe.cpp): a shared object linked exactly
// like the extension module, so that tests can load it into a process and watch where
// its memory comes from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/allocator_table.h"

extern "C" {
// The table the probe's hook decided on; null when its jemalloc serves it.
using druvo_probe_table_fn = const druvo_allocator_table* (*)();
// Builds and drops standard containers, streams, shared pointers and formatted text
// (much of it grown by the C++ runtime's compiled code); returns a checksum.
using druvo_probe_churn_fn = std::size_t (*)(std::size_t rounds);
// Bytes the probe's jemalloc has handed to the calling thread so far.
using druvo_probe_jemalloc_allocated_fn = std::uint64_t (*)();
// Copies a block owned by someone else into the probe's own storage, then hands the
// block back through its owner's release function; returns the copied length.
using druvo_probe_release_fn = void (*)(void* owner, const char* data);
using druvo_probe_consume_foreign_fn = std::size_t (*)(const char* data, std::size_t size,
                                                       druvo_probe_release_fn release, void* owner);
// The probe's operator new and delete.
using druvo_probe_new_fn = void* (*)(std::size_t size);
using druvo_probe_delete_fn = void (*)(void* ptr);
// Asks the probe's operator new for `size` bytes inside a handler for std::bad_alloc:
// returns 1 and copies the caught exception's what() text (truncated to `capacity`
// bytes, NUL-terminated) when it threw AllocationFailure, 2 when it threw another
// std::bad_alloc, 0 when the allocation succeeded (the block is freed again).
using druvo_probe_failed_new_fn = int (*)(std::size_t size, char* text, std::size_t capacity);
}
