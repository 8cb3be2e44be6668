#include "window/Request.h"

#include "platform/foundation/FileSystem.h"
#include "window/MyController.h"

Request::Request(RequestHost* host, const QString& fileName, QObject* parent)
    : QObject(parent), host_(host), fileName_(fileName)
{
}

Request::~Request()
{
    // The window stops its activities and waits for their threads as it goes.
    delete controller_.data();
}

bool Request::readFromFile(const QString&, const QString&)
{
    return true;
}

void Request::makeWindowControllers()
{
    const QString name = fsutil::lastPathComponent(fileName_);
    const bool slice = name.startsWith(QLatin1String("slice"));
    if (slice)
        setForcedHints(QStringLiteral("DeepScan"));
    auto* controller = new MyController(this);
    controller_ = controller;
    controller->setToolbarVisible(!slice);
    if (host_)
        host_->nextCascadePointForWindow(controller);
    controller->show();
    controller->decideWhatToDoWithFile(fileName_);
}

void Request::close()
{
    if (closing_)
        return;
    closing_ = true;
    if (controller_)
        controller_->hide();
    // Destroying the window waits for its threads; do it outside the caller's stack.
    deleteLater();
    if (host_)
        host_->documentDidClose(this);
}
