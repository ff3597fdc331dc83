// The one way both windows report a failure: a modal warning box with an OK button.
#pragma once

#include <QString>

class QWidget;

namespace orvyn {

// Shows `message` in a modal warning box titled `title` over `parent`; an empty message shows nothing.
void showWarning(QWidget *parent, const QString &title, const QString &message);

}  // namespace orvyn
