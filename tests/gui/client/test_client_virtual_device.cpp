// Adding and removing the virtual device: the 16-byte record sent, the camera ID that live capture then
// opens, the failure messages, and the controls locked while the device is added.
#include <QGroupBox>
#include <QtTest>

#include "client_test_support.h"
#include "user_input.h"

using namespace clienttest;

namespace {

const Ip kDeviceIp{10, 1, 2, 3};
const Ip kGroup{239, 255, 10, 1};

// The camera word cameraOpen received on its last call; live capture opens virtualCameraId.
std::uint32_t lastOpenedCameraId() {
    const auto opens = fake::callsOf("cameraOpen");
    return opens.empty() ? 0xffffffffu : opens.back().handle;
}

// Runs the Start Live slot directly, also while its group is disabled, to see which camera ID it opens.
void startLiveSlot(OrvynMulticastClient &window) {
    QVERIFY(QMetaObject::invokeMethod(&window, "on_Button_StartLive_clicked", Qt::DirectConnection));
}

void verifyAddedControls(OrvynMulticastClient &window, bool added) {
    QCOMPARE(widget<QPushButton>(window, "Button_AddVirtualDevice")->isEnabled(), !added);
    QCOMPARE(widget<QPushButton>(window, "Button_RemoveVirtualDevice")->isEnabled(), added);
    QCOMPARE(widget<QGroupBox>(window, "groupBox_CameraControl")->isEnabled(), added);
    QCOMPARE(widget<QGroupBox>(window, "groupBox_SystemConfiguration")->isEnabled(), !added);
    QCOMPARE(widget<QLineEdit>(window, "lineEdit_DeviceId")->isEnabled(), !added);
    QCOMPARE(widget<QLineEdit>(window, "lineEdit_VirtualCameraId")->isEnabled(), !added);
    QCOMPARE(widget<QComboBox>(window, "comboBox_ErrorHandling")->isEnabled(), !added);
    QVERIFY(widget<QGroupBox>(window, "groupBox_CameraConfiguration")->isEnabled());
}

}  // namespace

class ClientVirtualDeviceTest : public QObject {
    Q_OBJECT

private slots:
    void init() { useGoodCamera(); }

    void addSendsRecordAndLocksControls_data();
    void addSendsRecordAndLocksControls();
    void failedAddClearsCameraIdAndKeepsAddEnabled();
    void removeSendsTheAddressReadAgain();
    void failedRemoveChangesNothing();
    void closingTheWindowKeepsDeviceAndMode();
    void userChoicesGoIntoTheRecord_data();
    void userChoicesGoIntoTheRecord();
    void typedDeviceIdIsReadBeforeTheAdd_data();
    void typedDeviceIdIsReadBeforeTheAdd();
};

void ClientVirtualDeviceTest::addSendsRecordAndLocksControls_data() {
    QTest::addColumn<int>("errorIndex");
    QTest::addColumn<QString>("cameraIdText");
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<std::int32_t>("cameraId");

    QTest::newRow("Refuse incomplete Images") << 0 << "7" << recordHex(kDeviceIp, kGroup, 7, 1) << 7;
    QTest::newRow("Ignore image errors") << 1 << "12" << recordHex(kDeviceIp, kGroup, 12, 2) << 12;
    QTest::newRow("Merge Mode - Release on complete")
        << 2 << "254" << recordHex(kDeviceIp, kGroup, 254, 3) << 254;
    QTest::newRow("Merge Mode - Release on new image")
        << 3 << "100" << recordHex(kDeviceIp, kGroup, 100, 4) << 100;
    QTest::newRow("camera ID not a number") << 1 << "abc" << recordHex(kDeviceIp, kGroup, 0, 2) << 0;
    QTest::newRow("camera ID with a letter after it")
        << 2 << "12x" << recordHex(kDeviceIp, kGroup, 0, 3) << 0;
    QTest::newRow("empty camera ID") << 3 << "" << recordHex(kDeviceIp, kGroup, 0, 4) << 0;
    QTest::newRow("negative camera ID") << 0 << "-3" << recordHex(kDeviceIp, kGroup, -3, 1) << -3;
}

void ClientVirtualDeviceTest::addSendsRecordAndLocksControls() {
    QFETCH(int, errorIndex);
    QFETCH(QString, cameraIdText);
    QFETCH(QByteArray, record);
    QFETCH(std::int32_t, cameraId);

    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    widget<QLineEdit>(window, "lineEdit_VirtualCameraId")->setText(cameraIdText);
    widget<QComboBox>(window, "comboBox_ErrorHandling")->setCurrentIndex(errorIndex);
    fake::clearCalls();

    click(window, "Button_AddVirtualDevice");

    QVERIFY(boxes.boxes().isEmpty());
    const auto adds = controlCalls(MC_ADD_VIRTUAL_DEVICE);
    QCOMPARE(adds.size(), std::size_t(1));
    QCOMPARE(adds.front().handle, 0u);
    QCOMPARE(adds.front().size, 16u);
    QCOMPARE(hex(adds.front().in), record);
    QCOMPARE(fake::camera().virtualDevices.size(), std::size_t(1));
    verifyAddedControls(window, true);
    QCOMPARE(labelText(window, "label_DeviceIp"), QStringLiteral("10.1.2.3"));
    QCOMPARE(labelText(window, "label_DeviceMulticastIp"), QStringLiteral("239.255.10.1"));

    // Live capture opens the camera ID that went into the record, as a plain camera number.
    click(window, "Button_StartLive");
    QCOMPARE(lastOpenedCameraId(), std::uint32_t(cameraId));
}

// A failed Add sets virtualCameraId to 0 even after an earlier device was added under 100.
void ClientVirtualDeviceTest::failedAddClearsCameraIdAndKeepsAddEnabled() {
    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    click(window, "Button_AddVirtualDevice");
    click(window, "Button_RemoveVirtualDevice");
    verifyAddedControls(window, false);
    QVERIFY(boxes.boxes().isEmpty());

    fake::setReply("cameraMulticastControl", MC_ADD_VIRTUAL_DEVICE, fake::Reply::fail(STATUS_ALREADY_EXISTS));
    click(window, "Button_AddVirtualDevice");
    QCOMPARE(boxes.texts(), QStringList{"Failed to add virtual device."});
    QCOMPARE(boxes.boxes()[0].title, kBoxTitle);
    verifyAddedControls(window, false);

    fake::clearCalls();
    startLiveSlot(window);
    QCOMPARE(lastOpenedCameraId(), 0u);
}

// The master may have moved the camera to another group since the Add: Remove re-reads and sends that.
void ClientVirtualDeviceTest::removeSendsTheAddressReadAgain() {
    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    widget<QComboBox>(window, "comboBox_ErrorHandling")->setCurrentIndex(3);
    click(window, "Button_AddVirtualDevice");
    QCOMPARE(hex(controlCalls(MC_ADD_VIRTUAL_DEVICE).front().in), recordHex(kDeviceIp, kGroup, 100, 4));

    fake::camera().multicastIp = {238, 1, 2, 3};
    fake::clearCalls();
    click(window, "Button_RemoveVirtualDevice");

    QVERIFY(boxes.boxes().isEmpty());
    QStringList expected{deviceQuery(kDevice1001), control(kDevice1001, MC_GET_MULTICAST_SUPPORT, 4),
                         control(kDevice1001, MC_GET_MULTICAST_ENABLED, 4),
                         control(kDevice1001, MC_GET_MULTICAST_IP, 4),
                         control(0, MC_REMOVE_VIRTUAL_DEVICE, 16)};
    QCOMPARE(describeAll(), expected);
    QCOMPARE(hex(controlCalls(MC_REMOVE_VIRTUAL_DEVICE).front().in),
             recordHex(kDeviceIp, {238, 1, 2, 3}, 100, 4));
    QVERIFY(fake::camera().virtualDevices.empty());
    verifyAddedControls(window, false);
    QCOMPARE(labelText(window, "label_DeviceMulticastIp"), QStringLiteral("238.1.2.3"));

    // virtualCameraId keeps the removed device's camera ID.
    fake::clearCalls();
    startLiveSlot(window);
    QCOMPARE(lastOpenedCameraId(), 100u);
}

void ClientVirtualDeviceTest::failedRemoveChangesNothing() {
    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    click(window, "Button_AddVirtualDevice");
    fake::setReply("cameraMulticastControl", MC_REMOVE_VIRTUAL_DEVICE, fake::Reply::fail(STATUS_NOT_FOUND));

    click(window, "Button_RemoveVirtualDevice");
    QCOMPARE(boxes.texts(), QStringList{"Failed to remove virtual device."});
    verifyAddedControls(window, true);

    click(window, "Button_StartLive");
    QCOMPARE(lastOpenedCameraId(), 100u);
}

// Neither the device nor the passive mode is undone when the window goes.
void ClientVirtualDeviceTest::closingTheWindowKeepsDeviceAndMode() {
    fake::camera().passiveMode = 1;
    fake::MessageBoxAnswerer boxes;
    {
        OrvynMulticastClient window;
        click(window, "Button_AddVirtualDevice");
        fake::clearCalls();
    }
    QVERIFY(boxes.boxes().isEmpty());
    QVERIFY(fake::callsOf("cameraMulticastControl").empty());
    QCOMPARE(fake::camera().virtualDevices.size(), std::size_t(1));
    QVERIFY(fake::camera().passiveInitialised);
}

void ClientVirtualDeviceTest::userChoicesGoIntoTheRecord_data() {
    QTest::addColumn<int>("errorIndex");
    QTest::addColumn<bool>("withMouse");
    QTest::newRow("second item, keys") << 1 << false;
    QTest::newRow("last item, keys") << 3 << false;
    QTest::newRow("third item, mouse") << 2 << true;
    QTest::newRow("first item, mouse") << 0 << true;
}

// The camera ID typed and the error handling chosen by keyboard or mouse, then Add and Remove clicked: each
// button runs its slot once, and no focus change on the way reads the camera besides.
void ClientVirtualDeviceTest::userChoicesGoIntoTheRecord() {
    QFETCH(int, errorIndex);
    QFETCH(bool, withMouse);
    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    QVERIFY(fake::showActive(window));
    QVERIFY(fake::typeInto(widget<QLineEdit>(window, "lineEdit_VirtualCameraId"), QStringLiteral("42")));
    QVERIFY(fake::chooseItem(widget<QComboBox>(window, "comboBox_ErrorHandling"), errorIndex, withMouse));
    fake::clearCalls();

    QTest::mouseClick(widget<QPushButton>(window, "Button_AddVirtualDevice"), Qt::LeftButton);
    const QStringList read{deviceQuery(kDevice1001), control(kDevice1001, MC_GET_MULTICAST_SUPPORT, 4),
                           control(kDevice1001, MC_GET_MULTICAST_ENABLED, 4),
                           control(kDevice1001, MC_GET_MULTICAST_IP, 4)};
    QCOMPARE(describeAll(), read + QStringList{control(0, MC_ADD_VIRTUAL_DEVICE, 16)});
    QCOMPARE(hex(controlCalls(MC_ADD_VIRTUAL_DEVICE).front().in),
             recordHex(kDeviceIp, kGroup, 42, errorIndex + 1));
    verifyAddedControls(window, true);

    fake::clearCalls();
    QTest::mouseClick(widget<QPushButton>(window, "Button_RemoveVirtualDevice"), Qt::LeftButton);
    QCOMPARE(describeAll(), read + QStringList{control(0, MC_REMOVE_VIRTUAL_DEVICE, 16)});
    QCOMPARE(hex(controlCalls(MC_REMOVE_VIRTUAL_DEVICE).front().in),
             recordHex(kDeviceIp, kGroup, 42, errorIndex + 1));
    verifyAddedControls(window, false);
    QVERIFY(fake::camera().virtualDevices.empty());
    QVERIFY(boxes.boxes().isEmpty());
}

void ClientVirtualDeviceTest::typedDeviceIdIsReadBeforeTheAdd_data() {
    QTest::addColumn<bool>("cameraAnswers");
    QTest::newRow("camera answers") << true;
    QTest::newRow("no camera answers") << false;
}

// A click on Add straight after typing a device ID first finishes that edit: the new camera is read and the
// refresh decides whether Add can still be clicked, as when the edit had been finished before.
void ClientVirtualDeviceTest::typedDeviceIdIsReadBeforeTheAdd() {
    QFETCH(bool, cameraAnswers);
    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    QVERIFY(fake::showActive(window));
    QVERIFY(fake::typeInto(widget<QLineEdit>(window, "lineEdit_DeviceId"), QStringLiteral("2002")));
    if (!cameraAnswers)
        fake::setReply("cameraDeviceQuery", DEVICE_QUERY_GET_INFO, fake::Reply::fail(STATUS_NO_CAMERA));
    fake::clearCalls();

    QTest::mouseClick(widget<QPushButton>(window, "Button_AddVirtualDevice"), Qt::LeftButton);
    const std::uint32_t device2002 = 2002u | SELECT_BY_DEVICE_ID;
    if (cameraAnswers) {
        const QStringList read{deviceQuery(device2002), control(device2002, MC_GET_MULTICAST_SUPPORT, 4),
                               control(device2002, MC_GET_MULTICAST_ENABLED, 4),
                               control(device2002, MC_GET_MULTICAST_IP, 4)};
        QCOMPARE(describeAll(), read + read + QStringList{control(0, MC_ADD_VIRTUAL_DEVICE, 16)});
        QVERIFY(boxes.boxes().isEmpty());
        verifyAddedControls(window, true);
    } else {
        // The failed read disables the group with the Add button before the click reaches it.
        QCOMPARE(describeAll(), QStringList{deviceQuery(device2002)});
        QCOMPARE(boxes.texts(), QStringList{"Failed to get device information (Device ID 2002)."});
        QVERIFY(!widget<QGroupBox>(window, "groupBox_CameraConfiguration")->isEnabled());
        QVERIFY(fake::camera().virtualDevices.empty());
    }
}

QTEST_MAIN(ClientVirtualDeviceTest)
#include "test_client_virtual_device.moc"
