/*
 * Shows guide pages from a resource folder in a single web view and decides which navigations may
 * go ahead. A page is asked for by file name, resolved against the guide folder and loaded, and
 * the page class then judges each navigation that follows.
 */
#include "views/HelpViewer.h"

#include "platform/foundation/Resources.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineSettings>

namespace {

QString guideFolder()
{
    return QFileInfo(resources::pathForResource(QStringLiteral("home"), QStringLiteral("html"),
                                                QStringLiteral("FootageHandbook")))
        .path();
}

// Canonical paths resolve ".." and symbolic links before the comparison, and a file that does not
// exist gives an empty path and is refused. The added slash keeps a neighbour such as "guide2"
// from matching "guide".
bool insideGuide(const QUrl& url)
{
    if (!url.isLocalFile())
        return false;
    const QString path = QFileInfo(url.toLocalFile()).canonicalFilePath();
    const QString guide = QFileInfo(guideFolder()).canonicalFilePath();
    return !path.isEmpty() && !guide.isEmpty() && path.startsWith(guide + QLatin1Char('/'));
}

class GuidePage : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override
    {
        // Qt reports a call of load() as a typed navigation, so showPage() passes here.
        if (isMainFrame && type == NavigationTypeTyped)
            return true;  // the viewer's own loads
        if (insideGuide(url))
            return true;
        const QString scheme = url.scheme().toLower();
        if (type == NavigationTypeLinkClicked &&
            (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto")))
            QDesktopServices::openUrl(url);
        // A web link is refused here even after it was handed to the desktop, so the viewer stays
        // on its page.
        return false;
    }
};

}  // namespace

HelpViewer::HelpViewer(QWidget* parent) : QWebEngineView(parent)
{
    setPage(new GuidePage(this));
    page()->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
    setWindowTitle(QStringLiteral("Footage Handbook"));
    resize(760, 640);
}

HelpViewer* HelpViewer::shared()
{
    // Closing the window deletes it, which clears the QPointer, and the next call makes a new
    // viewer.
    static QPointer<HelpViewer> viewer;
    if (!viewer) {
        viewer = new HelpViewer;
        viewer->setAttribute(Qt::WA_DeleteOnClose);
    }
    return viewer;
}

void HelpViewer::showPage(const QString& fileName)
{
    // Only the last part of the name counts: "a/b.html" looks for "b.html" in the guide folder. A
    // missing page leaves the viewer as it was.
    const QString path = QDir(guideFolder()).filePath(QFileInfo(fileName).fileName());
    if (!QFileInfo::exists(path))
        return;
    load(QUrl::fromLocalFile(path));
    show();
    raise();
}
