// The bitrate panel from the window's side: opened from the recording-time line
// of a result page, and the finding's estimate written again once a profile is chosen.
#include "engine/Analyzer.h"
#include "window/BitratePanel.h"
#include "window/MyController.h"

#include <QRegularExpression>

void MyController::showBitratePanelForRow(const Record& row)
{
    BitratePanel* panel = BitratePanel::shared();
    panel->showBitratePanel(this, true);
    // The size the estimate was made for: the number the row's text begins with.
    static const QRegularExpression leading(QStringLiteral("^\\s*(\\d+)"));
    const QRegularExpressionMatch m = leading.match(row.string(FindingSizeKey));
    panel->setBitrateFileSize(QString::number(m.hasMatch() ? m.captured(1).toLongLong() : 0));
}

void MyController::bitrateSheetDidEnd(int returnCode)
{
    if (returnCode != 1)
        return;
    const QStringList p = BitratePanel::bitrateResult();
    if (p.size() < 4)
        return;
    // The texts come from the panel's fields and the settings, and land in a page: escaped.
    const QString text = QStringLiteral("%1 MB (%2 seconds of <span id=\"action\" onclick=\"formAction('sizeButton','')\">%3</span>).")
                             .arg(p[2].toHtmlEscaped(), p[3].toHtmlEscaped(), p[0].toHtmlEscaped());
    if (currentFlavor() == Flavor::Clips) {
        // The clip (or the disk summary) of the selected row tells its time at that profile.
        if (!setClipSizeText(selectedRow(), text))
            return;
    } else {
        Analyzer* analyzer = engine();
        if (!analyzer)
            return;
        analyzer->sizeInfoDidChangeTo(text);
        refreshFindings(analyzer);
    }
    page_->runJavaScript(QStringLiteral("if (typeof initStuff === 'function') initStuff();"));
}
