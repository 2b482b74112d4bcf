// zpfwrite: writes a system file from a readable description.
//   zpfwrite DESCRIPTION OUTPUT.zpf
// The output is written to a temporary name beside it and renamed into
// place, so a reader never sees half a file; a file it replaces keeps its
// permissions.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "replacefile.h"
#include "sourcefile.h"
#include "stdfds.h"
#include "zpfdesc.h"

namespace {
const char kUsage[] =
    "usage: zpfwrite DESCRIPTION OUTPUT.zpf\n"
    "Writes a system file of record version 22 to 25 from a readable\n"
    "description ([system NAME], [watch], [input] and [output] blocks of\n"
    "field = value lines; see tools/zpfwrite/README.md).\n";
}

int main(int argc, char** argv) {
  holdStandardDescriptors();
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "-?") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
  if (argc != 3) {
    fputs(kUsage, stderr);
    return 2;
  }
  std::string text, error;
  if (!readSourceFile(argv[1], &text, &error)) {
    fprintf(stderr, "zpfwrite: cannot read %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  std::vector<unsigned char> image;
  if (!zpfBuildFromDescription(text, &image, &error)) {
    fprintf(stderr, "zpfwrite: %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  if (!replaceFileWhole(argv[2], image.data(), image.size(), &error)) {
    fprintf(stderr, "zpfwrite: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
