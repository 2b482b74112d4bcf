// zpfwrite: writes a system file from a readable description.
//   zpfwrite DESCRIPTION OUTPUT.zpf
// The output is written to a temporary name beside it and renamed into
// place, so a reader never sees half a file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "toolout.h"
#include "zpfdesc.h"

namespace {
const char kUsage[] =
    "usage: zpfwrite DESCRIPTION OUTPUT.zpf\n"
    "Writes a system file of record version 22 to 25 from a readable\n"
    "description ([system NAME], [watch], [input] and [output] blocks of\n"
    "field = value lines; see tools/zpfwrite/README.md).\n";
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "-?") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
  if (argc != 3) {
    fputs(kUsage, stderr);
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    fprintf(stderr, "zpfwrite: cannot read %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::vector<unsigned char> image;
  std::string error;
  if (!zpfBuildFromDescription(text.str(), &image, &error)) {
    fprintf(stderr, "zpfwrite: %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  if (!outputMayBeReplaced("zpfwrite", argv[2]))
    return 1;
  std::string tmp = std::string(argv[2]) + ".part";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    fprintf(stderr, "zpfwrite: cannot create %s: %s\n", tmp.c_str(), strerror(errno));
    return 1;
  }
  size_t done = 0;
  while (done < image.size()) {
    ssize_t n = write(fd, image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fprintf(stderr, "zpfwrite: cannot write %s: %s\n", tmp.c_str(), strerror(errno));
      close(fd);
      unlink(tmp.c_str());
      return 1;
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), argv[2]) != 0) {
    fprintf(stderr, "zpfwrite: cannot finish %s: %s\n", argv[2], strerror(errno));
    unlink(tmp.c_str());
    return 1;
  }
  return 0;
}
