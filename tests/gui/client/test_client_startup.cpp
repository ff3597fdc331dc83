// Start-up of the client window: its defaults, the read of the system's passive multicast mode into the
// check box before the first device read, and the window that opens when no camera 1001 answers.
#include <QGroupBox>
#include <QtTest>

#include "client_test_support.h"

using namespace clienttest;

class ClientStartupTest : public QObject {
    Q_OBJECT

private slots:
    void init() { useGoodCamera(); }

    void constructorSetsDefaults();
    void passiveModeDecidesStartupCalls_data();
    void passiveModeDecidesStartupCalls();
    void noCamera1001ShowsOneBoxAndDisablesConfiguration();
    void finishingTheSameTextAgainRetriesTheRead();
};

void ClientStartupTest::constructorSetsDefaults() {
    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    QVERIFY(boxes.boxes().isEmpty());
    QCOMPARE(widget<QLineEdit>(window, "lineEdit_VirtualCameraId")->text(), QStringLiteral("100"));
    QCOMPARE(widget<QLineEdit>(window, "lineEdit_DeviceId")->text(), QStringLiteral("1001"));
    QCOMPARE(widget<QComboBox>(window, "comboBox_ErrorHandling")->currentIndex(), 0);
    QVERIFY(fake::callsOf("cameraOpen").empty());

    // A good camera read: the configuration is open, live control waits for a virtual device.
    auto *configuration = widget<QGroupBox>(window, "groupBox_CameraConfiguration");
    auto *control = widget<QGroupBox>(window, "groupBox_CameraControl");
    QVERIFY(configuration->isEnabled());
    QVERIFY(!control->isEnabled());
    QVERIFY(widget<QGroupBox>(window, "groupBox_SystemConfiguration")->isEnabled());
    QVERIFY(widget<QLineEdit>(window, "lineEdit_DeviceId")->isEnabled());
    QVERIFY(widget<QPushButton>(window, "Button_AddVirtualDevice")->isEnabled());
    QVERIFY(!widget<QPushButton>(window, "Button_RemoveVirtualDevice")->isEnabled());
    QVERIFY(widget<QLineEdit>(window, "lineEdit_VirtualCameraId")->isEnabled());
    QVERIFY(widget<QComboBox>(window, "comboBox_ErrorHandling")->isEnabled());
    QVERIFY(widget<QPushButton>(window, "Button_StartLive")->isEnabledTo(control));
    QVERIFY(!widget<QPushButton>(window, "Button_StopLive")->isEnabledTo(control));
    QCOMPARE(labelText(window, "label_DeviceIp"), QStringLiteral("10.1.2.3"));
    QCOMPARE(labelText(window, "label_DeviceMulticastIp"), QStringLiteral("239.255.10.1"));

    auto *timer = window.findChild<QTimer *>();
    QVERIFY(timer != nullptr);
    QCOMPARE(timer->interval(), 20);
    QVERIFY(!timer->isSingleShot());
    QVERIFY(!timer->isActive());
}

void ClientStartupTest::passiveModeDecidesStartupCalls_data() {
    QTest::addColumn<int>("readStatus");
    QTest::addColumn<int>("modeReported");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<QStringList>("passiveCalls");

    const QString get = control(0, MC_GET_PASSIVE_MODE, 4);
    const QString set = control(0, MC_SET_PASSIVE_MODE, 4);
    const QString init = control(0, MC_PASSIVE_INIT, 0);
    QTest::newRow("mode on") << 0 << 1 << true << QStringList{get, set, get, init};
    QTest::newRow("mode on as any non-zero value") << 0 << 5 << true << QStringList{get, set, get, init};
    QTest::newRow("mode off") << 0 << 0 << false << QStringList{get};
    // The library writes "on" but reports a failure: the value is not used and nothing is said.
    QTest::newRow("mode unreadable") << int(STATUS_STATE_FILE_ERROR) << 1 << false << QStringList{get};
}

// The passive mode is read first; the check-box slot runs only when the mode is on; then device 1001 is read.
void ClientStartupTest::passiveModeDecidesStartupCalls() {
    QFETCH(int, readStatus);
    QFETCH(int, modeReported);
    QFETCH(bool, checked);
    QFETCH(QStringList, passiveCalls);

    fake::camera().passiveMode = modeReported;
    if (readStatus != 0)
        fake::queueReply("cameraMulticastControl", MC_GET_PASSIVE_MODE,
                         fake::Reply::int32(readStatus, modeReported));

    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;

    QStringList expected = passiveCalls;
    expected << deviceQuery(kDevice1001) << control(kDevice1001, MC_GET_MULTICAST_SUPPORT, 4)
             << control(kDevice1001, MC_GET_MULTICAST_ENABLED, 4)
             << control(kDevice1001, MC_GET_MULTICAST_IP, 4);
    QCOMPARE(describeAll(), expected);
    QVERIFY(boxes.boxes().isEmpty());
    QCOMPARE(widget<QCheckBox>(window, "checkBox_PassiveMulticastMode")->isChecked(), checked);

    // The first read passes a value preset to 0; the slot sets the mode to 1 and inits with no parameter.
    const auto gets = controlCalls(MC_GET_PASSIVE_MODE);
    QCOMPARE(hex(gets.front().in), QByteArray("00 00 00 00"));
    if (checked) {
        const auto sets = controlCalls(MC_SET_PASSIVE_MODE);
        QCOMPARE(fake::int32Of(sets.front().in), 1);
        QVERIFY(controlCalls(MC_PASSIVE_INIT).front().pointer == nullptr);
    }
    QCOMPARE(fake::camera().passiveInitialised, checked);
}

void ClientStartupTest::noCamera1001ShowsOneBoxAndDisablesConfiguration() {
    fake::setReply("cameraDeviceQuery", DEVICE_QUERY_GET_INFO, fake::Reply::fail(STATUS_NO_CAMERA));
    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;

    QCOMPARE(boxes.boxes().size(), 1);
    QCOMPARE(boxes.boxes()[0].title, kBoxTitle);
    QCOMPARE(boxes.boxes()[0].text, QStringLiteral("Failed to get device information (Device ID 1001)."));
    QCOMPARE(boxes.boxes()[0].icon, QMessageBox::Warning);
    QCOMPARE(boxes.boxes()[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // The failed query reads nothing else.
    QCOMPARE(describeAll(), (QStringList{control(0, MC_GET_PASSIVE_MODE, 4), deviceQuery(kDevice1001)}));

    QCOMPARE(widget<QLineEdit>(window, "lineEdit_DeviceId")->text(), QStringLiteral("1001"));
    QVERIFY(!widget<QGroupBox>(window, "groupBox_CameraConfiguration")->isEnabled());
    QVERIFY(!widget<QGroupBox>(window, "groupBox_CameraControl")->isEnabled());
    QCOMPARE(labelText(window, "label_DeviceIp"), QStringLiteral("-"));
    QCOMPARE(labelText(window, "label_DeviceMulticastIp"), QStringLiteral("-"));
    QVERIFY(widget<QCheckBox>(window, "checkBox_PassiveMulticastMode")->isEnabled());
    QVERIFY(widget<QLineEdit>(window, "lineEdit_DeviceId")->isEnabled());
}

// After the failed start-up read deviceId is 0, so finishing "1001" again reads the camera once more.
void ClientStartupTest::finishingTheSameTextAgainRetriesTheRead() {
    fake::queueReply("cameraDeviceQuery", DEVICE_QUERY_GET_INFO, fake::Reply::fail(STATUS_TIMEOUT));
    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    QCOMPARE(boxes.texts(), QStringList{"Failed to get device information (Device ID 1001)."});
    fake::clearCalls();
    boxes.clear();

    enterDeviceId(window, QStringLiteral("1001"));
    QVERIFY(boxes.boxes().isEmpty());
    QCOMPARE(fake::callsOf("cameraDeviceQuery").size(), std::size_t(1));
    QCOMPARE(fake::callsOf("cameraDeviceQuery").front().handle, kDevice1001);
    QVERIFY(widget<QGroupBox>(window, "groupBox_CameraConfiguration")->isEnabled());
    QCOMPARE(labelText(window, "label_DeviceMulticastIp"), QStringLiteral("239.255.10.1"));

    // Now deviceId is 1001: the same text again reads nothing.
    fake::clearCalls();
    enterDeviceId(window, QStringLiteral("1001"));
    QVERIFY(fake::calls().empty());
}

QTEST_MAIN(ClientStartupTest)
#include "test_client_startup.moc"
