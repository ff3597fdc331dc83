// Small files that programs keep their state in: read whole, without blocking on anything that is not a
// regular file, and replaced atomically.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "sys/result.h"

namespace orvyn::sys {

enum class Links { Follow, Refuse };

// Reads `path` whole when it is a regular file of at most `maxBytes`. The open never blocks (a FIFO
// without a writer would hold it forever) and nothing but a regular file is read from. The error's number
// is the failed call's errno (ENOENT: no such file, EISDIR: a directory in its place), EFBIG when the file
// is larger than `maxBytes`, 0 for a FIFO, a device or a socket in its place (the text says which).
Result<std::string> readRegularFile(const std::filesystem::path &path, std::size_t maxBytes, Links links);

// What a replacement that succeeded still has to say.
struct Replaced {
    // Set when only the folder's fsync failed: the file is in place, but a power cut may undo it.
    std::string warning;
};

// Replaces `path` with `text`: written to a new file beside it with mode `mode`, fsynced, closed,
// renamed over `path`, then the folder is fsynced, so a reader sees the old file or the new, and a
// power cut leaves one of them. On failure the error says what failed, and the new file is removed.
// The new file is `path` + "." + six letters or digits, held under an flock from its creation until it
// is renamed; temporary files of that name that no writer holds (a writer killed mid-save) are removed
// first.
Result<Replaced> replaceFileAtomically(const std::filesystem::path &path, std::string_view text, mode_t mode);

// Removes the temporary files replaceFileAtomically left beside `path` when its writer died: regular
// files named `path` + "." + six letters or digits that no process holds an flock on. A file a writer
// is still writing is locked and kept; links, folders and other names are never touched. Returns how
// many it removed.
std::size_t removeStaleTemporaryFiles(const std::filesystem::path &path);

}  // namespace orvyn::sys
