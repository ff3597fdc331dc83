// The master window: start-up, opening the camera with the firmware-upload retry, live control, the
// control refresh, and the camera's multicast configuration.
#include "orvyn_multicast_master.h"

#include <cstring>

#include <QCoreApplication>
#include <QGraphicsScene>
#include <QGuiApplication>
#include <QStringList>
#include <QTimer>

#include "ipv4_text.h"
#include "live_view.h"
#include "ui_orvyn_multicast_master.h"
#include "warning.h"

namespace {

constexpr int kDefaultUploadMs = 25000;  // stands when the library does not report a duration
constexpr int kCaptureIntervalMs = 20;

}  // namespace

OrvynMulticastMaster::OrvynMulticastMaster(QWidget *parent) : QWidget(parent), ui(new MasterForm) {
    ui->setupUi(this);

    scene = new QGraphicsScene(this);
    captureTimer = new QTimer(this);
    std::memset(&deviceInfo, 0, sizeof deviceInfo);
    ui->CameraDisplay->setScene(scene);
    connect(captureTimer, &QTimer::timeout, this, &OrvynMulticastMaster::captureFrame);
    captureTimer->setInterval(kCaptureIntervalMs);

    // The first device read runs now, with any warning it raises, before the window is shown.
    ui->lineEdit_DeviceId->setText(QStringLiteral("1001"));
    emit ui->lineEdit_DeviceId->editingFinished();
}

OrvynMulticastMaster::~OrvynMulticastMaster() {
    if (captureTimer->isActive()) captureTimer->stop();
    if (camera.cameraHandle != 0) closeCamera();
    ui.reset();
}

void OrvynMulticastMaster::captureFrame() {
    drawFrame(orvyn::grabFrame(camera));
}

void OrvynMulticastMaster::drawFrame(QImage imagedata) {
    orvyn::drawFrame(scene, ui->CameraDisplay, imagedata);
}

void OrvynMulticastMaster::drawIdleImage() {
    drawFrame(orvyn::idleImage());
}

void OrvynMulticastMaster::showWarning(QString message) {
    orvyn::showWarning(this, tr("Orvyn Multicast Master"), message);
}

int OrvynMulticastMaster::initDisplayMode() {
    return camera.initDisplayMode([this](const QString &message) { showWarning(message); });
}

void OrvynMulticastMaster::closeCamera() {
    camera.closeCamera();
}

std::uint32_t OrvynMulticastMaster::deviceSelector() const {
    return static_cast<std::uint32_t>(deviceId) | SELECT_BY_DEVICE_ID;
}

int OrvynMulticastMaster::initCamera(std::uint32_t &handle) {
    int status = cameraOpen(&handle, nullptr);
    if (status != STATUS_FIRMWARE_UPLOAD_NEEDED) return status;

    int durationMs = kDefaultUploadMs;
    cameraQueryDuration(handle, DURATION_FIRMWARE_UPLOAD, &durationMs);
    // The upload blocks the GUI thread; the wait cursor is up before the box and until the open returns.
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    showWarning(tr("This camera requires a new firmware. The upload will take about %1 seconds.")
                    .arg(durationMs / 1000));
    handle |= OPEN_ALLOW_FIRMWARE_UPLOAD;
    status = cameraOpen(&handle, nullptr);
    QGuiApplication::restoreOverrideCursor();
    return status;
}

bool OrvynMulticastMaster::openCamera() {
    camera.cameraHandle = deviceSelector();
    if (initCamera(camera.cameraHandle) != 0) {
        showWarning(tr("Failed to open camera!"));
        // The word holds what the library left in it, not an open camera; clearing it lets Start Live
        // try again.
        camera.cameraHandle = 0;
        return false;
    }
    cameraReadSensorInfo(camera.cameraHandle, &camera.sensorInfo);
    if (initDisplayMode() != 0) {
        showWarning(tr("Failed to initializing display mode!"));
        // Frees the memory and closes the camera that was opened, so Start Live can try again.
        closeCamera();
        return false;
    }
    return true;
}

void OrvynMulticastMaster::on_Button_StartLive_clicked() {
    if (camera.cameraHandle == 0 && openCamera()) {
        cameraStartLive(camera.cameraHandle, 1);
        captureTimer->start();
        liveActive = true;
    }
    updateControls();
}

void OrvynMulticastMaster::on_Button_StopLive_clicked() {
    // Stopped first, so that no tick reaches a closed camera.
    captureTimer->stop();
    if (camera.cameraHandle != 0) closeCamera();
    liveActive = false;
    updateControls();
}

void OrvynMulticastMaster::on_Button_Exit_clicked() {
    QCoreApplication::quit();
}

void OrvynMulticastMaster::updateControls() {
    ui->lineEdit_DeviceId->setEnabled(!liveActive);
    ui->groupBox_CameraConfiguration->setEnabled(deviceInfoValid && !liveActive);
    ui->groupBox_CameraControl->setEnabled(deviceInfoValid);
    ui->groupBox_ClientUsage->setEnabled(deviceInfoValid);
    ui->Button_StartLive->setEnabled(!liveActive);
    ui->Button_StopLive->setEnabled(liveActive);
    ui->checkBox_MulticastMode->setEnabled(multicastSupport != 0 && multicastIpValid);
    // A change of state runs on_checkBox_MulticastMode_stateChanged at once, nested in this refresh; it
    // writes the camera's mode back to the camera and refreshes again before the steps below run.
    // setCheckState rather than setChecked: while a user's click is being handled, QAbstractButton holds
    // back the state publishing of setChecked, so a flip back made by this refresh would neither emit
    // stateChanged nor be published, and the next click to "checked" would emit nothing. setCheckState
    // publishes the state it sets in every case; outside a click both behave alike.
    ui->checkBox_MulticastMode->setCheckState(multicastEnabled != 0 ? Qt::Checked : Qt::Unchecked);
    ui->lineEdit_MulticastIP->setEnabled(hasPersistentIp);
    ui->Button_SetMulticastIp->setEnabled(hasPersistentIp);
    ui->label_DeviceId->setText(QStringLiteral("-"));
    if (multicastSupport != 0) {
        ui->lineEdit_MulticastIP->setText(orvyn::formatIpv4(multicastIp));
    } else {
        ui->lineEdit_MulticastIP->setText(QString());
    }
    if (!liveActive)
        drawIdleImage();
    else if (multicastSupport != 0 && multicastEnabled != 0)
        ui->label_DeviceId->setText(QStringLiteral("%1").arg(deviceId));
}

bool OrvynMulticastMaster::readDeviceInfo() {
    std::memset(&deviceInfo, 0, sizeof deviceInfo);
    // A number no selector can carry is no camera, as when none answers.
    if (orvyn::isBeyondDeviceIds(deviceId)) return false;
    const std::uint32_t selector = deviceSelector();
    if (cameraDeviceQuery(selector, DEVICE_QUERY_GET_INFO, &deviceInfo, sizeof deviceInfo) != 0) return false;

    std::uint32_t persistentIp = 0;
    std::memcpy(&persistentIp, deviceInfo.persistentIp, sizeof persistentIp);
    if (persistentIp == 0) {
        hasPersistentIp = false;
        showWarning(
            tr("The multicast feature is only working if the camera has a persistant ip address. Use the "
               "Kamsetta to set a persistant ip for the camera you want to use."));
    } else {
        hasPersistentIp = true;
    }

    if (cameraMulticastControl(selector, MC_GET_MULTICAST_SUPPORT, &multicastSupport,
                               sizeof multicastSupport) != 0)
        return false;
    const std::int32_t required = MULTICAST_SUPPORT_SEND | MULTICAST_SUPPORT_CONFIG;
    if ((multicastSupport & required) != required) {
        showWarning(tr("Multicast mode is not supported by this camera."));
        return true;
    }
    if (cameraMulticastControl(selector, MC_GET_MULTICAST_ENABLED, &multicastEnabled,
                               sizeof multicastEnabled) != 0) {
        showWarning(tr("Failed to read out the state of the multicast mode."));
        return false;
    }
    if (cameraMulticastControl(selector, MC_GET_MULTICAST_IP, multicastIp, sizeof multicastIp) != 0) {
        showWarning(tr("Failed to read out the multicast address."));
        return false;
    }
    if (orvyn::isMulticastGroup(multicastIp[0])) {
        multicastIpValid = true;
        return true;
    }
    showWarning(tr("The camera does not have a valid multicast address."));
    multicastIpValid = false;
    return true;
}

void OrvynMulticastMaster::on_lineEdit_DeviceId_editingFinished() {
    const int number = ui->lineEdit_DeviceId->text().toInt(nullptr, 10);
    if (number != deviceId) {
        deviceId = number;
        if (readDeviceInfo()) {
            deviceInfoValid = true;
        } else {
            showWarning(tr("Failed to get device information (Device ID %1).").arg(deviceId));
            deviceId = 0;
            deviceInfoValid = false;
        }
    }
    updateControls();
}

void OrvynMulticastMaster::on_checkBox_MulticastMode_stateChanged(int arg1) {
    const std::uint32_t selector = deviceSelector();
    std::int32_t enable = arg1 != 0 ? 1 : 0;
    if (cameraMulticastControl(selector, MC_SET_MULTICAST_ENABLED, &enable, sizeof enable) != 0)
        showWarning(tr("Failed to enable/disable passive multicast mode."));
    if (cameraMulticastControl(selector, MC_GET_MULTICAST_ENABLED, &multicastEnabled,
                               sizeof multicastEnabled) != 0)
        showWarning(tr("Failed to get passive multicast mode."));
    updateControls();
}

void OrvynMulticastMaster::on_Button_SetMulticastIp_clicked() {
    const QStringList parts =
        ui->lineEdit_MulticastIP->text().split(QLatin1Char('.'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    if (parts.size() < 4) {
        // Fewer than four parts leave octets undefined: nothing is sent.
        showWarning(
            tr("Enter the multicast address as four numbers separated by dots, for example "
               "239.255.10.1."));
        updateControls();
        return;
    }
    // Only the low 8 bits of each part count; no range is enforced, and parts after the fourth are ignored.
    std::uint8_t address[4];
    for (int i = 0; i < 4; ++i) address[i] = static_cast<std::uint8_t>(parts[i].toInt(nullptr, 10) & 0xFF);
    if (cameraMulticastControl(deviceSelector(), MC_SET_MULTICAST_IP, address, sizeof address) != 0)
        showWarning(tr("Failed to set multicast ip address."));
    // Brings back the address the camera now holds; the result leaves deviceInfoValid as it is.
    readDeviceInfo();
    updateControls();
}
