// The library's state folder and the small JSON files in it that several processes change: the folder
// checked, an flock on a lock file beside each state file, the text read safely and replaced atomically.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/log.h"
#include "lib/outcome.h"
#include "lib/settings.h"
#include "sys/unique_fd.h"

namespace orvyn::camera {

// Where the state lives when the library is not told: $ORVYN_STATE_DIR, else $XDG_RUNTIME_DIR/orvyn,
// else /tmp/orvyn-<uid>. Null or empty strings count as unset.
std::filesystem::path defaultStateDirectory(const char *orvynStateDir, const char *xdgRuntimeDir,
                                            unsigned uid);
// The state folder `settings` name, for this process's user.
std::filesystem::path stateDirectoryOf(const Settings &settings);

// One state file of the folder, named `<stem>.json` with its lock `<stem>.lock`; `what` starts each log
// line of the Registry area about it ("passive multicast state").
class StateFile {
public:
    StateFile(std::filesystem::path directory, std::string stem, std::string what);

    enum class LockKind { Shared, Exclusive };
    // An flock on the lock file, held for the object's life. A reader in a folder it may not write
    // takes a shared lock on the lock file as it is, or reads without one when there is none: writers
    // replace the state file atomically, so a read sees the old state or the new either way.
    class Lock {
    public:
        Lock(const StateFile &file, LockKind kind);
        bool locked() const { return locked_; }

    private:
        sys::UniqueFd fd_;
        bool locked_ = false;
    };

    // The text of the file as a load finds it.
    struct Text {
        enum class Status {
            Ok,
            Missing,     // no file: the empty state
            Damaged,     // something else than a state file in its place (a FIFO, a device, too large)
            Unreadable,  // a directory in its place, or the file cannot be opened or read
        };
        Status status = Status::Ok;
        std::string text;
        std::string reason;

        // What a load answers before it parses anything: nullopt when there is text to parse, Ok for no
        // file (the empty state), StateFileError for one that cannot be read, and what `damaged(reason)`
        // answers for something else than a state file in its place.
        template <typename Damaged>
        std::optional<Outcome> outcomeBeforeParsing(Damaged &&damaged) const {
            switch (status) {
                case Status::Ok:
                    return std::nullopt;
                case Status::Missing:
                    return Outcome::Ok;
                case Status::Unreadable:
                    return Outcome::StateFileError;
                case Status::Damaged:
                    return damaged(reason);
            }
            return Outcome::StateFileError;
        }
    };

    // Creates the folder with mode 0700 when missing; it must be a directory owned by this user that
    // nobody else may write (the default lies under /tmp). False, with the reason logged, otherwise.
    bool prepareDirectory() const;
    // Reads the file (at most `maxBytes`, regular files only, never blocking); an unreadable one is
    // logged here.
    Text read(std::size_t maxBytes) const;
    // Replaces the file with `text` (mode 0600): written beside it, fsynced and renamed over it. False,
    // with the reason logged, when it could not be replaced.
    bool write(const std::string &text) const;
    // A line of the Registry area: "<what>: <message>".
    void log(LogLevel level, const std::string &message) const;

    const std::filesystem::path &directory() const { return directory_; }
    std::filesystem::path path() const { return directory_ / (stem_ + ".json"); }
    std::filesystem::path lockPath() const { return directory_ / (stem_ + ".lock"); }

private:
    std::filesystem::path directory_;
    std::string stem_;
    std::string what_;
};

}  // namespace orvyn::camera
