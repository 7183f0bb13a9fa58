/*
 * Pushes a node onto the registry head with a compare-and-exchange loop; release order makes the
 * node's fields visible to acquiring readers.
 */
#include "python/machinery/registry.h"

namespace druvo::python {

void push_registration(MethodRegistry& registry, MethodBlockNode& node) noexcept {
  MethodBlockNode* head = registry.head.load(std::memory_order_relaxed);
  do {
    node.next = head;
  } while (!registry.head.compare_exchange_weak(head, &node, std::memory_order_release,
                                                std::memory_order_relaxed));
}

}  // namespace druvo::python
