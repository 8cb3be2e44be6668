/*
 * Lets the user pick a profile from three dependent lists and converts between file size and
 * running time at its bitrate. List selections, typing and button clicks all pass through one
 * action method, which tells them apart by sender. Selections and edits then go on to a validation
 * step that recomputes the other field, stores the result and announces it. Setting the lists from
 * code sends no signals, so the action must be called afterwards.
 */
#include "window/BitratePanel.h"

#include "engine/Analyzer.h"
#include "engine/BrandCatalogue.h"
#include "platform/foundation/Defaults.h"
#include "views/HelpViewer.h"
#include "window/MyController.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {
// The panel becomes a child of the window it is shown for and is deleted with it. The pointer then
// turns null, and shared() makes a new panel.
QPointer<BitratePanel> gPanel;
}

BitratePanel* BitratePanel::shared()
{
    if (!gPanel)
        gPanel = new BitratePanel;
    return gPanel;
}

BitratePanel::BitratePanel()
{
    setObjectName(QStringLiteral("bitratePanel"));
    setWindowTitle(QStringLiteral("Recording Profile"));
    auto* browser = new QWidget(this);
    browser->setObjectName(QStringLiteral("bitrateBrowser"));
    auto* row = new QHBoxLayout(browser);
    row->setContentsMargins(0, 0, 0, 0);
    for (int i = 0; i < 3; ++i) {
        columns_[i] = new QListWidget(browser);
        columns_[i]->setObjectName(QStringLiteral("bitrateBrowserColumn%1").arg(i));
        row->addWidget(columns_[i]);
        connect(columns_[i], &QListWidget::currentRowChanged, this, [this, i](int) {
            // The columns to the right are refilled before the action runs, because the action
            // looks at their contents to tell whether the selection is a leaf.
            if (i < 2)
                fillColumn(i + 1);
            bitratePanelAction(columns_[i]);
        });
    }
    const auto field = [this](const char* name) {
        auto* e = new QLineEdit(this);
        e->setObjectName(QString::fromLatin1(name));
        // textEdited comes from typing only, so the text that validation writes into the other
        // field does not call back into it.
        connect(e, &QLineEdit::textEdited, this, [this, e] { bitratePanelAction(e); });
        return e;
    };
    size_ = field("bitrateSizeField");
    time_ = field("bitrateTimeField");
    rate_ = field("bitrateRateField");
    rate_->setReadOnly(true);
    info_ = new QLabel(this);
    info_->setObjectName(QStringLiteral("bitrateInfoField"));
    info_->setTextFormat(Qt::PlainText);
    auto* fields = new QFormLayout;
    fields->addRow(QStringLiteral("Size (MB)"), size_);
    fields->addRow(QStringLiteral("Time (seconds)"), time_);
    fields->addRow(QStringLiteral("Bitrate (kbit/s)"), rate_);

    const auto button = [this](const QString& title, int tag) {
        auto* b = new QPushButton(title, this);
        b->setProperty("tag", tag);
        // Otherwise Return in one of the fields could press a button of the dialog.
        b->setAutoDefault(false);
        connect(b, &QPushButton::clicked, this, [this, b] { bitratePanelAction(b); });
        return b;
    };
    QPushButton* guide = button(QStringLiteral("Profile Guide"), GuideButton);
    QPushButton* help = button(QStringLiteral("?"), TimeHelpButton);
    QPushButton* cancel = button(QStringLiteral("Cancel"), CancelButton);
    choose_ = button(QStringLiteral("Choose"), ChooseButton);
    choose_->setObjectName(QStringLiteral("bitrateChooseButton"));
    cancel->setObjectName(QStringLiteral("bitrateCancelButton"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(guide);
    buttons->addWidget(help);
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(choose_);

    auto* column = new QVBoxLayout(this);
    column->addWidget(browser, 1);
    column->addLayout(fields);
    column->addWidget(info_);
    column->addLayout(buttons);
    resize(640, 420);
    fillColumn(0);
    choose_->setEnabled(false);
}

void BitratePanel::fillColumn(int c)
{
    // Clearing and filling would move the current row and start the action halfway through, so the
    // column is silent meanwhile.
    QSignalBlocker block(columns_[c]);
    columns_[c]->clear();
    QStringList titles;
    if (c == 0) {
        titles = BrandCatalogue::categories();
    } else if (QListWidgetItem* category = columns_[0]->currentItem()) {
        if (c == 1)
            titles = BrandCatalogue::brandsInCategory(category->text());
        else if (QListWidgetItem* brand = columns_[1]->currentItem())
            titles = BrandCatalogue::variantsOf(category->text(), brand->text());
    }
    columns_[c]->addItems(titles);
    // The refilled column has no selection yet, so the ones beyond it come out empty and no
    // entries of the former selection remain.
    if (c < 2)
        fillColumn(c + 1);
}

// Gives none to three names and stops at the first column without a selection.
QStringList BitratePanel::browserPath() const
{
    QStringList path;
    for (QListWidget* c : columns_) {
        if (!c->currentItem())
            break;
        path << c->currentItem()->text();
    }
    return path;
}

void BitratePanel::setBrowserPath(const QStringList& path)
{
    for (int c = 0; c < 3; ++c) {
        const QList<QListWidgetItem*> found = c < path.size() ? columns_[c]->findItems(path[c], Qt::MatchExactly)
                                                              : QList<QListWidgetItem*>();
        {
            QSignalBlocker block(columns_[c]);
            columns_[c]->setCurrentItem(found.isEmpty() ? nullptr : found.first());
        }
        // The next column must be filled before the next name can be looked up in it. A name that
        // is not found ends the walk with the deeper columns empty.
        if (c < 2)
            fillColumn(c + 1);
        if (found.isEmpty())
            break;
    }
}

void BitratePanel::bitratePanelAction(QObject* sender)
{
    if (qobject_cast<QListWidget*>(sender)) {
        // The deepest column with a selection is the selected cell; it is a leaf
        // when nothing lies below it.
        const QStringList path = browserPath();
        // A brand without variants is a leaf at depth two: two names in the path and an empty
        // third column.
        const bool leaf = path.size() == 3 || (path.size() == 2 && columns_[2]->count() == 0);
        const std::optional<BitrateProfile> profile = leaf ? BrandCatalogue::profileAtPath(path) : std::nullopt;
        if (profile) {
            if (profile->bitrate > 0)
                rate_->setText(QString::number(profile->bitrate));
            currentProfile_ = profile->displayName();
            // The profile is stored as soon as it is selected, before Choose is pressed.
            BrandCatalogue::storeCurrentProfile(*profile);
        }
        choose_->setEnabled(bool(profile));
        validateBitrateResults(rate_);
        return;
    }
    if (sender == size_ || sender == time_) {
        validateBitrateResults(sender);
        return;
    }
    switch (sender ? sender->property("tag").toInt() : 0) {
    case GuideButton: {
        const QString page = defaults::stringForKey(DefaultsKey::profilePage);
        if (!page.isEmpty())
            HelpViewer::shared()->showPage(page);
        break;
    }
    case CancelButton:
        endSheet(0);
        break;
    case ChooseButton:
        endSheet(1);
        break;
    case TimeHelpButton:
        HelpViewer::shared()->showPage(QStringLiteral("time calculation.html"));
        break;
    default:
        break;
    }
}

// The sender tells which value is given: a typed size yields the time and a typed time yields the
// size. After a new rate the size is kept and the time follows, if there is a size. With a null
// sender neither is recomputed, and only the state, the label and the result are renewed.
void BitratePanel::validateBitrateResults(QObject* sender)
{
    const double rate = rate_->text().toDouble();
    const bool valid = rate > 0;
    size_->setEnabled(valid);
    time_->setEnabled(valid);
    if (valid) {
        const qint64 kbps = qint64(rate);
        if (sender == size_ || (sender == rate_ && size_->text().toDouble() > 0))
            time_->setText(QString::number(qint64(double(size_->text().toLongLong()) / double(kbps) * 8000.0)));
        if (sender == time_)
            size_->setText(QString::number(BrandCatalogue::sizeForSeconds(time_->text().toLongLong(), kbps)));
        info_->setText(currentProfile_);
    } else {
        info_->setText(QStringLiteral("Choose a profile..."));
    }
    // The list ends at its first missing element: without a profile it is empty.
    QStringList result;
    for (const QString& part : {currentProfile_, rate_->text(), size_->text(), time_->text()}) {
        if (part.isEmpty())
            break;
        result << part;
    }
    BrandCatalogue::storeBitrateResult(result);
    // Without a valid rate the listeners get an empty list, although the stored one may still hold
    // the profile name.
    emit bitrateChanged(valid ? result : QStringList());
}

QStringList BitratePanel::bitrateResult()
{
    return BrandCatalogue::bitrateResult();
}

void BitratePanel::setBitrateFileSize(const QString& megabytes)
{
    size_->setText(megabytes);
    // setText does not send textEdited, so the time must be recomputed here.
    validateBitrateResults(size_);
}

void BitratePanel::showBitratePanel(MyController* window, bool override)
{
    const QStringList stored = defaults::object(DefaultsKey::currentProfile).toStringList();
    // A stored profile wins unless the caller overrides it. Otherwise the engine's brand is looked
    // up, or its media name if no brand was found; when that leads to no path, the lists stay as
    // they are.
    if (stored.isEmpty() || override) {
        Analyzer* engine = window ? window->engine() : nullptr;
        QString name;
        if (engine)
            name = engine->brandFoundOrNil().value_or(engine->mediaFound());
        const QString path = name.isEmpty() ? QString() : BrandCatalogue::pathForBrand(name);
        if (!path.isEmpty()) {
            // The first character is dropped so that "/A/B" splits into "A" and "B" without an
            // empty name in front.
            setBrowserPath(path.mid(1).split(QLatin1Char('/')));
            // Any column will do as sender, since the action reads the whole path from all three.
            bitratePanelAction(columns_[0]);
        }
    } else {
        setBrowserPath(stored);
        bitratePanelAction(columns_[0]);
    }
    validateBitrateResults(nullptr);
    sheetWindow_ = window;
    if (window) {
        // The flag keeps the panel a window of its own; with a parent alone it would be embedded.
        // setParent also hides the widget, so it has to come before open().
        setParent(window, Qt::Dialog);
        setWindowModality(Qt::WindowModal);
        open();
    } else {
        setParent(nullptr, Qt::Dialog);
        setWindowModality(Qt::NonModal);
        show();
    }
    raise();
}

void BitratePanel::endSheet(int code)
{
    hide();
    if (sheetWindow_) {
        // The member is cleared before the callback, so the window may show the panel again from
        // there without the new link being wiped. The code is 1 for Choose and 0 for Cancel; a
        // panel shown without a window reports to no one.
        QPointer<MyController> window = sheetWindow_;
        sheetWindow_.clear();
        window->bitrateSheetDidEnd(code);
    }
}
