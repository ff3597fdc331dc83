// Live capture of the virtual camera: the open sequence and its three failures (each retried once the
// camera is fine), frames stretched to 692 x 518, Stop Live, and a window destroyed while live.
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QGroupBox>
#include <QTimer>
#include <QtTest>

#include "client_test_support.h"

using namespace clienttest;

namespace {

// Differs from the camera ID 100 that the window opens, so comparing a call's handle shows which
// of the two numbers it was given.
constexpr std::uint32_t kHandle = 17;  // what the fake's cameraOpen writes
const QString kOpenFailed = QStringLiteral(
    "Failed to open camera! Please check if 'Orvyn Multicast Master Demo' is running and capturing frames.");

QGraphicsScene *sceneOf(OrvynMulticastClient &window) {
    return widget<QGraphicsView>(window, "CameraDisplay")->scene();
}

// The one picture in the display, or a null image when the scene holds anything else.
QImage shownPicture(OrvynMulticastClient &window) {
    // Counting every item means that a second picture left in the scene, or an empty scene, gives
    // a null image, which fails the size and the all-white checks alike.
    const QList<QGraphicsItem *> items = sceneOf(window)->items();
    if (items.size() != 1) return QImage();
    auto *item = qgraphicsitem_cast<QGraphicsPixmapItem *>(items.front());
    return item == nullptr ? QImage() : item->pixmap().toImage();
}

// The mask drops alpha, so only red, green and blue count. A null image skips both loops and is
// turned into false by the last return, so "not all white" is also true when there is no picture.
bool isAllWhite(const QImage &image) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if ((image.pixel(x, y) & 0xffffff) != 0xffffff) return false;
    return !image.isNull();
}

// The search goes by type alone, with no object name, so it relies on the window having a single
// QTimer among its children.
QTimer *captureTimer(OrvynMulticastClient &window) {
    return window.findChild<QTimer *>();
}

QStringList opNames() {
    QStringList names;
    for (const std::string &op : fake::opNames()) names << QString::fromStdString(op);
    return names;
}

// Used while the timer runs: ticks may add any number of reads between the other calls, and
// dropping every occurrence leaves the rest in order for an exact comparison.
QStringList opNamesExcept(const QString &skipped) {
    QStringList names = opNames();
    names.removeAll(skipped);
    return names;
}

// Pixel (x, y) of the test frame: red grows to the right, green downwards.
QRgb framePixel(int x, int y, int width, int height) {
    // Dividing by size minus one makes the last column and row reach exactly 255: at width 640, x
    // = 639 gives 255 and x = 320 gives 127. Both sizes must therefore be at least 2. The constant
    // blue of 77 keeps every pixel from being white, which is how a drawn frame is told from the
    // idle picture.
    return qRgb(x * 255 / (width - 1), y * 255 / (height - 1), 77);
}

std::vector<std::uint8_t> testFrame(int width, int height) {
    std::vector<std::uint8_t> frame(std::size_t(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const QRgb c = framePixel(x, y, width, height);
            // Rows follow each other without padding, three bytes a pixel: in a frame 640 wide,
            // pixel (1, 1) starts at byte (640 + 1) * 3 = 1923.
            std::uint8_t *p = &frame[(std::size_t(y) * width + x) * 3];
            p[0] = std::uint8_t(qRed(c));
            p[1] = std::uint8_t(qGreen(c));
            p[2] = std::uint8_t(qBlue(c));
        }
    return frame;
}

// Checks that the timer and the three buttons agree on one state. By default a failed comparison
// marks the test as failed but returns only from this helper, so the calling test runs on.
void verifyLive(OrvynMulticastClient &window, bool live) {
    auto *control = widget<QGroupBox>(window, "groupBox_CameraControl");
    QCOMPARE(captureTimer(window)->isActive(), live);
    // isEnabledTo looks at the button's own state below the group box, so the result does not
    // depend on whether the group itself is enabled.
    QCOMPARE(widget<QPushButton>(window, "Button_StartLive")->isEnabledTo(control), !live);
    QCOMPARE(widget<QPushButton>(window, "Button_StopLive")->isEnabledTo(control), live);
    QCOMPARE(widget<QPushButton>(window, "Button_RemoveVirtualDevice")->isEnabled(), !live);
}

}  // namespace

class ClientLiveTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and before each data row, so what one row
    // changes in the fake camera is set up again for the next.
    void init() { useGoodCamera(); }

    void idlePictureFillsTheDisplay();
    void startLiveOpensThePassiveCamera();
    // Qt Test finds the rows by name: the function with the _data suffix feeds the one without it.
    void failedOpenReleasesTheCameraAndCanBeRetried_data();
    void failedOpenReleasesTheCameraAndCanBeRetried();
    void failedAllocationStillGoesLive();
    void framesAreStretchedTo692x518();
    void stopLiveClosesAndShowsIdlePicture();
    void startLiveWhileLiveDoesNothing();
    void destroyingALiveWindowClosesTheCamera();
};

void ClientLiveTest::idlePictureFillsTheDisplay() {
    // Declared before the window, so it is there for boxes raised by the constructor and, being
    // destroyed later, for those raised by the destructor.
    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    const QImage picture = shownPicture(window);
    QCOMPARE(picture.size(), QSize(692, 518));
    QVERIFY(isAllWhite(picture));
}

void ClientLiveTest::startLiveOpensThePassiveCamera() {
    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    click(window, "Button_AddVirtualDevice");
    // Drops the calls made by the constructor and by adding the device, leaving only those of
    // Start Live to compare.
    fake::clearCalls();

    click(window, "Button_StartLive");

    QVERIFY(boxes.boxes().isEmpty());
    // This comparison comes first because a mismatch ends the test here; the front() calls below
    // then have an element to read.
    QCOMPARE(opNamesExcept("cameraCurrentBuffer"),
             (QStringList{"cameraOpen", "cameraReadSensorInfo", "cameraAllocateBuffer",
                          "cameraActivateBuffer", "cameraSetColorMode", "cameraStartLive"}));
    QCOMPARE(fake::callsOf("cameraOpen").front().handle, 100u);  // the camera ID, no device-ID flag
    QCOMPARE(fake::callsOf("cameraReadSensorInfo").front().handle, kHandle);
    QCOMPARE(fake::callsOf("cameraAllocateBuffer").front().args, (std::vector<long long>{640, 480, 24}));
    QCOMPARE(fake::callsOf("cameraSetColorMode").front().command, std::uint32_t(COLOR_MODE_RGB24));
    QCOMPARE(fake::callsOf("cameraStartLive").front().handle, kHandle);
    QCOMPARE(fake::callsOf("cameraStartLive").front().command, 1u);
    verifyLive(window, true);
}

void ClientLiveTest::failedOpenReleasesTheCameraAndCanBeRetried_data() {
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("calls");
    // The switch in the test function uses these values as plain numbers 0 to 3, so the order here
    // must match its cases.
    enum { NoStream, OtherSensor, NoSensorId, DisplayMode };
    QTest::newRow("no stream") << int(NoStream) << kOpenFailed << QStringList{"cameraOpen"};
    // The sensor check comes before any allocation, so the expected clean-up stops and closes
    // without releasing a buffer.
    QTest::newRow("sensor of another camera")
        << int(OtherSensor) << QStringLiteral("The camera is not a passive multicast device.")
        << QStringList{"cameraOpen", "cameraReadSensorInfo", "cameraStopLive", "cameraClose"};
    QTest::newRow("sensor id 0") << int(NoSensorId)
                                 << QStringLiteral("The camera is not a passive multicast device.")
                                 << QStringList{"cameraOpen", "cameraReadSensorInfo", "cameraStopLive",
                                                "cameraClose"};
    // Here image memory already exists, so its release is expected between the stop and the close.
    QTest::newRow("display mode fails")
        << int(DisplayMode) << QStringLiteral("Failed to initializing display mode!")
        << QStringList{"cameraOpen",           "cameraReadSensorInfo", "cameraAllocateBuffer",
                       "cameraActivateBuffer", "cameraSetColorMode",   "cameraStopLive",
                       "cameraReleaseBuffer",  "cameraClose"};
}

// A failed attempt closes what it opened and leaves no handle, so the next Start Live opens camera 100
// afresh.
void ClientLiveTest::failedOpenReleasesTheCameraAndCanBeRetried() {
    QFETCH(int, failure);
    QFETCH(QString, message);
    QFETCH(QStringList, calls);

    // The message comes first; the camera is released once the user has closed it.
    fake::MessageBoxAnswerer boxes([] { return QVariant(int(fake::callsOf("cameraClose").size())); });
    OrvynMulticastClient window;
    click(window, "Button_AddVirtualDevice");
    fake::clearCalls();

    switch (failure) {
        case 0:  // the library leaves a word behind that names no open camera
            fake::queueReply("cameraOpen", 0, fake::Reply::word(STATUS_NO_STREAM, 0xdead));
            break;
        case 1:
            fake::camera().sensorInfo.sensorId = 0x0100;
            break;
        case 2:
            fake::camera().sensorInfo.sensorId = 0;
            break;
        default:
            fake::queueReply("cameraSetColorMode", 0, fake::Reply::fail(STATUS_NOT_SUPPORTED));
            break;
    }
    click(window, "Button_StartLive");

    QCOMPARE(boxes.texts(), QStringList{message});
    QCOMPARE(boxes.boxes()[0].title, kBoxTitle);
    QCOMPARE(boxes.boxes()[0].observation.toInt(), 0);
    // The list is compared unfiltered: a timer started by the failed attempt could add
    // cameraCurrentBuffer and break the match.
    QCOMPARE(opNames(), calls);
    // In the "no stream" row nothing was closed and the loop runs zero times; the list above
    // already covers that case.
    for (const fake::Call &close : fake::callsOf("cameraClose")) QCOMPARE(close.handle, kHandle);
    QVERIFY(fake::liveBuffers().empty());
    verifyLive(window, false);

    // Undoes the two sensor rows. The other two rows queued a reply for one call, which the first
    // attempt has used up.
    fake::camera().sensorInfo.sensorId = SENSOR_ID_PASSIVE_MULTICAST;
    fake::clearCalls();
    boxes.clear();
    click(window, "Button_StartLive");
    QVERIFY(boxes.boxes().isEmpty());
    QCOMPARE(fake::callsOf("cameraOpen").size(), std::size_t(1));
    QCOMPARE(fake::callsOf("cameraOpen").front().handle, 100u);
    verifyLive(window, true);
}

// Image memory that cannot be had is reported, yet the colour mode decides: live starts and draws nothing.
void ClientLiveTest::failedAllocationStillGoesLive() {
    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    click(window, "Button_AddVirtualDevice");
    fake::queueReply("cameraAllocateBuffer", 0, fake::Reply::fail(STATUS_OUT_OF_MEMORY));

    click(window, "Button_StartLive");
    QCOMPARE(boxes.texts(), QStringList{"Failed to allocate memory!"});
    verifyLive(window, true);
    // Two reads prove that the timer really ticks; without the wait, the white picture below could
    // simply mean that no tick had run yet.
    QTRY_VERIFY_WITH_TIMEOUT(fake::callsOf("cameraCurrentBuffer").size() >= 2, 10000);
    QVERIFY(isAllWhite(shownPicture(window)));
}

void ClientLiveTest::framesAreStretchedTo692x518() {
    constexpr int width = 640, height = 480;
    fake::camera().frame = testFrame(width, height);
    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    window.show();
    click(window, "Button_AddVirtualDevice");
    click(window, "Button_StartLive");

    QTRY_VERIFY_WITH_TIMEOUT(!isAllWhite(shownPicture(window)), 10000);
    QVERIFY(boxes.boxes().isEmpty());
    // One copy serves all the checks below, so a later tick cannot change the picture between
    // them.
    const QImage picture = shownPicture(window);
    QCOMPARE(picture.size(), QSize(692, 518));
    // Corners map to corners whatever the scaling does in between. The lower right one should be
    // red 255, green 255, blue 77, and the upper right one 255, 0, 77, so swapped axes or a
    // flipped picture would show. Keeping the aspect ratio would give a width of about 691 at
    // height 518, hence the exact size check.
    QCOMPARE(picture.pixel(0, 0) & 0xffffff, framePixel(0, 0, width, height) & 0xffffff);
    QCOMPARE(picture.pixel(691, 517) & 0xffffff, framePixel(width - 1, height - 1, width, height) & 0xffffff);
    QCOMPARE(picture.pixel(691, 0) & 0xffffff, framePixel(width - 1, 0, width, height) & 0xffffff);
    QCOMPARE(picture.pixel(0, 517) & 0xffffff, framePixel(0, height - 1, width, height) & 0xffffff);
    // Every tick reads the current memory of the open camera.
    for (const fake::Call &call : fake::callsOf("cameraCurrentBuffer")) QCOMPARE(call.handle, kHandle);
}

void ClientLiveTest::stopLiveClosesAndShowsIdlePicture() {
    fake::camera().frame = testFrame(640, 480);
    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    click(window, "Button_AddVirtualDevice");
    click(window, "Button_StartLive");
    // A frame must be on display first, otherwise the white picture after Stop Live would prove
    // nothing.
    QTRY_VERIFY_WITH_TIMEOUT(!isAllWhite(shownPicture(window)), 10000);
    fake::clearCalls();

    click(window, "Button_StopLive");

    QCOMPARE(opNames(), (QStringList{"cameraStopLive", "cameraReleaseBuffer", "cameraClose"}));
    for (const fake::Call &call : fake::calls()) QCOMPARE(call.handle, kHandle);
    QVERIFY(fake::liveBuffers().empty());
    verifyLive(window, false);
    QVERIFY(isAllWhite(shownPicture(window)));
    // Ticks have ended with the timer: none reaches the closed camera.
    QTest::qWait(100);
    // The 100 ms wait is about five times the timer's 20 ms interval, long enough for a timer
    // still running to leave a read here.
    QVERIFY(fake::callsOf("cameraCurrentBuffer").empty());

    // Start Live again allocates fresh image memory for a new open.
    fake::clearCalls();
    click(window, "Button_StartLive");
    QCOMPARE(fake::callsOf("cameraOpen").size(), std::size_t(1));
    QCOMPARE(fake::callsOf("cameraAllocateBuffer").size(), std::size_t(1));
    verifyLive(window, true);
    QVERIFY(boxes.boxes().isEmpty());
}

// With a handle held, the slot only refreshes the controls.
void ClientLiveTest::startLiveWhileLiveDoesNothing() {
    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    click(window, "Button_AddVirtualDevice");
    click(window, "Button_StartLive");
    fake::clearCalls();
    // The button is disabled while live, so a click would not reach the slot. Invoking it by name
    // does, the direct connection runs it before the next line, and a slot that cannot be found
    // returns false.
    QVERIFY(QMetaObject::invokeMethod(&window, "on_Button_StartLive_clicked", Qt::DirectConnection));
    QCOMPARE(opNamesExcept("cameraCurrentBuffer"), QStringList{});
    verifyLive(window, true);
}

void ClientLiveTest::destroyingALiveWindowClosesTheCamera() {
    fake::camera().frame = testFrame(640, 480);
    fake::MessageBoxAnswerer boxes;
    {
        OrvynMulticastClient window;
        click(window, "Button_AddVirtualDevice");
        click(window, "Button_StartLive");
        QTRY_VERIFY_WITH_TIMEOUT(!isAllWhite(shownPicture(window)), 10000);
        // Last statement before the window goes out of scope, so the calls compared below come
        // from its destruction.
        fake::clearCalls();
    }
    QCOMPARE(opNames(), (QStringList{"cameraStopLive", "cameraReleaseBuffer", "cameraClose"}));
    QVERIFY(fake::liveBuffers().empty());
    QVERIFY(boxes.boxes().isEmpty());
}

QTEST_MAIN(ClientLiveTest)
#include "test_client_live.moc"
