// Reading a collector's answer, as flush does for every 2xx response: time and heap allocations
// per answer once warm, for the sensor's reader (a reused simdjson DOM parser) and, for scale, the
// other library reader it could use (nlohmann/json's SAX interface into reused strings).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "alloc_count.hpp"
#include "forward/answer.hpp"

namespace {

namespace forward = orvane::forward;

// What collectors answer: a plain verdict, a flagged one with its reason, and a longer one with
// escapes and members the sensor does not read.
constexpr std::string_view kAnswers[] = {
    R"({"verdict":"allow"})",
    R"({"verdict":"block","reason":"port scan"})",
    R"({"id":"5f0c2a9e-77d1-4c1e-9a53-0d4b8e1f2a6c","verdict":"alert","score":0.87,)"
    R"("reason":"repeated SYN to \"closed\" ports \u2014 12 in 1 s","tags":["scan","tcp"]})",
};

// Runs `read` over the answer of `state.range(0)` and counts this thread's allocations once the
// reader has seen the answer a first time.
template <typename Read>
void measure(benchmark::State& state, Read read) {
  const std::string_view body = kAnswers[state.range(0)];
  if (!read(body)) state.SkipWithError("answer not readable");
  const auto before = orvane::bench::alloc_counts();
  for (auto _ : state) {
    bool has_verdict = read(body);
    benchmark::DoNotOptimize(has_verdict);
  }
  const auto after = orvane::bench::alloc_counts();
  state.counters["allocs_per_answer"] = static_cast<double>(after.main_own - before.main_own) /
                                        static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

// The sensor's reader: simdjson's DOM parser, kept between answers.
void BM_ReadAnswer(benchmark::State& state) {
  forward::AnswerReader reader;
  measure(state, [&](std::string_view body) {
    const auto answer = reader.read(body);
    return answer && answer->verdict.has_value();
  });
}
BENCHMARK(BM_ReadAnswer)->DenseRange(0, 2);

// For scale, the other library reader considered: nlohmann/json's SAX interface. No document is
// built; the verdict goes into a reused string.
class VerdictSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string*> verdict;
  std::string verdict_text;

  void reset() {
    verdict.reset();
    depth_ = 0;
    in_verdict_ = false;
  }
  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t) override { return other(); }
  bool number_unsigned(number_unsigned_t) override { return other(); }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool binary(binary_t&) override { return other(); }
  bool string(string_t& value) override {
    if (in_verdict_) {
      verdict_text.assign(value);
      verdict = &verdict_text;
    }
    in_verdict_ = false;
    return true;
  }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    in_verdict_ = depth_ == 1 && name == "verdict";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool other() {
    if (in_verdict_) verdict.reset();
    in_verdict_ = false;
    return true;
  }
  bool open() {
    other();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
  bool in_verdict_ = false;
};

void BM_NlohmannSax(benchmark::State& state) {
  VerdictSax sax;
  measure(state, [&](std::string_view body) {
    sax.reset();
    if (!nlohmann::json::sax_parse(body.begin(), body.end(), &sax)) return false;
    return sax.verdict.has_value();
  });
}
BENCHMARK(BM_NlohmannSax)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
