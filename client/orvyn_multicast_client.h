// The client window: reads a real camera's addresses, switches the system's passive multicast mode, adds
// a virtual device for the camera's multicast stream and shows that device's frames live.
#pragma once

#include <cstdint>
#include <memory>

#include <QImage>
#include <QString>
#include <QWidget>

#include "camera_state.h"
#include "orvyn_api.h"

class QGraphicsScene;
class QTimer;

QT_BEGIN_NAMESPACE
namespace Ui {
class OrvynMulticastClient;
}
QT_END_NAMESPACE

// The form record: pointers to every child widget, filled by setupUi.
using ClientForm = Ui::OrvynMulticastClient;

class OrvynMulticastClient : public QWidget {
    Q_OBJECT

public:
    explicit OrvynMulticastClient(QWidget *parent = nullptr);
    ~OrvynMulticastClient() override;

public slots:
    void captureFrame();

private slots:
    void drawFrame(QImage imagedata);
    void on_Button_Exit_clicked();
    void on_checkBox_PassiveMulticastMode_stateChanged(int arg1);
    void on_Button_AddVirtualDevice_clicked();
    void on_Button_StartLive_clicked();
    void on_Button_RemoveVirtualDevice_clicked();
    void on_Button_StopLive_clicked();
    void on_lineEdit_DeviceId_editingFinished();

private:
    bool openCamera();
    bool readDeviceInfo();
    void updateControls();
    void showWarning(QString message);
    int initDisplayMode();
    void closeCamera();
    void drawIdleImage();

    std::unique_ptr<ClientForm> ui;
    QGraphicsScene *scene = nullptr;
    QTimer *captureTimer = nullptr;
    // Handle, sensor information and image memory of the virtual camera, shared in shape with the master.
    orvyn::CameraState camera;
    std::int32_t deviceId = 0;         // device ID of the real camera
    std::int32_t virtualCameraId = 0;  // camera ID of the added virtual device
    DeviceInfo deviceInfo{};
    VirtualDeviceConfig virtualDevice{};  // the record sent on add and remove
    std::int32_t passiveMulticastMode = 0;
    std::uint8_t multicastIp[4] = {0, 0, 0, 0};
    bool multicastIpValid = false;
    std::int32_t multicastSupport = 0;
    std::int32_t multicastEnabled = 0;
    bool deviceInfoValid = false;
    bool virtualDeviceAdded = false;
    bool liveActive = false;
};
