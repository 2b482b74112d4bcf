// rmtstrm - the test stream adapter (TESTSTREAM): a resource-managed adapter
// over plain files, for tests.  Its command is a file name.  Input cards and
// GET read the file whole; output cards and PUT add their data to the end
// of the file, in one step: the file is replaced by a complete copy with
// the data added, so a reader sees it before or after, never half.  Data of
// the run's transaction is added only when the run's clean-up commits it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "quorrmgr.h"
#include "rmserve.h"
#include "writeall.h"

namespace rmserve {

namespace {

std::string trimmed(std::string_view t) {
    size_t a = 0, b = t.size();
    while (a < b && (t[a] == ' ' || t[a] == '\t')) ++a;
    while (b > a && (t[b - 1] == ' ' || t[b - 1] == '\t' || t[b - 1] == '\r' || t[b - 1] == '\n')) --b;
    return std::string(t.substr(a, b - a));
}

std::string failure(const char *what, const std::string &path) { return std::string(what) + " " + path + ": " + std::strerror(errno); }

int32_t readWhole(const std::string &path, std::string &data) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Refuse(kFileFailed, failure("cannot read", path));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return Refuse(kFileFailed, "not a regular file: " + path);
    }
    data.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int32_t rc = Refuse(kFileFailed, failure("cannot read", path));
            close(fd);
            return rc;
        }
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return 0;
}

// Replaces path by its old data followed by data: a new file beside it
// (mode 0666 less the umask, or the old file's mode) renamed over it.
int32_t appendWhole(const std::string &path, const std::string &data) {
    std::string old;
    struct stat st;
    const bool exists = stat(path.c_str(), &st) == 0;
    if (exists && readWhole(path, old) != 0) return kFileFailed;
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        temp = dir + "/." + base + "." + std::to_string(getpid()) + "." + std::to_string(counter++) + ".tmp";
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return Refuse(kFileFailed, failure("cannot write beside", path));
    bool ok = (!exists || fchmod(fd, st.st_mode & 07777) == 0) && writeAll(fd, old.data(), old.size()) &&
              writeAll(fd, data.data(), data.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        const int32_t rc = Refuse(kFileFailed, failure("cannot write", path));
        unlink(temp.c_str());
        return rc;
    }
    return 0;
}

// Data of the run's transaction, added to the file when the run commits.
class StreamUnit : public Unit {
public:
    explicit StreamUnit(std::string path) : path_(std::move(path)) {}
    int32_t Finish(bool commit) override {
        std::string data;
        data.swap(staged_);
        if (!commit || data.empty()) return 0;
        return appendWhole(path_, data) == 0 ? 0 : kUnitFailed;
    }
    void Add(const std::string &data) { staged_ += data; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    std::string staged_;
};

}  // namespace

int32_t ServeTestStream(Request &r, bool &pending, bool &noMoreData) {
    const std::string name = trimmed(r.command);
    if (name.empty()) return Refuse(kBadCommand, "the test stream command names no file");
    const std::string path = Resolve(r, name);
    if (r.input) {
        std::string data;
        if (const int32_t rc = readWhole(path, data)) return rc;
        noMoreData = true;
        return FillInput(r.hAdapter, data);
    }
    std::string data;
    if (const int32_t rc = DrainOutput(r.hAdapter, data)) return rc;
    if (!r.transaction) return data.empty() ? 0 : appendWhole(path, data);
    auto *unit = dynamic_cast<StreamUnit *>(FindUnit(r.hAdapter));
    if (!unit || unit->path() != path) {
        auto made = std::make_unique<StreamUnit>(path);
        unit = made.get();
        KeepUnit(r, std::move(made));
    }
    unit->Add(data);
    pending = true;
    return 0;
}

}  // namespace rmserve
