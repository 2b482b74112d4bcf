// The external XML parsers that maps reach through parse(row, data): one
// small parser built as each of the three libraries the exit procedure loads
// by name (libvoklxmlparser, libpz4xml, libtrq4k).  It checks that the data
// is well-formed XML; the other entries of the parser table accept their call
// and do nothing.
//
// Every entry takes one EXIT_CALL_BLOCK whose pContext is the engine's parser
// record (u16 row, u16 reserved, u32 length, data pointer).  The validating
// entries answer nReturnCode 0 for well-formed data (no value), 1 with the
// first fault as the value ("line 3: </b> closes <a>") otherwise, and -1 for
// a call without data.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exitcall.h"

// Answers exit calls that ask for XML to be checked, and accepts the other parser calls without
// work. The exported entries are thin: the validating ones go to validate, which takes data
// pointer and length from the block's context, runs a Checker over it and stores code and text
// through give. The Checker makes one forward pass with a cursor, a line counter and a stack of
// open element names, and stops at the first fault. It builds no tree and keeps nothing between
// calls.
#define XMLP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Laid over the memory that pContext points to, so the order and widths of the fields have to stay
// as the engine lays them out.
struct ParserRecord {
    uint16_t wRow;
    uint16_t wReserved;
    uint32_t dwLength;
    const char *pData;
};

// Stores code and text in the block. The text is a malloc copy without a closing zero, so
// dwResultLen is the only measure of its length. Without text the result is null with length 0,
// and when memory runs out the code passed in is replaced by -2 with a message.
void give(EXIT_CALL_BLOCK *b, int32_t code, const std::string &text) {
    b->nReturnCode = code;
    b->pResult = nullptr;
    b->dwResultLen = 0;
    if (text.empty()) return;
    b->pResult = static_cast<char *>(std::malloc(text.size()));
    if (!b->pResult) {
        b->nReturnCode = -2;
        std::snprintf(b->szMessage, sizeof b->szMessage, "no memory for the parser's answer");
        return;
    }
    std::memcpy(b->pResult, text.data(), text.size());
    b->dwResultLen = static_cast<uint32_t>(text.size());
}

// A well-formedness check of one document: one root element, matching tags,
// quoted attributes, known entities, comments, processing instructions,
// CDATA sections and a document type declaration.
class Checker {
public:
    // The data is neither copied nor expected to end in a zero byte; it has to outlive the
    // Checker, and each read is bounded by end_.
    Checker(const char *data, size_t size) : p_(data), end_(data + size) {}

    // The first fault, or empty when the document is well-formed.
    std::string check() {
        // Set once a root element has begun and never cleared. Together with open_ it tells the
        // three places apart: before the root (false, empty), inside it (open_ not empty) and
        // after it (true, empty).
        bool root = false;
        while (p_ < end_) {
            if (*p_ != '<') {
                // White space is allowed anywhere between tags, also outside the root, and only
                // needs its lines counted.
                if (!std::isspace(static_cast<unsigned char>(*p_))) {
                    if (open_.empty()) return fault(root ? "text after the root element" : "text before the root element");
                    if (*p_ == '&' && !entity()) return fault("unknown or unterminated entity");
                    if (*p_ != '&') step();
                    continue;
                }
                step();
                continue;
            }
            // The special forms are tried before the start tag. Other markup beginning with "<!"
            // falls through to startTag, where it fails because '!' cannot begin a name.
            if (starts("<!--")) {
                if (!skipPast("-->")) return fault("unterminated comment");
            } else if (starts("<?")) {
                if (!skipPast("?>")) return fault("unterminated processing instruction");
            } else if (starts("<![CDATA[")) {
                if (open_.empty()) return fault("CDATA section outside the root element");
                if (!skipPast("]]>")) return fault("unterminated CDATA section");
            } else if (starts("<!DOCTYPE")) {
                // A DOCTYPE has to stand before the root, so it is refused once a root has been
                // seen, open or closed.
                if (root || !open_.empty() || !skipDoctype()) return fault("misplaced or unterminated DOCTYPE");
            } else if (starts("</")) {
                p_ += 2;
                const std::string name = readName();
                skipSpace();
                if (name.empty() || p_ >= end_ || *p_ != '>') return fault("malformed end tag");
                ++p_;
                // The stack must not be empty before back() is read. For <a><b></a> it holds a, b;
                // the end tag a meets b on top and gives "</a> closes <b>".
                if (open_.empty()) return fault("</" + name + "> closes nothing");
                if (open_.back() != name) return fault("</" + name + "> closes <" + open_.back() + ">");
                open_.pop_back();
            } else {
                // For <a/><b/> the stack is empty at <b/> but root is already true, so this is a
                // second root; nested elements pass because the stack is not empty.
                if (open_.empty() && root) return fault("a second root element");
                std::string why;
                if (!startTag(why)) return fault(why);
                root = true;
            }
        }
        // Data that ended inside an element; the innermost open one is named.
        if (!open_.empty()) return fault("<" + open_.back() + "> is not closed");
        if (!root) return fault("no root element");
        return "";
    }

private:
    const char *p_, *end_;
    int line_ = 1;
    // Names of the elements begun and not yet ended, innermost last. An empty-element tag is never
    // pushed.
    std::vector<std::string> open_;

    // The line is the one the cursor has reached, so an unterminated comment is reported at the
    // end of the data, not where it began.
    std::string fault(const std::string &what) const { return "line " + std::to_string(line_) + ": " + what; }
    // Moves one byte on and keeps line_ right. Code that moves p_ directly may do so only over
    // bytes that cannot be line feeds.
    void step() {
        if (*p_ == '\n') ++line_;
        ++p_;
    }
    // The remaining length is compared first, so memcmp does not read past end_.
    bool starts(const char *s) const {
        const size_t n = std::strlen(s);
        return static_cast<size_t>(end_ - p_) >= n && std::memcmp(p_, s, n) == 0;
    }
    bool skipPast(const char *s) {
        while (p_ < end_ && !starts(s)) step();
        if (p_ >= end_) return false;
        p_ += std::strlen(s);
        return true;
    }
    // A '>' inside the bracketed internal subset does not end the declaration. In <!DOCTYPE a
    // [<!ELEMENT a ANY>]> the depth is 1 at the first '>' and back to 0 at the last, which ends
    // it.
    bool skipDoctype() {
        int depth = 0;
        while (p_ < end_) {
            if (*p_ == '[') ++depth;
            if (*p_ == ']') --depth;
            if (*p_ == '>' && depth == 0) {
                ++p_;
                return true;
            }
            step();
        }
        return false;
    }
    void skipSpace() {
        while (p_ < end_ && std::isspace(static_cast<unsigned char>(*p_))) step();
    }
    // Bytes from 0x80 up are accepted undecoded, so UTF-8 names pass. Digits, '-' and '.' may not
    // come first.
    static bool nameChar(char c, bool first) {
        const unsigned char u = static_cast<unsigned char>(c);
        return std::isalpha(u) || c == '_' || c == ':' || u >= 0x80 ||
               (!first && (std::isdigit(u) || c == '-' || c == '.'));
    }
    std::string readName() {
        const char *start = p_;
        while (p_ < end_ && nameChar(*p_, p_ == start)) ++p_;
        return std::string(start, static_cast<size_t>(p_ - start));
    }
    // Called with the cursor on '&'; on success it stands behind the ';'. The names in the table
    // include their ';', so "&amp" without one is refused.
    bool entity() {
        static const char *const named[] = {"amp;", "lt;", "gt;", "quot;", "apos;"};
        ++p_;
        for (const char *n : named)
            if (starts(n)) {
                p_ += std::strlen(n);
                return true;
            }
        if (p_ < end_ && *p_ == '#') {
            ++p_;
            const bool hex = p_ < end_ && *p_ == 'x';
            if (hex) ++p_;
            const char *digits = p_;
            while (p_ < end_ && (hex ? std::isxdigit(static_cast<unsigned char>(*p_)) : std::isdigit(static_cast<unsigned char>(*p_))))
                ++p_;
            // At least one digit and the ';' are required: "&#x41;" passes with the digits 41,
            // "&#;" does not.
            if (p_ > digits && p_ < end_ && *p_ == ';') {
                ++p_;
                return true;
            }
        }
        return false;
    }
    // Reads a tag from its '<' to its end and pushes the name unless it ends in "/>". On failure
    // why holds the text for the caller to report, and false is returned.
    bool startTag(std::string &why) {
        ++p_;
        const std::string name = readName();
        if (name.empty()) {
            why = "malformed start tag";
            return false;
        }
        // Attribute names of this tag only; each new one is compared with all before it.
        std::vector<std::string> seen;
        for (;;) {
            skipSpace();
            if (p_ >= end_) break;
            if (*p_ == '>') {
                ++p_;
                open_.push_back(name);
                return true;
            }
            if (starts("/>")) {
                p_ += 2;
                return true;
            }
            const std::string attribute = readName();
            skipSpace();
            if (attribute.empty() || p_ >= end_ || *p_ != '=') {
                why = "malformed attribute in <" + name + ">";
                return false;
            }
            for (const std::string &s : seen)
                if (s == attribute) {
                    why = "attribute " + attribute + " given twice in <" + name + ">";
                    return false;
                }
            seen.push_back(attribute);
            ++p_;
            skipSpace();
            if (p_ >= end_ || (*p_ != '"' && *p_ != '\'')) {
                why = "unquoted value of " + attribute + " in <" + name + ">";
                return false;
            }
            // Only the same quote character ends the value, so the other kind may stand inside it,
            // as in "it's".
            const char quote = *p_++;
            while (p_ < end_ && *p_ != quote) {
                if (*p_ == '<') {
                    why = "'<' in the value of " + attribute;
                    return false;
                }
                if (*p_ == '&') {
                    if (!entity()) {
                        why = "unknown or unterminated entity in the value of " + attribute;
                        return false;
                    }
                    // entity() has already moved past the ';', so the next byte is examined afresh
                    // instead of being stepped over.
                    continue;
                }
                step();
            }
            // The data ended inside the value; leaving the loop reports the tag as not finished.
            if (p_ >= end_) break;
            ++p_;
        }
        why = "<" + name + "> is not finished";
        return false;
    }
};

// A null block is ignored. A missing record, a null data pointer and a length of 0 all count as no
// data.
void validate(EXIT_CALL_BLOCK *b) {
    if (!b) return;
    const auto *record = static_cast<const ParserRecord *>(b->pContext);
    if (!record || !record->pData || record->dwLength == 0) {
        b->nReturnCode = -1;
        std::snprintf(b->szMessage, sizeof b->szMessage, "no XML data to validate");
        return;
    }
    const std::string fault = Checker(record->pData, record->dwLength).check();
    give(b, fault.empty() ? 0 : 1, fault.empty() ? "" : fault + "\r\n");
}

void accept(EXIT_CALL_BLOCK *b) {
    if (b) b->nReturnCode = 0;
}

bool gStarted = false;

}  // namespace

XMLP_EXPORT void QuorExternalParser(EXIT_CALL_BLOCK *b) { validate(b); }
XMLP_EXPORT void ValidateXMLInput(EXIT_CALL_BLOCK *b) { validate(b); }
XMLP_EXPORT void ValidateTRQInput(EXIT_CALL_BLOCK *b) { validate(b); }
// Code 1 comes with a text here too, but the text is the syntax name and not a fault.
XMLP_EXPORT void GetXmlSyntax(EXIT_CALL_BLOCK *b) {
    if (b) give(b, 1, "XML 1.0\r\n");
}
XMLP_EXPORT void HandleItemData(EXIT_CALL_BLOCK *b) { accept(b); }
XMLP_EXPORT void HandleGroupStart(EXIT_CALL_BLOCK *b) { accept(b); }
XMLP_EXPORT void HandleGroupEnd(EXIT_CALL_BLOCK *b) { accept(b); }
XMLP_EXPORT void TerminateMap(EXIT_CALL_BLOCK *b) { accept(b); }
XMLP_EXPORT void HandleXMLFreeInstance(EXIT_CALL_BLOCK *b) { accept(b); }
XMLP_EXPORT void GetXMLCardErrorMsg(EXIT_CALL_BLOCK *b) { accept(b); }
// Called once with no block when the library is first used.
XMLP_EXPORT void InitiateLibrary(EXIT_CALL_BLOCK *b) {
    gStarted = true;
    accept(b);
}
XMLP_EXPORT void TerminateLibrary(EXIT_CALL_BLOCK *b) {
    gStarted = false;
    accept(b);
}
