#include "views/TabButton.h"

#include <QLinearGradient>
#include <QPainter>

TabButton::TabButton(QWidget* parent) : QPushButton(parent)
{
    setFlat(true);
    setMinimumHeight(22);
}

void TabButton::setImageName(const QString& name)
{
    imageName_ = name;
    update();
}

void TabButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QRectF b = rect();
    // The images are drawn here: a light gradient for a tab in the back, a
    // brighter one for the tab in front.
    QLinearGradient g(b.topLeft(), b.bottomLeft());
    if (isSelectedTab()) {
        g.setColorAt(0, QColor(252, 252, 252));
        g.setColorAt(1, QColor(226, 230, 236));
    } else {
        g.setColorAt(0, QColor(214, 218, 224));
        g.setColorAt(1, QColor(190, 195, 203));
    }
    p.fillRect(b, g);

    QFont f = font();
    f.setPointSize(11);
    f.setBold(isSelectedTab());
    p.setFont(f);
    p.setPen(isSelectedTab() ? QColor::fromRgbF(0.2, 0.2, 0.2) : QColor(Qt::darkGray));
    p.drawText(b.translated(0, 0), Qt::AlignCenter, text());

    p.fillRect(QRectF(b.right(), 0, 1, b.height()), QColor(Qt::gray));
}
