#pragma once

#include <memory>

namespace orvane {

// How a timer's handler learns whether the object that armed it is still there: it holds a
// weak_ptr to that object and locks it. An object owned by a shared_ptr takes it from
// weak_from_this(); one that is not (a member, an optional of its owner) from a WeakSelf member,
// which expires with it.
template <typename T>
class WeakSelf {
 public:
  explicit WeakSelf(T* self) : self_(self, [](T*) {}) {}
  WeakSelf(const WeakSelf&) = delete;
  WeakSelf& operator=(const WeakSelf&) = delete;

  std::weak_ptr<T> get() const { return self_; }

 private:
  std::shared_ptr<T> self_;  // owns nothing: it is only there to expire
};

}  // namespace orvane
