/* An allocator table for the sanitizer runs of the Python tests.
 *
 * Preloaded (after the sanitizer runtime) into the interpreter, this library defines
 * druvo_allocator_v1, so the module's allocator hook forwards every allocation to it
 * instead of the module's private jemalloc. The table calls the C allocator, which
 * AddressSanitizer replaces: every block of the module then has red zones, and an
 * overflow, a use after free or a double free is reported where it happens. (Blocks
 * carved out of jemalloc's arenas would be invisible to the sanitizer.)
 *
 * The hook passes the size and alignment a block was allocated with to free and
 * reallocate; the table checks them against what the sanitizer's allocator knows of
 * the block and stops the process on a mismatch, so a wrong size cannot pass silently
 * either. */
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/allocator_table.h"

#define EXPORT __attribute__((visibility("default")))

static void stop(const char* what, void* ptr, size_t size, size_t alignment) {
  char text[160];
  int n = snprintf(text, sizeof text, "malloc_table: %s (block %p, size %zu, alignment %zu)\n", what, ptr, size,
                   alignment);
  if (n > 0) {
    ssize_t written = write(STDERR_FILENO, text, (size_t)n);
    (void)written;
  }
  abort();
}

static void* table_alloc(size_t size, size_t alignment) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return NULL;
  if (alignment <= 16) return malloc(size == 0 ? 1 : size);
  void* p = NULL;
  if (posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0) return NULL;
  return p;
}

static void* table_alloc_zeroed(size_t size, size_t alignment) {
  if (alignment <= 16 && alignment != 0 && (alignment & (alignment - 1)) == 0) {
    return calloc(1, size == 0 ? 1 : size);
  }
  void* p = table_alloc(size, alignment);
  if (p != NULL) memset(p, 0, size);
  return p;
}

/* The sanitizer's allocator reports the requested size of a live block. */
static void check_block(void* ptr, size_t size, size_t alignment) {
  size_t usable = malloc_usable_size(ptr);
  if (usable != (size == 0 ? 1 : size)) stop("size differs from the allocation's", ptr, size, alignment);
  if (((uintptr_t)ptr & (alignment - 1)) != 0) stop("block not aligned as stated", ptr, size, alignment);
}

static void table_dealloc(void* ptr, size_t size, size_t alignment) {
  if (ptr == NULL) return;
  check_block(ptr, size, alignment);
  free(ptr);
}

static void* table_realloc(void* ptr, size_t old_size, size_t alignment, size_t new_size) {
  if (ptr == NULL) return table_alloc(new_size, alignment);
  check_block(ptr, old_size, alignment);
  if (alignment <= 16) return realloc(ptr, new_size == 0 ? 1 : new_size);
  void* fresh = table_alloc(new_size, alignment);
  if (fresh == NULL) return NULL;
  memcpy(fresh, ptr, old_size < new_size ? old_size : new_size);
  free(ptr);
  return fresh;
}

EXPORT const druvo_allocator_table druvo_allocator_v1 = {
    table_alloc, table_alloc_zeroed, table_dealloc, table_realloc,
};
