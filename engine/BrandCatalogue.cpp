/*
 * Answers questions about brands from a property list that is parsed once into an immutable
 * Catalogue and then shared by reference. Lookups by free-form name go through keyFor and the
 * merged map, whereas the bitrate browser walks the category tree, where a brand listed under two
 * categories keeps both entries. Missing data flows through as empty maps, zero rates or nullopt,
 * so callers get a fallback text or value instead of an error. The chosen profile is saved as a
 * path of names only and is looked up again in the catalogue when it is read back.
 */
#include "engine/BrandCatalogue.h"

#include "platform/foundation/Defaults.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Resources.h"

#include <QMutex>
#include <QMutexLocker>
#include <memory>

namespace {

const QString kGuideFolder = QStringLiteral("FootageHandbook");

struct Catalogue {
    QVariantMap brands;                 // category -> brand -> entry
    // Categories are visited in sorted key order, so "later" means later in the alphabet: a brand
    // under both "A" and "B" gets the entry from "B" here, while brands keeps both.
    QVariantMap merged;                 // brand -> entry (a later category wins)
    QHash<QString, QString> categoryOf; // brand -> the category its merged entry came from
};

// Never returns null: a missing or malformed list gives an empty catalogue, which is what lets
// catalogue() dereference the result unchecked.
std::unique_ptr<Catalogue> makeCatalogue(const QString& path)
{
    auto c = std::make_unique<Catalogue>();
    if (path.isEmpty())
        return c;
    const QVariant top = plist::readFile(path);
    if (top.metaType().id() != QMetaType::QVariantMap)
        return c;  // a broken resource counts as a missing one
    const QVariantMap categories = top.toMap();
    for (auto cat = categories.cbegin(); cat != categories.cend(); ++cat) {
        if (cat.value().metaType().id() != QMetaType::QVariantMap)
            continue;
        QVariantMap kept;
        const QVariantMap entries = cat.value().toMap();
        for (auto b = entries.cbegin(); b != entries.cend(); ++b) {
            if (b.key().isEmpty() || b.value().metaType().id() != QMetaType::QVariantMap)
                continue;  // an empty name would be a prefix of every name
            kept.insert(b.key(), b.value());
            c->merged.insert(b.key(), b.value());
            c->categoryOf.insert(b.key(), cat.key());
        }
        // A category whose entries were all skipped is still inserted, with an empty map, and so
        // still shows up in categories().
        c->brands.insert(cat.key(), kept);
    }
    return c;
}

// The catalogue resource, with or without its type.
QString resourcePath()
{
    const QString path = resources::pathForResource(QStringLiteral("brands"), QStringLiteral("plist"));
    return path.isEmpty() ? resources::pathForResource(QStringLiteral("brands"), {}) : path;
}

QMutex gLock;
std::unique_ptr<Catalogue> gCatalogue;

// Loaded on first use by whichever thread asks first; never changed after,
// so the reference handed out stays valid for the run.
const Catalogue& catalogue()
{
    // The lock covers the first load only. Readers use the returned reference after it is
    // released, which works because the contents are not modified once published.
    QMutexLocker lock(&gLock);
    if (!gCatalogue)
        gCatalogue = makeCatalogue(resourcePath());
    return *gCatalogue;
}

// The catalogue key that names `name`: itself, else the longest key that begins it.
QString keyFor(const QString& name)
{
    const Catalogue& c = catalogue();
    if (c.merged.contains(name))
        return name;
    QString best;
    // The comparison is case-sensitive and the prefix need not end at a word boundary. Two
    // different keys of equal length cannot both begin the same name, so ties do not arise. With
    // no match the result stays empty, which callers read as "unknown brand".
    for (auto it = c.merged.cbegin(); it != c.merged.cend(); ++it)
        if (name.startsWith(it.key()) && it.key().size() > best.size())
            best = it.key();
    return best;
}

QVariantMap entryOf(const QString& category, const QString& brand)
{
    // An unknown category or brand yields an invalid QVariant, whose toMap() is an empty map, so
    // the chain needs no checks in between.
    return catalogue().brands.value(category).toMap().value(brand).toMap();
}

QString formatSeconds(qint64 mb, qint64 seconds, const QString& brand)
{
    return QStringLiteral("%1 MB (%2 seconds of <span id=\"action\" onclick=\"formAction('sizeButton','')\">%3</span>).")
        .arg(mb)
        .arg(seconds)
        .arg(brand);
}

}  // namespace

QString BitrateProfile::displayName() const
{
    return subBrand.isEmpty() ? brand : brand + QLatin1Char(' ') + subBrand;
}

QStringList BitrateProfile::path() const
{
    QStringList p{category, brand};
    if (!subBrand.isEmpty())
        p << subBrand;
    return p;
}

const QVariantMap& BrandCatalogue::brands()
{
    return catalogue().brands;
}

std::optional<QVariantMap> BrandCatalogue::brandWithName(const QString& name)
{
    const QString key = keyFor(name);
    if (key.isEmpty())
        return std::nullopt;
    return catalogue().merged.value(key).toMap();
}

QString BrandCatalogue::pathForBrand(const QString& name)
{
    const QString key = keyFor(name);
    if (key.isEmpty())
        return {};
    return QStringLiteral("/%1/%2").arg(catalogue().categoryOf.value(key), key);
}

qint64 BrandCatalogue::secondsForSize(qint64 sizeMB, qint64 kbps)
{
    // Also keeps a zero rate from reaching the division below.
    if (kbps <= 0)
        return 1;
    // Megabytes times 8,000,000 bits, divided by kbps times 1000, reduces to this: 500 MB at 16000
    // kbit/s is 4,000,000 / 16000 = 250 seconds. The fraction is dropped.
    return sizeMB * 8000 / kbps;
}

qint64 BrandCatalogue::sizeForSeconds(qint64 seconds, qint64 kbps)
{
    return seconds * kbps / 8000;
}

QString BrandCatalogue::bestGuessTimeForBrand(const QString& brand, quint64 bytes)
{
    const auto mb = static_cast<qint64>(bytes / 1048576);
    const auto entry = brandWithName(brand);
    // An unknown brand and an entry without a usable bitrate both end as 0 and take the "Specify
    // profile" branch.
    const qint64 rate = entry ? bitrateValue(entry->value(BrandKey::bitrateHi)) : 0;
    if (rate > 0)
        return formatSeconds(mb, secondsForSize(mb, rate), brand);
    return QStringLiteral("%1 MB <span id=\"action\" onclick=\"formAction('sizeButton','')\">Specify profile <img "
                          "src='../stopw.png' /></span>")
        .arg(mb);
}

QString BrandCatalogue::readableDataSize(quint64 bytes)
{
    constexpr quint64 GiB = 1073741824;
    // Adding half a MiB rounds to the nearest unit: 1,572,864 bytes (1.5 MiB) becomes "2 MB".
    // Exactly 1 GiB still lands here and reads "1024 MB".
    if (bytes <= GiB)
        return QStringLiteral("%1 MB").arg((bytes + 524288) / 1048576);
    if (bytes <= 10 * GiB)
        return QString::asprintf("%1.1f GB", double(bytes) / double(GiB));
    // Rounded to the nearest GiB in the same way, so 10.5 GiB reads "11 GB".
    return QStringLiteral("%1 GB").arg((bytes + 536870912) / GiB);
}

qint64 BrandCatalogue::bitrateValue(const QVariant& value)
{
    // The stored type decides the conversion, since a property list may hold the rate as text or
    // as a number. Other types, including the invalid value of an absent key, count as 0.
    switch (value.metaType().id()) {
    case QMetaType::QString: {
        // The leading integer of the text, as a hand-edited catalogue may hold "16000 kbps".
        const QString s = value.toString().trimmed();
        qsizetype end = 0;
        // One leading sign is accepted. For "16000 kbps" the scan stops at index 5 and "16000" is
        // converted; text with no leading digits leaves nothing convertible and gives 0.
        if (end < s.size() && (s[end] == QLatin1Char('-') || s[end] == QLatin1Char('+')))
            ++end;
        while (end < s.size() && s[end].isDigit())
            ++end;
        return s.left(end).toLongLong();
    }
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Double:
        return static_cast<qint64>(value.toDouble());
    default:
        return 0;
    }
}

QString BrandCatalogue::fullNameOf(const QString& name)
{
    const auto entry = brandWithName(name);
    const QString full = entry ? entry->value(BrandKey::fullName).toString() : QString();
    return full.isEmpty() ? name : full;
}

QString BrandCatalogue::guidePagePath(const QString& name)
{
    const auto entry = brandWithName(name);
    if (!entry)
        return {};
    return resources::pathForResource(entry->value(BrandKey::guidePage).toString(), {}, kGuideFolder);
}

QString BrandCatalogue::guidePageText(const QString& name)
{
    const auto entry = brandWithName(name);
    const QString text = entry ? resources::textOfResource(entry->value(BrandKey::guidePage).toString(), {}, kGuideFolder)
                               : QString();
    // The test is for null, not for empty: a page whose text is empty but not null is returned as
    // it is.
    return text.isNull() ? QStringLiteral("No information found") : text;
}

bool BrandCatalogue::canPreview(const QString& name)
{
    const auto entry = brandWithName(name);
    // An unknown brand, or an entry without the key, counts as previewable. The test is for a
    // capital N only.
    return !entry || !entry->value(BrandKey::CanPreview).toString().startsWith(QLatin1Char('N'));
}

QStringList BrandCatalogue::categories()
{
    // QMap keys come out sorted, so the browser's order is alphabetical, not that of the property
    // list.
    return catalogue().brands.keys();
}

QStringList BrandCatalogue::brandsInCategory(const QString& category)
{
    return catalogue().brands.value(category).toMap().keys();
}

QStringList BrandCatalogue::variantsOf(const QString& category, const QString& brand)
{
    QStringList names;
    // A variant without a subBrand still adds an empty string, so positions match those in the
    // entry's list.
    for (const QVariant& v : entryOf(category, brand).value(BrandKey::variants).toList())
        names << v.toMap().value(BrandKey::subBrand).toString();
    return names;
}

std::optional<BitrateProfile> BrandCatalogue::profileAtPath(const QStringList& path)
{
    if (path.size() < 2 || path.size() > 3)
        return std::nullopt;
    // Uses the category tree with exact names, not the merged map, so that a brand present in two
    // categories gives the entry of the category in the path.
    const QVariantMap category = catalogue().brands.value(path[0]).toMap();
    if (!category.contains(path[1]))
        return std::nullopt;
    const QVariantMap entry = category.value(path[1]).toMap();
    // The initializers are positional and must follow the field order of BitrateProfile; the empty
    // braces are subBrand.
    BitrateProfile p{path[0], path[1], {}, entry.value(BrandKey::guidePage).toString(),
                     bitrateValue(entry.value(BrandKey::bitrateHi))};
    if (path.size() == 2)
        return p;
    // The first variant with the requested name wins. A name that matches none gives nullopt
    // rather than falling back to the brand.
    for (const QVariant& v : entry.value(BrandKey::variants).toList()) {
        const QVariantMap variant = v.toMap();
        if (variant.value(BrandKey::subBrand).toString() == path[2]) {
            p.subBrand = path[2];
            // A variant without a bitrate keeps its brand's.
            if (variant.contains(BrandKey::bitrateHi))
                p.bitrate = bitrateValue(variant.value(BrandKey::bitrateHi));
            return p;
        }
    }
    return std::nullopt;
}

void BrandCatalogue::storeCurrentProfile(const BitrateProfile& profile)
{
    // The bitrate is not saved; currentProfile() takes it from the catalogue each time.
    defaults::setObject(DefaultsKey::currentProfile, profile.path());
    defaults::setObject(DefaultsKey::profilePage, profile.guidePage);
}

std::optional<BitrateProfile> BrandCatalogue::currentProfile()
{
    // An unset default becomes an empty list, which profileAtPath rejects for its length.
    return profileAtPath(defaults::object(DefaultsKey::currentProfile).toStringList());
}

QStringList BrandCatalogue::bitrateResult()
{
    return defaults::object(DefaultsKey::currentBitrate).toStringList();
}

void BrandCatalogue::storeBitrateResult(const QStringList& result)
{
    defaults::setObject(DefaultsKey::currentBitrate, result);
}

void BrandCatalogue::reloadForTesting(const QString& path)
{
    // The assignment destroys the previous catalogue, so references obtained from brands() before
    // this call must not be used after it.
    QMutexLocker lock(&gLock);
    gCatalogue = makeCatalogue(path.isEmpty() ? resourcePath() : path);
}
