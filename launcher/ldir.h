// The directory reader of system-file discovery and directory monitoring,
// and the change detection that watches a directory by polling it.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "lnchglob.h"

// One file the change detection tracks: its name, size and modification time.
struct FILENODE {
  char* pszName;
  off_t size;
  struct timespec tModified;
  struct FILEENTRY* pEntry;  // its entry in the tracked-file list
};

// One entry of the tracked-file list, in the order the files were found.
struct FILEENTRY {
  char* pszName;       // the node's name
  int bSeen;           // seen in the pass under way
  int bDeleted;        // reported deleted
  FILENODE* pNode;
  FILEENTRY* pNext;
  FILEENTRY* pPrev;
};

// The name, size and modification time of a reader's current entry (setMFD).
struct MODFILEDATA {
  const char* pszName;
  off_t size;
  struct timespec tModified;
};

// The state of one directory reader; the fields after statInfo serve the
// change detection.
struct FILEINFO {
  int bOpen;            // the directory is open
  int bIsFile;          // the current entry is a regular file
  int nNameMax;         // longest file name (255 when unknown)
  int nErrStatus;       // last status; FOUND_EndOfDir at the end of the directory
  DIR* hDir;
  struct stat statInfo;  // of the current entry
  char* pChangedDir;     // directory of the last change (heap copy)
  char* pszFileName;     // name of the current entry
  char* pszChangedFile;  // name of the last changed file (heap copy)
  int nChangeKind;       // 1 new file, 2 changed file, 3 deleted file
  int bEndOfDir;         // the reader passed the end of the directory and rewound
  void* pNodeRoot;       // tsearch tree of FILENODE, by name
  FILEENTRY* pFileHead;
  FILEENTRY* pFileCursor;
  FILEENTRY* pFileTail;
  int bDeleteWalk;       // the delete check of a pass is under way
  FILENODE* pFoundNode;  // the node last added
  int bSecondPass;       // the current entry opens the next pass and is still to be looked at
  int bStop;
  int bRewind;
  int bQuit;
  int bFound;            // quorFindFiles: a match was found
};

// The reader's name buffer (nNameMax + 1 bytes); 0, or -1 when one is there
// already or none can be had.
int createFileName(FILEINFO* info);
// stat of `dir`/name of the current entry ("./" for an empty dir) into
// statInfo; 0, or -1.
int getFileStat(FILEINFO* info, const char* dir);
// Like findFile; without a pattern the last component of `dir` is the
// pattern (with `cut` 1 the directory is then what stands before it).
// Sets bFound; 0 found or end of the directory, -1 on an error.
int quorFindFiles(FILEINFO* info, const char* dir, const char* pattern, int cut);
// A heap copy of `dir` when it names a directory that can be read, else
// null (each failure traced).
char* dirMonitorCheck(const char* dir);
// One polling step of change detection over `dir`: 1 when a change was
// found (nChangeKind, pszChangedFile, pChangedDir), 0 when a whole pass
// found none, -1 on an error.
int scanDir(FILEINFO* info, const char* dir);
FILENODE* addNode(FILEINFO* info, const char* name, const struct stat* st);
// 1 when the file's modification time grew since the node was taken.
int checkFileChange(const FILENODE* node, const struct stat* st);
// strcmp of the nodes' names.
int fileNodeCompare(const void* a, const void* b);
int addToFileList(FILEINFO* info, FILENODE* node);
int deleteNode(FILEINFO* info, FILENODE* node);
int deleteFileData(FILEINFO* info, FILEENTRY* entry);
void updateFileData(FILENODE* node, const struct stat* st);
// The first tracked file not seen in the pass: reported deleted (kind 3) and
// forgotten; 1, or 0 when every file was seen (the marks are then cleared
// for the next pass).
int doDeleteCheck(FILEINFO* info);
// Empties the tree and the list and frees the change record.
void doCleanup(FILEINFO* info);
void printFileList(const FILEINFO* info);
void setMFD(MODFILEDATA* out, const FILEINFO* info);
// -1, 0 or 1 as a is below, equal to or above b.
int quorCompareFileTime(const struct timespec* a, const struct timespec* b);
