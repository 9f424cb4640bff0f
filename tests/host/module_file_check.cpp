// Prints why each module file given must not be loaded, as the run path asks
// before it loads one: exit 2 when any file has a problem, 0 when all may be
// loaded. Used by the damaged-file tests.
#include <iostream>

#include "host/core/elf_reader.h"

int main(int argc, char **argv) {
  int rc = 0;
  for (int k = 1; k < argc; ++k) {
    std::string problem = vqhost::module_file_problem(argv[k]);
    if (problem.empty()) {
      std::cout << argv[k] << ": may be loaded\n";
    } else {
      std::cerr << problem << "\n";
      rc = 2;
    }
  }
  return rc;
}
