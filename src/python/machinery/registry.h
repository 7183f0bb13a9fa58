#pragma once
// Method registries: the method blocks of a class announce themselves at load time.
// Each block's static registration pushes one node onto its class's registry (a
// lock-free list, newest first) before the interpreter asks for the module; the class
// builder reads the registry when it first builds the class object.
#include <atomic>
#include <cstddef>
#include <iterator>

namespace druvo::python {

struct ClassItems;

struct MethodBlockNode {
  const ClassItems* items = nullptr;
  MethodBlockNode* next = nullptr;  // written only while the node is pushed
};

// One per class: a single head pointer, null until the first registration.
struct MethodRegistry {
  std::atomic<MethodBlockNode*> head{nullptr};
};

// Pushes `node` onto `registry` (compare-and-exchange loop; safe under concurrent pushes).
void push_registration(MethodRegistry& registry, MethodBlockNode& node) noexcept;

// Forward iteration over a registry's blocks, newest registration first, from the head
// as read when the range is made.
class RegistryRange {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = const ClassItems*;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = value_type;

    iterator() = default;
    explicit iterator(const MethodBlockNode* node) : node_(node) {}
    value_type operator*() const { return node_->items; }
    iterator& operator++() {
      node_ = node_->next;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator&) const = default;

   private:
    const MethodBlockNode* node_ = nullptr;
  };

  explicit RegistryRange(const MethodRegistry& registry)
      : head_(registry.head.load(std::memory_order_acquire)) {}
  iterator begin() const { return iterator(head_); }
  iterator end() const { return iterator(); }

 private:
  const MethodBlockNode* head_;
};

// A method block's load-time registration: define one at namespace scope per block,
// e.g. `MethodBlock glm53_low_block{glm53_class.registry, glm53_low_items};`.
class MethodBlock {
 public:
  MethodBlock(MethodRegistry& registry, const ClassItems& items) noexcept : node_{&items, nullptr} {
    push_registration(registry, node_);
  }
  MethodBlock(const MethodBlock&) = delete;
  MethodBlock& operator=(const MethodBlock&) = delete;

 private:
  MethodBlockNode node_;
};

}  // namespace druvo::python
