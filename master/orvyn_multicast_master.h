// The master window: chooses a camera by device ID, configures the camera's multicast mode and group
// address, and runs live capture, during which the camera sends its frames to that group.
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
class OrvynMulticastMaster;
}
QT_END_NAMESPACE

// The form record: pointers to every child widget, filled by setupUi.
using MasterForm = Ui::OrvynMulticastMaster;

class OrvynMulticastMaster : public QWidget {
    Q_OBJECT

public:
    explicit OrvynMulticastMaster(QWidget *parent = nullptr);
    ~OrvynMulticastMaster() override;

public slots:
    void captureFrame();

private slots:
    void drawFrame(QImage imagedata);
    void on_Button_StartLive_clicked();
    void on_Button_StopLive_clicked();
    void on_Button_Exit_clicked();
    void on_checkBox_MulticastMode_stateChanged(int arg1);
    void on_lineEdit_DeviceId_editingFinished();
    void on_Button_SetMulticastIp_clicked();

private:
    int initCamera(std::uint32_t &handle);
    bool openCamera();
    bool readDeviceInfo();
    void updateControls();
    void showWarning(QString message);
    int initDisplayMode();
    void closeCamera();
    void drawIdleImage();
    // The selector of every call about the chosen camera.
    std::uint32_t deviceSelector() const;

    std::unique_ptr<MasterForm> ui;
    QGraphicsScene *scene = nullptr;
    QTimer *captureTimer = nullptr;
    // Handle, sensor information and image memory of the open camera, in the record both windows share.
    orvyn::CameraState camera;
    int deviceId = 0;  // 0: no camera chosen
    DeviceInfo deviceInfo{};
    bool hasPersistentIp = false;
    std::uint8_t multicastIp[4] = {0, 0, 0, 0};  // as the camera answered, first octet first
    bool multicastIpValid = false;
    std::int32_t multicastSupport = 0;  // bit flags; bits 0 and 1 both set: supported
    std::int32_t multicastEnabled = 0;
    bool deviceInfoValid = false;
    bool liveActive = false;
};
