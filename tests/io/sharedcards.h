// A test directory with a registry of its own: this process joins it, and
// another registry participant (a helper process driven over pipes) can hold
// files in it.  Everything is left, detached and removed at the end.
#pragma once

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "ldebug.h"
#include "quorsem.h"
#include "quorshm.h"
#include "quorutil.h"
#include "shm_procs.h"

namespace iotest {

class SharedCards : public ::testing::Test {
  protected:
    ShmTestDir dir;
    std::unique_ptr<ShmHelper> other;
    bool joined = false;

    // This process joins the registry of the test's directory.
    void join() {
        std::snprintf(gszQuorTmpDir, sizeof gszQuorTmpDir, "%s", dir.path().c_str());
        gpidNo = static_cast<int>(getpid());
        gnUidNo = static_cast<int>(geteuid());
        gnQuorDoFileLocks = 1;
        InitializeCriticalSection(&gmtShm);
        ghQuorShm = fnOpenShmFile("/.quorShm");
        ghQuorPid = fnOpenShmFile("/.quorPid");
        ASSERT_GE(ghQuorShm, 0);
        ASSERT_GE(ghQuorPid, 0);
        ASSERT_EQ(initProcCriticalSection(QUOR_SEM_PROJECT_SHM, gpnShmSemID), 0);
        ASSERT_EQ(openShm(), 0);
        joined = true;
    }
    // Another process holds name exclusively (its slot 0).
    void holdElsewhere(const std::string &name) {
        other = std::make_unique<ShmHelper>(dir.path());
        ASSERT_TRUE(other->running());
        ASSERT_EQ(other->rc("join"), 0);
        ASSERT_EQ(other->rc("open c " + dir.file(name)), 0);
        ASSERT_EQ(other->fac(0, QUOR_FAC_EXCLUSIVE), QUOR_FAC_GRANTED);
    }
    void TearDown() override {
        // The other process leaves first; this one, the last user, then
        // detaches and removes the registry's segment and semaphores.
        if (other) {
            EXPECT_EQ(other->rc("leave"), 0);
            other->quit();
        }
        if (joined) {
            EXPECT_EQ(closeShm(1), 0);
            deleteProcCriticalSection(gpnShmSemID);
            fnCloseShmFile(&ghQuorShm);
            fnCloseShmFile(&ghQuorPid);
        }
        gnQuorDoFileLocks = 0;
        other.reset();
        EXPECT_EQ(shmLeftovers(dir.path()), "");
        // Sets last touched by this process are not the helpers': look for them too.
        for (int project : {QUOR_SEM_PROJECT_SHM, QUOR_SEM_PROJECT_DEBUG}) {
            key_t key = ftok(dir.path().c_str(), project);
            int sem = key == -1 ? -1 : semget(key, 0, 0);
            if (sem >= 0 && semctl(sem, 0, GETPID) == getpid()) {
                ADD_FAILURE() << "semaphore set of project " << project << " left behind";
                semctl(sem, 0, IPC_RMID);
            }
        }
    }
};

}  // namespace iotest
