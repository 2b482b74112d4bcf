/*
 * Turns a description into the bytes of a system file in two passes. The first reads the text line
 * by line into a tree of blocks, watches and cards, where a field line applies to the record
 * opened last. Checks that need a finished watch run between the passes. The second encodes each
 * record in the version-25 layout, converts it to its block's version and appends it to the image;
 * a block's header is filled in last, once its length is known.
 */
#include "zpfdesc.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "lnchwatch.h"

namespace {

struct Watch {
  int line = 0;      // of its [watch]
  int unitLine = 0;  // of its usUnit
  ZPFWATCH et{};
  // Tell a count given as 0 from one not given; only the latter is replaced by the number of
  // cards.
  bool inputsSet = false, outputsSet = false;
  std::vector<ZPFINPUTCARD> in;
  std::vector<ZPFOUTPUTCARD> out;
};

struct Block {
  std::string system;
  unsigned version = 25;
  std::string magic = std::string(kZpfMagic, sizeof kZpfMagic);
  bool countSet = false, nextSet = false;
  int64_t count = 0, next = 0;
  std::vector<Watch> watches;
};

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The line without a comment: '#' at its start or after a blank, outside
// double quotes, starts one.
std::string withoutComment(const std::string& line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    // Quotes only toggle and have no escape, so an unpaired one protects the rest of the line. In
    // x = "a #1" # note the first '#' stays and the second cuts.
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == '#' && !quoted && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) return line.substr(0, i);
  }
  return line;
}

bool parseInt(const std::string& v, int64_t* out) {
  if (v.empty()) return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 takes 0x hex but also reads a leading 0 as octal, so 010 is 8. The end check refuses
  // trailing text, as in 12x.
  long long n = strtoll(v.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  *out = n;
  return true;
}

// Signed kinds also accept the unsigned range of their width, which lets a bit pattern be given in
// hex: 0xFFFF in a ZF_I16 field is stored as -1.
bool fitsWidth(int64_t v, const ZpfField& f) {
  switch (f.kind) {
    case ZF_U8: return v >= 0 && v <= 0xFF;
    case ZF_U16: return v >= 0 && v <= 0xFFFF;
    case ZF_I16: return v >= -32768 && v <= 0xFFFF;
    case ZF_U32: return v >= 0 && v <= 0xFFFFFFFFLL;
    case ZF_I32: return v >= INT32_MIN && v <= 0xFFFFFFFFLL;
    default: return false;
  }
}

// Writes through the offset found in the field table of kind, so rec must point to the structure
// that table describes. A refused value leaves the record unchanged.
bool setField(int kind, void* rec, const std::string& name, const std::string& value, std::string* err) {
  size_t n = 0;
  const ZpfField* fields = zpfFields(kind, &n);
  for (size_t i = 0; i < n; ++i) {
    const ZpfField& f = fields[i];
    if (name != f.name) continue;
    auto* base = static_cast<unsigned char*>(rec) + f.offset;
    if (f.kind == ZF_TEXT) {
      std::string v = value;
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (v.size() >= f.width) {
        *err = "text of " + name + " is longer than " + std::to_string(f.width - 1) + " characters";
        return false;
      }
      // Clearing the whole field supplies the terminating NUL and removes the tail of a longer
      // text set earlier.
      memset(base, 0, f.width);
      memcpy(base, v.data(), v.size());
      return true;
    }
    int64_t v = 0;
    if (!parseInt(value, &v) || !fitsWidth(v, f)) {
      *err = "value of " + name + " is not a number that fits its field: " + value;
      return false;
    }
    uint32_t u = static_cast<uint32_t>(v);
    if (f.width == 1) {
      *base = static_cast<uint8_t>(u);
    } else if (f.width == 2) {
      uint16_t s = static_cast<uint16_t>(u);
      memcpy(base, &s, 2);
    } else {
      memcpy(base, &u, 4);
    }
    return true;
  }
  *err = "unknown field " + name;
  return false;
}

// Fields an older version has no room for must be left empty.
bool checkVersion(const Watch& w, unsigned version, std::string* err) {
  // Unset fields are zero, so a non-zero one was given by the description; an explicit 0 passes
  // too.
  const EXEOPTS& x = w.et.exeOpts;
  if (version < 25 && (x.szExtra[0] || x.dwExtra1 || x.bExtra2)) {
    *err = "szExtra, dwExtra1 and bExtra2 are not stored before version 25";
    return false;
  }
  if (version == 22 && (w.et.nPendingHigh || w.et.nPendingLow)) {
    *err = "nPendingHigh and nPendingLow are not stored in version 22";
    return false;
  }
  for (const auto& c : w.in) {
    if (version < 25 && c.szCardExtra[0]) {
      *err = "szCardExtra is not stored before version 25";
      return false;
    }
    if (version < 24 && (strlen(c.szSource) > 261 || strlen(c.szBackup) > 261)) {
      *err = "card names longer than 261 characters are not stored before version 24";
      return false;
    }
    if (version == 22 && (c.sCardSetting4 || c.sCardSetting5)) {
      *err = "sCardSetting4 and sCardSetting5 are not stored in version 22";
      return false;
    }
  }
  for (const auto& c : w.out) {
    if (version < 25 && c.szCardExtra[0]) {
      *err = "szCardExtra is not stored before version 25";
      return false;
    }
    if (version < 24 && (strlen(c.szTarget) > 261 || strlen(c.szBackup) > 261)) {
      *err = "card names longer than 261 characters are not stored before version 24";
      return false;
    }
    if (version == 22 && (c.sCardSetting4 || c.sCardSetting5)) {
      *err = "sCardSetting4 and sCardSetting5 are not stored in version 22";
      return false;
    }
  }
  return true;
}

void appendRecord(std::vector<unsigned char>* image, int kind, unsigned version, const unsigned char* v25,
                  size_t size) {
  // The downgrade fills a buffer of exactly this length, so size must be the one for this kind and
  // version.
  std::vector<unsigned char> out(size);
  zpfDowngradeRecord(kind, version, v25, out.data());
  image->insert(image->end(), out.begin(), out.end());
}

}  // namespace

bool zpfBuildFromDescription(const std::string& text, std::vector<unsigned char>* image, std::string* error,
                             bool checked) {
  std::vector<Block> blocks;
  enum { NONE, BLOCK, WATCH, INPUT, OUTPUT } where = NONE;
  std::istringstream lines(text);
  std::string raw;
  int lineNo = 0;
  // lineNo is captured by reference, so the checks after the loop can point it at an earlier line
  // before they call fail.
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(lineNo) + ": " + why;
    return false;
  };
  while (std::getline(lines, raw)) {
    ++lineNo;
    std::string l = trim(withoutComment(raw));
    if (l.empty()) continue;
    if (l[0] == '[') {
      if (l.back() != ']') return fail("section line without ']'");
      std::string sec = trim(l.substr(1, l.size() - 2));
      // A prefix test, since the name follows in the same brackets: [system AB] gives AB, and
      // [system] gives an empty name.
      if (sec.rfind("system", 0) == 0) {
        Block b;
        b.system = trim(sec.substr(6));
        if (b.system.size() > 33) return fail("system name longer than 33 characters");
        blocks.push_back(b);
        where = BLOCK;
      } else if (sec == "watch") {
        if (blocks.empty()) return fail("[watch] before any [system]");
        blocks.back().watches.emplace_back();
        blocks.back().watches.back().line = lineNo;
        where = WATCH;
      } else if (sec == "input" || sec == "output") {
        // Only the newest block is looked at, so a card right after a new [system] is refused
        // instead of joining the previous block's watch.
        if (blocks.empty() || blocks.back().watches.empty()) return fail("[" + sec + "] before any [watch]");
        Watch& w = blocks.back().watches.back();
        if (sec == "input") {
          w.in.emplace_back();
          where = INPUT;
        } else {
          w.out.emplace_back();
          where = OUTPUT;
        }
      } else {
        return fail("unknown section [" + sec + "]");
      }
      continue;
    }
    size_t eq = l.find('=');
    if (eq == std::string::npos) return fail("expected field = value");
    std::string name = trim(l.substr(0, eq)), value = trim(l.substr(eq + 1));
    std::string why;
    if (where == NONE) return fail("field before any [system]");
    if (where == BLOCK) {
      Block& b = blocks.back();
      int64_t v = 0;
      if (name == "version") {
        if (!parseInt(value, &v) || v < 0 || v > 0xFFFF) return fail("version must be a number");
        if (checked && (v < 22 || v > 25))
          return fail("version " + value + " is not a system-file version (22, 23, 24 or 25)");
        b.version = static_cast<unsigned>(v);
      } else if (name == "magic") {
        if (value.size() > 16) return fail("magic longer than 16 characters");
        // Quotes are kept here, unlike in setField. The padding to 16 bytes lets the header copy
        // take a fixed length.
        b.magic = value;
        b.magic.resize(16, '\0');
      } else if (name == "nWatches") {
        if (!parseInt(value, &v)) return fail("nWatches must be a number");
        b.count = v;
        b.countSet = true;
      } else if (name == "nNextBlock") {
        if (!parseInt(value, &v)) return fail("nNextBlock must be a number");
        b.next = v;
        b.nextSet = true;
      } else {
        return fail("unknown block field " + name);
      }
      continue;
    }
    // A watch exists here, because the section branches check for one before they set where. The
    // reference is taken afresh for each line, as growing the vectors can move their elements.
    Watch& w = blocks.back().watches.back();
    bool ok = true;
    if (where == WATCH) {
      ok = setField(ZPF_WATCH, &w.et, name, value, &why);
      if (name == "usUnit") w.unitLine = lineNo;
      if (name == "usInputs") w.inputsSet = true;
      if (name == "usOutputs") w.outputsSet = true;
    } else if (where == INPUT) {
      ok = setField(ZPF_INPUT, &w.in.back(), name, value, &why);
    } else {
      ok = setField(ZPF_OUTPUT, &w.out.back(), name, value, &why);
    }
    if (!ok) return fail(why);
  }

  if (checked && blocks.empty()) {
    lineNo = lineNo > 0 ? lineNo : 1;
    return fail("the description holds no [system] block");
  }
  for (const Block& b : blocks)
    for (const Watch& w : b.watches) {
      if (checked && w.et.szMapFile[0] == '\0') {
        lineNo = w.line;
        return fail("the watch names no map (szMapFile)");
      }
      if (const char* problem = checked ? lnchTimeUnitProblem(w.et.timeTrigger) : nullptr) {
        // A unit that was never set has no line of its own, so the [watch] line is reported.
        lineNo = w.unitLine != 0 ? w.unitLine : w.line;
        return fail(std::string("the watch's ") + problem);
      }
    }

  // Errors up to here leave the caller's image untouched; a refusal by checkVersion below leaves
  // it partly built.
  image->clear();
  for (Block& b : blocks) {
    ZpfSizes sz{};
    // An unknown version is written with the version-25 record sizes, so
    // that a reader's refusal of it can be tried.
    if (!zpfRecordSizes(b.version, &sz)) zpfRecordSizes(25, &sz);
    // Governs record layout and field checks, while the header keeps b.version: a refused version
    // 99 gives version-25 records under a header that says 99.
    unsigned recVersion = zpfRecordSizes(b.version, &sz) ? b.version : 25;
    size_t start = image->size();
    // Reserves the header's place; its next-block offset is not known until the records are
    // appended.
    image->resize(start + kZpfHeaderSize);
    // Shared by all three record kinds, so no encoded version-25 record may be larger than
    // ZPFINPUTCARD.
    std::vector<unsigned char> v25(sizeof(ZPFINPUTCARD));
    for (Watch& w : b.watches) {
      // The counts must be settled before the watch is encoded, because its record precedes its
      // cards.
      if (!w.inputsSet) w.et.usInputs = static_cast<uint16_t>(w.in.size());
      if (!w.outputsSet) w.et.usOutputs = static_cast<uint16_t>(w.out.size());
      if (!checkVersion(w, recVersion, error)) {
        *error = "system " + b.system + ": " + *error;
        return false;
      }
      image->insert(image->end(), kZpfWatchGap, 0);
      zpfEncodeWatch(w.et, v25.data());
      appendRecord(image, ZPF_WATCH, recVersion, v25.data(), sz.et);
      for (const auto& c : w.in) {
        zpfEncodeInput(c, v25.data());
        appendRecord(image, ZPF_INPUT, recVersion, v25.data(), sz.in);
      }
      for (const auto& c : w.out) {
        zpfEncodeOutput(c, v25.data());
        appendRecord(image, ZPF_OUTPUT, recVersion, v25.data(), sz.out);
      }
    }
    ZPFHEADER h{};
    memcpy(h.szMagic, b.magic.data(), 16);
    // An explicit count or offset is not compared with the block, so a description can store
    // values that disagree with its contents.
    h.nWatches = static_cast<int32_t>(b.countSet ? b.count : static_cast<int64_t>(b.watches.size()));
    // The default is the end of this block counted from the start of the file, where a following
    // block's header goes; for the last block it equals the file length.
    h.nNextBlock = static_cast<int32_t>(b.nextSet ? b.next : static_cast<int64_t>(image->size()));
    h.usVersion = static_cast<uint16_t>(b.version);
    snprintf(h.szSystem, sizeof h.szSystem, "%s", b.system.c_str());
    // The address is computed only now because the appends above may have moved the image's
    // storage.
    zpfEncodeHeader(h, image->data() + start);
  }
  return true;
}
