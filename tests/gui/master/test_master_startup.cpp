// Start-up and the device information read: the read of device 1001 inside the constructor, each
// outcome of readDeviceInfo, and finishing the device ID edit.
#include <cstring>
#include <optional>

#include <QtTest>

#include "master_test_support.h"
#include "user_input.h"

using support::widget;

namespace {

void setPersistentIp(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    const std::uint8_t ip[4] = {a, b, c, d};
    std::memcpy(fake::camera().deviceInfo.persistentIp, ip, 4);
}

// setText does not emit editingFinished, so the signal is emitted by hand. The slot runs before
// this returns, including any boxes it shows.
void finishDeviceIdEdit(QWidget &window, const QString &text) {
    auto *edit = widget<QLineEdit>(window, "lineEdit_DeviceId");
    edit->setText(text);
    emit edit->editingFinished();
}

const QString kNoPersistentIp = QStringLiteral(
    "The multicast feature is only working if the camera has a persistant ip address. Use the Kamsetta to "
    "set "
    "a persistant ip for the camera you want to use.");
const QString kNotSupported = QStringLiteral("Multicast mode is not supported by this camera.");
const QString kNoState = QStringLiteral("Failed to read out the state of the multicast mode.");
const QString kNoAddress = QStringLiteral("Failed to read out the multicast address.");
const QString kInvalidAddress = QStringLiteral("The camera does not have a valid multicast address.");

// What the camera answers when the user enters device ID 2002; its multicast mode is on in every case.
enum class Device2002 { Good, NoPersistentIp, NotSupported, NoState, NoAddress, InvalidAddress, NoAnswer };

void script2002(Device2002 device) {
    // The window was built with multicast off, so reading "on" from 2002 changes the check box
    // from unticked to ticked. That change triggers a write of its own, whose timing the tests
    // compare.
    fake::camera().multicastEnabled = 1;
    switch (device) {
        case Device2002::Good:
            break;
        case Device2002::NoPersistentIp:
            setPersistentIp(0, 0, 0, 0);
            break;
        case Device2002::NotSupported:
            // Only one of the two support bits; both are needed for multicast to count as
            // supported.
            fake::camera().multicastSupport = 1;
            break;
        case Device2002::NoState:
            // A set reply stays in force for every later call with this command, unlike a queued
            // one. The read back after a write fails in the same way.
            fake::setReply("cameraMulticastControl", MC_GET_MULTICAST_ENABLED,
                           fake::Reply::fail(STATUS_TIMEOUT));
            break;
        case Device2002::NoAddress:
            fake::setReply("cameraMulticastControl", MC_GET_MULTICAST_IP, fake::Reply::fail(STATUS_TIMEOUT));
            break;
        case Device2002::InvalidAddress:
            // The first octet 10 lies outside the multicast range of 224 to 239.
            fake::camera().multicastIp = {10, 1, 2, 3};
            break;
        case Device2002::NoAnswer:
            fake::setReply("cameraDeviceQuery", DEVICE_QUERY_GET_INFO, fake::Reply::fail(STATUS_NO_CAMERA));
            break;
    }
}

// Every library call with its selector and, for a mode write, the value written.
QStringList selectorTrace() {
    // Entries look like "cameraMulticastControl 0x1012 to 0x8000 = 1": operation, command and
    // handle in hexadecimal, then the written value.
    QStringList trace;
    for (const fake::Call &call : fake::calls()) {
        QString entry = QStringLiteral("%1 0x%2 to 0x%3")
                            .arg(QString::fromStdString(call.op))
                            .arg(call.command, 0, 16)
                            .arg(call.handle, 0, 16);
        if (call.command == MC_SET_MULTICAST_ENABLED)
            entry += QStringLiteral(" = %1").arg(fake::int32Of(call.in));
        trace << entry;
    }
    return trace;
}

// What one finish of the device ID edit did: the calls, the boxes with the number of calls made by the time
// each was up, and the window afterwards.
struct EditOutcome {
    QStringList calls;
    QStringList texts;
    // Runs parallel to texts: entry i is the number of calls made when box i was up. {4, 4} means
    // that both boxes came after the fourth call with none in between.
    QList<int> callsBeforeBox;
    bool checked = false;
    // Taken from the camera control group, which is enabled only after a successful device read.
    bool deviceValid = false;
};

// Enters 2002 in a fresh window, as a program does (no `end`) or as a user does.
void enter2002(Device2002 device, std::optional<fake::EditEnd> end, EditOutcome &outcome) {
    // The reset is needed here as well as in init, since one test calls this twice and the second
    // run must not see the first one's script. The result goes out through outcome because QVERIFY
    // needs a function returning void; callers have to check for a failure themselves.
    fake::reset();
    // Records the call count while each box is up, which places the boxes among the library calls.
    fake::MessageBoxAnswerer answerer([] { return QVariant(int(fake::calls().size())); });
    OrvynMulticastMaster window;
    QVERIFY(answerer.boxes().isEmpty());
    // Scripted after the constructor has read device 1001 with the default answers, so the script
    // affects only the read of 2002. Clearing the calls next makes the counts start at the edit.
    script2002(device);
    fake::clearCalls();
    fake::enterText(widget<QLineEdit>(window, "lineEdit_DeviceId"), QStringLiteral("2002"), end,
                    widget<QLineEdit>(window, "lineEdit_MulticastIP"));
    outcome.calls = selectorTrace();
    outcome.texts = answerer.texts();
    for (const auto &box : answerer.boxes()) outcome.callsBeforeBox << box.observation.toInt();
    outcome.checked = widget<QCheckBox>(window, "checkBox_MulticastMode")->isChecked();
    outcome.deviceValid = widget<QGroupBox>(window, "groupBox_CameraControl")->isEnabled();
}

}  // namespace

// Lets QtTest store the enum in a data column. It has to stand outside the unnamed namespace and
// before the first addColumn that uses the type.
Q_DECLARE_METATYPE(Device2002)

class MasterStartupTest : public QObject {
    Q_OBJECT

private slots:
    // Puts back the replies and camera values that an earlier test or data row has set, as set
    // replies would otherwise stay in force.
    void init() { fake::reset(); }

    void noCameraAtStartUp() {
        // Must come before the window is built, because the constructor performs the read.
        fake::setReply("cameraDeviceQuery", DEVICE_QUERY_GET_INFO, fake::Reply::fail(STATUS_NO_CAMERA));
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        // The box came up inside the constructor, before the window is shown.
        QCOMPARE(answerer.texts(), QStringList{support::deviceInfoFailure(1001)});
        QCOMPARE(answerer.boxes()[0].title, QStringLiteral("Orvyn Multicast Master"));
        QCOMPARE(answerer.boxes()[0].icon, QMessageBox::Warning);
        QVERIFY(!window.isVisible());

        // A failed device query ends the read: none of the multicast queries follows.
        QCOMPARE(support::callTrace(), support::traceOf({"cameraDeviceQuery 0x2010001"}));
        const fake::Call &query = fake::calls()[0];
        QCOMPARE(query.handle, support::kSelector1001);
        QCOMPARE(query.size, 640u);
        QCOMPARE(query.in, std::vector<std::uint8_t>(640, 0));  // zeroed before the query

        QCOMPARE(widget<QLineEdit>(window, "lineEdit_DeviceId")->text(), QStringLiteral("1001"));
        QVERIFY(widget<QLineEdit>(window, "lineEdit_DeviceId")->isEnabled());
        QVERIFY(!widget<QGroupBox>(window, "groupBox_CameraConfiguration")->isEnabled());
        QVERIFY(!widget<QGroupBox>(window, "groupBox_CameraControl")->isEnabled());
        QVERIFY(!widget<QGroupBox>(window, "groupBox_ClientUsage")->isEnabled());
        QVERIFY(widget<QLineEdit>(window, "lineEdit_MulticastIP")->text().isEmpty());
        QVERIFY(support::showsWhiteIdlePicture(window));
        QTimer *timer = support::captureTimer(window);
        QVERIFY(timer != nullptr);
        // The timer is created with its interval but not started; ticks begin with Start Live.
        QVERIFY(!timer->isActive());
        QCOMPARE(timer->interval(), 20);
    }

    void goodCameraAtStartUp() {
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        QVERIFY(answerer.boxes().isEmpty());
        // The read asks for the device information, then the multicast support, the mode and the
        // address, in that order. Each step is reached only if the ones before it allow it, which
        // the call counts in the outcome table rely on.
        QCOMPARE(support::callTrace(),
                 support::traceOf({"cameraDeviceQuery 0x2010001", "cameraMulticastControl 0x1014",
                                   "cameraMulticastControl 0x1013", "cameraMulticastControl 0x1011"}));
        for (const fake::Call &call : fake::calls()) {
            // No camera is open at this point, so the queries are addressed by the device selector
            // instead of a handle.
            QCOMPARE(call.handle, support::kSelector1001);
            if (call.op == "cameraMulticastControl") QCOMPARE(call.size, 4u);
        }
        QVERIFY(widget<QGroupBox>(window, "groupBox_CameraConfiguration")->isEnabled());
        QVERIFY(widget<QGroupBox>(window, "groupBox_CameraControl")->isEnabled());
        QVERIFY(widget<QGroupBox>(window, "groupBox_ClientUsage")->isEnabled());
        QVERIFY(widget<QPushButton>(window, "Button_StartLive")->isEnabled());
        QVERIFY(!widget<QPushButton>(window, "Button_StopLive")->isEnabled());
        QVERIFY(widget<QCheckBox>(window, "checkBox_MulticastMode")->isEnabled());
        // The camera reports the mode as off, so the box does not change and no write follows the
        // four queries.
        QVERIFY(!widget<QCheckBox>(window, "checkBox_MulticastMode")->isChecked());
        QVERIFY(widget<QLineEdit>(window, "lineEdit_MulticastIP")->isEnabled());
        QVERIFY(widget<QPushButton>(window, "Button_SetMulticastIp")->isEnabled());
        QCOMPARE(widget<QLineEdit>(window, "lineEdit_MulticastIP")->text(), QStringLiteral("239.255.10.1"));
        QCOMPARE(widget<QLabel>(window, "label_DeviceId")->text(), QStringLiteral("-"));
        QVERIFY(support::showsWhiteIdlePicture(window));
    }

    void cameraWithMulticastOnIsWrittenBackDuringStartUp() {
        fake::camera().multicastEnabled = 1;
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        QVERIFY(answerer.boxes().isEmpty());
        // The refresh ticks the box; its slot writes 1 and reads back, all inside the constructor.
        QCOMPARE(support::callTrace(),
                 support::traceOf({"cameraDeviceQuery 0x2010001", "cameraMulticastControl 0x1014",
                                   "cameraMulticastControl 0x1013", "cameraMulticastControl 0x1011",
                                   "cameraMulticastControl 0x1012", "cameraMulticastControl 0x1013"}));
        // Index 4 is the first call after the four reads. It writes the value the camera already
        // has, so its mode does not change.
        const fake::Call &set = fake::calls()[4];
        QCOMPARE(set.handle, support::kSelector1001);
        QCOMPARE(set.size, 4u);
        QCOMPARE(fake::int32Of(set.in), 1);
        QVERIFY(widget<QCheckBox>(window, "checkBox_MulticastMode")->isChecked());
        QCOMPARE(widget<QLineEdit>(window, "lineEdit_MulticastIP")->text(), QStringLiteral("239.255.10.1"));
    }

    // Each row names the outcome of every step and what the window makes of it. The four statuses
    // are 0 for the fake's normal answer or a failure code, and libraryCalls tells how far the
    // read got: 1 after the device query, 2 after support, 3 after the mode and 4 after the
    // address.
    void readDeviceInfoOutcomes_data() {
        QTest::addColumn<int>("deviceStatus");
        QTest::addColumn<int>("supportStatus");
        QTest::addColumn<int>("enabledStatus");
        QTest::addColumn<int>("addressStatus");
        QTest::addColumn<bool>("persistentIp");
        QTest::addColumn<int>("support");
        QTest::addColumn<int>("firstOctet");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<int>("libraryCalls");
        QTest::addColumn<bool>("deviceValid");
        QTest::addColumn<bool>("checkBoxEnabled");
        QTest::addColumn<QString>("addressText");

        const QString failure = support::deviceInfoFailure(1001);
        QTest::newRow("device query fails") << 2 << 0 << 0 << 0 << true << 3 << 239 << QStringList{failure}
                                            << 1 << false << false << QString();
        QTest::newRow("support query fails") << 0 << 3 << 0 << 0 << true << 3 << 239 << QStringList{failure}
                                             << 2 << false << false << QString();
        QTest::newRow("only bit 0 of support")
            << 0 << 0 << 0 << 0 << true << 1 << 239 << QStringList{kNotSupported} << 2 << true << false
            << QStringLiteral("0.0.0.0");
        QTest::newRow("only bit 1 of support")
            << 0 << 0 << 0 << 0 << true << 2 << 239 << QStringList{kNotSupported} << 2 << true << false
            << QStringLiteral("0.0.0.0");
        QTest::newRow("no support flags") << 0 << 0 << 0 << 0 << true << 0 << 239
                                          << QStringList{kNotSupported} << 2 << true << false << QString();
        // Two boxes: the step reports its own failure first, then the failed read as a whole is
        // reported and the device counts as invalid.
        QTest::newRow("enabled-state query fails")
            << 0 << 0 << 3 << 0 << true << 3 << 239 << QStringList{kNoState, failure} << 3 << false << false
            << QStringLiteral("0.0.0.0");
        QTest::newRow("address query fails")
            << 0 << 0 << 0 << 3 << true << 3 << 239 << QStringList{kNoAddress, failure} << 4 << false << false
            << QStringLiteral("0.0.0.0");
        // This row and the next three test both ends of the range: 223 and 240 are refused, 224
        // and 239 accepted. A refused address leaves the device valid and only the check box
        // disabled.
        QTest::newRow("first octet 223")
            << 0 << 0 << 0 << 0 << true << 3 << 223 << QStringList{kInvalidAddress} << 4 << true << false
            << QStringLiteral("223.1.2.3");
        QTest::newRow("first octet 240")
            << 0 << 0 << 0 << 0 << true << 3 << 240 << QStringList{kInvalidAddress} << 4 << true << false
            << QStringLiteral("240.1.2.3");
        QTest::newRow("first octet 224") << 0 << 0 << 0 << 0 << true << 3 << 224 << QStringList{} << 4 << true
                                         << true << QStringLiteral("224.1.2.3");
        QTest::newRow("first octet 239") << 0 << 0 << 0 << 0 << true << 3 << 239 << QStringList{} << 4 << true
                                         << true << QStringLiteral("239.1.2.3");
        // A missing persistent address gives a warning but does not stop the read; all four calls
        // are made and the check box stays usable.
        QTest::newRow("no persistent ip, valid address")
            << 0 << 0 << 0 << 0 << false << 3 << 239 << QStringList{kNoPersistentIp} << 4 << true << true
            << QStringLiteral("239.1.2.3");
        QTest::newRow("no persistent ip, support query fails")
            << 0 << 3 << 0 << 0 << false << 3 << 239 << QStringList{kNoPersistentIp, failure} << 2 << false
            << false << QString();
        QTest::newRow("no persistent ip, invalid address")
            << 0 << 0 << 0 << 0 << false << 3 << 0 << QStringList{kNoPersistentIp, kInvalidAddress} << 4
            << true << false << QStringLiteral("0.1.2.3");
    }
    void readDeviceInfoOutcomes() {
        QFETCH(int, deviceStatus);
        QFETCH(int, supportStatus);
        QFETCH(int, enabledStatus);
        QFETCH(int, addressStatus);
        QFETCH(bool, persistentIp);
        QFETCH(int, support);
        QFETCH(int, firstOctet);
        QFETCH(QStringList, messages);
        QFETCH(int, libraryCalls);
        QFETCH(bool, deviceValid);
        QFETCH(bool, checkBoxEnabled);
        QFETCH(QString, addressText);

        // Status 0 sets no reply, so the fake's normal answer applies.
        if (deviceStatus != 0)
            fake::setReply("cameraDeviceQuery", DEVICE_QUERY_GET_INFO, fake::Reply::fail(deviceStatus));
        if (supportStatus != 0)
            fake::setReply("cameraMulticastControl", MC_GET_MULTICAST_SUPPORT,
                           fake::Reply::fail(supportStatus));
        if (enabledStatus != 0)
            fake::setReply("cameraMulticastControl", MC_GET_MULTICAST_ENABLED,
                           fake::Reply::fail(enabledStatus));
        if (addressStatus != 0)
            fake::setReply("cameraMulticastControl", MC_GET_MULTICAST_IP, fake::Reply::fail(addressStatus));
        if (!persistentIp) setPersistentIp(0, 0, 0, 0);
        fake::camera().multicastSupport = support;
        fake::camera().multicastIp = {std::uint8_t(firstOctet), 1, 2, 3};

        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        QCOMPARE(answerer.texts(), messages);
        QCOMPARE(int(fake::calls().size()), libraryCalls);
        QCOMPARE(widget<QGroupBox>(window, "groupBox_CameraConfiguration")->isEnabled(), deviceValid);
        QCOMPARE(widget<QGroupBox>(window, "groupBox_CameraControl")->isEnabled(), deviceValid);
        QCOMPARE(widget<QGroupBox>(window, "groupBox_ClientUsage")->isEnabled(), deviceValid);
        // isEnabled would also be false for a widget inside a disabled group. The attribute tells
        // whether the widget itself was disabled, so its state can be checked even when the group
        // around it is off.
        QCOMPARE(widget<QCheckBox>(window, "checkBox_MulticastMode")->testAttribute(Qt::WA_ForceDisabled),
                 !checkBoxEnabled);
        QCOMPARE(widget<QLineEdit>(window, "lineEdit_MulticastIP")->text(), addressText);
        // Without a persistent IP, only the address field and the Set button are held back.
        const bool addressUsable = persistentIp && deviceStatus == 0;
        QCOMPARE(!widget<QLineEdit>(window, "lineEdit_MulticastIP")->testAttribute(Qt::WA_ForceDisabled),
                 addressUsable);
        QCOMPARE(!widget<QPushButton>(window, "Button_SetMulticastIp")->testAttribute(Qt::WA_ForceDisabled),
                 addressUsable);
    }

    void earlierCameraValuesStayWhenAReadStopsEarly() {
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        QVERIFY(answerer.boxes().isEmpty());
        // Device 1002 has only one support bit: the read stops before the mode and the address.
        fake::camera().multicastSupport = 1;
        fake::camera().multicastIp = {230, 9, 9, 9};
        fake::clearCalls();
        finishDeviceIdEdit(window, QStringLiteral("1002"));
        QCOMPARE(answerer.texts(), QStringList{kNotSupported});
        QCOMPARE(fake::calls()[0].handle, std::uint32_t(1002 | SELECT_BY_DEVICE_ID));
        QCOMPARE(support::multicastCommands(), std::vector<std::uint32_t>{MC_GET_MULTICAST_SUPPORT});
        QCOMPARE(widget<QLineEdit>(window, "lineEdit_MulticastIP")->text(), QStringLiteral("239.255.10.1"));
        // The box keeps the state it had from device 1001, whereas a fresh window with one support
        // bit disables it.
        QVERIFY(widget<QCheckBox>(window, "checkBox_MulticastMode")->isEnabled());
        QVERIFY(widget<QGroupBox>(window, "groupBox_CameraControl")->isEnabled());
    }

    // Ending the edit by keyboard or mouse runs the slot inside Qt's key or focus handling; the warning boxes
    // it shows take the focus from the field meanwhile. The window must act as on one finish of the edit.
    void userEndingTheEditActsAsOneFinish_data() {
        QTest::addColumn<Device2002>("device");
        QTest::addColumn<fake::EditEnd>("end");
        const std::pair<Device2002, const char *> devices[] = {
            {Device2002::Good, "good camera"},
            {Device2002::NoPersistentIp, "no persistent ip"},
            {Device2002::NotSupported, "not supported"},
            {Device2002::NoState, "mode query fails"},
            {Device2002::NoAddress, "address query fails"},
            {Device2002::InvalidAddress, "invalid address"},
            {Device2002::NoAnswer, "no camera answers"}};
        // Three ways to end the edit with seven devices make 21 rows.
        for (fake::EditEnd end : {fake::EditEnd::Return, fake::EditEnd::Tab, fake::EditEnd::ClickElsewhere})
            for (const auto &[device, name] : devices)
                QTest::addRow("%s, %s", name, fake::editEndName(end)) << device << end;
    }
    void userEndingTheEditActsAsOneFinish() {
        QFETCH(Device2002, device);
        QFETCH(fake::EditEnd, end);
        // The programmatic edit sets the reference: the slot runs once, with no key or focus
        // handling around it. Every part of the user's edit must then match it.
        EditOutcome programmatic;
        enter2002(device, std::nullopt, programmatic);
        // A failed check inside enter2002 leaves only that function, so without this the
        // comparison would run on a half-filled outcome.
        if (QTest::currentTestFailed()) return;
        EditOutcome byUser;
        enter2002(device, end, byUser);
        if (QTest::currentTestFailed()) return;
        QCOMPARE(byUser.calls, programmatic.calls);
        QCOMPARE(byUser.texts, programmatic.texts);
        QCOMPARE(byUser.callsBeforeBox, programmatic.callsBeforeBox);
        QCOMPARE(byUser.checked, programmatic.checked);
        QCOMPARE(byUser.deviceValid, programmatic.deviceValid);
    }

    // The case where the two differed: the failed read sets deviceId to 0 before the refresh ticks the box,
    // so the refresh's write goes to selector 0 with device ID flag, after both boxes.
    void failedReadOfAModeOnCameraWritesAfterBothBoxes() {
        EditOutcome byUser;
        enter2002(Device2002::NoAddress, fake::EditEnd::Return, byUser);
        if (QTest::currentTestFailed()) return;
        QCOMPARE(byUser.texts, (QStringList{kNoAddress, support::deviceInfoFailure(2002)}));
        // Four calls before the first box are the device query and the three multicast queries,
        // the last of which fails. No write may come between the two boxes.
        QCOMPARE(byUser.callsBeforeBox, (QList<int>{4, 4}));
        // The handle 0x8000 is the device ID flag combined with ID 0. With the old ID still in
        // place the write would go to 2002 instead.
        QCOMPARE(byUser.calls.mid(4), (QStringList{"cameraMulticastControl 0x1012 to 0x8000 = 1",
                                                   "cameraMulticastControl 0x1013 to 0x8000"}));
        // The mode was read successfully before the address failed, so the box is ticked although
        // the device is invalid.
        QVERIFY(byUser.checked);
        QVERIFY(!byUser.deviceValid);
    }

    // Return finishes the edit; leaving the field afterwards may finish it again with the same number,
    // which reads nothing.
    void leavingTheFieldAfterReturnReadsNothingMore() {
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        // Focus and key events reach the field only in an active window.
        QVERIFY(fake::showActive(window));
        auto *edit = widget<QLineEdit>(window, "lineEdit_DeviceId");
        QVERIFY(fake::typeInto(edit, QStringLiteral("2002")));
        fake::clearCalls();
        QTest::keyClick(edit, Qt::Key_Return);
        // Four calls are the plain read; multicast is off here, so no write follows.
        QCOMPARE(fake::calls().size(), std::size_t{4});
        QCOMPARE(fake::calls()[0].handle, std::uint32_t(2002 | SELECT_BY_DEVICE_ID));
        fake::clearCalls();
        QTest::keyClick(edit, Qt::Key_Tab);
        QVERIFY(!edit->hasFocus());
        QVERIFY(fake::calls().empty());
        QVERIFY(answerer.boxes().isEmpty());
    }

    void sameDeviceIdOnlyRefreshes() {
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        auto *address = widget<QLineEdit>(window, "lineEdit_MulticastIP");
        // Changing the text alone reads nothing. It gives the refresh something visible to
        // overwrite.
        address->setText(QStringLiteral("typed but not set"));
        fake::clearCalls();
        finishDeviceIdEdit(window, QStringLiteral("1001"));
        QVERIFY(fake::calls().empty());
        QVERIFY(answerer.boxes().isEmpty());
        // The refresh ran: the typed address is replaced by the camera's.
        QCOMPARE(address->text(), QStringLiteral("239.255.10.1"));
    }

    void failedDeviceIdFallsBackToZeroAndRepeatsTheRead() {
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        fake::setReply("cameraDeviceQuery", DEVICE_QUERY_GET_INFO, fake::Reply::fail(STATUS_NO_CAMERA));
        fake::clearCalls();
        finishDeviceIdEdit(window, QStringLiteral("4711"));
        QCOMPARE(answerer.texts(), QStringList{support::deviceInfoFailure(4711)});
        // The fallback to ID 0 does not start a read of device 0; there is just the one failed
        // query.
        QCOMPARE(fake::calls().size(), std::size_t{1});
        QCOMPARE(fake::calls()[0].handle, std::uint32_t(4711 | SELECT_BY_DEVICE_ID));
        QCOMPARE(widget<QLineEdit>(window, "lineEdit_DeviceId")->text(), QStringLiteral("4711"));
        QVERIFY(!widget<QGroupBox>(window, "groupBox_CameraConfiguration")->isEnabled());
        QVERIFY(!widget<QGroupBox>(window, "groupBox_CameraControl")->isEnabled());
        QVERIFY(!widget<QGroupBox>(window, "groupBox_ClientUsage")->isEnabled());
        // The earlier camera's address stays in the field, behind the disabled group.
        QCOMPARE(widget<QLineEdit>(window, "lineEdit_MulticastIP")->text(), QStringLiteral("239.255.10.1"));

        // deviceId is 0 now, so the same text reads again; this time the camera answers.
        fake::clearReply("cameraDeviceQuery", DEVICE_QUERY_GET_INFO);
        fake::clearCalls();
        answerer.clear();
        finishDeviceIdEdit(window, QStringLiteral("4711"));
        QVERIFY(answerer.boxes().isEmpty());
        QCOMPARE(fake::calls()[0].handle, std::uint32_t(4711 | SELECT_BY_DEVICE_ID));
        QVERIFY(widget<QGroupBox>(window, "groupBox_CameraControl")->isEnabled());
    }

    void deviceIdBeyond32767IsNoCamera_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("shown");
        QTest::newRow("32768") << QStringLiteral("32768") << 32768;
        // 33769 is 32768 + 1001, and the flag is 0x8000 = 32768. Combining the two would give
        // exactly the selector of camera 1001, so the range has to be checked before the selector
        // is built.
        QTest::newRow("33769, which would select 1001") << QStringLiteral("33769") << 33769;
        QTest::newRow("65535") << QStringLiteral("65535") << 65535;
        QTest::newRow("100000") << QStringLiteral("100000") << 100000;
        QTest::newRow("-1") << QStringLiteral("-1") << -1;
    }
    // Camera 1001 answers, but no number past 32767 may reach it: the usual box, nothing read, groups off.
    void deviceIdBeyond32767IsNoCamera() {
        QFETCH(QString, text);
        QFETCH(int, shown);
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        QVERIFY(widget<QGroupBox>(window, "groupBox_CameraControl")->isEnabled());
        fake::clearCalls();
        finishDeviceIdEdit(window, text);
        // The box shows the number as typed, not one cut down to the valid range.
        QCOMPARE(answerer.texts(), QStringList{support::deviceInfoFailure(shown)});
        QVERIFY(fake::calls().empty());
        QVERIFY(!widget<QGroupBox>(window, "groupBox_CameraConfiguration")->isEnabled());
        QVERIFY(!widget<QGroupBox>(window, "groupBox_CameraControl")->isEnabled());
        QVERIFY(!widget<QGroupBox>(window, "groupBox_ClientUsage")->isEnabled());
        // Start Live then opens nothing: deviceId fell back to 0.
        widget<QPushButton>(window, "Button_StartLive")->click();
        // Accepts either no open at all or one aimed at ID 0. The order matters: front is
        // evaluated only when the list is not empty.
        QVERIFY(fake::callsOf("cameraOpen").empty() ||
                fake::callsOf("cameraOpen").front().handle == std::uint32_t(SELECT_BY_DEVICE_ID));
    }

    void textThatIsNoNumberReadsDeviceZero() {
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        fake::clearCalls();
        // The text converts to 0, which differs from 1001, so a read takes place. Zero is within
        // the allowed range and gives the bare flag as selector.
        finishDeviceIdEdit(window, QStringLiteral("abc"));
        QCOMPARE(fake::calls()[0].op, std::string("cameraDeviceQuery"));
        QCOMPARE(fake::calls()[0].handle, std::uint32_t(SELECT_BY_DEVICE_ID));
    }
};

QTEST_MAIN(MasterStartupTest)
#include "test_master_startup.moc"
