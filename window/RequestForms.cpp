/*
 * Builds the dialogs that collect a repair request and shows a quote's HTML answer in a restricted
 * web view. Each form marks its controls with a numeric "tag" property; callers find a control
 * with fieldWithTag and turn it into text with valueOf, so the tags are the contract between a
 * form and its reader. Clicks leave a form through one signal that carries the tag of the button.
 * Upload forms share one web profile, whose custom scheme serves the guide folder, and showQuote
 * gives the HTML a base address in that scheme so that relative links reach the handler.
 */
#include "window/RequestForms.h"

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Resources.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeDatabase>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

using request::SecondForm;

namespace {
const QByteArray kGuideScheme = QByteArrayLiteral("kestrova-guide");

// Registered before any web engine object exists, as the engine requires.
const bool kGuideSchemeRegistered = [] {
    // Runs during static initialisation, before main creates the application.
    QWebEngineUrlScheme scheme(kGuideScheme);
    // Path syntax has no host or port: in kestrova-guide:/home.html everything after the colon is
    // the path, which is what the handler reads from the request.
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    // LocalScheme keeps network content from loading guide addresses, as it does for file:
    // addresses.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
    return true;
}();

// The guide's files, read-only: a path that leaves the guide folder, a link or
// anything but a regular file is refused.
class GuideSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override
    {
        const QString guide = resources::pathForResource(QStringLiteral("FootageHandbook"), QString());
        // Joining may double the slash; cleanPath collapses it and resolves "..". With a guide at
        // /app/FootageHandbook, "/img/a.png" becomes /app/FootageHandbook/img/a.png, while "/../x"
        // becomes /app/x and fails the prefix test below.
        const QString path = QDir::cleanPath(guide + QLatin1Char('/') + job->requestUrl().path());
        QFile file;
        // The slash in the prefix matters: without it a sibling such as FootageHandbook2 would
        // pass. The test compares with the guide path as returned, so that path must itself be in
        // clean form. cleanPath works on the text alone, so links are left for openRegular to
        // refuse.
        if (guide.isEmpty() || !path.startsWith(guide + QLatin1Char('/')) || !fsutil::openRegular(file, path, false)) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        // The engine reads the reply after this method has returned and the local file is closed,
        // so the bytes are held in memory. The job owns the buffer, which lives as long as the job
        // does.
        auto* data = new QBuffer(job);
        // At most 16 MiB (16 << 20 = 16,777,216 bytes) of a file is served.
        data->setData(file.read(16 << 20));
        // MatchExtension takes the type from the file name alone, without looking at the content.
        job->reply(QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension).name().toUtf8(), data);
    }
};

// One profile for the quote's pages, kept apart from the result pages': no
// scripts, no access to local files, nothing stored.
QWebEngineProfile* quoteProfile()
{
    // Built on the first call and reused afterwards, so the handler is installed once and every
    // upload form gets the same settings.
    static QWebEngineProfile* profile = [] {
        (void)kGuideSchemeRegistered;
        // A profile made without a storage name is off the record, which is what keeps its data
        // out of the disk. It must outlive the pages that use it, hence the application as owner;
        // the application object must exist before the first call.
        auto* p = new QWebEngineProfile(qApp);
        p->installUrlSchemeHandler(kGuideScheme, new GuideSchemeHandler(p));
        QWebEngineSettings* s = p->settings();
        s->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
        s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
        s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
        return p;
    }();
    return profile;
}

QLineEdit* lineEdit(QWidget* parent, const QString& placeholder)
{
    auto* e = new QLineEdit(parent);
    e->setPlaceholderText(placeholder);
    return e;
}
}  // namespace

ChoiceGroup::ChoiceGroup(const QString& title, const QStringList& choices, QWidget* parent)
    : QGroupBox(title, parent), buttons_(new QButtonGroup(this))
{
    auto* column = new QVBoxLayout(this);
    for (int i = 0; i < choices.size(); ++i) {
        auto* b = new QRadioButton(choices[i], this);
        // The explicit id makes checkedId the row index. Without it the group would hand out
        // negative ids of its own, starting at -2.
        buttons_->addButton(b, i);
        column->addWidget(b);
    }
}

int ChoiceGroup::selectedRow() const
{
    return buttons_->checkedId();
}

void ChoiceGroup::selectRow(int row)
{
    // A row without a button, -1 included, leaves the current selection as it is; this cannot
    // clear the group.
    if (QAbstractButton* b = buttons_->button(row))
        b->setChecked(true);
}

TaggedForm::TaggedForm(QWidget* window) : QDialog(window)
{
    setWindowModality(Qt::WindowModal);
}

QWidget* TaggedForm::fieldWithTag(int tag) const
{
    // Only direct children are searched, so a tagged control must have the form itself as parent.
    // The radio buttons inside a ChoiceGroup are not reached; the group answers for them.
    for (QWidget* w : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        const QVariant t = w->property("tag");
        // An untagged widget gives an invalid variant whose toInt is 0. Without the isValid test
        // it would be taken for tag 0, the Cancel button.
        if (t.isValid() && t.toInt() == tag)
            return w;
    }
    return nullptr;
}

// Tries each kind of control in turn. A null control fails every cast and gives an empty string,
// so the result of fieldWithTag can be passed in unchecked. A push button that is not checkable
// also ends up empty.
QString TaggedForm::valueOf(QWidget* control)
{
    if (auto* g = qobject_cast<ChoiceGroup*>(control))
        return QString::number(g->selectedRow());
    if (auto* b = qobject_cast<QAbstractButton*>(control); b && b->isCheckable())
        return b->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
    if (auto* e = qobject_cast<QLineEdit*>(control))
        return e->text();
    if (auto* t = qobject_cast<QPlainTextEdit*>(control))
        return t->toPlainText();
    if (auto* l = qobject_cast<QLabel*>(control))
        return l->text();
    return {};
}

int TaggedForm::integerValueOf(QWidget* control)
{
    // Text that is not a number, an empty field and a null control all give 0; a choice group with
    // nothing selected gives -1.
    return valueOf(control).toInt();
}

QPushButton* TaggedForm::button(const QString& title, int tag)
{
    return tagged(new QPushButton(title, this), tag);
}

QuoteSheet::QuoteSheet(QWidget* window) : TaggedForm(window)
{
    setObjectName(QStringLiteral("myQuoteForm"));
    setWindowTitle(QStringLiteral("Price Quote"));
    auto* intro = new QLabel(QStringLiteral("Answer a few questions to get an anonymous price quote for the repair of "
                                            "this file. Nothing of the file is sent."),
                             this);
    intro->setWordWrap(true);
    auto* audio = tagged(new ChoiceGroup(QStringLiteral("Do you need the audio?"),
                                         {QStringLiteral("Yes"), QStringLiteral("No, video only"), QStringLiteral("There is no audio")},
                                         this), 5);
    auto* video = tagged(new ChoiceGroup(QStringLiteral("Do you need the video?"),
                                         {QStringLiteral("Yes"), QStringLiteral("No, audio only")}, this), 6);
    // Both groups start on their first row, so neither reports -1 for an untouched form.
    audio->selectRow(0);
    video->selectRow(0);
    auto* multiple = tagged(new QCheckBox(QStringLiteral("I have several damaged files"), this), 7);
    auto* urgent = tagged(new QCheckBox(QStringLiteral("The repair is urgent"), this), 17);
    auto* privacy = tagged(new QCheckBox(QStringLiteral("The damaged file must stay private"), this), 19);
    auto* coupon = tagged(lineEdit(this, QStringLiteral("Coupon code (optional)")), 22);
    auto* computing = tagged(new QLabel(QStringLiteral("Computing the price quote..."), this), 12);
    computing->hide();
    // The bar has no tag, so fieldWithTag cannot find it; it is reached by its object name.
    auto* progress = new QProgressBar(this);
    progress->setObjectName(QStringLiteral("myQuoteProgress"));
    // An empty range makes the bar a busy indicator with no percentage.
    progress->setRange(0, 0);
    progress->hide();
    auto* cancel = button(QStringLiteral("Cancel"), 0);
    auto* quote = button(QStringLiteral("Get a Price Quote"), 1);
    auto* next = button(QStringLiteral("Continue"), 2);
    quote->setDefault(true);

    auto* grid = new QGridLayout(this);
    grid->addWidget(intro, 0, 0, 1, 2);
    grid->addWidget(audio, 1, 0);
    grid->addWidget(video, 1, 1);
    grid->addWidget(multiple, 2, 0, 1, 2);
    grid->addWidget(urgent, 3, 0, 1, 2);
    grid->addWidget(privacy, 4, 0, 1, 2);
    grid->addWidget(coupon, 5, 0, 1, 2);
    grid->addWidget(computing, 6, 0);
    grid->addWidget(progress, 6, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(cancel);
    buttons->addStretch();
    buttons->addWidget(next);
    buttons->addWidget(quote);
    grid->addLayout(buttons, 7, 0, 1, 2);
    // The tag is read at the click: Cancel emits 0, the quote button 1 and Continue 2. The click
    // only emits; closing the form is up to the receiver.
    for (QPushButton* b : {cancel, quote, next})
        connect(b, &QPushButton::clicked, this, [this, b] { emit quoteAction(b->property("tag").toInt()); });
}

UploadSheet::UploadSheet(SecondForm kind, QWidget* window) : TaggedForm(window), kind_(kind)
{
    // Both tables are indexed by the enum's integer value, so their order must follow SecondForm,
    // and a new kind needs an entry in each or the lookup reads past the end.
    static const char* names[] = {"myUploadForm", "myAutomatedForm", "myPrivateForm", "myExtractForm"};
    static const char* titles[] = {"Repair Request", "Automated Repair Request", "Private Repair Request",
                                   "Sample Extraction Request"};
    setObjectName(QString::fromLatin1(names[int(kind)]));
    setWindowTitle(QString::fromLatin1(titles[int(kind)]));
    resize(760, 620);

    view_ = new QWebEngineView(this);
    view_->setObjectName(QStringLiteral("myQuoteView"));
    // The page is set before anything asks the view for one, since page() would otherwise create a
    // page on the default profile. The view owns it.
    view_->setPage(new QWebEnginePage(quoteProfile(), view_));
    view_->setMinimumHeight(160);
    auto* name = tagged(lineEdit(this, QStringLiteral("Your name")), 3);
    // Lets code that holds only the name field reach the web view; the value is stored as a
    // QObject pointer and must be read back as one.
    name->setProperty("quoteView", QVariant::fromValue<QObject*>(view_));
    auto* email = tagged(lineEdit(this, QStringLiteral("Your e-mail address")), 4);
    // No row is preselected, so the value stays -1 until the user answers.
    auto* quality = tagged(new ChoiceGroup(QStringLiteral("Which repair quality do you expect?"),
                                           {QStringLiteral("The best possible"), QStringLiteral("Playable is enough")},
                                           this), 8);
    auto* device = tagged(lineEdit(this, QStringLiteral("Camera or device that recorded the file")), 9);
    auto* last = tagged(lineEdit(this, QStringLiteral("What happened last to the file?")), 10);
    auto* comments = tagged(new QPlainTextEdit(this), 11);
    comments->setPlaceholderText(QStringLiteral("Comments for the repair technician"));
    auto* info = tagged(new QLabel(this), 18);
    info->setWordWrap(true);
    auto* send = button(QStringLiteral("Send the Repair Request"), 20);
    auto* requote = button(QStringLiteral("New Quote"), 21);
    auto* cancel = button(QStringLiteral("Cancel"), 0);
    send->setDefault(true);

    auto* grid = new QGridLayout(this);
    // The row counter advances with the last widget of each row, so leaving out the optional row
    // makes no gap: the info label is on row 5 with the good file row and on row 4 without it.
    int row = 0;
    grid->addWidget(view_, row++, 0, 1, 2);
    grid->addWidget(name, row, 0);
    grid->addWidget(email, row++, 1);
    grid->addWidget(device, row, 0);
    grid->addWidget(last, row++, 1);
    grid->addWidget(quality, row, 0);
    grid->addWidget(comments, row++, 1);
    // An extraction form has neither the label with tag 15 nor the button, so fieldWithTag(15) and
    // goodFileButton() return null for it.
    if (kind != SecondForm::Extract) {
        auto* wanted = tagged(new QLabel(this), 15);
        wanted->setWordWrap(true);
        goodFile_ = new QPushButton(QStringLiteral("Choose Good File..."), this);
        goodFile_->setObjectName(QStringLiteral("myUploadHintFileButton"));
        grid->addWidget(wanted, row, 0);
        grid->addWidget(goodFile_, row++, 1, Qt::AlignLeft);
        connect(goodFile_, &QPushButton::clicked, this, &UploadSheet::chooseGoodFile);
    }
    grid->addWidget(info, row++, 0, 1, 2);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(cancel);
    buttons->addWidget(requote);
    buttons->addStretch();
    buttons->addWidget(send);
    grid->addLayout(buttons, row, 0, 1, 2);
    grid->setRowStretch(0, 1);  // the answer takes the room the fields leave
    for (QPushButton* b : {send, requote, cancel})
        connect(b, &QPushButton::clicked, this, [this, b] { emit endUploadSheet(b->property("tag").toInt()); });
    // textChanged also fires when code sets the text, not just when the user types.
    connect(comments, &QPlainTextEdit::textChanged, this, &UploadSheet::commentsChanged);
}

QUrl UploadSheet::guideBase()
{
    // The file name is dropped when a relative link is resolved: "img/a.png" becomes
    // kestrova-guide:/img/a.png.
    return QUrl(QString::fromLatin1(kGuideScheme) + QStringLiteral(":/home.html"));
}

void UploadSheet::showQuote(const QString& html)
{
    // Lets the form's own background show through wherever the HTML sets none.
    view_->page()->setBackgroundColor(Qt::transparent);
    view_->setHtml(html, guideBase());
}
