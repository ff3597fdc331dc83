// Frame conversion and display for the live view.
#include "live_view.h"

#include <cstring>

#include <QColor>
#include <QGraphicsScene>
#include <QPixmap>
#include <QWidget>

namespace orvyn {

QImage grabFrame(CameraState &camera) {
    if (camera.cameraHandle == 0) return {};
    // The status is not tested. A library that delivers no memory (no frame yet) leaves the allocated
    // pointer in place, so that closing still releases it.
    char *frame = camera.imageBuffer;
    cameraCurrentBuffer(camera.cameraHandle, &frame);
    if (frame == nullptr) return {};
    camera.imageBuffer = frame;

    const std::uint32_t width = camera.sensorInfo.maxWidth;
    const std::uint32_t height = camera.sensorInfo.maxHeight;
    if (width == 0 || height == 0 || width > INT32_MAX / 3 || height > INT32_MAX) return {};
    QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGB888);
    if (image.isNull()) return {};

    // Image memory rows lie width * 3 bytes apart; QImage pads its rows to a multiple of 4 bytes, so
    // the rows are copied one by one unless both pitches agree.
    const std::size_t rowBytes = std::size_t{width} * 3;
    if (static_cast<std::size_t>(image.bytesPerLine()) == rowBytes) {
        std::memcpy(image.scanLine(0), frame, rowBytes * height);
    } else {
        for (std::uint32_t y = 0; y < height; ++y)
            std::memcpy(image.scanLine(static_cast<int>(y)), frame + std::size_t{y} * rowBytes, rowBytes);
    }
    return image;
}

void drawFrame(QGraphicsScene *scene, const QWidget *display, const QImage &imagedata) {
    if (imagedata.isNull()) return;
    scene->clear();
    const QPixmap pixmap = QPixmap::fromImage(imagedata);
    scene->addPixmap(pixmap.scaled(display->width() - 2, display->height() - 2, Qt::IgnoreAspectRatio,
                                   Qt::FastTransformation));
}

QImage idleImage() {
    QImage image(640, 480, QImage::Format_RGB888);
    image.fill(QColor(Qt::white).rgb());
    return image;
}

}  // namespace orvyn
