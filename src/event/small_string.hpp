#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace orvane::event {

// Text kept inside the object up to N bytes and on the heap beyond. Sized so that what the
// decoders write (an address in text form) always fits: decoding allocates nothing, and a
// longer text set by hand still works.
template <std::size_t N>
class SmallString {
 public:
  static constexpr std::size_t kInline = N;

  SmallString() = default;
  SmallString(std::string_view text) { assign(text); }  // NOLINT: reads like std::string
  SmallString(const char* text) : SmallString(std::string_view(text)) {}         // NOLINT
  SmallString(const std::string& text) : SmallString(std::string_view(text)) {}  // NOLINT
  SmallString(const SmallString& other) { assign(other.view()); }
  SmallString& operator=(const SmallString& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  SmallString(SmallString&& other) noexcept { take(other); }
  SmallString& operator=(SmallString&& other) noexcept {
    if (this != &other) take(other);
    return *this;
  }
  SmallString& operator=(std::string_view text) {
    assign(text);
    return *this;
  }
  SmallString& operator=(const char* text) { return *this = std::string_view(text); }
  SmallString& operator=(const std::string& text) { return *this = std::string_view(text); }

  void assign(std::string_view text) {
    if (text.empty()) {
      heap_.reset();
      size_ = 0;
      return;
    }
    // `text` may be this string's own bytes: moved before the storage they live in goes.
    if (text.size() <= N) {
      std::memmove(inline_.data(), text.data(), text.size());
      heap_.reset();
    } else if (heap_ && text.size() <= capacity_) {
      std::memmove(heap_.get(), text.data(), text.size());
    } else {
      auto fresh = std::make_unique_for_overwrite<char[]>(text.size());
      std::memcpy(fresh.get(), text.data(), text.size());
      heap_ = std::move(fresh);
      capacity_ = text.size();
    }
    size_ = text.size();
  }

  const char* data() const { return heap_ ? heap_.get() : inline_.data(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data(), size_}; }
  operator std::string_view() const { return view(); }  // NOLINT: reads like std::string

  friend bool operator==(const SmallString& a, const SmallString& b) {
    return a.view() == b.view();
  }
  friend bool operator==(const SmallString& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SmallString& a, const char* b) { return a.view() == b; }
  friend bool operator==(const SmallString& a, const std::string& b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const SmallString& s) { return os << s.view(); }

 private:
  void take(SmallString& other) {
    heap_ = std::move(other.heap_);
    capacity_ = other.capacity_;
    size_ = other.size_;
    if (!heap_) std::copy_n(other.inline_.data(), size_, inline_.data());
    other.size_ = 0;
    other.capacity_ = 0;
  }

  std::array<char, N> inline_{};
  std::unique_ptr<char[]> heap_;
  std::size_t capacity_ = 0;  // of heap_
  std::size_t size_ = 0;
};

}  // namespace orvane::event
