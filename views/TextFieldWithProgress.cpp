/*
 * Paints a progress bar behind a line edit's text and passes a dropped file on to a target. While
 * there is progress, the bar and the white rest are painted first and the base class then draws
 * over them. Drags are accepted only as long as the target agrees.
 */
#include "views/TextFieldWithProgress.h"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QPainter>
#include <QStyleOptionFrame>

TextFieldWithProgress::TextFieldWithProgress(QWidget* parent) : QLineEdit(parent)
{
    setAcceptDrops(true);
}

// A field of 201 at 0.5 gives 100. Progress above 1 is held at 1, and zero, negatives and NaN give
// no bar.
int TextFieldWithProgress::barWidth(int fieldWidth, double progress)
{
    if (!(progress > 0))
        return 0;
    return int((fieldWidth - 1) * std::min(progress, 1.0));
}

void TextFieldWithProgress::paintEvent(QPaintEvent* event)
{
    const int w = barWidth(width(), progress_);
    if (w > 0) {
        // Bar first, then the field's text over it with a transparent base.
        QPainter p(this);
        QLinearGradient g(0, 2, 0, height() - 1);
        g.setColorAt(0, QColor(168, 205, 240));
        g.setColorAt(1, QColor(96, 150, 214));
        p.fillRect(QRect(1, 2, w, height() - 3), g);
        p.fillRect(QRect(w + 2, 2, width() - w - 3, height() - 3), Qt::white);
        // The base class opens its own painter on this widget, and only one may be active at a
        // time.
        p.end();
        QPalette pal = palette();
        const QPalette saved = pal;
        // With its usual base colour the line edit would fill its background over the bar.
        pal.setColor(QPalette::Base, Qt::transparent);
        setPalette(pal);
        QLineEdit::paintEvent(event);
        setPalette(saved);
        return;
    }
    QLineEdit::paintEvent(event);
}

namespace {
// One local file is enough, even among web links.
bool carriesFiles(const QMimeData* data)
{
    if (!data || !data->hasUrls())
        return false;
    for (const QUrl& u : data->urls())
        if (u.isLocalFile())
            return true;
    return false;
}
}  // namespace

void TextFieldWithProgress::dragEnterEvent(QDragEnterEvent* event)
{
    // The target is asked last, only for a drag that carries a local file.
    if (dropTarget_ && carriesFiles(event->mimeData()) && dropTarget_->canSetBrokenFileFromDrop()) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void TextFieldWithProgress::dragMoveEvent(QDragMoveEvent* event)
{
    event->setAccepted(dropTarget_ && carriesFiles(event->mimeData()) && dropTarget_->canSetBrokenFileFromDrop());
}

void TextFieldWithProgress::dropEvent(QDropEvent* event)
{
    QString last;
    if (event->mimeData())
        for (const QUrl& u : event->mimeData()->urls())
            if (u.isLocalFile())
                last = u.toLocalFile();
    // Several files: the last one is diagnosed.
    if (dropTarget_ && !last.isEmpty())
        dropTarget_->setBrokenFileFromDrop(last);
    event->acceptProposedAction();
}
