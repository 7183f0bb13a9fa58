// Text that ends right before a page the process may neither read nor write, for the
// tests of code that reads a text (or writes a room) a window of bytes at a time.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string_view>

namespace druvo::bpe::testing {

// `size` bytes whose last one is the last accessible byte before a page the process may
// neither read nor write: a window that reads past the end of its text, or a fill that
// writes past the room it was given, faults here.
class GuardedBytes {
 public:
  explicit GuardedBytes(std::size_t size) {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    pages_ = (size + page_ - 1) / page_ + 1;
    void* mem = mmap(nullptr, pages_ * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(mem, MAP_FAILED);
    mem_ = static_cast<char*>(mem);
    EXPECT_EQ(mprotect(mem_ + (pages_ - 1) * page_, page_, PROT_NONE), 0);
    data_ = mem_ + (pages_ - 1) * page_ - size;
  }
  ~GuardedBytes() { munmap(mem_, pages_ * page_); }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  char* data() const { return data_; }

 private:
  std::size_t page_ = 0;
  std::size_t pages_ = 0;
  char* mem_ = nullptr;
  char* data_ = nullptr;
};

class GuardedText {
 public:
  explicit GuardedText(std::string_view text) : bytes_(text.size()) {
    std::memcpy(bytes_.data(), text.data(), text.size());
    view_ = std::string_view(bytes_.data(), text.size());
  }
  std::string_view view() const { return view_; }

 private:
  GuardedBytes bytes_;
  std::string_view view_;
};

}  // namespace druvo::bpe::testing
