// Replays inputs through a fuzz harness without libFuzzer, so that every build with tests
// compiles and links each harness and runs its committed corpus (a harness nobody builds
// otherwise rots unseen). Every file named on the command line, and every regular file below a
// folder named there (in name order), goes to LLVMFuzzerTestOneInput once, after the empty
// input and a single zero byte, which libFuzzer also tries first. A fault ends the program the
// way it ends a fuzzing run (an abort, a sanitizer's report); the name of the input that was
// running is printed before it starts.
//   fuzz/<harness>_replay CORPUS_DIR [FILE…]
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Harnesses that prepare something once define it; most do not.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

void replay(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  std::printf("%s (%zu bytes)\n", name.c_str(), bytes.size());
  std::fflush(stdout);
  // An empty vector's data() may be null; the harness gets a valid pointer as from libFuzzer.
  static const std::uint8_t none = 0;
  LLVMFuzzerTestOneInput(bytes.empty() ? &none : bytes.data(), bytes.size());
}

bool readFile(const fs::path& path, std::vector<std::uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The files a command-line argument names: itself, or the regular files below it.
bool collect(const fs::path& argument, std::vector<fs::path>& files) {
  std::error_code error;
  if (fs::is_regular_file(argument, error)) {
    files.push_back(argument);
    return true;
  }
  if (!fs::is_directory(argument, error)) return false;
  std::vector<fs::path> found;
  for (fs::recursive_directory_iterator it(argument, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file(error)) found.push_back(it->path());
  }
  if (error) return false;
  std::sort(found.begin(), found.end());
  files.insert(files.end(), found.begin(), found.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR_OR_FILE...\n", argv[0]);
    return 2;
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<fs::path> files;
  for (int k = 1; k < argc; ++k) {
    if (!collect(argv[k], files)) {
      std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[k]);
      return 2;
    }
  }
  // A corpus that lost its files would otherwise pass having replayed nothing.
  if (files.empty()) {
    std::fprintf(stderr, "%s: no corpus files\n", argv[0]);
    return 2;
  }
  replay("(empty input)", {});
  replay("(one zero byte)", {0});
  std::vector<std::uint8_t> bytes;
  for (const auto& file : files) {
    if (!readFile(file, bytes)) {
      std::fprintf(stderr, "%s: cannot read %s\n", argv[0], file.c_str());
      return 2;
    }
    replay(file.string(), bytes);
  }
  std::printf("replayed %zu corpus files\n", files.size());
  return 0;
}
