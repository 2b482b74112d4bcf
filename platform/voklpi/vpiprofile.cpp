// The private-profile (INI) reader.

#include "vpiprofile.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "filekind.h"

namespace {

// Loads an INI file into memory once and answers later lookups from that copy. Opening runs
// readProfile, which checks the file and its text, and then parse, which turns the lines into a
// Profile of sections and entries in file order. The caller holds that Profile as an opaque handle
// until closing it. Both getters search through find and fall back to the caller's default. A
// failed open leaves its reason in errno and in a per-thread string, which the thread's next open
// clears.
struct Entry {
  std::string key;
  std::string value;
  int line;
};

// A name that comes back later in the file makes a second Section; nothing is merged, so find has
// to look through all of them.
struct Section {
  std::string name;
  std::vector<Entry> entries;
  int line;  // of its header; 0 for the entries before any header
};

struct Profile {
  std::vector<Section> sections;  // entries before any header: section ""
};

constexpr long kMaxProfileBytes = 16L * 1024 * 1024;

// Returns a view into the same bytes, so it is valid only as long as the text it came from. The
// casts matter because isspace is undefined for negative char values.
std::string_view trim(std::string_view v) {
  while (!v.empty() && isspace(static_cast<unsigned char>(v.front())))
    v.remove_prefix(1);
  while (!v.empty() && isspace(static_cast<unsigned char>(v.back())))
    v.remove_suffix(1);
  return v;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

void parse(Profile &p, std::string_view text) {
  // The unnamed section goes in first, so sections.back() exists even for an entry that comes
  // before any header.
  p.sections.push_back(Section{});
  int number = 0;
  while (!text.empty()) {
    ++number;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline; the rest of the text is then dropped whole, which ends the
    // loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Trimming also removes the carriage return of a CR LF line.
    line = trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#')
      continue;
    if (line.front() == '[') {
      // A header without its bracket is skipped, so the entries below it stay in the section
      // before it.
      size_t close = line.find(']');
      if (close == std::string_view::npos)
        continue;  // not a header
      // For "[ Net ] x" close is 6, so the five characters " Net " are taken and trimmed to "Net";
      // what follows the bracket is ignored.
      p.sections.push_back(Section{std::string(trim(line.substr(1, close - 1))), {}, number});
      continue;
    }
    // The first '=' splits the line: "a=b=c" gives key "a" and value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    if (key.empty())
      continue;
    // One pair of quotes is removed after trimming, which lets a value keep blanks at its ends. A
    // lone quote has size 1 and stays as it is.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    p.sections.back().entries.push_back(Entry{std::string(key), std::string(value), number});
  }
}

// The first entry of that name in the first section of that name that has it.
const std::string *find(const Profile *p, const char *section, const char *key) {
  if (p == nullptr || section == nullptr || key == nullptr)
    return nullptr;
  // With [a] x=1 and later [A] y=2, a search for "a", "y" finds nothing in the first section and
  // goes on to the second. The pointer returned lies inside the Profile and dies with it.
  for (const Section &s : p->sections) {
    if (!sameName(s.name, section))
      continue;
    for (const Entry &e : s.entries)
      if (sameName(e.key, key))
        return &e.value;
  }
  return nullptr;
}

// Why the last open of this thread failed, for myPrivateProfileError.
thread_local std::string gLastError;

// errno is set last, so storing the message cannot disturb it.
void refuse(int err, std::string why) {
  gLastError = std::move(why);
  errno = err;
}

// What the text is, when it is not one the reader takes: a byte-order mark
// of UTF-16 or UTF-32, NUL bytes, or lines ended by a carriage return alone
// (each would otherwise read as a file without a single entry).
const char *notText(std::string_view text) {
  // The mark of little-endian UTF-32 also starts with FF FE, so it is caught here; the big-endian
  // one starts with NUL bytes and falls to the next test.
  if (text.size() >= 2 && ((text[0] == '\xff' && text[1] == '\xfe') || (text[0] == '\xfe' && text[1] == '\xff')))
    return "it is UTF-16 or UTF-32 text (it begins with a byte-order mark); save it as UTF-8 or ASCII";
  if (text.find('\0') != std::string_view::npos)
    return "it holds NUL bytes: it is not a text file (or it is UTF-16 text); save it as UTF-8 or ASCII";
  if (text.find('\r') != std::string_view::npos && text.find('\n') == std::string_view::npos)
    return "its lines end in a carriage return alone; save it with new lines (LF or CR LF)";
  return nullptr;
}

// Reads the whole file into *text: only a regular file (a link to one is
// followed) of at most kMaxProfileBytes, and never waiting on a FIFO or a
// device; a UTF-8 byte-order mark is dropped.  False with errno and
// gLastError set.
bool readProfile(const char *path, std::string *text) {
  if (path == nullptr || *path == '\0') {
    refuse(ENOENT, strerror(ENOENT));
    return false;
  }
  // O_NONBLOCK keeps the open from waiting for a FIFO's writer, and O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  int fd;
  do
    fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    refuse(errno, strerror(errno));
    return false;
  }
  struct stat st;
  // The check is on the open descriptor, not the path, so it describes the very file that will be
  // read.
  if (fstat(fd, &st) != 0) {
    // Saved first because close may change errno.
    const int err = errno;
    close(fd);
    refuse(err, strerror(err));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    std::string why = std::string("it is not a regular file but ") + fileKindText(st.st_mode);
    // This second look at the path only adds detail to the message; the refusal is already
    // decided.
    struct stat ls;
    char target[PATH_MAX];
    if (lstat(path, &ls) == 0 && S_ISLNK(ls.st_mode) && realpath(path, target) != nullptr)
      why += std::string(" (it is a link to ") + target + ")";
    refuse(EINVAL, why);
    return false;
  }
  if (st.st_size > kMaxProfileBytes) {
    close(fd);
    refuse(EFBIG, "it is larger than 16 MB");
    return false;
  }
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      refuse(err, strerror(err));
      return false;
    }
    if (n == 0)
      break;
    text->append(chunk, static_cast<size_t>(n));
    // The size is checked again while reading because the file can grow after fstat.
    if (static_cast<long>(text->size()) > kMaxProfileBytes) {
      close(fd);
      refuse(EFBIG, "it is larger than 16 MB");
      return false;
    }
  }
  close(fd);
  // Dropped before parsing, since trim would leave the mark in place and a '[' behind it would not
  // be seen as a header.
  if (text->compare(0, 3, "\xef\xbb\xbf") == 0)
    text->erase(0, 3);
  if (const char *why = notText(*text)) {
    refuse(EINVAL, why);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

HPROFILE myOpenPrivateProfile(const char *path, char * /*workBuffer*/, int /*workSize*/) {
  gLastError.clear();
  std::string text;
  if (!readProfile(path, &text))
    return nullptr;
  auto *p = new (std::nothrow) Profile;
  if (p == nullptr) {
    refuse(ENOMEM, strerror(ENOMEM));
    return nullptr;
  }
  // No exception may leave through the C interface, so a failed parse frees the half-built Profile
  // and reports ENOMEM.
  try {
    parse(*p, text);
  } catch (...) {
    delete p;
    refuse(ENOMEM, strerror(ENOMEM));
    return nullptr;
  }
  return p;
}

const char *myPrivateProfileError(void) { return gLastError.c_str(); }

// "12abc" gives 12, "abc" gives the default, and "99999999999" gives INT_MAX.
int myGetPrivateProfileInt(const char *section, const char *key, int defaultValue, HPROFILE profile) {
  const std::string *value = find(static_cast<const Profile *>(profile), section, key);
  // An empty entry counts as missing here, while myGetPrivateProfileString returns it as an empty
  // string.
  if (value == nullptr || value->empty())
    return defaultValue;
  errno = 0;
  char *end = nullptr;
  long n = strtol(value->c_str(), &end, 10);
  if (end == value->c_str())
    return defaultValue;
  // Out-of-range values are clamped rather than wrapped; strtol itself stops at the limits of
  // long, so still larger numbers end here too.
  if (n > INT_MAX)
    return INT_MAX;
  if (n < INT_MIN)
    return INT_MIN;
  return static_cast<int>(n);
}

// With size 4 and the text "hello", n is 3, the buffer gets "hel" and a NUL, and 3 is returned. A
// result of size - 1 may therefore mean an exact fit or a cut.
int myGetPrivateProfileString(const char *section, const char *key, const char *defaultValue, char *buffer,
                              int size, HPROFILE profile) {
  if (buffer == nullptr || size <= 0)
    return 0;
  const std::string *value = find(static_cast<const Profile *>(profile), section, key);
  std::string_view text = value != nullptr ? std::string_view(*value)
                                           : std::string_view(defaultValue != nullptr ? defaultValue : "");
  size_t n = text.size() < static_cast<size_t>(size - 1) ? text.size() : static_cast<size_t>(size - 1);
  memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

// A null handle is accepted, as delete ignores it.
void myClosePrivateProfile(HPROFILE profile) { delete static_cast<Profile *>(profile); }

void myEnumPrivateProfile(HPROFILE profile, void (*visit)(const char *, const char *, const char *, int, void *),
                          void *context) {
  const auto *p = static_cast<const Profile *>(profile);
  if (p == nullptr || visit == nullptr)
    return;
  for (const Section &s : p->sections) {
    if (s.line > 0)
      visit(s.name.c_str(), nullptr, nullptr, s.line, context);
    for (const Entry &e : s.entries)
      visit(s.name.c_str(), e.key.c_str(), e.value.c_str(), e.line, context);
  }
}

}  // extern "C"
