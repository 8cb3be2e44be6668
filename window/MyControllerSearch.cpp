// The toolbar's search over the Footage Handbook, and the Help menu's pages.
#include "platform/search/HandbookIndex.h"
#include "ui_Diagnostic.h"
#include "views/HelpViewer.h"
#include "window/MyController.h"

#include <QFile>
#include <QMenu>

namespace {
// Row position is the tag: setupSearch() stores it in the menu action and helpPageForTag() indexes
// with it, so reordering rows moves title and page together. Two rows may share a page, as the
// last two do.
struct HelpItem {
    const char* title;
    const char* page;
};
// By tag.
constexpr HelpItem kHelpItems[] = {{"What Kestrova Does", "features.html"},
                                   {"Privacy", "privacy.html"},
                                   {"Types of Repair", "types of repair.html"},
                                   {"SectorSift", "sectorsift.html"},
                                   {"SectorSift Scan", "sectorsift.html"}};
}  // namespace

void MyController::setupSearch()
{
    QLineEdit* field = ui_->searchFieldOutlet;
    field->setPlaceholderText(QStringLiteral("Footage Handbook"));
    field->setToolTip(QStringLiteral("Search in Footage Handbook"));
    field->setClearButtonEnabled(true);
    field->setMinimumWidth(30);
    field->setMaximumWidth(164);
    connect(field, &QLineEdit::returnPressed, this, &MyController::searchUsingToolbarSearchField);
    // Emptied (its clear button, or erased): the table falls back at once.
    connect(field, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (text.isEmpty())
            searchUsingToolbarSearchField();
    });
    // The lambda captures tag by value because it runs long after the loop variable is gone.
    for (int tag = 0; tag < int(std::size(kHelpItems)); ++tag) {
        QAction* item = ui_->menuHelp->addAction(QString::fromLatin1(kHelpItems[tag].title));
        item->setData(tag);
        connect(item, &QAction::triggered, this, [this, tag] { showHelp(tag); });
    }
}

void MyController::searchUsingToolbarSearchField()
{
    if (tableFlavor_ == Flavor::Clips)
        return;  // a disk-scan window lists its clips
    const QString text = ui_->searchFieldOutlet->text();
    // Blank input such as "  " skips the index and yields an empty list, the same state as a
    // search without hits. Otherwise the text is passed on untrimmed.
    searchResults_ = text.trimmed().isEmpty() ? RecordList() : searchResultsForString(text);
    reloadTable();
    if (!searchResults_.isEmpty()) {
        {
            // The selection model is muted only within this scope, so highlighting the first row
            // emits no selection signals; the explicit selectRow(0) after it then handles the row
            // once.
            QSignalBlocker block(ui_->myFindingsTable->selectionModel());
            ui_->myFindingsTable->selectRow(0);
        }
        selectRow(0);
    }
}

RecordList MyController::searchResultsForString(const QString& query)
{
    RecordList out;
    for (const HandbookIndex::Hit& hit : HandbookIndex::shared().search(query)) {
        QFile page(hit.path);
        // A hit whose page can't be opened is dropped, so there can be fewer records than hits.
        if (!page.open(QIODevice::ReadOnly))
            continue;
        out.append(Record::make({{FindingNameKey, hit.title},
                                 {FindingTemplateKey, QString::fromUtf8(page.readAll())},
                                 {FindingRelevanceKey, float(hit.score)}}));
    }
    // The order set here decides which record the caller selects as row 0.
    return sortedByRelevance(out);
}

QString MyController::helpPageForTag(int tag)
{
    // With five entries, tags 0 to 4 pass; -1 or 5 gives an empty string, which showHelp() takes
    // as nothing to show.
    if (tag < 0 || tag >= int(std::size(kHelpItems)))
        return {};
    return QString::fromLatin1(kHelpItems[tag].page);
}

void MyController::showHelp(int tag)
{
    const QString page = helpPageForTag(tag);
    if (!page.isEmpty())
        HelpViewer::shared()->showPage(page);
}
