/* The process-wide allocator table that one module may provide to the others through
 * the weak data symbol `druvo_allocator_v1`. Plain C so that a provider can be written
 * in any language with a C ABI.
 *
 * Sizes and alignments are machine words; alignments are powers of two. `dealloc`
 * receives the size and alignment the block was allocated with; `realloc` receives the
 * old size, the alignment and the new size, and leaves the old block valid when it
 * returns null. Every entry must be safe to call from any thread. */
#ifndef DRUVO_BASE_ALLOCATOR_TABLE_H
#define DRUVO_BASE_ALLOCATOR_TABLE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct druvo_allocator_table {
  void* (*alloc)(size_t size, size_t alignment);
  void* (*alloc_zeroed)(size_t size, size_t alignment);
  void (*dealloc)(void* ptr, size_t size, size_t alignment);
  void* (*realloc)(void* ptr, size_t old_size, size_t alignment, size_t new_size);
} druvo_allocator_table;

#ifdef __cplusplus
}
#endif

#endif /* DRUVO_BASE_ALLOCATOR_TABLE_H */
