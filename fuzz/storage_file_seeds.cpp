// Writes every database file fixture of the tests into the folder given, one file per fixture, as
// the seeds of the database file fuzz target.
#include <cstdio>
#include <fstream>
#include <string>

#include "DatabaseFixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
    return 2;
  }
  for (const fixtures::NamedFile& f : fixtures::AllFiles()) {
    std::ofstream out(std::string(argv[1]) + "/" + f.name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", f.name.c_str());
      return 1;
    }
  }
  return 0;
}
