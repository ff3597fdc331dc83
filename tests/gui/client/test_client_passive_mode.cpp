// The passive multicast check box: set, read back, then init or deinit as the value read back says, with
// the three failure messages; the box itself keeps the state the user gave it.
#include <QtTest>

#include "client_test_support.h"
#include "user_input.h"

using namespace clienttest;

namespace {

const QString kSetFailed = QStringLiteral("Failed to enable/disable passive multicast mode.");
const QString kGetFailed = QStringLiteral("Failed to get passive multicast mode.");
const QString kInitFailed = QStringLiteral("Failed to initialize/deinitialize passive multicast mode.");

// The passive mode calls since the last clear: "set <value>", "get", "init", "deinit"; anything else, or a
// selector other than 0, as its description.
QStringList passiveCalls() {
    QStringList steps;
    for (const fake::Call &call : fake::calls()) {
        if (call.op != "cameraMulticastControl" || call.handle != 0)
            steps << describe(call);
        else if (call.command == MC_SET_PASSIVE_MODE)
            steps << QStringLiteral("set %1").arg(fake::int32Of(call.in));
        else if (call.command == MC_GET_PASSIVE_MODE)
            steps << QStringLiteral("get");
        else if (call.command == MC_PASSIVE_INIT)
            steps << QStringLiteral("init");
        else if (call.command == MC_PASSIVE_DEINIT)
            steps << QStringLiteral("deinit");
        else
            steps << describe(call);
    }
    return steps;
}

}  // namespace

class ClientPassiveModeTest : public QObject {
    Q_OBJECT

private slots:
    void init() { useGoodCamera(); }

    void checkBoxSetsReadsBackAndInits_data();
    void checkBoxSetsReadsBackAndInits();
    void everyUserClickRunsTheSlot_data();
    void everyUserClickRunsTheSlot();
};

void ClientPassiveModeTest::checkBoxSetsReadsBackAndInits_data() {
    // The system's mode when the window starts, the commands the library refuses, and what a successful
    // read-back reports (-1: the fake's own state).
    QTest::addColumn<int>("modeAtStart");
    QTest::addColumn<QList<std::uint32_t>>("failing");
    QTest::addColumn<int>("readBack");
    QTest::addColumn<int>("valueSent");
    QTest::addColumn<std::uint32_t>("lastCommand");
    QTest::addColumn<QStringList>("messages");

    using L = QList<std::uint32_t>;
    QTest::newRow("check") << 0 << L{} << -1 << 1 << MC_PASSIVE_INIT << QStringList{};
    QTest::newRow("uncheck") << 1 << L{} << -1 << 0 << MC_PASSIVE_DEINIT << QStringList{};
    // The library keeps the mode off, so the value read back, not the box, decides.
    QTest::newRow("check, mode reads back off") << 0 << L{} << 0 << 1 << MC_PASSIVE_DEINIT << QStringList{};
    QTest::newRow("uncheck, mode reads back on") << 1 << L{} << 1 << 0 << MC_PASSIVE_INIT << QStringList{};
    QTest::newRow("check, set refused")
        << 0 << L{MC_SET_PASSIVE_MODE} << -1 << 1 << MC_PASSIVE_DEINIT << QStringList{kSetFailed};
    // A failed read-back leaves the value from before: 0 at start, 1 after the start-up slot.
    QTest::newRow("check, read-back fails")
        << 0 << L{MC_GET_PASSIVE_MODE} << -1 << 1 << MC_PASSIVE_DEINIT << QStringList{kGetFailed};
    QTest::newRow("uncheck, read-back fails")
        << 1 << L{MC_GET_PASSIVE_MODE} << -1 << 0 << MC_PASSIVE_INIT << QStringList{kGetFailed};
    QTest::newRow("check, init fails")
        << 0 << L{MC_PASSIVE_INIT} << -1 << 1 << MC_PASSIVE_INIT << QStringList{kInitFailed};
    QTest::newRow("uncheck, deinit fails")
        << 1 << L{MC_PASSIVE_DEINIT} << -1 << 0 << MC_PASSIVE_DEINIT << QStringList{kInitFailed};
    QTest::newRow("check, everything fails")
        << 0 << L{MC_SET_PASSIVE_MODE, MC_GET_PASSIVE_MODE, MC_PASSIVE_DEINIT} << -1 << 1 << MC_PASSIVE_DEINIT
        << QStringList{kSetFailed, kGetFailed, kInitFailed};
}

void ClientPassiveModeTest::checkBoxSetsReadsBackAndInits() {
    QFETCH(int, modeAtStart);
    QFETCH(QList<std::uint32_t>, failing);
    QFETCH(int, readBack);
    QFETCH(int, valueSent);
    QFETCH(std::uint32_t, lastCommand);
    QFETCH(QStringList, messages);

    fake::camera().passiveMode = modeAtStart;
    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    auto *box = widget<QCheckBox>(window, "checkBox_PassiveMulticastMode");
    QCOMPARE(box->isChecked(), modeAtStart != 0);
    QVERIFY(boxes.boxes().isEmpty());

    for (std::uint32_t command : failing)
        fake::setReply("cameraMulticastControl", command, fake::Reply::fail(STATUS_STATE_FILE_ERROR));
    if (readBack >= 0)
        fake::setReply("cameraMulticastControl", MC_GET_PASSIVE_MODE, fake::Reply::int32(0, readBack));
    fake::clearCalls();

    box->click();

    QCOMPARE(boxes.texts(), messages);
    for (const auto &shown : boxes.boxes()) QCOMPARE(shown.title, kBoxTitle);
    QCOMPARE(describeAll(), (QStringList{control(0, MC_SET_PASSIVE_MODE, 4),
                                         control(0, MC_GET_PASSIVE_MODE, 4), control(0, lastCommand, 0)}));
    QCOMPARE(fake::int32Of(controlCalls(MC_SET_PASSIVE_MODE).front().in), valueSent);
    QVERIFY(controlCalls(lastCommand).front().pointer == nullptr);
    // The slot never touches the box.
    QCOMPARE(box->isChecked(), modeAtStart == 0);
}

void ClientPassiveModeTest::everyUserClickRunsTheSlot_data() {
    // The library's answer to the set (-1: takes it), whether the read-back fails, and what the library
    // holds after each of three clicks (on, off, on); then each click's calls and messages.
    QTest::addColumn<bool>("withSpace");
    QTest::addColumn<int>("setStatus");
    QTest::addColumn<bool>("readBackFails");
    QTest::addColumn<QList<int>>("modeAfter");
    QTest::addColumn<QList<QStringList>>("callsPerClick");
    QTest::addColumn<QStringList>("messagesPerClick");

    const QList<QStringList> keptOff{
        {"set 1", "get", "deinit"}, {"set 0", "get", "deinit"}, {"set 1", "get", "deinit"}};
    for (bool withSpace : {false, true}) {
        const char *input = withSpace ? "space" : "mouse";
        QTest::addRow("library takes the mode, %s", input) << withSpace << -1 << false << QList<int>{1, 0, 1}
                                                           << QList<QStringList>{{"set 1", "get", "init"},
                                                                                 {"set 0", "get", "deinit"},
                                                                                 {"set 1", "get", "init"}}
                                                           << QStringList{};
        QTest::addRow("set refused with a status, %s", input)
            << withSpace << int(STATUS_STATE_FILE_ERROR) << false << QList<int>{0, 0, 0} << keptOff
            << QStringList{kSetFailed};
        QTest::addRow("set refused silently, %s", input)
            << withSpace << 0 << false << QList<int>{0, 0, 0} << keptOff << QStringList{};
        // The value kept from before the failed reads is the start value 0, so each click deinits.
        QTest::addRow("read-back fails, %s", input)
            << withSpace << -1 << true << QList<int>{1, 0, 1} << keptOff << QStringList{kGetFailed};
    }
}

// The slot runs inside QCheckBox's click handling; every click must reach it, and the box shows what the
// user gave it, whatever the library answered.
void ClientPassiveModeTest::everyUserClickRunsTheSlot() {
    QFETCH(bool, withSpace);
    QFETCH(int, setStatus);
    QFETCH(bool, readBackFails);
    QFETCH(QList<int>, modeAfter);
    QFETCH(QList<QStringList>, callsPerClick);
    QFETCH(QStringList, messagesPerClick);

    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    QVERIFY(fake::showActive(window));
    auto *box = widget<QCheckBox>(window, "checkBox_PassiveMulticastMode");
    QVERIFY(box->isEnabled());
    QVERIFY(!box->isChecked());
    if (setStatus >= 0)
        fake::setReply("cameraMulticastControl", MC_SET_PASSIVE_MODE, fake::Reply::fail(setStatus));
    if (readBackFails)
        fake::setReply("cameraMulticastControl", MC_GET_PASSIVE_MODE,
                       fake::Reply::fail(STATUS_STATE_FILE_ERROR));

    for (int click = 0; click < 3; ++click) {
        fake::clearCalls();
        boxes.clear();
        if (withSpace)
            QVERIFY(fake::pressSpace(box));
        else
            fake::clickIndicator(box);
        QCOMPARE(passiveCalls(), callsPerClick[click]);
        QCOMPARE(boxes.texts(), messagesPerClick);
        QCOMPARE(box->isChecked(), click % 2 == 0);
        QCOMPARE(fake::camera().passiveMode, modeAfter[click]);
    }
}

QTEST_MAIN(ClientPassiveModeTest)
#include "test_client_passive_mode.moc"
