// Runs a harness over the files it is given (folders: every file in them,
// in name order), once each, the way the test run replays a corpus without
// fuzzing. The fuzzing build links libFuzzer's own main instead.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {
std::filesystem::path g_seedFolder;
void putSeedFile(const char* name, const void* data, size_t size) {
  std::ofstream(g_seedFolder / name, std::ios::binary).write(static_cast<const char*>(data), std::streamsize(size));
}

// A committed seed of our writers must still select the record its writer
// wrote it for: a harness that inserts a case before others shifts their
// selectors, and their seeds then fuzz another parser unnoticed.
bool seedsKeepTheirSelectors(const std::vector<std::filesystem::path>& folders) {
  if (!StrxFuzzSeeds || folders.empty()) return true;
  StrxFuzzSeeds([](const char*, const void*, size_t) {});
  bool kept = true;
  for (const auto& folder : folders)
    for (const auto& [name, written] : strxfuzz::writtenSelectors()) {
      std::ifstream in(folder / name, std::ios::binary);
      char committed = 0;
      if (!in.get(committed)) continue;
      if (static_cast<unsigned char>(committed) != written) {
        std::fprintf(stderr, "seed %s starts with selector %u, but its writer's seed with %u: renew it (fuzz/make-seeds.sh)\n",
                     (folder / name).c_str(), unsigned(static_cast<unsigned char>(committed)), unsigned(written));
        kept = false;
      }
    }
  return kept;
}
}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  if (argc == 3 && std::string(argv[1]) == "--seeds") {
    if (!StrxFuzzSeeds) return 0;
    g_seedFolder = argv[2];
    std::filesystem::create_directories(g_seedFolder);
    StrxFuzzSeeds(putSeedFile);
    return 0;
  }
  std::vector<std::filesystem::path> inputs, folders;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      folders.push_back(arg);
      for (const auto& e : std::filesystem::recursive_directory_iterator(arg))
        if (e.is_regular_file()) inputs.push_back(e.path());
    } else if (std::filesystem::is_regular_file(arg)) {
      inputs.push_back(arg);
    } else {
      // A harness whose corpus was never committed would replay one empty input and pass.
      std::fprintf(stderr, "no corpus or input at %s\n", arg.c_str());
      return 1;
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 1;
  }
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  // After the replay, so that writing the seeds changes no state it ran on.
  return seedsKeepTheirSelectors(folders) ? 0 : 1;
}
