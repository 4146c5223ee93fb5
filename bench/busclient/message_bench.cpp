// Reading and writing bus messages: a typical command and an answer carrying 500 records,
// beside a plain simdjson parse of the same bytes.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>

#include "busclient/message.hpp"

namespace {

using namespace zelk::busclient;

// Builds the array by putting the comma before each record but the first, so it stays valid JSON
// for any count; n = 0 gives "[]". Areas cycle through 0 to 6: record 9 is "Room 9" in area 9 % 7
// = 2.
std::string records(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ',';
    s += R"({"id":)" + std::to_string(i) + R"(,"param":{"heating":{"desired":21.5},"triggers":null},)"
         R"("client":{"name":"Room )" + std::to_string(i) + R"("},"type":"room","area":)" +
         std::to_string(i % 7) + R"(,"outside":false})";
  }
  return s + "]";
}

// Built on the first call and kept, since the library may call a benchmark function several times
// while it settles the iteration count.
const std::string& commandBytes() {
  static const std::string s = *NewStringMessage("cmd.mode.set", "zelk_mode", "away", std::nullopt, std::nullopt, nullptr)
                                    .SerializeToJson();
  return s;
}

const TavoMessage& answerMessage() {
  // Declared before the answer because the answer's initializer takes its address; being static
  // too, it outlives the answer.
  static const TavoMessage cmd = NewMessage("cmd.room.get_list", "zelk_db", "null", {}, {}, {}, nullptr);
  static const TavoMessage m = NewMessage("evt.room.list_report", "zelk_db", "object", RawJson{records(500)},
                                          std::nullopt, std::nullopt, &cmd);
  return m;
}

const std::string& answerBytes() {
  static const std::string s = *answerMessage().SerializeToJson();
  return s;
}

void BM_NewMessageFromBytes_Command(benchmark::State& st) {
  // Fetched ahead of the loop, so that building the bytes on the first call is not timed.
  const std::string& b = commandBytes();
  // The result is a temporary destroyed in each pass, so the figure includes freeing it.
  for (auto _ : st) benchmark::DoNotOptimize(NewMessageFromBytes(b));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * b.size()));
}
void BM_NewMessageFromBytes_Answer500(benchmark::State& st) {
  const std::string& b = answerBytes();
  for (auto _ : st) benchmark::DoNotOptimize(NewMessageFromBytes(b));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * b.size()));
}
void BM_SerializeToJson_Command(benchmark::State& st) {
  const TavoMessage m = NewStringMessage("cmd.mode.set", "zelk_mode", "away", std::nullopt, std::nullopt, nullptr);
  for (auto _ : st) benchmark::DoNotOptimize(m.SerializeToJson());
}
void BM_SerializeToJson_Answer500(benchmark::State& st) {
  const TavoMessage& m = answerMessage();
  for (auto _ : st) benchmark::DoNotOptimize(m.SerializeToJson());
  // The size comes from the serialized form of the same message; if this is the first call, that
  // extra serialization runs after timing has ended.
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * answerBytes().size()));
}
// The same bytes through simdjson's DOM parser (whole-document validation, run-time kernel).
void simdjsonParse(benchmark::State& st, const std::string& b) {
  // One parser serves all passes, so its buffers are reused rather than allocated for each parse.
  simdjson::dom::parser parser;
  // simdjson reads past the end of its input, hence the padded copy, made once outside the timed
  // loop.
  const simdjson::padded_string p(b);
  for (auto _ : st) {
    // Refers to memory owned by the parser and is valid only until the next parse.
    simdjson::dom::element doc;
    if (parser.parse(p).get(doc)) st.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * b.size()));
}
void BM_SimdjsonDomParse_Command(benchmark::State& st) { simdjsonParse(st, commandBytes()); }
void BM_SimdjsonDomParse_Answer500(benchmark::State& st) { simdjsonParse(st, answerBytes()); }

// Registration order is run order: the two readers of the same bytes report next to each other,
// commands first.
BENCHMARK(BM_NewMessageFromBytes_Command);
BENCHMARK(BM_SimdjsonDomParse_Command);
BENCHMARK(BM_SerializeToJson_Command);
BENCHMARK(BM_NewMessageFromBytes_Answer500);
BENCHMARK(BM_SimdjsonDomParse_Answer500);
BENCHMARK(BM_SerializeToJson_Answer500);

}  // namespace

// The generated main takes the library's flags: --benchmark_filter=Answer500 runs just the three
// large-answer cases.
BENCHMARK_MAIN();
