// The state folder's checks, locks and safe reads and writes, shared by every state file of the library.
#include "lib/state_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/files.h"

namespace orvyn::camera {

namespace {

// What the system call on `path` that just failed says: "`what` `path`: " and errno's text.
std::string errnoText(const std::string &what, const std::filesystem::path &path) {
    return sys::systemError(what + " " + path.string()).text;
}

}  // namespace

std::filesystem::path defaultStateDirectory(const char *orvynStateDir, const char *xdgRuntimeDir,
                                            unsigned uid) {
    if (orvynStateDir && *orvynStateDir) return orvynStateDir;
    if (xdgRuntimeDir && *xdgRuntimeDir) return std::filesystem::path(xdgRuntimeDir) / "orvyn";
    return std::filesystem::path("/tmp") / ("orvyn-" + std::to_string(uid));
}

std::filesystem::path stateDirectoryOf(const Settings &settings) {
    return defaultStateDirectory(settings.stateDir.c_str(), settings.runtimeDir.c_str(), ::getuid());
}

StateFile::StateFile(std::filesystem::path directory, std::string stem, std::string what)
    : directory_(std::move(directory)), stem_(std::move(stem)), what_(std::move(what)) {}

void StateFile::log(LogLevel level, const std::string &message) const {
    if (level == LogLevel::Error)
        logError(LogArea::Registry, "%s: %s", what_.c_str(), message.c_str());
    else if (level == LogLevel::Warn)
        logWarn(LogArea::Registry, "%s: %s", what_.c_str(), message.c_str());
    else if (level == LogLevel::Info)
        logInfo(LogArea::Registry, "%s: %s", what_.c_str(), message.c_str());
    else
        logDebug(LogArea::Registry, "%s: %s", what_.c_str(), message.c_str());
}

StateFile::Lock::Lock(const StateFile &file, LockKind kind) {
    const auto path = file.lockPath();
    fd_ = sys::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    const bool readOnly = errno == EACCES || errno == EROFS || errno == EPERM;
    if (fd_.get() < 0 && kind == LockKind::Shared && readOnly) {
        fd_ = sys::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd_.get() < 0 && (errno == ENOENT || errno == EACCES)) {
            file.log(LogLevel::Debug, "reading without a lock (" + path.string() + " cannot be made)");
            locked_ = true;
            return;
        }
    }
    if (fd_.get() < 0) {
        file.log(LogLevel::Error, errnoText("cannot open lock", path));
        return;
    }
    int rc;
    do rc = ::flock(fd_.get(), kind == LockKind::Exclusive ? LOCK_EX : LOCK_SH);
    while (rc != 0 && errno == EINTR);
    locked_ = rc == 0;
    if (!locked_) file.log(LogLevel::Error, errnoText("cannot lock", path));
}

bool StateFile::prepareDirectory() const {
    std::error_code ec;
    std::filesystem::create_directories(directory_.parent_path().empty() ? "." : directory_.parent_path(),
                                        ec);
    if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) {
        log(LogLevel::Error, errnoText("cannot create", directory_));
        return false;
    }
    // The default lives under /tmp: refuse a directory someone else made or may write into.
    struct stat st {};
    if (::lstat(directory_.c_str(), &st) != 0) {
        log(LogLevel::Error, errnoText("cannot inspect", directory_));
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        log(LogLevel::Error, "refusing " + directory_.string() +
                                 ": not a directory of this user closed to others (expected mode 0700)");
        return false;
    }
    return true;
}

StateFile::Text StateFile::read(std::size_t maxBytes) const {
    const auto file = path();
    auto found = sys::readRegularFile(file, maxBytes, sys::Links::Refuse);
    Text t;
    if (found) {
        t.text = std::move(*found);
        return t;
    }
    t.reason = found.error().text;
    const auto cannot = [&](const char *what) {
        log(LogLevel::Error, std::string(what) + " " + file.string() + ": " + t.reason);
        t.status = Text::Status::Unreadable;
        return t;
    };
    switch (found.error().number) {
        case ENOENT:
            t.status = Text::Status::Missing;
            return t;
        case 0:  // a FIFO, a device or a socket: never read from
            t.status = Text::Status::Damaged;
            return t;
        case EFBIG:
            t.status = Text::Status::Damaged;
            t.reason = "too large";
            return t;
        case EISDIR:  // a change cannot rename a file over it
        case EIO:     // what a read of a file that opened fails with
            return cannot("cannot read");
        default:
            return cannot("cannot open");
    }
}

bool StateFile::write(const std::string &text) const {
    const auto replaced = sys::replaceFileAtomically(path(), text, 0600);
    if (!replaced) {
        log(LogLevel::Error, replaced.error().text);
        return false;
    }
    // The new state is in place; only its durability across a power cut is in doubt.
    if (!replaced->warning.empty()) log(LogLevel::Warn, replaced->warning);
    return true;
}

}  // namespace orvyn::camera
