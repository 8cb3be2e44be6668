// The findings list, the file map, the hints and the finding pages.
#include "engine/Analyzer.h"

#include "platform/foundation/FileSystem.h"

#include <QFile>
#include <algorithm>
#include <cmath>

namespace {

// The prefix alone makes a finding a media one. addFinding then derives its relevance from the
// number of sightings and may drop it as noise.
bool isMediaLabel(const QString& name)
{
    return name.startsWith(MediaLabelPrefix);
}

// A record without the key gives an empty list and so counts 0.
int locationCount(const Record& r)
{
    return int(r.value(FindingLocationsKey).toList().size());
}

}  // namespace

// ---------------------------------------------------------------- findings

Record Analyzer::findingNamed(const QString& name) const
{
    // Takes no lock itself: findingWithName and addFinding call it with dataLock_ held. The first
    // match wins, and an empty record, which tests false, means none.
    for (const Record& r : findings_)
        if (r.string(FindingNameKey) == name)
            return r;
    return {};
}

Record Analyzer::findingWithName(const QString& name)
{
    QMutexLocker lock(&dataLock_);
    return findingNamed(name);
}

RecordList Analyzer::findings()
{
    QMutexLocker lock(&dataLock_);
    return findings_;
}

// A location of -1 and an invalid flag both mean "not given", so neither key is stored.
void Analyzer::addFinding(const QString& name, const QString& templ, float relevance)
{
    addFinding(name, templ, relevance, -1, {});
}

// The name identifies a finding. A new name adds a record; a known one has its record merged with
// the new values, and a location of 0 or more is appended to those already seen.
void Analyzer::addFinding(const QString& name, const QString& templ, float relevance, float location,
                          const QVariant& flag)
{
    {
        QMutexLocker lock(&dataLock_);
        const bool media = isMediaLabel(name);
        // The caller's relevance is ignored for media: one sighting is worth 0.7.
        if (media)
            relevance = 0.7f;
        QVariantMap fresh{{FindingNameKey, name},
                          {FindingTemplateKey, templ},
                          {FindingRelevanceKey, QVariant::fromValue(relevance)}};
        // Without a flag the key stays out of the map, so the merge below brings no new flag
        // value.
        if (flag.isValid())
            fresh.insert(FindingFlagKey, flag.toInt());

        if (Record existing = findingNamed(name)) {
            existing.merge(fresh);
            if (location >= 0) {
                QVariantList locations = existing.value(FindingLocationsKey).toList();
                locations.append(QVariant::fromValue(location));
                // Repeats are kept, so the same location reported twice counts as two sightings.
                existing.setValue(FindingLocationsKey, locations);
                // The merge has just put 0.7 back, so the value is worked out again from the
                // count: two sightings give 1.4, five give 3.5, and more stay at 3.5.
                if (media)
                    existing.setValue(FindingRelevanceKey,
                                      QVariant::fromValue(std::min(0.7f * float(locations.size()), 3.5f)));
                // Once something has been seen at five places, media seen only
                // once or twice is noise.
                if (locations.size() > 4)
                    findings_.erase(std::remove_if(findings_.begin(), findings_.end(),
                                                   [](const Record& r) {
                                                       // The finding just extended has at least five
                                                       // locations and so survives. It need not be a media
                                                       // one to set off this removal.
                                                       return isMediaLabel(r.string(FindingNameKey)) &&
                                                              locationCount(r) < 3;
                                                   }),
                                    findings_.end());
            }
        } else {
            if (location >= 0)
                fresh.insert(FindingLocationsKey, QVariantList{QVariant::fromValue(location)});
            findings_.append(Record::make(fresh));
        }
        // Highest relevance first; the stable sort keeps findings of equal relevance in their
        // existing order.
        std::stable_sort(findings_.begin(), findings_.end(), [](const Record& a, const Record& b) {
            return a.value(FindingRelevanceKey).toFloat() > b.value(FindingRelevanceKey).toFloat();
        });
    }
    // The inner block has released dataLock_ by now, so a slot run directly by the signal can call
    // findings() without waiting on a lock its own thread holds.
    queueToWindow([this] { myController_->refreshFindings(this); });
    emit findingsChanged();
}

// Replaces both lists under one lock and signals after releasing it. The order is taken as given,
// without sorting, and the window's refreshFindings is not called.
void Analyzer::setFindings(const RecordList& findings, const RecordList& fileMap)
{
    {
        QMutexLocker lock(&dataLock_);
        findings_.clear();
        // New records are built from the maps instead of storing the caller's own.
        for (const Record& r : findings)
            findings_.append(Record::make(r.toMap()));
        fileMap_.clear();
        for (const Record& r : fileMap)
            fileMap_.append(Record::make(r.toMap()));
    }
    emit findingsChanged();
    emit fileMapChanged();
}

// ---------------------------------------------------------------- file map

Record Analyzer::mapEntryNear(float location, float tolerance) const
{
    // The caller must hold dataLock_. The comparison is strict: with a tolerance of 2.5, an entry
    // at 12.4 matches 10 and one at 12.5 does not. The first match in list order is returned,
    // which need not be the nearest.
    for (const Record& r : fileMap_)
        if (std::fabs(r.value(FindingLocationsKey).toFloat() - location) < tolerance)
            return r;
    return {};
}

// Compares floats exactly, so it suits a location taken from the map itself; for a computed one
// use the overload with a tolerance.
Record Analyzer::findingsAtLocation(float location)
{
    QMutexLocker lock(&dataLock_);
    for (const Record& r : fileMap_)
        if (r.value(FindingLocationsKey).toFloat() == location)
            return r;
    return {};
}

Record Analyzer::findingsAtLocation(float location, float tolerance)
{
    QMutexLocker lock(&dataLock_);
    return mapEntryNear(location, tolerance);
}

RecordList Analyzer::fileMap()
{
    QMutexLocker lock(&dataLock_);
    return fileMap_;
}

bool Analyzer::isOwnPicture(const QString& path)
{
    // Only pictures this analyzer made are ever deleted: ours by folder and name.
    const QString folder = imagesFolder();
    // The added slash keeps out a sibling such as "images2" beside "images". An empty folder is
    // refused first, since the prefix would then be "/" and match every absolute path.
    if (folder.isEmpty() || !path.startsWith(folder + QLatin1Char('/')))
        return false;
    const QString name = path.mid(folder.size() + 1);
    // What follows the folder must be a bare file name, so subfolders and ".." steps are refused.
    return !name.contains(QLatin1Char('/')) && name.startsWith(QLatin1String("Kestrova-")) &&
           name.endsWith(QLatin1String(".jpg"));
}

QString Analyzer::addToMap(const QString& label, const QString& description, const QImage& image, float location,
                           int status)
{
    // storeMapEntry takes and releases the lock itself, so the signal goes out unlocked and a slot
    // may call fileMap().
    const QString imagePath = storeMapEntry(label, description, image, location, status);
    emit fileMapChanged();
    return imagePath;
}

QString Analyzer::storeMapEntry(const QString& label, const QString& description, const QImage& image,
                                 float location, int status)
{
    // Held while the picture is generated too, so readers of the findings and the map wait for
    // that.
    QMutexLocker lock(&dataLock_);
    // Null and empty differ here: only a null label becomes NoMediaLabel. The label should begin
    // with MediaLabelPrefix, because that many characters are cut off for the picture.
    const QString mediaLabel = label.isNull() ? NoMediaLabel : label;
    const QString text = description.isNull() ? QString(QLatin1String("")) : description;
    const QString imagePath = generatePhotoFile(mediaLabel.mid(MediaLabelPrefix.size()), text, image, location);

    const Record entry = Record::make({{FindingNameKey, mediaLabel},
                                       {FindingLocationsKey, QVariant::fromValue(location)},
                                       {FindingStatusKey, status},
                                       {FindingTemplateKey, text},
                                       {FindingImagePathKey, imagePath}});
    // A location tested again replaces what was there, and its picture.
    while (Record old = mapEntryNear(location, 2.5f)) {
        // Removing the entry lets the loop end, as mapEntryNear would otherwise return it again.
        // The new entry is not in the list yet and cannot match itself. With entries at 48 and 52,
        // a new one at 50 replaces both.
        fileMap_.removeOne(old);
        const QString oldImage = old.string(FindingImagePathKey);
        // The new picture may have the same path as the old one; deleting it then would lose the
        // picture just made.
        if (oldImage != imagePath && isOwnPicture(oldImage))
            QFile::remove(oldImage);
    }
    fileMap_.append(entry);
    // Highest location first.
    std::stable_sort(fileMap_.begin(), fileMap_.end(), [](const Record& a, const Record& b) {
        return a.value(FindingLocationsKey).toFloat() > b.value(FindingLocationsKey).toFloat();
    });
    return imagePath;
}

// ---------------------------------------------------------------- hints

void Analyzer::addHintToFindings(const QString& hint, const QString& kind)
{
    if (hint.isEmpty())
        return;
    QMutexLocker lock(&dataLock_);
    // Created even when the hint turns out to be a token, so after the first non-empty hint of
    // either kind hints() gives a list, perhaps an empty one, and no longer nullopt.
    if (!allHints_)
        allHints_.emplace();
    if (kind == TmpH264TokenItemKey) {
        if (!h264Tokens_)
            h264Tokens_.emplace();
        // Tokens are counted, repeats included: the same one three times gives 3, as a new key
        // starts at 0. Other hints are kept once, in order of first arrival.
        ++(*h264Tokens_)[hint];
    } else if (!allHints_->contains(hint)) {
        allHints_->append(hint);
    }
}

bool Analyzer::hasHint(const QString& hint)
{
    QMutexLocker lock(&dataLock_);
    return allHints_ && allHints_->contains(hint);
}

std::optional<QStringList> Analyzer::hints()
{
    QMutexLocker lock(&dataLock_);
    return allHints_;
}

QVariantList Analyzer::zipSlices() const
{
    QMutexLocker lock(&dataLock_);
    return zipSlices_;
}

QHash<QString, int> Analyzer::h264Tokens()
{
    QMutexLocker lock(&dataLock_);
    // Before the first token this gives an empty hash, whereas hints() reports absence as nullopt.
    return h264Tokens_.value_or(QHash<QString, int>{});
}

// ---------------------------------------------------------------- pages

QString Analyzer::buildPageWithRecipe(const QString& recipe, const TableRows& tableData) const
{
    // A recipe is a list of parts joined by "**", each a corpus key or a table.
    // "OpensInQT**Table|Track|Description" gives the style, the OpensInQT text, then a table with
    // two headings filled from tableData. A key the corpus lacks adds nothing.
    QString page = corpus_.value(QStringLiteral("HTMLStyle"));
    for (const QString& component : recipe.split(QStringLiteral("**"))) {
        if (component.startsWith(QLatin1String("Table"))) {
            page += QLatin1String("<table cellpadding=6 border=0 class='types-table'><tr>");
            const QStringList headings = component.split(QLatin1Char('|'));
            // Starts at 1 because item 0 is the word "Table" itself.
            for (qsizetype i = 1; i < headings.size(); ++i)
                page += QLatin1String("<th>") + headings[i] + QLatin1String("</th>");
            // Cells hold text from the file and its metadata: never markup.
            for (const QStringList& row : tableData) {
                page += QLatin1String("<tr>");
                for (const QString& cell : row)
                    page += QLatin1String("<td>") + cell.toHtmlEscaped() + QLatin1String("</td>");
                page += QLatin1String("</tr>");
            }
            page += QLatin1String("</tr></table>");
        } else if (!component.isEmpty()) {
            // Corpus text goes in as markup, unescaped, and so do the headings. Text taken from a
            // file must therefore come through tableData, never through the recipe.
            page += corpus_.value(component);
        }
    }
    return page;
}
