// quormask - masks the secrets of texts that the logs, traces, reports and
// monitor records show: password settings and options of card commands, the
// passwords of URLs and the values of secret aliases.
#include "quormask.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr std::string_view kMask = "********";

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

bool startsWithNoCase(std::string_view text, size_t at, std::string_view word) {
    return text.size() - at >= word.size() && strncasecmp(text.data() + at, word.data(), word.size()) == 0;
}

// The end of a value that starts at `at`: a quoted value runs to its closing
// quote (included), any other to the next blank, ';' or ','.
size_t valueEnd(std::string_view text, size_t at) {
    if (at < text.size() && (text[at] == '\'' || text[at] == '"')) {
        const size_t close = text.find(text[at], at + 1);
        return close == std::string_view::npos ? text.size() : close + 1;
    }
    size_t end = at;
    while (end < text.size() && !isSpace(text[end]) && text[end] != ';' && text[end] != ',') ++end;
    return end;
}

// A password setting "name=value" at `at` (at a word boundary): the offset of
// its value, or npos.
size_t settingValue(std::string_view text, size_t at) {
    static constexpr std::string_view kNames[] = {"password=", "passwd=", "pwd=", "pw="};
    if (at > 0 && isWordChar(text[at - 1])) return std::string_view::npos;
    for (std::string_view name : kNames)
        if (startsWithNoCase(text, at, name)) return at + name.size();
    return std::string_view::npos;
}

// A password option "-PW value" (blanks, ':' or '=' after the name) at `at`,
// which starts the text or follows a blank: the offset of its value, or npos.
size_t optionValue(std::string_view text, size_t at) {
    static constexpr std::string_view kNames[] = {"-password", "-passwd", "-pwd", "-pw"};
    if (text[at] != '-' || (at > 0 && !isSpace(text[at - 1]))) return std::string_view::npos;
    for (std::string_view name : kNames) {
        if (!startsWithNoCase(text, at, name)) continue;
        size_t v = at + name.size();
        if (v >= text.size()) return std::string_view::npos;
        if (text[v] == ':' || text[v] == '=') return v + 1;
        if (!isSpace(text[v])) continue;  // a longer option name
        while (v < text.size() && isSpace(text[v])) ++v;
        return v < text.size() ? v : std::string_view::npos;
    }
    return std::string_view::npos;
}

// The password of "//user:password@" at `at` (the "//"): [first, last) or
// false.
bool urlPassword(std::string_view text, size_t at, size_t *first, size_t *last) {
    if (!startsWithNoCase(text, at, "//")) return false;
    size_t i = at + 2;
    size_t colon = std::string_view::npos;
    while (i < text.size() && !isSpace(text[i]) && text[i] != '/') {
        if (text[i] == ':' && colon == std::string_view::npos) colon = i;
        if (text[i] == '@') {
            // The user information ends at the last "@" before the path: a
            // password may hold "@" itself.
            size_t at2 = i;
            for (size_t j = i + 1; j < text.size() && !isSpace(text[j]) && text[j] != '/'; ++j)
                if (text[j] == '@') at2 = j;
            if (colon == std::string_view::npos || colon > at2) return false;
            *first = colon + 1;
            *last = at2;
            return true;
        }
        ++i;
    }
    return false;
}

// The values of secret aliases: few, known at start-up; read by every
// thread that shows a text.
std::mutex gSecretsLock;
std::atomic<bool> gAnySecret{false};
std::vector<std::string> &secrets() {
    static std::vector<std::string> all;
    return all;
}

// text with every known secret value replaced, longest first.
std::string withoutSecretValues(std::string text) {
    if (!gAnySecret.load(std::memory_order_acquire)) return text;
    std::lock_guard<std::mutex> g(gSecretsLock);
    for (const std::string &value : secrets())
        for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + kMask.size()))
            text.replace(at, value.size(), kMask);
    return text;
}

}  // namespace

extern "C" void AddMaskedSecret(const char *value) {
    if (!value || std::strlen(value) < 4) return;
    std::lock_guard<std::mutex> g(gSecretsLock);
    std::vector<std::string> &all = secrets();
    if (std::find(all.begin(), all.end(), value) != all.end()) return;
    all.emplace_back(value);
    std::sort(all.begin(), all.end(), [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    gAnySecret.store(true, std::memory_order_release);
}

std::string MaskSecretsText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t value = settingValue(text, i);
        if (value == std::string_view::npos) value = optionValue(text, i);
        if (value != std::string_view::npos) {
            out.append(text.substr(i, value - i));
            out.append(kMask);
            i = valueEnd(text, value);
            continue;
        }
        size_t first = 0, last = 0;
        if (urlPassword(text, i, &first, &last)) {
            out.append(text.substr(i, first - i));
            out.append(kMask);
            i = last;
            continue;
        }
        out += text[i++];
    }
    return withoutSecretValues(std::move(out));
}

extern "C" char *MaskSecrets(const char *text, char *out, size_t size) {
    if (!out || size == 0) return out;
    const std::string masked = MaskSecretsText(text ? std::string_view(text) : std::string_view());
    const size_t n = masked.size() < size ? masked.size() : size - 1;
    std::memcpy(out, masked.data(), n);
    out[n] = '\0';
    return out;
}
