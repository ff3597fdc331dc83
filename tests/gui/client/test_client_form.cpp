// The client's form and meta-object: every child widget in creation order with its parent, geometry and
// text, the fixed window size, the error-handling items, the translation context and the slot table.
#include <QComboBox>
#include <QFrame>
#include <QGraphicsView>
#include <QGroupBox>
#include <QMetaMethod>
#include <QMultiMap>
#include <QRect>
#include <QTranslator>
#include <QtTest>

#include "client_test_support.h"
#include "text_fit.h"

using namespace clienttest;

namespace {

// Answers every translation with a marked text, so a test sees which texts went through translation and
// under which context.
class MarkingTranslator : public QTranslator {
public:
    // Records the lookup and returns the source with a mark: "Exit" comes back as "T:Exit". The
    // disambiguation and plural arguments play no part. The base method is const, hence the
    // mutable map.
    QString translate(const char *context, const char *sourceText, const char * = nullptr,
                      int = -1) const override {
        contexts.insert(QString::fromUtf8(sourceText), QString::fromLatin1(context));
        return QStringLiteral("T:") + QString::fromUtf8(sourceText);
    }
    // A plain QTranslator counts as empty until messages are loaded into it. This one makes its
    // answers up on the fly, so it has to report that it has some.
    bool isEmpty() const override { return false; }
    // A multimap keeps each context a text was asked under, so one lookup under a wrong context
    // stays visible beside the right ones.
    mutable QMultiMap<QString, QString> contexts;  // source text -> contexts it was asked under
};

// The text a widget shows: a group box's title, a button's, label's or line edit's text.
QString shownText(const QWidget *w) {
    // QAbstractButton covers both the push buttons and the check box. The casts test unrelated
    // classes, so their order does not matter.
    if (auto *box = qobject_cast<const QGroupBox *>(w)) return box->title();
    if (auto *button = qobject_cast<const QAbstractButton *>(w)) return button->text();
    if (auto *label = qobject_cast<const QLabel *>(w)) return label->text();
    if (auto *edit = qobject_cast<const QLineEdit *>(w)) return edit->text();
    // The graphics view, the combo box and the frame line end here. A null QString compares equal
    // to the empty text in their table rows.
    return QString();
}

// The window's widgets in creation order: its own children, each group box followed by its children.
QList<QWidget *> formWidgets(QWidget &window) {
    QList<QWidget *> result;
    // QObject lists children in the order they were added, which is what makes the result usable
    // as a creation order. Raising or lowering a child widget would change that order.
    for (QObject *child : window.children()) {
        auto *w = qobject_cast<QWidget *>(child);
        // Children that are not widgets have no row in the table and are passed over.
        if (w == nullptr) continue;
        result << w;
        // Only group boxes are opened, and only one level deep, so the inner widgets Qt itself
        // creates in a graphics view or a combo box do not show up as form widgets.
        if (qobject_cast<QGroupBox *>(w))
            for (QObject *inner : w->children())
                if (auto *innerWidget = qobject_cast<QWidget *>(inner)) result << innerWidget;
    }
    return result;
}

}  // namespace

// Each test builds its own window against the fake camera and inspects the finished result. The
// answerer is created before the window in each of them, because the start-up read inside the
// constructor can already raise a message box.
class ClientFormTest : public QObject {
    Q_OBJECT

private slots:
    // QTest runs this before each test function and each data row. The fake camera is shared
    // state, so the failing reply one test installs must not reach the next.
    void init() { useGoodCamera(); }

    // QTest pairs this with the test of the same name through the _data suffix; renaming one
    // without the other loses the rows.
    void widgetsMatchTheFormTable_data();
    void widgetsMatchTheFormTable();
    void widgetsAreCreatedInTableOrder();
    void windowHasFixedSize();
    void everyTextFitsItsWidget();
    void lineIsSunkenVertical();
    void errorHandlingItemsInOrder();
    void formTextsAreTranslatedInTheWindowContext();
    void metaObjectHasTheSlotTable();
};

namespace {

// One expected widget. The order of the rows is itself checked, so a new row belongs where the
// form creates the widget, with the children of a group box straight after it.
struct Row {
    // Serves as the object name and as the data tag of the test row, so it must be unique.
    const char *name;
    // The exact class from the meta-object; a subclass with its own Q_OBJECT would not match.
    const char *className;
    const char *parent;
    // Relative to the parent, not the window: Button_StartLive at (40, 20) inside
    // groupBox_CameraControl at (290, 420) sits at (330, 440) in the window.
    QRect geometry;
    // What shownText returns once the constructor is done, thus empty for classes it does not
    // know.
    const char *text;
};

// Texts of the line edits are those the constructor sets.
// clang-format off
const Row kTable[] = {
    {"CameraDisplay", "QGraphicsView", "OrvynMulticastClient", {510, 10, 694, 520}, ""},
    {"Button_Exit", "QPushButton", "OrvynMulticastClient", {358, 510, 75, 23}, "Exit"},
    {"groupBox_CameraConfiguration", "QGroupBox", "OrvynMulticastClient", {290, 120, 211, 181},
     "Virtual Camera Configuration"},
    {"Button_AddVirtualDevice", "QPushButton", "groupBox_CameraConfiguration", {40, 120, 130, 23},
     "Add Virtual Device"},
    {"Button_RemoveVirtualDevice", "QPushButton", "groupBox_CameraConfiguration", {40, 150, 130, 23},
     "Remove Virtual Device"},
    {"label_VirtualCameraId", "QLabel", "groupBox_CameraConfiguration", {10, 34, 88, 13}, "Virtual Camera ID:"},
    {"lineEdit_VirtualCameraId", "QLineEdit", "groupBox_CameraConfiguration", {110, 32, 91, 20}, "100"},
    {"comboBox_ErrorHandling", "QComboBox", "groupBox_CameraConfiguration", {10, 83, 191, 22}, ""},
    {"label_ErrorHandling", "QLabel", "groupBox_CameraConfiguration", {10, 65, 72, 13}, "Error Handling:"},
    {"groupBox_CameraControl", "QGroupBox", "OrvynMulticastClient", {290, 420, 211, 81}, "Camera Control"},
    {"Button_StartLive", "QPushButton", "groupBox_CameraControl", {40, 20, 130, 23}, "Start Live"},
    {"Button_StopLive", "QPushButton", "groupBox_CameraControl", {40, 50, 130, 23}, "Stop Live"},
    {"groupBox_SystemConfiguration", "QGroupBox", "OrvynMulticastClient", {290, 50, 211, 61},
     "System Configuration"},
    {"checkBox_PassiveMulticastMode", "QCheckBox", "groupBox_SystemConfiguration", {10, 25, 139, 17},
     "Enable Passive Multicast"},
    {"groupBox_CameraInformation", "QGroupBox", "OrvynMulticastClient", {290, 310, 211, 101},
     "Camera Information"},
    {"label_ActiveDeviceIp", "QLabel", "groupBox_CameraInformation", {10, 20, 49, 13}, "Device IP:"},
    {"label_ActiveDeviceMulticastIp", "QLabel", "groupBox_CameraInformation", {10, 54, 94, 13},
     "Device Multicast IP:"},
    {"label_DeviceIp", "QLabel", "groupBox_CameraInformation", {10, 35, 181, 16}, "10.1.2.3"},
    {"label_DeviceMulticastIp", "QLabel", "groupBox_CameraInformation", {10, 71, 181, 16}, "239.255.10.1"},
    {"label_DeviceIdInfo", "QLabel", "OrvynMulticastClient", {328, 12, 50, 13}, "Device ID:"},
    {"lineEdit_DeviceId", "QLineEdit", "OrvynMulticastClient", {390, 10, 61, 20}, "1001"},
    {"label", "QLabel", "OrvynMulticastClient", {10, 10, 189, 13}, "1. Choose a device ID from camera list:"},
    {"label_2", "QLabel", "OrvynMulticastClient", {27, 30, 226, 13},
     "-  The same as in  'Orvyn Multicast Demo Master'"},
    {"label_3", "QLabel", "OrvynMulticastClient", {10, 70, 254, 13},
     "2. Enable the passive multicast mode for the system:"},
    {"label_4", "QLabel", "OrvynMulticastClient", {10, 152, 216, 13}, "3. Assign a camera ID for the virtual camera:"},
    {"label_5", "QLabel", "OrvynMulticastClient", {10, 205, 260, 13},
     "4. Choose the error handling for the captured frames:"},
    {"label_6", "QLabel", "OrvynMulticastClient", {10, 242, 215, 13}, "5. Add the virtual device to the local system:"},
    {"label_7", "QLabel", "OrvynMulticastClient", {10, 440, 125, 13}, "6. Start capturing frames:"},
    {"line", "QFrame", "OrvynMulticastClient", {270, 10, 20, 531}, ""},
};
// clang-format on

}  // namespace

void ClientFormTest::widgetsMatchTheFormTable_data() {
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    for (const Row &row : kTable)
        QTest::newRow(row.name) << QString::fromLatin1(row.className) << QString::fromLatin1(row.parent)
                                << row.geometry << QString::fromUtf8(row.text);
}

// The address labels show the start-up read of the good camera; the other texts are the form's own.
void ClientFormTest::widgetsMatchTheFormTable() {
    QFETCH(QString, className);
    QFETCH(QString, parentName);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);

    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    // findChild searches all levels, so this also finds widgets inside group boxes; the parent
    // comparison below is what proves the nesting.
    auto *w = window.findChild<QWidget *>(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(w != nullptr);
    QCOMPARE(QString::fromLatin1(w->metaObject()->className()), className);
    QVERIFY(w->parentWidget() != nullptr);
    QCOMPARE(w->parentWidget()->objectName(), parentName);
    QCOMPARE(w->geometry(), geometry);
    QCOMPARE(shownText(w), text);
    QVERIFY(boxes.boxes().isEmpty());
}

void ClientFormTest::widgetsAreCreatedInTableOrder() {
    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    QStringList expected;
    for (const Row &row : kTable) expected << QString::fromLatin1(row.name);
    QStringList actual;
    for (QWidget *w : formWidgets(window)) actual << w->objectName();
    // Comparing the whole lists also catches a widget missing from the table, which the test per
    // row cannot notice.
    QCOMPARE(actual, expected);
}

void ClientFormTest::windowHasFixedSize() {
    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    QCOMPARE(window.objectName(), QStringLiteral("OrvynMulticastClient"));
    // The width leaves a margin of 10 beside the camera view, whose right edge is 510 + 694 =
    // 1204.
    QCOMPARE(window.size(), QSize(1214, 541));
    QCOMPARE(window.minimumSize(), QSize(1214, 541));
    QCOMPARE(window.maximumSize(), QSize(1214, 541));
    const QSizePolicy policy = window.sizePolicy();
    QCOMPARE(policy.horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(policy.verticalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(policy.horizontalStretch(), 0);
    QCOMPARE(policy.verticalStretch(), 0);
    QVERIFY(!policy.hasHeightForWidth());
    QCOMPARE(window.windowTitle(), QStringLiteral("OrvynMulticastClient"));

    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // With equal minimum and maximum sizes Qt clamps the request, so 800 x 400 must leave the
    // shown window as it was.
    window.resize(800, 400);
    QCOMPARE(window.size(), QSize(1214, 541));
}

// The geometry is fixed in pixels, so the form names a narrow 8-point font in which every text fits.
void ClientFormTest::everyTextFitsItsWidget() {
    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    // QFontInfo names the font really in use, while window.font() would only repeat the request.
    // On a machine without this font the test stops here instead of measuring the texts in a
    // substitute.
    QCOMPARE(QFontInfo(window.font()).family(), QStringLiteral("Liberation Sans Narrow"));
    const QStringList clipped = fake::textsThatDoNotFit(&window);
    QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(QLatin1Char('\n'))));
}

void ClientFormTest::lineIsSunkenVertical() {
    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    // The name is needed beside the class: QLabel and other widgets derive from QFrame too.
    auto *line = widget<QFrame>(window, "line");
    QCOMPARE(line->frameShape(), QFrame::VLine);
    QCOMPARE(line->frameShadow(), QFrame::Sunken);
}

void ClientFormTest::errorHandlingItemsInOrder() {
    fake::MessageBoxAnswerer boxes;
    OrvynMulticastClient window;
    auto *combo = widget<QComboBox>(window, "comboBox_ErrorHandling");
    // The position carries the meaning: the device tests see index 0 sent as error handling 1 and
    // index 2 as 3. Swapping two items would change what a chosen text does.
    const QStringList expected = {"Refuse incomplete Images", "Ignore image errors",
                                  "Merge Mode - Release on complete", "Merge Mode - Release on new image"};
    // Checked first, so that the loop cannot index past the expected list.
    QCOMPARE(combo->count(), expected.size());
    for (int i = 0; i < combo->count(); ++i) {
        QCOMPARE(combo->itemText(i), expected[i]);
        QVERIFY(combo->itemIcon(i).isNull());
        // No item carries user data, so the index is all a reader of the combo box has to go by.
        QVERIFY(!combo->itemData(i).isValid());
    }
    QCOMPARE(combo->currentIndex(), 0);
}

// Every form text, the window title, the box title and the messages go through translation under the
// window's class name; an installed translator therefore reaches all of them.
void ClientFormTest::formTextsAreTranslatedInTheWindowContext() {
    MarkingTranslator translator;
    // Must come before the window is built, since its texts are looked up during construction.
    QCoreApplication::installTranslator(&translator);
    // A failing start-up read is the way to get a message box, and with it the box title and a
    // message, through the translator.
    fake::setReply("cameraDeviceQuery", DEVICE_QUERY_GET_INFO, fake::Reply::fail(STATUS_NO_CAMERA));
    fake::MessageBoxAnswerer boxes;
    {
        // The inner scope destroys the window before the translator is removed, so the removal
        // cannot retranslate a live window.
        OrvynMulticastClient window;
        QCOMPARE(window.windowTitle(), QStringLiteral("T:OrvynMulticastClient"));
        QCOMPARE(widget<QPushButton>(window, "Button_Exit")->text(), QStringLiteral("T:Exit"));
        QCOMPARE(widget<QGroupBox>(window, "groupBox_CameraControl")->title(),
                 QStringLiteral("T:Camera Control"));
        QCOMPARE(widget<QLabel>(window, "label_2")->text(),
                 QStringLiteral("T:-  The same as in  'Orvyn Multicast Demo Master'"));
        QCOMPARE(widget<QCheckBox>(window, "checkBox_PassiveMulticastMode")->text(),
                 QStringLiteral("T:Enable Passive Multicast"));
        QCOMPARE(boxes.boxes().size(), 1);
        QCOMPARE(boxes.boxes()[0].title, QStringLiteral("T:Orvyn Multicast Client"));
        // The mark stands before a text with the number already filled in, so the lookup used the
        // form with %1 and the ID was put in afterwards.
        QCOMPARE(boxes.boxes()[0].text,
                 QStringLiteral("T:Failed to get device information (Device ID 1001)."));
    }
    QCoreApplication::removeTranslator(&translator);

    // Source texts that kTable lacks or shows differently: titles, combo box items, the message
    // with its placeholder, and the "-" of the address labels.
    QStringList ours = {"OrvynMulticastClient",
                        "Orvyn Multicast Client",
                        "Failed to get device information (Device ID %1).",
                        "-",
                        "Refuse incomplete Images",
                        "Ignore image errors",
                        "Merge Mode - Release on complete",
                        "Merge Mode - Release on new image"};
    // Line edits hold values, and the two address labels hold addresses from the camera in the
    // table. None of these are form texts, so they are left out; "-" stands in the list above for
    // both labels.
    for (const Row &row : kTable)
        if (*row.text != '\0' && QByteArray(row.className) != "QLineEdit" &&
            QByteArray(row.name) != "label_DeviceIp" && QByteArray(row.name) != "label_DeviceMulticastIp")
            ours << QString::fromUtf8(row.text);
    for (const QString &source : ours) {
        const QStringList contexts = translator.contexts.values(source);
        // No context at all means the text was never looked up, which the loop below would pass
        // over silently.
        QVERIFY2(!contexts.isEmpty(), qPrintable(source));
        for (const QString &context : contexts) QCOMPARE(context, QStringLiteral("OrvynMulticastClient"));
    }
}

void ClientFormTest::metaObjectHasTheSlotTable() {
    const QMetaObject &meta = OrvynMulticastClient::staticMetaObject;
    QCOMPARE(QString::fromLatin1(meta.className()), QStringLiteral("OrvynMulticastClient"));
    QCOMPARE(meta.superClass(), &QWidget::staticMetaObject);
    // Counts include inherited members and the offset is where the class's own begin, so equality
    // means the window adds none.
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());
    QCOMPARE(meta.enumeratorCount(), meta.enumeratorOffset());

    // Sorted by meta-object index, not by name. The on_ names follow Qt's automatic connection
    // pattern of object name and signal, such as Button_Exit and clicked in the third entry.
    const QStringList expected = {
        "captureFrame()",
        "drawFrame(QImage)",
        "on_Button_Exit_clicked()",
        "on_checkBox_PassiveMulticastMode_stateChanged(int)",
        "on_Button_AddVirtualDevice_clicked()",
        "on_Button_StartLive_clicked()",
        "on_Button_RemoveVirtualDevice_clicked()",
        "on_Button_StopLive_clicked()",
        "on_lineEdit_DeviceId_editingFinished()",
    };
    QStringList actual;
    // Starting at methodOffset leaves out the methods of QWidget and QObject.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        QCOMPARE(method.methodType(), QMetaMethod::Slot);
        // Only the first entry, captureFrame(), is public; the rest must stay private.
        QCOMPARE(method.access(), i == meta.methodOffset() ? QMetaMethod::Public : QMetaMethod::Private);
        QCOMPARE(method.returnType(), int(QMetaType::Void));
        actual << QString::fromLatin1(method.methodSignature());
    }
    QCOMPARE(actual, expected);
}

// Supplies a main with a QApplication, which widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file rather than in a header.
QTEST_MAIN(ClientFormTest)
#include "test_client_form.moc"
