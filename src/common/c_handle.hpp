#pragma once

#include <memory>

// One owner for the handles of C libraries (libbpf, libcurl, OpenSSL, the C library itself):
// a unique_ptr whose deleter calls the library's own free function, named at compile time, so
// each handle is freed exactly once, when it goes, and the owner is no larger than the pointer.
//
//   using CurlEasy = CHandle<CURL, curl_easy_cleanup>;
namespace orvane {

template <auto Free>
struct CFree {
  template <typename T>
  void operator()(T* handle) const {
    Free(handle);
  }
};

template <typename T, auto Free>
using CHandle = std::unique_ptr<T, CFree<Free>>;

}  // namespace orvane
