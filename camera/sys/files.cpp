// Reading and atomic replacing of small state files.
#include "sys/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/unique_fd.h"

namespace orvyn::sys {

namespace {

// Reads and replaces whole files and reports failures through return values. The reader opens the
// path first and then examines the open descriptor, so the type check and the reads concern the
// same file. The writer fills a temporary file and renames it over the target, so others see
// either the old content or the new. The default argument here is evaluated at each call and picks
// up the current errno.
std::string errnoText(int error = errno) {
    return std::strerror(error);
}

const char *kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// A write may accept fewer bytes than asked, so the loop continues with the rest. A return of 0
// counts as failure, which keeps the loop from spinning.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

FileText readRegularFile(const std::filesystem::path &path, std::size_t maxBytes, Links links) {
    FileText result;
    const auto fail = [&result](FileText::Status status, std::string reason) {
        result.status = status;
        // Drops what was read before the failure, so a caller never gets a partial file.
        result.text.clear();
        result.reason = std::move(reason);
        return result;
    };
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, so the type check below
    // can reject it.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::Refuse ? O_NOFOLLOW : 0);
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd)
        return fail(errno == ENOENT ? FileText::Status::Missing : FileText::Status::CannotOpen, errnoText());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(FileText::Status::CannotRead, errnoText());
    if (S_ISDIR(st.st_mode)) return fail(FileText::Status::Directory, errnoText(EISDIR));
    if (!S_ISREG(st.st_mode))
        return fail(FileText::Status::NotRegular, std::string(kindOf(st.st_mode)) + ", not a regular file");

    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(FileText::Status::CannotRead, errnoText());
        if (n == 0) return result;
        result.text.append(buffer, static_cast<std::size_t>(n));
        // Exactly `maxBytes` is still accepted. Testing after each chunk bounds the excess held to
        // one buffer.
        if (result.text.size() > maxBytes)
            return fail(FileText::Status::TooLarge, "larger than " + std::to_string(maxBytes) + " bytes");
    }
}

std::string replaceFileAtomically(const std::filesystem::path &path, std::string_view text, mode_t mode,
                                  std::string *warning) {
    // Placed beside the target because a rename cannot cross file systems. mkstemp fills in the X
    // characters in place, so `temp` then holds the real name.
    std::string temp = path.string() + ".XXXXXX";
    UniqueFd fd(::mkstemp(temp.data()));  // a new name of its own, created 0600
    if (!fd) return "cannot create " + temp + ": " + errnoText();
    const auto fail = [&temp](const char *what) {
        // Built before the unlink, which could change errno.
        const std::string error = std::string(what) + " " + temp + ": " + errnoText();
        ::unlink(temp.c_str());
        return error;
    };
    if (::fchmod(fd.get(), mode) != 0) return fail("cannot set the mode of");
    if (!writeAll(fd.get(), text)) return fail("cannot write");
    // Must precede the rename, or a crash could leave the target name with incomplete content.
    if (::fsync(fd.get()) != 0) return fail("cannot sync");
    if (!fd.close()) return fail("cannot close");
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string error = "cannot rename " + temp + " to " + path.string() + ": " + errnoText();
        ::unlink(temp.c_str());
        return error;
    }
    const auto parent = path.parent_path();
    const std::string folder = parent.empty() ? std::string(".") : parent.string();
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The new file is already in place, so a failure here is only a warning and the result stays
    // empty, meaning success.
    if ((!dir || ::fsync(dir.get()) != 0) && warning)
        *warning = "cannot sync the directory " + folder + ": " + errnoText();
    return {};
}

}  // namespace orvyn::sys
