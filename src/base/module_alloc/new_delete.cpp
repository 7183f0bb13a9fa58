// Module-local operator new and delete: how all of the module's C++ storage reaches
// the allocator hook.
//
// This file is linked only into shared objects built with druvo_link_module_allocator
// (the extension module), never into a library or executable of its own. Such an
// object is linked with
//   - these definitions of every form of operator new and delete,
//   - -static-libstdc++, so that the C++ runtime's own compiled code (std::string,
//     streams, shared_ptr control blocks, ...) is part of the object and its calls of
//     operator new bind to these definitions as well, and
//   - a version script exporting only the module's init function plus
//     -Wl,--exclude-libs,ALL, so that neither these operators nor anything of the
//     private runtime or of jemalloc is visible to the rest of the process.
// Every allocation made by the module's code therefore goes through global_alloc, and
// every other object of the process keeps its own malloc and operator new. Memory
// crosses the boundary only as objects that their owner frees: the module frees only
// blocks it allocated itself, and hands foreign ones (interpreter objects, tensors)
// back to their owners' release functions. C++ libraries that are shared objects and
// return standard containers built inside them (fmt's compiled part, abseil) must not
// be linked into the module; fmt is used header-only for that reason.
//
// Each block carries a 16-byte header in front of the pointer handed out (a larger one
// for over-aligned types, so the pointer keeps its alignment): the requested size and a
// check word. Unsized delete reads the size from it, since the hook's free needs the
// size and alignment of the allocation, and the check word stops the process with a
// clear message instead of corrupting the heap if a pointer this module never
// allocated reaches its delete.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/alloc.h"

namespace {

constexpr std::size_t kHeader = 16;  // == __STDCPP_DEFAULT_NEW_ALIGNMENT__
static_assert(kHeader == __STDCPP_DEFAULT_NEW_ALIGNMENT__);
constexpr std::uintptr_t kCheckSalt = 0x5be0cd19137e2179u;

struct Header {
  std::size_t size;
  std::uintptr_t check;
};
static_assert(sizeof(Header) == kHeader);

std::uintptr_t check_word(const void* user, std::size_t size) noexcept {
  return reinterpret_cast<std::uintptr_t>(user) ^ size ^ kCheckSalt;
}

// Reports on stderr without allocating and ends the process.
[[noreturn]] void fail(const char* text, std::size_t length) noexcept {
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, length);
  std::abort();
}

[[noreturn]] void foreign_block() noexcept {
  static constexpr char text[] = "operator delete: the block was not allocated by this module\n";
  fail(text, sizeof text - 1);
}

// Returns null when the request cannot be served.
void* allocate(std::size_t size, std::size_t alignment) noexcept {
  const std::size_t header = alignment < kHeader ? kHeader : alignment;
  if (size > SIZE_MAX - header) {
    return nullptr;
  }
  auto* base = static_cast<unsigned char*>(druvo::base::global_alloc(size + header, header));
  if (base == nullptr) {
    return nullptr;
  }
  unsigned char* user = base + header;
  const Header h{size, check_word(user, size)};
  std::memcpy(user - kHeader, &h, sizeof h);
  return user;
}

// The throwing forms: a request the hook cannot serve throws AllocationFailure (a
// std::bad_alloc), which unwinds to the Python entry wrapper as MemoryError. Where no
// handler can take it (a noexcept function, a thread of its own) the C++ runtime ends
// the process as it ends it for any escaping exception.
void* allocate_or_throw(std::size_t size, std::size_t alignment) {
  void* p = allocate(size, alignment);
  if (p == nullptr) [[unlikely]] {
    throw druvo::base::AllocationFailure(size);
  }
  return p;
}

void release(void* ptr, std::size_t alignment) noexcept {
  if (ptr == nullptr) {
    return;
  }
  const std::size_t header = alignment < kHeader ? kHeader : alignment;
  auto* user = static_cast<unsigned char*>(ptr);
  Header h;
  std::memcpy(&h, user - kHeader, sizeof h);
  if (h.check != check_word(user, h.size)) [[unlikely]] {
    foreign_block();
  }
  druvo::base::global_dealloc(user - header, h.size + header, header);
}

std::size_t align_of(std::align_val_t alignment) noexcept { return static_cast<std::size_t>(alignment); }

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size, kHeader); }
void* operator new[](std::size_t size) { return allocate_or_throw(size, kHeader); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, kHeader); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, kHeader); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, align_of(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, align_of(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, align_of(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, align_of(alignment));
}

void operator delete(void* ptr) noexcept { release(ptr, kHeader); }
void operator delete[](void* ptr) noexcept { release(ptr, kHeader); }
void operator delete(void* ptr, const std::nothrow_t&) noexcept { release(ptr, kHeader); }
void operator delete[](void* ptr, const std::nothrow_t&) noexcept { release(ptr, kHeader); }
void operator delete(void* ptr, std::size_t) noexcept { release(ptr, kHeader); }
void operator delete[](void* ptr, std::size_t) noexcept { release(ptr, kHeader); }
void operator delete(void* ptr, std::align_val_t alignment) noexcept { release(ptr, align_of(alignment)); }
void operator delete[](void* ptr, std::align_val_t alignment) noexcept { release(ptr, align_of(alignment)); }
void operator delete(void* ptr, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  release(ptr, align_of(alignment));
}
void operator delete[](void* ptr, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  release(ptr, align_of(alignment));
}
void operator delete(void* ptr, std::size_t, std::align_val_t alignment) noexcept {
  release(ptr, align_of(alignment));
}
void operator delete[](void* ptr, std::size_t, std::align_val_t alignment) noexcept {
  release(ptr, align_of(alignment));
}
