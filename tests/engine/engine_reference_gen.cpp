// Writes the bit-pattern record of the engine scenarios, the reference the
// other builds are compared with: engine_reference_gen <module> <file>.
#include <cstdio>
#include <string>

#include "tests/engine/engine_scenarios.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <engine module> <reference file>\n", argv[0]);
    return 2;
  }
  std::string error;
  const std::string record = engine_test::engine_run_scenarios(argv[1], error);
  if (record.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  FILE *f = std::fopen(argv[2], "wb");
  if (f == nullptr || std::fwrite(record.data(), 1, record.size(), f) != record.size() ||
      std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
