// The warning box both windows use.
#include "warning.h"

#include <QMessageBox>

namespace orvyn {

void showWarning(QWidget *parent, const QString &title, const QString &message) {
    if (message.isEmpty()) return;
    QMessageBox::warning(parent, title, message, QMessageBox::Ok, QMessageBox::NoButton);
}

}  // namespace orvyn
