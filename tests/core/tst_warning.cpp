// The warning box: one modal box with an OK button, none for an empty text; the box taking the focus does
// not count as the user finishing an edit.
#include <QLineEdit>
#include <QtTest>

#include "message_box_answerer.h"
#include "user_input.h"
#include "warning.h"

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
        QTest::keyClick(field, Qt::Key_Return);
        QTest::qWait(20);
        QCOMPARE(answerer.boxes().size(), 1);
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

        fake::MessageBoxAnswerer answerer([&] { return QVariant(field->hasFocus()); });
        orvyn::showWarning(&window, QStringLiteral("Title"), QStringLiteral("Something failed."));
        QTest::qWait(20);
        QCOMPARE(answerer.boxes().size(), 1);
        QCOMPARE(answerer.boxes().first().observation.toBool(), false);  // the box had the focus
        QCOMPARE(finished, 0);

        QVERIFY(fake::showActive(window));
        QVERIFY(field->hasFocus());
        QTest::mouseClick(other, Qt::LeftButton);
        QVERIFY(other->hasFocus());
        QCOMPARE(finished, 1);
    }
};

QTEST_MAIN(WarningTest)
#include "tst_warning.moc"
