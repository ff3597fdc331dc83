// Helpers shared by the master window tests: widget look-up, the display's picture, the call record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "fake_camera.h"
#include "message_box_answerer.h"
#include "orvyn_multicast_master.h"

namespace support {

constexpr std::uint32_t kSelector1001 = 1001 | SELECT_BY_DEVICE_ID;

inline QString deviceInfoFailure(int deviceId) {
    return QStringLiteral("Failed to get device information (Device ID %1).").arg(deviceId);
}

template <typename T>
T *widget(QWidget &window, const char *name) {
    return window.findChild<T *>(QString::fromLatin1(name));
}

inline QTimer *captureTimer(QWidget &window) {
    const QList<QTimer *> timers = window.findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
    return timers.size() == 1 ? timers.first() : nullptr;
}

// The one picture in the display's scene, or a null image when there is not exactly one.
inline QImage displayedPicture(QWidget &window) {
    QGraphicsScene *scene = widget<QGraphicsView>(window, "CameraDisplay")->scene();
    if (scene == nullptr) return {};
    const QList<QGraphicsItem *> items = scene->items();
    if (items.size() != 1) return {};
    auto *item = qgraphicsitem_cast<QGraphicsPixmapItem *>(items.first());
    return item == nullptr ? QImage() : item->pixmap().toImage();
}

inline bool isAll(const QImage &image, QRgb colour) {
    if (image.isNull()) return false;
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < rgb.height(); ++y)
        for (int x = 0; x < rgb.width(); ++x)
            if ((rgb.pixel(x, y) & 0xFFFFFF) != (colour & 0xFFFFFF)) return false;
    return true;
}

inline bool showsWhiteIdlePicture(QWidget &window) {
    const QImage picture = displayedPicture(window);
    return picture.size() == QSize(638, 478) && isAll(picture, qRgb(255, 255, 255));
}

// Commands of the cameraMulticastControl calls since the last reset or clear, in order.
inline std::vector<std::uint32_t> multicastCommands() {
    std::vector<std::uint32_t> commands;
    for (const fake::Call &call : fake::callsOf("cameraMulticastControl")) commands.push_back(call.command);
    return commands;
}

// Every call as "op" or "op 0x<command>" for the operations that carry a command.
inline QStringList callTrace() {
    QStringList trace;
    for (const fake::Call &call : fake::calls()) {
        QString entry = QString::fromStdString(call.op);
        if (call.op == "cameraMulticastControl" || call.op == "cameraDeviceQuery")
            entry += QStringLiteral(" 0x%1").arg(call.command, 0, 16);
        trace << entry;
    }
    return trace;
}

inline QStringList traceOf(std::initializer_list<const char *> entries) {
    QStringList list;
    for (const char *entry : entries) list << QString::fromLatin1(entry);
    return list;
}

inline std::vector<std::uint8_t> ipBytes(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {a, b, c, d};
}

}  // namespace support
