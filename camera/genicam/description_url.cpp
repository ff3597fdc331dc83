// The GenICam description URL parser.
#include "genicam/description_url.h"

#include <algorithm>
#include <cctype>

namespace orvyn::genicam {

namespace {

// Turns the text of a URL register into the place of a description in the camera's memory.
// urlText() cuts the register at its NUL, then parseDescriptionUrl() checks the scheme, splits the
// rest at '?' and ';', and reads the numbers with parseHex(). Each refusal goes through one lambda
// that quotes the text. Prefixes are compared without regard to case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

bool parseHex(std::string_view s, std::uint64_t &out) {
    if (startsWithNoCase(s, "0x")) s.remove_prefix(2);
    // Sixteen digits fill 64 bits exactly, so the shifts below cannot lose any; leading zeros
    // count towards the sixteen.
    if (s.empty() || s.size() > 16) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                  : -1;
        if (d < 0) return false;
        v = v << 4 | static_cast<std::uint64_t>(d);
    }
    // Written only on success, so a refused number leaves out unchanged.
    out = v;
    return true;
}

// Makes camera text fit for a message: unprintable bytes become '?', and at most 200 characters
// are shown.
std::string quoted(std::string_view text) {
    std::string q;
    for (char c : text.substr(0, 200)) q += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    return "\"" + q + (text.size() > 200 ? "...\"" : "\"");
}

}  // namespace

std::string urlText(std::span<const std::uint8_t> registerBytes) {
    // Without a NUL, end is the end of the register and all its bytes are taken.
    const auto end = std::find(registerBytes.begin(), registerBytes.end(), 0);
    return std::string(registerBytes.begin(), end);
}

Result<DescriptionUrl> parseDescriptionUrl(std::string_view text) {
    auto refuse = [&](const std::string &why) {
        return makeError(Error::Reason::Parse, "the camera's description URL " + quoted(text) + " " + why);
    };
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    if (text.empty()) return refuse("is empty");
    if (startsWithNoCase(text, "file:"))
        return refuse(
            "names a file on a host, not the camera's memory; only Local: descriptions can be read");
    if (startsWithNoCase(text, "http:") || startsWithNoCase(text, "https:"))
        return refuse("names a web address, not the camera's memory; only Local: descriptions can be read");
    if (!startsWithNoCase(text, "local:"))
        return refuse("has a scheme this library does not know (Local: expected)");
    // Six is the length of "local:".
    std::string_view rest = text.substr(6);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);

    DescriptionUrl url;
    std::string_view query;
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    const auto first = rest.find(';');
    // Exactly two semicolons are required. "Local:cam.xml;1F00;2A" gives the name cam.xml, address
    // 0x1F00 (7936) and length 0x2A (42 bytes).
    const auto second = first == std::string_view::npos ? first : rest.find(';', first + 1);
    if (second == std::string_view::npos || rest.find(';', second + 1) != std::string_view::npos)
        return refuse("is not of the form Local:NAME;ADDRESS;LENGTH");
    url.fileName = std::string(rest.substr(0, first));
    if (url.fileName.empty()) return refuse("names no file");
    if (!parseHex(rest.substr(first + 1, second - first - 1), url.address))
        return refuse("has an address that is no hexadecimal number");
    // The length is hexadecimal even without 0x: "100" means 256 bytes.
    if (!parseHex(rest.substr(second + 1), url.length))
        return refuse("has a length that is no hexadecimal number");
    if (url.length == 0) return refuse("gives a length of zero");
    // The name must be longer than the suffix, so a file called just ".zip" does not count as
    // zipped.
    url.zipped = url.fileName.size() > 4 &&
                 startsWithNoCase(std::string_view(url.fileName).substr(url.fileName.size() - 4), ".zip");

    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto item = query.substr(0, amp);
        // Without another '&' the query becomes empty, which ends the loop. Unknown items are
        // ignored, and the last of a repeated item wins.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (startsWithNoCase(item, "SchemaVersion=")) url.schemaVersion = std::string(item.substr(14));
        if (startsWithNoCase(item, "SHA1=")) {
            std::string sha(item.substr(5));
            std::transform(sha.begin(), sha.end(), sha.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            // Checked after lowering, so the stored digest has the same form as sha1Hex() returns.
            const bool hex = sha.size() == 40 && std::all_of(sha.begin(), sha.end(), [](unsigned char c) {
                                 return std::isdigit(c) || (c >= 'a' && c <= 'f');
                             });
            if (!hex) return refuse("has a SHA1 that is not 40 hexadecimal digits");
            url.sha1 = sha;
        }
    }
    return url;
}

}  // namespace orvyn::genicam
