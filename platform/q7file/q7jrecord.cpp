// q7jrecord.cpp - the lines of the file adapter's journal: how a run's
// records are written (its time, its fields, its checksum) and how a journal
// is read back into its runs, up to its last whole line.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "q7file_int.h"
#include "writeall.h"

namespace q7j {

namespace {

// The local time of a record, to the millisecond.  The date and time of
// the second are kept per thread: localtime_r takes the C library's time
// zone lock, which every thread writing records would otherwise share.
std::string stamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // No real second equals -1, so a thread's first call formats the head before anything reads it.
  // Later calls within the same second reuse it and add only their own milliseconds.
  thread_local time_t second = -1;
  thread_local char head[48];
  if (ts.tv_sec != second) {
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    second = ts.tv_sec;
  }
  char buf[64];
  // The milliseconds are cut, not rounded: 987654321 ns gives .987, so a stamp never shows the
  // next second early. The stamp holds one blank, which parseLine relies on when it counts words.
  snprintf(buf, sizeof buf, "%s.%03ld", head, ts.tv_nsec / 1000000);
  return buf;
}

uint32_t checksum(std::string_view text) {
  return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

// key=value fields of a record, after its time.
struct Fields {
  std::string kind;
  std::vector<std::string> words;
  std::map<std::string, std::string> values;

  // A missing key gives -1, which callers use as "not recorded" or clamp to 0. A value that does
  // not start with a number reads as 0, not as missing.
  long long number(const char* key) const {
    auto it = values.find(key);
    return it == values.end() ? -1 : std::atoll(it->second.c_str());
  }
  unsigned long long unsignedNumber(const char* key) const {
    auto it = values.find(key);
    return it == values.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10);
  }
  // A missing key and a "-" both come back as an empty string, so callers cannot tell them apart.
  std::string text(const char* key) const {
    auto it = values.find(key);
    return it == values.end() ? std::string() : unescaped(it->second);
  }
};

// A whole line: its checksum holds.  false for a cut or damaged one.
bool parseLine(std::string_view text, Fields* out) {
  // The tail must be exactly 13 characters: 5 for " crc=" and 8 hex digits, with the newline
  // already taken off by the caller. The blanks in names are escaped, so a name holding " crc="
  // cannot be mistaken for it.
  const size_t at = text.rfind(" crc=");
  if (at == std::string_view::npos || text.size() - at != 13) return false;
  if (std::strtoul(std::string(text.substr(at + 5)).c_str(), nullptr, 16) != checksum(text.substr(0, at)))
    return false;
  std::vector<std::string> words;
  // Runs of blanks count as one separator, so the two-blank indent of IN, OUT and CHECK lines does
  // not shift the words. Date and time are words 0 and 1, which puts the kind at 2.
  for (size_t i = 0; i < at;) {
    while (i < at && text[i] == ' ') ++i;
    size_t j = i;
    while (j < at && text[j] != ' ') ++j;
    if (j > i) words.emplace_back(text.substr(i, j - i));
    i = j;
  }
  if (words.size() < 3) return false;
  out->kind = words[2];
  for (size_t w = 3; w < words.size(); ++w) {
    // Only the first '=' splits, because escaped() leaves that character alone: "name=a=b" gives
    // the key "name" and the value "a=b". A word without one, such as the index of an IN line,
    // goes to words.
    const size_t eq = words[w].find('=');
    if (eq == std::string::npos)
      out->words.push_back(words[w]);
    else
      out->values[words[w].substr(0, eq)] = words[w].substr(eq + 1);
  }
  return true;
}

}  // namespace

std::string escaped(const char* s) {
  if (s == nullptr) return "-";
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    // parseLine splits at blanks and parseJournal at newlines, so neither may appear raw in a
    // name; the backslash is escaped to keep the way back unambiguous. "a b" becomes "a\x20b".
    // Bytes from 0x80 up pass unchanged, and reading through unsigned char keeps them from
    // comparing as negative.
    if (*p < 0x20 || *p == 0x7f || *p == '\\' || *p == ' ') {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02X", *p);
      out += hex;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out.empty() ? "-" : out;
}

std::string unescaped(std::string_view s) {
  if (s == "-") return {};
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs four characters, so the last one at i + 3 must still be inside the string. A
    // backslash that starts no such sequence is copied as it is. The step of 3 plus the loop's own
    // increment passes the whole escape.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out += static_cast<char>(std::strtoul(std::string(s.substr(i + 2, 2)).c_str(), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string line(const std::string& record) {
  std::string text = stamp() + " " + record;
  char crc[24];
  // The checksum covers the time, the blank and the record, but not its own field or the newline.
  // parseLine sums the same span, so a change to the layout here must be made there too.
  snprintf(crc, sizeof crc, " crc=%08x\n", checksum(text));
  return text + crc;
}


int writeRecords(int fd, const std::string& records, bool sync, off_t end) {
  struct stat st {};
  // When the size is unknown and fstat fails, end becomes 0 from the zeroed st. sized then stays
  // false and prevents the truncation below from emptying the whole journal.
  const bool sized = end >= 0 || fstat(fd, &st) == 0;
  if (end < 0) end = st.st_size;
  // Cleared so that a failed write which sets no errno is reported as EIO rather than with a stale
  // code. The code is saved before ftruncate, which may change errno.
  errno = 0;
  if (!writeAll(fd, records.data(), records.size())) {
    const int err = errno ? errno : EIO;
    if (sized && ftruncate(fd, end) != 0) {
      // The cut line stays; the reader stops there.
    }
    return -err;
  }
  if (sync && fdatasync(fd) != 0) return -errno;
  return 0;
}

std::string openRecords(int32_t instance, uint16_t nIn, const JOURNALINPUT* ins, uint16_t nOut,
                        const JOURNALOUTPUT* outs) {
  // The counts announced here must match the lines that follow, inputs first and then outputs:
  // parseJournal counts them down in that order and stops at anything else.
  std::string rec = line("OPEN instance=" + std::to_string(instance) + " inputs=" + std::to_string(nIn) +
                         " outputs=" + std::to_string(nOut));
  for (unsigned i = 0; i < nIn; ++i) {
    // The identity of the file as it is now, when it is the one the launcher
    // saw (its size and time): recovery deletes that very file only.
    struct stat st {};
    // The size is compared in its low 32 bits, the width of dwSize, and either the modification or
    // the change time may match. If anything differs, device and inode are written as 0, meaning
    // not recorded.
    const bool same = ins[i].pszName && stat(ins[i].pszName, &st) == 0 &&
                      static_cast<uint32_t>(st.st_size) == ins[i].dwSize &&
                      (st.st_mtime == ins[i].tModified || st.st_ctime == ins[i].tModified);
    rec += line("  IN " + std::to_string(i) + " size=" + std::to_string(ins[i].dwSize) +
                " mtime=" + std::to_string(ins[i].tModified) + " dev=" + std::to_string(same ? st.st_dev : 0) +
                " ino=" + std::to_string(same ? st.st_ino : 0) + " name=" + escaped(ins[i].pszName));
  }
  for (unsigned i = 0; i < nOut; ++i)
    rec += line("  OUT " + std::to_string(i) + " state=" + std::to_string(outs[i].usState) +
                " onsuccess=" + std::to_string(outs[i].usOnSuccess) + " flags=" + std::to_string(outs[i].dwFlags) +
                " name=" + escaped(outs[i].pszName) + " shadow=" + escaped(outs[i].pszShadow));
  return rec;
}

ShadowId shadowId(const char* path) {
  ShadowId id;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the shadow's place fails the regular-file
  // test and leaves ino at 0, as a missing file does.
  if (path && lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
    id.dev = static_cast<unsigned long long>(st.st_dev);
    id.ino = static_cast<unsigned long long>(st.st_ino);
    id.size = static_cast<long long>(st.st_size);
  }
  return id;
}

std::string updateRecord(int32_t instance, unsigned k, unsigned state, long long size, const char* name,
                         const ShadowId* shadow) {
  std::string rec = "UPDATE instance=" + std::to_string(instance) + " output=" + std::to_string(k) +
                    " state=" + std::to_string(state) + " size=" + std::to_string(size) + " name=" + escaped(name);
  // Without a readable shadow the three fields are left out altogether; parseJournal then reads
  // shadowino as 0 and records no identity.
  if (shadow && shadow->ino != 0)
    rec += " shadowdev=" + std::to_string(shadow->dev) + " shadowino=" + std::to_string(shadow->ino) +
           " shadowsize=" + std::to_string(shadow->size);
  return line(rec);
}

std::string checkRecord(int32_t instance, unsigned k, long long length, uint32_t sum) {
  char text[24];
  snprintf(text, sizeof text, "%08x", sum);
  return line("  CHECK instance=" + std::to_string(instance) + " output=" + std::to_string(k) +
              " length=" + std::to_string(length) + " sum=" + text);
}

bool fileSum(const char* path, long long* length, uint32_t* sum) {
  // O_NOFOLLOW makes a symbolic link fail, and O_NONBLOCK keeps the open of a FIFO from waiting
  // for a writer. The type is then checked on the open descriptor, so it is the type of the very
  // file that gets read.
  const int fd = path ? open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  uLong crc = crc32(0L, Z_NULL, 0);
  long long total = 0;
  std::vector<char> buf(65536);
  // The results are stored only after end of file is reached, so a failure leaves the caller's
  // values untouched. An empty file succeeds with length 0 and sum 0.
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
    total += n;
  }
  close(fd);
  *length = total;
  *sum = static_cast<uint32_t>(crc);
  return true;
}

bool rangeSum(int fd, long long from, long long length, uint32_t* sum) {
  uLong crc = crc32(0L, Z_NULL, 0);
  std::vector<char> buf(65536);
  for (long long done = 0; done < length;) {
    // Capped at what is left, so bytes after the range never enter the sum: a length of 100000 is
    // asked for as 65536 and then 34464, if the reads are full.
    const size_t want = static_cast<size_t>(std::min<long long>(length - done, static_cast<long long>(buf.size())));
    // pread leaves the descriptor's own offset where it was. A result of 0 means the file ends
    // before the range does, which counts as failure.
    const ssize_t n = pread(fd, buf.data(), want, from + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
    done += n;
  }
  *sum = static_cast<uint32_t>(crc);
  return true;
}

long long sizeOf(const char* path) {
  struct stat st {};
  return path && stat(path, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::vector<JournaledRun> parseJournal(std::string_view all) {
  std::vector<JournaledRun> runs;
  // Holds an index rather than a pointer, because runs may move its elements as it grows.
  std::map<int32_t, size_t> live;  // instance -> open run
  size_t pendingIn = 0, pendingOut = 0;
  for (size_t pos = 0; pos < all.size();) {
    const size_t end = all.find('\n', pos);
    if (end == std::string::npos) break;  // cut
    Fields f;
    // A bad line ends the reading instead of being skipped, so no later record is applied without
    // the one that was lost.
    if (!parseLine(all.substr(pos, end - pos), &f)) break;
    pos = end + 1;
    if (pendingIn + pendingOut > 0) {
      JournaledRun& r = runs.back();
      if (f.kind == "IN" && pendingIn > 0) {
        InputEntry e;
        e.name = f.text("name");
        e.size = static_cast<uint32_t>(f.number("size"));
        e.mtime = f.number("mtime");
        e.dev = static_cast<unsigned long long>(std::max(0LL, f.number("dev")));
        e.ino = static_cast<unsigned long long>(std::max(0LL, f.number("ino")));
        r.inputs.push_back(e);
        --pendingIn;
        continue;
      }
      if (f.kind == "OUT" && pendingIn == 0 && pendingOut > 0) {
        OutputEntry e;
        e.name = f.text("name");
        e.shadow = f.text("shadow");
        e.onSuccess = static_cast<unsigned>(f.number("onsuccess"));
        e.flags = static_cast<unsigned>(f.number("flags"));
        r.outputs.push_back(e);
        // Updates find a run through live, so one that arrives before the last announced OUT
        // cannot touch a half-read run.
        if (--pendingOut == 0) live[r.instance] = runs.size() - 1;
        continue;
      }
      break;  // not what the OPEN announced: damaged
    }
    const int32_t instance = static_cast<int32_t>(f.number("instance"));
    if (f.kind == "OPEN") {
      JournaledRun r;
      r.instance = instance;
      // number() gives -1 for a missing count; without the clamp the conversion to size_t would
      // make it huge.
      pendingIn = static_cast<size_t>(std::max(0LL, f.number("inputs")));
      pendingOut = static_cast<size_t>(std::max(0LL, f.number("outputs")));
      runs.push_back(r);
      if (pendingIn + pendingOut == 0) live[instance] = runs.size() - 1;
    } else if (f.kind == "UPDATE" || f.kind == "CLOSE" || f.kind == "CHECK") {
      auto it = live.find(instance);
      if (it == live.end()) continue;
      JournaledRun& r = runs[it->second];
      if (f.kind == "CLOSE") {
        r.closed = true;
        live.erase(it);
        continue;
      }
      const long long k = f.number("output");
      // An output number outside the run is passed over and reading goes on. With two outputs, 0
      // and 1 are accepted; 2, or the -1 of a missing field, is not.
      if (k < 0 || static_cast<size_t>(k) >= r.outputs.size()) continue;
      if (f.kind == "CHECK") {
        OutputEntry& o = r.outputs[k];
        o.length = f.number("length");
        o.sum = static_cast<uint32_t>(std::strtoul(f.text("sum").c_str(), nullptr, 16));
        // A sum counts only when both its length and its digits were present; otherwise the output
        // stays unchecked.
        o.checked = o.length >= 0 && !f.text("sum").empty();
        continue;
      }
      OutputEntry& o = r.outputs[k];
      o.state = static_cast<unsigned>(f.number("state"));
      if (o.state == JOURNAL_STATE_APPEND) o.sizeBefore = f.number("size");
      if (o.state == JOURNAL_STATE_APPEND || o.state == JOURNAL_STATE_RENAME) {
        // The commit's own shadow, or none recorded (a journal of a launcher
        // before these fields): each begun commit says it anew.
        o.shadowAtCommit = ShadowId{};
        // Both the inode and the size must be there, so a partial identity is treated as none.
        if (f.unsignedNumber("shadowino") != 0 && f.number("shadowsize") >= 0) {
          o.shadowAtCommit.dev = f.unsignedNumber("shadowdev");
          o.shadowAtCommit.ino = f.unsignedNumber("shadowino");
          o.shadowAtCommit.size = f.number("shadowsize");
        }
      }
    }
  }
  // Only the last run can be incomplete, since no OPEN is accepted while entries are pending. With
  // inputs=1 outputs=2 and a journal that ends after the first OUT, pendingOut is 1 and the run
  // goes.
  if (pendingIn + pendingOut > 0) runs.pop_back();
  return runs;
}


std::string journalStamp(std::string_view name) {
  constexpr std::string_view kHead = "q7file_", kTail = ".jnl";
  // The length test requires at least one character between head and tail and keeps the two from
  // overlapping in a short name.
  if (name.size() <= kHead.size() + kTail.size() || name.substr(0, kHead.size()) != kHead ||
      name.substr(name.size() - kTail.size()) != kTail)
    return {};
  std::string digits;
  for (char c : name.substr(kHead.size(), name.size() - kHead.size() - kTail.size())) {
    // Underscores are dropped and any other character rejects the name: "q7file_12_345.jnl" gives
    // "12345".
    if (c >= '0' && c <= '9')
      digits += c;
    else if (c != '_')
      return {};
  }
  return digits;
}


}  // namespace q7j
