// mapc's parser: the input is map source.  What compiles must load: the
// image decodes, and encoding what was decoded gives the same image.
#include <cstdlib>
#include <string>

#include "vornmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string source(reinterpret_cast<const char*>(data), size);
  std::string image, error;
  if (!vorn::CompileSource(source, image, error)) {
    if (error.empty()) abort();  // a refusal says why
    return 0;
  }
  vorn::MapDef def;
  if (vorn::DecodeImage(image, def) != 0) abort();
  if (vorn::EncodeImage(def) != image) abort();
  return 0;
}
