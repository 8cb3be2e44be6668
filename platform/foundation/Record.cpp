/*
 * Gives all handles to one record a single map behind a mutex. make() allocates that shared data;
 * the accessors first turn away a null handle, then hold the lock for one operation and answer
 * with copies. A value() followed by a setValue() is therefore two steps, and another thread may
 * write in between.
 */
#include "platform/foundation/Record.h"

Record Record::make(const QVariantMap& values)
{
    Record r;
    r.d_ = std::make_shared<Data>();
    r.d_->map = values;
    return r;
}

QVariant Record::value(const QString& key) const
{
    if (!d_)
        return {};
    QMutexLocker lock(&d_->mutex);
    return d_->map.value(key);
}

bool Record::contains(const QString& key) const
{
    if (!d_)
        return false;
    QMutexLocker lock(&d_->mutex);
    return d_->map.contains(key);
}

void Record::setValue(const QString& key, const QVariant& v)
{
    if (!d_)
        return;
    QMutexLocker lock(&d_->mutex);
    d_->map.insert(key, v);
}

void Record::remove(const QString& key)
{
    if (!d_)
        return;
    QMutexLocker lock(&d_->mutex);
    d_->map.remove(key);
}

void Record::merge(const QVariantMap& values)
{
    if (!d_)
        return;
    // One lock spans the whole loop, so no reader sees half a merge.
    QMutexLocker lock(&d_->mutex);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        d_->map.insert(it.key(), it.value());
}

QStringList Record::keys() const
{
    if (!d_)
        return {};
    QMutexLocker lock(&d_->mutex);
    return d_->map.keys();
}

QVariantMap Record::toMap() const
{
    if (!d_)
        return {};
    QMutexLocker lock(&d_->mutex);
    return d_->map;
}

namespace records {

QVariantList toVariantList(const RecordList& list)
{
    QVariantList out;
    out.reserve(list.size());
    // A null record comes out as an empty dictionary, so fromVariantList() turns it into a
    // non-null one.
    for (const Record& r : list)
        out.append(r.toMap());
    return out;
}

RecordList fromVariantList(const QVariantList& list)
{
    RecordList out;
    for (const QVariant& v : list)
        if (v.metaType().id() == QMetaType::QVariantMap)
            out.append(Record::make(v.toMap()));
    return out;
}

}  // namespace records
