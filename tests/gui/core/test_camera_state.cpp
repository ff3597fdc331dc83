// The camera state's display-mode set-up and closing sequence, call by call.
#include <cstring>

#include <QtTest>

#include "camera_state.h"
#include "fake_camera.h"

namespace {

// Any nonzero value serves, because a state with handle 0 counts as closed and makes no library
// calls.
constexpr std::uint32_t kHandle = 17;

// An open camera of 640 x 480, as openCamera leaves it.
orvyn::CameraState openState() {
    orvyn::CameraState state;
    // Image memory stays null with ID 0, so the first initDisplayMode in a test has nothing to
    // release.
    state.cameraHandle = kHandle;
    state.sensorInfo.maxWidth = 640;
    state.sensorInfo.maxHeight = 480;
    return state;
}

}  // namespace

// Checks CameraState against the fake camera, which records the name, handle, pointer and
// arguments of library calls. Tests build a state directly, run initDisplayMode or closeCamera,
// then compare the recorded calls and what is left in the state. Where a test needs memory first,
// it runs initDisplayMode and clears the record, so that index 0 is the first call of the step
// under test.
class CameraStateTest : public QObject {
    Q_OBJECT

private slots:
    // QtTest runs this before each test function and each data row. Tests that index fake::calls()
    // from 0 or expect it to be empty depend on this fresh start.
    void init() { fake::reset(); }

    void startsClosedWithRgb24() {
        const orvyn::CameraState state;
        QCOMPARE(state.cameraHandle, 0u);
        QCOMPARE(state.imageBuffer, nullptr);
        QCOMPARE(state.imageBufferId, 0);
        QCOMPARE(state.colorMode, 129);
        QCOMPARE(state.bitsPerPixel, 24);
        const SensorInfo zero{};
        // The byte comparison covers the whole structure, including any padding, so a field added
        // later is checked too.
        QVERIFY(std::memcmp(&state.sensorInfo, &zero, sizeof zero) == 0);
    }

    void initDisplayModeWithoutCameraCallsNothing() {
        orvyn::CameraState state;
        int warnings = 0;
        // The result -1 is the only sign that there was no camera; the warning callback stays
        // silent.
        QCOMPARE(state.initDisplayMode([&](const QString &) { ++warnings; }), -1);
        QVERIFY(fake::calls().empty());
        QCOMPARE(warnings, 0);
    }

    void initDisplayModeAllocatesActivatesAndSetsColourMode() {
        orvyn::CameraState state = openState();
        QStringList warnings;
        QCOMPARE(state.initDisplayMode([&](const QString &m) { warnings << m; }), 0);
        QVERIFY(warnings.isEmpty());
        // The full list is compared, so an extra call fails as well. No release appears, because
        // the state had no earlier memory.
        const std::vector<std::string> expected = {"cameraAllocateBuffer", "cameraActivateBuffer",
                                                   "cameraSetColorMode"};
        QCOMPARE(fake::opNames(), expected);
        const fake::Call &allocate = fake::calls()[0];
        QCOMPARE(allocate.handle, kHandle);
        // The size comes from sensorInfo and the 24 from the state's initial bitsPerPixel.
        QCOMPARE(allocate.args, (std::vector<long long>{640, 480, 24}));
        QVERIFY(state.imageBuffer != nullptr);
        QCOMPARE(fake::liveBuffers().size(), std::size_t{1});
        // Pointer and ID must belong to the same buffer, because activating and releasing it both
        // pass the pair.
        QCOMPARE(state.imageBuffer, fake::liveBuffers()[0].memory);
        QCOMPARE(state.imageBufferId, fake::liveBuffers()[0].id);
        const fake::Call &activate = fake::calls()[1];
        QCOMPARE(activate.pointer, static_cast<const void *>(state.imageBuffer));
        QCOMPARE(activate.args, (std::vector<long long>{state.imageBufferId}));
        // The fake records the colour mode in command, not in args.
        QCOMPARE(fake::calls()[2].command, std::uint32_t{COLOR_MODE_RGB24});
    }

    void initDisplayModeReleasesEarlierMemoryFirst() {
        orvyn::CameraState state = openState();
        // An empty callback is enough here: the allocation succeeds, so there is nothing to warn
        // about.
        state.initDisplayMode({});
        char *first = state.imageBuffer;
        const int firstId = state.imageBufferId;
        fake::clearCalls();
        QCOMPARE(state.initDisplayMode({}), 0);
        QCOMPARE(fake::opNames().front(), std::string("cameraReleaseBuffer"));
        QCOMPARE(fake::calls()[0].pointer, static_cast<const void *>(first));
        QCOMPARE(fake::calls()[0].args, (std::vector<long long>{firstId}));
        QCOMPARE(fake::liveBuffers().size(), std::size_t{1});
        // The ID is compared rather than the pointer, since new memory could land at the address
        // just freed.
        QVERIFY(state.imageBufferId != firstId);
    }

    void initDisplayModeResult_data() {
        QTest::addColumn<int>("allocateStatus");
        QTest::addColumn<int>("colourStatus");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QStringList>("warnings");
        QTest::addColumn<bool>("activated");
        const QStringList none;
        const QStringList allocation{"Failed to allocate memory!"};
        QTest::newRow("both succeed") << 0 << 0 << 0 << none << true;
        // A failed allocation only shows as a warning: status 6 with a working colour mode still
        // gives 0. A colour mode failure is the reverse, returned as the result without a warning.
        // The statuses 6 and 7 differ so that the last row proves which one is returned.
        QTest::newRow("allocation fails, colour mode set") << 6 << 0 << 0 << allocation << false;
        QTest::newRow("colour mode fails") << 0 << 7 << 7 << none << true;
        QTest::newRow("both fail") << 6 << 7 << 7 << allocation << false;
    }
    void initDisplayModeResult() {
        QFETCH(int, allocateStatus);
        QFETCH(int, colourStatus);
        QFETCH(int, expected);
        QFETCH(QStringList, warnings);
        QFETCH(bool, activated);
        // Status 0 stands for success and leaves the fake's normal reply in place.
        if (allocateStatus != 0) fake::setReply("cameraAllocateBuffer", 0, fake::Reply::fail(allocateStatus));
        if (colourStatus != 0) fake::setReply("cameraSetColorMode", 0, fake::Reply::fail(colourStatus));
        orvyn::CameraState state = openState();
        QStringList seen;
        QCOMPARE(state.initDisplayMode([&](const QString &m) { seen << m; }), expected);
        QCOMPARE(seen, warnings);
        // Without memory there is nothing to activate, yet the colour mode is still set, and set
        // last.
        QCOMPARE(!fake::callsOf("cameraActivateBuffer").empty(), activated);
        QCOMPARE(fake::callsOf("cameraSetColorMode").size(), std::size_t{1});
        QCOMPARE(fake::opNames().back(), std::string("cameraSetColorMode"));
    }

    void closeCameraWithoutCameraCallsNothing() {
        orvyn::CameraState state;
        state.closeCamera();
        QVERIFY(fake::calls().empty());
    }

    void closeCameraStopsReleasesAndCloses() {
        orvyn::CameraState state = openState();
        state.initDisplayMode({});
        char *memory = state.imageBuffer;
        const int id = state.imageBufferId;
        fake::clearCalls();
        state.closeCamera();
        // Live capture stops first so that nothing still writes into the memory being released,
        // and the handle is closed last because the release needs it.
        const std::vector<std::string> expected = {"cameraStopLive", "cameraReleaseBuffer", "cameraClose"};
        QCOMPARE(fake::opNames(), expected);
        for (const fake::Call &call : fake::calls()) QCOMPARE(call.handle, kHandle);
        QCOMPARE(fake::calls()[0].command, 1u);
        QCOMPARE(fake::calls()[1].pointer, static_cast<const void *>(memory));
        QCOMPARE(fake::calls()[1].args, (std::vector<long long>{id}));
        // A zero handle turns a second closeCamera into a no-op, and the null pointer keeps
        // released memory from being used again.
        QCOMPARE(state.cameraHandle, 0u);
        QCOMPARE(state.imageBuffer, nullptr);
        QVERIFY(fake::liveBuffers().empty());
    }

    void closeCameraWithoutMemoryReleasesNothing() {
        orvyn::CameraState state = openState();
        state.closeCamera();
        // Stopping live capture does not depend on image memory, so only the release is skipped.
        const std::vector<std::string> expected = {"cameraStopLive", "cameraClose"};
        QCOMPARE(fake::opNames(), expected);
        QCOMPARE(state.cameraHandle, 0u);
    }

    void closeCameraIgnoresFailures() {
        // The failing release cannot disturb initDisplayMode below, which has no earlier memory to
        // release.
        fake::setReply("cameraStopLive", 0, fake::Reply::fail(3));
        fake::setReply("cameraReleaseBuffer", 0, fake::Reply::fail(3));
        fake::setReply("cameraClose", 0, fake::Reply::fail(3));
        orvyn::CameraState state = openState();
        state.initDisplayMode({});
        state.closeCamera();
        // The state is cleared although all three calls fail, and the close is not retried.
        // Whether the fake still holds the buffer is not checked here.
        QCOMPARE(state.cameraHandle, 0u);
        QCOMPARE(state.imageBuffer, nullptr);
        QCOMPARE(fake::callsOf("cameraClose").size(), std::size_t{1});
    }
};

QTEST_MAIN(CameraStateTest)
#include "test_camera_state.moc"
