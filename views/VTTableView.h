#pragma once
// The results table: it asks its window before showing a context menu for a row.
#include <QTableView>

class QMenu;

class TableMenuDelegate {
public:
    virtual ~TableMenuDelegate() = default;
    // May the row (-1: none under the pointer) be selected for the table's menu?
    virtual bool shouldSelectRowForMenuOfTableView(int row, QTableView* table) = 0;
};

class VTTableView : public QTableView {
    Q_OBJECT
public:
    using QTableView::QTableView;
    void setMenuDelegate(TableMenuDelegate* delegate) { delegate_ = delegate; }
    void setRowMenu(QMenu* menu) { menu_ = menu; }
    // The menu for a point of the viewport, or none.
    QMenu* menuForPoint(const QPoint& viewportPoint);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    TableMenuDelegate* delegate_ = nullptr;
    QMenu* menu_ = nullptr;
};
