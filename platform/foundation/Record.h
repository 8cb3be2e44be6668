#pragma once
// A record is a string-keyed dictionary of property-list values with reference
// semantics: copies of a Record are handles to the same data, so a key set through
// one handle shows through every other (a findings snapshot holds the live records).
#include <QList>
#include <QMetaType>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <memory>

class Record {
public:
    // A null record stands for "nil": lookups that find nothing answer one.
    Record() = default;
    static Record make(const QVariantMap& values = {});

    bool isNull() const { return !d_; }
    explicit operator bool() const { return bool(d_); }

    QVariant value(const QString& key) const;
    QString string(const QString& key) const { return value(key).toString(); }
    bool contains(const QString& key) const;
    void setValue(const QString& key, const QVariant& v);
    void remove(const QString& key);
    // Copies every key of `values` into this record (existing keys are replaced).
    void merge(const QVariantMap& values);
    QStringList keys() const;
    QVariantMap toMap() const;

    // Identity, not contents: two handles are equal when they share their data.
    bool operator==(const Record& o) const { return d_ == o.d_; }
    bool operator!=(const Record& o) const { return d_ != o.d_; }

private:
    struct Data {
        mutable QMutex mutex;
        QVariantMap map;
    };
    std::shared_ptr<Data> d_;
};

using RecordList = QList<Record>;

Q_DECLARE_METATYPE(Record)

namespace records {
// Property-list form of a record list (an array of dictionaries) and back.
QVariantList toVariantList(const RecordList& list);
// Elements that are not dictionaries are skipped.
RecordList fromVariantList(const QVariantList& list);
}  // namespace records
