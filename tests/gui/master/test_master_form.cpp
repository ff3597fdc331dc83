// The master's form: every widget in creation order with its class, parent, place and text; the fixed
// window size; the texts through the window's translation context; the slot table.
#include <QFrame>
#include <QMetaMethod>
#include <QTranslator>
#include <QtTest>

#include "master_test_support.h"
#include "text_fit.h"
#include "ui_orvyn_multicast_master.h"

namespace {

// Marks every text it translates, so a test sees which texts went through which context.
class MarkingTranslator : public QTranslator {
public:
    // The context goes in brackets before the text, so "Exit" becomes
    // "[OrvynMulticastMaster]Exit", and a text set without translation stays unmarked.
    QString translate(const char *context, const char *sourceText, const char * = nullptr,
                      int = -1) const override {
        // Both arguments are filled in by one call, so a place marker inside the source text, as
        // in a message with its own %1, is left for the caller to fill.
        return QStringLiteral("[%1]%2").arg(QLatin1String(context), QString::fromUtf8(sourceText));
    }
    // No translation data is loaded, so the base class would report an empty translator; the
    // override makes Qt treat it as one with content.
    bool isEmpty() const override { return false; }
};

QString textOf(QWidget *widget) {
    // A group box keeps its caption in title and has no text property, so it needs its own branch.
    if (auto *box = qobject_cast<QGroupBox *>(widget)) return box->title();
    // Looking the property up by name serves labels, buttons, check boxes and line edits alike. A
    // widget without it, such as the display or the line, gives an invalid value and so an empty
    // string.
    const QVariant text = widget->property("text");
    return text.isValid() ? text.toString() : QString();
}

// The form's widgets in creation order: depth first over children, leaving out Qt's own unnamed or
// "qt_" parts (the display's viewport and scroll bars).
void collect(QObject *parent, QList<QWidget *> &out) {
    for (QObject *child : parent->children()) {
        auto *widget = qobject_cast<QWidget *>(child);
        // Skipping a widget also skips everything below it, so the inner parts of the display's
        // scroll areas are not visited.
        if (widget == nullptr || widget->objectName().isEmpty() ||
            widget->objectName().startsWith(QLatin1String("qt_")))
            continue;
        // A message box may be a child of the window while it exists, but it does not belong to
        // the form.
        if (qobject_cast<QMessageBox *>(widget) != nullptr) continue;
        // The parent goes in before its children, so a group box comes directly ahead of its
        // contents: groupBox_CameraConfiguration has index 2 and its check box index 3.
        out << widget;
        collect(widget, out);
    }
}

}  // namespace

// Pins down what the form looks like and what the window offers to Qt's meta-object system. The
// layout tests build a window against the freshly reset fake camera and compare its widgets with
// literal values; the slot and parameter tests read the static meta-object and need no window. A
// deliberate change to the form or to a slot's declaration has to be repeated in the tables here.
class MasterFormTest : public QObject {
    Q_OBJECT

private slots:
    // The window reads the camera while it is built, so each data row needs the fake in its
    // default state for the texts to match.
    void init() { fake::reset(); }

    void widgetTable_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("className");
        QTest::addColumn<QString>("parentName");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("text");
        const QString w = QStringLiteral("OrvynMulticastMaster");
        const QString cfg = QStringLiteral("groupBox_CameraConfiguration");
        const QString usage = QStringLiteral("groupBox_ClientUsage");
        const QString control = QStringLiteral("groupBox_CameraControl");
        // Counts up with each row, so the order of the rows is itself the expected creation order.
        // A row put in the middle shifts the index of the ones after it.
        int i = 0;
        // The row name doubles as the expected object name, which widgetTable reads back from the
        // current data tag.
        auto row = [&](const char *name, const char *cls, const QString &parent, QRect geometry,
                       const char *text) {
            QTest::newRow(name) << i++ << QString::fromLatin1(cls) << parent << geometry
                                << QString::fromUtf8(text);
        };
        row("CameraDisplay", "QGraphicsView", w, {430, 10, 640, 480}, "");
        row("Button_Exit", "QPushButton", w, {310, 469, 75, 23}, "Exit");
        // Positions are relative to the parent, so the check box at {10, 24} in this group at
        // {280, 50} lies at {290, 74} in the window.
        row("groupBox_CameraConfiguration", "QGroupBox", w, {280, 50, 141, 121}, "Camera Configuration");
        row("checkBox_MulticastMode", "QCheckBox", cfg, {10, 24, 101, 17}, "Enable Multicast");
        // This is the address read from the fake camera during construction; without a successful
        // read the field shows 0.0.0.0.
        row("lineEdit_MulticastIP", "QLineEdit", cfg, {10, 66, 121, 20}, "239.255.10.1");
        row("label_MulticastIpInfo", "QLabel", cfg, {15, 50, 59, 13}, "Multicast IP:");
        row("Button_SetMulticastIp", "QPushButton", cfg, {50, 90, 41, 23}, "Set");
        row("groupBox_ClientUsage", "QGroupBox", w, {280, 270, 141, 61}, "Client Usage");
        row("label_DeviceIdInfo_2", "QLabel", usage, {10, 21, 50, 13}, "Device ID:");
        row("label_DeviceId", "QLabel", usage, {10, 35, 121, 16}, "-");
        row("groupBox_CameraControl", "QGroupBox", w, {280, 180, 141, 80}, "Camera Control");
        // Stop Live is created before Start Live although it lies lower in the group, at y 50
        // against 20. The table follows creation, not the look.
        row("Button_StopLive", "QPushButton", control, {10, 50, 121, 23}, "Stop Live");
        row("Button_StartLive", "QPushButton", control, {10, 20, 121, 23}, "Start Live");
        row("lineEdit_DeviceId", "QLineEdit", w, {350, 11, 61, 20}, "1001");
        row("label_DeviceIdInfo", "QLabel", w, {290, 14, 50, 13}, "Device ID:");
        row("label", "QLabel", w, {10, 13, 189, 13}, "1. Choose a device ID from camera list:");
        row("label_2", "QLabel", w, {10, 50, 237, 13}, "2. Configure the multicast feature of the camera:");
        row("label_3", "QLabel", w, {26, 70, 135, 13}, "-  Enable the multicast mode");
        row("label_4", "QLabel", w, {26, 90, 118, 13}, "-  Set a valid multicast IP");
        row("label_5", "QLabel", w, {11, 180, 125, 13}, "3. Start capturing frames:");
        row("label_6", "QLabel", w, {37, 110, 180, 13}, "Range 224.0.0.1 - 239.255.255.255");
        row("line", "QFrame", w, {250, 10, 20, 481}, "");
        row("label_7", "QLabel", w, {10, 270, 173, 13}, "4. Start 'Orvyn Multicast Demo Client'");
        row("label_8", "QLabel", w, {24, 290, 110, 13}, "and use this device ID:");
    }
    void widgetTable() {
        QFETCH(int, index);
        QFETCH(QString, className);
        QFETCH(QString, parentName);
        QFETCH(QRect, geometry);
        QFETCH(QString, text);
        OrvynMulticastMaster window;
        QList<QWidget *> widgets;
        collect(&window, widgets);
        QStringList names;
        for (QWidget *each : widgets)
            names << each->objectName() + QLatin1Char(':') + each->metaObject()->className();
        // Checked in every row, so an added or removed widget fails them all, and the message
        // lists each name with its class to show which one it was.
        QVERIFY2(widgets.size() == 24, qPrintable(names.join(QLatin1Char(' '))));
        // value() gives a null pointer for an index out of range, which the next check reports,
        // where plain indexing would stop the program.
        QWidget *widget = widgets.value(index);
        QVERIFY(widget != nullptr);
        QCOMPARE(widget->objectName(), QString::fromLatin1(QTest::currentDataTag()));
        QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
        QCOMPARE(widget->parentWidget()->objectName(), parentName);
        QCOMPARE(widget->geometry(), geometry);
        QCOMPARE(textOf(widget), text);
    }

    void windowHasAFixedSize() {
        OrvynMulticastMaster window;
        QCOMPARE(window.objectName(), QStringLiteral("OrvynMulticastMaster"));
        QCOMPARE(window.size(), QSize(1081, 500));
        QCOMPARE(window.minimumSize(), QSize(1081, 500));
        QCOMPARE(window.maximumSize(), QSize(1081, 500));
        QCOMPARE(window.windowTitle(), QStringLiteral("OrvynMulticastMaster"));
        // The window is shown before the resize, so the size limits are also tested on a window
        // the platform has really displayed.
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Larger than the maximum in both directions; Qt limits the request to 1081 x 500, which
        // is also the minimum.
        window.resize(1200, 700);
        QCOMPARE(window.size(), QSize(1081, 500));
    }

    // The geometry is fixed in pixels, so the form names a narrow 8-point font in which every text fits.
    void everyTextFitsItsWidget() {
        OrvynMulticastMaster window;
        // QFontInfo reports the font in use, not the one asked for, so the test also fails where
        // this font is not installed and Qt substitutes another. The text widths checked below
        // would mean little with a different font.
        QCOMPARE(QFontInfo(window.font()).family(), QStringLiteral("Liberation Sans Narrow"));
        const QStringList clipped = fake::textsThatDoNotFit(&window);
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(QLatin1Char('\n'))));
    }

    void objectNameIsKeptWhenSet() {
        // The build step names the window only when it has no name yet.
        Ui::OrvynMulticastMaster form;
        QWidget named;
        named.setObjectName(QStringLiteral("alreadyNamed"));
        form.setupUi(&named);
        QCOMPARE(named.objectName(), QStringLiteral("alreadyNamed"));
        QWidget unnamed;
        // setupUi stores the created widgets in the form object's members, so a second form object
        // keeps the two windows apart.
        Ui::OrvynMulticastMaster second;
        second.setupUi(&unnamed);
        QCOMPARE(unnamed.objectName(), QStringLiteral("OrvynMulticastMaster"));
    }

    void otherSettings() {
        OrvynMulticastMaster window;
        auto *deviceId = support::widget<QLineEdit>(window, "lineEdit_DeviceId");
        // This is Qt's own default, with which the duration depends on the length of the tip.
        QCOMPARE(deviceId->toolTipDuration(), -1);
        QVERIFY(deviceId->toolTip().isEmpty());
        QVERIFY(deviceId->statusTip().isEmpty());
        QVERIFY(deviceId->whatsThis().isEmpty());
        QCOMPARE(support::widget<QLabel>(window, "label")->margin(), 0);
        auto *line = support::widget<QFrame>(window, "line");
        QCOMPARE(line->frameShape(), QFrame::VLine);
        QCOMPARE(line->frameShadow(), QFrame::Sunken);
        auto *display = support::widget<QGraphicsView>(window, "CameraDisplay");
        QVERIFY(display->scene() != nullptr);
    }

    void textsGoThroughTheWindowContext() {
        // Installed before the window is built, because the texts are looked up during
        // construction.
        MarkingTranslator translator;
        QCoreApplication::installTranslator(&translator);
        // Makes the constructor's device read fail, which brings up the warning box whose title is
        // checked at the end and leaves the client usage field at "-".
        fake::setReply("cameraDeviceQuery", DEVICE_QUERY_GET_INFO, fake::Reply::fail(STATUS_NO_CAMERA));
        fake::MessageBoxAnswerer answerer;
        OrvynMulticastMaster window;
        // The widgets keep the strings they were given, so the marks are still there for the
        // checks below.
        QCoreApplication::removeTranslator(&translator);

        QCOMPARE(window.windowTitle(), QStringLiteral("[OrvynMulticastMaster]OrvynMulticastMaster"));
        QCOMPARE(support::widget<QPushButton>(window, "Button_Exit")->text(),
                 QStringLiteral("[OrvynMulticastMaster]Exit"));
        QCOMPARE(support::widget<QGroupBox>(window, "groupBox_ClientUsage")->title(),
                 QStringLiteral("[OrvynMulticastMaster]Client Usage"));
        QCOMPARE(support::widget<QLabel>(window, "label_3")->text(),
                 QStringLiteral("[OrvynMulticastMaster]-  Enable the multicast mode"));
        // Set without translation: the three tips, and the refreshed "-" of the client usage field.
        auto *deviceId = support::widget<QLineEdit>(window, "lineEdit_DeviceId");
        QVERIFY(deviceId->toolTip().isEmpty());
        QVERIFY(deviceId->statusTip().isEmpty());
        QVERIFY(deviceId->whatsThis().isEmpty());
        QCOMPARE(support::widget<QLabel>(window, "label_DeviceId")->text(), QStringLiteral("-"));
        // The warning box's title goes through the window's context too.
        QCOMPARE(answerer.boxes().size(), 1);
        QCOMPARE(answerer.boxes()[0].title, QStringLiteral("[OrvynMulticastMaster]Orvyn Multicast Master"));
    }

    void slotTable() {
        // The static meta-object belongs to the class, so no window and no camera read are needed.
        const QMetaObject &meta = OrvynMulticastMaster::staticMetaObject;
        struct Slot {
            const char *signature;
            QMetaMethod::Access access;
        };
        // The on_ names follow Qt's pattern for connecting by name, on_<object name>_<signal>, so
        // renaming a widget or its slot breaks the match. The signatures are in Qt's normalised
        // form, without parameter names.
        const Slot expected[] = {
            {"captureFrame()", QMetaMethod::Public},
            {"drawFrame(QImage)", QMetaMethod::Private},
            {"on_Button_StartLive_clicked()", QMetaMethod::Private},
            {"on_Button_StopLive_clicked()", QMetaMethod::Private},
            {"on_Button_Exit_clicked()", QMetaMethod::Private},
            {"on_checkBox_MulticastMode_stateChanged(int)", QMetaMethod::Private},
            {"on_lineEdit_DeviceId_editingFinished()", QMetaMethod::Private},
            {"on_Button_SetMulticastIp_clicked()", QMetaMethod::Private},
        };
        // The offset leaves out the methods inherited from QWidget and its bases. As each of the
        // class's own methods must be a slot from the table, the count also rules out signals of
        // its own.
        QCOMPARE(meta.methodCount() - meta.methodOffset(), int(std::size(expected)));
        // The meta-object lists slots in the order of their declaration, so moving one in the
        // class fails here too.
        for (int i = 0; i < int(std::size(expected)); ++i) {
            const QMetaMethod method = meta.method(meta.methodOffset() + i);
            QCOMPARE(method.methodSignature(), QByteArray(expected[i].signature));
            QCOMPARE(method.methodType(), QMetaMethod::Slot);
            QCOMPARE(method.access(), expected[i].access);
        }
        // Equal count and offset mean that the class adds no property to those it inherits.
        QCOMPARE(meta.propertyCount(), meta.propertyOffset());
        QCOMPARE(QString::fromLatin1(meta.className()), QStringLiteral("OrvynMulticastMaster"));
        // Compared by address, so even a class placed between the window and QWidget would be
        // noticed.
        QCOMPARE(meta.superClass(), &QWidget::staticMetaObject);
    }

    void drawFrameParameterIsNamedImagedata() {
        const QMetaObject &meta = OrvynMulticastMaster::staticMetaObject;
        const QMetaMethod method = meta.method(meta.indexOfMethod("drawFrame(QImage)"));
        // The names are taken from the declaration in the class, so renaming the parameter there
        // changes this list. If the signature is not found, the method is invalid and its list
        // empty, and the comparison fails.
        QCOMPARE(method.parameterNames(), QList<QByteArray>{"imagedata"});
        const QMetaMethod check =
            meta.method(meta.indexOfMethod("on_checkBox_MulticastMode_stateChanged(int)"));
        QCOMPARE(check.parameterNames(), QList<QByteArray>{"arg1"});
    }
};

// Creates the application object that widgets need and runs the slots above. The moc file is
// included after it because a class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_MAIN(MasterFormTest)
#include "test_master_form.moc"
