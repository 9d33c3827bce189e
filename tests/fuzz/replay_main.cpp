// Runs a fuzz target without libFuzzer (any compiler): every file of its
// checked-in corpus, then a bounded number of deterministic mutations of
// them (a few hundred milliseconds of work). Given file arguments it runs
// just those files (to replay a crash found by libFuzzer).
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

std::vector<std::vector<std::uint8_t>> Corpus(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::vector<std::uint8_t>> out;
  for (auto& n : names) out.push_back(ReadAll(dir + "/" + n));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      auto in = ReadAll(argv[i]);
      LLVMFuzzerTestOneInput(in.data(), in.size());
    }
    std::printf("%s: %d inputs ran clean\n", FUZZ_TARGET_NAME, argc - 1);
    return 0;
  }
  auto seeds = Corpus(FUZZ_CORPUS_DIR);
  if (seeds.empty()) {
    std::fprintf(stderr, "%s: no corpus in %s\n", FUZZ_TARGET_NAME, FUZZ_CORPUS_DIR);
    return 1;
  }
  for (auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  std::mt19937 rng(20261212);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  unsigned runs = 0;
  for (; runs < 50000 && std::chrono::steady_clock::now() < until; ++runs) {
    std::vector<std::uint8_t> in = seeds[rng() % seeds.size()];
    int edits = 1 + int(rng() % 8);
    for (int e = 0; e < edits && !in.empty(); ++e) {
      std::size_t at = rng() % in.size();
      switch (rng() % 6) {
        case 0: in[at] = std::uint8_t(rng()); break;
        case 1: in[at] ^= std::uint8_t(1u << (rng() % 8)); break;
        case 2: in.resize(at + 1); break;
        case 3: in.insert(in.begin() + long(at), std::uint8_t(rng())); break;
        case 4: in[at] = (rng() & 1) ? 0xFF : 0x00; break;
        case 5: {  // repeat a slice: long values, many lines
          std::size_t len = 1 + rng() % 64;
          if (at + len > in.size()) len = in.size() - at;
          std::vector<std::uint8_t> slice(in.begin() + long(at), in.begin() + long(at + len));
          for (int k = 0, n = 1 + int(rng() % 64); k < n && in.size() < 256 * 1024; ++k)
            in.insert(in.begin() + long(at), slice.begin(), slice.end());
          break;
        }
      }
    }
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
  std::printf("%s: %zu corpus files and %u mutated inputs ran clean\n", FUZZ_TARGET_NAME, seeds.size(), runs);
  return 0;
}
