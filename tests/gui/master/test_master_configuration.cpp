// The camera's multicast configuration: the check box with its re-entrant refresh, and the Set slot's
// parsing, sending and re-read.
#include <QtTest>

#include "master_test_support.h"
#include "user_input.h"

// Drives the master window through its multicast widgets while a fake camera library records the
// calls and gives scripted answers. The fake is shared state, so it is reset before each test; the
// message box answerer is then created ahead of the window, whose constructor already reads the
// camera and may show a box. Where the exact calls matter, the record is cleared after
// construction, so that only the action under test is compared. The checks then look at the calls,
// the box texts, the widgets and the fake camera's own state.
Q_DECLARE_METATYPE(std::vector<std::uint8_t>)

using support::widget;

namespace {

// Expected when the typed text splits into fewer than four parts; nothing is sent to the camera in
// that case.
const QString kShortAddress = QStringLiteral(
    "Enter the multicast address as four numbers separated by dots, for example 239.255.10.1.");
// Expected from the re-read after Set, once the camera holds an address whose first number is
// below 224, such as 223.1.2.3.
const QString kInvalidAddress = QStringLiteral("The camera does not have a valid multicast address.");
const QString kNotSupported = QStringLiteral("Multicast mode is not supported by this camera.");

// The values written with MC_SET_MULTICAST_ENABLED since the last clear, in order.
QList<int> enabledWrites() {
    // The input bytes of each write are decoded as a 32-bit integer, so 1 stands for on and 0 for
    // off. Reads of the mode are left out, which keeps the list short when only the written values
    // matter.
    QList<int> values;
    for (const fake::Call &call : fake::callsOf("cameraMulticastControl"))
        if (call.command == MC_SET_MULTICAST_ENABLED) values << fake::int32Of(call.in);
    return values;
}

// Both texts come from the check box slot. A standing failure shows its text twice per click,
// because the flip back of the box runs the slot a second time inside the first run.
const QString kSetFailed = QStringLiteral("Failed to enable/disable passive multicast mode.");
const QString kGetFailed = QStringLiteral("Failed to get passive multicast mode.");

// The camera library calls since the last clear: "set <value>" and "get" for the multicast mode, the
// operation and command for anything else. Every call must address device 1001.
QStringList modeCalls() {
    QStringList steps;
    for (const fake::Call &call : fake::calls()) {
        // A wrong selector becomes an extra entry instead of an assertion, so the caller's list
        // comparison fails and prints the selector that was used.
        if (call.handle != support::kSelector1001)
            steps << QStringLiteral("selector 0x%1").arg(call.handle, 0, 16);
        // The value is part of the entry because the write order is what tells the user's click
        // from the nested run: a refused click gives "set 1", "get", "set 0", "get", an accepted
        // one just "set 1", "get".
        if (call.op == "cameraMulticastControl" && call.command == MC_SET_MULTICAST_ENABLED)
            steps << QStringLiteral("set %1").arg(fake::int32Of(call.in));
        else if (call.op == "cameraMulticastControl" && call.command == MC_GET_MULTICAST_ENABLED)
            steps << QStringLiteral("get");
        else
            steps << QStringLiteral("%1 0x%2").arg(QString::fromStdString(call.op)).arg(call.command, 0, 16);
    }
    return steps;
}

// The camera's answers to the mode commands; a refusal holds for every later call too.
enum class ModeCamera { Accepts, RefusesWithStatus, RefusesSilently, ReadBackFails };

void scriptModeCamera(ModeCamera camera) {
    // Replies set here stay in force until they are cleared or the fake is reset, so they also
    // reach the nested run of the slot. A queued reply, as used in
    // checkBoxFlipsBackWhenTheCameraRefuses, serves one call and lets the nested run succeed.
    switch (camera) {
        case ModeCamera::Accepts:
            break;
        case ModeCamera::RefusesWithStatus:
            fake::setReply("cameraMulticastControl", MC_SET_MULTICAST_ENABLED,
                           fake::Reply::fail(STATUS_ACCESS_DENIED));
            break;
        case ModeCamera::RefusesSilently:
            // Acknowledges the write and keeps its mode.
            fake::setReply("cameraMulticastControl", MC_SET_MULTICAST_ENABLED, fake::Reply::fail(0));
            break;
        // Only the read is scripted to fail; the write still takes effect. After a click the
        // camera therefore holds 1 until the nested run writes 0.
        case ModeCamera::ReadBackFails:
            fake::setReply("cameraMulticastControl", MC_GET_MULTICAST_ENABLED,
                           fake::Reply::fail(STATUS_TIMEOUT));
            break;
    }
}

// One user click on the box: the mouse on its indicator, or the space bar while it has the focus.
void userClicks(QCheckBox *box, bool withSpace) {
    // QVERIFY returns from this helper only. A failed key press is recorded as a test failure, but
    // the calling test goes on to its own checks.
    if (withSpace)
        QVERIFY(fake::pressSpace(box));
    else
        fake::clickIndicator(box);
}

// Setting the text directly leaves out the keyboard and focus handling, so the test covers the Set
// slot alone. The button must be enabled, since click() on a disabled button does nothing and the
// later checks would fail for an unclear reason.
void pressSet(QWidget &window, const QString &text) {
    widget<QLineEdit>(window, "lineEdit_MulticastIP")->setText(text);
    auto *button = widget<QPushButton>(window, "Button_SetMulticastIp");
    QVERIFY(button->isEnabled());
    button->click();
}

}  // namespace

// Lets the enum travel through the test data columns. It stands outside the unnamed namespace
// because the macro specialises a Qt template and has to be used at global scope.
Q_DECLARE_METATYPE(ModeCamera)

class MasterConfigurationTest : public QObject {
    Q_OBJECT

private slots:
    // Runs before every data row as well as every plain test, so standing replies, recorded calls
    // and changes to the fake camera, such as a lowered multicastSupport, do not reach the next
    // one.
    void init() { fake::reset(); }

    void checkBoxSwitchesTheCameraMode() {
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        window.show();
        auto *box = widget<QCheckBox>(window, "checkBox_MulticastMode");
        // Building the window has already read the mode and the address; without this the command
        // list below would start with those reads.
        fake::clearCalls();
        QTest::mouseClick(box, Qt::LeftButton);
        QVERIFY(box->isChecked());
        // Exactly one write and one read-back: the camera's answer agrees with the box, so the box
        // is not changed again and the slot does not run a second time.
        QCOMPARE(support::multicastCommands(),
                 (std::vector<std::uint32_t>{MC_SET_MULTICAST_ENABLED, MC_GET_MULTICAST_ENABLED}));
        QCOMPARE(enabledWrites(), QList<int>{1});
        for (const fake::Call &call : fake::calls()) {
            QCOMPARE(call.handle, support::kSelector1001);
            // The mode is passed as a 32-bit integer in both directions, hence four bytes for the
            // write and for the read.
            QCOMPARE(call.size, 4u);
        }
        QCOMPARE(fake::camera().multicastEnabled, 1);

        fake::clearCalls();
        QTest::mouseClick(box, Qt::LeftButton);
        QVERIFY(!box->isChecked());
        QCOMPARE(enabledWrites(), QList<int>{0});
        QCOMPARE(fake::camera().multicastEnabled, 0);
        QVERIFY(answerer.boxes().isEmpty());
        // The slot reads neither the device information nor the address.
        QVERIFY(fake::callsOf("cameraDeviceQuery").empty());
    }

    // A setStatus of 0 reports success while the mode stays as it was, so only the read-back can
    // reveal the refusal. In the last row the write succeeds and the read fails, and the box must
    // still end up off.
    void checkBoxFlipsBackWhenTheCameraRefuses_data() {
        QTest::addColumn<int>("setStatus");
        QTest::addColumn<int>("getStatus");
        QTest::addColumn<QStringList>("messages");
        QTest::newRow("refused with an error")
            << int(STATUS_CAMERA_ERROR) << 0
            << QStringList{"Failed to enable/disable passive multicast mode."};
        QTest::newRow("refused silently") << 0 << 0 << QStringList{};
        QTest::newRow("read-back fails")
            << -1 << int(STATUS_TIMEOUT) << QStringList{"Failed to get passive multicast mode."};
    }
    void checkBoxFlipsBackWhenTheCameraRefuses() {
        QFETCH(int, setStatus);
        QFETCH(int, getStatus);
        QFETCH(QStringList, messages);
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        auto *box = widget<QCheckBox>(window, "checkBox_MulticastMode");
        // setStatus -1: the camera takes the write; otherwise it answers setStatus and keeps its mode.
        if (setStatus >= 0)
            fake::queueReply("cameraMulticastControl", MC_SET_MULTICAST_ENABLED,
                             fake::Reply::fail(setStatus));
        // Queued for one call only: the outer run meets the failure, the nested run reads
        // normally. That is why each failing row expects one message and not two.
        if (getStatus != 0)
            fake::queueReply("cameraMulticastControl", MC_GET_MULTICAST_ENABLED,
                             fake::Reply::fail(getStatus));
        fake::clearCalls();
        // A programmatic click needs neither a shown window nor the focus. The tests with real
        // mouse and key input follow below, because there the slot runs inside the box's own event
        // handling.
        box->click();
        QCOMPARE(answerer.texts(), messages);
        // The nested run writes the camera's own state once more, and the box shows it.
        QCOMPARE(enabledWrites(), (QList<int>{1, 0}));
        // Traced for a refused write: set 1 fails, the read gives 0, the box is unchecked and so
        // starts the slot again, which sets 0 and reads 0. Box and camera now agree, and the
        // nesting ends after one level.
        QCOMPARE(support::multicastCommands(),
                 (std::vector<std::uint32_t>{MC_SET_MULTICAST_ENABLED, MC_GET_MULTICAST_ENABLED,
                                             MC_SET_MULTICAST_ENABLED, MC_GET_MULTICAST_ENABLED}));
        QVERIFY(!box->isChecked());
        QCOMPARE(fake::camera().multicastEnabled, 0);
    }

    // A user's click runs inside QCheckBox's click handling; the flip back made there must be one the box
    // publishes, or the next click to "checked" emits nothing and the box claims a mode the camera lacks.
    void refusedModeIsShownAfterEveryClick_data() {
        QTest::addColumn<ModeCamera>("camera");
        QTest::addColumn<bool>("withSpace");
        QTest::addColumn<QStringList>("messages");
        // The refusal stands for both runs of the slot, so one click gives two identical messages.
        const QStringList twoSetFailures{kSetFailed, kSetFailed};
        const QStringList twoGetFailures{kGetFailed, kGetFailed};
        // Each kind of refusal is paired with each input method, giving six rows.
        for (bool withSpace : {false, true}) {
            const char *input = withSpace ? "space" : "mouse";
            QTest::addRow("refused with a status, %s", input)
                << ModeCamera::RefusesWithStatus << withSpace << twoSetFailures;
            QTest::addRow("refused silently, %s", input)
                << ModeCamera::RefusesSilently << withSpace << QStringList{};
            QTest::addRow("read-back fails, %s", input)
                << ModeCamera::ReadBackFails << withSpace << twoGetFailures;
        }
    }
    void refusedModeIsShownAfterEveryClick() {
        QFETCH(ModeCamera, camera);
        QFETCH(bool, withSpace);
        QFETCH(QStringList, messages);
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        // The space bar reaches the box only while it has the focus, which needs an active window.
        QVERIFY(fake::showActive(window));
        auto *box = widget<QCheckBox>(window, "checkBox_MulticastMode");
        QVERIFY(box->isEnabled());
        QVERIFY(!box->isChecked());
        scriptModeCamera(camera);
        // One click is not enough to show the effect: a flip back that the box did not publish
        // would only be noticed at the following click, which would then send nothing. Each round
        // must give the same four calls from the same unchecked start.
        for (int click = 1; click <= 3; ++click) {
            fake::clearCalls();
            answerer.clear();
            userClicks(box, withSpace);
            // The click writes "on"; the camera keeps "off", the box flips back, and the nested run of the
            // slot writes the camera's own mode back.
            QCOMPARE(modeCalls(), (QStringList{"set 1", "get", "set 0", "get"}));
            QCOMPARE(answerer.texts(), messages);
            for (const auto &shown : answerer.boxes())
                QCOMPARE(shown.title, QStringLiteral("Orvyn Multicast Master"));
            QVERIFY2(!box->isChecked(), qPrintable(QStringLiteral("after click %1").arg(click)));
            // When only the read-back fails, the camera did take the 1, so this holds because the
            // nested run wrote 0 afterwards.
            QCOMPARE(fake::camera().multicastEnabled, 0);
        }
    }

    void acceptedModeFollowsEveryClick_data() {
        QTest::addColumn<bool>("withSpace");
        QTest::newRow("mouse") << false;
        QTest::newRow("space") << true;
    }
    void acceptedModeFollowsEveryClick() {
        QFETCH(bool, withSpace);
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        QVERIFY(fake::showActive(window));
        auto *box = widget<QCheckBox>(window, "checkBox_MulticastMode");
        // The fake starts with the mode off, so the clicks lead to on, off and on again. Each
        // gives a single write and read-back; a nested run would add two more entries.
        for (int mode : {1, 0, 1}) {
            fake::clearCalls();
            userClicks(box, withSpace);
            QCOMPARE(modeCalls(), (QStringList{QStringLiteral("set %1").arg(mode), "get"}));
            QCOMPARE(box->isChecked(), mode != 0);
            QCOMPARE(fake::camera().multicastEnabled, mode);
        }
        QVERIFY(answerer.boxes().isEmpty());
    }

    // Once the camera takes the mode, the very next click reaches it.
    void clickAfterARefusalReachesTheCamera() {
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        QVERIFY(fake::showActive(window));
        auto *box = widget<QCheckBox>(window, "checkBox_MulticastMode");
        scriptModeCamera(ModeCamera::RefusesWithStatus);
        fake::clickIndicator(box);
        QVERIFY(!box->isChecked());
        // Removes the standing refusal, so the next write takes effect in the fake camera. The
        // window is not told, and has to find out by asking again.
        fake::clearReply("cameraMulticastControl", MC_SET_MULTICAST_ENABLED);
        fake::clearCalls();
        answerer.clear();
        fake::clickIndicator(box);
        // "set 1" and not "set 0" shows that the box really went back to off after the refusal, in
        // its signals as well as in its look.
        QCOMPARE(modeCalls(), (QStringList{"set 1", "get"}));
        QVERIFY(answerer.boxes().isEmpty());
        QVERIFY(box->isChecked());
        QCOMPARE(fake::camera().multicastEnabled, 1);
    }

    void typedDeviceIdIsReadBeforeTheClick_data() {
        QTest::addColumn<bool>("cameraAnswers");
        QTest::newRow("camera answers") << true;
        QTest::newRow("no camera answers") << false;
    }
    // A click on the box straight after typing a device ID first finishes that edit: the new camera is read,
    // and the click then switches that camera's mode, or finds the box disabled after a failed read.
    void typedDeviceIdIsReadBeforeTheClick() {
        QFETCH(bool, cameraAnswers);
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        QVERIFY(fake::showActive(window));
        QVERIFY(fake::typeInto(widget<QLineEdit>(window, "lineEdit_DeviceId"), QStringLiteral("2002")));
        // Scripted after the window has read device 1001, so the failure hits only the read of
        // device 2002.
        if (!cameraAnswers)
            fake::setReply("cameraDeviceQuery", DEVICE_QUERY_GET_INFO, fake::Reply::fail(STATUS_NO_CAMERA));
        fake::clearCalls();
        auto *box = widget<QCheckBox>(window, "checkBox_MulticastMode");
        fake::clickIndicator(box);
        QStringList calls;
        for (const fake::Call &call : fake::calls()) {
            // Even the first call must carry the new ID: the click moves the focus out of the line
            // edit, which finishes the edit before the box handles the mouse.
            QCOMPARE(call.handle, std::uint32_t(2002 | SELECT_BY_DEVICE_ID));
            calls << QStringLiteral("0x%1").arg(call.command, 0, 16);
        }
        if (cameraAnswers) {
            // The first four calls are the device read, the same sequence that follows a Set. The
            // last two are the click itself: the write of the mode and its read-back.
            QCOMPARE(calls, (QStringList{"0x2010001", "0x1014", "0x1013", "0x1011", "0x1012", "0x1013"}));
            QCOMPARE(enabledWrites(), QList<int>{1});
            QVERIFY(answerer.boxes().isEmpty());
            QVERIFY(box->isChecked());
        } else {
            // The failed query ends the read after one call and disables the box, so the click
            // that caused it no longer switches anything.
            QCOMPARE(calls, QStringList{"0x2010001"});
            QCOMPARE(answerer.texts(), QStringList{support::deviceInfoFailure(2002)});
            QVERIFY(!box->isEnabled());
            QVERIFY(!box->isChecked());
        }
    }

    // Each part is reduced to one byte: 300 - 256 = 44, 256 becomes 0 and -1 becomes 255, while
    // text that is not a number counts as 0. A trailing dot still makes a fourth, empty part. The
    // shown column is the address read back, not the typed text. A first byte below 224 is sent
    // all the same, and the message comes from the re-read.
    void setSendsTheParsedAddress_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::vector<std::uint8_t>>("sent");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QStringList>("messages");
        using support::ipBytes;
        QTest::newRow("plain") << "239.1.2.3" << ipBytes(239, 1, 2, 3) << "239.1.2.3" << QStringList{};
        QTest::newRow("300 sends 44")
            << "239.1.2.300" << ipBytes(239, 1, 2, 44) << "239.1.2.44" << QStringList{};
        QTest::newRow("256 sends 0") << "239.256.2.3" << ipBytes(239, 0, 2, 3) << "239.0.2.3"
                                     << QStringList{};
        QTest::newRow("-1 sends 255")
            << "239.-1.2.3" << ipBytes(239, 255, 2, 3) << "239.255.2.3" << QStringList{};
        QTest::newRow("not a number sends 0")
            << "239.x.2.3" << ipBytes(239, 0, 2, 3) << "239.0.2.3" << QStringList{};
        QTest::newRow("empty part sends 0")
            << "239..2.3" << ipBytes(239, 0, 2, 3) << "239.0.2.3" << QStringList{};
        QTest::newRow("empty last part")
            << "238.1.2." << ipBytes(238, 1, 2, 0) << "238.1.2.0" << QStringList{};
        QTest::newRow("fifth part ignored")
            << "239.1.2.3.77" << ipBytes(239, 1, 2, 3) << "239.1.2.3" << QStringList{};
        QTest::newRow("224 with zeros")
            << "224.0.0.0" << ipBytes(224, 0, 0, 0) << "224.0.0.0" << QStringList{};
        QTest::newRow("no range test: 223")
            << "223.1.2.3" << ipBytes(223, 1, 2, 3) << "223.1.2.3" << QStringList{kInvalidAddress};
        QTest::newRow("no range test: 256 first")
            << "256.1.2.3" << ipBytes(0, 1, 2, 3) << "0.1.2.3" << QStringList{kInvalidAddress};
    }
    void setSendsTheParsedAddress() {
        QFETCH(QString, text);
        QFETCH(std::vector<std::uint8_t>, sent);
        QFETCH(QString, shown);
        QFETCH(QStringList, messages);
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        fake::clearCalls();
        pressSet(window, text);
        QCOMPARE(answerer.texts(), messages);
        // The address goes out, then the whole device read runs again.
        QCOMPARE(support::callTrace(),
                 support::traceOf({"cameraMulticastControl 0x1010", "cameraDeviceQuery 0x2010001",
                                   "cameraMulticastControl 0x1014", "cameraMulticastControl 0x1013",
                                   "cameraMulticastControl 0x1011"}));
        // The trace comparison above leaves the test on a mismatch, so the first entry exists here
        // and is the address write.
        const fake::Call &set = fake::calls()[0];
        QCOMPARE(set.handle, support::kSelector1001);
        QCOMPARE(set.size, 4u);
        QCOMPARE(set.in, sent);
        QCOMPARE(widget<QLineEdit>(window, "lineEdit_MulticastIP")->text(), shown);
        QVERIFY(widget<QGroupBox>(window, "groupBox_CameraControl")->isEnabled());
    }

    // Two dots separate three empty parts, one fewer than needed, whereas "238.1.2." in the
    // previous table has four and is sent.
    void setRefusesFewerThanFourParts_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << "";
        QTest::newRow("three parts") << "224.1.2";
        QTest::newRow("one part") << "239";
        QTest::newRow("dots only") << "..";
    }
    void setRefusesFewerThanFourParts() {
        QFETCH(QString, text);
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        fake::clearCalls();
        pressSet(window, text);
        QCOMPARE(answerer.texts(), QStringList{kShortAddress});
        QCOMPARE(answerer.boxes()[0].title, QStringLiteral("Orvyn Multicast Master"));
        // The refused text causes no camera call at all, so the address shown below is the one the
        // window already holds from its first read.
        QVERIFY(fake::calls().empty());
        // The refresh shows the camera's address again.
        QCOMPARE(widget<QLineEdit>(window, "lineEdit_MulticastIP")->text(), QStringLiteral("239.255.10.1"));
    }

    void rejectedAddressShowsTheCamerasAgain() {
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        fake::setReply("cameraMulticastControl", MC_SET_MULTICAST_IP,
                       fake::Reply::fail(STATUS_ACCESS_DENIED));
        pressSet(window, QStringLiteral("239.9.9.9"));
        QCOMPARE(answerer.texts(), QStringList{"Failed to set multicast ip address."});
        // The last command is a read of the address, so the field is filled from the camera and
        // not from what was typed.
        QCOMPARE(support::multicastCommands().back(), std::uint32_t{MC_GET_MULTICAST_IP});
        QCOMPARE(widget<QLineEdit>(window, "lineEdit_MulticastIP")->text(), QStringLiteral("239.255.10.1"));
    }

    void failedReReadLeavesTheDeviceValid() {
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        // Queued after construction, so the first read succeeds and the one started by Set fails.
        // Unlike a failed read for a newly typed device ID, this one shows no message and leaves
        // both groups enabled.
        fake::queueReply("cameraDeviceQuery", DEVICE_QUERY_GET_INFO, fake::Reply::fail(STATUS_TIMEOUT));
        pressSet(window, QStringLiteral("239.4.4.4"));
        QVERIFY(answerer.boxes().isEmpty());
        QVERIFY(widget<QGroupBox>(window, "groupBox_CameraConfiguration")->isEnabled());
        QVERIFY(widget<QGroupBox>(window, "groupBox_CameraControl")->isEnabled());
        // The write comes before the failing re-read, so the camera already has the new address.
        QCOMPARE(fake::camera().multicastIp, (std::array<std::uint8_t, 4>{239, 4, 4, 4}));
    }

    void setWorksWithoutFullSupport() {
        // Has to be changed before the window is built, because the constructor reads it and shows
        // the message at once.
        fake::camera().multicastSupport = 1;
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        QCOMPARE(answerer.texts(), QStringList{kNotSupported});
        answerer.clear();
        fake::clearCalls();
        pressSet(window, QStringLiteral("239.7.7.7"));
        QCOMPARE(fake::calls()[0].command, std::uint32_t{MC_SET_MULTICAST_IP});
        // The re-read after Set meets the same limit and reports it again; the address itself was
        // sent first.
        QCOMPARE(answerer.texts(), QStringList{kNotSupported});
        // The re-read stops before the address: the field keeps the earlier (start) value.
        QCOMPARE(widget<QLineEdit>(window, "lineEdit_MulticastIP")->text(), QStringLiteral("0.0.0.0"));
        QVERIFY(!widget<QCheckBox>(window, "checkBox_MulticastMode")->isEnabled());
    }
};

QTEST_MAIN(MasterConfigurationTest)
#include "test_master_configuration.moc"
