/*
 * Keeps three lock-free singly linked lists, one per record kind, whose atomic heads are ready at
 * load time. push_stub_node prepends a node with a compare-exchange loop. The readers copy a list
 * into a vector starting from its head, so the newest registration comes first.
 */
#include "python/stubs/stub_records.h"

namespace druvo::python::stubs {
namespace {

// Constant-initialised, so that they are ready before any registration runs, whatever
// the order of the static initialisers.
constinit std::atomic<StubNode*> class_list{nullptr};
constinit std::atomic<StubNode*> methods_list{nullptr};
constinit std::atomic<StubNode*> enum_list{nullptr};

// Any kind value other than Class or Methods selects the enum list.
std::atomic<StubNode*>& list_of(RecordKind kind) noexcept {
  switch (kind) {
    case RecordKind::Class:
      return class_list;
    case RecordKind::Methods:
      return methods_list;
    case RecordKind::Enum:
      break;
  }
  return enum_list;
}

template <class Record>
std::vector<const Record*> walk(const std::atomic<StubNode*>& list) {
  std::vector<const Record*> out;
  for (const StubNode* node = list.load(std::memory_order_acquire); node != nullptr; node = node->next) {
    out.push_back(static_cast<const Record*>(node->record));
  }
  return out;
}

}  // namespace

void push_stub_node(StubNode& node) noexcept {
  std::atomic<StubNode*>& list = list_of(node.kind);
  StubNode* head = list.load(std::memory_order_relaxed);
  // A failed exchange reloads head with the current value, so next is re-pointed before each
  // retry; the release order publishes the node to the acquire load in walk.
  do {
    node.next = head;
  } while (!list.compare_exchange_weak(head, &node, std::memory_order_release, std::memory_order_relaxed));
}

std::vector<const ClassStubRecord*> class_stub_records() { return walk<ClassStubRecord>(class_list); }
std::vector<const MethodsStubRecord*> methods_stub_records() { return walk<MethodsStubRecord>(methods_list); }
std::vector<const EnumStubRecord*> enum_stub_records() { return walk<EnumStubRecord>(enum_list); }

}  // namespace druvo::python::stubs
