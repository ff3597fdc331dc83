// The live view: the copy of image memory into a picture, its display, and the idle picture.
#include <sys/mman.h>
#include <unistd.h>

#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QtTest>

#include "fake_camera.h"
#include "live_view.h"

namespace {

// Frame memory that ends exactly at an inaccessible page, so a read past its last byte crashes.
class GuardedMemory {
public:
    // Maps whole pages for the data plus one guard page, then places the data so that its last
    // byte touches the guard. With 4096-byte pages, 3 bytes take one data page, 8192 bytes are
    // mapped and the data starts at offset 4093.
    explicit GuardedMemory(std::size_t bytes) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        // Rounds up to whole pages: 5769 bytes (641 x 3 pixels) become 8192, while 921600 bytes
        // (640 x 480) are exactly 225 pages and stay as they are.
        dataPages_ = (bytes + page - 1) / page * page;
        total_ = dataPages_ + page;
        base_ = static_cast<char *>(
            mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        // MAP_FAILED is not null, so it is converted; the destructor and data() then need only one
        // test for failure.
        if (base_ == MAP_FAILED) base_ = nullptr;
        if (base_ != nullptr) mprotect(base_ + dataPages_, page, PROT_NONE);
        // The start is usually not page-aligned, and only reads past the end are caught, not reads
        // before the start.
        data_ = base_ == nullptr ? nullptr : base_ + dataPages_ - bytes;
    }
    ~GuardedMemory() {
        if (base_ != nullptr) munmap(base_, total_);
    }
    // A copy would unmap the same pages a second time.
    GuardedMemory(const GuardedMemory &) = delete;
    GuardedMemory &operator=(const GuardedMemory &) = delete;
    // Null when the mapping failed, so callers check it before writing.
    char *data() const { return data_; }

private:
    char *base_ = nullptr;
    char *data_ = nullptr;
    // A length in bytes, not a number of pages; it is also the offset of the guard page.
    std::size_t dataPages_ = 0;
    std::size_t total_ = 0;
};

// Leaves the image memory null. Tests that use the fake's own memory must call initDisplayMode
// afterwards.
orvyn::CameraState openState(std::uint32_t width, std::uint32_t height) {
    orvyn::CameraState state;
    state.cameraHandle = 17;
    state.sensorInfo.maxWidth = width;
    state.sensorInfo.maxHeight = height;
    return state;
}

std::uint8_t patternByte(std::size_t offset) {
    // The second term keeps the pattern from repeating every 256 bytes: offset 0 gives 0, but
    // offset 256 gives 1793, which is 1 as a byte. A row copied from a wrong offset therefore
    // shows up.
    return static_cast<std::uint8_t>(offset * 7 + offset / 251);
}

QImage onlyPicture(QGraphicsScene &scene) {
    const QList<QGraphicsItem *> items = scene.items();
    // No item, several items or an item of another kind all give a null image, so the callers'
    // size checks fail when an old picture is left in the scene.
    if (items.size() != 1) return {};
    auto *pixmapItem = qgraphicsitem_cast<QGraphicsPixmapItem *>(items.first());
    return pixmapItem == nullptr ? QImage() : pixmapItem->pixmap().toImage();
}

}  // namespace

// Checks the path of a frame in two halves. grabFrame asks the library for the current memory and
// copies it into a QImage; drawFrame scales an image to the display and puts it into the scene as
// its single picture. The copy is tested with guarded memory or the fake's own buffer, the drawing
// with small images and no camera.
class LiveViewTest : public QObject {
    Q_OBJECT

private slots:
    void init() { fake::reset(); }

    void copiesRowsInMemoryOrder_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        // QImage pads each line to a multiple of 4 bytes. At width 640 a row has 1920 bytes and
        // needs no padding, but 641, 642 and 643 give 1923, 1926 and 1929 bytes, padded by 1, 2
        // and 3.
        QTest::newRow("640 x 480, one block") << 640 << 480;
        QTest::newRow("641 x 3") << 641 << 3;
        QTest::newRow("642 x 5") << 642 << 5;
        QTest::newRow("643 x 4") << 643 << 4;
        QTest::newRow("1 x 1") << 1 << 1;
        QTest::newRow("3 x 7") << 3 << 7;
        QTest::newRow("4 x 2") << 4 << 2;
        QTest::newRow("1281 x 1") << 1281 << 1;
    }
    void copiesRowsInMemoryOrder() {
        QFETCH(int, width);
        QFETCH(int, height);
        const std::size_t rowBytes = std::size_t(width) * 3;
        const std::size_t bytes = rowBytes * std::size_t(height);
        GuardedMemory memory(bytes);
        QVERIFY(memory.data() != nullptr);
        for (std::size_t i = 0; i < bytes; ++i) memory.data()[i] = static_cast<char>(patternByte(i));
        // The fake now delivers this memory as the current buffer, so no initDisplayMode is
        // needed.
        fake::camera().currentBufferOverride = memory.data();

        orvyn::CameraState state = openState(width, height);
        const QImage image = orvyn::grabFrame(state);
        QVERIFY(!image.isNull());
        QCOMPARE(image.format(), QImage::Format_RGB888);
        QCOMPARE(image.size(), QSize(width, height));
        for (int y = 0; y < height; ++y) {
            // The image line may start after padding, while the source rows follow each other
            // directly at y * rowBytes; the padding itself is not compared.
            const uchar *line = image.constScanLine(y);
            for (std::size_t x = 0; x < rowBytes; ++x)
                QCOMPARE(static_cast<std::uint8_t>(line[x]), patternByte(std::size_t(y) * rowBytes + x));
        }
        // The delivered pointer replaces the state's image memory.
        QCOMPARE(state.imageBuffer, memory.data());
        QCOMPARE(fake::callsOf("cameraCurrentBuffer").size(), std::size_t{1});
        QCOMPARE(fake::calls()[0].handle, 17u);
    }

    void copiesTheActivatedMemoryOfTheFake() {
        // Through the fake's own memory path: a red frame comes back red.
        orvyn::CameraState state = openState(8, 2);
        QCOMPARE(state.initDisplayMode({}), 0);
        std::vector<std::uint8_t> frame;
        // 8 x 2 pixels make 16 triples in the order red, green, blue. The three values differ, so
        // swapped channels would be noticed.
        for (int i = 0; i < 16; ++i) frame.insert(frame.end(), {200, 10, 20});
        fake::camera().frame = frame;
        const QImage image = orvyn::grabFrame(state);
        QCOMPARE(image.pixel(0, 0), qRgb(200, 10, 20));
        // This is the last pixel, so the copy has to reach the end of the second row.
        QCOMPARE(image.pixel(7, 1), qRgb(200, 10, 20));
    }

    void noPictureWithoutCamera() {
        orvyn::CameraState state;
        QVERIFY(orvyn::grabFrame(state).isNull());
        QVERIFY(fake::calls().empty());
    }

    void noPictureForAnEmptySensor_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::newRow("width 0") << 0 << 480;
        QTest::newRow("height 0") << 640 << 0;
        QTest::newRow("both 0") << 0 << 0;
    }
    void noPictureForAnEmptySensor() {
        QFETCH(int, width);
        QFETCH(int, height);
        orvyn::CameraState state = openState(width, height);
        // The result is ignored on purpose: whatever the set-up does with an empty size, grabFrame
        // must return a null image.
        state.initDisplayMode({});
        QVERIFY(orvyn::grabFrame(state).isNull());
    }

    void noPictureWhenTheLibraryDeliversNoMemory() {
        orvyn::CameraState state = openState(640, 480);
        QCOMPARE(state.initDisplayMode({}), 0);
        char *allocated = state.imageBuffer;
        // A null override makes the fake deliver null; this differs from leaving it unset, when
        // the activated memory is delivered.
        fake::camera().currentBufferOverride = nullptr;
        QVERIFY(orvyn::grabFrame(state).isNull());
        // The allocated memory stays known, so closing still releases it.
        QCOMPARE(state.imageBuffer, allocated);
        state.closeCamera();
        QCOMPARE(fake::callsOf("cameraReleaseBuffer").size(), std::size_t{1});
        QVERIFY(fake::liveBuffers().empty());
    }

    void drawFrameShowsOneStretchedPicture() {
        QGraphicsScene scene;
        QGraphicsView display;
        display.setGeometry(0, 0, 640, 480);
        QImage image(4, 2, QImage::Format_RGB888);
        image.fill(QColor(0, 0, 255).rgb());
        image.setPixel(0, 0, qRgb(255, 0, 0));
        orvyn::drawFrame(&scene, &display, image);
        // The second draw must replace the first picture, or onlyPicture finds two items and
        // returns a null image.
        orvyn::drawFrame(&scene, &display, image);
        const QImage shown = onlyPicture(scene);
        // The picture is 2 pixels smaller than the display each way. It fills that area without
        // keeping its proportions; a 4 x 2 image that kept them would be only 319 high.
        QCOMPARE(shown.size(), QSize(638, 478));
        QCOMPARE(shown.pixel(0, 0), qRgb(255, 0, 0));
        QCOMPARE(shown.pixel(637, 477), qRgb(0, 0, 255));
    }

    void drawFrameFollowsTheDisplaySize() {
        QGraphicsScene scene;
        QGraphicsView display;
        display.setGeometry(0, 0, 694, 520);
        orvyn::drawFrame(&scene, &display, orvyn::idleImage());
        // The size follows the display, not the 640 x 480 image: 694 - 2 and 520 - 2.
        QCOMPARE(onlyPicture(scene).size(), QSize(692, 518));
    }

    void drawFrameIgnoresANullImage() {
        QGraphicsScene scene;
        QGraphicsView display;
        display.setGeometry(0, 0, 640, 480);
        orvyn::drawFrame(&scene, &display, orvyn::idleImage());
        // value(0) gives null instead of failing on an empty list; the size check below rules that
        // case out.
        QGraphicsItem *before = scene.items().value(0);
        orvyn::drawFrame(&scene, &display, QImage());
        QCOMPARE(scene.items().size(), 1);
        // The same item must remain, so a null image neither clears the scene nor redraws it.
        QCOMPARE(scene.items().value(0), before);
    }

    void idleImageIsWhite640x480() {
        const QImage image = orvyn::idleImage();
        QCOMPARE(image.size(), QSize(640, 480));
        QCOMPARE(image.format(), QImage::Format_RGB888);
        // The steps hit rows 0 and 479 and, as 9 * 71 is 639, both the first and the last column.
        for (int y = 0; y < 480; y += 479)
            for (int x = 0; x < 640; x += 71) QCOMPARE(image.pixel(x, y), qRgb(255, 255, 255));
        QCOMPARE(image.pixel(639, 479), qRgb(255, 255, 255));
    }
};

// The generated main creates the application object that the widgets and pixmaps in these tests
// need.
QTEST_MAIN(LiveViewTest)
#include "test_live_view.moc"
