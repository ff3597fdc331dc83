// Finds the texts of a fixed-geometry form that do not fit the room their widget leaves them.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QStyle>
#include <QWidget>

namespace fake {

// Compares the width of each text, in its widget's own font, with the room left after the style's
// indicator, margins or arrow are taken off. It covers labels, check boxes, push buttons, group
// boxes and combo boxes at any depth below the window, and returns one line per text that is too
// wide, so an empty list means none was found.
inline QStringList textsThatDoNotFit(QWidget *window) {
    QStringList clipped;
    auto check = [&](QWidget *w, const QString &text, int room) {
        const int needed = w->fontMetrics().horizontalAdvance(text);
        // A text exactly as wide as its room counts as fitting.
        if (needed > room)
            clipped << QStringLiteral("%1 \"%2\": needs %3 px, has %4")
                           .arg(w->objectName(), text)
                           .arg(needed)
                           .arg(room);
    };
    for (QWidget *w : window->findChildren<QWidget *>()) {
        QStyle *style = w->style();
        if (auto *label = qobject_cast<QLabel *>(w)) {
            check(w, label->text(), label->contentsRect().width());
        } else if (auto *box = qobject_cast<QCheckBox *>(w)) {
            const int indicator = style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, w) +
                                  style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, w);
            check(w, box->text(), box->width() - indicator);
        } else if (auto *button = qobject_cast<QPushButton *>(w)) {
            check(w, button->text(),
                  button->width() - 2 * style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, w));
        } else if (auto *group = qobject_cast<QGroupBox *>(w)) {
            check(w, group->title(), group->width());
        } else if (auto *combo = qobject_cast<QComboBox *>(w)) {
            // The scroll bar's width stands in for the drop-down arrow: a 100 px combo with a 16
            // px extent leaves 100 - 16 - 8 = 76 px for each item.
            const int arrow = style->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, w);
            for (int i = 0; i < combo->count(); ++i) check(w, combo->itemText(i), combo->width() - arrow - 8);
        }
    }
    return clipped;
}

}  // namespace fake
