// Owned descriptors and state files: a descriptor is closed exactly once by its one owner; a state file
// is read only when it is a regular file, without ever blocking on a FIFO or a device, and replaced
// atomically with nothing left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sys/files.h"
#include "sys/unique_fd.h"

using namespace orvyn::sys;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A fresh directory for one test, removed with all it holds when the test ends. Since it starts
// empty, the tests can compare its whole listing and so notice any file a save leaves behind.
class Folder {
public:
    Folder() {
        // mkdtemp overwrites the six X's in the string it is given, so the template has to be a
        // writable string, and the real name is taken from it afterwards.
        std::string tmpl = (fs::temp_directory_path() / "orvyn-sys-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~Folder() {
        // With an error code remove_all reports a failed removal instead of throwing, which a
        // destructor must not do. It removes symbolic links themselves, so the links to /dev/null
        // and to other files do no harm outside the folder.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

// F_GETFD fails on a number that is not open. The kernel hands out freed numbers again, so the
// answer means something only while nothing else has been opened since the close being tested.
bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// The stream is a temporary: it is flushed and closed at the end of the statement, so the text is
// in the file when the function returns.
void writeText(const fs::path &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string readText(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs `read` and fails the test when it has not returned within a few seconds. A FIFO blocks a reader
// until a writer comes: if the read hangs there, a writer is opened to let it go, so the test ends.
Result<std::string> readBounded(const fs::path &path, std::function<Result<std::string>()> read) {
    // launch::async forces a thread of its own; a deferred call would run only inside get() and
    // the wait below could never time it.
    auto result = std::async(std::launch::async, std::move(read));
    if (result.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << path << ": the read blocked";
        // O_NONBLOCK keeps this open from blocking in its turn: on a FIFO that nobody is reading
        // it fails at once with ENXIO.
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        auto text = result.get();
        if (writer >= 0) ::close(writer);
        return text;
    }
    return result.get();
}

TEST(UniqueFd, closesOnceWhenItsOwnerGoes) {
    // The number is kept outside the inner scope, because it has to be probed after both owners
    // are gone.
    int raw = -1;
    {
        UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        raw = fd.get();
        UniqueFd moved(std::move(fd));
        EXPECT_FALSE(fd) << "the moved-from owner holds nothing";
        EXPECT_EQ(moved.get(), raw);
        EXPECT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw)) << "closed when the last owner went";
}

TEST(UniqueFd, assignmentClosesWhatWasHeldAndReleaseGivesUp) {
    UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    UniqueFd b(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // Both numbers are noted before the move: afterwards a no longer knows the first one and b has
    // given up the second.
    const int first = a.get(), second = b.get();
    a = std::move(b);
    EXPECT_FALSE(isOpen(first));
    EXPECT_EQ(a.get(), second);
    const int released = a.release();
    EXPECT_FALSE(a);
    // The owner is empty by now, so this reset must not close the number it held before the
    // release.
    a.reset();
    EXPECT_TRUE(isOpen(released)) << "a released descriptor is the caller's";
    // A new owner takes the released number back, which both tests an explicit close and keeps the
    // descriptor from leaking.
    UniqueFd again(released);
    EXPECT_TRUE(again.close());
    EXPECT_FALSE(isOpen(released));
    EXPECT_TRUE(again.close()) << "closing an empty owner does nothing";
}

// Negative, so it can be confused neither with an errno value nor with the 0 that the table
// expects when a file is refused for its type.
constexpr int kRead = -1;

// One row of the table: make puts something, or nothing, at a path in an empty folder, and the
// remaining fields say how the read is done and how it must end.
struct ReadCase {
    const char *name;
    std::function<void(const fs::path &)> make;
    Links links;
    int number;          // the error's number; kRead: the file is read
    std::string reason;  // what the error's text must contain
    bool needsRoot = false;
};

// GoogleTest finds this overload through the argument's type and prints the case's name in place
// of the raw bytes of the struct.
void PrintTo(const ReadCase &c, std::ostream *os) {
    *os << c.name;
}

class ReadRegularFile : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadRegularFile, readsOnlyARegularFileAndNeverBlocks) {
    const ReadCase &c = GetParam();
    if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    Folder folder;
    const auto path = folder.path() / "state.json";
    c.make(path);
    const auto started = std::chrono::steady_clock::now();
    // The limit of 16 bytes is what the table's sizes are built around: 16 characters must be
    // read, 17 must fail with EFBIG.
    const auto file = readBounded(path, [&] { return readRegularFile(path, 16, c.links); });
    // Stricter than the five seconds of readBounded, so a read that is merely held up for a while
    // fails too.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    if (c.number == kRead) {
        ASSERT_TRUE(file) << file.error().text;
        EXPECT_EQ(*file, readText(path));
    } else {
        ASSERT_FALSE(file) << "nothing is handed out but a whole regular file";
        EXPECT_EQ(file.error().number, c.number);
        EXPECT_NE(file.error().text.find(c.reason), std::string::npos) << file.error().text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadRegularFile,
    ::testing::Values(
        ReadCase{"regular", [](const fs::path &p) { writeText(p, "{\"a\": 1}"); }, Links::Refuse, kRead, ""},
        ReadCase{"empty", [](const fs::path &p) { writeText(p, ""); }, Links::Refuse, kRead, ""},
        ReadCase{"atTheLimit", [](const fs::path &p) { writeText(p, std::string(16, 'x')); }, Links::Refuse,
                 kRead, ""},
        ReadCase{"overTheLimit", [](const fs::path &p) { writeText(p, std::string(17, 'x')); }, Links::Refuse,
                 EFBIG, "larger than 16 bytes"},
        ReadCase{"missing", [](const fs::path &) {}, Links::Refuse, ENOENT, "No such file or directory"},
        ReadCase{"directory", [](const fs::path &p) { fs::create_directory(p); }, Links::Refuse, EISDIR,
                 "Is a directory"},
        ReadCase{"fifoWithoutWriter", [](const fs::path &p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                 Links::Refuse, 0, "a FIFO, not a regular file"},
        ReadCase{"linkToTheNullDevice", [](const fs::path &p) { fs::create_symlink("/dev/null", p); },
                 Links::Follow, 0, "a character device, not a regular file"},
        ReadCase{"linkToAFifo",
                 [](const fs::path &p) {
                     // The FIFO gets a name beside the path, because the path itself must be the
                     // link.
                     ASSERT_EQ(::mkfifo((p.string() + ".fifo").c_str(), 0600), 0);
                     fs::create_symlink(p.string() + ".fifo", p);
                 },
                 Links::Follow, 0, "a FIFO"},
        ReadCase{"refusedLink", [](const fs::path &p) { fs::create_symlink("/dev/null", p); }, Links::Refuse,
                 ELOOP, ""},
        ReadCase{"characterDevice",
                 [](const fs::path &p) { ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); },
                 Links::Refuse, 0, "a character device", true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ReplaceFileAtomically, writesTheTextWithTheModeAndLeavesNothingElse) {
    Folder folder;
    const auto path = folder.path() / "state.json";
    writeText(path, "old");
    // 0640 differs from the 0600 used by the other saves, so a save that ignored its mode argument
    // would show in the check below.
    const auto replaced = replaceFileAtomically(path, "new text\n", 0640);
    ASSERT_TRUE(replaced) << replaced.error().text;
    EXPECT_EQ(replaced->warning, "") << "the folder was synced";
    EXPECT_EQ(readText(path), "new text\n");
    struct stat st {};
    // lstat does not follow links, so the type and mode are those of the entry itself.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    int entries = 0;
    for (const auto &e : fs::directory_iterator(folder.path())) {
        ++entries;
        EXPECT_EQ(e.path(), path) << "no temporary file is left";
    }
    EXPECT_EQ(entries, 1);
}

TEST(ReplaceFileAtomically, takesThePlaceOfAFifoOrALinkWithoutTouchingWhatTheyLeadTo) {
    Folder folder;
    const auto fifo = folder.path() / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto target = folder.path() / "target";
    writeText(target, "kept");
    const auto link = folder.path() / "link.json";
    fs::create_symlink(target, link);
    // Opening a FIFO for writing normally waits for a reader, and there is none here, so a save
    // that opened the old entry to write into it would not get through.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(replaceFileAtomically(fifo, "a", 0600));
    EXPECT_TRUE(replaceFileAtomically(link, "b", 0600));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // symlink_status looks at the entry itself. A plain status would follow a link still in place
    // to its regular target and pass wrongly.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fifo)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
    EXPECT_EQ(readText(fifo), "a");
    EXPECT_EQ(readText(link), "b");
    EXPECT_EQ(readText(target), "kept");
}

TEST(ReplaceFileAtomically, failsOnADirectoryInThePlaceAndRemovesItsTemporaryFile) {
    Folder folder;
    const auto path = folder.path() / "state.json";
    // A file cannot be renamed over a directory, so the save fails only at its last step, when the
    // temporary file already exists and has to be cleaned up.
    fs::create_directory(path);
    const auto replaced = replaceFileAtomically(path, "text", 0600);
    ASSERT_FALSE(replaced);
    const std::string &error = replaced.error().text;
    EXPECT_NE(replaced.error().number, 0);
    EXPECT_NE(error.find("cannot rename"), std::string::npos) << error;
    EXPECT_NE(error.find(path.string()), std::string::npos) << error;
    EXPECT_TRUE(fs::is_directory(path));
    int entries = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(folder.path())) ++entries;
    EXPECT_EQ(entries, 1) << "only the directory: the temporary file is gone";
}

// A writer of `path` that is killed mid-save: a child makes the temporary file, locks it as a writer
// does, and is killed with SIGKILL while it holds it.
void leaveFileOfKilledWriter(const fs::path &path) {
    // The pipe orders the two processes: the child sends one byte once its file is made, locked
    // and half written, and the parent kills it only after that.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // _exit leaves the child without running the test program's exit handlers a second time.
        // No byte is sent then, so the parent's read returns 0 and its check fails.
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(fd, "half", 4) != 4) ::_exit(1);
        (void)!::write(ready[1], "r", 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    // The parent has closed its own write end by now; otherwise a child that died early would
    // leave the read waiting for ever instead of meeting the end of the pipe.
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the writer made its file";
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    // Waiting matters beyond reaping the child: once it has ended its descriptors are closed and
    // the lock is gone, so the caller finds an unlocked file.
    int status = 0;
    ::waitpid(child, &status, 0);
}

std::set<std::string> namesIn(const fs::path &folder) {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

TEST(ReplaceFileAtomically, removesTemporaryFilesOfDeadWritersAndNothingElse) {
    Folder folder;
    const fs::path dir = folder.path();
    const auto path = dir / "state.json";
    writeText(path, "old");
    writeText(dir / "state.json.Ab3xYz", "left by an older save");
    leaveFileOfKilledWriter(dir / "state.json.K1lled");
    // A writer at work holds its file's lock: its file stays.
    writeText(dir / "state.json.L1veWr", "being written");
    // An flock lock belongs to the open file, not to the process, so this descriptor stands in for
    // another writer even though the save runs in the same process. It stays open, and the lock
    // held, until the test ends.
    const UniqueFd live(::open((dir / "state.json.L1veWr").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(live);
    ASSERT_EQ(::flock(live.get(), LOCK_EX | LOCK_NB), 0);
    // Not of the pattern, or not a regular file: never touched.
    const std::set<std::string> others{"state.json.tmp",    "state.json.ABCDEFG", "state.json.Ab-xYz",
                                       "other.json.Ab3xYz", "state.jsonXAb3xYz",  "target"};
    // Each near miss differs from the pattern in one way: "tmp" has three characters and "ABCDEFG"
    // seven instead of six, "Ab-xYz" has a hyphen, one name starts with another file's name, and
    // one has an X where the dot belongs.
    for (const auto &name : others) writeText(dir / name, "kept");
    // The names of this link and the directory below do fit the pattern, six letters and digits
    // after the dot, so only their type can spare them.
    fs::create_symlink(dir / "target", dir / "state.json.Link12");
    fs::create_directory(dir / "state.json.Dir123");

    ASSERT_TRUE(replaceFileAtomically(path, "new", 0600));
    EXPECT_EQ(readText(path), "new");
    std::set<std::string> expected = others;
    // Missing from this set are the two names that must go: the unlocked Ab3xYz and the killed
    // writer's K1lled.
    expected.insert({"state.json", "state.json.L1veWr", "state.json.Link12", "state.json.Dir123"});
    EXPECT_EQ(namesIn(dir), expected);
    EXPECT_EQ(readText(dir / "target"), "kept");
    EXPECT_EQ(readText(dir / "state.json.L1veWr"), "being written");
}

TEST(ReplaceFileAtomically, manyWritersAtOnceLoseNoSaveAndLeaveNoTemporaryFile) {
    // Cleaning is part of every save: concurrent savers must never take each other's files away.
    Folder folder;
    const auto path = folder.path() / "state.json";
    std::vector<std::future<int>> writers;
    // Six threads save 100 times each, so 600 saves run their cleaning while other savers'
    // temporary files may be present.
    for (int w = 0; w < 6; ++w)
        writers.push_back(std::async(std::launch::async, [&path, w] {
            int failures = 0;
            for (int i = 0; i < 100; ++i)
                failures += replaceFileAtomically(path, "writer " + std::to_string(w), 0600) ? 0 : 1;
            return failures;
        }));
    // get() waits for its thread, so the folder is listed only after the last save has ended.
    // Which writer's text remains is left open, since the order is not fixed.
    for (auto &w : writers) EXPECT_EQ(w.get(), 0);
    EXPECT_EQ(namesIn(folder.path()), std::set<std::string>{"state.json"});
}

TEST(ReplaceFileAtomically, failsInAMissingFolder) {
    Folder folder;
    const auto path = folder.path() / "no-such-folder" / "state.json";
    const auto replaced = replaceFileAtomically(path, "text", 0600);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().number, ENOENT);
    const std::string &error = replaced.error().text;
    // The wording tells the failing step: here the temporary file cannot even be made, while a
    // directory in the place fails at the rename.
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(path.parent_path()));
}

}  // namespace
