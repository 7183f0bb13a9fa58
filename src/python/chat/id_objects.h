#pragma once
// Token ids as Python ints. Every list of token ids the module hands to Python (the ids of
// encode_ordinary, the tokens of token spans, stop conditions, the sampled tokens of parse
// errors) is made by u32_list_to_python, and single ids (encode_special) by u32_to_python.
//
// Ids below kCachedIds get one int object each, made on first use and kept in a table
// that the module owns: a list of ids then costs a reference-count increment per id
// instead of an allocation, and dropping the list only decrements. The table is used
// with the interpreter lock held; release_id_objects (module teardown) gives its objects
// and memory back, and the next use makes it again.
#include <Python.h>

#include <cstdint>
#include <span>

#include "python/machinery/owned.h"

namespace druvo::python {

// 2^18 entries: every vocabulary of the module. The table is 2 MiB of pointers (one huge
// page where the system offers one); each id returned at least once adds its int object
// (32 bytes), so at most 8 MiB more, a few hundred KiB for ordinary text.
inline constexpr std::uint32_t kCachedIds = 1u << 18;

Owned u32_list_to_python(std::span<const std::uint32_t> ids);
Owned u32_to_python(std::uint32_t id);

// Drops the table's references and frees it; safe to call when there is none.
void release_id_objects() noexcept;

}  // namespace druvo::python
