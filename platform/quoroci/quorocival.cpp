// quorocival.cpp - numbers with format masks, dates, timestamps, intervals
// and LOBs of libquoroci.
#include "quorociint.h"
#include "quorocistore.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

using namespace quoroci;

namespace {

// ---- numbers ----
// Layout of the 22 bytes: [0] 0 zero, 1 positive, 2 negative; [1] digit
// count (up to 38); [2] decimal exponent e (signed): value = 0.d1d2... * 10^e;
// [3..21] the digits, two per byte.
constexpr int kMaxDigits = 38;

// A decimal value held as 0.dig * 10^exp, so 12.5 is dig "125" with exp 2 and 0.05 is dig "5" with
// exp -1. Zero is an empty dig. Text and floating-point conversions go through this form, and Pack
// and Unpack carry it to and from the 22 bytes.
struct Dec {
    bool neg = false;
    std::string dig;  // significant digits, no leading or trailing zeros
    int exp = 0;
};

// Brings a value into the one form the rest of the code expects: leading zeros go and exp drops by
// their number, digits past the 38th are rounded off, trailing zeros go. Dig "00125" with exp 3
// becomes "125" with exp 1, still 1.25.
void Normalise(Dec& d) {
    size_t lead = 0;
    while (lead < d.dig.size() && d.dig[lead] == '0') ++lead;
    d.dig.erase(0, lead);
    d.exp -= static_cast<int>(lead);
    if (d.dig.size() > kMaxDigits) {
        // Digit 39 alone decides the rounding, half away from zero, since the sign is kept apart
        // from the digits. It has to be read before resize cuts it off.
        bool up = d.dig[kMaxDigits] >= '5';
        d.dig.resize(kMaxDigits);
        for (int k = kMaxDigits - 1; up && k >= 0; --k) {
            if (d.dig[k] == '9') {
                d.dig[k] = '0';
            } else {
                d.dig[k]++;
                up = false;
            }
        }
        // A carry still pending here means all 38 digits were nines and are now zeros. Putting 1
        // in front and dropping the last zero keeps 38 digits, and the higher exp makes up for the
        // shift.
        if (up) {
            d.dig.insert(d.dig.begin(), '1');
            d.dig.pop_back();
            d.exp++;
        }
    }
    while (!d.dig.empty() && d.dig.back() == '0') d.dig.pop_back();
    // Zero must have one form, so "-0" and "0e5" both end up without sign and with exp 0.
    if (d.dig.empty()) {
        d.neg = false;
        d.exp = 0;
    }
}

// Writes the value into the 22 bytes, working on its own copy so the caller's Dec stays as it was.
// 12.5 gives 1, 3, 2, 0x12, 0x50 and then zeros. Returns false with *n untouched when the exponent
// is too large.
bool Pack(Dec d, OCINumber* n) {
    Normalise(d);
    // Checked after Normalise because rounding can raise the exponent by one. The limits fit the
    // single signed byte that stores it. A value too small to store becomes zero, while one too
    // large is an error.
    if (d.exp > 127 || d.exp < -127) {
        if (d.exp < -127) d = Dec{};
        else return false;
    }
    // The digits are OR-ed in below, so the bytes must start at zero. This also gives equal values
    // equal bytes.
    std::memset(n, 0, sizeof *n);
    ub1* b = n->OCINumberPart;
    b[0] = d.dig.empty() ? 0 : (d.neg ? 2 : 1);
    b[1] = static_cast<ub1>(d.dig.size());
    b[2] = static_cast<ub1>(static_cast<sb1>(d.exp));
    for (size_t k = 0; k < d.dig.size(); ++k) {
        ub1 v = static_cast<ub1>(d.dig[k] - '0');
        // Even digit positions take the high half of a byte and odd ones the low half. Digit 37,
        // the last possible, lands in byte 21.
        b[3 + k / 2] |= (k % 2) ? v : static_cast<ub1>(v << 4);
    }
    return true;
}

// The reverse of Pack. A first byte of 0 is enough to mean zero, and the other bytes are then not
// looked at.
Dec Unpack(const OCINumber* n) {
    Dec d;
    const ub1* b = n->OCINumberPart;
    if (b[0] == 0) return d;
    d.neg = b[0] == 2;
    d.exp = static_cast<sb1>(b[2]);
    // The count byte is capped so that a number with odd contents cannot lead the loop past the 22
    // bytes.
    int cnt = std::min<int>(b[1], kMaxDigits);
    for (int k = 0; k < cnt; ++k) {
        ub1 v = (k % 2) ? (b[3 + k / 2] & 0x0f) : (b[3 + k / 2] >> 4);
        // A half byte can hold up to 15. The remainder keeps the result a decimal digit, which the
        // later character arithmetic depends on.
        d.dig.push_back(static_cast<char>('0' + (v % 10)));
    }
    return d;
}

// Plain decimal text: [sign] digits [. digits] or with an exponent e/E.
bool ParseDecimal(std::string_view t, Dec* out) {
    // The result is built here and copied to *out at the end, so a rejected text leaves the
    // caller's value alone.
    Dec d;
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) d.neg = t[i++] == '-';
    bool any = false, point = false;
    // Counts the digits before the point, leading zeros included, and so gives the exponent.
    // "0.05" collects "005" with one integer digit, exp 1; Normalise then strips two zeros and
    // arrives at "5" with exp -1.
    int intDigits = 0;
    for (; i < t.size(); ++i) {
        char c = t[i];
        if (isdigit(static_cast<unsigned char>(c))) {
            d.dig.push_back(c);
            if (!point) ++intDigits;
            any = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    // Refuses texts with no digit at all, such as an empty one, "-" or ".". Forms like "5." and
    // ".5" pass.
    if (!any) return false;
    int e10 = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool en = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) en = t[i++] == '-';
        if (i >= t.size()) return false;
        for (; i < t.size(); ++i) {
            if (!isdigit(static_cast<unsigned char>(t[i]))) return false;
            e10 = e10 * 10 + (t[i] - '0');
            // Stops the sum long before an int could overflow. The cap applies before the sign, so
            // "1e-1001" is refused here, while "1e-500" parses and Pack later turns it into zero.
            if (e10 > 1000) return false;
        }
        if (en) e10 = -e10;
    }
    if (i != t.size()) return false;
    d.exp = intDigits + e10;
    Normalise(d);
    *out = d;
    return true;
}

// Writes the value without an exponent. For the digits "125", exp -1 gives 0.0125, exp 2 gives
// 12.5 and exp 5 gives 12500. The substr calls rely on exp lying strictly between 0 and the digit
// count in the last case.
std::string DecimalText(const Dec& d) {
    if (d.dig.empty()) return "0";
    std::string s = d.neg ? "-" : "";
    int n = static_cast<int>(d.dig.size());
    if (d.exp <= 0) {
        s += "0.";
        s.append(static_cast<size_t>(-d.exp), '0');
        s += d.dig;
    } else if (d.exp >= n) {
        s += d.dig;
        s.append(static_cast<size_t>(d.exp - n), '0');
    } else {
        s += d.dig.substr(0, d.exp);
        s += '.';
        s += d.dig.substr(d.exp);
    }
    return s;
}

// What ParseMask finds in a number mask. "S999.99" gives sign, three integer places, two fraction
// places, a point and width 7. The place counts limit the number, and the width sets the length of
// padded output.
struct Mask {
    bool fm = false;
    bool sign = false;
    int intDigits = 0;
    int fracDigits = 0;
    bool point = false;
    size_t width = 0;  // characters of the mask after FM
};

// Reads a number mask in either letter case. 9 and 0 count alike as digit places. *m is written on
// success alone.
bool ParseMask(std::string_view f, Mask* m) {
    Mask r;
    size_t i = 0;
    if (f.size() >= 2 && toupper(static_cast<unsigned char>(f[0])) == 'F' &&
        toupper(static_cast<unsigned char>(f[1])) == 'M') {
        r.fm = true;
        i = 2;
    }
    r.width = f.size() - i;
    for (size_t k = i; k < f.size(); ++k) {
        char c = static_cast<char>(toupper(static_cast<unsigned char>(f[k])));
        // S is accepted once, as the first or the last character after FM. Anywhere else, or a
        // second time, it falls through to the rejection below.
        if (c == 'S' && (k == i || k + 1 == f.size()) && !r.sign) {
            r.sign = true;
        } else if (c == '9' || c == '0') {
            (r.point ? r.fracDigits : r.intDigits)++;
        } else if ((c == '.' || c == 'D') && !r.point) {
            r.point = true;
        } else if ((c == ',' || c == 'G') && !r.point) {
        } else {
            return false;
        }
    }
    // A mask without a digit place, such as "FM" or "S", could not show any number.
    if (r.intDigits + r.fracDigits == 0) return false;
    *m = r;
    return true;
}

// Rounds to frac decimals, half away from zero; returns integer and
// fraction digit strings.
void SplitRounded(const Dec& d, int frac, std::string* ip, std::string* fp, bool* neg) {
    std::string all;  // digits of value * 10^frac, integer
    // For 12.345 and two decimals, exp 2 plus 2 keeps four digits, "1234". The next digit is 5, so
    // they become "1235" and are split into "12" and "35". A negative count means the value is too
    // small to reach even the rounding digit.
    int keep = d.exp + frac;  // count of digits before the cut
    *neg = d.neg;
    if (d.dig.empty() || keep < 0) {
        all = "0";
    } else {
        all = d.dig.substr(0, std::min<size_t>(keep, d.dig.size()));
        // The stored digits have no trailing zeros, so a short number needs them back before the
        // split: 12 with two decimals becomes "1200".
        if (static_cast<int>(all.size()) < keep) all.append(keep - all.size(), '0');
        bool up = static_cast<size_t>(keep) < d.dig.size() && d.dig[keep] >= '5';
        // With keep 0 no digit survives the cut, yet the first one may still round up. The "0"
        // gives the carry loop something to raise: 0.005 with two decimals turns into "1" and ends
        // as 0.01.
        if (all.empty()) all = "0";
        for (int k = static_cast<int>(all.size()) - 1; up && k >= 0; --k) {
            if (all[k] == '9') {
                all[k] = '0';
            } else {
                all[k]++;
                up = false;
            }
        }
        // The carry ran through all digits: 9.99 with one decimal goes from "99" to "00" and here
        // to "100", which is split into 10 and 0.
        if (up) all.insert(all.begin(), '1');
    }
    // Makes sure there are frac digits for the fraction and at least one before them. Without this
    // the subtraction in the substr calls could go below zero.
    if (static_cast<int>(all.size()) < frac + 1) all.insert(0, frac + 1 - all.size(), '0');
    *fp = all.substr(all.size() - frac);
    *ip = all.substr(0, all.size() - frac);
    size_t lead = 0;
    while (lead < ip->size() && (*ip)[lead] == '0') ++lead;
    // Below 1 the integer part ends up empty, not "0". OCINumberToText decides whether a zero is
    // shown there.
    ip->erase(0, lead);
    // A negative value that rounds to zero loses its sign, so -0.001 with two decimals does not
    // come out as minus zero.
    if (ip->empty() && fp->find_first_not_of('0') == std::string::npos) *neg = false;
}

// ---- dates ----

const char* const kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Length of a month in the Gregorian calendar: February has 29 days in 2000 and 2024 but 28 in
// 1900. The month must be 1 to 12, as it indexes the table.
int DaysIn(int y, int m) {
    static const int d[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return d[m - 1];
}

enum Tok { T_YYYY, T_YY, T_MM, T_MON, T_DD, T_HH24, T_HH, T_MI, T_SS, T_FF, T_TZR, T_TZD, T_SEP };

// One element of a date mask. The character counts for T_SEP alone and the digit count for T_FF
// alone; both are 0 elsewhere.
struct FmtTok {
    Tok t;
    char sep;
    int ffDigits;  // 0: the call's precision
};

// Cuts a date mask into tokens, which FormatDt and ParseDt then walk in order. With dt false the
// fraction and zone elements are refused, because a plain date cannot hold them. After a false
// return *out may hold the tokens read so far.
bool Tokenise(std::string_view f, bool dt, std::vector<FmtTok>* out) {
    out->clear();
    size_t i = 0;
    // Compares without regard to case, but w itself must be in capitals. The length test comes
    // first so that f is not read past its end.
    auto at = [&](const char* w) {
        size_t n = strlen(w);
        if (f.size() - i < n) return false;
        for (size_t k = 0; k < n; ++k)
            if (toupper(static_cast<unsigned char>(f[i + k])) != w[k]) return false;
        return true;
    };
    while (i < f.size()) {
        char c = f[i];
        if (strchr("-/:., ", c)) {
            // Each separator is a token of its own and keeps its character, which ParseDt requires
            // at the same place in the text.
            out->push_back({T_SEP, c, 0});
            // The tests below are tried in order, so the longer name must come before its own
            // beginning: YYYY before YY and HH24 before HH. Otherwise "YYYY" would be read as two
            // short years.
            ++i;
        } else if (at("YYYY")) { out->push_back({T_YYYY, 0, 0}); i += 4; }
        else if (at("YY")) { out->push_back({T_YY, 0, 0}); i += 2; }
        else if (at("MON")) { out->push_back({T_MON, 0, 0}); i += 3; }
        else if (at("MM")) { out->push_back({T_MM, 0, 0}); i += 2; }
        else if (at("MI")) { out->push_back({T_MI, 0, 0}); i += 2; }
        else if (at("DD")) { out->push_back({T_DD, 0, 0}); i += 2; }
        else if (at("HH24")) { out->push_back({T_HH24, 0, 0}); i += 4; }
        else if (at("HH")) { out->push_back({T_HH, 0, 0}); i += 2; }
        else if (at("SS")) { out->push_back({T_SS, 0, 0}); i += 2; }
        else if (dt && at("FF")) {
            i += 2;
            int n = 0;
            // FF may carry one digit from 1 to 9. Without it n stays 0, and FormatDt takes the
            // precision from the call.
            if (i < f.size() && f[i] >= '1' && f[i] <= '9') n = f[i++] - '0';
            out->push_back({T_FF, 0, n});
        } else if (dt && at("TZR")) { out->push_back({T_TZR, 0, 0}); i += 3; }
        else if (dt && at("TZD")) { out->push_back({T_TZD, 0, 0}); i += 3; }
        else return false;
    }
    return true;
}

// Common form of dates and timestamps between the handles and the text routines. Members that a
// mask does not name keep these starting values. They must form a valid date, since ParseDt checks
// the day against the month whatever the mask holds.
struct DtVal {
    OCIDate d{1, 1, 1, 0, 0, 0, 0};
    ub4 ns = 0;
    sb2 tz = 0;
    std::string region, abbr;
};

// Builds the text token by token and does not check the date. fsprec matters just for an FF
// without its own digit.
std::string FormatDt(const std::vector<FmtTok>& toks, const DtVal& v, int fsprec) {
    std::string s;
    char b[32];
    for (const FmtTok& t : toks) {
        switch (t.t) {
        case T_SEP: s += t.sep; break;
        case T_YYYY: snprintf(b, sizeof b, "%04d", v.d.OCIDateYYYY); s += b; break;
        case T_YY: snprintf(b, sizeof b, "%02d", std::abs(v.d.OCIDateYYYY) % 100); s += b; break;
        case T_MM: snprintf(b, sizeof b, "%02d", v.d.OCIDateMM); s += b; break;
        // Month 1 gives index 0 and month 12 gives 11. The remainder keeps the index inside the
        // table for a month of 0 or above 12 too.
        case T_MON: s += kMonths[(v.d.OCIDateMM + 11) % 12]; break;
        case T_DD: snprintf(b, sizeof b, "%02d", v.d.OCIDateDD); s += b; break;
        case T_HH24: snprintf(b, sizeof b, "%02d", v.d.OCIDateHH); s += b; break;
        // Maps 0 to 12, 12 to 12 and 13 to 1, the twelve-hour clock.
        case T_HH: snprintf(b, sizeof b, "%02d", (v.d.OCIDateHH + 11) % 12 + 1); s += b; break;
        case T_MI: snprintf(b, sizeof b, "%02d", v.d.OCIDateMI); s += b; break;
        case T_SS: snprintf(b, sizeof b, "%02d", v.d.OCIDateSS); s += b; break;
        case T_FF: {
            // The mask's digit wins, then the call's precision up to 9, then 6 when neither is
            // given.
            int n = t.ffDigits ? t.ffDigits : (fsprec > 0 ? std::min(fsprec, 9) : 6);
            // All nine places are written with leading zeros and the first n taken, so the
            // fraction is cut and not rounded: 123456789 ns with FF3 gives "123".
            snprintf(b, sizeof b, "%09u", v.ns);
            s.append(b, n);
            break;
        }
        case T_TZR:
            // A region name takes precedence over the numeric offset.
            if (!v.region.empty()) {
                s += v.region;
            } else {
                // The sign is written apart from the hours because an offset of -30 minutes has
                // hour 0 and would lose it. The result is "-00:30".
                snprintf(b, sizeof b, "%c%02d:%02d", v.tz < 0 ? '-' : '+', std::abs(v.tz) / 60, std::abs(v.tz) % 60);
                s += b;
            }
            break;
        case T_TZD: s += v.abbr; break;
        }
    }
    return s;
}

// Parses text by the tokens; returns 0 or the ORA code of the failure.
int ParseDt(const std::vector<FmtTok>& toks, std::string_view t, DtVal* out) {
    // Fields gather here and reach *out after the last check, so a failed parse changes nothing
    // for the caller.
    DtVal v;
    size_t i = 0;
    // Takes at most maxDigits digits and fails when there is none. The limit lets run-together
    // text work: with YYYYMMDD, "20240131" splits into 2024, 01 and 31. Fewer digits also pass, so
    // "2024-1-5" fits YYYY-MM-DD.
    auto num = [&](int maxDigits, int* r) {
        int n = 0, val = 0;
        while (i < t.size() && n < maxDigits && isdigit(static_cast<unsigned char>(t[i]))) {
            val = val * 10 + (t[i++] - '0');
            ++n;
        }
        *r = val;
        return n > 0;
    };
    for (size_t k = 0; k < toks.size(); ++k) {
        const FmtTok& tk = toks[k];
        // This test lets the cases below read t[i] without a bounds check of their own.
        if (i >= t.size()) {
            // Only separators and an empty zone abbreviation may be left over.
            bool rest = true;
            for (size_t j = k; j < toks.size(); ++j)
                if (toks[j].t != T_SEP && toks[j].t != T_TZD) rest = false;
            // A text may thus end before a closing " TZD" of the mask, which is how a zone without
            // abbreviation comes out of FormatDt once trailing blanks are gone.
            if (rest) break;
            return 1840;
        }
        int val = 0;
        switch (tk.t) {
        case T_SEP:
            // Separators must match exactly; a dash does not stand for a slash, and blanks are not
            // skipped.
            if (t[i] != tk.sep) return 1861;
            ++i;
            break;
        case T_YYYY:
            if (!num(4, &val) || val < 1) return 1841;
            v.d.OCIDateYYYY = static_cast<sb2>(val);
            break;
        case T_YY:
            if (!num(2, &val)) return 1841;
            // Two-digit years belong to the 2000s without a sliding window, so 99 is 2099.
            v.d.OCIDateYYYY = static_cast<sb2>(2000 + val);
            break;
        case T_MM:
            if (!num(2, &val) || val < 1 || val > 12) return 1843;
            v.d.OCIDateMM = static_cast<ub1>(val);
            break;
        case T_MON: {
            // The view need not end in a zero byte, so the three characters must be known to exist
            // before they are compared.
            if (t.size() - i < 3) return 1843;
            int m = -1;
            for (int q = 0; q < 12; ++q)
                if (strncasecmp(t.data() + i, kMonths[q], 3) == 0) m = q;
            if (m < 0) return 1843;
            v.d.OCIDateMM = static_cast<ub1>(m + 1);
            i += 3;
            break;
        }
        case T_DD:
            // Just the lower bound is checked here. The upper one depends on month and year, which
            // may come later in the mask.
            if (!num(2, &val) || val < 1) return 1847;
            v.d.OCIDateDD = static_cast<ub1>(val);
            break;
        case T_HH24:
            if (!num(2, &val) || val > 23) return 1850;
            v.d.OCIDateHH = static_cast<ub1>(val);
            break;
        case T_HH:
            if (!num(2, &val) || val < 1 || val > 12) return 1849;
            // 12 becomes hour 0 and 1 to 11 stay as they are. The masks have no morning or
            // afternoon mark, so HH yields hours 0 to 11.
            v.d.OCIDateHH = static_cast<ub1>(val % 12);
            break;
        case T_MI:
            if (!num(2, &val) || val > 59) return 1851;
            v.d.OCIDateMI = static_cast<ub1>(val);
            break;
        case T_SS:
            if (!num(2, &val) || val > 59) return 1852;
            v.d.OCIDateSS = static_cast<ub1>(val);
            break;
        case T_FF: {
            int n = 0;
            ub4 ns = 0;
            // Reads all digits that follow, whatever digit FF carries in the mask. Those past the
            // ninth are consumed but dropped.
            while (i < t.size() && isdigit(static_cast<unsigned char>(t[i]))) {
                if (n < 9) ns = ns * 10 + static_cast<ub4>(t[i] - '0');
                ++n;
                ++i;
            }
            if (n == 0) return 1880;
            // Scales a short fraction to nanoseconds: "25" means 0.25 s and becomes 250000000.
            for (int q = n; q < 9; ++q) ns *= 10;
            v.ns = ns;
            break;
        }
        case T_TZR:
            if (t[i] == '+' || t[i] == '-') {
                bool neg = t[i++] == '-';
                int h = 0, m = 0;
                if (!num(2, &h) || i >= t.size() || t[i] != ':') return 1857;
                ++i;
                if (!num(2, &m) || h > 14 || m > 59) return 1857;
                // The sign applies to hours and minutes together, so "-05:30" is stored as -330
                // minutes.
                v.tz = static_cast<sb2>((neg ? -1 : 1) * (h * 60 + m));
            } else {
                size_t s = i;
                while (i < t.size() && (isalpha(static_cast<unsigned char>(t[i])) || t[i] == '/' || t[i] == '_')) ++i;
                std::string r(t.substr(s, i - s));
                for (auto& c : r) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
                // No table of regions is kept. These two names need none, as their offset is zero;
                // other names are refused.
                if (r != "UTC" && r != "GMT") return 1882;
                v.region = r;
                v.tz = 0;
            }
            break;
        case T_TZD: {
            size_t s = i;
            while (i < t.size() && isalpha(static_cast<unsigned char>(t[i]))) ++i;
            // The abbreviation is taken as it stands, without comparing it with the region. It may
            // be empty.
            v.abbr.assign(t.substr(s, i - s));
            break;
        }
        }
    }
    // The mask is used up but the text is not.
    if (i != t.size()) return 1830;
    // Checked last because a mask may put the day before month and year, as in DD-MON-YYYY. By now
    // all three are known, and the month is within 1 to 12 as DaysIn needs.
    if (v.d.OCIDateDD > DaysIn(v.d.OCIDateYYYY, v.d.OCIDateMM)) return 1839;
    *out = v;
    return 0;
}

// Message texts for the codes ParseDt returns, along with 1821 for a mask Tokenise refuses and
// 1877 for a buffer that is too short.
const char* DtText(int code) {
    switch (code) {
    case 1821: return "date format not recognized";
    case 1830: return "date format picture ends before converting entire input string";
    case 1839: return "date not valid for month specified";
    case 1840: return "input value not long enough for date format";
    case 1841: return "(full) year must be between -4713 and +9999, and not be 0";
    case 1843: return "not a valid month";
    case 1847: return "day of month must be between 1 and last day of month";
    case 1849: return "hour must be between 1 and 12";
    case 1850: return "hour must be between 0 and 23";
    case 1851: return "minutes must be between 0 and 59";
    case 1852: return "seconds must be between 0 and 59";
    case 1857: return "not a valid time zone";
    case 1861: return "literal does not match format string";
    case 1877: return "string is too long for internal buffer";
    case 1880: return "the fractional seconds must be between 0 and 999999999";
    case 1882: return "timezone region not found";
    default: return "invalid date";
    }
}

// Hands a finished text to the caller. *buf_size is the room on entry and the text length on
// success. No zero byte is added, and when the room is too small both the buffer and *buf_size
// stay unchanged.
sword PutText(OCIEnv* env, OCIError* err, const std::string& s, ub4* buf_size, OraText* buf) {
    if (!buf_size || !buf) return Fail(env, err, 21560, "argument 7 is null, invalid, or out of range");
    if (s.size() > *buf_size) return Fail(env, err, 1877, "%s", DtText(1877));
    std::memcpy(buf, s.data(), s.size());
    *buf_size = static_cast<ub4>(s.size());
    return OCI_SUCCESS;
}

// A null pointer gives an empty view whatever length comes with it, so the parsers need no null
// check.
std::string_view Sv(const OraText* p, size_t n) {
    return p ? std::string_view(reinterpret_cast<const char*>(p), n) : std::string_view();
}

}  // namespace

extern "C" {

// Unpacks the number, rounds it to the mask's decimals with SplitRounded and then lays out sign,
// digits and padding. The environment comes from the error handle, so a bad handle can report
// nothing beyond the return code.
sword OCINumberToText(OCIError* err, const OCINumber* number, const OraText* fmt, ub4 fmt_length,
                      const OraText*, ub4, ub4* buf_size, OraText* buf) {
    OCIEnv* env = EnvOf(err);
    if (!env) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCINumberToText");
    if (!number) return Fail(env, err, 21560, "argument 2 is null, invalid, or out of range");
    Mask m;
    if (!fmt || !ParseMask(Sv(fmt, fmt_length), &m)) return Fail(env, err, 1481, "invalid number format model");
    Dec d = Unpack(number);
    std::string ip, fp;
    bool neg = false;
    SplitRounded(d, m.fracDigits, &ip, &fp, &neg);
    std::string s;
    // Checked after rounding, because a carry can add a digit: 99.9 under "99" becomes 100 and
    // gives "###". The extra # stands for the sign place.
    if (static_cast<int>(ip.size()) > m.intDigits) {
        s.assign(m.width + 1, '#');
    } else {
        if (m.fm) {
            while (!fp.empty() && fp.back() == '0') fp.pop_back();
        }
        // A lone zero is added when no fraction digits would be shown, so 0 under "FM99.99" prints
        // "0". Where a fraction is shown the place stays empty, and 0.5 under "99.99" ends in
        // ".50".
        if (ip.empty() && (fp.empty() || !m.point)) ip = "0";
        if (m.sign) s += neg ? '-' : '+';
        else if (neg) s += '-';
        else if (!m.fm) s += ' ';
        s += ip;
        // FM drops the point together with the zeros after it.
        if (m.point && !(m.fm && fp.empty())) s += '.' + fp;
        // Without FM the text is right-aligned in the mask's width plus one place for the sign:
        // 12.5 under "999.99" gives two blanks and "12.50".
        if (!m.fm && s.size() < m.width + 1) s.insert(0, m.width + 1 - s.size(), ' ');
    }
    if (!buf_size || !buf) return Fail(env, err, 21560, "argument 7 is null, invalid, or out of range");
    if (s.size() > *buf_size) return Fail(env, err, 22065, "number to text translation for the given format causes overflow");
    std::memcpy(buf, s.data(), s.size());
    *buf_size = static_cast<ub4>(s.size());
    return OCI_SUCCESS;
}

// The mask serves as a limit on digit counts, not as a pattern to follow. Under "99.99" the text
// "12.345" is refused rather than rounded, and a sign is accepted even if the mask has none.
// Leading zeros count as digits.
sword OCINumberFromText(OCIError* err, const OraText* str, ub4 str_length, const OraText* fmt, ub4 fmt_length,
                        const OraText*, ub4, OCINumber* number) {
    OCIEnv* env = EnvOf(err);
    if (!env) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCINumberFromText");
    if (!number) return Fail(env, err, 21560, "argument 8 is null, invalid, or out of range");
    Mask m;
    if (!fmt || !ParseMask(Sv(fmt, fmt_length), &m)) return Fail(env, err, 1481, "invalid number format model");
    std::string_view t = Sv(str, str_length);
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    // Digits before and after the point must fit the mask.
    int id = 0, fd = 0;
    bool point = false;
    // This scan is stricter than ParseDecimal: it lets no exponent through, so "1e3" is an invalid
    // number here.
    for (size_t k = 0; k < t.size(); ++k) {
        char c = t[k];
        if (isdigit(static_cast<unsigned char>(c))) (point ? fd : id)++;
        else if (c == '.' && !point) point = true;
        else if ((c == '+' || c == '-') && k == 0) {
        } else return Fail(env, err, 1722, "invalid number");
    }
    Dec d;
    // ParseDecimal still has to catch what the scan lets pass without a digit, such as an empty
    // text or a lone sign.
    if (id > m.intDigits || fd > m.fracDigits || !ParseDecimal(t, &d))
        return Fail(env, err, 1722, "invalid number");
    if (!Pack(d, number)) return Fail(env, err, 1426, "numeric overflow");
    return OCI_SUCCESS;
}

// Goes through decimal text and strtold, and rsl_length picks the result type. Where long double
// is as large as double, the double branch takes both. The result is copied bytewise, so rsl needs
// no particular alignment.
sword OCINumberToReal(OCIError* err, const OCINumber* number, uword rsl_length, void* rsl) {
    OCIEnv* env = EnvOf(err);
    if (!env) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCINumberToReal");
    if (!number || !rsl) return Fail(env, err, 21560, "argument 2 is null, invalid, or out of range");
    std::string s = DecimalText(Unpack(number));
    long double v = strtold(s.c_str(), nullptr);
    if (rsl_length == sizeof(float)) {
        float f = static_cast<float>(v);
        std::memcpy(rsl, &f, sizeof f);
    } else if (rsl_length == sizeof(double)) {
        double f = static_cast<double>(v);
        std::memcpy(rsl, &f, sizeof f);
    } else if (rsl_length == sizeof(long double)) {
        std::memcpy(rsl, &v, sizeof v);
    } else {
        return Fail(env, err, 22053, "overflow error");
    }
    return OCI_SUCCESS;
}

// Prints the value with enough digits to tell it from its neighbours and parses that text. The
// binary error therefore shows: a double 0.1 is stored as 0.10000000000000001.
sword OCINumberFromReal(OCIError* err, const void* rnum, uword rnum_length, OCINumber* number) {
    OCIEnv* env = EnvOf(err);
    if (!env) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCINumberFromReal");
    if (!rnum || !number) return Fail(env, err, 21560, "argument 2 is null, invalid, or out of range");
    char b[80];
    if (rnum_length == sizeof(float)) {
        float f;
        std::memcpy(&f, rnum, sizeof f);
        // Infinity and NaN have no decimal digits to store, so they are refused before printing.
        if (!std::isfinite(f)) return Fail(env, err, 1426, "numeric overflow");
        snprintf(b, sizeof b, "%.9g", static_cast<double>(f));
    } else if (rnum_length == sizeof(double)) {
        double f;
        std::memcpy(&f, rnum, sizeof f);
        if (!std::isfinite(f)) return Fail(env, err, 1426, "numeric overflow");
        snprintf(b, sizeof b, "%.17g", f);
    } else if (rnum_length == sizeof(long double)) {
        long double f;
        std::memcpy(&f, rnum, sizeof f);
        if (!std::isfinite(f)) return Fail(env, err, 1426, "numeric overflow");
        snprintf(b, sizeof b, "%.21Lg", f);
    } else {
        return Fail(env, err, 22053, "overflow error");
    }
    Dec d;
    // The text may be in exponent form, which ParseDecimal reads. It refuses exponents above 1000
    // and Pack those above 127; both end in the same error.
    if (!ParseDecimal(b, &d) || !Pack(d, number)) return Fail(env, err, 1426, "numeric overflow");
    return OCI_SUCCESS;
}

// Prints the integer and parses it back, as the floating-point version does.
sword OCINumberFromInt(OCIError* err, const void* inum, uword inum_length, uword inum_s_flag, OCINumber* number) {
    OCIEnv* env = EnvOf(err);
    if (!env) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCINumberFromInt");
    if (!inum || !number || inum_length > 8) return Fail(env, err, 21560, "argument 2 is null, invalid, or out of range");
    char b[32];
    // The flag decides how the same bytes are read: a single byte 0xFF is -1 with it and 255
    // without.
    if (inum_s_flag) {
        int64_t v = 0;
        if (inum_length == 1) v = *static_cast<const int8_t*>(inum);
        else if (inum_length == 2) v = *static_cast<const int16_t*>(inum);
        else if (inum_length == 4) v = *static_cast<const int32_t*>(inum);
        else std::memcpy(&v, inum, 8);
        snprintf(b, sizeof b, "%lld", static_cast<long long>(v));
    } else {
        uint64_t v = 0;
        if (inum_length == 1) v = *static_cast<const uint8_t*>(inum);
        else if (inum_length == 2) v = *static_cast<const uint16_t*>(inum);
        else if (inum_length == 4) v = *static_cast<const uint32_t*>(inum);
        else std::memcpy(&v, inum, 8);
        snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(v));
    }
    Dec d;
    // The results can be ignored here: a 64-bit integer has at most 20 digits, which always parse
    // and fit the 38 digits and the exponent range.
    ParseDecimal(b, &d);
    Pack(d, number);
    return OCI_SUCCESS;
}

// Tokenises the mask without the timestamp elements, so FF, TZR and TZD give 1821. The precision
// passed to FormatDt has no effect for that reason.
sword OCIDateToText(OCIError* err, const OCIDate* date, const OraText* fmt, ub1 fmt_length, const OraText*, ub4,
                    ub4* buf_size, OraText* buf) {
    OCIEnv* env = EnvOf(err);
    if (!env) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCIDateToText");
    std::vector<FmtTok> toks;
    if (!date) return Fail(env, err, 21560, "argument 2 is null, invalid, or out of range");
    if (!fmt || !Tokenise(Sv(fmt, fmt_length), false, &toks)) return Fail(env, err, 1821, "%s", DtText(1821));
    DtVal v;
    v.d = *date;
    return PutText(env, err, FormatDt(toks, v, 0), buf_size, buf);
}

// A null text counts as empty and fails with 1840 as soon as the mask names a date field. *date is
// assigned on success alone.
sword OCIDateFromText(OCIError* err, const OraText* date_str, ub4 d_str_length, const OraText* fmt, ub1 fmt_length,
                      const OraText*, ub4, OCIDate* date) {
    OCIEnv* env = EnvOf(err);
    if (!env) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCIDateFromText");
    std::vector<FmtTok> toks;
    if (!date) return Fail(env, err, 21560, "argument 8 is null, invalid, or out of range");
    if (!fmt || !Tokenise(Sv(fmt, fmt_length), false, &toks)) return Fail(env, err, 1821, "%s", DtText(1821));
    DtVal v;
    int rc = ParseDt(toks, Sv(date_str, d_str_length), &v);
    if (rc) return Fail(env, err, rc, "%s", DtText(rc));
    *date = v.d;
    return OCI_SUCCESS;
}

// Copies the descriptor into a DtVal so that the formatting is shared with plain dates. fsprec
// applies to an FF without a digit of its own.
sword OCIDateTimeToText(void*, OCIError* err, const OCIDateTime* date, const OraText* fmt, ub1 fmt_length,
                        ub1 fsprec, const OraText*, size_t, ub4* buf_size, OraText* buf) {
    OCIEnv* env = EnvOf(err);
    if (!env) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCIDateTimeToText");
    std::vector<FmtTok> toks;
    if (!date || date->magic != kMagicDt) return Fail(env, err, 21560, "argument 3 is null, invalid, or out of range");
    if (!fmt || !Tokenise(Sv(fmt, fmt_length), true, &toks)) return Fail(env, err, 1821, "%s", DtText(1821));
    DtVal v;
    v.d = date->d;
    v.ns = date->ns;
    v.tz = date->tzMinutes;
    v.region = date->tzRegion;
    v.abbr = date->tzAbbr;
    return PutText(env, err, FormatDt(toks, v, fsprec), buf_size, buf);
}

sword OCIDateTimeFromText(void*, OCIError* err, const OraText* date_str, size_t dstr_length, const OraText* fmt,
                          ub1 fmt_length, const OraText*, size_t, OCIDateTime* datetime) {
    OCIEnv* env = EnvOf(err);
    if (!env) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCIDateTimeFromText");
    std::vector<FmtTok> toks;
    if (!datetime || datetime->magic != kMagicDt)
        return Fail(env, err, 21560, "argument 9 is null, invalid, or out of range");
    if (!fmt || !Tokenise(Sv(fmt, fmt_length), true, &toks)) return Fail(env, err, 1821, "%s", DtText(1821));
    DtVal v;
    int rc = ParseDt(toks, Sv(date_str, dstr_length), &v);
    if (rc) return Fail(env, err, rc, "%s", DtText(rc));
    // All five parts are replaced together. Whatever the mask did not name falls back to the DtVal
    // defaults and does not keep the descriptor's earlier content.
    datetime->d = v.d;
    datetime->ns = v.ns;
    datetime->tzMinutes = v.tz;
    datetime->tzRegion = v.region;
    datetime->tzAbbr = v.abbr;
    return OCI_SUCCESS;
}

// Writes "+YY-MM" or "+DD HH:MM:SS[.f]", depending on the interval's code. The sign comes from the
// neg flag. *resultlen is the length, and no zero byte is written.
sword OCIIntervalToText(void*, OCIError* err, const OCIInterval* inter, ub1 lfprec, ub1 fsprec, OraText* buffer,
                        size_t buflen, size_t* resultlen) {
    OCIEnv* env = EnvOf(err);
    if (!env) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCIIntervalToText");
    if (!inter || inter->magic != kMagicItv || !buffer || !resultlen)
        return Fail(env, err, 21560, "argument 3 is null, invalid, or out of range");
    char b[96];
    char lead[32];
    int64_t first = inter->code == SQLT_INTERVAL_YM ? inter->years : inter->days;
    // lfprec is both the least width and the limit of the leading field, with 0 meaning 2. 5 days
    // print as "05", while 100 days at precision 2 fail with 1873.
    int width = lfprec ? lfprec : 2;
    snprintf(lead, sizeof lead, "%0*lld", width, static_cast<long long>(first));
    if (static_cast<int>(strlen(lead)) > width)
        return Fail(env, err, 1873, "the leading precision of the interval is too small");
    char sign = inter->neg ? '-' : '+';
    if (inter->code == SQLT_INTERVAL_YM) {
        snprintf(b, sizeof b, "%c%s-%02lld", sign, lead, static_cast<long long>(inter->months));
    } else {
        int n = snprintf(b, sizeof b, "%c%s %02lld:%02lld:%02lld", sign, lead, static_cast<long long>(inter->hours),
                         static_cast<long long>(inter->minutes), static_cast<long long>(inter->seconds));
        if (fsprec > 0) {
            char f[16];
            snprintf(f, sizeof f, "%09lld", static_cast<long long>(inter->ns));
            // The nine padded digits are cut to fsprec, not rounded. With fsprec 0 the point is
            // left out as well.
            snprintf(b + n, sizeof b - n, ".%.*s", std::min<int>(fsprec, 9), f);
        }
    }
    size_t len = strlen(b);
    if (len > buflen) return Fail(env, err, 1877, "%s", DtText(1877));
    std::memcpy(buffer, b, len);
    *resultlen = len;
    return OCI_SUCCESS;
}

// Reads what OCIIntervalToText writes. The kind is taken from the code already in *result, so the
// descriptor must be of the right kind before the call: "5-3" is valid for years and months but
// not for days.
sword OCIIntervalFromText(void*, OCIError* err, const OraText* inpstring, size_t str_len, OCIInterval* result) {
    OCIEnv* env = EnvOf(err);
    if (!env) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCIIntervalFromText");
    if (!result || result->magic != kMagicItv) return Fail(env, err, 21560, "argument 5 is null, invalid, or out of range");
    std::string_view t = Sv(inpstring, str_len);
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    // Reads up to maxDigits digits and needs at least one. A longer run leaves digits behind, and
    // the literal or end check that follows then fails.
    auto num = [&](int maxDigits, int64_t* r) {
        int n = 0;
        int64_t v = 0;
        while (i < t.size() && n < maxDigits && isdigit(static_cast<unsigned char>(t[i]))) {
            v = v * 10 + (t[i++] - '0');
            ++n;
        }
        *r = v;
        return n > 0;
    };
    auto lit = [&](char c) {
        if (i < t.size() && t[i] == c) {
            ++i;
            return true;
        }
        return false;
    };
    OCIInterval v;
    // The whole struct is assigned at the end, so the kind has to be carried over. Working on a
    // separate value leaves *result intact when the text is bad.
    v.code = result->code;
    v.neg = neg;
    bool ok;
    if (result->code == SQLT_INTERVAL_YM) {
        ok = num(9, &v.years) && lit('-') && num(2, &v.months) && v.months < 12;
    } else {
        // The chain stops at the first part that does not fit, so each reader starts where the one
        // before it ended. The range checks come after all fields are read.
        ok = num(9, &v.days) && lit(' ') && num(2, &v.hours) && lit(':') && num(2, &v.minutes) && lit(':') &&
             num(2, &v.seconds) && v.hours < 24 && v.minutes < 60 && v.seconds < 60;
        // The fraction is optional, but a point must be followed by a digit. "3 04:05:06.5" gives
        // 500000000 ns, and "3 04:05:06." is invalid.
        if (ok && lit('.')) {
            int n = 0;
            int64_t ns = 0;
            while (i < t.size() && isdigit(static_cast<unsigned char>(t[i]))) {
                if (n < 9) ns = ns * 10 + (t[i] - '0');
                ++n;
                ++i;
            }
            for (int q = n; q < 9; ++q) ns *= 10;
            ok = n > 0;
            v.ns = ns;
        }
    }
    if (!ok || i != t.size()) return Fail(env, err, 1867, "the interval is invalid");
    *result = v;
    return OCI_SUCCESS;
}

// The LOB calls take the environment from the service context, not from the error handle. The
// locator is checked before the connection, so a bad locator gives 22275 even when disconnected.
// The length is in bytes.
sword OCILobGetLength(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, ub4* lenp) {
    if (!svchp || svchp->magic != kMagicSvc) return OCI_INVALID_HANDLE;
    QOCI_ENTER(svchp->env, errhp, "OCILobGetLength");
    if (!locp || locp->magic != kMagicLob || !locp->data) return Fail(svchp->env, errhp, 22275, "invalid LOB locator specified");
    if (!svchp->connected) return Fail(svchp->env, errhp, 3114, "not connected to ORACLE");
    if (!lenp) return Fail(svchp->env, errhp, 21560, "argument 4 is null, invalid, or out of range");
    *lenp = static_cast<ub4>(locp->data->bytes.size());
    return OCI_SUCCESS;
}

// Copies bytes from a 1-based offset. *amtp is the amount wanted on entry, 0 meaning a full
// buffer, and the amount copied on return. No position is kept between calls, so a reader moves
// the offset on itself until OCI_NO_DATA.
sword OCILobRead(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, ub4* amtp, ub4 offset, void* bufp,
                 ub4 bufl, void*, OCICallbackLobRead, ub2, ub1) {
    if (!svchp || svchp->magic != kMagicSvc) return OCI_INVALID_HANDLE;
    QOCI_ENTER(svchp->env, errhp, "OCILobRead");
    if (!locp || locp->magic != kMagicLob || !locp->data) return Fail(svchp->env, errhp, 22275, "invalid LOB locator specified");
    if (!svchp->connected) return Fail(svchp->env, errhp, 3114, "not connected to ORACLE");
    if (!amtp || !bufp || offset < 1) return Fail(svchp->env, errhp, 24801, "illegal parameter value in OCI lob function");
    const std::string& b = locp->data->bytes;
    // Covers an empty LOB and a start past the end, and keeps the subtraction below from wrapping.
    if (offset - 1 >= b.size()) {
        *amtp = 0;
        return OCI_NO_DATA;
    }
    // The smallest of request, buffer and remaining bytes wins. With 10 bytes stored, offset 8 and
    // a request of 100 into 50 bytes of room, 3 are copied.
    size_t n = std::min<size_t>({static_cast<size_t>(*amtp ? *amtp : bufl), bufl, b.size() - (offset - 1)});
    std::memcpy(bufp, b.data() + offset - 1, n);
    *amtp = static_cast<ub4>(n);
    return OCI_SUCCESS;
}

// Writes in one piece, or as a first piece, any number of next pieces and a last one. The state of
// a piecewise write sits in the locator, so all its pieces must use the same locator.
sword OCILobWrite(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, ub4* amtp, ub4 offset, void* bufp,
                  ub4 buflen, ub1 piece, void*, OCICallbackLobWrite, ub2, ub1) {
    if (!svchp || svchp->magic != kMagicSvc) return OCI_INVALID_HANDLE;
    OCIEnv* env = svchp->env;
    // Logged ahead of the argument checks, so calls that these checks reject appear in the log
    // too. amtp may still be null here.
    env->lobWrites.push_back({piece, amtp ? *amtp : 0, buflen});
    QOCI_ENTER(env, errhp, "OCILobWrite");
    if (!locp || locp->magic != kMagicLob || !locp->data) return Fail(env, errhp, 22275, "invalid LOB locator specified");
    if (!svchp->connected) return Fail(env, errhp, 3114, "not connected to ORACLE");
    if (!amtp || (buflen && !bufp) || offset < 1 || piece > OCI_LAST_PIECE)
        return Fail(env, errhp, 24801, "illegal parameter value in OCI lob function");
    std::string& b = locp->data->bytes;
    // Overwrites in place and grows the LOB when needed but does not shorten it. The sum is formed
    // in size_t so that two large 32-bit values cannot wrap. The test on n keeps a null bufp away
    // from memcpy.
    auto put = [&](ub4 at, ub4 n) {
        if (b.size() < static_cast<size_t>(at) + n) b.resize(static_cast<size_t>(at) + n);
        if (n) std::memcpy(&b[at], bufp, n);
    };
    switch (piece) {
    case OCI_ONE_PIECE: {
        if (locp->writing) return Fail(env, errhp, 24801, "illegal parameter value in OCI lob function");
        // An amount of 0 means the whole buffer, and a larger amount is cut to the buffer length.
        ub4 n = std::min(*amtp ? *amtp : buflen, buflen);
        // Writing past the end fills the gap with zero bytes: in a 3-byte LOB, a write at offset 6
        // leaves bytes 4 and 5 zero.
        if (offset - 1 > b.size()) b.resize(offset - 1);
        put(offset - 1, n);
        *amtp = n;
        return OCI_SUCCESS;
    }
    case OCI_FIRST_PIECE:
        if (locp->writing) return Fail(env, errhp, 24801, "illegal parameter value in OCI lob function");
        if (offset - 1 > b.size()) b.resize(offset - 1);
        // From here until the last piece the locator refuses a one-piece write or a new first
        // piece.
        locp->writing = true;
        locp->wpos = offset - 1;
        locp->wtotal = 0;
        break;
    default:
        // A next or last piece needs a first piece before it. Its offset must still be at least 1
        // but is otherwise ignored, as wpos says where to go on.
        if (!locp->writing) return Fail(env, errhp, 24801, "illegal parameter value in OCI lob function");
        break;
    }
    // First, next and last pieces all store their data here. The piece size is buflen; the amount
    // passed in plays no part.
    put(locp->wpos, buflen);
    locp->wpos += buflen;
    locp->wtotal += buflen;
    if (piece == OCI_LAST_PIECE) {
        locp->writing = false;
        *amtp = locp->wtotal;
        return OCI_SUCCESS;
    }
    // Not an error: it tells the caller that more pieces are expected. *amtp stays as passed in.
    return OCI_NEED_DATA;
}

// Takes no handle, so failures show as a plain OCI_ERROR without a diagnostic record. Exponent
// forms such as "1.5e3" are accepted as well.
sword quorociNumberFromDecimal(OCINumber* number, const char* text) {
    Dec d;
    if (!number || !text || !ParseDecimal(text, &d) || !Pack(d, number)) return OCI_ERROR;
    return OCI_SUCCESS;
}

// Adds a terminating zero byte, unlike the client calls above, so size must cover the text and one
// byte more. A text that does not fit leaves buf untouched.
sword quorociNumberToDecimal(const OCINumber* number, char* buf, size_t size) {
    if (!number || !buf) return OCI_ERROR;
    std::string s = DecimalText(Unpack(number));
    if (s.size() + 1 > size) return OCI_ERROR;
    std::memcpy(buf, s.c_str(), s.size() + 1);
    return OCI_SUCCESS;
}

}  // extern "C"
