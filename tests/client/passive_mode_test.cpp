// The passive multicast check box: set, read back, then init or deinit as the value read back says, with
// the three failure messages; the box itself keeps the state the user gave it.
#include <QtTest>

#include "client_test_support.h"

using namespace clienttest;

namespace {

const QString kSetFailed = QStringLiteral("Failed to enable/disable passive multicast mode.");
const QString kGetFailed = QStringLiteral("Failed to get passive multicast mode.");
const QString kInitFailed = QStringLiteral("Failed to initialize/deinitialize passive multicast mode.");

}  // namespace

class ClientPassiveModeTest : public QObject {
    Q_OBJECT

private slots:
    void init() { useGoodCamera(); }

    void checkBoxSetsReadsBackAndInits_data();
    void checkBoxSetsReadsBackAndInits();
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

QTEST_MAIN(ClientPassiveModeTest)
#include "passive_mode_test.moc"
