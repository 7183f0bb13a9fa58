/* A small allocator-table provider: a shared library that defines druvo_allocator_v1.
 * Loaded with RTLD_GLOBAL before a module that uses the allocator hook, it becomes that
 * module's allocator.
 *
 * Every block carries a header in front of it with a magic word and the size and
 * alignment it was allocated with, so a free or reallocate can verify that it receives
 * exactly those (and that the block is one of its own). A mismatch is counted, never
 * freed. The counters are read through druvo_test_provider_stats. */
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "base/allocator_table.h"
#include "provider.h"

#define EXPORT __attribute__((visibility("default")))

enum { kMagic = 0x70726f76 };

typedef struct header {
  uint64_t magic;
  uint64_t size;
  uint64_t alignment;
  uint64_t check;
} header;

static atomic_uint_fast64_t allocs, zeroed_allocs, frees, reallocs, bad_calls, live;

static size_t header_room(size_t alignment) {
  return alignment > sizeof(header) ? alignment : sizeof(header);
}

static uint64_t check_of(const void* user, size_t size, size_t alignment) {
  return (uint64_t)(uintptr_t)user ^ size ^ (alignment << 48) ^ 0x9e3779b97f4a7c15ull;
}

static void* provide(size_t size, size_t alignment, int zero) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return NULL;
  size_t room = header_room(alignment);
  if (size > SIZE_MAX - room) return NULL;
  size_t align = alignment < sizeof(void*) ? sizeof(void*) : alignment;
  void* base = NULL;
  if (posix_memalign(&base, align, room + size) != 0) return NULL;
  unsigned char* user = (unsigned char*)base + room;
  if (zero) memset(user, 0, size);
  header h = {kMagic, size, alignment, check_of(user, size, alignment)};
  memcpy(user - sizeof h, &h, sizeof h);
  atomic_fetch_add(&live, 1);
  return user;
}

/* Returns the base of the block when ptr is one of ours allocated with size and
 * alignment, else NULL (and counts the bad call). */
static void* own_block(void* ptr, size_t size, size_t alignment) {
  header h;
  if (ptr == NULL) goto bad;
  memcpy(&h, (unsigned char*)ptr - sizeof h, sizeof h);
  if (h.magic != kMagic || h.check != check_of(ptr, h.size, h.alignment)) goto bad;
  if (h.size != size || h.alignment != alignment) goto bad;
  return (unsigned char*)ptr - header_room(alignment);
bad:
  atomic_fetch_add(&bad_calls, 1);
  return NULL;
}

static void* p_alloc(size_t size, size_t alignment) {
  void* p = provide(size, alignment, 0);
  if (p) atomic_fetch_add(&allocs, 1);
  return p;
}

static void* p_alloc_zeroed(size_t size, size_t alignment) {
  void* p = provide(size, alignment, 1);
  if (p) atomic_fetch_add(&zeroed_allocs, 1);
  return p;
}

static void release(void* ptr, void* base) {
  memset((unsigned char*)ptr - sizeof(header), 0, sizeof(header));
  free(base);
  atomic_fetch_sub(&live, 1);
}

static void p_dealloc(void* ptr, size_t size, size_t alignment) {
  void* base = own_block(ptr, size, alignment);
  if (base == NULL) return;
  release(ptr, base);
  atomic_fetch_add(&frees, 1);
}

static void* p_realloc(void* ptr, size_t old_size, size_t alignment, size_t new_size) {
  void* base = own_block(ptr, old_size, alignment);
  if (base == NULL) return NULL;
  void* fresh = provide(new_size, alignment, 0);
  if (fresh == NULL) return NULL;
  memcpy(fresh, ptr, old_size < new_size ? old_size : new_size);
  release(ptr, base);
  atomic_fetch_add(&reallocs, 1);
  return fresh;
}

EXPORT const druvo_allocator_table druvo_allocator_v1 = {p_alloc, p_alloc_zeroed, p_dealloc, p_realloc};

EXPORT void druvo_test_provider_stats(druvo_test_provider_counts* out) {
  out->allocs = atomic_load(&allocs);
  out->zeroed_allocs = atomic_load(&zeroed_allocs);
  out->frees = atomic_load(&frees);
  out->reallocs = atomic_load(&reallocs);
  out->bad_calls = atomic_load(&bad_calls);
  out->live = atomic_load(&live);
}
