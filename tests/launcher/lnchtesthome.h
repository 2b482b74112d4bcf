// A temporary home directory for launcher-core tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

struct TestHome {
  std::filesystem::path dir;
  TestHome() {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a literal.
    char tmpl[] = "/tmp/lnchtest.XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("ZYR_HOME_DIR", dir.c_str(), 1);
  }
  ~TestHome() {
    std::error_code ec;
    // The error code form does not throw on a failed removal, which matters inside a destructor.
    std::filesystem::remove_all(dir, ec);
  }
  std::string path(const std::string& rel) const { return (dir / rel).string(); }
  void write(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel, std::ios::binary) << text;
  }
};
