// The initialisation-file (INI) reader of the platform interface: the input
// is the file; the sections and keys the launcher and the resource manager
// read are looked up, and so is every "key=" of the file in its section.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzzhelp.h"
#include "vpiprofile.h"

namespace {

// (section, key) of each "key=value" line, the section as last opened.
std::vector<std::pair<std::string, std::string>> keysIn(const std::string& file) {
  std::vector<std::pair<std::string, std::string>> keys;
  std::string section;
  for (const std::string& line : fuzzhelp::Lines(file)) {
    if (keys.size() >= 32) break;
    if (!line.empty() && line[0] == '[') {
      size_t close = line.find(']');
      if (close != std::string::npos) section = line.substr(1, close - 1);
      continue;
    }
    size_t eq = line.find('=');
    if (eq != std::string::npos) keys.emplace_back(section, line.substr(0, eq));
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzzhelp::WriteScratch("zyr.ini", data, size);
  char work[1024];
  HPROFILE profile = myOpenPrivateProfile(path.c_str(), work, sizeof work);
  if (profile == nullptr) {
    // Only what is no text is refused (UTF-16, NUL bytes, lines ended by a
    // carriage return alone), and always with what it is.
    std::string_view t(reinterpret_cast<const char*>(data), size);
    if (t.substr(0, 3) == "\xef\xbb\xbf") t.remove_prefix(3);
    const bool utf16 = t.size() >= 2 && (t.substr(0, 2) == "\xff\xfe" || t.substr(0, 2) == "\xfe\xff");
    const bool noText = utf16 || t.find('\0') != std::string_view::npos ||
                        (t.find('\r') != std::string_view::npos && t.find('\n') == std::string_view::npos);
    if (!noText || *myPrivateProfileError() == '\0') abort();
    return 0;
  }

  auto keys = keysIn(fuzzhelp::Text(data, size));
  keys.emplace_back("Launcher", "MaxThreads");
  keys.emplace_back("Launcher", "LauncherLog");
  keys.emplace_back("Resource Manager", "TriggerSpoolDir");
  keys.emplace_back("Q7File", "Journaling");
  for (const auto& [section, key] : keys) {
    myGetPrivateProfileInt(section.c_str(), key.c_str(), -7, profile);
    for (int room : {1, 8, 262}) {
      std::vector<char> buffer(static_cast<size_t>(room) + 1, 'x');
      int n = myGetPrivateProfileString(section.c_str(), key.c_str(), "default", buffer.data(), room, profile);
      if (n < 0 || n >= room || buffer[static_cast<size_t>(n)] != '\0' || buffer[static_cast<size_t>(room)] != 'x')
        abort();
    }
  }
  myClosePrivateProfile(profile);
  return 0;
}
