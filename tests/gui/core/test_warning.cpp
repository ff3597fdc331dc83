// The warning box: one modal box with an OK button, none for an empty text; the box taking the focus does
// not count as the user finishing an edit.
#include <QLineEdit>
#include <QtTest>

#include "message_box_answerer.h"
#include "user_input.h"
#include "warning.h"

// Counts the focus losses sent to one widget, as the application sees them before any filter of the
// widget's own.
class FocusLossSpy : public QObject {
public:
    explicit FocusLossSpy(QWidget *widget) : widget_(widget) { qApp->installEventFilter(this); }
    ~FocusLossSpy() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject *receiver, QEvent *event) override {
        if (receiver == widget_ && event->type() == QEvent::FocusOut) ++losses;
        return false;
    }
    int losses = 0;

private:
    QWidget *widget_;
};

class WarningTest : public QObject {
    Q_OBJECT

private slots:
    void emptyTextShowsNoBox() {
        fake::MessageBoxAnswerer answerer;
        QWidget parent;
        orvyn::showWarning(&parent, QStringLiteral("Title"), QString());
        QCoreApplication::processEvents();
        QVERIFY(answerer.boxes().isEmpty());
    }

    void textShowsOneWarningBoxWithOk() {
        QWidget parent;
        fake::MessageBoxAnswerer answerer([&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            return QVariant::fromValue<void *>(box == nullptr ? nullptr : box->parentWidget());
        });
        orvyn::showWarning(&parent, QStringLiteral("Orvyn Multicast Master"),
                           QStringLiteral("Something failed."));
        QCOMPARE(answerer.boxes().size(), 1);
        const auto &box = answerer.boxes().first();
        QCOMPARE(box.title, QStringLiteral("Orvyn Multicast Master"));
        QCOMPARE(box.text, QStringLiteral("Something failed."));
        QCOMPARE(box.icon, QMessageBox::Warning);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(box.observation.value<void *>(), static_cast<void *>(&parent));
    }

    // The box takes the focus from the field whose slot raised it. Qt's line edit answers that loss with
    // editingFinished, which would run the slot again, nested in itself.
    void fieldsOwnSlotRunsOnceWhenItShowsABox() {
        QWidget window;
        window.resize(200, 80);
        auto *field = new QLineEdit(&window);
        int runs = 0;
        QObject::connect(field, &QLineEdit::editingFinished, [&] {
            ++runs;
            orvyn::showWarning(&window, QStringLiteral("Title"), QStringLiteral("Something failed."));
        });
        fake::MessageBoxAnswerer answerer;
        QVERIFY(fake::showActive(window));
        QVERIFY(fake::typeInto(field, QStringLiteral("2002")));
        FocusLossSpy spy(field);
        QTest::keyClick(field, Qt::Key_Return);
        QTest::qWait(20);
        QCOMPARE(answerer.boxes().size(), 1);
        QVERIFY(spy.losses > 0);  // the box did take the focus
        QCOMPARE(runs, 1);
    }

    // A box that comes up while an edit is unfinished neither finishes it nor loses it: leaving the field
    // afterwards finishes it once.
    void unfinishedEditOutlastsABox() {
        QWidget window;
        window.resize(200, 80);
        auto *field = new QLineEdit(&window);
        auto *other = new QLineEdit(&window);
        other->move(0, 40);
        int finished = 0;
        QObject::connect(field, &QLineEdit::editingFinished, [&] { ++finished; });
        QVERIFY(fake::showActive(window));
        QVERIFY(fake::typeInto(field, QStringLiteral("2002")));

        FocusLossSpy spy(field);
        fake::MessageBoxAnswerer answerer;
        orvyn::showWarning(&window, QStringLiteral("Title"), QStringLiteral("Something failed."));
        QCOMPARE(answerer.boxes().size(), 1);
        // The box did take the focus, and the field said nothing about it.
        QVERIFY(spy.losses > 0);
        QTest::qWait(20);
        QCOMPARE(finished, 0);

        QVERIFY(fake::showActive(window));
        QVERIFY(field->hasFocus());
        QTest::mouseClick(other, Qt::LeftButton);
        QVERIFY(other->hasFocus());
        QCOMPARE(finished, 1);
    }
};

QTEST_MAIN(WarningTest)
#include "test_warning.moc"
