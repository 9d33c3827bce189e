// Runs a fuzz target without libFuzzer (any compiler).
//
//   <target>_replay                  every seed, then deterministic mutations
//                                    of them (about a second of work)
//   <target>_replay FILE...          just those files (to replay a crash
//                                    found by libFuzzer)
//   <target>_replay --write-seeds DIR
//                                    writes the seeds as files: the starting
//                                    corpus of a libFuzzer run
//
// A target's seeds are the files of its checked-in corpus (FUZZ_CORPUS_DIR)
// and, for targets built with FUZZ_GENERATED_SEEDS, the inputs seeds.cpp
// builds from the wire layout.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#if FUZZ_GENERATED_SEEDS
#include "seeds.h"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

using Input = std::vector<std::uint8_t>;

struct Seed {
  std::string name;
  Input bytes;
};

Input ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Input(std::istreambuf_iterator<char>(f), {});
}

bool WriteAll(const std::string& path, const Input& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

// The checked-in corpus in name order, then the generated seeds.
std::vector<Seed> Seeds() {
  std::vector<std::string> names;
  if (DIR* d = opendir(FUZZ_CORPUS_DIR)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<Seed> out;
  for (auto& n : names) out.push_back({n, ReadAll(std::string(FUZZ_CORPUS_DIR) + "/" + n)});
#if FUZZ_GENERATED_SEEDS
  std::size_t i = 0;
  for (auto& s : fuzz_seeds(FUZZ_TARGET_NAME)) out.push_back({"seed" + std::to_string(i++), std::move(s)});
#endif
  return out;
}

// One to eight edits: byte changes, bit flips, cuts, insertions, and repeated
// slices (long values, many lines).
void Mutate(Input& in, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits && !in.empty(); ++e) {
    const std::size_t at = rng() % in.size();
    const auto pos = in.begin() + static_cast<std::ptrdiff_t>(at);
    switch (rng() % 6) {
      case 0:
        in[at] = static_cast<std::uint8_t>(rng());
        break;
      case 1:
        in[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 2:
        in.resize(at + 1);
        break;
      case 3:
        in.insert(pos, static_cast<std::uint8_t>(rng()));
        break;
      case 4:
        in[at] = (rng() & 1) ? 0xFF : 0x00;
        break;
      case 5: {
        const std::size_t len = std::min<std::size_t>(1 + rng() % 64, in.size() - at);
        const Input slice(pos, pos + static_cast<std::ptrdiff_t>(len));
        const int times = 1 + static_cast<int>(rng() % 64);
        for (int k = 0; k < times && in.size() < 256 * 1024; ++k)
          in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), slice.begin(), slice.end());
        break;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  if (argc == 3 && std::strcmp(argv[1], "--write-seeds") == 0) {
    for (const Seed& s : Seeds()) {
      if (!WriteAll(std::string(argv[2]) + "/" + s.name, s.bytes)) {
        std::fprintf(stderr, "%s: cannot write %s/%s\n", FUZZ_TARGET_NAME, argv[2], s.name.c_str());
        return 1;
      }
    }
    return 0;
  }
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      Input in = ReadAll(argv[i]);
      LLVMFuzzerTestOneInput(in.data(), in.size());
    }
    std::printf("%s: %d inputs ran clean\n", FUZZ_TARGET_NAME, argc - 1);
    return 0;
  }
  const std::vector<Seed> seeds = Seeds();
  if (seeds.empty()) {
    std::fprintf(stderr, "%s: no seeds (corpus %s)\n", FUZZ_TARGET_NAME, FUZZ_CORPUS_DIR);
    return 1;
  }
  for (const Seed& s : seeds) LLVMFuzzerTestOneInput(s.bytes.data(), s.bytes.size());
  std::mt19937 rng(20261212);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  unsigned runs = 0;
  for (; runs < 200000 && std::chrono::steady_clock::now() < until; ++runs) {
    Input in = seeds[rng() % seeds.size()].bytes;
    Mutate(in, rng);
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
  std::printf("%s: %zu seeds and %u mutated inputs ran clean\n", FUZZ_TARGET_NAME, seeds.size(), runs);
  return 0;
}
