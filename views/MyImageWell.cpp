/*
 * Accepts a drag only if all its files pass one shared test, and turns the drop into a single call
 * to the definer with the whole list of paths. Enter, move and drop run the same test, so the
 * answer stays the same throughout a drag. The definer is not owned and must outlive its use here.
 */
#include "views/MyImageWell.h"

#include "platform/foundation/Log.h"

#include <QDragEnterEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QWidget>

MyImageWell::MyImageWell(QWidget* parent) : QLabel(parent)
{
    setAcceptDrops(true);
}

bool MyImageWell::validateDraggingInfo(const QMimeData* data, Qt::DropActions offered)
{
    if (offered == Qt::IgnoreAction || !data || !data->hasUrls() || data->urls().isEmpty())
        return false;
    // One unfit entry refuses the whole drag. The comparison minds case: "Kestrova-12.jpg" passes,
    // "Kestrova-12.JPG" does not.
    for (const QUrl& u : data->urls()) {
        const QString name = QFileInfo(u.toLocalFile()).fileName();
        if (!u.isLocalFile() || !name.startsWith(QLatin1String("Kestrova-")) || !name.endsWith(QLatin1String("jpg")))
            return false;
    }
    return true;
}

void MyImageWell::dragEnterEvent(QDragEnterEvent* event)
{
    if (validateDraggingInfo(event->mimeData(), event->possibleActions())) {
        if (QWidget* w = window()) {
            w->raise();
            w->activateWindow();
        }
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void MyImageWell::dragMoveEvent(QDragMoveEvent* event)
{
    event->setAccepted(validateDraggingInfo(event->mimeData(), event->possibleActions()));
}

void MyImageWell::dropEvent(QDropEvent* event)
{
    QStringList pictures;
    for (const QUrl& u : event->mimeData()->urls())
        pictures.append(u.toLocalFile());
    for (const QString& p : pictures)
        qCInfo(kestrovaLog, "%s", qPrintable(p));
    event->acceptProposedAction();
    // Without a definer the paths are only logged.
    if (definer_ && validateDraggingInfo(event->mimeData(), event->possibleActions()))
        definer_->defineClip(pictures, -1);
}
