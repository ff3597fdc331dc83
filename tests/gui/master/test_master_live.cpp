// Live control: opening the camera with the firmware-upload retry and its failures, frames reaching the
// display, Stop Live, teardown and Exit.
#include <QCursor>
#include <QGuiApplication>
#include <QtTest>

#include "master_test_support.h"

using support::widget;

namespace {

constexpr std::uint32_t kHandle = 17;  // what the fake's good camera hands out

const QString kOpenFailed = QStringLiteral("Failed to open camera!");
const QString kDisplayModeFailed = QStringLiteral("Failed to initializing display mode!");
const QString kAllocationFailed = QStringLiteral("Failed to allocate memory!");

// Takes whole seconds; the tests pass the duration in milliseconds divided by 1000 and rounded
// down.
QString uploadText(int seconds) {
    return QStringLiteral("This camera requires a new firmware. The upload will take about %1 seconds.")
        .arg(seconds);
}

// The override cursor's shape now, or -1 without one.
int overrideCursorShape() {
    // Qt returns a null pointer when no override cursor is set, which is why -1 can stand for
    // "none": no cursor shape has that value.
    const QCursor *cursor = QGuiApplication::overrideCursor();
    return cursor == nullptr ? -1 : int(cursor->shape());
}

// The click runs the window's slot before it returns, so callers can check the result at once. A
// disabled button would ignore the click, hence the check first. A failing QVERIFY leaves only
// this helper; the calling test goes on with the failure recorded.
void pressStartLive(QWidget &window) {
    auto *button = widget<QPushButton>(window, "Button_StartLive");
    QVERIFY(button->isEnabled());
    button->click();
}

void pressStopLive(QWidget &window) {
    auto *button = widget<QPushButton>(window, "Button_StopLive");
    QVERIFY(button->isEnabled());
    button->click();
}

// Needs both signs of live operation, the running timer and the enabled Stop Live button, so a
// window where the two disagree counts as not live. The null check comes first because the timer
// is looked up and may not be found.
bool isLive(QWidget &window) {
    QTimer *timer = support::captureTimer(window);
    return timer != nullptr && timer->isActive() &&
           widget<QPushButton>(window, "Button_StopLive")->isEnabled();
}

// A 640 x 480 frame: left half red, right half blue, in memory order R G B.
std::vector<std::uint8_t> twoColourFrame() {
    // 640 * 480 * 3 = 921600 bytes without row padding. Red and blue differ strongly in both
    // colours, so a display that swapped the two channels would fail the pixel checks.
    std::vector<std::uint8_t> frame;
    frame.reserve(640 * 480 * 3);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            if (x < 320)
                frame.insert(frame.end(), {220, 20, 30});
            else
                frame.insert(frame.end(), {10, 40, 230});
        }
    return frame;
}

}  // namespace

// Each test scripts the fake library, builds a window, presses its buttons and then compares the
// recorded calls, the message boxes and the widgets. Replies meant for the start must be queued
// before the press. Because the constructor itself reads the device, the tests clear the recorded
// calls after building the window when they count or index calls from the press onwards.
class MasterLiveTest : public QObject {
    Q_OBJECT

private slots:
    // The fake's camera, replies and recorded calls are shared by all tests, so they are put back
    // before each one.
    void init() { fake::reset(); }
    // Runs after each test, also after a failed one, so a wait cursor left behind by any path is
    // reported with the test that caused it.
    void cleanup() { QCOMPARE(overrideCursorShape(), -1); }

    void startLiveOpensAndStartsTheTimer() {
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        // Drops the constructor's device query, so that calls[0] below is the open.
        fake::clearCalls();
        pressStartLive(window);
        QVERIFY(answerer.boxes().isEmpty());
        QStringList expected =
            support::traceOf({"cameraOpen", "cameraReadSensorInfo", "cameraAllocateBuffer",
                              "cameraActivateBuffer", "cameraSetColorMode", "cameraStartLive"});
        // Ticks may already have run behind the last call; only the calls before them count here.
        QCOMPARE(support::callTrace().mid(0, expected.size()), expected);
        const std::vector<fake::Call> &calls = fake::calls();
        // The open gets the selector for device 1001 by way of the handle word, and a null
        // pointer. The library replaces the word with the real handle, 17, which the five calls
        // after it must carry.
        QCOMPARE(fake::int32Of(calls[0].in), std::int32_t(support::kSelector1001));
        QCOMPARE(calls[0].pointer, nullptr);
        for (std::size_t i = 1; i < 6; ++i) QCOMPARE(calls[i].handle, kHandle);
        // Image memory is requested as width, height and bits per pixel; 24 bits match the RGB24
        // colour mode set two calls later.
        QCOMPARE(calls[2].args, (std::vector<long long>{640, 480, 24}));
        QCOMPARE(calls[4].command, std::uint32_t{COLOR_MODE_RGB24});
        QCOMPARE(calls[5].command, 1u);
        QVERIFY(isLive(window));
        QCOMPARE(support::captureTimer(window)->interval(), 20);
        // While live: the device ID and the configuration are held; Stop Live is the way back.
        QVERIFY(!widget<QLineEdit>(window, "lineEdit_DeviceId")->isEnabled());
        QVERIFY(!widget<QGroupBox>(window, "groupBox_CameraConfiguration")->isEnabled());
        QVERIFY(!widget<QPushButton>(window, "Button_StartLive")->isEnabled());
        QVERIFY(widget<QGroupBox>(window, "groupBox_ClientUsage")->isEnabled());
        QCOMPARE(widget<QLabel>(window, "label_DeviceId")->text(), QStringLiteral("-"));
    }

    void clientUsageShowsTheDeviceIdWhileLiveWithMulticastOn() {
        // Has to be set before the window is built, since the constructor reads the multicast
        // mode.
        fake::camera().multicastEnabled = 1;
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        QCOMPARE(widget<QLabel>(window, "label_DeviceId")->text(), QStringLiteral("-"));
        pressStartLive(window);
        // The ID shows only when both conditions hold: before the start multicast is on but
        // nothing is live, and in the test above the window is live with multicast off. Both give
        // "-".
        QCOMPARE(widget<QLabel>(window, "label_DeviceId")->text(), QStringLiteral("1001"));
        pressStopLive(window);
        QCOMPARE(widget<QLabel>(window, "label_DeviceId")->text(), QStringLiteral("-"));
    }

    void firmwareUploadRetry_data() {
        QTest::addColumn<int>("duration");  // -1: the library leaves the value untouched
        QTest::addColumn<int>("seconds");
        // With the value untouched, the preset of 25000 ms gives 25 seconds. The other rows pin
        // the integer division: 999 / 1000 is 0 and 61999 / 1000 is 61, with no rounding up.
        QTest::newRow("left untouched") << -1 << 25;
        QTest::newRow("3000 ms") << 3000 << 3;
        QTest::newRow("999 ms") << 999 << 0;
        QTest::newRow("61999 ms") << 61999 << 61;
    }
    void firmwareUploadRetry() {
        QFETCH(int, duration);
        QFETCH(int, seconds);
        if (duration >= 0) fake::camera().uploadDurationMs = duration;
        // The queued failure is used up by the first open, so the retry gets the fake's normal
        // answer and succeeds.
        fake::queueReply("cameraOpen", 0, fake::Reply::fail(STATUS_FIRMWARE_UPLOAD_NEEDED));
        QList<int> cursorAtOpen;
        // The observer runs during the call, which is the only moment at which the cursor of that
        // open can be seen; afterwards it is restored.
        fake::setCallObserver([&](const fake::Call &call) {
            if (call.op == "cameraOpen") cursorAtOpen << overrideCursorShape();
        });
        // The function given to the answerer is evaluated while a box is up, and its result is
        // kept in the box's observation.
        fake::MessageBoxAnswerer answerer(&overrideCursorShape);
        OrvynMulticastMaster window;
        fake::clearCalls();
        pressStartLive(window);

        QCOMPARE(answerer.texts(), QStringList{uploadText(seconds)});
        QCOMPARE(answerer.boxes()[0].observation.toInt(), int(Qt::WaitCursor));
        // The first open runs with the normal cursor. The wait cursor is set before the upload box
        // and stays through the second open, which performs the upload.
        QCOMPARE(cursorAtOpen, (QList<int>{-1, int(Qt::WaitCursor)}));
        QCOMPARE(overrideCursorShape(), -1);

        const std::vector<fake::Call> opens = fake::callsOf("cameraOpen");
        QCOMPARE(opens.size(), std::size_t{2});
        QCOMPARE(fake::int32Of(opens[0].in), std::int32_t(support::kSelector1001));
        // The retry uses the same selector with the upload flag added. The first open must not
        // carry the flag, or an upload could begin before the user has been told.
        QCOMPARE(std::uint32_t(fake::int32Of(opens[1].in)),
                 support::kSelector1001 | OPEN_ALLOW_FIRMWARE_UPLOAD);
        const std::vector<fake::Call> queries = fake::callsOf("cameraQueryDuration");
        QCOMPARE(queries.size(), std::size_t{1});
        QCOMPARE(queries[0].handle, support::kSelector1001);  // the word as the first open left it
        QCOMPARE(queries[0].command, std::uint32_t{DURATION_FIRMWARE_UPLOAD});
        QCOMPARE(fake::int32Of(queries[0].in), 25000);  // preset before the query
        QStringList head = support::callTrace().mid(0, 3);
        QCOMPARE(head, support::traceOf({"cameraOpen", "cameraQueryDuration", "cameraOpen"}));
        QVERIFY(isLive(window));
    }

    void openFailures_data() {
        QTest::addColumn<QList<int>>("openStatuses");
        QTest::addColumn<QStringList>("messages");
        QTest::newRow("no camera") << QList<int>{STATUS_NO_CAMERA} << QStringList{kOpenFailed};
        // The status 184 leads to the upload box, as in the retry test. A second 184 must end in
        // the failure box: there is one retry, not a loop.
        QTest::newRow("second 184") << QList<int>{184, 184} << QStringList{uploadText(25), kOpenFailed};
        QTest::newRow("upload fails")
            << QList<int>{184, STATUS_FIRMWARE_UPLOAD_FAILED} << QStringList{uploadText(25), kOpenFailed};
    }
    void openFailures() {
        QFETCH(QList<int>, openStatuses);
        QFETCH(QStringList, messages);
        // One reply is queued for each expected open. The count of opens below must match the
        // list, so no reply is left over to spoil the second press.
        for (int status : openStatuses) fake::queueReply("cameraOpen", 0, fake::Reply::fail(status));
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        fake::clearCalls();
        pressStartLive(window);
        QCOMPARE(answerer.texts(), messages);
        QCOMPARE(int(fake::callsOf("cameraOpen").size()), openStatuses.size());
        QVERIFY(fake::callsOf("cameraReadSensorInfo").empty());
        QVERIFY(fake::callsOf("cameraStartLive").empty());
        QVERIFY(fake::callsOf("cameraClose").empty());  // nothing was opened
        QVERIFY(!isLive(window));
        QVERIFY(widget<QPushButton>(window, "Button_StartLive")->isEnabled());
        QVERIFY(support::showsWhiteIdlePicture(window));

        // The handle word was cleared, so Start Live tries again from the start.
        answerer.clear();
        fake::clearCalls();
        pressStartLive(window);
        QVERIFY(answerer.boxes().isEmpty());
        const std::vector<fake::Call> opens = fake::callsOf("cameraOpen");
        QCOMPARE(opens.size(), std::size_t{1});
        // The plain selector again, without the upload flag and without a leftover value from the
        // failed attempt.
        QCOMPARE(fake::int32Of(opens[0].in), std::int32_t(support::kSelector1001));
        QVERIFY(isLive(window));
    }

    // A failed allocation is reported but does not stop the start: activating the buffer is
    // skipped, while the colour mode is still set and the timer runs.
    void allocationFailureStillStartsLive() {
        fake::queueReply("cameraAllocateBuffer", 0, fake::Reply::fail(STATUS_OUT_OF_MEMORY));
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        fake::clearCalls();
        pressStartLive(window);
        QCOMPARE(answerer.texts(), QStringList{kAllocationFailed});
        QVERIFY(fake::callsOf("cameraActivateBuffer").empty());
        QCOMPARE(fake::callsOf("cameraSetColorMode").size(), std::size_t{1});
        QVERIFY(isLive(window));
        // With no image memory the ticks draw nothing: the idle picture stays.
        QTRY_VERIFY_WITH_TIMEOUT(fake::callsOf("cameraCurrentBuffer").size() >= 3, 10000);
        QVERIFY(support::showsWhiteIdlePicture(window));
    }

    void displayModeFailureClosesTheCamera_data() {
        QTest::addColumn<bool>("allocationFails");
        QTest::addColumn<QStringList>("messages");
        QTest::newRow("colour mode refused") << false << QStringList{kDisplayModeFailed};
        QTest::newRow("allocation and colour mode fail")
            << true << QStringList{kAllocationFailed, kDisplayModeFailed};
    }
    // Unlike a failed allocation, a refused colour mode ends the start. The boxes appear in the
    // order of the steps, so with both failures the allocation message comes first.
    void displayModeFailureClosesTheCamera() {
        QFETCH(bool, allocationFails);
        QFETCH(QStringList, messages);
        if (allocationFails)
            fake::queueReply("cameraAllocateBuffer", 0, fake::Reply::fail(STATUS_OUT_OF_MEMORY));
        fake::queueReply("cameraSetColorMode", 0, fake::Reply::fail(STATUS_NOT_SUPPORTED));
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        fake::clearCalls();
        pressStartLive(window);
        QCOMPARE(answerer.texts(), messages);
        QVERIFY(fake::callsOf("cameraStartLive").empty());
        QVERIFY(!isLive(window));
        // What was opened is closed again: memory released, camera closed.
        QCOMPARE(fake::callsOf("cameraClose").size(), std::size_t{1});
        QCOMPARE(fake::callsOf("cameraClose")[0].handle, kHandle);
        // Holds in both rows: the buffer was released in one and never existed in the other.
        QVERIFY(fake::liveBuffers().empty());

        answerer.clear();
        fake::clearCalls();
        // Both queued failures are used up by now, so this start succeeds if the first one left no
        // open handle behind.
        pressStartLive(window);
        QVERIFY(answerer.boxes().isEmpty());
        QCOMPARE(fake::callsOf("cameraOpen").size(), std::size_t{1});
        QVERIFY(isLive(window));
    }

    void liveFramesReachTheDisplay() {
        // Set before the start so that the first tick already finds this picture.
        fake::camera().frame = twoColourFrame();
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        window.show();
        pressStartLive(window);
        QTRY_VERIFY_WITH_TIMEOUT(fake::callsOf("cameraCurrentBuffer").size() >= 2, 10000);
        for (const fake::Call &call : fake::callsOf("cameraCurrentBuffer")) QCOMPARE(call.handle, kHandle);
        const QImage picture = support::displayedPicture(window);
        // The picture is two pixels smaller than the 640 x 480 frame in each direction. The probes
        // at x = 300 and x = 340 stay 20 pixels clear of the colour border at 320, so a shift of a
        // pixel or two does not matter.
        QCOMPARE(picture.size(), QSize(638, 478));
        QCOMPARE(picture.pixel(0, 0), qRgb(220, 20, 30));
        QCOMPARE(picture.pixel(300, 477), qRgb(220, 20, 30));
        QCOMPARE(picture.pixel(340, 0), qRgb(10, 40, 230));
        QCOMPARE(picture.pixel(637, 477), qRgb(10, 40, 230));
        QVERIFY(answerer.boxes().isEmpty());
    }

    void stopLiveStopsTheTimerThenCloses() {
        fake::camera().frame = twoColourFrame();
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        pressStartLive(window);
        // Waits until a frame has really been drawn; otherwise the check for the white idle
        // picture after the stop would pass without anything having been cleared.
        QTRY_VERIFY_WITH_TIMEOUT(!support::displayedPicture(window).isNull() &&
                                     !support::isAll(support::displayedPicture(window), qRgb(255, 255, 255)),
                                 10000);
        // Copied before the stop, because the release removes the entry from the fake's list, and
        // the pointer and ID are compared afterwards.
        const fake::Buffer memory = fake::liveBuffers().at(0);
        QTimer *timer = support::captureTimer(window);
        QList<bool> timerActiveAt;
        fake::setCallObserver([&](const fake::Call &call) {
            if (call.op == "cameraStopLive" || call.op == "cameraClose") timerActiveAt << timer->isActive();
        });
        fake::clearCalls();
        pressStopLive(window);

        QCOMPARE(support::callTrace(),
                 support::traceOf({"cameraStopLive", "cameraReleaseBuffer", "cameraClose"}));
        // The timer is already stopped at the first library call of the stop, so no tick can ask
        // for a frame while the memory is being released and the camera closed.
        QCOMPARE(timerActiveAt, (QList<bool>{false, false}));
        const std::vector<fake::Call> &calls = fake::calls();
        for (const fake::Call &call : calls) QCOMPARE(call.handle, kHandle);
        QCOMPARE(calls[0].command, 1u);
        // The release must name the very buffer that was allocated, by both its address and its
        // ID.
        QCOMPARE(calls[1].pointer, static_cast<const void *>(memory.memory));
        QCOMPARE(calls[1].args, (std::vector<long long>{memory.id}));
        QVERIFY(fake::liveBuffers().empty());
        QVERIFY(!timer->isActive());
        QVERIFY(support::showsWhiteIdlePicture(window));
        QVERIFY(widget<QPushButton>(window, "Button_StartLive")->isEnabled());
        QVERIFY(!widget<QPushButton>(window, "Button_StopLive")->isEnabled());
        QVERIFY(widget<QLineEdit>(window, "lineEdit_DeviceId")->isEnabled());
        QVERIFY(widget<QGroupBox>(window, "groupBox_CameraConfiguration")->isEnabled());

        // No tick after the stop: several intervals pass without a frame request.
        QTest::qWait(150);
        QVERIFY(fake::callsOf("cameraCurrentBuffer").empty());
        QVERIFY(support::showsWhiteIdlePicture(window));
        QVERIFY(answerer.boxes().isEmpty());
    }

    void stopThenStartOpensAgainWithNewMemory() {
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        pressStartLive(window);
        pressStopLive(window);
        // Queued after the first start, which would otherwise use it up. The upload path must work
        // the same on a second start as on a first one.
        fake::queueReply("cameraOpen", 0, fake::Reply::fail(STATUS_FIRMWARE_UPLOAD_NEEDED));
        fake::clearCalls();
        pressStartLive(window);
        QCOMPARE(answerer.texts(), QStringList{uploadText(25)});
        QCOMPARE(fake::callsOf("cameraOpen").size(), std::size_t{2});
        QCOMPARE(fake::callsOf("cameraAllocateBuffer").size(), std::size_t{1});
        // Exactly one buffer is left, the new one, which shows that the stop released the first.
        QCOMPARE(fake::liveBuffers().size(), std::size_t{1});
        QVERIFY(isLive(window));
    }

    void startLiveWhileOpenOnlyRefreshes() {
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        pressStartLive(window);
        fake::clearCalls();
        // The button is disabled while live, so a click would do nothing. Calling the slot by name
        // reaches its own check for an open camera.
        QMetaObject::invokeMethod(&window, "on_Button_StartLive_clicked");
        QVERIFY(fake::callsOf("cameraOpen").empty());
        QVERIFY(fake::callsOf("cameraStartLive").empty());
        QVERIFY(isLive(window));
    }

    // The status of the start call has no effect on the window: no box appears, and the timer and
    // buttons behave as after a successful start.
    void cameraRefusingToStartLiveStillCounts() {
        fake::queueReply("cameraStartLive", 0, fake::Reply::fail(STATUS_CAMERA_ERROR));
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        pressStartLive(window);
        QVERIFY(answerer.boxes().isEmpty());
        QVERIFY(isLive(window));
    }

    void teardownOfALiveWindowClosesTheCamera() {
        fake::MessageBoxAnswerer answerer;
        // Held by pointer so that the test chooses when the destructor runs and can look at the
        // calls afterwards.
        auto window = std::make_unique<OrvynMulticastMaster>();
        pressStartLive(*window);
        // The QPointer turns null when the timer is deleted, so it can be asked safely during and
        // after the destruction.
        QPointer<QTimer> timer = support::captureTimer(*window);
        QList<bool> timerActiveAt;
        fake::setCallObserver([&](const fake::Call &call) {
            if (call.op == "cameraStopLive") timerActiveAt << (timer && timer->isActive());
        });
        fake::clearCalls();
        window.reset();
        QCOMPARE(support::callTrace(),
                 support::traceOf({"cameraStopLive", "cameraReleaseBuffer", "cameraClose"}));
        // The timer no longer runs when the destructor makes its first library call; being deleted
        // already would count as stopped too.
        QCOMPARE(timerActiveAt, QList<bool>{false});
        QVERIFY(fake::liveBuffers().empty());
        QVERIFY(timer.isNull());
        // The camera keeps its multicast settings.
        QVERIFY(support::multicastCommands().empty());
        QTest::qWait(60);
        QVERIFY(fake::callsOf("cameraCurrentBuffer").empty());
    }

    void teardownWithoutCameraCallsNothing() {
        fake::MessageBoxAnswerer answerer;
        auto window = std::make_unique<OrvynMulticastMaster>();
        // Discards the constructor's read, so that anything left in the list comes from the
        // destructor.
        fake::clearCalls();
        window.reset();
        QVERIFY(fake::calls().empty());
    }

    void exitEndsTheEventLoopWithoutTouchingTheCamera() {
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        window.show();
        pressStartLive(window);
        fake::clearCalls();
        // The click is delayed until the event loop runs, because asking a loop to quit before it
        // has started has no effect.
        QTimer::singleShot(0, &window, [&] { widget<QPushButton>(window, "Button_Exit")->click(); });
        // Keeps a broken Exit button from hanging the test: after 20 seconds the loop ends with
        // code 1 instead of 0.
        QTimer guard;
        guard.setSingleShot(true);
        bool guardFired = false;
        QObject::connect(&guard, &QTimer::timeout, [&] {
            guardFired = true;
            QCoreApplication::exit(1);
        });
        guard.start(20000);
        QCOMPARE(QCoreApplication::exec(), 0);
        QVERIFY(!guardFired);
        // Checked while the window still exists. Its destructor closes the camera at the end of
        // this test, after these lines.
        QVERIFY(fake::callsOf("cameraClose").empty());
        QVERIFY(fake::callsOf("cameraStopLive").empty());
    }
};

QTEST_MAIN(MasterLiveTest)
#include "test_master_live.moc"
