// quortran_int.h - what the units of a map run's transaction share: the
// clean-up (quortran) commits each file card through quortranfile.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "quorcard.h"
#include "quorio.h"

namespace quortran {

// The size of a file, -1 when it cannot be read.
int64_t fileSize(const char *path);
// The slot's status text becomes the message-resource text of key.
void setSlotText(IOSLOT *slot, const char *key);

// The file commits of one run's outcome, one unit: each commit keeps what
// undoes it (an append's shadow and where its data starts and ends, the
// target a rename replaced, under a name of its own) until the run's
// commits are all done; when a later commit of the run fails, those made
// before it are undone, the last first, so that the run's input, kept,
// gives every output its data once when it runs again.
class CommitUnit {
public:
    struct Step {
        enum Kind { kAppended, kRenamed } kind;
        std::string target, shadow, kept;  // kept: the replaced target, empty when there was none
        uint16_t journal;                  // the output's journal entry, 0xFFFF for none
        int card;
        dev_t dev = 0;                     // the target's file after the commit
        ino_t ino = 0;
        off_t sizeBefore = 0, end = 0;     // append: where its data starts and ends; rename: the new size
        bool keepFailed = false;           // the replaced target could not be kept
    };
    CommitUnit(IOFUNCTABLE *io, MAPSTORUN *run) : io_(io), run_(run) {}
    ~CommitUnit() { finish(); }
    CommitUnit(const CommitUnit &) = delete;
    CommitUnit &operator=(const CommitUnit &) = delete;

    void add(Step step) { steps_.push_back(std::move(step)); }
    // A later commit failed: the commits so far are undone, the last first.
    void undo();
    // Every commit is done: what was kept to undo them goes.
    void finish();

private:
    IOFUNCTABLE *io_;
    MAPSTORUN *run_;
    std::vector<Step> steps_;
};

// The shadow of file card `card` at the end of that card, or of the run
// (final), by the run's outcome t (0: success): moved onto its target or
// removed.  0, or -99998 when it could not be moved.  unit: the run's
// commits so far, which this one joins (null: a card's own commit, which
// stands alone); later: another commit of the run follows this one.
int32_t commitFileCard(IOFUNCTABLE *io, MAPSTORUN *run, int card, int32_t t, int32_t final, IOSLOT *slot,
                       CommitUnit *unit = nullptr, bool later = false);

}  // namespace quortran
