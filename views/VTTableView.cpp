/*
 * Decides whether a right click opens the row menu, which needs both a menu and a delegate that
 * agrees.
 */
#include "views/VTTableView.h"

#include <QContextMenuEvent>
#include <QMenu>

QMenu* VTTableView::menuForPoint(const QPoint& viewportPoint)
{
    const int row = rowAt(viewportPoint.y());
    // Without a menu the delegate is not asked at all.
    if (!menu_ || !delegate_ || !delegate_->shouldSelectRowForMenuOfTableView(row, this))
        return nullptr;
    return menu_;
}

void VTTableView::contextMenuEvent(QContextMenuEvent* event)
{
    if (QMenu* menu = menuForPoint(viewport()->mapFrom(this, event->pos())))
        menu->popup(event->globalPos());
    event->accept();
}
