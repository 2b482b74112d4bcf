// vornmap.h - the compiled-map format of the map engine: the map definition,
// the compiler from map source, and the codec of compiled images (*.kvb).
#ifndef VORNMAP_H
#define VORNMAP_H

#include <cstdint>
#include <string>
#include <vector>

#include "exeopts.h"

namespace vorn {

constexpr char kImageMagic[8] = {'Q', 'V', 'K', 'B', 'M', 'A', 'P', 0};
// Version 1 images are still read; version 2 adds the validation settings
// and is written only for maps that use them.
constexpr uint16_t kImageVersion = 1;
constexpr uint16_t kImageVersionValidation = 2;
constexpr uint16_t kNoForcedReturn = 0xFFFF;
// Where a map's input records are validated: on the run's own thread, or
// handed to the host's worker threads (I/O-table slots 15, 16 and 23).
constexpr uint8_t kValidateInline = 0;
constexpr uint8_t kValidateThreads = 1;

// Map-function kinds as the exit procedure receives them.
enum FuncKind : uint8_t {
    FK_EXIT = 1, FK_RUN = 3, FK_DBQUERY = 4, FK_DBLOOKUP = 5, FK_GET = 6, FK_PUT = 7, FK_PARSE = 8, FK_CALL = 9,
};

struct Expr;

// One term of a record rule.
struct Term {
    enum Type : uint8_t { Literal = 1, Field = 2, Func = 3 } type = Literal;
    std::string text;            // Literal
    uint16_t card = 0;           // Field: input card number, 0 the output's driving card
    uint16_t field = 0;          // Field: 1-based field, 0 the whole record
    uint8_t kind = 0;            // Func
    std::vector<Expr> args;      // Func
};

// A record rule: the concatenation of its terms.
struct Expr {
    std::vector<Term> terms;
};

struct CardDef {
    bool bInput = true;
    uint16_t wNumber = 0;        // within its direction, from 1
    uint16_t wKind = 0;          // card kind (I/O type)
    uint8_t bFlags = 0;          // CARDINFO flags: 1 input, 2 reuse work files, 4 append
    std::string name;            // at most 32 characters
    std::string source;          // default source or target
    int32_t nRetryCount = 0;
    int32_t nRetryInterval = 0;
    bool bRetrySet = false;
    bool bRollback = false;
    uint16_t wOnSuccess = 1;     // 1 keep, 2 delete, 4 keep when not empty, 8 the fourth setting
    uint16_t wScope = 1;         // 1 map, 2 burst, 4 card
    bool bTransaction = true;
    std::string delimiter = "|"; // inputs: field separator
    std::string terminator = "\n";  // record terminator
    uint16_t wFrom = 1;          // outputs: driving input card
    uint32_t dwMaxLength = 0;    // outputs: longest record (0 none); longer ones are cut, warning 14
    uint16_t wMinFields = 0;     // inputs: fields a valid record has (0 0: not checked)
    uint16_t wMaxFields = 0;
    Expr record;                 // outputs: the record rule
};

struct MapDef {
    std::string name;
    uint32_t dwBurstRecords = 0;     // records per burst, 0 all in one burst
    uint16_t wForcedReturn = kNoForcedReturn;
    uint32_t dwDelayMs = 0;
    uint8_t bValidation = 0;         // how input records are checked: kValidateInline or kValidateThreads
    EXEOPTS exeOpts{};
    std::vector<bool> givenOptions;  // by option: given in the source (written to the image even when 0)
    std::vector<CardDef> cards;      // inputs first, then outputs
    unsigned InputCount() const;
};

// Compiles map source. Returns true and the image, or false and a message
// "line N: ...".
bool CompileSource(const std::string& source, std::string& image, std::string& error);

// Decodes an image. Returns 0, or the engine's status: 6 not a compiled map,
// 15 made by another version of the compiler, 4 damaged or malformed.
uint16_t DecodeImage(const std::string& image, MapDef& def);

// Encodes a definition (used by the compiler).
std::string EncodeImage(const MapDef& def);

}  // namespace vorn

#endif
