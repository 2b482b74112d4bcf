// Shared helpers of the runtime-support tests: a private temporary
// directory per test (its System V keys reserved for the test), a clean
// environment, and removal of every System V semaphore set keyed by that
// directory.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../common/ipckeys.h"

#include "quorsem.h"
#include "quorutil.h"

namespace rt {

inline std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Removes the semaphore sets of projects 711 to 715 keyed by dir.
inline void removeSemaphores(const std::string &dir) {
  for (int project = QUOR_SEM_PROJECT_MIN; project <= QUOR_SEM_PROJECT_MAX; ++project) {
    key_t key = ftok(dir.c_str(), project);
    if (key == -1)
      continue;
    int id = semget(key, 0, 0);
    if (id != -1)
      semctl(id, 0, IPC_RMID);
  }
}

inline bool semaphoreExists(const std::string &dir, int project) {
  key_t key = ftok(dir.c_str(), project);
  return key != -1 && semget(key, 0, 0) != -1;
}

// A descriptor that keeps every write apart: one end of a local
// sequenced-packet socket pair, whose other end gives each write() made on
// it as one message.  For the writers that must put a record in one write.
// A few writes per test: the pair holds only some messages unread.
class WriteRecorder {
 public:
  WriteRecorder() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0); }
  ~WriteRecorder() {
    for (int fd : fds_)
      if (fd >= 0)
        close(fd);
  }
  WriteRecorder(const WriteRecorder &) = delete;
  WriteRecorder &operator=(const WriteRecorder &) = delete;

  int fd() const { return fds_[0]; }

  // What each write sent since the last call, in order.
  std::vector<std::string> writes() {
    std::vector<std::string> sent;
    std::string buf(1 << 20, '\0');
    for (ssize_t n; (n = recv(fds_[1], buf.data(), buf.size(), MSG_DONTWAIT)) >= 0;)
      sent.emplace_back(buf.data(), static_cast<size_t>(n));
    return sent;
  }

 private:
  int fds_[2] = {-1, -1};
};

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keyed_ = std::make_unique<quortest::KeyedDir>("/tmp/quorrt.XXXXXX");
    dir_ = keyed_->path();
    for (const char *name : {"ZYR_DEBUG", "QUOR_DEBUG", "ZYR_FILE_LOCKING", "QUOR_FILE_LOCKING", "ZYR_DBG_FILE_SIZE",
                             "QUOR_DBG_FILE_SIZE", "ZYR_TMP_DIR", "ZYR_HOME_DIR"})
      unsetenv(name);
    strcpy(gszQuorTmpDir, dir_.c_str());
    strcpy(gszQuorHomeDir, dir_.c_str());
    gnQuorDoDebug = 0;
    gnQuorDoFileLocks = 0;
    glMaxDebugFileSize = QUOR_DBG_SIZE_MIN;
  }

  void TearDown() override {
    if (ghQuorDebugInfo > 0)
      close(ghQuorDebugInfo);
    ghQuorDebugInfo = -1;
    *gpnDebugSemID = -1;
    *gpnShmSemID = -1;
    *gpnRmgrSemID = -1;
    removeSemaphores(dir_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0)
      ADD_FAILURE() << "cannot remove " << dir_;
    keyed_.reset();
  }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  std::string dir_;
  std::unique_ptr<quortest::KeyedDir> keyed_;
};

}  // namespace rt
