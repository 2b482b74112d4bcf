// Critical sections, process semaphore sets and process locks.

#include <atomic>
#include <chrono>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

#include <sys/shm.h>

#include "ldebug.h"
#include "quorshm.h"
#include "rtfixture.h"

namespace {

// Every key is made by ftok from dir_ and a project number, so the sets a test touches belong to
// the fixture's directory, and rt::semaphoreExists can look them up by the same pair.
class Semaphores : public rt::RuntimeTest {
 protected:
  key_t key(int project = QUOR_SEM_PROJECT_SHM) const { return ftok(dir_.c_str(), project); }
  // Semaphore 0 is the lock (1 free, 0 held). Semaphore 1 counts users downwards from
  // QUOR_SEM_USERS_IDLE, one step for each open. Semaphore 2 is the guard, 0 at rest.
  static int value(int id, int sem) { return semctl(id, sem, GETVAL); }
};

// Reads one byte from fd, with a generous deadline.
bool readByte(int fd, char *c) {
  // Only a failed read leads to another try; 3000 tries with 10 ms between them add up to 30
  // seconds.
  for (int waited = 0; waited < 30000; waited += 10) {
    ssize_t n = read(fd, c, 1);
    if (n == 1)
      return true;
    // End of file means that no writer is left, so further waiting cannot bring a byte.
    if (n == 0)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(CriticalSection, NullStandsForTheDefaultSection) {
  ASSERT_EQ(InitializeCriticalSection(nullptr), 0);
  ASSERT_EQ(EnterCriticalSection(nullptr), 0);
  std::atomic<bool> entered{false};
  std::thread other([&] {
    // The thread blocks here while the main thread holds the default section, so entered can turn
    // true only after the leave below.
    EXPECT_EQ(EnterCriticalSection(nullptr), 0);
    entered = true;
    EXPECT_EQ(LeaveCriticalSection(nullptr), 0);
  });
  // The sleep gives the other thread time to run into the held section before the flag is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(entered.load());
  ASSERT_EQ(LeaveCriticalSection(nullptr), 0);
  // After the join the thread has surely set the flag, so the last check does not depend on
  // timing.
  other.join();
  EXPECT_TRUE(entered.load());

  CRITICAL_SECTION cs;
  EXPECT_EQ(InitializeCriticalSection(&cs), 0);
  EXPECT_EQ(EnterCriticalSection(&cs), 0);
  EXPECT_EQ(LeaveCriticalSection(&cs), 0);
  EXPECT_EQ(DeleteCriticalSection(&cs), 0);
}

TEST_F(Semaphores, ArgumentsOutsideTheirRange) {
  // Zero is IPC_PRIVATE on Linux and would give a new set at each call; -1 is what ftok returns
  // when it fails. Neither may reach semget as a key.
  EXPECT_EQ(quorSemCreate(0, 1), -1);
  EXPECT_EQ(quorSemCreate(static_cast<key_t>(-1), 1), -1);
  int id = 5;
  EXPECT_EQ(initProcCriticalSection(716, &id), -1);
  EXPECT_EQ(initProcCriticalSection(710, &id), -1);
  // The refused calls must not have left a set behind under any project number of the valid range.
  for (int p = QUOR_SEM_PROJECT_MIN; p <= QUOR_SEM_PROJECT_MAX; ++p)
    EXPECT_FALSE(rt::semaphoreExists(dir_, p));
  // Missing temporary directory: ftok fails, the id is -1.
  strcpy(gszQuorTmpDir, "/nonexistent/quor");
  EXPECT_EQ(initProcCriticalSection(QUOR_SEM_PROJECT_SHM, &id), -1);
  // id started as 5, so the failure has to write -1 and not just leave the variable alone.
  EXPECT_EQ(id, -1);
}

TEST_F(Semaphores, OpenCountAndRemovalByTheLastCloser) {
  int a = quorSemCreate(key(), 1);
  ASSERT_GE(a, 0);
  // A second create of the same key joins the existing set. It counts as another user even within
  // one process, hence the counter at two below idle.
  int b = quorSemCreate(key(), 1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(value(a, 0), 1);
  EXPECT_EQ(value(a, 1), QUOR_SEM_USERS_IDLE - 2);
  EXPECT_EQ(value(a, 2), 0);

  // For semop a zero operation means waiting until the value is zero, which is neither a wait nor
  // a signal of this lock.
  EXPECT_EQ(quorSemOp(a, 0), -1);
  EXPECT_EQ(quorSemWait(a), 0);
  EXPECT_EQ(value(a, 0), 0);
  EXPECT_EQ(quorSemSignal(a), 0);

  // The first close moves the counter from idle - 2 to idle - 1 and keeps the set; the second
  // reaches idle and removes it.
  EXPECT_EQ(quorSemClose(a), 0);
  EXPECT_TRUE(rt::semaphoreExists(dir_, QUOR_SEM_PROJECT_SHM));
  EXPECT_EQ(value(a, 1), QUOR_SEM_USERS_IDLE - 1);
  EXPECT_EQ(value(a, 2), 0);
  EXPECT_EQ(quorSemClose(b), 0);
  EXPECT_FALSE(rt::semaphoreExists(dir_, QUOR_SEM_PROJECT_SHM));
}

TEST_F(Semaphores, FailedCloseGivesTheGuardBack) {
  int id = quorSemCreate(key(), 1);
  ASSERT_GE(id, 0);
  // A counter that says nobody has the set open: this close is one too many.
  ASSERT_EQ(semctl(id, 1, SETVAL, QUOR_SEM_USERS_IDLE), 0);
  // The guard must be back at 0 even though the close failed. The set itself is still there, so it
  // takes quorSemRemove to get rid of it.
  EXPECT_EQ(quorSemClose(id), -1);
  EXPECT_EQ(value(id, 2), 0);
  EXPECT_EQ(quorSemRemove(id), 0);
  EXPECT_FALSE(rt::semaphoreExists(dir_, QUOR_SEM_PROJECT_SHM));
}

TEST_F(Semaphores, TwoProcessesCreateOneSet) {
  // Three pipes steer the children: go starts them, ids brings their set ids back, done lets them
  // close. They keep the set open in between, so the parent can look at the counter.
  int go[2], ids[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(ids), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t children[2];
  for (pid_t &child : children) {
    child = fork();
    ASSERT_GE(child, 0);
    // The child leaves only by _exit, so the test framework and the fixture's cleanup do not run
    // twice. Codes 10 to 13 tell which step failed.
    if (child == 0) {
      char c;
      if (read(go[0], &c, 1) != 1)
        _exit(10);
      int id = quorSemCreate(key(), 1);
      if (write(ids[1], &id, sizeof id) != sizeof id)
        _exit(11);
      if (read(done[0], &c, 1) != 1)
        _exit(12);
      _exit(quorSemClose(id) == 0 ? 0 : 13);
    }
  }
  ASSERT_EQ(write(go[1], "gg", 2), 2);  // both start at the same moment
  int got[2];
  // The ids may arrive in either order. Writes this small to a pipe are atomic, so the two cannot
  // mix.
  for (int &id : got)
    ASSERT_EQ(read(ids[0], &id, sizeof id), static_cast<ssize_t>(sizeof id));
  EXPECT_GE(got[0], 0);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(value(got[0], 0), 1);
  // Both children are still waiting on done, so exactly two users are counted; the parent only
  // reads the values and does not open the set.
  EXPECT_EQ(value(got[0], 1), QUOR_SEM_USERS_IDLE - 2);
  ASSERT_EQ(write(done[1], "dd", 2), 2);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_FALSE(rt::semaphoreExists(dir_, QUOR_SEM_PROJECT_SHM));
  for (int fd : {go[0], go[1], ids[0], ids[1], done[0], done[1]})
    close(fd);
}

TEST_F(Semaphores, KilledHolderReleasesTheLock) {
  int held[2];
  ASSERT_EQ(pipe(held), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int id = -1;
    // The lock is taken before the byte is written, so once the parent has read the byte the
    // semaphore is surely held.
    if (initProcCriticalSection(QUOR_SEM_PROJECT_SHM, &id) != 0 || lockProcessResource(&gmtShm, &id) != 0)
      _exit(10);
    if (write(held[1], "L", 1) != 1)
      _exit(11);
    // pause returns after a handled signal, so the loop keeps the child alive, holding the lock,
    // until SIGKILL.
    for (;;)
      pause();
  }
  char c = 0;
  ASSERT_TRUE(readByte(held[0], &c));
  int id = -1;
  ASSERT_EQ(initProcCriticalSection(QUOR_SEM_PROJECT_SHM, &id), 0);
  EXPECT_EQ(value(id, 0), 0);  // held by the child
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  // Waiting for the child comes before the values are read: the kernel undoes its semaphore
  // operations while it exits, and a reaped child is past that point.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));

  // The system gave the child's hold and its place in the counter back.
  EXPECT_EQ(value(id, 0), 1);
  // Two users were counted before the kill; the one left is the parent, whose delete below is
  // therefore the last and removes the set.
  EXPECT_EQ(value(id, 1), QUOR_SEM_USERS_IDLE - 1);
  EXPECT_EQ(lockProcessResource(&gmtShm, &id), 0);
  EXPECT_EQ(unlockProcessResource(&gmtShm, &id), 0);
  EXPECT_EQ(deleteProcCriticalSection(&id), 0);
  EXPECT_FALSE(rt::semaphoreExists(dir_, QUOR_SEM_PROJECT_SHM));
  close(held[0]);
  close(held[1]);
}

TEST_F(Semaphores, FailedWaitLeavesTheCriticalSection) {
  CRITICAL_SECTION cs;
  ASSERT_EQ(InitializeCriticalSection(&cs), 0);
  int bad = -1;
  // The id -1 makes the semaphore wait fail after the critical section was entered;
  // lockProcessResource then has to leave the section again, which the trylock proves.
  EXPECT_EQ(lockProcessResource(&cs, &bad), -1);
  EXPECT_EQ(pthread_mutex_trylock(&cs), 0);
  pthread_mutex_unlock(&cs);
  EXPECT_EQ(enterProcCriticalSection(&bad), -1);
  EXPECT_EQ(leaveProcCriticalSection(&bad), -1);
  EXPECT_EQ(deleteProcCriticalSection(&bad), -1);
  DeleteCriticalSection(&cs);
}

TEST_F(Semaphores, IpcSetupCreatesTheTraceSets) {
  gnQuorDoDebug = 1;
  gnQuorDoFileLocks = 0;
  EXPECT_EQ(quorIPC_Setup(), 0);
  EXPECT_GE(*gpnDebugSemID, 0);
  EXPECT_GE(*gpnRmgrSemID, 0);
  EXPECT_TRUE(rt::semaphoreExists(dir_, QUOR_SEM_PROJECT_DEBUG));
  EXPECT_TRUE(rt::semaphoreExists(dir_, QUOR_SEM_PROJECT_RMGR));
  EXPECT_FALSE(rt::semaphoreExists(dir_, QUOR_SEM_PROJECT_SHM));
  // System V semaphore sets outlive the process, so the test removes what the setup created.
  EXPECT_EQ(deleteProcCriticalSection(gpnDebugSemID), 0);
  EXPECT_EQ(deleteProcCriticalSection(gpnRmgrSemID), 0);
}

TEST_F(Semaphores, IpcSetupJoinsTheRegistryWithFileLocking) {
  gnQuorDoFileLocks = 1;
  // The process and user numbers and both open files are in place before quorIPC_Setup runs.
  gpidNo = static_cast<int>(getpid());
  gnUidNo = static_cast<int>(geteuid());
  ghQuorShm = fnOpenShmFile("/.quorShm");
  ghQuorPid = fnOpenShmFile("/.quorPid");
  ASSERT_GT(ghQuorShm, 0);
  ASSERT_GT(ghQuorPid, 0);
  EXPECT_EQ(quorIPC_Setup(), 0);
  EXPECT_TRUE(rt::semaphoreExists(dir_, QUOR_SEM_PROJECT_SHM));
  EXPECT_FALSE(rt::semaphoreExists(dir_, QUOR_SEM_PROJECT_DEBUG));  // trace off
  // The id is kept in a local variable so that the segment can still be queried after closeShm.
  int segment = gnShmID;
  ASSERT_NE(segment, -1);
  struct shmid_ds ds;
  EXPECT_EQ(shmctl(segment, IPC_STAT, &ds), 0);
  EXPECT_EQ(closeShm(1), 0);
  EXPECT_EQ(shmctl(segment, IPC_STAT, &ds), -1);  // the last process removed it
  EXPECT_EQ(deleteProcCriticalSection(gpnShmSemID), 0);
  fnCloseShmFile(&ghQuorShm);
  fnCloseShmFile(&ghQuorPid);
  // Shared memory also outlives the process; if closeShm left the segment, it is removed here.
  if (shmctl(segment, IPC_STAT, &ds) == 0)
    shmctl(segment, IPC_RMID, nullptr);
}

TEST_F(Semaphores, FailedSetupIsToldOnStandardError) {
  gnQuorDoDebug = 1;
  strcpy(gszQuorTmpDir, "/nonexistent/quor");
  // The capture must begin before the setup, whose return value stays 0: the failure shows only in
  // the text and in the id -1.
  testing::internal::CaptureStderr();
  EXPECT_EQ(quorIPC_Setup(), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("712"), std::string::npos) << err;
  EXPECT_EQ(*gpnDebugSemID, -1);
}

}  // namespace
