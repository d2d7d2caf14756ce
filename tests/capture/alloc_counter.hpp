#pragma once

namespace orvane::test {

// Counts the global operator new calls of this thread between construction and stop().
class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;
  int stop();
};

}  // namespace orvane::test
