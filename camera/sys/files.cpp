// Reading and atomic replacing of small state files.
#include "sys/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "sys/unique_fd.h"

namespace orvyn::sys {

namespace {

// The system's text for `number`, as the error of the call that set it.
Error errnoError(int number = errno) {
    return Error{std::strerror(number), number};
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

// mkstemp's names: the template with its six Xs turned into letters and digits.
bool isTemporaryName(const std::string &name, const std::string &stateName) {
    constexpr std::size_t kRandom = 6;
    if (name.size() != stateName.size() + 1 + kRandom || name.compare(0, stateName.size(), stateName) != 0 ||
        name[stateName.size()] != '.')
        return false;
    return std::all_of(name.end() - kRandom, name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

bool sameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Creates the temporary file for `path`, locked for as long as the returned descriptor lives. A
// cleaner may have taken a new name's lock first and removed it; then another name is made. With
// several writers saving at once each one's cleaning often catches another's new name in that moment
// (three names were all lost about once in 600 saves of six writers), so the tries are many: each
// loss needs a cleaner in the short gap between creation and lock.
UniqueFd createLockedTemporary(const std::filesystem::path &path, std::string &temp) {
    for (int attempt = 0; attempt < 32; ++attempt) {
        temp = path.string() + ".XXXXXX";
        UniqueFd fd(::mkstemp(temp.data()));  // a new name of its own, created 0600
        if (!fd) return fd;
        while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0 && st.st_nlink > 0) return fd;
    }
    errno = EEXIST;
    return UniqueFd();
}

}  // namespace

std::size_t removeStaleTemporaryFiles(const std::filesystem::path &path) {
    const auto parent = path.parent_path();
    const std::filesystem::path folder = parent.empty() ? std::filesystem::path(".") : parent;
    const std::string stateName = path.filename().string();
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    std::size_t removed = 0;
    for (; !ec && it != end; it.increment(ec)) {
        const auto candidate = it->path();
        if (!isTemporaryName(candidate.filename().string(), stateName)) continue;
        UniqueFd fd(::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat held {
        }, named{};
        if (!fd || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
        // A writer holds its file's lock from creation to rename; one that died let it go.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // The name must still be the file locked: a writer that finished renamed it away.
        if (::lstat(candidate.c_str(), &named) != 0 || !sameFile(held, named)) continue;
        if (::unlink(candidate.c_str()) == 0) ++removed;
    }
    return removed;
}

Result<std::string> readRegularFile(const std::filesystem::path &path, std::size_t maxBytes, Links links) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::Refuse ? O_NOFOLLOW : 0);
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) return errnoError();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errnoError();
    if (S_ISDIR(st.st_mode)) return errnoError(EISDIR);
    if (!S_ISREG(st.st_mode)) return Error{std::string(kindOf(st.st_mode)) + ", not a regular file"};

    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errnoError();
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > maxBytes) return Error{"larger than " + std::to_string(maxBytes) + " bytes", EFBIG};
    }
}

Result<Replaced> replaceFileAtomically(const std::filesystem::path &path, std::string_view text,
                                       mode_t mode) {
    removeStaleTemporaryFiles(path);
    std::string temp;
    UniqueFd fd = createLockedTemporary(path, temp);
    if (!fd) return systemError("cannot create " + temp);
    // The lock belongs to the open file, not to one descriptor: a duplicate keeps it past the close
    // below, until the new file has its name.
    const UniqueFd lock(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    const auto fail = [&temp](const char *what) -> Result<Replaced> {
        Error error = systemError(std::string(what) + " " + temp);
        ::unlink(temp.c_str());
        return error;
    };
    if (!lock) return fail("cannot hold the lock of");
    if (::fchmod(fd.get(), mode) != 0) return fail("cannot set the mode of");
    if (!writeAll(fd.get(), text)) return fail("cannot write");
    if (::fsync(fd.get()) != 0) return fail("cannot sync");
    if (!fd.close()) return fail("cannot close");
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        Error error = systemError("cannot rename " + temp + " to " + path.string());
        ::unlink(temp.c_str());
        return error;
    }
    const auto parent = path.parent_path();
    const std::string folder = parent.empty() ? std::string(".") : parent.string();
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Replaced replaced;
    if (!dir || ::fsync(dir.get()) != 0)
        replaced.warning = systemError("cannot sync the directory " + folder).text;
    return replaced;
}

}  // namespace orvyn::sys
