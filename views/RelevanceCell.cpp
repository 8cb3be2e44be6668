/*
 * Paints a number as a coloured bar inside a rounded frame, with the fill's width and colour both
 * taken from the same fraction.
 */
#include "views/RelevanceCell.h"

#include <QPainter>

// 2.5 gives 0.5, and 7 is cut to 1. Text that is no number, zero, negatives and NaN give 0, as the
// negated test also catches NaN.
double RelevanceCell::fillFraction(const QVariant& value)
{
    bool ok = false;
    const double v = value.toDouble(&ok);
    if (!ok || !(v > 0))
        return 0;
    return v >= kMaximum ? 1.0 : v / kMaximum;
}

void RelevanceCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    opt.text.clear();
    opt.widget->style()->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);

    // Inset by 3 points at the top and the bottom, none at the sides.
    const QRectF r = QRectF(option.rect).adjusted(2, 3, -2, -3);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QColor(150, 155, 160));
    painter->setBrush(QColor(250, 250, 250));
    painter->drawRoundedRect(r, 2, 2);
    const double fraction = fillFraction(index.data(Qt::DisplayRole));
    if (fraction > 0) {
        // The inset of 1 leaves the frame visible around the fill.
        QRectF filled = r.adjusted(1, 1, -1, -1);
        filled.setWidth(filled.width() * fraction);
        painter->setPen(Qt::NoPen);
        // Values above 3 are green, above 1.5 amber, the rest red; exactly 3 is still amber.
        painter->setBrush(fraction > 0.6 ? QColor(70, 140, 90) : fraction > 0.3 ? QColor(210, 160, 40)
                                                                              : QColor(180, 80, 60));
        painter->drawRoundedRect(filled, 1.5, 1.5);
    }
    painter->restore();
}
