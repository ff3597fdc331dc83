// The warning box both windows use.
#include "warning.h"

#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QMessageBox>
#include <QPointer>

namespace orvyn {

namespace {

// While it lives, keeps from `widget` the focus loss that comes with another window becoming active. A line
// edit answers that loss with editingFinished when its text was edited: the box coming up over a field whose
// own slot raised it would run that slot again, nested and with the window's state half written. Hiding the
// loss leaves the edit as it was, so leaving the field later still finishes it.
class FocusLossHider : public QObject {
public:
    explicit FocusLossHider(QWidget *widget) : widget_(widget) {
        if (widget_ != nullptr) widget_->installEventFilter(this);
    }
    ~FocusLossHider() override {
        if (widget_ != nullptr) widget_->removeEventFilter(this);
    }
    FocusLossHider(const FocusLossHider &) = delete;
    FocusLossHider &operator=(const FocusLossHider &) = delete;

    bool eventFilter(QObject *, QEvent *event) override {
        return event->type() == QEvent::FocusOut &&
               static_cast<QFocusEvent *>(event)->reason() == Qt::ActiveWindowFocusReason;
    }

private:
    QPointer<QWidget> widget_;
};

}  // namespace

void showWarning(QWidget *parent, const QString &title, const QString &message) {
    if (message.isEmpty()) return;
    // The box is not the user finishing an edit in the widget it takes the focus from.
    const FocusLossHider hider(QApplication::focusWidget());
    QMessageBox::warning(parent, title, message, QMessageBox::Ok, QMessageBox::NoButton);
}

}  // namespace orvyn
