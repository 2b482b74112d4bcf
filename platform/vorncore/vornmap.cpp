// vornmap - map source compiler and compiled-image codec.
#include "vornmap.h"

#include "quoradpt.h"

#include <cctype>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <strings.h>

namespace vorn {

// Counts afresh on each call, so during compilation the result covers the input cards declared so
// far.
unsigned MapDef::InputCount() const
{
    unsigned n = 0;
    for (const CardDef& c : cards)
        n += c.bInput ? 1 : 0;
    return n;
}

namespace {

// ---- execution options: name, offset in EXEOPTS, kind ----
enum OptType : uint8_t { O_U16 = 1, O_I16, O_U32, O_TEXT };
// Ties an option name of the source to a place in EXEOPTS. The type decides how many bytes are
// read or written at the offset, so it must fit the member there.
struct OptDef {
    const char* name;
    size_t offset;
    OptType type;
};
#define OPT(n, f, t) {n, offsetof(EXEOPTS, f), t}
// The position in this table is the option number stored in compiled images. Reordering or
// removing an entry would make existing images set the wrong options; a new one belongs at the
// end.
const OptDef kOptions[] = {
    OPT("retrycount", usRetryCount, O_U16),
    OPT("retryinterval", usRetryInterval, O_U16),
    OPT("audit", bAudit, O_U32),
    OPT("auditfile", szAuditFile, O_TEXT),
    OPT("auditappend", bAuditAppend, O_U32),
    OPT("auditunique", bAuditUnique, O_U32),
    OPT("auditmemory", dwAuditOption1, O_U32),
    OPT("summarylevel", nSummaryExecLevel, O_U32),
    OPT("databurstlevel", dwBurstDataLevel, O_U32),
    OPT("burstexeclevel", nBurstExecLevel, O_U32),
    OPT("mapsettingslevel", nMapSettingsLevel, O_U32),
    OPT("datasettingslevel", nDataSettingsLevel, O_U32),
    OPT("trace", bTrace, O_U32),
    OPT("tracefile", szTraceFile, O_TEXT),
    OPT("traceinput", bTraceInput, O_U32),
    OPT("traceoutput", bTraceOutput, O_U32),
    OPT("tracesummary", bTraceSummary, O_U32),
    OPT("workfiletype", nWorkFileType, O_U32),
    OPT("workdir", szWorkDir, O_TEXT),
    OPT("deleteworkfiles", bDeleteWorkFiles, O_U32),
    OPT("pagesizek", usPageSizeK, O_U16),
    OPT("pagecount", sPageCount, O_I16),
    OPT("century", sRunSetting, O_I16),
    OPT("exeflags", dwExeFlags, O_U32),
};
#undef OPT
constexpr size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

// The value an option has when a map does not give it: 0, except that a map
// without deleteworkfiles has its work files deleted after each run (one that
// gives 0 keeps them).
void setAbsentDefaults(EXEOPTS& e) { e.bDeleteWorkFiles = 1; }

// ---- big-endian writer and bounded reader ----
struct Writer {
    // Builds the payload in memory, high byte first whatever the host's byte order: u16(0x1234)
    // appends 12 and then 34.
    std::string out;
    void u8(uint8_t v) { out.push_back(static_cast<char>(v)); }
    void u16(uint16_t v) { u8(static_cast<uint8_t>(v >> 8)); u8(static_cast<uint8_t>(v)); }
    void u32(uint32_t v) { u16(static_cast<uint16_t>(v >> 16)); u16(static_cast<uint16_t>(v)); }
    // The length goes first as 32 bits, so a text may contain any byte, NUL included.
    void str(const std::string& s) { u32(static_cast<uint32_t>(s.size())); out += s; }
};

// Thrown for any damage found while reading a payload; DecodeImage catches it and returns 4.
struct Bad : std::runtime_error {
    Bad() : std::runtime_error("bad image") {}
};

// The counterpart of Writer. It keeps a reference to the image, which must outlive it, and each
// read checks the remaining length before touching a byte.
struct Reader {
    const std::string& in;
    size_t pos = 0;
    explicit Reader(const std::string& s, size_t from = 0) : in(s), pos(from) {}
    // Comparing with the bytes left avoids an overflow in pos + n. The second test covers a pos
    // behind the end, where the subtraction would wrap to a huge number.
    void need(size_t n) const { if (in.size() - pos < n || pos > in.size()) throw Bad(); }
    uint8_t u8() { need(1); return static_cast<uint8_t>(in[pos++]); }
    // The high byte is read in a statement of its own, which fixes the order of the two reads.
    uint16_t u16() { uint16_t h = u8(); return static_cast<uint16_t>(h << 8 | u8()); }
    uint32_t u32() { uint32_t h = u16(); return h << 16 | u16(); }
    // The stored length is held against the caller's limit and against the bytes left before the
    // copy, so a damaged length cannot cause a huge allocation.
    std::string str(size_t limit)
    {
        const uint32_t n = u32();
        if (n > limit)
            throw Bad();
        need(n);
        std::string s = in.substr(pos, n);
        pos += n;
        return s;
    }
};

constexpr size_t kTextLimit = 1u << 20;
constexpr unsigned kMaxCards = 360;
constexpr unsigned kMaxTerms = 4096;
// Nesting that decodeExpr accepts. parseTerm stops much earlier, past depth 8, so what the
// compiler writes stays within this.
constexpr unsigned kMaxDepth = 32;

// The common reflected CRC-32, worked out bit by bit without a table. It starts at from, which
// lets DecodeImage skip the header and sum the payload in place.
uint32_t crc32(const std::string& s, size_t from)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = from; i < s.size(); ++i) {
        c ^= static_cast<unsigned char>(s[i]);
        // 0 - (c & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
        // applied without a branch.
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Writes the term count and then each term behind its type byte. Function arguments are
// expressions themselves and recurse; decodeExpr must read the fields in exactly this order.
void encodeExpr(Writer& w, const Expr& e)
{
    w.u16(static_cast<uint16_t>(e.terms.size()));
    for (const Term& t : e.terms) {
        w.u8(t.type);
        switch (t.type) {
        case Term::Literal: w.str(t.text); break;
        case Term::Field: w.u16(t.card); w.u16(t.field); break;
        case Term::Func:
            w.u8(t.kind);
            w.u16(static_cast<uint16_t>(t.args.size()));
            for (const Expr& a : t.args)
                encodeExpr(w, a);
            break;
        }
    }
}

// The map functions with the arguments each takes.
struct FunctionDef {
    const char* name;
    uint8_t kind;
    unsigned minArgs, maxArgs;
};
// Shared by both directions: parseTerm looks a function up by name, decodeExpr by kind. Both apply
// the same argument limits, so narrowing a range here also makes existing images with more or
// fewer arguments unreadable.
const FunctionDef kFunctions[] = {
    {"exit", FK_EXIT, 2, 3},   {"run", FK_RUN, 1, 2},     {"dbquery", FK_DBQUERY, 2, 3},
    {"dblookup", FK_DBLOOKUP, 2, 3}, {"get", FK_GET, 2, 2}, {"put", FK_PUT, 3, 3},
    {"parse", FK_PARSE, 2, 2}, {"call", FK_CALL, 1, 16},
};

// Returns null for a kind not in the table, which decodeExpr treats as damage.
const FunctionDef* functionOf(uint8_t kind)
{
    for (const FunctionDef& f : kFunctions)
        if (f.kind == kind)
            return &f;
    return nullptr;
}

// Rebuilds what encodeExpr wrote. An expression with no terms is accepted, as that is how a card
// without a record rule is stored.
Expr decodeExpr(Reader& r, unsigned depth)
{
    // Bounds the recursion, so a deeply nested image ends in an error and not in an exhausted
    // stack.
    if (depth > kMaxDepth)
        throw Bad();
    Expr e;
    const uint16_t n = r.u16();
    if (n > kMaxTerms)
        throw Bad();
    for (uint16_t i = 0; i < n; ++i) {
        Term t;
        // The byte may hold any value at this point; the default branch below rejects those that
        // are not a term type.
        t.type = static_cast<Term::Type>(r.u8());
        switch (t.type) {
        case Term::Literal: t.text = r.str(kTextLimit); break;
        case Term::Field: t.card = r.u16(); t.field = r.u16(); break;
        case Term::Func: {
            t.kind = r.u8();
            // The engine reads the arguments a function takes: an image with
            // fewer (or more) than the compiler writes is damaged.
            const FunctionDef* f = functionOf(t.kind);
            const uint16_t argc = r.u16();
            if (!f || argc < f->minArgs || argc > f->maxArgs)
                throw Bad();
            for (uint16_t a = 0; a < argc; ++a)
                t.args.push_back(decodeExpr(r, depth + 1));
            break;
        }
        default: throw Bad();
        }
        e.terms.push_back(std::move(t));
    }
    return e;
}

// ---- source parser ----
struct SyntaxError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A fresh token is already an End token, which is what the lexer returns when nothing is left on
// the line.
struct Token {
    enum Kind { Word, Text, Number, Punct, End } kind = End;
    std::string text;
};

// Splits one source line into tokens on demand. It refers to the line without copying it, so the
// string must live as long as the lexer.
class Lexer {
public:
    explicit Lexer(const std::string& line) : s(line) {}
    Token next()
    {
        while (i < s.size() && isspace(static_cast<unsigned char>(s[i])))
            ++i;
        Token t;
        // A # outside quoted text starts a comment. The position is not advanced, so every further
        // call returns End again.
        if (i >= s.size() || s[i] == '#')
            return t;
        const char c = s[i];
        if (c == '"')
            return quoted();
        // A minus sign belongs to a number only when a digit follows directly: -5 is one Number
        // token, a lone - is Punct. There are no fractions, so 2.3 gives three tokens, which the
        // $card.field form relies on.
        if (isdigit(static_cast<unsigned char>(c)) || (c == '-' && i + 1 < s.size() && isdigit(static_cast<unsigned char>(s[i + 1])))) {
            t.kind = Token::Number;
            t.text += s[i++];
            while (i < s.size() && isdigit(static_cast<unsigned char>(s[i])))
                t.text += s[i++];
            return t;
        }
        if (isalpha(static_cast<unsigned char>(c)) || c == '_') {
            t.kind = Token::Word;
            while (i < s.size() && (isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_'))
                t.text += s[i++];
            return t;
        }
        t.kind = Token::Punct;
        t.text = std::string(1, c);
        ++i;
        return t;
    }
    // Reads a token and puts the position back. It runs the full lexer, so malformed quoted text
    // raises its SyntaxError here already.
    Token peek()
    {
        const size_t save = i;
        Token t = next();
        i = save;
        return t;
    }

private:
    // Reads up to the closing quote and resolves the escapes. The result is a counted string and
    // may hold NUL bytes from \0 or \x00.
    Token quoted()
    {
        Token t;
        t.kind = Token::Text;
        ++i;
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            if (c == '\\') {
                // A backslash at the very end of the line leaves the loop with no quote found and
                // is reported as unterminated text below.
                if (i >= s.size())
                    break;
                const char e = s[i++];
                switch (e) {
                case 'n': c = '\n'; break;
                case 'r': c = '\r'; break;
                case 't': c = '\t'; break;
                case '0': c = '\0'; break;
                case '\\': c = '\\'; break;
                case '"': c = '"'; break;
                case 'x': {
                    // Exactly two hex digits are taken: \x412 gives the character 0x41 followed by
                    // the digit 2.
                    if (i + 2 > s.size() || !isxdigit(static_cast<unsigned char>(s[i])) || !isxdigit(static_cast<unsigned char>(s[i + 1])))
                        throw SyntaxError("bad \\x escape");
                    c = static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
                    i += 2;
                    break;
                }
                default: throw SyntaxError(std::string("unknown escape \\") + e);
                }
            }
            t.text += c;
        }
        if (i >= s.size())
            throw SyntaxError("unterminated text");
        ++i;
        return t;
    }
    const std::string& s;
    size_t i = 0;
};

std::string lower(std::string s)
{
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 have where char is signed.
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Turns a Number token into a value within lo and hi, both included. The name in what only serves
// the error message.
long number(const Token& t, long lo, long hi, const char* what)
{
    if (t.kind != Token::Number)
        throw SyntaxError(std::string(what) + " needs a number");
    long v;
    // stol throws when the digits do not fit a long; that becomes the same range error as a value
    // outside the limits.
    try {
        v = std::stol(t.text);
    } catch (...) {
        throw SyntaxError(std::string(what) + " out of range");
    }
    if (v < lo || v > hi)
        throw SyntaxError(std::string(what) + " out of range");
    return v;
}

std::string text(const Token& t, const char* what)
{
    if (t.kind != Token::Text)
        throw SyntaxError(std::string(what) + " needs a quoted text");
    return t.text;
}

// Accepts on, yes, off and no in any letter case, and the numbers 0 and 1 as written. A quoted
// "on" is refused because the token kind is checked too, and so is 01.
bool onOff(const Token& t, const char* what)
{
    const std::string w = lower(t.text);
    if (t.kind == Token::Word && (w == "on" || w == "yes"))
        return true;
    if (t.kind == Token::Word && (w == "off" || w == "no"))
        return false;
    if (t.kind == Token::Number && (t.text == "0" || t.text == "1"))
        return t.text == "1";
    throw SyntaxError(std::string(what) + " needs on or off");
}

// Refuses leftovers after a complete setting. A trailing comment passes, since the lexer reports
// it as the end.
void expectEnd(Lexer& lx)
{
    Token t = lx.next();
    if (t.kind != Token::End)
        throw SyntaxError("unexpected '" + t.text + "'");
}


// Declared ahead because parseTerm and parseExpr call each other for function arguments.
Expr parseExpr(Lexer& lx, unsigned nInputs, unsigned depth);

// Parses one operand: a quoted literal, a field reference or a function call. nInputs is the
// number of input cards a reference may name, depth how many function calls enclose this term.
Term parseTerm(Lexer& lx, unsigned nInputs, unsigned depth)
{
    Token t = lx.next();
    Term term;
    if (t.kind == Token::Text) {
        term.type = Term::Literal;
        term.text = t.text;
        return term;
    }
    if (t.kind == Token::Punct && t.text == "$") {
        term.type = Term::Field;
        Token a = lx.next();
        const long first = number(a, 0, 65535, "field");
        // $2.3 means field 3 of input card 2. A plain $7 sets only the field to 7 and leaves the
        // card at its default.
        if (lx.peek().kind == Token::Punct && lx.peek().text == ".") {
            lx.next();
            term.card = static_cast<uint16_t>(first);
            term.field = static_cast<uint16_t>(number(lx.next(), 0, 65535, "field"));
            if (term.card < 1 || term.card > nInputs)
                throw SyntaxError("no input card " + std::to_string(term.card));
        } else {
            term.field = static_cast<uint16_t>(first);
        }
        return term;
    }
    if (t.kind == Token::Word) {
        const std::string w = lower(t.text);
        for (const auto& f : kFunctions) {
            if (w != f.name)
                continue;
            // The outermost rule has depth 0 and each argument list adds one, so a function at
            // depth 8 is the deepest one accepted.
            if (depth > 8)
                throw SyntaxError("functions nested too deep");
            term.type = Term::Func;
            term.kind = f.kind;
            Token open = lx.next();
            if (open.kind != Token::Punct || open.text != "(")
                throw SyntaxError(w + " needs '('");
            // An empty list has to be caught before the loop, which expects an expression first.
            // It then fails the count check below, because each function in the table takes at
            // least one argument.
            if (!(lx.peek().kind == Token::Punct && lx.peek().text == ")")) {
                for (;;) {
                    term.args.push_back(parseExpr(lx, nInputs, depth + 1));
                    Token sep = lx.next();
                    if (sep.kind == Token::Punct && sep.text == ",")
                        continue;
                    if (sep.kind == Token::Punct && sep.text == ")")
                        break;
                    throw SyntaxError(w + ": expected ',' or ')'");
                }
            } else {
                lx.next();
            }
            // Checked only once the whole list is read, so the message can name the permitted
            // range.
            if (term.args.size() < f.minArgs || term.args.size() > f.maxArgs)
                throw SyntaxError(w + " takes " + std::to_string(f.minArgs) + " to " + std::to_string(f.maxArgs) + " arguments");
            return term;
        }
        throw SyntaxError("unknown function " + t.text);
    }
    throw SyntaxError(t.kind == Token::End ? "rule ends too early" : "unexpected '" + t.text + "'");
}

// One or more terms joined by +. The first one is mandatory, so an empty rule is an error here.
Expr parseExpr(Lexer& lx, unsigned nInputs, unsigned depth)
{
    Expr e;
    e.terms.push_back(parseTerm(lx, nInputs, depth));
    while (lx.peek().kind == Token::Punct && lx.peek().text == "+") {
        lx.next();
        e.terms.push_back(parseTerm(lx, nInputs, depth));
        // Tested after the append, so exactly 4096 terms pass; decodeExpr allows the same number.
        if (e.terms.size() > kMaxTerms)
            throw SyntaxError("rule too long");
    }
    return e;
}

// A number is taken as the kind itself. Otherwise the four fixed words are tried first, and other
// words are looked up among the adapter short names.
uint16_t parseKind(const Token& t)
{
    if (t.kind == Token::Number)
        return static_cast<uint16_t>(number(t, 0, 0xFFFE, "kind"));
    const std::string w = lower(t.text);
    if (w == "file") return 0;
    if (w == "memory") return 4;
    if (w == "database") return 5;
    if (w == "application") return 6;
    if (t.kind == Token::Word) {
        const unsigned short k = GetAdptFromString(t.text.c_str(), ADPT_STR_SHORTNAME);
        // A short name that resolves to the file kind is refused too; files are chosen by the word
        // file or the number 0.
        if (k != ADPT_UNKNOWN && k != ADPT_FILE)
            return k;
    }
    throw SyntaxError("unknown card kind " + t.text);
}

// Sets an option by name; its index in kOptions.
size_t setOption(EXEOPTS& e, const std::string& name, const Token& v)
{
    // A linear search by name, which the caller has put in lower case. The value is checked before
    // anything is stored, so a refused value leaves the options unchanged.
    for (size_t index = 0; index < kOptionCount; ++index) {
        const OptDef& o = kOptions[index];
        if (name != o.name)
            continue;
        // The member is reached through its byte offset and filled with memcpy, so one loop serves
        // each option type.
        unsigned char* p = reinterpret_cast<unsigned char*>(&e) + o.offset;
        switch (o.type) {
        case O_U16: { const uint16_t x = static_cast<uint16_t>(number(v, 0, 65535, o.name)); memcpy(p, &x, 2); break; }
        case O_I16: { const int16_t x = static_cast<int16_t>(number(v, -32768, 32767, o.name)); memcpy(p, &x, 2); break; }
        case O_U32: { const uint32_t x = static_cast<uint32_t>(number(v, 0, 0xFFFFFFFFL, o.name)); memcpy(p, &x, 4); break; }
        case O_TEXT: {
            const std::string s = text(v, o.name);
            // The text members take 264 bytes including the NUL, which leaves 263 for the text.
            if (s.size() >= 264)
                throw SyntaxError(std::string(o.name) + " longer than 263 characters");
            // Clearing the whole member removes the tail of a longer earlier value. EncodeImage
            // compares all 264 bytes, so a leftover would count as a difference.
            memset(p, 0, 264);
            memcpy(p, s.data(), s.size());
            break;
        }
        }
        return index;
    }
    throw SyntaxError("unknown option " + name);
}

// Applies one setting line to the open card. The direction is part of the conditions: append on an
// input card or delimiter on an output card falls through to the unknown setting error.
void parseCardLine(CardDef& c, const std::string& key, Lexer& lx, unsigned nInputs)
{
    if (key == "delimiter" && c.bInput) {
        c.delimiter = text(lx.next(), "delimiter");
        if (c.delimiter.empty())
            throw SyntaxError("empty delimiter");
    } else if (key == "terminator") {
        c.terminator = text(lx.next(), "terminator");
        if (c.terminator.empty())
            throw SyntaxError("empty terminator");
    } else if (key == "rollback") {
        c.bRollback = onOff(lx.next(), "rollback");
    } else if (key == "transaction") {
        c.bTransaction = onOff(lx.next(), "transaction");
    } else if (key == "retry") {
        // Both numbers are required, count first and then interval. bRetrySet tells a card given
        // retry 0 0 from one without the setting.
        c.nRetryCount = static_cast<int32_t>(number(lx.next(), 0, 100000, "retry count"));
        c.nRetryInterval = static_cast<int32_t>(number(lx.next(), 0, 86400, "retry interval"));
        c.bRetrySet = true;
    } else if (key == "onsuccess") {
        const std::string w = lower(lx.next().text);
        // The same numbers as those listed for VORN_CARD_ONSUCCESS_OFFSET in vorncore.h.
        if (w == "keep") c.wOnSuccess = 1;
        else if (w == "delete") c.wOnSuccess = 2;
        else if (w == "keepifcontent") c.wOnSuccess = 4;
        else if (w == "other") c.wOnSuccess = 8;
        else throw SyntaxError("onsuccess is keep, delete, keepifcontent or other");
    } else if (key == "scope") {
        const std::string w = lower(lx.next().text);
        if (w == "map") c.wScope = 1;
        else if (w == "burst") c.wScope = 2;
        else if (w == "card") c.wScope = 4;
        else throw SyntaxError("scope is map, burst or card");
    } else if (key == "reuseworkfiles" && c.bInput) {
        // Only bit 0x02 changes, so the 0x01 that CompileSource sets on input cards survives. The
        // cast is there because ~ yields an int.
        if (onOff(lx.next(), "reuseworkfiles")) c.bFlags |= 0x02; else c.bFlags &= static_cast<uint8_t>(~0x02);
    } else if (key == "append" && !c.bInput) {
        if (onOff(lx.next(), "append")) c.bFlags |= 0x04; else c.bFlags &= static_cast<uint8_t>(~0x04);
    } else if (key == "from" && !c.bInput) {
        c.wFrom = static_cast<uint16_t>(number(lx.next(), 1, 360, "from"));
        if (c.wFrom > nInputs)
            throw SyntaxError("no input card " + std::to_string(c.wFrom));
    } else if (key == "fields" && c.bInput) {
        // fields 3 means exactly 3, fields 3 5 means 3 to 5. The minimum is the lower limit for
        // the second number, so fields 5 3 is a range error.
        c.wMinFields = static_cast<uint16_t>(number(lx.next(), 1, 65535, "fields"));
        c.wMaxFields = c.wMinFields;
        if (lx.peek().kind == Token::Number)
            c.wMaxFields = static_cast<uint16_t>(number(lx.next(), c.wMinFields, 65535, "fields"));
    } else if (key == "maxlength" && !c.bInput) {
        c.dwMaxLength = static_cast<uint32_t>(number(lx.next(), 0, 0x7FFFFFFFL, "maxlength"));
    } else if (key == "record" && !c.bInput) {
        // Starts at depth 0. The + signs are consumed by parseExpr, and whatever follows the rule
        // is left for expectEnd.
        c.record = parseExpr(lx, nInputs, 0);
    } else {
        throw SyntaxError("unknown card setting " + key);
    }
    expectEnd(lx);
}

}  // namespace

// Compiles the source line by line: outside a card a line is a map setting or opens a card, inside
// one it is a card setting or end. The first error stops the work and is reported with its line
// number in error; image is then left as it was.
bool CompileSource(const std::string& source, std::string& image, std::string& error)
{
    MapDef def;
    setAbsentDefaults(def.exeOpts);
    size_t lineNo = 0;
    // Points into def.cards, where growth could move the elements. That is sound because cards are
    // appended only while no card is open.
    CardDef* open = nullptr;
    bool bOutputsStarted = false;
    // Belongs to the open card and is reset when the next one starts.
    bool bRecordGiven = false;
    try {
        size_t at = 0;
        while (at <= source.size()) {
            size_t nl = source.find('\n', at);
            if (nl == std::string::npos)
                nl = source.size();
            std::string line = source.substr(at, nl - at);
            at = nl + 1;
            ++lineNo;
            // Drops the carriage return of a CRLF line ending.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            Lexer lx(line);
            Token first = lx.next();
            if (first.kind == Token::End)
                continue;
            if (first.kind != Token::Word)
                throw SyntaxError("a line starts with a keyword");
            const std::string key = lower(first.text);
            // While a card is open each line belongs to it, so a map keyword there is reported as
            // an unknown card setting.
            if (open) {
                if (key == "end") {
                    expectEnd(lx);
                    if (!open->bInput && !bRecordGiven)
                        throw SyntaxError("output card " + std::to_string(open->wNumber) + " has no record rule");
                    open = nullptr;
                    continue;
                }
                if (key == "record" && !open->bInput) {
                    // A second rule would silently replace the first.
                    if (bRecordGiven)
                        throw SyntaxError("output card " + std::to_string(open->wNumber) +
                                          " has a record rule already");
                    bRecordGiven = true;
                }
                // Input cards must all come before output cards, so when an output card is parsed
                // the count is final and its references can be checked at once.
                parseCardLine(*open, key, lx, def.InputCount());
                continue;
            }
            if (key == "map") {
                def.name = text(lx.next(), "map");
                expectEnd(lx);
            } else if (key == "burst") {
                def.dwBurstRecords = static_cast<uint32_t>(number(lx.next(), 0, 0x7FFFFFFFL, "burst"));
                expectEnd(lx);
            } else if (key == "return") {
                def.wForcedReturn = static_cast<uint16_t>(number(lx.next(), 0, 65534, "return"));
                expectEnd(lx);
            } else if (key == "validation") {
                const std::string w = lower(lx.next().text);
                if (w == "inline") def.bValidation = kValidateInline;
                else if (w == "threads") def.bValidation = kValidateThreads;
                else throw SyntaxError("validation is inline or threads");
                expectEnd(lx);
            } else if (key == "delay") {
                def.dwDelayMs = static_cast<uint32_t>(number(lx.next(), 0, 600000, "delay"));
                expectEnd(lx);
            } else if (key == "option") {
                Token n = lx.next();
                if (n.kind != Token::Word)
                    throw SyntaxError("option needs a name");
                const size_t given = setOption(def.exeOpts, lower(n.text), lx.next());
                // Remembers that the source named the option, even with its default value, so that
                // it is still written to the image. The resize adds false entries and keeps flags
                // set earlier.
                def.givenOptions.resize(kOptionCount);
                def.givenOptions[given] = true;
                expectEnd(lx);
            } else if (key == "input" || key == "output") {
                CardDef c;
                c.bInput = key == "input";
                // DecodeImage insists on the same order and rejects an image that breaks it.
                if (c.bInput && bOutputsStarted)
                    throw SyntaxError("input cards come before output cards");
                bOutputsStarted = bOutputsStarted || !c.bInput;
                // Input and output cards are numbered separately from 1 without gaps: after input
                // cards 1 and 2 the first output card is 1.
                unsigned expected = 1;
                for (const CardDef& o : def.cards)
                    expected += o.bInput == c.bInput ? 1 : 0;
                c.wNumber = static_cast<uint16_t>(number(lx.next(), 1, 360, "card number"));
                if (c.wNumber != expected)
                    throw SyntaxError(key + " card " + std::to_string(expected) + " expected");
                c.name = text(lx.next(), "card name");
                if (c.name.empty() || c.name.size() > 32)
                    throw SyntaxError("card names have 1 to 32 characters");
                c.wKind = parseKind(lx.next());
                c.source = text(lx.next(), "card source");
                if (c.source.size() > 2050)
                    throw SyntaxError("card source longer than 2050 characters");
                expectEnd(lx);
                // Bit 0x01 marks an input card; the settings in parseCardLine add 0x02 or 0x04.
                c.bFlags = c.bInput ? 0x01 : 0x00;
                // The limit covers input and output cards together.
                if (def.cards.size() >= kMaxCards)
                    throw SyntaxError("too many cards");
                def.cards.push_back(c);
                // Taken after the append, so that the settings go to the stored card and not to
                // the local copy.
                open = &def.cards.back();
                bRecordGiven = false;
            } else {
                throw SyntaxError("unknown keyword " + first.text);
            }
        }
        // These two checks need the whole source, so their message carries the number of the last
        // line.
        if (open)
            throw SyntaxError("card " + open->name + " has no end");
        if (def.cards.empty())
            throw SyntaxError("a map has at least one card");
    } catch (const SyntaxError& e) {
        error = "line " + std::to_string(lineNo) + ": " + e.what();
        return false;
    }
    image = EncodeImage(def);
    return true;
}

// Writes the payload first and the header after it, since the header holds the payload's length
// and checksum. DecodeImage reads the same sequence, so a field added here must be added there and
// needs a new version.
std::string EncodeImage(const MapDef& def)
{
    // Decides between the two layouts. The validation byte and the field limits are written only
    // if the map uses them; any other map gets the plain version, so this flag must govern the map
    // byte, the card fields and the version number alike.
    bool validation = def.bValidation != kValidateInline;
    for (const CardDef& c : def.cards)
        validation = validation || c.wMinFields || c.wMaxFields;
    Writer p;
    p.str(def.name);
    p.u32(def.dwBurstRecords);
    p.u16(def.wForcedReturn);
    p.u32(def.dwDelayMs);
    if (validation)
        p.u8(def.bValidation);
    // An option is written when the source gave it, or when it differs from
    // what a map without it has; decoding gives back the same definition.
    EXEOPTS absent{};
    setAbsentDefaults(absent);
    // The counting loop and the writing loop both use this test; if they disagreed, the count in
    // front of the options would be wrong.
    auto written = [&](size_t i) {
        const OptDef& o = kOptions[i];
        // Bytes the option occupies, so that the comparison does not run into the neighbouring
        // member.
        const size_t width = o.type == O_TEXT ? 264 : o.type == O_U32 ? 4 : 2;
        const bool differs = memcmp(reinterpret_cast<const unsigned char*>(&def.exeOpts) + o.offset,
                                    reinterpret_cast<const unsigned char*>(&absent) + o.offset, width) != 0;
        return differs || (i < def.givenOptions.size() && def.givenOptions[i]);
    };
    uint16_t nOpts = 0;
    for (size_t i = 0; i < kOptionCount; ++i)
        nOpts += written(i) ? 1 : 0;
    p.u16(nOpts);
    for (size_t i = 0; i < kOptionCount; ++i) {
        const OptDef& o = kOptions[i];
        if (!written(i))
            continue;
        // The table index identifies the option, and its type there tells the reader how long the
        // value is.
        p.u16(static_cast<uint16_t>(i));
        const unsigned char* v = reinterpret_cast<const unsigned char*>(&def.exeOpts) + o.offset;
        // Signed values go out as their bit pattern: -1 is stored as FFFF and copied back
        // unchanged when decoded.
        if (o.type == O_U16 || o.type == O_I16) {
            uint16_t x;
            memcpy(&x, v, 2);
            p.u16(x);
        } else if (o.type == O_U32) {
            uint32_t x;
            memcpy(&x, v, 4);
            p.u32(x);
        } else {
            // The length is bounded by 263, the limit the decoder sets for these texts.
            p.str(std::string(reinterpret_cast<const char*>(v), strnlen(reinterpret_cast<const char*>(v), 263)));
        }
    }
    p.u16(static_cast<uint16_t>(def.cards.size()));
    for (const CardDef& c : def.cards) {
        p.u8(c.bInput ? 1 : 0);
        p.u16(c.wNumber);
        p.u16(c.wKind);
        p.u8(c.bFlags);
        p.str(c.name);
        p.str(c.source);
        p.u32(static_cast<uint32_t>(c.nRetryCount));
        p.u32(static_cast<uint32_t>(c.nRetryInterval));
        p.u8(c.bRetrySet ? 1 : 0);
        p.u8(c.bRollback ? 1 : 0);
        p.u16(c.wOnSuccess);
        p.u16(c.wScope);
        p.u8(c.bTransaction ? 1 : 0);
        p.str(c.delimiter);
        p.str(c.terminator);
        p.u16(c.wFrom);
        p.u32(c.dwMaxLength);
        // Must depend on the same flag as the version, or the reader would take these four bytes
        // for the start of the record rule.
        if (validation) {
            p.u16(c.wMinFields);
            p.u16(c.wMaxFields);
        }
        encodeExpr(p, c.record);
    }
    Writer img;
    // The length is passed explicitly, so the magic is copied as raw bytes without looking for a
    // NUL.
    img.out.assign(kImageMagic, sizeof kImageMagic);
    img.u16(validation ? kImageVersionValidation : kImageVersion);
    // A zero word; DecodeImage refuses an image where it is anything else.
    img.u16(0);
    img.u32(static_cast<uint32_t>(p.out.size()));
    img.u32(crc32(p.out, 0));
    img.out += p.out;
    return img.out;
}

// Returns 0, or 6 when the data does not start like a map image, 15 for an unknown version, 4 for
// damage and 2 when memory runs out. def is assigned only on success.
uint16_t DecodeImage(const std::string& image, MapDef& def)
{
    constexpr size_t kHeader = 20;
    // The size is tested first, so the header reads below, which are outside the try block, stay
    // within the data.
    if (image.size() < kHeader || memcmp(image.data(), kImageMagic, sizeof kImageMagic) != 0)
        return 6;
    Reader h(image, sizeof kImageMagic);
    const uint16_t version = h.u16();
    if (version != kImageVersion && version != kImageVersionValidation)
        return 15;
    const bool validation = version == kImageVersionValidation;
    if (h.u16() != 0)
        return 4;
    const uint32_t length = h.u32();
    const uint32_t crc = h.u32();
    // The length must match exactly, so both a truncated image and one with bytes appended are
    // refused before the payload is parsed.
    if (image.size() - kHeader != length || crc32(image, kHeader) != crc)
        return 4;
    try {
        Reader r(image, kHeader);
        MapDef d;
        d.name = r.str(1024);
        d.dwBurstRecords = r.u32();
        d.wForcedReturn = r.u16();
        d.dwDelayMs = r.u32();
        if (validation) {
            d.bValidation = r.u8();
            if (d.bValidation != kValidateInline && d.bValidation != kValidateThreads)
                throw Bad();
        }
        const uint16_t nOpts = r.u16();
        // Has to come before the options are read: an image omits those at their default, and
        // deleteworkfiles defaults to 1 and not to 0.
        setAbsentDefaults(d.exeOpts);
        d.givenOptions.assign(kOptionCount, false);
        for (uint16_t i = 0; i < nOpts; ++i) {
            const uint16_t id = r.u16();
            // Checked before the number is used as an index into the flags and the option table.
            if (id >= kOptionCount)
                throw Bad();
            d.givenOptions[id] = true;
            const OptDef& o = kOptions[id];
            unsigned char* v = reinterpret_cast<unsigned char*>(&d.exeOpts) + o.offset;
            if (o.type == O_U16 || o.type == O_I16) {
                const uint16_t x = r.u16();
                memcpy(v, &x, 2);
            } else if (o.type == O_U32) {
                const uint32_t x = r.u32();
                memcpy(v, &x, 4);
            } else {
                const std::string s = r.str(263);
                // Clears the whole member, which also supplies the terminating NUL after at most
                // 263 characters.
                memset(v, 0, 264);
                memcpy(v, s.data(), s.size());
            }
        }
        const uint16_t nCards = r.u16();
        if (nCards == 0 || nCards > kMaxCards)
            throw Bad();
        unsigned nIn = 0;
        for (uint16_t i = 0; i < nCards; ++i) {
            CardDef c;
            c.bInput = r.u8() != 0;
            // Up to here nIn equals i as long as only inputs were read. For input, output, input
            // the third card has i = 2 but nIn = 1 and is refused.
            if (c.bInput && nIn != i)
                throw Bad();  // inputs first
            nIn += c.bInput ? 1 : 0;
            c.wNumber = r.u16();
            c.wKind = r.u16();
            c.bFlags = r.u8();
            c.name = r.str(32);
            c.source = r.str(2050);
            c.nRetryCount = static_cast<int32_t>(r.u32());
            c.nRetryInterval = static_cast<int32_t>(r.u32());
            c.bRetrySet = r.u8() != 0;
            c.bRollback = r.u8() != 0;
            c.wOnSuccess = r.u16();
            c.wScope = r.u16();
            c.bTransaction = r.u8() != 0;
            c.delimiter = r.str(1024);
            c.terminator = r.str(1024);
            c.wFrom = r.u16();
            c.dwMaxLength = r.u32();
            if (validation) {
                c.wMinFields = r.u16();
                c.wMaxFields = r.u16();
                // Valid are 0 and 0 for no limits, or on an input card a minimum of at least 1 and
                // a maximum not below it. 3 and 5 pass there; 0 and 5 or 5 and 3 do not.
                if (c.wMinFields > c.wMaxFields || (c.wMaxFields && (!c.bInput || !c.wMinFields)))
                    throw Bad();
            }
            c.record = decodeExpr(r, 0);
            if (c.delimiter.empty() || c.terminator.empty())
                throw Bad();
            d.cards.push_back(std::move(c));
        }
        // The payload must be used up exactly; bytes left over mean that its counts do not fit its
        // content.
        if (r.pos != image.size())
            throw Bad();
        // References must name cards that exist.
        for (const CardDef& c : d.cards) {
            if (c.bInput)
                continue;
            // A map without input cards has nothing for wFrom to name, so there it only has to be
            // at least 1.
            if (c.wFrom < 1 || (nIn && c.wFrom > nIn))
                throw Bad();
            // Walks the rule and its nested arguments with a list of pending expressions in place
            // of recursion. The pointers stay valid because d is not changed during the walk.
            std::vector<const Expr*> todo{&c.record};
            while (!todo.empty()) {
                const Expr* e = todo.back();
                todo.pop_back();
                for (const Term& t : e->terms) {
                    // Card 0 passes: it is a reference without a card number and not the name of a
                    // card.
                    if (t.type == Term::Field && t.card > nIn)
                        throw Bad();
                    for (const Expr& a : t.args)
                        todo.push_back(&a);
                }
            }
        }
        // Reached only after each check has passed, so a failed decode never leaves the caller
        // with half a definition.
        def = std::move(d);
    } catch (const Bad&) {
        return 4;
    } catch (const std::bad_alloc&) {
        return 2;
    }
    return 0;
}

}  // namespace vorn
