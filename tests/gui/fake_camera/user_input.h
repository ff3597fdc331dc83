// Drives a window's widgets the way a user does, through the events Qt's input handlers receive, so that
// slots run inside those handlers as they do in the running program (a click's state change, a focus change).
#pragma once

#include <QAbstractItemView>
#include <optional>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPoint>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QWidget>

namespace fake {

// Shows the window and makes it the active one, so that focus moves as it does on a desktop.
inline bool showActive(QWidget &window) {
    window.show();
    QApplication::setActiveWindow(&window);
    return QTest::qWaitForWindowActive(&window);
}

// The centre of the box's indicator, in the box's own coordinates.
inline QPoint indicatorCentre(QCheckBox *box) {
    QStyleOptionButton option;
    option.initFrom(box);
    option.text = box->text();
    return box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).center();
}

// A left-button press and release on the box's indicator.
inline void clickIndicator(QCheckBox *box) {
    QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, indicatorCentre(box));
}

// The space bar pressed and released while the box has the keyboard focus. A warning box closed just before
// hands the activation back to the window as the desktop would.
inline bool pressSpace(QCheckBox *box) {
    if (!box->window()->isActiveWindow() && !showActive(*box->window())) return false;
    box->setFocus(Qt::TabFocusReason);
    if (!box->hasFocus()) return false;
    QTest::keyClick(box, Qt::Key_Space);
    return true;
}

// Clicks into the field, selects what it holds with the keyboard and types `text` over it.
inline bool typeInto(QLineEdit *edit, const QString &text) {
    QTest::mouseClick(edit, Qt::LeftButton);
    if (!edit->hasFocus()) return false;
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(edit, text);
    return edit->text() == text;
}

// Chooses item `index` of the combo box: with the arrow keys while it has the focus, or by opening its list
// with the mouse and clicking the item.
inline bool chooseItem(QComboBox *combo, int index, bool withMouse) {
    if (!withMouse) {
        combo->setFocus(Qt::TabFocusReason);
        if (!combo->hasFocus()) return false;
        QTest::keyClick(combo, Qt::Key_Home);
        for (int i = 0; i < index; ++i) QTest::keyClick(combo, Qt::Key_Down);
        return combo->currentIndex() == index;
    }
    QTest::mouseClick(combo, Qt::LeftButton);
    QAbstractItemView *list = combo->view();
    if (!QTest::qWaitForWindowExposed(list->window())) return false;
    // A release soon after the press that opened the list is taken as the end of that press.
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    const QPoint item = list->visualRect(list->model()->index(index, 0)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, item);
    return combo->currentIndex() == index && !list->window()->isVisible();
}

// How the user ends an edit: Return in the field, Tab to the next control, or a click on another control.
enum class EditEnd { Return, Tab, ClickElsewhere };

inline const char *editEndName(EditEnd end) {
    switch (end) {
        case EditEnd::Return:
            return "Return";
        case EditEnd::Tab:
            return "Tab";
        case EditEnd::ClickElsewhere:
            return "click elsewhere";
    }
    return "";
}

inline void endEdit(QLineEdit *edit, EditEnd end, QWidget *elsewhere) {
    switch (end) {
        case EditEnd::Return:
            QTest::keyClick(edit, Qt::Key_Return);
            break;
        case EditEnd::Tab:
            QTest::keyClick(edit, Qt::Key_Tab);
            break;
        case EditEnd::ClickElsewhere:
            QTest::mouseClick(elsewhere, Qt::LeftButton);
            break;
    }
}

// Enters `text` in the field. Without `end` as a program does: the text is set and editingFinished emitted
// (on a window never shown, so no focus moves). With `end` as a user does: typed into the focused field of
// the active window and the edit ended so; then the focus events the boxes left behind arrive, if any.
inline void enterText(QLineEdit *edit, const QString &text, std::optional<EditEnd> end, QWidget *elsewhere) {
    if (!end) {
        edit->setText(text);
        emit edit->editingFinished();
        return;
    }
    QVERIFY(showActive(*edit->window()));
    QVERIFY(typeInto(edit, text));
    endEdit(edit, *end, elsewhere);
    QTest::qWait(20);
}

}  // namespace fake

Q_DECLARE_METATYPE(fake::EditEnd)
