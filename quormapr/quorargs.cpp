// quorargs - the map-run command line: map names, card overrides and echo
// data, command files, and the normalised echo of each map's options that
// the audit log shows as its command line (the options of a map's run
// settings are read in quorargsopt).
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "quoradpt.h"
#include "quorargs_int.h"
#include "quorrun.h"
#include "quorutil.h"
#include "vpiprofile.h"

// Turns the text of a map run into an array of run records, one per map name, with the options
// that follow a name applied to the latest record. ParseArgs sets up a Parser, whose run loop
// sends a token to mapName or option; card overrides then pass through kind, number, modifiers,
// data and recording, in that order. The readers share one cursor, which they move forward as they
// consume text. The first nonzero code ends the parse through fail. Accepted pieces are also
// appended, through AppendArg, to the map's echo text.
int bListCardInfo, bEditCards, bFileTime, bAbort, nInterval, bHasInterval;

namespace quorargs {

constexpr const char *kSrc = "quorargs";
constexpr int kEchoStep = 256;
constexpr size_t kMaxBaseName = 32;
// Leaves room for the terminating zero, since the source is copied into the card's fixed szSource
// field with its terminator.
constexpr size_t kMaxSource = CARDINFO_SOURCE_LEN - 1;
constexpr size_t kMaxQuotedSource = CARDINFO_SOURCE_LEN - 2;
constexpr size_t kMaxAdapterName = 128;
constexpr size_t kMaxShortAdapterName = 18;
constexpr int kMaxEchoCard = 360;

// Stands in for echo data both in the card's source field and in the map's echo, so the data
// itself does not appear in either.
const char kDataMark[] = "%lt;data;%gt;";

struct Parser : OptionReader {
    // ---- card overrides ---------------------------------------------------------
    // A decimal address (full 64 bits) up to the end of the token.
    bool readAddress(const char *&q, uint64_t &address) {
        while (!atEnd(q) && (*q == ' ' || *q == '\t')) ++q;
        // Remembered so that an empty number can be told from a written 0: the first fails at the
        // return, the second is a valid address 0.
        const char *from = q;
        address = 0;
        while (*q >= '0' && *q <= '9') {
            const uint64_t digit = static_cast<uint64_t>(*q - '0');
            // Tests before multiplying, because the product would wrap silently. With
            // 1844674407370955161 read so far, a next digit 5 still gives the largest 64-bit value
            // and passes, while a 6 lowers the bound to 1844674407370955160 and is refused.
            if (address > (UINT64_MAX - digit) / 10) return false;
            address = address * 10 + digit;
            ++q;
        }
        return q != from && endOfToken(q);
    }

    // Grows the array by one and copies the entry's fields, including the data pointer but not the
    // bytes behind it. On false the run keeps its old array and the caller still owns entry.pData.
    bool addEchoEntry(MAPSTORUN *run, const ECHOENTRY &entry) {
        auto *grown = static_cast<ECHOENTRY *>(
            std::realloc(run->pEchoEntries, sizeof(ECHOENTRY) * static_cast<size_t>(run->nEchoEntries + 1)));
        if (!grown) {
            say("Not enough memory for echoing.");
            return false;
        }
        run->pEchoEntries = grown;
        grown[run->nEchoEntries++] = entry;
        return true;
    }

    // A card override as its option (-I, -O, -EI, -EO) is read: the card
    // record, and what its later parts depend on.
    struct Override {
        // Has no initialiser, unlike the fields below it; optOverride zeroes it before the first
        // stage runs.
        CARDINFO ov;
        bool input = false;
        int err = 0;         // the code of a refused override: 65 an input's, 68 an output's
        bool named = false;  // an adapter given by its name
        bool echoKind = false, pointer = false;
        // The kind as the user wrote it, with its case and quotes, for use in the map's echo.
        std::string kindText;
        uint64_t card = 0;
        // For an input, sizeGiven means that size holds a byte count; for an echo output it only
        // asks for a length prefix.
        bool sizeGiven = false, noReturn = false;
        uint64_t size = 0;
        std::string mods;
        std::string source;  // the source or destination as read
        bool quoted = false;
    };

    // The kind: a letter, or an adapter named after A or M.
    int overrideKind(Override &s, const char *&q) {
        CARDINFO &ov = s.ov;
        const int err = s.err;
        bool &named = s.named;
        const char *kindFrom = q;
        const char k = static_cast<char>(std::toupper(static_cast<unsigned char>(*q)));
        switch (k) {
        case 'F': ov.wAdapter = CARD_KIND_FILE; break;
        case 'E': ov.wAdapter = CARD_KIND_MEMORY; break;
        case 'D': ov.wAdapter = CARD_KIND_DATABASE; break;
        case 'H': ov.wAdapter = CARD_KIND_ECHO22; break;
        case 'P': ov.wAdapter = CARD_KIND_POINTER_ECHO; break;
        case 'A':
        case 'M': {
            ++q;
            std::string name;
            if (*q == '\'') {
                bool quoted = false;
                if (!sourceText(q, name, quoted, kMaxAdapterName)) return err;
            } else {
                while (!endOfToken(q) && !(*q >= '0' && *q <= '9')) name += *q++;
            }
            // The one-letter kinds leave q on their letter, so the named ones step back to match
            // and the shared increment below serves both.
            --q;  // the kind's last character; stepped over below
            if (k == 'A' && name.empty()) {
                ov.wAdapter = CARD_KIND_APPLICATION;
                break;
            }
            if (name.empty() || name.size() > (k == 'A' ? kMaxAdapterName : kMaxShortAdapterName)) return err;
            const unsigned short type = GetAdptFromString(name.c_str(), ADPT_STR_SHORTNAME);
            if (type == ADPT_UNKNOWN) return err;
            ov.wAdapter = type;
            named = true;
            break;
        }
        default: return err;
        }
        ++q;
        s.kindText.assign(kindFrom, static_cast<size_t>(q - kindFrom));
        s.echoKind = ov.wAdapter == CARD_KIND_MEMORY || ov.wAdapter == CARD_KIND_POINTER_ECHO;
        // Kept apart from the adapter type because echoInput later rewrites a pointer echo to the
        // plain memory kind, and overrideData still has to tell the two apart.
        s.pointer = ov.wAdapter == CARD_KIND_POINTER_ECHO;
        return 0;
    }

    // The card number.
    int overrideCard(Override &s, const char *&q) {
        CARDINFO &ov = s.ov;
        const int err = s.err;
        uint64_t &card = s.card;
        const char *numberFrom = q;
        // At most three digits are taken, so cards run from 1 to 999. In "0012" the number is 001
        // and the 2 is left to be read as a modifier, which is refused. On failure the digits
        // read, possibly none, become the parse detail.
        if (digits(q, 3, card) == 0 || card == 0) {
            std::snprintf(o->szParseDetail, sizeof o->szParseDetail, "%.*s", static_cast<int>(q - numberFrom),
                          numberFrom);
            return err;
        }
        ov.wCard = static_cast<uint16_t>(card);
        // Echo cards have a lower ceiling than other cards: 360 passes and 361 is refused. The
        // kind must therefore be known before the number is read.
        if (s.echoKind && card > kMaxEchoCard) {
            say("Invalid card number for the echo-size option");
            return err;
        }
        return 0;
    }

    // The K modifier: a backup of the card's file (negated: none).  False
    // when its quoted name is not whole or too long.
    bool backupModifier(CARDINFO &ov, bool negated, const char *&q) {
        ov.wOverrideBits |= OVR_K;
        ov.bK1 = negated ? 0 : 1;
        ov.bK2 = 1;
        ov.bK3 = ov.bK4 = ov.bKu = 0;
        ov.wKReserved = 0;
        if (negated) return true;
        for (;; ++q) {
            if (*q == '1') ov.bK2 = 0;
            else if (*q == '+') ov.bK4 = 1;
            else if (*q == 'u') ov.bKu = 1;
            else break;
        }
        if (*q == '\'') {
            std::string backup;
            bool quoted = false;
            // The limit keeps one byte of szKText for the terminator that the copy below includes.
            if (!sourceText(q, backup, quoted, sizeof ov.szKText - 1)) return false;
            std::memcpy(ov.szKText, backup.c_str(), backup.size() + 1);
            if (!std::strchr(ov.szKText, '/')) ov.bK3 = 1;
        } else if (ov.bKu) {
            ov.bK3 = 1;
        } else {
            ov.bK1 = 0;
        }
        return true;
    }

    // One modifier of the card's settings: F, the A, P and E modes, the K
    // backup, the M text.  0, or the code of the refusal.
    int settingModifier(CARDINFO &ov, char m, bool negated, int err, const char *&q) {
        switch (m) {
        case 'F': {
            // The flags are nonzero from the start for an input, which carries the input flag. An
            // output gets a flag only from an earlier + modifier, so "-OF1+F5" is accepted while
            // "-OF1F5" returns 68.
            if (ov.bFlags == 0) return 68;
            uint64_t v = 0;
            if (digits(q, 9, v) == 0) return err;
            ov.dwFValue = static_cast<uint32_t>(v);
            // The override bits record that a setting was given, since its value alone may equal
            // the zero the record starts with.
            ov.wOverrideBits |= OVR_F;
            break;
        }
        case 'A': {
            const char a = static_cast<char>(std::toupper(static_cast<unsigned char>(*q)));
            if (a != 'I' && a != 'F') return err;
            ++q;
            ov.bAFlag = a == 'F' ? 1 : 0;
            ov.wOverrideBits |= OVR_A;
            break;
        }
        case 'P': {
            const char a = static_cast<char>(std::toupper(static_cast<unsigned char>(*q)));
            if (a != 'M' && a != 'B' && a != 'C') return err;
            ++q;
            ov.wPMode = a == 'M' ? 1 : a == 'B' ? 2 : 4;
            ov.wOverrideBits |= OVR_P;
            break;
        }
        case 'E': {
            const char a = static_cast<char>(std::toupper(static_cast<unsigned char>(*q)));
            if (a != 'N' && a != 'A' && a != 'S' && a != 'F') return err;
            ++q;
            ov.bEMode = a == 'N' ? 0 : a == 'A' ? 1 : a == 'S' ? 3 : 2;
            ov.wOverrideBits |= OVR_E;
            break;
        }
        case 'K':
            if (!backupModifier(ov, negated, q)) return err;
            break;
        case 'M':
            // The text is shown with the command line; nothing uses it.
            if (*q == '\'') {
                // Read only to check the quoting and to move q past it; the raw text reaches the
                // echo through the modifier string that overrideModifiers saves.
                std::string text;
                bool quoted = false;
                if (!sourceText(q, text, quoted, SIZE_MAX)) return err;
            }
            break;
        default: return err;
        }
        return 0;
    }

    // One modifier of the card's behaviour: its size, work file, append,
    // delete, retry, rollback; the others in settingModifier.  0, or the
    // code of the refusal.
    int overrideModifier(Override &s, char m, bool negated, const char *&q) {
        CARDINFO &ov = s.ov;
        const bool input = s.input;
        const int err = s.err;
        const bool echoKind = s.echoKind, named = s.named;
        bool &sizeGiven = s.sizeGiven, &noReturn = s.noReturn;
        uint64_t &size = s.size;
        switch (m) {
        case 'S':
            if (input) {
                if (!echoKind) return err;
                // Nine digits at most, so the size stays below 1,000,000,000 and fits the 32-bit
                // length it is later stored in. A missing number has its own code, 66.
                if (digits(q, 9, size) == 0) return 66;
                sizeGiven = true;
            } else {
                // An output's S takes no number: in "-OE1S5" the 5 would be read as the next
                // modifier and refused with 68.
                sizeGiven = true;
            }
            break;
        case 'W':
            if (!input) return 68;
            if (negated) ov.bFlags &= static_cast<uint8_t>(~CARDFLAG_REUSE_WORK);
            else ov.bFlags |= CARDFLAG_REUSE_WORK;
            ov.bModSet = 1;
            break;
        case '+':
            if (input) return err;
            if (negated) ov.bFlags &= static_cast<uint8_t>(~CARDFLAG_APPEND);
            else ov.bFlags |= CARDFLAG_APPEND;
            ov.bModSet = 1;
            break;
        case 'X':
            if (!(ov.wAdapter == CARD_KIND_FILE || echoKind || named)) return err;
            if (negated) {
                // Three outcomes share this field: !X stores 0, X stores 1 and X0 stores 2. The
                // override bit set below separates an explicit !X from a card that had no X at
                // all.
                ov.wDelete = 0;
            } else if (*q == '0') {
                ov.wDelete = 2;
                ++q;
            } else {
                ov.wDelete = 1;
            }
            // Besides the delete setting, X on an echo card marks its entry as not returned, and
            // for an output keeps it from turning on output capture. A later !X undoes that.
            noReturn = !negated;
            ov.wOverrideBits |= OVR_X;
            break;
        case 'R':
            if (ov.wAdapter == CARD_KIND_MEMORY) return err;
            if (negated) {
                ov.nRetryCount = ov.nRetryInterval = 0;
            } else {
                uint64_t c = 0, i = 0;
                // Both numbers are required, with a colon between them: "R5:10" stores a count of
                // 5 and an interval of 10, while "R5" is refused.
                if (digits(q, 6, c) == 0 || *q != ':') return err;
                ++q;
                if (digits(q, 6, i) == 0) return err;
                ov.nRetryCount = static_cast<int32_t>(c);
                ov.nRetryInterval = static_cast<int32_t>(i);
            }
            ov.wOverrideBits |= OVR_R;
            break;
        case 'B':
            if (ov.wAdapter == CARD_KIND_MEMORY) return err;
            ov.bRollback = negated ? 0 : 1;
            ov.wOverrideBits |= OVR_B;
            break;
        case 'U':
            ov.wOverrideBits |= OVR_U;
            ov.bNotU = negated ? 1 : 0;
            break;
        default: return settingModifier(ov, m, negated, err, q);
        }
        return 0;
    }

    // The modifiers up to the end of the token.
    int overrideModifiers(Override &s, const char *&q) {
        const int err = s.err;
        const char *modsFrom = q;
        while (!endOfToken(q)) {
            bool negated = false;
            if (*q == '!') {
                negated = true;
                ++q;
                const char n = static_cast<char>(std::toupper(static_cast<unsigned char>(*q)));
                // Only these letters have a negated form. A "!" at the end of the token fails here
                // too, as the blank or zero after it is not in the list.
                if (!(n == 'W' || n == 'U' || n == 'R' || n == 'K' || n == 'B' || n == '+' || n == 'X')) return err;
            }
            const char m = static_cast<char>(std::toupper(static_cast<unsigned char>(*q)));
            ++q;
            const int rc = overrideModifier(s, m, negated, q);
            if (rc != 0) return rc;
        }
        // Saved as written, so the echo repeats the modifiers in the user's order and letter case.
        s.mods.assign(modsFrom, static_cast<size_t>(q - modsFrom));
        return 0;
    }

    // The data of an echo input: handed over by address, standing in the
    // text (its size given) or quoted; 0, or the code of the refusal.
    int echoInput(Override &s, const char *&q, ECHOENTRY &entry) {
        CARDINFO &ov = s.ov;
        const bool input = s.input;
        const int err = s.err;
        const bool echoKind = s.echoKind, pointer = s.pointer;
        const bool sizeGiven = s.sizeGiven;
        const uint64_t size = s.size;
        if (pointer) {
            // Data handed over by address: only callers inside the process
            // that are not launcher runs may do so.
            if (!o->bPointerEcho || o->bLauncher || console || inFile) return err;
            entry.bPointer = 1;
            entry.bBorrowed = 1;
            entry.bLengthPrefix = 1;
            // From this point the card is recorded as an ordinary memory card; only the entry
            // keeps the mark that its data came by address.
            ov.wAdapter = CARD_KIND_MEMORY;
            if (input) {
                if (!sizeGiven) return 66;
                uint64_t address = 0;
                // A zero address is accepted only together with size 0, so a nonempty entry never
                // carries a null pointer.
                if (!readAddress(q, address) || (address == 0 && size != 0)) return err;
                entry.pData = reinterpret_cast<char *>(static_cast<uintptr_t>(address));
                entry.dwLength = static_cast<uint32_t>(size);
            }
        } else if (echoKind && input && sizeGiven) {
            // The data stands in the text right after one separator.
            if (atEnd(q) ? size != 0 : static_cast<uint64_t>(end - (q + 1)) < size) return 66;
            // Steps over exactly one separator; further blanks count as data. In "-IE1S5 hello"
            // the five bytes after the single blank are the data, and parsing resumes right behind
            // them.
            if (!atEnd(q)) ++q;
            // Points into the command text without copying, quotes and white space included, so
            // that text has to outlive the use of the entry.
            entry.pData = const_cast<char *>(q);
            entry.dwLength = static_cast<uint32_t>(size);
            entry.bBorrowed = 1;
            q += size;
        } else if (echoKind && input) {
            while (!atEnd(q) && (*q == ' ' || *q == '\t')) ++q;
            std::string data;
            bool dataQuoted = false;
            if (!sourceText(q, data, dataQuoted, SIZE_MAX)) return err;
            // This copy belongs to the entry. The extra byte holds a terminator, which dwLength
            // leaves out, so even empty data gets a real one-byte allocation.
            entry.pData = static_cast<char *>(std::malloc(data.size() + 1));
            if (!entry.pData) {
                char text[80];
                std::snprintf(text, sizeof text, "Memory alloc failure: %ld bytes on echo",
                              static_cast<long>(data.size() + 1));
                say(text);
                return 70;
            }
            std::memcpy(entry.pData, data.data(), data.size() + 1);
            entry.dwLength = static_cast<uint32_t>(data.size());
        }
        return 0;
    }

    // The echo data, or the source or destination, and the echo entry of an
    // echo card.
    int overrideData(MAPSTORUN *run, Override &s, const char *&q) {
        CARDINFO &ov = s.ov;
        const bool input = s.input;
        const int err = s.err;
        const bool echoKind = s.echoKind, pointer = s.pointer;
        const bool sizeGiven = s.sizeGiven, noReturn = s.noReturn;
        std::string &source = s.source;
        bool &quoted = s.quoted;
        ECHOENTRY entry;
        std::memset(&entry, 0, sizeof entry);
        entry.bInput = input ? 1 : 0;
        entry.wCard = static_cast<int16_t>(s.card);
        entry.bNoReturn = noReturn ? 1 : 0;
        if (const int rc = echoInput(s, q, entry); rc != 0) return rc;
        if (!input || !echoKind) {
            // A source or destination; echo outputs may name one, it is not used.
            while (!atEnd(q) && blank(*q)) ++q;
            // A lone "-" is consumed and leaves the source empty. A "-" followed by a letter is
            // left in place as the next option, so a source that starts that way has to be quoted.
            if (!atEnd(q) && *q == '-' && endOfToken(q + 1)) {
                ++q;  // "-": no source of its own
            } else if (!atEnd(q) && !(*q == '-' && std::isalpha(static_cast<unsigned char>(q[1])))) {
                if (!sourceText(q, source, quoted, *q == '\'' ? kMaxQuotedSource : kMaxSource)) return err;
            }
        }
        if (echoKind) {
            std::memcpy(ov.szSource, kDataMark, sizeof kDataMark);
            if (!input) {
                entry.bLengthPrefix = pointer || sizeGiven ? 1 : 0;
                // One echo output without X is enough to switch capture on for the whole map.
                if (!noReturn) run->bCaptureOutput = 1;
            }
            if (!addEchoEntry(run, entry)) {
                // The entry never joined the run, so allocated data must be released here;
                // borrowed data belongs to someone else.
                if (!entry.bBorrowed) std::free(entry.pData);
                return 70;
            }
        } else {
            std::memcpy(ov.szSource, source.c_str(), source.size() + 1);
        }
        return 0;
    }

    // The override joins the map's, and its normalised text the map's echo.
    int recordOverride(MAPSTORUN *run, const Override &s, char dirLetter) {
        const CARDINFO &ov = s.ov;
        auto *grown = static_cast<CARDINFO *>(
            std::realloc(run->pOverrideCards, sizeof(CARDINFO) * static_cast<size_t>(run->nOverrideCards + 1)));
        if (!grown) {
            say("Not enough memory to override card names");
            return 70;
        }
        run->pOverrideCards = grown;
        grown[run->nOverrideCards++] = ov;

        std::string piece = std::string(" -") + dirLetter + s.kindText + std::to_string(s.card) + s.mods + " ";
        if (s.echoKind) {
            piece += kDataMark;
        } else if (s.quoted) {
            std::string doubled;
            // A quoted source was unescaped when read, so its quotes are doubled again: it's
            // becomes 'it''s', which reads back to the same value.
            for (char c : s.source) doubled += c == '\'' ? std::string("''") : std::string(1, c);
            piece += "'" + doubled + "'";
        } else {
            piece += s.source;
        }
        return echo(run, piece) ? 0 : 70;
    }

    // Each stage uses what earlier ones stored in s and moves q forward, so the order is fixed.
    // The first nonzero code skips the rest, and a refused override therefore never reaches the
    // run's card array.
    int optOverride(MAPSTORUN *run, char dirLetter, const char *&q) {
        Override s;
        s.input = std::toupper(static_cast<unsigned char>(dirLetter)) == 'I';
        s.err = s.input ? 65 : 68;
        std::memset(&s.ov, 0, sizeof s.ov);
        // Set before the modifiers are read because the F modifier tests these flags.
        if (s.input) s.ov.bFlags |= CARDFLAG_INPUT;
        int rc = overrideKind(s, q);
        if (rc == 0) rc = overrideCard(s, q);
        if (rc == 0) rc = overrideModifiers(s, q);
        if (rc == 0) rc = overrideData(run, s, q);
        if (rc == 0) rc = recordOverride(run, s, dirLetter);
        return rc;
    }

    // ---- tokens -----------------------------------------------------------------
    int option() {
        const char letter = p[1];
        const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
        const char *q = p + 2;
        // Card overrides need a real map: before the first name, options go to a scratch record
        // that is thrown away.
        if (!hasMap() && (up == 'I' || up == 'O' || up == 'E')) {
            std::snprintf(o->szParseDetail, sizeof o->szParseDetail, "%c", letter);
            return 56;
        }
        MAPSTORUN *run = current();
        if (!run) return 70;
        int rc = 0;
        switch (up) {
        case '?': {
            if (console) {
                bool printed = false;
                while (!endOfToken(q)) {
                    char one[3] = {*q, '\0', '\0'};
                    // A backslash and the character after it form one help topic, so "-?a\b" asks
                    // for "a" and then for "\b".
                    if (*q == '\\' && !endOfToken(q + 1)) {
                        one[1] = q[1];
                        ++q;
                    }
                    // The call stands first so that it runs for every topic; with the operands
                    // swapped, help after the first hit would be skipped.
                    printed = DoExtendedHelpUsage(one) || printed;
                    ++q;
                }
                if (!printed) DoHelp(0);
            }
            // Asking for help ends the parse as a failure, reported as 56.
            rc = kNoCode;
            break;
        }
        case 'A': rc = optAudit(run, letter, q); break;
        case 'D': rc = optCentury(run, letter, q); break;
        case 'E': {
            const char d = static_cast<char>(std::toupper(static_cast<unsigned char>(*q)));
            if (d != 'I' && d != 'O') {
                if (console) DoHelp(0);
                rc = kNoCode;
                break;
            }
            // The first -E option drops the overrides the current map has collected so far. The
            // flag is global and is not cleared here, so later -E options add to the list instead.
            if (!bEditCards) {
                std::free(run->pOverrideCards);
                run->pOverrideCards = nullptr;
                run->nOverrideCards = 0;
            }
            bEditCards = 1;
            const char dir = *q++;
            rc = optOverride(run, dir, q);
            break;
        }
        case 'F': rc = optCodes(run, letter, q, true); break;
        case 'Z': rc = optCodes(run, letter, q, false); break;
        case 'G': rc = optValidation(run, letter, q); break;
        case 'I':
        case 'O': rc = optOverride(run, letter, q); break;
        case 'J':
            if (console) bFileTime = 1;
            break;
        case 'L':
            bListCardInfo = 1;
            while (!endOfToken(q)) ++q;
            rc = echo(run, std::string(" -") + letter) ? 0 : 70;
            break;
        case 'P': rc = optPaging(run, letter, q); break;
        case 'R': rc = optRefresh(run, letter, q); break;
        case 'T': rc = optTrace(run, letter, q); break;
        case 'U': rc = optRestart(run, q); break;
        case 'V': rc = optValidationLevel(run, letter, q); break;
        case 'W': rc = optWork(run, letter, q); break;
        case 'Y': rc = optRetry(run, letter, q); break;
        default:
            if (console) DoHelp(0);
            std::snprintf(o->szParseDetail, sizeof o->szParseDetail, "%c", letter);
            rc = 56;
            break;
        }
        p = const_cast<char *>(q);
        return rc;
    }

    // Adds a run record for the name at p and makes it the one that following options apply to.
    // The name gets a default extension and an absolute path, its options come from a matching
    // loaded map set if there is one, and its echo starts with the name as written. Returns 0 or
    // an error code.
    int mapName() {
        // Refuses a second attempt at the same position, so the run loop cannot repeat on a name
        // that did not move the cursor.
        if (p == lastMapStart) return 56;
        lastMapStart = p;
        char name[kMaxName + 1 + 4];
        char quoted[2];
        char *next = GetParseArgFile(p, name, quoted);
        if (!next || !name[0]) {
            std::snprintf(o->szParseDetail, sizeof o->szParseDetail, "%.6s...", p + (*p == '\'' ? 1 : 0));
            return 77;
        }
        const std::string written(p, static_cast<size_t>(next - p));
        size_t n = std::strlen(name);
        // A dot anywhere in the last four characters counts as an extension, provided the name is
        // longer than four. So "a.kvb" is kept, while "a.kv", with only four characters, becomes
        // "a.kv.kvb".
        if (n <= 4 || !std::memchr(name + n - 4, '.', 4)) {
            if (n + 4 > kMaxName) return 77;
            std::memcpy(name + n, ".kvb", 5);
            n += 4;
        }
        const char *slash = std::strrchr(name, '/');
        const char *base = slash ? slash + 1 : name;
        // Drops the last four characters, the extension's place, so the 32-character limit applies
        // to the rest of the file name.
        const size_t baseLen = std::strlen(base) > 4 ? std::strlen(base) - 4 : 0;
        if (baseLen > kMaxBaseName) {
            std::snprintf(o->szParseDetail, sizeof o->szParseDetail, "%.6s...", base);
            return 77;
        }
        // A launcher run without a console takes a single map, so a second name is an error.
        if (o->wMaps > 0 && o->bLauncher && !console) return 56;

        std::string absolute = name;
        if (name[0] != '/') {
            const char *rel = name;
            if (n >= 3 && rel[0] == '.' && rel[1] == '/') rel += 2;
            char cwd[PATH_MAX];
            if (!getcwd(cwd, sizeof cwd)) {
                say("Invalid directory specified.");
                return 56;
            }
            absolute = std::string(cwd) + "/" + rel;
        }
        if (absolute.size() > kMaxName - 1) return 77;

        auto *grown = static_cast<MAPSTORUN *>(
            o->pMaps ? std::realloc(o->pMaps, sizeof(MAPSTORUN) * (o->wMaps + 1u)) : GlobalAllocPtr(1, sizeof(MAPSTORUN)));
        if (!grown) {
            say("Not enough memory to run all maps.");
            return 70;
        }
        // The array may have moved, so a MAPSTORUN pointer obtained before this call must not be
        // used afterwards; option fetches its own through current() each time.
        o->pMaps = grown;
        MAPSTORUN *run = &grown[o->wMaps];
        // The new element holds arbitrary bytes after a realloc. Zeroing it gives null pointers
        // and zero counts before any step below can fail and lead to cleanup.
        std::memset(run, 0, sizeof *run);
        ++o->wMaps;
        run->pRunOptions = o;
        std::memcpy(run->szMapPath, absolute.c_str(), absolute.size() + 1);

        MAPSETBLOCK *set = o->pMapSet;
        if (set && std::strcmp(set->szMapPath, run->szMapPath) == 0) {
            if (set->nCards > 0) {
                // The run gets its own copy of the card array instead of sharing the map set's.
                run->loadOptions.pCards =
                    static_cast<CARDINFO *>(std::calloc(static_cast<size_t>(set->nCards), sizeof(CARDINFO)));
                if (!run->loadOptions.pCards) {
                    if (o->bLogging) run_QKLogMsg(4132, run->szMapPath, o->nInstance, kSrc, __LINE__);
                    say("Not enough memory to run all maps.");
                    return 70;
                }
                std::memcpy(run->loadOptions.pCards, set->pCards, sizeof(CARDINFO) * static_cast<size_t>(set->nCards));
            }
            run->exeOpts = set->exeOpts;
            // Set only after the allocation has succeeded, so a failure above leaves a zero count
            // beside the null pointer.
            run->loadOptions.nCards = set->nCards;
            if (!InitStuff(run, 0)) return 143;
        } else if (!InitStuff(run, 1)) {
            return 143;
        }
        run->pszEcho = static_cast<char *>(std::malloc(kEchoStep));
        if (!run->pszEcho) {
            say("Not enough memory to run all maps.");
            return 70;
        }
        // Must match the allocation, because AppendArg relies on this size to decide whether to
        // grow the buffer.
        run->nEchoSize = kEchoStep;
        run->pszEcho[0] = '\0';
        if (!AppendArg(run, o, written.c_str())) return 70;
        p = next;
        return 0;
    }

    // Every failing path of run ends here. kNoCode is turned into 56, and the parts of the map
    // records built so far are released while the array stays.
    void fail(int code) {
        bAbort = 1;
        o->bParseError = 1;
        o->wParseError = static_cast<int16_t>(code == kNoCode ? 56 : code);
        FreeMapRecordParts(o);  // pMaps itself is the caller's to free
    }

    // A map name or option need not be followed by a blank; the loop simply continues where the
    // last reader stopped. Reaching the end without a failure leaves the error fields untouched.
    void run() {
        while (!atEnd(p)) {
            const char c = *p;
            if (blank(c)) {
                ++p;
                continue;
            }
            // A semicolon starts a comment only at the beginning of the text or right after a
            // newline; elsewhere it begins a map name.
            if (c == ';' && (p == text || p[-1] == '\n')) {
                while (!atEnd(p) && *p != '\n') ++p;
                continue;
            }
            if (c == '@') {
                // Command files cannot refer to further command files.
                if (inFile) return fail(55);
                const char *from = p + 1;
                while (!atEnd(from) && blank(*from)) ++from;
                const char *to = from;
                while (!atEnd(to)) ++to;
                while (to > from && blank(to[-1])) --to;
                // Everything after the "@" up to the end of the text, inner blanks included, is
                // the file name, so nothing can follow it. It is only stored here, and the parse
                // stops without opening the file.
                const size_t n = static_cast<size_t>(to - from);
                if (n == 0 || n >= sizeof o->szCommandFile) return fail(56);
                std::memcpy(o->szCommandFile, from, n);
                o->szCommandFile[n] = '\0';
                return;
            }
            int rc;
            // A "-" before anything else, such as a digit, is taken as the start of a map name.
            if (c == '-' && (std::isalpha(static_cast<unsigned char>(p[1])) || p[1] == '?'))
                rc = option();
            else
                rc = mapName();
            if (rc != 0) return fail(rc);
        }
    }
};

}  // namespace quorargs

using namespace quorargs;

extern "C" {

// Parses text into options and hands the same text pointer back whether or not it succeeded; the
// outcome is in bParseError and wParseError. Null options do nothing, and a null text is error 54.
char *ParseArgs(char *text, RUNOPTIONS *options, int inCommandFile) {
    if (!options) return text;
    if (!text) {
        bAbort = 1;
        options->bParseError = 1;
        options->wParseError = 54;
        return text;
    }
    // A command file's text is the caller's to free once the run is over:
    // the maps of the file may borrow echo data from it.
    if (!inCommandFile) options->pExtra = nullptr;
    options->szParseDetail[0] = '\0';
    Parser parser;
    parser.o = options;
    parser.text = text;
    // An explicit end, when it does not lie before the text, wins over the string length, which
    // lets sized echo data contain zero bytes.
    parser.end = options->pTextEnd && options->pTextEnd >= text ? options->pTextEnd : text + std::strlen(text);
    parser.p = text;
    parser.inFile = inCommandFile;
    parser.console = options->pConsole && options->pConsole->bConsole == 1;
    parser.run();
    if (options->bParseError)
        fnDoDebug(kSrc, __LINE__, options->wParseError, "ParseArgs- Invalid Command Line: ", text, 1);
    return text;
}

// Returns 1 when the text was added and 0 on null arguments or lack of memory. The buffer may
// move, so pointers into pszEcho do not survive a call.
int AppendArg(MAPSTORUN *run, RUNOPTIONS *options, const char *text) {
    if (!run || !text) return 0;
    const size_t have = run->pszEcho ? std::strlen(run->pszEcho) : 0;
    const size_t add = std::strlen(text);
    if (!run->pszEcho || have + add + 1 > static_cast<size_t>(run->nEchoSize)) {
        // Growth is by at least one step, to avoid a realloc for every short piece. With 200
        // characters in a 256-byte buffer, adding 100 needs 301 bytes and gives a buffer of 512.
        const size_t grow = add > kEchoStep ? add + kEchoStep : kEchoStep;
        const size_t size = static_cast<size_t>(run->nEchoSize) + grow;
        char *grown = static_cast<char *>(std::realloc(run->pszEcho, size));
        if (!grown || size > INT32_MAX) {
            // When the block was moved but the size is out of range, the old pointer is already
            // invalid, so the new one has to be stored even though the call fails.
            if (grown) run->pszEcho = grown;
            if (options && options->pConsole && options->pConsole->bConsole == 1)
                quor_printf("\nNot enough memory for echoing.\n");
            if (options) options->wParseError = 70;
            return 0;
        }
        if (!run->pszEcho) grown[0] = '\0';
        run->pszEcho = grown;
        run->nEchoSize = static_cast<int32_t>(size);
    }
    std::memcpy(run->pszEcho + have, text, add + 1);
    return 1;
}

// Reads one name, quoted or up to white space, and returns the position after it. Doubled quotes
// stand for one, so 'a''b' gives a'b, and a missing closing quote lets the name run to the end of
// the string. The caller's name buffer must hold kMaxName characters plus the terminator; a longer
// name yields null and an empty name.
char *GetParseArgFile(char *text, char *name, char *quoted) {
    if (!text || !name || !quoted) return text;
    quoted[0] = '\0';
    std::string value;
    char *p = text;
    if (*p == '\'') {
        quoted[0] = '\'';
        quoted[1] = '\0';
        ++p;
        while (*p) {
            if (*p == '\'') {
                if (p[1] == '\'') {
                    value += '\'';
                    p += 2;
                    continue;
                }
                ++p;
                break;
            }
            value += *p++;
        }
    } else {
        while (*p && !blank(*p)) value += *p++;
    }
    if (value.size() > kMaxName) {
        name[0] = '\0';
        return nullptr;
    }
    std::memcpy(name, value.c_str(), value.size() + 1);
    return p;
}

}  // extern "C"
