// The client window: start-up, live control, the control refresh, and the configuration slots that read the
// real camera, switch passive multicast and add or remove the virtual device.
#include "orvyn_multicast_client.h"

#include <cstring>

#include <QCoreApplication>
#include <QGraphicsScene>
#include <QTimer>

#include "ipv4_text.h"
#include "live_view.h"
#include "ui_orvyn_multicast_client.h"
#include "warning.h"

OrvynMulticastClient::OrvynMulticastClient(QWidget *parent) : QWidget(parent), ui(new ClientForm) {
    ui->setupUi(this);

    scene = new QGraphicsScene(this);
    captureTimer = new QTimer(this);
    std::memset(&deviceInfo, 0, sizeof deviceInfo);
    ui->CameraDisplay->setScene(scene);
    connect(captureTimer, &QTimer::timeout, this, &OrvynMulticastClient::captureFrame);
    captureTimer->setInterval(20);

    ui->lineEdit_VirtualCameraId->setText(QStringLiteral("100"));
    ui->lineEdit_DeviceId->setText(QStringLiteral("%1").arg(QStringLiteral("1001")));
    ui->comboBox_ErrorHandling->addItem(tr("Refuse incomplete Images"));
    ui->comboBox_ErrorHandling->addItem(tr("Ignore image errors"));
    ui->comboBox_ErrorHandling->addItem(tr("Merge Mode - Release on complete"));
    ui->comboBox_ErrorHandling->addItem(tr("Merge Mode - Release on new image"));
    ui->comboBox_ErrorHandling->setCurrentIndex(0);

    // The box starts unchecked, so its slot runs here only when the system mode is already on. A failed
    // read leaves the box unchecked without a message.
    int value = 0;
    if (cameraMulticastControl(0, MC_GET_PASSIVE_MODE, &value, sizeof value) == 0)
        ui->checkBox_PassiveMulticastMode->setChecked(value != 0);

    // Reads the default device before the window is shown, with any warning that brings.
    emit ui->lineEdit_DeviceId->editingFinished();
    updateControls();
}

OrvynMulticastClient::~OrvynMulticastClient() {
    if (captureTimer->isActive()) captureTimer->stop();
    closeCamera();
}

void OrvynMulticastClient::captureFrame() {
    drawFrame(orvyn::grabFrame(camera));
}

void OrvynMulticastClient::drawFrame(QImage imagedata) {
    orvyn::drawFrame(scene, ui->CameraDisplay, imagedata);
}

void OrvynMulticastClient::drawIdleImage() {
    drawFrame(orvyn::idleImage());
}

void OrvynMulticastClient::showWarning(QString message) {
    orvyn::showWarning(this, tr("Orvyn Multicast Client"), message);
}

int OrvynMulticastClient::initDisplayMode() {
    return camera.initDisplayMode([this](const QString &m) { showWarning(m); });
}

void OrvynMulticastClient::closeCamera() {
    camera.closeCamera();
}

// Opens the virtual camera under its camera ID and prepares image memory. A failed attempt closes what it
// opened and leaves no handle behind, so Start Live can try again.
bool OrvynMulticastClient::openCamera() {
    camera.cameraHandle = static_cast<std::uint32_t>(virtualCameraId);
    if (cameraOpen(&camera.cameraHandle, nullptr) != 0) {
        showWarning(
            tr("Failed to open camera! Please check if 'Orvyn Multicast Master Demo' is running and "
               "capturing frames."));
        // Nothing was opened; the word holds whatever the library left in it.
        camera.cameraHandle = 0;
        return false;
    }
    cameraReadSensorInfo(camera.cameraHandle, &camera.sensorInfo);
    if (camera.sensorInfo.sensorId != SENSOR_ID_PASSIVE_MULTICAST) {
        showWarning(tr("The camera is not a passive multicast device."));
        closeCamera();
        return false;
    }
    if (initDisplayMode() != 0) {
        showWarning(tr("Failed to initializing display mode!"));
        closeCamera();
        return false;
    }
    return true;
}

void OrvynMulticastClient::on_Button_StartLive_clicked() {
    if (camera.cameraHandle == 0 && openCamera()) {
        cameraStartLive(camera.cameraHandle, 1);
        captureTimer->start();
        liveActive = true;
    }
    updateControls();
}

void OrvynMulticastClient::on_Button_StopLive_clicked() {
    // The timer stops first, so no tick reaches the closed camera.
    captureTimer->stop();
    closeCamera();
    liveActive = false;
    updateControls();
}

void OrvynMulticastClient::on_Button_Exit_clicked() {
    QCoreApplication::quit();
}

void OrvynMulticastClient::updateControls() {
    ui->groupBox_CameraConfiguration->setEnabled(deviceInfoValid);
    ui->groupBox_CameraControl->setEnabled(virtualDeviceAdded);
    ui->groupBox_SystemConfiguration->setEnabled(!virtualDeviceAdded);
    ui->lineEdit_DeviceId->setEnabled(!virtualDeviceAdded);
    ui->Button_AddVirtualDevice->setEnabled(!virtualDeviceAdded);
    ui->Button_RemoveVirtualDevice->setEnabled(virtualDeviceAdded && !liveActive);

    ui->label_DeviceIp->setText(QStringLiteral("-"));
    ui->label_DeviceMulticastIp->setText(QStringLiteral("-"));
    // The device IP is shown only beside a valid multicast group, even when it is known.
    if (multicastIpValid) {
        ui->label_DeviceMulticastIp->setText(orvyn::formatIpv4(virtualDevice.multicastIp));
        ui->label_DeviceIp->setText(orvyn::formatIpv4(virtualDevice.deviceIp));
    }

    ui->lineEdit_VirtualCameraId->setEnabled(!virtualDeviceAdded);
    ui->comboBox_ErrorHandling->setEnabled(!virtualDeviceAdded);
    ui->Button_StartLive->setEnabled(!liveActive);
    ui->Button_StopLive->setEnabled(liveActive);

    if (!liveActive) drawIdleImage();
}

// Reads the real camera's device information and multicast settings and refreshes the virtual device
// record from them and from the camera ID and error-handling controls. Returns true also after the
// warnings that still let a virtual device be added.
bool OrvynMulticastClient::readDeviceInfo() {
    std::memset(&deviceInfo, 0, sizeof deviceInfo);
    // A number no selector can carry is no camera, as when none answers.
    if (orvyn::isBeyondDeviceIds(deviceId)) return false;
    const std::uint32_t selector = static_cast<std::uint32_t>(deviceId) | SELECT_BY_DEVICE_ID;
    if (cameraDeviceQuery(selector, DEVICE_QUERY_GET_INFO, &deviceInfo, sizeof deviceInfo) != 0) return false;

    static const std::uint8_t noIp[4] = {0, 0, 0, 0};
    if (std::memcmp(deviceInfo.persistentIp, noIp, sizeof noIp) == 0) {
        showWarning(
            tr("The multicast feature is only working if the camera has a persistant ip address. Use the "
               "Kamsetta to set a persistant ip for the camera you want to use."));
    } else {
        std::memcpy(virtualDevice.deviceIp, deviceInfo.persistentIp, sizeof virtualDevice.deviceIp);

        if (cameraMulticastControl(selector, MC_GET_MULTICAST_SUPPORT, &multicastSupport,
                                   sizeof multicastSupport) != 0)
            return false;

        const std::int32_t bothBits = MULTICAST_SUPPORT_SEND | MULTICAST_SUPPORT_CONFIG;
        if ((multicastSupport & bothBits) != bothBits) {
            showWarning(tr("Multicast mode is not supported by this camera."));
        } else {
            if (cameraMulticastControl(selector, MC_GET_MULTICAST_ENABLED, &multicastEnabled,
                                       sizeof multicastEnabled) != 0) {
                showWarning(tr("Failed to read out the state of the multicast mode."));
                return false;
            }
            if (multicastEnabled == 0) {
                showWarning(tr("Multicast of this camera is not activated."));
                return false;
            }
            if (cameraMulticastControl(selector, MC_GET_MULTICAST_IP, multicastIp, sizeof multicastIp) != 0) {
                showWarning(tr("Failed to read out the multicast address."));
                return false;
            }
            if (orvyn::isMulticastGroup(multicastIp[0])) {
                std::memcpy(virtualDevice.multicastIp, multicastIp, sizeof virtualDevice.multicastIp);
                multicastIpValid = true;
            } else {
                showWarning(
                    tr("The camera does not have a valid multicast address. It has to be in the range "
                       "224.0.0.1 and 239.255.255.255."));
                multicastIpValid = false;
            }
        }
    }

    virtualDevice.errorHandling = ui->comboBox_ErrorHandling->currentIndex() + 1;
    virtualDevice.cameraId = ui->lineEdit_VirtualCameraId->text().toInt();
    return true;
}

void OrvynMulticastClient::on_lineEdit_DeviceId_editingFinished() {
    const int number = ui->lineEdit_DeviceId->text().toInt();
    if (number != deviceId) {
        deviceId = number;
        if (readDeviceInfo()) {
            deviceInfoValid = true;
        } else {
            // A failed read leaves the typed text in place, so finishing the edit again repeats the read.
            showWarning(tr("Failed to get device information (Device ID %1).").arg(deviceId));
            deviceId = 0;
            deviceInfoValid = false;
        }
    }
    updateControls();
}

// Sets the system's passive multicast mode, reads it back and lets the value read back, not the box,
// decide between init and deinit. The box itself is never changed here.
void OrvynMulticastClient::on_checkBox_PassiveMulticastMode_stateChanged(int arg1) {
    int mode = arg1 != 0 ? 1 : 0;
    if (cameraMulticastControl(0, MC_SET_PASSIVE_MODE, &mode, sizeof mode) != 0)
        showWarning(tr("Failed to enable/disable passive multicast mode."));
    if (cameraMulticastControl(0, MC_GET_PASSIVE_MODE, &passiveMulticastMode, sizeof passiveMulticastMode) !=
        0)
        showWarning(tr("Failed to get passive multicast mode."));
    const std::uint32_t command = passiveMulticastMode != 0 ? MC_PASSIVE_INIT : MC_PASSIVE_DEINIT;
    if (cameraMulticastControl(0, command, nullptr, 0) != 0)
        showWarning(tr("Failed to initialize/deinitialize passive multicast mode."));
    updateControls();
}

void OrvynMulticastClient::on_Button_AddVirtualDevice_clicked() {
    // The add goes ahead whatever the read gave, with the record as the read left it.
    readDeviceInfo();
    if (cameraMulticastControl(0, MC_ADD_VIRTUAL_DEVICE, &virtualDevice, sizeof virtualDevice) == 0) {
        virtualDeviceAdded = true;
        virtualCameraId = virtualDevice.cameraId;
    } else {
        showWarning(tr("Failed to add virtual device."));
        virtualCameraId = 0;
        virtualDeviceAdded = false;
    }
    updateControls();
}

void OrvynMulticastClient::on_Button_RemoveVirtualDevice_clicked() {
    // Re-reads the camera first; the record sent is the one that read left.
    readDeviceInfo();
    if (cameraMulticastControl(0, MC_REMOVE_VIRTUAL_DEVICE, &virtualDevice, sizeof virtualDevice) == 0)
        virtualDeviceAdded = false;
    else
        showWarning(tr("Failed to remove virtual device."));
    updateControls();
}
