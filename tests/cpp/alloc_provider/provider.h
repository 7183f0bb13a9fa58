/* The counters of the test allocator-table provider (provider.c). */
#ifndef DRUVO_TESTS_ALLOC_PROVIDER_H
#define DRUVO_TESTS_ALLOC_PROVIDER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct druvo_test_provider_counts {
  uint64_t allocs;        /* alloc calls that returned a block */
  uint64_t zeroed_allocs; /* alloc_zeroed calls that returned a block */
  uint64_t frees;         /* dealloc calls with the block's own size and alignment */
  uint64_t reallocs;      /* realloc calls that returned a block */
  uint64_t bad_calls;     /* dealloc or realloc of a foreign block, or with other arguments */
  uint64_t live;          /* blocks handed out and not yet returned */
} druvo_test_provider_counts;

typedef void (*druvo_test_provider_stats_fn)(druvo_test_provider_counts* out);

#ifdef __cplusplus
}
#endif

#endif
