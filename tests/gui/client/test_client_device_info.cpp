// Reading the real camera: the outcomes of the device read as the device ID entry and the Add button see
// them, which fields of the virtual device record each outcome writes, and the address labels.
#include <optional>

#include <QGroupBox>
#include <QtTest>

#include "client_test_support.h"
#include "user_input.h"

using namespace clienttest;

namespace {

const QString kNoPersistentIp = QStringLiteral(
    "The multicast feature is only working if the camera has a persistant ip address. Use the Kamsetta to "
    "set "
    "a persistant ip for the camera you want to use.");
const QString kNotSupported = QStringLiteral("Multicast mode is not supported by this camera.");
const QString kEnabledReadFailed = QStringLiteral("Failed to read out the state of the multicast mode.");
const QString kNotActivated = QStringLiteral("Multicast of this camera is not activated.");
const QString kAddressReadFailed = QStringLiteral("Failed to read out the multicast address.");
const QString kInvalidAddress = QStringLiteral(
    "The camera does not have a valid multicast address. It has to be in the range 224.0.0.1 and "
    "239.255.255.255.");

// What the first (start-up) read of the good camera left, and what the second camera reports.
const Ip kOldDeviceIp{10, 1, 2, 3};
const Ip kOldGroup{239, 255, 10, 1};
const Ip kNewDeviceIp{10, 9, 9, 9};

// How the camera answers the second read.
struct Answers {
    int queryStatus = 0;
    Ip persistentIp = kNewDeviceIp;
    int supportStatus = 0;
    std::int32_t support = 3;
    int enabledStatus = 0;
    std::int32_t enabled = 1;
    int addressStatus = 0;
    Ip group{224, 5, 6, 7};
};

struct Outcome {
    const char *name;
    Answers answers;
    QStringList messages;      // shown by the read itself
    bool returnsTrue;          // deviceInfoValid after a device ID entry
    bool multicastValidAfter;  // the labels show addresses
    bool deviceIpWritten;
    bool groupWritten;
    bool controlsWritten;        // cameraId and errorHandling
    QList<std::uint32_t> reads;  // multicast settings read after the device query
};

Answers with(void (*change)(Answers &)) {
    Answers a;
    change(a);
    return a;
}

const QList<std::uint32_t> kSupport{MC_GET_MULTICAST_SUPPORT};
const QList<std::uint32_t> kSupportEnabled{MC_GET_MULTICAST_SUPPORT, MC_GET_MULTICAST_ENABLED};
const QList<std::uint32_t> kAllReads{MC_GET_MULTICAST_SUPPORT, MC_GET_MULTICAST_ENABLED, MC_GET_MULTICAST_IP};

// Columns after the answers: messages, returns true, multicast valid after, device IP written, group
// written, camera ID and error handling written, multicast settings read.
const QList<Outcome> &outcomes() {
    // clang-format off
    static const QList<Outcome> table = {
        {"device query fails", with([](Answers &a) { a.queryStatus = STATUS_NO_CAMERA; }),
         {}, false, true, false, false, false, {}},
        {"no persistent IP", with([](Answers &a) { a.persistentIp = {0, 0, 0, 0}; }),
         {kNoPersistentIp}, true, true, false, false, true, {}},
        {"support query fails", with([](Answers &a) { a.supportStatus = STATUS_TIMEOUT; }),
         {}, false, true, true, false, false, kSupport},
        {"support bit 0 only", with([](Answers &a) { a.support = 1; }),
         {kNotSupported}, true, true, true, false, true, kSupport},
        {"support bit 1 only", with([](Answers &a) { a.support = 2; }),
         {kNotSupported}, true, true, true, false, true, kSupport},
        {"no support bits", with([](Answers &a) { a.support = 0x7c; }),
         {kNotSupported}, true, true, true, false, true, kSupport},
        {"support with further bits", with([](Answers &a) { a.support = 0xff; }),
         {}, true, true, true, true, true, kAllReads},
        {"enabled-state query fails", with([](Answers &a) { a.enabledStatus = STATUS_ACCESS_DENIED; }),
         {kEnabledReadFailed}, false, true, true, false, false, kSupportEnabled},
        {"multicast not activated", with([](Answers &a) { a.enabled = 0; }),
         {kNotActivated}, false, true, true, false, false, kSupportEnabled},
        {"activated as any non-zero value", with([](Answers &a) { a.enabled = -7; }),
         {}, true, true, true, true, true, kAllReads},
        {"address query fails", with([](Answers &a) { a.addressStatus = STATUS_TIMEOUT; }),
         {kAddressReadFailed}, false, true, true, false, false, kAllReads},
        {"address 223.1.1.1", with([](Answers &a) { a.group = {223, 1, 1, 1}; }),
         {kInvalidAddress}, true, false, true, false, true, kAllReads},
        {"address 240.0.0.1", with([](Answers &a) { a.group = {240, 0, 0, 1}; }),
         {kInvalidAddress}, true, false, true, false, true, kAllReads},
        {"address 0.0.0.0", with([](Answers &a) { a.group = {0, 0, 0, 0}; }),
         {kInvalidAddress}, true, false, true, false, true, kAllReads},
        {"address 224.0.0.0", with([](Answers &a) { a.group = {224, 0, 0, 0}; }),
         {}, true, true, true, true, true, kAllReads},
        {"address 239.255.255.255", with([](Answers &a) { a.group = {239, 255, 255, 255}; }),
         {}, true, true, true, true, true, kAllReads},
    };
    // clang-format on
    return table;
}

void applyAnswers(const Answers &a) {
    if (a.queryStatus != 0)
        fake::setReply("cameraDeviceQuery", DEVICE_QUERY_GET_INFO, fake::Reply::fail(a.queryStatus));
    setPersistentIp(a.persistentIp);
    if (a.supportStatus != 0)
        fake::setReply("cameraMulticastControl", MC_GET_MULTICAST_SUPPORT,
                       fake::Reply::fail(a.supportStatus));
    fake::camera().multicastSupport = a.support;
    if (a.enabledStatus != 0)
        fake::setReply("cameraMulticastControl", MC_GET_MULTICAST_ENABLED,
                       fake::Reply::fail(a.enabledStatus));
    fake::camera().multicastEnabled = a.enabled;
    if (a.addressStatus != 0)
        fake::setReply("cameraMulticastControl", MC_GET_MULTICAST_IP, fake::Reply::fail(a.addressStatus));
    fake::camera().multicastIp = a.group;
}

QString dotted(Ip ip) {
    return QStringLiteral("%1.%2.%3.%4").arg(ip[0]).arg(ip[1]).arg(ip[2]).arg(ip[3]);
}

// The calls of one read of `selector`, in order.
QStringList readCalls(std::uint32_t selector, const QList<std::uint32_t> &reads) {
    QStringList result{deviceQuery(selector)};
    for (std::uint32_t command : reads) result << control(selector, command, 4);
    return result;
}

// After a good read, the user picks camera ID 42 and the third error handling before the second read.
void chooseNewControls(QWidget &window) {
    widget<QLineEdit>(window, "lineEdit_VirtualCameraId")->setText(QStringLiteral("42"));
    widget<QComboBox>(window, "comboBox_ErrorHandling")->setCurrentIndex(2);
}

void addOutcomeRows() {
    QTest::addColumn<int>("row");
    for (int i = 0; i < outcomes().size(); ++i) QTest::newRow(outcomes()[i].name) << i;
}

// What one entry of device ID 2002 did: the calls, each box with the address labels and the configuration
// group as they stood while it was up, and the same afterwards.
struct EntryRecord {
    QStringList calls;
    QStringList boxes;
    QString after;
};

QString windowState(QWidget &window) {
    return QStringLiteral("%1 / %2 / configuration %3")
        .arg(labelText(window, "label_DeviceIp"), labelText(window, "label_DeviceMulticastIp"))
        .arg(widget<QGroupBox>(window, "groupBox_CameraConfiguration")->isEnabled() ? "on" : "off");
}

// Enters 2002 in a fresh window, as a program does (no `end`) or as a user does.
void enter2002(const Answers &answers, std::optional<fake::EditEnd> end, EntryRecord &record) {
    useGoodCamera();
    OrvynMulticastClient window;
    fake::MessageBoxAnswerer boxes([&window] { return QVariant(windowState(window)); });
    applyAnswers(answers);
    fake::clearCalls();
    fake::enterText(widget<QLineEdit>(window, "lineEdit_DeviceId"), QStringLiteral("2002"), end,
                    widget<QLineEdit>(window, "lineEdit_VirtualCameraId"));
    record.calls = describeAll();
    for (const auto &box : boxes.boxes())
        record.boxes << box.text + QStringLiteral(" | ") + box.observation.toString();
    record.after = windowState(window);
}

}  // namespace

Q_DECLARE_METATYPE(Answers)

class ClientDeviceInfoTest : public QObject {
    Q_OBJECT

private slots:
    void init() { useGoodCamera(); }

    void deviceIdEntrySeesReadOutcome_data() { addOutcomeRows(); }
    void deviceIdEntrySeesReadOutcome();
    void addSendsWhatTheReadLeft_data() { addOutcomeRows(); }
    void addSendsWhatTheReadLeft();
    void labelsShowAddressesOnlyWhileMulticastValid();
    void addAfterIncompleteFirstReadSendsZeroBytes_data();
    void addAfterIncompleteFirstReadSendsZeroBytes();
    void sameNumberReadsNothing();
    void deviceIdThatIsNotANumberCountsAsZero();
    void deviceIdBeyond32767IsNoCamera_data();
    void deviceIdBeyond32767IsNoCamera();
    void userEndingTheEditActsAsOneFinish_data();
    void userEndingTheEditActsAsOneFinish();
};

void ClientDeviceInfoTest::deviceIdEntrySeesReadOutcome() {
    QFETCH(int, row);
    const Outcome &o = outcomes()[row];

    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    QVERIFY(boxes.boxes().isEmpty());
    chooseNewControls(window);
    applyAnswers(o.answers);
    fake::clearCalls();

    enterDeviceId(window, QStringLiteral("2002"));

    QStringList expectedBoxes = o.messages;
    if (!o.returnsTrue) expectedBoxes << QStringLiteral("Failed to get device information (Device ID 2002).");
    QCOMPARE(boxes.texts(), expectedBoxes);
    for (const auto &box : boxes.boxes()) QCOMPARE(box.title, kBoxTitle);

    const std::uint32_t selector = 2002u | SELECT_BY_DEVICE_ID;
    QCOMPARE(describeAll(), readCalls(selector, o.reads));
    // The record is zeroed before every query, also after an earlier read filled it.
    QCOMPARE(fake::callsOf("cameraDeviceQuery").front().in, std::vector<std::uint8_t>(640, 0));

    QCOMPARE(widget<QGroupBox>(window, "groupBox_CameraConfiguration")->isEnabled(), o.returnsTrue);
    QCOMPARE(widget<QLineEdit>(window, "lineEdit_DeviceId")->text(), QStringLiteral("2002"));
    if (o.multicastValidAfter) {
        QCOMPARE(labelText(window, "label_DeviceIp"),
                 dotted(o.deviceIpWritten ? o.answers.persistentIp : kOldDeviceIp));
        QCOMPARE(labelText(window, "label_DeviceMulticastIp"),
                 dotted(o.groupWritten ? o.answers.group : kOldGroup));
    } else {
        QCOMPARE(labelText(window, "label_DeviceIp"), QStringLiteral("-"));
        QCOMPARE(labelText(window, "label_DeviceMulticastIp"), QStringLiteral("-"));
    }

    // A failed read leaves deviceId 0: the same text again reads again. After a good one it reads nothing.
    fake::clearCalls();
    enterDeviceId(window, QStringLiteral("2002"));
    QCOMPARE(fake::callsOf("cameraDeviceQuery").size(), std::size_t(o.returnsTrue ? 0 : 1));
}

// Add re-reads the camera and goes ahead whatever the read returned, with the record as the read left it.
void ClientDeviceInfoTest::addSendsWhatTheReadLeft() {
    QFETCH(int, row);
    const Outcome &o = outcomes()[row];

    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    chooseNewControls(window);
    applyAnswers(o.answers);
    fake::clearCalls();

    click(window, "Button_AddVirtualDevice");

    QCOMPARE(boxes.texts(), o.messages);
    QStringList expectedCalls = readCalls(kDevice1001, o.reads);
    expectedCalls << control(0, MC_ADD_VIRTUAL_DEVICE, 16);
    QCOMPARE(describeAll(), expectedCalls);

    const auto adds = controlCalls(MC_ADD_VIRTUAL_DEVICE);
    QCOMPARE(hex(adds.front().in), recordHex(o.deviceIpWritten ? o.answers.persistentIp : kOldDeviceIp,
                                             o.groupWritten ? o.answers.group : kOldGroup,
                                             o.controlsWritten ? 42 : 100, o.controlsWritten ? 3 : 1));
    QVERIFY(!widget<QPushButton>(window, "Button_AddVirtualDevice")->isEnabled());
    QVERIFY(widget<QGroupBox>(window, "groupBox_CameraControl")->isEnabled());
}

// A first read with an invalid group leaves the labels at "-" although the device IP is known; a later
// valid read shows both addresses.
void ClientDeviceInfoTest::labelsShowAddressesOnlyWhileMulticastValid() {
    fake::camera().multicastIp = {10, 20, 30, 40};
    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    QCOMPARE(boxes.texts(), QStringList{kInvalidAddress});
    QVERIFY(widget<QGroupBox>(window, "groupBox_CameraConfiguration")->isEnabled());
    QCOMPARE(labelText(window, "label_DeviceIp"), QStringLiteral("-"));
    QCOMPARE(labelText(window, "label_DeviceMulticastIp"), QStringLiteral("-"));

    fake::camera().multicastIp = {232, 0, 1, 200};
    setPersistentIp({192, 168, 0, 7});
    enterDeviceId(window, QStringLiteral("1002"));
    QCOMPARE(labelText(window, "label_DeviceIp"), QStringLiteral("192.168.0.7"));
    QCOMPARE(labelText(window, "label_DeviceMulticastIp"), QStringLiteral("232.0.1.200"));

    // An invalid group on the next camera hides both again.
    fake::camera().multicastIp = {255, 255, 255, 255};
    enterDeviceId(window, QStringLiteral("1003"));
    QCOMPARE(labelText(window, "label_DeviceIp"), QStringLiteral("-"));
    QCOMPARE(labelText(window, "label_DeviceMulticastIp"), QStringLiteral("-"));
}

void ClientDeviceInfoTest::addAfterIncompleteFirstReadSendsZeroBytes_data() {
    QTest::addColumn<bool>("noPersistentIp");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("record");
    QTest::newRow("no persistent IP")
        << true << kNoPersistentIp << recordHex({0, 0, 0, 0}, {0, 0, 0, 0}, 100, 1);
    QTest::newRow("invalid group") << false << kInvalidAddress
                                   << recordHex(kOldDeviceIp, {0, 0, 0, 0}, 100, 1);
}

// Nothing but the read fills the record, so fields no read wrote go out as zero bytes.
void ClientDeviceInfoTest::addAfterIncompleteFirstReadSendsZeroBytes() {
    QFETCH(bool, noPersistentIp);
    QFETCH(QString, message);
    QFETCH(QByteArray, record);
    if (noPersistentIp)
        setPersistentIp({0, 0, 0, 0});
    else
        fake::camera().multicastIp = {100, 1, 1, 1};

    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    click(window, "Button_AddVirtualDevice");
    QCOMPARE(boxes.texts(), (QStringList{message, message}));
    QCOMPARE(hex(controlCalls(MC_ADD_VIRTUAL_DEVICE).front().in), record);
    QCOMPARE(labelText(window, "label_DeviceIp"), QStringLiteral("-"));
}

void ClientDeviceInfoTest::sameNumberReadsNothing() {
    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    fake::clearCalls();
    fake::camera().multicastIp = {230, 1, 1, 1};
    enterDeviceId(window, QStringLiteral("1001"));
    QVERIFY(fake::calls().empty());
    QVERIFY(boxes.boxes().isEmpty());
    QCOMPARE(labelText(window, "label_DeviceMulticastIp"), QStringLiteral("239.255.10.1"));
}

// Text that is not a number is device ID 0: queried once while deviceId differs, then not again.
void ClientDeviceInfoTest::deviceIdThatIsNotANumberCountsAsZero() {
    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    fake::clearCalls();
    enterDeviceId(window, QStringLiteral("abc"));
    QCOMPARE(describeAll(), readCalls(0u | SELECT_BY_DEVICE_ID, kAllReads));
    QVERIFY(boxes.boxes().isEmpty());

    fake::clearCalls();
    enterDeviceId(window, QStringLiteral("12x"));
    QVERIFY(fake::calls().empty());
    QCOMPARE(widget<QLineEdit>(window, "lineEdit_DeviceId")->text(), QStringLiteral("12x"));
}

void ClientDeviceInfoTest::deviceIdBeyond32767IsNoCamera_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("shown");
    QTest::newRow("32768") << QStringLiteral("32768") << 32768;
    QTest::newRow("33769, which would select 1001") << QStringLiteral("33769") << 33769;
    QTest::newRow("65535") << QStringLiteral("65535") << 65535;
    QTest::newRow("-1") << QStringLiteral("-1") << -1;
}

// The camera answers for every selector, yet a number past 32767 reads nothing: the usual box, groups off.
void ClientDeviceInfoTest::deviceIdBeyond32767IsNoCamera() {
    QFETCH(QString, text);
    QFETCH(int, shown);
    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    QVERIFY(widget<QGroupBox>(window, "groupBox_CameraConfiguration")->isEnabled());
    fake::clearCalls();

    enterDeviceId(window, text);

    QCOMPARE(boxes.texts(),
             QStringList{QStringLiteral("Failed to get device information (Device ID %1).").arg(shown)});
    QVERIFY(fake::calls().empty());
    QVERIFY(!widget<QGroupBox>(window, "groupBox_CameraConfiguration")->isEnabled());
    // Add then sends nothing a camera 1001 gave for that number: the query of the retry is refused too.
    fake::clearCalls();
    enterDeviceId(window, text);
    QVERIFY(fake::calls().empty());
}

void ClientDeviceInfoTest::userEndingTheEditActsAsOneFinish_data() {
    QTest::addColumn<Answers>("answers");
    QTest::addColumn<fake::EditEnd>("end");
    for (fake::EditEnd end : {fake::EditEnd::Return, fake::EditEnd::Tab, fake::EditEnd::ClickElsewhere})
        for (const Outcome &o : outcomes())
            QTest::addRow("%s, %s", o.name, fake::editEndName(end)) << o.answers << end;
}

// Ending the edit by keyboard or mouse runs the slot inside Qt's key or focus handling, and the warning
// boxes take the focus from the field meanwhile. The window must act as on one finish of the edit: the same
// calls and boxes, and no refresh from a half-done read while a box is up.
void ClientDeviceInfoTest::userEndingTheEditActsAsOneFinish() {
    QFETCH(Answers, answers);
    QFETCH(fake::EditEnd, end);
    EntryRecord unfocused;
    enter2002(answers, std::nullopt, unfocused);
    if (QTest::currentTestFailed()) return;
    EntryRecord byUser;
    enter2002(answers, end, byUser);
    if (QTest::currentTestFailed()) return;
    QCOMPARE(byUser.calls, unfocused.calls);
    QCOMPARE(byUser.boxes, unfocused.boxes);
    QCOMPARE(byUser.after, unfocused.after);
}

QTEST_MAIN(ClientDeviceInfoTest)
#include "test_client_device_info.moc"
