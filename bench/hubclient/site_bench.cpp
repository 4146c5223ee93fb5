// A site-data answer of realistic size (1,000 devices with services, 200 rooms, 50 areas,
// 500 things, 50 shortcuts): decoding it into a ZelkoraMsg, applying it to the cache, and a
// plain simdjson DOM parse of the same bytes as the yardstick; writing the device list.
// Decoding and applying is all the hub client's loop does with a site answer, from the received
// frame's text to the published snapshot: the decoded message is moved, never copied, on its way
// from the frame through the request's completion to the cache, so "decode_apply" measures that
// whole path.
// BM_SiteVersusDomParse gives the ratios to that floor and to simdjson's parse and writing of the
// lists (see its comment).
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hubclient/infrastructure/infrastructure.hpp"
#include "hubclient/model/model.hpp"
#include "support/site.hpp"

namespace hc = zelk::hubclient;
using zelk::json::Any;

namespace {

using zelk::bench::siteParam;

const std::string& siteDocument() {
  static const std::string doc = [] {
    std::string d = R"({"ver":"ygspyFyFdgu","msg":{"type":"response","src":"zelkora","dst":"mild-wren","data":{)"
                    R"("errors":null,"cmd":"get","component":null,"param":)";
    d += zelk::json::encode(siteParam()).value();
    d += R"(,"requestId":"123456","success":true}}})";
    return d;
  }();
  return doc;
}

// CPU time of this thread in microseconds: the machine is shared, so wall time would also count
// whatever else runs.
double threadMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The ratios to the floor, a plain simdjson DOM parse of the same bytes (simdjson alone: a padded
// copy of the text, one parser kept across runs, nothing of ours), and to a second floor, what an
// update must do done by simdjson alone: the parse, then its own serializer writing the four lists
// whose bus JSON an update prepares. Each round times the floors, the decoding alone, decoding
// with applying to the cache, and the decoding of the parameters on the text reader alone, one
// after another, a few passes each; the counters are the medians over the rounds.
void BM_SiteVersusDomParse(benchmark::State& state) {
  const std::string& text = siteDocument();
  static const std::string param = zelk::json::encode(siteParam()).value();
  const simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  hc::cacheLogger().set_level(zelk::log::Level::Error);
  hc::Infrastructure infra;
  constexpr int kRounds = 15;
  constexpr int kPasses = 4;
  std::vector<double> decodeRatio, applyRatio, readerRatio, floorMicros, writeFloorRatio, applyWriteRatio;
  // One step's CPU time per pass, over kPasses passes.
  auto perPass = [](auto&& step) {
    const double t0 = threadMicros();
    for (int i = 0; i < kPasses; ++i) step();
    return (threadMicros() - t0) / kPasses;
  };
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const double floor = perPass([&] {
        auto doc = parser.parse(padded);
        if (doc.error()) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(doc);
      });
      // What an update must do, by the libraries alone: simdjson parses the answer and writes the
      // four lists the adapter answers from with its own serializer.
      const double parseAndWrite = perPass([&] {
        simdjson::dom::element param;
        if (parser.parse(padded)["msg"]["data"]["param"].get(param)) {
          state.SkipWithError("parse failed");
          return;
        }
        for (const char* key : {"area", "room", "device", "thing"}) {
          simdjson::dom::element list;
          if (param[key].get(list)) {
            state.SkipWithError("no list");
            return;
          }
          std::string written = simdjson::to_string(list);
          benchmark::DoNotOptimize(written);
        }
      });
      const double decode = perPass([&] {
        hc::ZelkoraMsg m;
        if (!hc::decodeZelkoraMsg(text, m)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(m);
      });
      const double apply = perPass([&] {
        hc::ZelkoraMsg m;
        if (!hc::decodeZelkoraMsg(text, m)) state.SkipWithError("decode failed");
        infra.apply(std::move(m));
      });
      // The site's parameters (nearly all of the answer) on the text reader alone, the reader
      // that takes what simdjson refuses.
      const double readerOnly = perPass([&] {
        hc::Param p;
        if (!zelk::json::decodeIntoText(param, p)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(p);
      });
      floorMicros.push_back(floor);
      decodeRatio.push_back(decode / floor);
      applyRatio.push_back(apply / floor);
      readerRatio.push_back(readerOnly / floor);
      writeFloorRatio.push_back(parseAndWrite / floor);
      applyWriteRatio.push_back(apply / parseAndWrite);
    }
  }
  state.counters["floor_us"] = median(floorMicros);
  state.counters["decode_x_floor"] = median(decodeRatio);
  state.counters["decode_apply_x_floor"] = median(applyRatio);
  state.counters["text_reader_param_x_floor"] = median(readerRatio);
  state.counters["parse_write_x_floor"] = median(writeFloorRatio);
  state.counters["decode_apply_x_parse_write"] = median(applyWriteRatio);
}
BENCHMARK(BM_SiteVersusDomParse)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PlainDomParse(benchmark::State& state) {
  const simdjson::padded_string text(siteDocument());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(text);
    if (doc.error()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * siteDocument().size()));
}
BENCHMARK(BM_PlainDomParse)->Unit(benchmark::kMicrosecond);

void BM_DecodeSiteAnswer(benchmark::State& state) {
  const std::string& text = siteDocument();
  for (auto _ : state) {
    hc::ZelkoraMsg m;
    if (!hc::decodeZelkoraMsg(text, m)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeSiteAnswer)->Unit(benchmark::kMicrosecond);

void BM_DecodeAndApplyToCache(benchmark::State& state) {
  const std::string& text = siteDocument();
  hc::cacheLogger().set_level(zelk::log::Level::Error);  // keep the update lines out of the figures
  hc::Infrastructure infra;
  for (auto _ : state) {
    hc::ZelkoraMsg m;
    if (!hc::decodeZelkoraMsg(text, m)) state.SkipWithError("decode failed");
    infra.apply(std::move(m));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeAndApplyToCache)->Unit(benchmark::kMicrosecond);

// The checking pass alone: how fast the reader walks the bytes without building anything.
void BM_ValidateOnly(benchmark::State& state) {
  const std::string& text = siteDocument();
  for (auto _ : state) {
    if (!zelk::json::validate(text)) state.SkipWithError("invalid");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValidateOnly)->Unit(benchmark::kMicrosecond);

// Building the typed parameters alone, and their destruction, without the envelope passes.
void BM_DecodeParamOnly(benchmark::State& state) {
  static const std::string param = zelk::json::encode(siteParam()).value();
  for (auto _ : state) {
    auto p = zelk::json::decode<hc::Param>(param);
    if (!p) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * param.size()));
}
BENCHMARK(BM_DecodeParamOnly)->Unit(benchmark::kMicrosecond);

// The same on the text reader alone (the reader of what simdjson refuses).
void BM_DecodeParamOnTextReader(benchmark::State& state) {
  static const std::string param = zelk::json::encode(siteParam()).value();
  for (auto _ : state) {
    hc::Param p;
    if (!zelk::json::decodeIntoText(param, p)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * param.size()));
}
BENCHMARK(BM_DecodeParamOnTextReader)->Unit(benchmark::kMicrosecond);

void BM_WriteDeviceList(benchmark::State& state) {
  const hc::ListOf<hc::Device> devices = siteParam().Device;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = hc::encodeList(devices);
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteDeviceList)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
