// Settings of the library's own API: the positions' compiled-in ones, settings read from
// text, and what their listening byte means.
#include <cctype>
#include <charconv>
#include <string>

#include "impl.h"
#include "log.h"
#include "positions.h"
#include "protocol.h"

namespace ultrasound {

// Produces a sensor's settings bytes in two ways: settingsFor() copies a position's compiled-in
// profile, and parseSettings() reads hex bytes from text. listeningTime() turns one byte of either
// result into a duration. The parser walks the text once, splitting words with separator() and
// converting each with hexByte(), and succeeds only with exactly kSize bytes. The assertion ties
// the public size and index to the protocol's, as values pass between the two.
static_assert(Settings::kSize == usproto::kSettingsLength && Settings::kListeningByte == usproto::kListeningByte);

std::optional<Settings> settingsFor(int position) {
    // Has to come before the cast, which would wrap 256 to 0 and pick another position's profile.
    if (usapi::refusedPosition(position, {})) return std::nullopt;
    const auto id = static_cast<unsigned char>(position);
    const HardwareSetting profile(uspos::profileFor(id), id);
    Settings s;
    std::copy(profile.bytes.begin(), profile.bytes.end(), s.bytes.begin());
    return s;
}

std::chrono::microseconds listeningTime(const Settings& settings, int preset) {
    if (preset != 1 && preset != 2) return {};
    // The cast cuts off the rest: 4100900 ns becomes 4100 us.
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::nanoseconds(usproto::listeningTimeNs(settings.bytes[Settings::kListeningByte], preset)));
}

namespace {
// The cast is needed because isspace() is undefined for negative values, which a plain char can
// hold.
bool separator(char c) { return c == ',' || std::isspace(static_cast<unsigned char>(c)); }

// One byte's text: one or two hex digits, "0x" before them or not.
std::optional<std::uint8_t> hexByte(std::string_view word) {
    // The size test leaves a bare "0x" whole, and it then fails at the x; "0x5" becomes "5".
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) word.remove_prefix(2);
    if (word.empty() || word.size() > 2) return std::nullopt;
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v, 16);
    // from_chars() reports success for "1g" after reading the 1, so the end has to be checked too.
    if (ec != std::errc{} || end != word.data() + word.size()) return std::nullopt;
    return static_cast<std::uint8_t>(v);
}
}  // namespace

std::optional<Settings> parseSettings(std::string_view text, std::string* error) {
    const auto fail = [error](const std::string& why) -> std::optional<Settings> {
        if (error) *error = uslog::oneLine(why);
        return std::nullopt;
    };
    Settings s;
    std::size_t count = 0, lineNo = 1;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        if (separator(c)) {
            // The comment loop stops at the newline without taking it, so lines that end in a
            // comment are counted here as well.
            lineNo += c == '\n';
            ++i;
            continue;
        }
        // A '#' also ends a word: "1f#x" is the byte 1f and then a comment.
        std::size_t end = i;
        while (end < text.size() && !separator(text[end]) && text[end] != '#') ++end;
        const std::string_view word = text.substr(i, end - i);
        const auto byte = hexByte(word);
        if (!byte)
            return fail("byte " + std::to_string(count) + " (line " + std::to_string(lineNo) + "): \"" +
                        std::string(word.substr(0, 16)) + "\" is not a hexadecimal byte");
        // Tested before the write, so a surplus byte never lands beyond the array.
        if (count == Settings::kSize)
            return fail("more than " + std::to_string(Settings::kSize) + " bytes (line " + std::to_string(lineNo) + ")");
        s.bytes[count++] = *byte;
        i = end;
    }
    if (count != Settings::kSize)
        return fail(std::to_string(count) + " bytes where settings have " + std::to_string(Settings::kSize));
    return s;
}

}  // namespace ultrasound
