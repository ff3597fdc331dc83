// The warning box: one modal box with an OK button, none for an empty text.
#include <QtTest>

#include "message_box_answerer.h"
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
};

QTEST_MAIN(WarningTest)
#include "tst_warning.moc"
