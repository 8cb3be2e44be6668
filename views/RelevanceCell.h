#pragma once
// The relevance gauge of the results table: a level indicator from 0 to 5 that
// never reacts to clicks.
#include <QStyledItemDelegate>

class RelevanceCell : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static constexpr double kMaximum = 5.0;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget*, const QStyleOptionViewItem&, const QModelIndex&) const override { return nullptr; }
    // The part of the bar filled for a value (clamped to 0..1).
    static double fillFraction(const QVariant& value);
};
