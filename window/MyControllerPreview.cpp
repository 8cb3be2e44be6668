// Preview browsing: the picture at a position of the damaged file, the slider
// and its markers, and the good file that makes the previews again.
#include "engine/AnalysisRun.h"
#include "engine/Analyzer.h"
#include "platform/foundation/Defaults.h"
#include "platform/foundation/FileSystem.h"
#include "platform/movie/Movie.h"
#include "ui_Diagnostic.h"
#include "views/CINiceEffect.h"
#include "window/MyController.h"
#include "window/RepairRequest.h"

#include <QFileDialog>
#include <QImageReader>
#include <QToolButton>

namespace {
// Each marker above the slider where its location lies on the track, from the
// slider's laid-out width: markers made while the pane was hidden (and the slider
// at its default width) move when it first shows, and on every resize.
void placeMarkers(const Ui::Diagnostic& ui)
{
    const int track = ui.myPreviewSlider->trackWidth();
    // The strip and the slider share their left edge.
    const int shift = ui.myPreviewSlider->x() - ui.myMarkerStrip->x();
    for (QToolButton* marker : ui.myMarkerStrip->findChildren<QToolButton*>(QString(), Qt::FindDirectChildrenOnly)) {
        const float location = marker->property("location").toFloat();
        // With a track of 222 and a location of 50, the inner part is 50 / 100 * (222 - 22) = 100,
        // so the marker lands at shift + 100 + 18 - 8 = shift + 110. The fraction is cut, not
        // rounded.
        marker->move(shift + int(location / 100.0f * float(track - 22)) + 18 - 8, 1);
    }
}
}  // namespace

// Wires the slider once. A change of its geometry only moves the markers that exist, while a
// change of location starts a preview test, unless setPreviewImage is moving the slider itself.
void MyController::setupPreview()
{
    PreviewSlider* slider = ui_->myPreviewSlider;
    connect(slider, &PreviewSlider::geometryChanged, this, [this] { placeMarkers(*ui_); });
    slider->setCompanionView(ui_->myPreviewText);
    connect(slider, &PreviewSlider::locationChanged, this, [this](float location) {
        if (!settingSlider_)
            previewSlide(location);
    });
    ui_->myEffectView->refreshSourceImage(QImage(), ui_->myEffectView->size());
}

// The old picture goes at once, so that the view never shows a picture of another position while
// the new one is being tested.
void MyController::previewSlide(float location)
{
    setPreviewImage(QImage(), location);
    userChoice_ = true;
    requestLocation(location);
}

// Keeps only the latest position asked for. If the slider passes 10, 20 and 30 while a test runs,
// only 30 is tested when that test ends. Without an engine or its analyzer the request is dropped.
void MyController::requestLocation(float location)
{
    if (!hasEngine_ || !run_->analyzer())
        return;
    if (run_->isRunning() && !locationRunning_)
        return;  // the full diagnostic makes its own previews
    pendingLocation_ = location;
    if (!locationRunning_)
        startNextLocation();
}

// Chooses the next test: the slider's pending position first, then the positions queued by
// refreshPreviews in their order. The pending slot is emptied before the engine check, so a
// position that cannot be tested is forgotten.
void MyController::startNextLocation()
{
    std::optional<float> next = pendingLocation_;
    pendingLocation_.reset();
    if (!next && !queuedLocations_.isEmpty())
        next = queuedLocations_.takeFirst();
    if (!next || !hasEngine_ || !run_->analyzer())
        return;
    locationRunning_ = true;
    ++locationTestsStarted_;
    run_->startLocation(*next);
}

// Goes on to the next position, which is how the queue empties one test at a time. A call while no
// location test is marked as running, such as at the end of a full diagnostic, changes nothing.
void MyController::locationTestEnded()
{
    if (!locationRunning_)
        return;
    locationRunning_ = false;
    startNextLocation();
}

void MyController::refreshPreviews()
{
    Analyzer* a = hasEngine_ ? run_->analyzer() : nullptr;
    if (!a)
        return;
    // The map is sorted highest first: the lowest location is tested first.
    const RecordList map = a->fileMap();
    for (auto it = map.rbegin(); it != map.rend(); ++it)
        queuedLocations_.append(it->value(FindingLocationsKey).toFloat());
    // With a location test under way, locationTestEnded takes up the queue. While a full
    // diagnostic runs, the positions just wait.
    if (!locationRunning_ && !run_->isRunning())
        startNextLocation();
}

// A null image clears the position: its entry leaves previews_ and shownLocation_ becomes -1. A
// real image is stored under its location and shown. In both cases the markers are built again
// from the analyzer's map.
void MyController::setPreviewImage(const QImage& image, float location)
{
    if (!image.isNull() && !goodFileDescr_.isEmpty() && image.text(QStringLiteral("Name")).isEmpty())
        setStatusText(QStringLiteral("Good file didn't help"));
    if (image.isNull())
        previews_.remove(location);
    else
        previews_.insert(location, image);
    ui_->myEffectView->refreshSourceImage(image, ui_->myEffectView->size());
    shownLocation_ = image.isNull() ? -1 : location;
    rebuildMarkers();
    // Moving the slider can report a location change. Without this flag it would be taken for a
    // user's slide, and previewSlide would wipe the picture just set and ask for a new test.
    settingSlider_ = true;
    ui_->myPreviewSlider->setLocation(location);
    settingSlider_ = false;
}

QList<QWidget*> MyController::previewMarkers() const
{
    QList<QWidget*> out;
    for (QToolButton* b : ui_->myMarkerStrip->findChildren<QToolButton*>(QString(), Qt::FindDirectChildrenOnly))
        out.append(b);
    return out;
}

void MyController::rebuildMarkers()
{
    for (QWidget* old : previewMarkers())
        delete old;
    Analyzer* a = engine();
    if (!a)
        return;
    // Entries with status 0 get no marker. Status 2 has its own picture and colour, and the other
    // values share the second pair.
    for (const Record& e : a->fileMap()) {
        const int status = e.value(FindingStatusKey).toInt();
        if (status == 0)
            continue;
        const float location = e.value(FindingLocationsKey).toFloat();
        auto* marker = new QToolButton(ui_->myMarkerStrip);
        marker->setAutoRaise(true);
        marker->setFixedSize(16, 16);
        marker->setProperty("imageName", status == 2 ? QStringLiteral("pistache16") : QStringLiteral("tangerine16"));
        marker->setStyleSheet(QStringLiteral("QToolButton { border: none; background: %1; border-radius: 8px; }")
                                  .arg(status == 2 ? QStringLiteral("#9bd36a") : QStringLiteral("#f59a23")));
        // The tag holds hundredths of a percent, cut to a whole number: 12.345 gives 1234, which
        // the click turns back into 12.34. The 0.02 that selectExistingPreviewAt passes to the
        // lookup is wider than this loss.
        const int tag = int(location * 100);
        marker->setProperty("tag", tag);
        marker->setToolTip(QStringLiteral("Position: %1%\n%2\n%3")
                               .arg(double(location), 0, 'f', 2)
                               .arg(e.string(FindingNameKey), e.string(FindingTemplateKey)));
        marker->setProperty("location", location);
        connect(marker, &QToolButton::clicked, this, [this, tag] { selectExistingPreviewAt(float(tag) * 0.01f); });
        marker->show();
    }
    placeMarkers(*ui_);
}

// Shows a picture already on disk without running a test. If there is no finding near the
// location, no image path or no readable picture, the current preview stays.
void MyController::selectExistingPreviewAt(float location)
{
    Analyzer* a = engine();
    if (!a)
        return;
    const Record e = a->findingsAtLocation(location, 0.02f);
    const QString path = e ? e.string(FindingImagePathKey) : QString();
    if (path.isEmpty())
        return;
    QImageReader reader(path);
    const QImage image = reader.read();
    if (!image.isNull())
        setPreviewImage(image, location);
}

// The new path is set before it is tested, and a refusal puts the previous one back. It is
// accepted only if the file opens as a movie whose first visual track gives a non-empty format
// summary.
bool MyController::tryToSetGoodFile(const QString& path)
{
    const QString before = goodFile();
    setGoodFile(path);
    validateRepairButton();
    const QString folder = repairFolder();
    const auto refuse = [&] {
        setGoodFile(before);
        return false;
    };
    // The mere presence of this setting skips the check, whatever its value.
    if (!defaults::contains(DefaultsKey::AnyGoodFile) && !Analyzer::canSafelyOpen(path, folder))
        return refuse();
    const QString tested = fsutil::join(folder, QStringLiteral("refQT.mov"));
    // An earlier refQT.mov is kept under the name refGood.mov. The old refGood.mov must go first,
    // since QFile::rename does not replace an existing file.
    if (fsutil::exists(tested)) {
        const QString kept = fsutil::join(folder, QStringLiteral("refGood.mov"));
        QFile::remove(kept);
        QFile::rename(tested, kept);
    }
    const std::unique_ptr<movie::Movie> m = movie::Movie::open(QFile::encodeName(path).toStdString());
    movie::Track* video = m ? m->indTrackCharacteristic(1, movie::Characteristic::Visual) : nullptr;
    const QString summary = video ? QString::fromStdString(video->formatSummary()) : QString();
    if (summary.isEmpty())
        return refuse();
    ui_->myNoPreviewText2->setText(QStringLiteral("Video settings:\n%1").arg(summary));
    goodFileDescr_ = QStringLiteral("Good file: %1 [%2]").arg(fsutil::lastPathComponent(path), summary);
    setStatusText(goodFileDescr_);
    // An open repair request follows the good file (its size counts in the upload's estimate).
    if (RepairRequest* request = findChild<RepairRequest*>(QString(), Qt::FindDirectChildrenOnly))
        request->validateUploadButton();
    return true;
}

void MyController::selectAudioPlaceholder()
{
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Select a \"Good File\""), QString(), QString(),
                                                      nullptr, QFileDialog::DontUseNativeDialog);
    if (path.isEmpty())
        return;
    if (!tryToSetGoodFile(path)) {
        ui_->myNoPreviewText2->setText(QStringLiteral("Error:\nCannot open this file as a movie!"));
        return;
    }
    // Here the slider moves without settingSlider_, so a location change it reports is handled
    // like a slide by the user.
    if (continuationState_ > 0 && engine())
        ui_->myPreviewSlider->setLocation(engine()->confirmPreviewLocation(ui_->myPreviewSlider->location()));
    refreshPreviews();
}
