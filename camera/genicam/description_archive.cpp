// Unzipping a description with libzip, from memory, bounded; SHA-1 from OpenSSL's libcrypto.
#include "genicam/description_archive.h"

#include <openssl/evp.h>
#include <zip.h>

#include <cstdio>
#include <memory>

namespace orvyn::genicam {

namespace {

// Unpacks a zipped description held in memory and hashes bytes with SHA-1. The closers let
// unique_ptr release libzip's handles on every return path, and refused() gives each failure the
// same opening words. Output grows chunk by chunk against the caller's limit.
struct ArchiveCloser {
    void operator()(zip_t *z) const { zip_discard(z); }
};
struct FileCloser {
    void operator()(zip_file_t *f) const { zip_fclose(f); }
};

Error refused(const std::string &why) {
    return makeError(Error::Reason::Parse, "the camera's zipped description " + why);
}

}  // namespace

Result<std::string> unzipDescription(std::span<const std::uint8_t> archive, std::size_t maxBytes) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the bytes with the caller; libzip reads them in place, so they must stay valid
    // until this function returns.
    zip_source_t *source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    if (!source) {
        // Copied first, because zip_error_fini() frees the message.
        const std::string why = zip_error_strerror(&error);
        zip_error_fini(&error);
        return refused("cannot be read: " + why);
    }
    std::unique_ptr<zip_t, ArchiveCloser> zip(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!zip) {
        // Opening takes over the source only when it succeeds; after a failure it is still ours to
        // free.
        zip_source_free(source);
        const std::string why = zip_error_strerror(&error);
        zip_error_fini(&error);
        return refused("is no zip archive: " + why);
    }
    zip_error_fini(&error);
    if (zip_get_num_entries(zip.get(), 0) < 1) return refused("is an empty archive");
    // Declared after zip, so it is closed before its archive.
    std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(zip.get(), 0, 0));
    if (!file) return refused(std::string("cannot be opened: ") + zip_strerror(zip.get()));
    // The sizes an archive states are not trusted: reading stops one byte past the limit.
    std::string text;
    char buffer[65536];
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
        if (n < 0) return refused(std::string("is damaged: ") + zip_file_strerror(file.get()));
        if (n == 0) break;
        // Checked before appending: exactly maxBytes passes, and text never exceeds it.
        if (text.size() + static_cast<std::size_t>(n) > maxBytes)
            return refused("unpacks to more than " + std::to_string(maxBytes) + " bytes");
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

std::string sha1Hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

}  // namespace orvyn::genicam
