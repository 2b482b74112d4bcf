// llog_int.h - the section buffer and the checked labels shared by the
// launcher log (llog) and its configuration section (llogcfg).  Not part of
// any interface.
#pragma once

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

#include "llog.h"

namespace llog {

// A value for a label: a number or a text.
struct Arg {
  bool isText;
  long long number;
  std::string text;
  Arg(int v) : isText(false), number(v) {}
  Arg(unsigned v) : isText(false), number(v) {}
  Arg(long v) : isText(false), number(v) {}
  Arg(unsigned long v) : isText(false), number(static_cast<long long>(v)) {}
  Arg(const char* v) : isText(true), number(0), text(v ? v : "") {}
  Arg(std::string v) : isText(true), number(0), text(std::move(v)) {}
};

// The text of a bundle key ("" when missing).
std::string label(const char* key);
// The label of key used as a format for args: %d, %i, %u (with l, flags and
// a width) take numbers, %s texts, %% is "%".  A label whose conversions do
// not take exactly these values is shown as it stands, followed by the
// values.
std::string fill(const char* key, std::initializer_list<Arg> args);
std::string fillText(std::string_view format, std::initializer_list<Arg> args);

// ctime text (without its newline) of t, and of the launcher's clock now.
std::string timeText(time_t t);
std::string nowText();

// The section being assembled in lpLLogBuf; it never passes the buffer: a
// section that would is cut, with a mark saying so.
class Section {
 public:
  // A new section (the buffer is emptied), or one that goes on with what the
  // buffer holds (a part of a section assembled elsewhere).
  enum Start { Fresh, Continue };
  explicit Section(Start start = Fresh);
  void add(std::string_view text);
  void nl(int count = 1) { add(count == 2 ? "\n\n" : "\n"); }
  // A label as it stands, then newlines.
  void text(const char* key, int newlines) {
    add(label(key));
    nl(newlines);
  }
  // A label filled with values, then newlines.
  void value(const char* key, int newlines, std::initializer_list<Arg> args) {
    add(fill(key, args));
    nl(newlines);
  }
  void separator() {
    add(szLLogSeparator);
    nl(2);
  }
  // Writes the section to the file (LLogWrite); 1 or 0.
  int write();

};

// The text less its last two characters (a list "a, b, " becomes "a, b").
std::string lessTwo(std::string text);

// The type name of a card (the rule of LLogGetDataType).
std::string typeName(unsigned type);
// A text shown in the log: secrets masked, control characters escaped.
std::string shown(std::string_view text);

}  // namespace llog
