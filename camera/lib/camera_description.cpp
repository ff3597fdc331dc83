// Reading and caching a camera's GenICam description.
#include "lib/camera_description.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "genicam/description_archive.h"
#include "genicam/description_url.h"
#include "lib/gvcp_register_port.h"
#include "lib/log.h"
#include "protocol/registers.h"
#include "sys/files.h"

namespace orvyn::camera {

namespace reg = protocol::reg;
using genicam::Error;
using genicam::makeError;

namespace {

// Finds the description's URL, then takes the XML from the cache file or, failing that, from the
// camera's memory in pieces, and unpacks and caches what it read. The MemoryReader overload does
// the work; the other two only wrap a port or a client for it. Failing to read or parse the
// description ends the call with an error, while a cache failure only leaves a warning. readString
// overwrites `problem` on each call, so a later success clears an earlier failure.
std::string readString(const MemoryReader &read, std::uint32_t address, std::size_t length,
                       std::string &problem) {
    std::vector<std::uint8_t> bytes(length);
    problem = read(address, bytes);
    return problem.empty() ? genicam::urlText(bytes) : std::string{};
}

// A file name's safe form: letters, digits, '.', '-' and '_' only.
std::string safeName(std::string_view name) {
    // The cut to 100 characters leaves room for the suffix that cachePath adds. Replacing
    // separators with '_' keeps the name inside the cache folder: "a/b.xml" becomes "a_b.xml".
    std::string s;
    for (char c : name.substr(0, 100))
        s += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') ? c : '_';
    return s.empty() ? "description" : s;
}

// The cache file of a description: by its name and the URL's checksum where the URL has one; else by its
// name and length and a hash of where it lies and which model and version of camera serves it (its
// content cannot be hashed before it is read, and not reading it is the point of the cache).
std::filesystem::path cachePath(const std::filesystem::path &dir, const genicam::DescriptionUrl &url,
                                const std::string &model, const std::string &version) {
    const std::string stem = safeName(url.fileName);
    if (!url.sha1.empty()) return dir / (stem + "-sha1-" + url.sha1 + ".xml");
    // Different cameras may serve different files under one name, so all of these parts go into
    // the hash. Its first 16 hex digits are kept, giving names such as "cam.xml-5000-<16
    // digits>.xml".
    const std::string identity = url.fileName + ";" + std::to_string(url.address) + ";" +
                                 std::to_string(url.length) + ";" + model + ";" + version;
    const auto hash =
        genicam::sha1Hex(std::span(reinterpret_cast<const std::uint8_t *>(identity.data()), identity.size()));
    return dir / (stem + "-" + std::to_string(url.length) + "-" + hash.substr(0, 16) + ".xml");
}

}  // namespace

genicam::Result<CameraDescription> readCameraDescription(const MemoryReader &read,
                                                         const std::filesystem::path &cacheDir) {
    std::string problem;
    const std::string first = readString(read, reg::FIRST_URL, 512, problem);
    if (!problem.empty())
        return makeError(Error::Reason::Port, "the camera's First URL cannot be read: " + problem);
    auto url = genicam::parseDescriptionUrl(first);
    std::string urlText = first;
    if (!url) {
        // A camera whose First URL points elsewhere may keep a copy in memory behind the Second.
        const std::string second = readString(read, reg::SECOND_URL, 512, problem);
        // If the Second URL cannot be read, the First's parse error stands in for it; whichever
        // way the Second fails, the caller is told what was wrong with the First.
        auto alternative = problem.empty() ? genicam::parseDescriptionUrl(second) : url;
        if (!alternative) return url.error();
        url = std::move(alternative);
        urlText = second;
    }
    // Checked before the buffer is allocated, since the length comes from the camera's own text.
    if (url->length > kMaxDescriptionBytes)
        return makeError(Error::Reason::Parse, "the camera's description (" + urlText + ") is " +
                                                   std::to_string(url->length) + " bytes, more than the " +
                                                   std::to_string(kMaxDescriptionBytes) +
                                                   " the library reads");
    // Ending exactly at the 4 GiB limit is allowed: address 0xFFFFFF00 with length 0x100 passes,
    // one byte more does not. This keeps the 32-bit cast in the read loop from losing bits.
    if (url->address + url->length > 0x100000000ull)
        return makeError(Error::Reason::Parse,
                         "the camera's description URL " + urlText + " runs past its memory");

    CameraDescription d;
    d.url = urlText;
    if (!cacheDir.empty()) {
        // A failed read here is not an error: model or version just stays empty in the cache name.
        // After a failed model read, the version is not asked for.
        const std::string model = readString(read, reg::MODEL_NAME, 32, problem);
        const std::string version = problem.empty() ? readString(read, reg::DEVICE_VERSION, 32, problem) : "";
        d.cacheFile = cachePath(cacheDir, *url, model, version);
        auto cached = sys::readRegularFile(d.cacheFile, kMaxDescriptionBytes, sys::Links::Refuse);
        // An empty cache file counts as a miss, so the description is read again and the file
        // replaced.
        if (cached && !cached->empty()) {
            d.xml = std::move(*cached);
            d.fromCache = true;
            return d;
        }
    }

    // Read whole words; the bytes past the length are dropped.
    std::vector<std::uint8_t> bytes((url->length + 3) / 4 * 4);
    constexpr std::size_t kPiece = 64 * 1024;
    for (std::size_t offset = 0; offset < bytes.size(); offset += kPiece) {
        const std::size_t n = std::min(kPiece, bytes.size() - offset);
        if (auto why =
                read(static_cast<std::uint32_t>(url->address + offset), std::span(bytes).subspan(offset, n));
            !why.empty())
            return makeError(Error::Reason::Port, "the camera's description (" + urlText +
                                                      ") cannot be read at " + std::to_string(offset) +
                                                      " of " + std::to_string(url->length) +
                                                      " bytes: " + why);
    }
    // The padding must go before the hash is taken, because the URL's SHA-1 is compared with the
    // hash of exactly `length` bytes, still zipped if the file is.
    bytes.resize(url->length);
    if (!url->sha1.empty() && genicam::sha1Hex(bytes) != url->sha1)
        return makeError(Error::Reason::Parse,
                         "the camera's description (" + urlText + ") does not match the SHA-1 its URL gives");
    if (url->zipped) {
        auto text = genicam::unzipDescription(bytes, kMaxDescriptionBytes);
        if (!text) return makeError(text.error().reason, text.error().message + " (" + urlText + ")");
        d.xml = std::move(*text);
    } else {
        d.xml.assign(bytes.begin(), bytes.end());
        // A plain description ends at its first NUL (cameras pad the region).
        if (const auto nul = d.xml.find('\0'); nul != std::string::npos) d.xml.resize(nul);
    }
    // What is stored is the final text, unzipped and cut at its NUL, so a cache hit needs no
    // further work.
    if (!cacheDir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(cacheDir.parent_path(), ec);
        // Only the last folder is made with owner-only access, and one that already exists keeps
        // its mode. An error in making its parents is not looked at above because mkdir then fails
        // and reports it.
        if (::mkdir(cacheDir.c_str(), 0700) != 0 && errno != EEXIST) {
            d.cacheWarning =
                sys::systemError("the description cache folder " + cacheDir.string() + " cannot be made")
                    .text;
        } else {
            if (auto cached = sys::replaceFileAtomically(d.cacheFile, d.xml, 0600); !cached)
                d.cacheWarning = "the description cannot be cached: " + cached.error().text;
        }
        if (!d.cacheWarning.empty()) logWarn(LogArea::Control, "%s", d.cacheWarning.c_str());
    }
    return d;
}

genicam::Result<CameraDescription> readCameraDescription(GvcpRegisterPort &port,
                                                         const std::filesystem::path &cacheDir) {
    return readCameraDescription(
        [&](std::uint32_t address, std::span<std::uint8_t> out) { return port.read(address, out); },
        cacheDir);
}

genicam::Result<CameraDescription> readCameraDescription(GvcpClient &gvcp,
                                                         const std::filesystem::path &cacheDir) {
    // This port lasts only for the call, so a caller that wants the GVCP result of a failed read
    // must use the overload that takes its own port.
    GvcpRegisterPort port(gvcp);
    return readCameraDescription(port, cacheDir);
}

}  // namespace orvyn::camera
