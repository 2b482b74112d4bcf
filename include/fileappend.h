// fileappend.h - what the commit of outputs and the file adapter's recovery
// of an interrupted commit share: adding the bytes of a file to the end of a
// target, undone when it cannot complete, and flushing the directory of a
// rename.
#pragma once

#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "writeall.h"

// fdatasync of fd: 0, or its errno.  A FIFO, socket or device holds nothing
// of its own on the disk (Linux refuses its sync, EINVAL): it counts as
// synced once written.
inline int syncData(int fd) {
  if (fdatasync(fd) == 0) return 0;
  const int err = errno;
  struct stat st;
  if (err == EINVAL && fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return 0;
  return err;
}

// Closing a duplicate of fd reports delayed write errors (network file
// systems) while fd stays open: 0, or the error.
inline int delayedWriteError(int fd) {
  const int probe = dup(fd);
  return probe >= 0 && close(probe) == 0 ? 0 : errno ? errno : EIO;
}

// Appends every byte of the file `from` to `to` (a descriptor opened with
// O_APPEND whose size before this append is sizeBefore), in chunks of 32768
// bytes; `midway`, when given, is called once after the first chunk.  With
// `sync` the target is flushed to the disk before the append counts as done.
// Returns 0, or the errno of what failed (the source cannot be read, a short
// write, a delayed write error, no memory); then the target is cut back to
// sizeBefore and *restored tells whether that succeeded.
inline int appendFileTo(int to, const char* from, off_t sizeBefore, bool sync, bool* restored,
                        void (*midway)() = nullptr) {
  constexpr size_t kChunk = 32768;
  *restored = true;
  int err = 0;
  const int in = open(from, O_RDONLY | O_CLOEXEC);
  char* buffer = in >= 0 ? static_cast<char*>(malloc(kChunk)) : nullptr;
  if (in < 0) {
    err = errno;
  } else if (!buffer) {
    err = ENOMEM;
  } else {
    for (bool first = true;; first = false) {
      const ssize_t got = read(in, buffer, kChunk);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        err = errno;
        break;
      }
      if (got == 0) break;
      errno = 0;
      if (!writeAll(to, buffer, static_cast<size_t>(got))) {
        err = errno ? errno : EIO;
        break;
      }
      if (first && midway) midway();
    }
  }
  free(buffer);
  if (in >= 0) close(in);
  if (err == 0) err = delayedWriteError(to);
  if (err == 0 && sync) err = syncData(to);
  if (err != 0) *restored = ftruncate(to, sizeBefore) == 0;
  return err;
}

// The directory part of `path`: "." for a bare name, "/" for one in the root.
inline std::string directoryOf(const char* path) {
  const char* slash = strrchr(path, '/');
  return !slash ? "." : slash == path ? "/" : std::string(path, slash);
}

// Flushes the directory of `path` (the directory part of the name, "." for
// none), so that a rename or a new name in it is on the disk.  0, or the
// errno of what failed.
inline int syncDirectory(const char* path) {
  const int fd = open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return err;
}

// The name that keeps the target a rename replaces while the run's later
// commits may still fail, beside the shadow: the shadow's own with its card
// letter (I or O) made K, so that after a crash the sweep of left-over run
// files takes it as it takes the shadow.  Empty for a shadow name of
// another form.
inline std::string keptName(const char* shadow) {
  std::string name = shadow ? shadow : "";
  const size_t slash = name.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  if (name.size() < base + 5 || name.compare(name.size() - 4, 4, ".tmp") != 0) return {};
  const size_t dot = name.rfind('.', name.size() - 5);
  size_t letter = dot != std::string::npos && dot >= base ? dot + 1 : base;
  if (name[letter] != 'I' && name[letter] != 'O') letter = base;  // the short form: the letter first
  if (name[letter] != 'I' && name[letter] != 'O') return {};
  name[letter] = 'K';
  return name;
}

// Gives the file `path` the second name `name` (a left-over of that name is
// replaced): the target a rename is about to replace, kept.
inline bool linkAnew(const char* path, const std::string& name) {
  if (link(path, name.c_str()) == 0) return true;
  if (errno != EEXIST || unlink(name.c_str()) != 0) return false;
  return link(path, name.c_str()) == 0;
}

// ---- the intent of an append, beside its target ------------------------------
// Whoever holds a target's lock (its flock) to append to it first leaves the
// append's intent beside it, ".<name>.append.tmp" next to the file the name
// leads to: the target's file, its size before the append and after it, the
// owner (the digits of the process-and-time stamp of the journal that
// records the append) and whether that journal does; and takes it away once
// the last byte is written, still holding the lock.  An intent found by the
// next holder of the lock is a torn append of a holder that ended: it is cut
// back before anything else is appended.  A journaled one leaves a note,
// ".<name>.<owner>.cut.tmp", for the recovery of that journal, which then
// knows its append undone whatever was appended after it since.
struct AppendIntent {
  unsigned long long dev = 0, ino = 0;
  long long from = 0, to = 0;
  bool journaled = false;
  std::string owner;
};

// The name beside the target's file (a target that is a symbolic link: the
// file it leads to) of its intent, or with an owner of that owner's note.
inline std::string intentName(const char* target, const std::string& owner = {}) {
  std::string path = target;
  struct stat st;
  if (lstat(target, &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = realpath(target, nullptr)) {
      path = real;
      free(real);
    }
  }
  const size_t slash = path.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, base) + "." + path.substr(base) + (owner.empty() ? "" : "." + owner) +
         (owner.empty() ? ".append.tmp" : ".cut.tmp");
}

// A record file that steers a cut or a take-back is acted on only when it is
// a regular file of this process's user that its group and others cannot
// write: a stranger's file never steers one.
inline bool ownRecordFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// Writes such a record whole under `name` (0600); whatever stands under the
// name (a stranger's file left alone) is replaced, not written into.  False
// when it cannot be, and nothing is left then.
inline bool writeRecordFile(const std::string& name, const char* data, size_t size) {
  unlink(name.c_str());
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = writeAll(fd, data, size);
  close(fd);
  if (!ok) unlink(name.c_str());
  return ok;
}

// Writes an intent (or a note) whole under `name`; false when it cannot be.
inline bool writeIntent(const std::string& name, const AppendIntent& a) {
  char text[256];
  const int n = snprintf(text, sizeof text, "append dev=%llu ino=%llu from=%lld to=%lld journal=%d owner=%s end\n",
                         a.dev, a.ino, a.from, a.to, a.journaled ? 1 : 0, a.owner.empty() ? "-" : a.owner.c_str());
  if (n <= 0 || static_cast<size_t>(n) >= sizeof text) return false;
  return writeRecordFile(name, text, static_cast<size_t>(n));
}

// Reads an intent or a note: 1, 0 when there is none, -1 for one cut short
// (its writer ended before the append began).  One that is not a regular
// file of this process's user, or that its group or others can write, is
// none: a stranger's file never steers a cut.
inline int readIntent(const std::string& name, AppendIntent* a) {
  const int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ELOOP ? 0 : -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !ownRecordFile(st)) {
    close(fd);
    return 0;
  }
  char text[256];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  text[got > 0 ? got : 0] = '\0';
  char owner[128];
  int journaled = 0;
  if (sscanf(text, "append dev=%llu ino=%llu from=%lld to=%lld journal=%d owner=%127s end\n", &a->dev, &a->ino,
             &a->from, &a->to, &journaled, owner) != 6 ||
      !strstr(text, " end\n"))
    return -1;
  a->journaled = journaled != 0;
  a->owner = strcmp(owner, "-") == 0 ? "" : owner;
  return 1;
}

// Takes the intent `name` away once its append is done or undone, its
// target's lock still held.  Where the name cannot be removed (a directory
// that lets nothing out: append-only or immutable), the intent is emptied
// instead: an empty one was cut short before its append began and cuts
// nothing back, so that the next holder never takes a whole append for a
// torn one.  False, with errno, when neither can be done.
inline bool dropIntent(const std::string& name) {
  if (unlink(name.c_str()) == 0 || errno == ENOENT) return true;
  const int err = errno;
  const int fd = open(name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  const bool emptied = fd >= 0 && fstat(fd, &st) == 0 && ownRecordFile(st) && ftruncate(fd, 0) == 0;
  const int why = fd < 0 ? errno : err;
  if (fd >= 0) close(fd);
  errno = why;
  return emptied;
}

// As the holder of the lock of `target` (open as fd): a torn append that a
// holder before left is cut back to the size before it, and its intent
// goes (for a journaled one: becomes its owner's note).  1 when something
// was cut back (*cut: what), 0 when there was nothing to cut, -1 when the
// target could not be cut back.
inline int cutBackTorn(int fd, const char* target, AppendIntent* cut) {
  const std::string name = intentName(target);
  AppendIntent a;
  const int found = readIntent(name, &a);
  if (found == 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  const bool sameFile = found > 0 && a.dev == static_cast<unsigned long long>(st.st_dev) &&
                        a.ino == static_cast<unsigned long long>(st.st_ino);
  // The intent of another file, one that has replaced the held file under
  // the name since: that file's holder's, not this one's to judge.
  struct stat named;
  if (found > 0 && !sameFile && stat(target, &named) == 0 && (named.st_dev != st.st_dev || named.st_ino != st.st_ino))
    return 0;
  // Still the file and the sizes of the intent: its append had begun, or
  // was about to.
  const bool torn = sameFile && st.st_size >= a.from && st.st_size <= a.to;
  int rc = 0;
  if (torn && st.st_size > a.from) {
    if (ftruncate(fd, a.from) != 0 || fdatasync(fd) != 0) return -1;
    rc = 1;
    *cut = a;
  }
  if (torn && a.journaled && !a.owner.empty() && rename(name.c_str(), intentName(target, a.owner).c_str()) == 0)
    return rc;
  dropIntent(name);
  return rc;
}
