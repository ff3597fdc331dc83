// Answers every modal message box with OK while it lives, and records what each box said.
#pragma once

#include <functional>
#include <utility>

#include <QAbstractButton>
#include <QApplication>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>

namespace fake {

class MessageBoxAnswerer {
public:
    struct Box {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        QVariant observation;  // what the observer saw while the box was up
    };

    // `observe` runs once for each box, while it is shown, before it is answered.
    explicit MessageBoxAnswerer(std::function<QVariant()> observe = {}) : observe_(std::move(observe)) {
        // The box runs its own event loop; the timer fires inside it.
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start(5);
    }
    MessageBoxAnswerer(const MessageBoxAnswerer &) = delete;
    MessageBoxAnswerer &operator=(const MessageBoxAnswerer &) = delete;

    const QList<Box> &boxes() const { return boxes_; }
    QStringList texts() const {
        QStringList result;
        for (const Box &box : boxes_) result << box.text;
        return result;
    }
    void clear() { boxes_.clear(); }

private:
    void poll() {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) return;
        Box seen;
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.icon = box->icon();
        seen.buttons = box->standardButtons();
        if (observe_) seen.observation = observe_();
        boxes_ << seen;
        if (QAbstractButton *ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->done(QMessageBox::Ok);
    }

    std::function<QVariant()> observe_;
    QTimer timer_;
    QList<Box> boxes_;
};

}  // namespace fake
