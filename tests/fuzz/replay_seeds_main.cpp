// Runs a fuzz target without libFuzzer: its seeds, then a bounded number of
// deterministic mutations of them (about a second of work). With
// --write-seeds DIR it writes the seeds as files for a libFuzzer corpus.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  auto seeds = fuzz_seeds(FUZZ_TARGET_NAME);
  if (argc == 3 && std::strcmp(argv[1], "--write-seeds") == 0) {
    for (std::size_t i = 0; i < seeds.size(); ++i) {
      std::string path = std::string(argv[2]) + "/seed" + std::to_string(i);
      FILE* f = std::fopen(path.c_str(), "wbe");
      if (!f) return 1;
      std::fwrite(seeds[i].data(), 1, seeds[i].size(), f);
      std::fclose(f);
    }
    return 0;
  }
  for (auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  std::mt19937 rng(12345);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  unsigned runs = 0;
  for (; runs < 200000 && std::chrono::steady_clock::now() < until; ++runs) {
    std::vector<std::uint8_t> in = seeds[rng() % seeds.size()];
    int edits = 1 + int(rng() % 8);
    for (int e = 0; e < edits && !in.empty(); ++e) {
      std::size_t at = rng() % in.size();
      switch (rng() % 5) {
        case 0: in[at] = std::uint8_t(rng()); break;
        case 1: in[at] ^= std::uint8_t(1u << (rng() % 8)); break;
        case 2: in.resize(at + 1); break;
        case 3: in.insert(in.begin() + long(at), std::uint8_t(rng())); break;
        case 4: in[at] = (rng() & 1) ? 0xFF : 0x00; break;
      }
    }
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
  std::printf("%s: %u mutated inputs ran clean\n", FUZZ_TARGET_NAME, runs);
  return 0;
}
