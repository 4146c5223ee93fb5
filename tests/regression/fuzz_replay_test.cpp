// Every input the fuzz targets keep (seed corpus and minimised findings) is replayed here through
// the same checks, so a fixed fault stays fixed in every build, sanitizers included.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "checks.hpp"

namespace {

namespace fs = std::filesystem;
using zelk::fuzz::Fault;

struct Target {
  const char* name;
  Fault (*check)(std::string_view);
};

std::vector<fs::path> inputsOf(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().filename().string().front() != '.') files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, EveryStoredInputPassesItsChecks) {
  const fs::path base = fs::path(ZELK_FUZZ_DIR) / GetParam().name;
  const auto corpus = inputsOf(base / "corpus");
  // An empty seed corpus means the directory moved and nothing would be replayed.
  ASSERT_FALSE(corpus.empty()) << "no seed inputs in " << (base / "corpus");
  auto all = corpus;
  const auto regressions = inputsOf(base / "regressions");
  all.insert(all.end(), regressions.begin(), regressions.end());
  for (const auto& file : all) {
    const std::string input = readFile(file);
    const Fault f = GetParam().check(input);
    EXPECT_FALSE(f.has_value()) << file.lexically_relative(ZELK_FUZZ_DIR).string() << ": " << f.value_or("");
  }
}

// The two readers under the field tables agree on every stored input of every target, not only
// on the differential target's own corpus.
TEST(FuzzReplayAll, BothReadersAgreeOnEveryStoredInput) {
  std::size_t replayed = 0;
  for (const char* name : {"address", "message", "document", "config", "readers"}) {
    const fs::path base = fs::path(ZELK_FUZZ_DIR) / name;
    for (const char* sub : {"corpus", "regressions"}) {
      for (const auto& file : inputsOf(base / sub)) {
        const Fault f = zelk::fuzz::checkReaders(readFile(file));
        EXPECT_FALSE(f.has_value()) << file.lexically_relative(ZELK_FUZZ_DIR).string() << ": " << f.value_or("");
        ++replayed;
      }
    }
  }
  EXPECT_GT(replayed, 50u);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay,
                         ::testing::Values(Target{"address", &zelk::fuzz::checkAddress},
                                           Target{"message", &zelk::fuzz::checkMessage},
                                           Target{"document", &zelk::fuzz::checkDocument},
                                           Target{"config", &zelk::fuzz::checkConfig},
                                           Target{"readers", &zelk::fuzz::checkReaders}),
                         [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

}  // namespace
