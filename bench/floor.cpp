// The floor under the sensor's start-up time and resident memory: a program that loads the same
// shared libraries (libcurl with its dependencies, OpenSSL, libbpf, {fmt}) and initialises libcurl
// and its TLS the way the sensor does, then does nothing. It prints "floor ready" once set up and
// ends after at most 60 s (or when killed).
#include <bpf/libbpf.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

int main() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return 1;
  // Touch libbpf and {fmt} so that they are not dropped as unneeded at link time.
  libbpf_set_print(nullptr);
  const std::string line = fmt::format("floor ready\n");
  if (write(STDOUT_FILENO, line.data(), line.size()) < 0) return 1;
  for (int i = 0; i < 60; ++i) sleep(1);
  curl_easy_cleanup(handle);
  return 0;
}
