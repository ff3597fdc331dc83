// Shared pieces of the client window tests: a camera set-up the client can use end to end, widget look-up,
// and readable forms of the fake library's call record.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <QByteArray>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QWidget>

#include "fake_camera.h"
#include "message_box_answerer.h"
#include "orvyn_multicast_client.h"

namespace clienttest {

using Ip = std::array<std::uint8_t, 4>;

inline const QString kBoxTitle = QStringLiteral("Orvyn Multicast Client");
inline constexpr std::uint32_t kDevice1001 = 1001u | SELECT_BY_DEVICE_ID;

// The default fake camera (persistent IP 10.1.2.3, group 239.255.10.1, support 3) with its multicast mode
// on, and a virtual device that reports the passive multicast sensor.
inline void useGoodCamera() {
    fake::reset();
    fake::camera().multicastEnabled = 1;
    fake::camera().sensorInfo.sensorId = SENSOR_ID_PASSIVE_MULTICAST;
}

inline void setPersistentIp(Ip ip) {
    std::memcpy(fake::camera().deviceInfo.persistentIp, ip.data(), 4);
}

// A child widget of the window by object name; a missing widget ends the test run at once.
template <typename T>
T *widget(QWidget &window, const char *name) {
    T *child = window.findChild<T *>(QString::fromLatin1(name));
    if (child == nullptr) qFatal("no widget %s of the expected class", name);
    return child;
}

// Types a device ID and finishes the edit with Return, as the user does.
inline void enterDeviceId(QWidget &window, const QString &text) {
    auto *edit = widget<QLineEdit>(window, "lineEdit_DeviceId");
    edit->setText(text);
    QTest::keyClick(edit, Qt::Key_Return);
}

inline void click(QWidget &window, const char *buttonName) {
    widget<QAbstractButton>(window, buttonName)->click();
}

// One call as "operation handle/selector command size", numbers in hex; enough to compare sequences.
inline QString describe(const fake::Call &call) {
    return QStringLiteral("%1 %2 %3 %4")
        .arg(QString::fromStdString(call.op))
        .arg(call.handle, 0, 16)
        .arg(call.command, 0, 16)
        .arg(call.size);
}

inline QStringList describeAll(const std::vector<fake::Call> &calls) {
    QStringList result;
    for (const fake::Call &call : calls) result << describe(call);
    return result;
}

inline QStringList describeAll() {
    return describeAll(fake::calls());
}

inline QString control(std::uint32_t selector, std::uint32_t command, std::uint32_t size) {
    return describe(fake::Call{"cameraMulticastControl", selector, command, {}, nullptr, size, {}});
}

inline QString deviceQuery(std::uint32_t selector) {
    return describe(fake::Call{"cameraDeviceQuery", selector, DEVICE_QUERY_GET_INFO, {}, nullptr, 640, {}});
}

// The cameraMulticastControl calls with `command`, in order.
inline std::vector<fake::Call> controlCalls(std::uint32_t command) {
    std::vector<fake::Call> result;
    for (const fake::Call &call : fake::callsOf("cameraMulticastControl"))
        if (call.command == command) result.push_back(call);
    return result;
}

inline QByteArray hex(const std::vector<std::uint8_t> &bytes) {
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size())).toHex(' ');
}

// The 16 bytes of a VirtualDeviceConfig as the library receives them.
inline QByteArray recordHex(Ip deviceIp, Ip multicastIp, std::int32_t cameraId, std::int32_t errorHandling) {
    VirtualDeviceConfig config{};
    std::memcpy(config.deviceIp, deviceIp.data(), 4);
    std::memcpy(config.multicastIp, multicastIp.data(), 4);
    config.cameraId = cameraId;
    config.errorHandling = errorHandling;
    return hex(fake::bytesOf(config));
}

inline QString labelText(QWidget &window, const char *name) {
    return widget<QLabel>(window, name)->text();
}

}  // namespace clienttest
