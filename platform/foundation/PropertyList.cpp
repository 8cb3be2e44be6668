/*
 * Converts between XML property lists and QVariant trees. Reading goes from readFile through parse
 * to Reader, which pulls XML tokens, keeps one Frame per open element on a stack, and hands each
 * finished value to its parent when the element closes. Writing goes from writeFile through
 * serialize to Writer, which recurses over the value and chooses the element by its type. Both
 * directions share one nesting limit. Failure shows as an invalid QVariant, an empty byte array or
 * false, with the reason stored through an optional error pointer.
 */
#include "platform/foundation/PropertyList.h"

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Record.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTime>
#include <QVariantList>
#include <QVariantMap>
#include <QXmlStreamReader>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace plist {
namespace {

// Deep enough for any real document; shallow enough that neither reading nor
// writing can run away (a self-containing Record would otherwise recurse forever).
constexpr int kMaxDepth = 256;
// 268,435,456 bytes. A file of exactly this size is still accepted.
constexpr qint64 kMaxFileSize = qint64(256) * 1024 * 1024;

// Callers may pass null when they don't want the reason, so errors are stored through here rather
// than by direct assignment.
void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// Just the four characters XML counts as white space. QChar::isSpace would also accept others,
// such as the no-break space, and let them pass around numbers and dates.
bool isXmlSpace(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

// Works on views without copying, so the result is valid only as long as the caller's text.
QStringView trimXml(QStringView s)
{
    while (!s.isEmpty() && isXmlSpace(s.front()))
        s = s.mid(1);
    while (!s.isEmpty() && isXmlSpace(s.back()))
        s.chop(1);
    return s;
}

// Error texts quote offending input; keep them short and on one line.
QString quote(QStringView s)
{
    // A text of 45 characters shows its first 40 followed by "...".
    QString q = s.left(40).toString();
    if (s.size() > 40)
        q += QStringLiteral("...");
    q.replace(u'\n', u' ').replace(u'\r', u' ').replace(u'\t', u' ');
    return u'\'' + q + u'\'';
}

// ---------------------------------------------------------------- scalars

std::optional<QVariant> parseInteger(QStringView text)
{
    // Accepts an optional sign, then decimal or 0x digits. The result is a qint64 when the number
    // fits and a quint64 above that, so the range runs from -2^63 to 2^64-1 and callers must
    // expect both types.
    QStringView s = trimXml(text);
    bool negative = false;
    if (!s.isEmpty() && (s.front() == u'+' || s.front() == u'-')) {
        negative = s.front() == u'-';
        s = s.mid(1);
    }
    unsigned base = 10;
    // The sign is already gone here, so "-0x10" reads as -16. A bare "0x" is too short for this
    // branch and then fails as decimal, at the 'x'.
    if (s.size() > 2 && s[0] == u'0' && (s[1] == u'x' || s[1] == u'X')) {
        base = 16;
        s = s.mid(2);
    }
    if (s.isEmpty())
        return std::nullopt;
    quint64 magnitude = 0;
    for (QChar c : s) {
        const char16_t u = c.unicode();
        unsigned digit;
        if (u >= u'0' && u <= u'9')
            digit = u - u'0';
        else if (u >= u'a' && u <= u'f')
            digit = u - u'a' + 10;
        else if (u >= u'A' && u <= u'F')
            digit = u - u'A' + 10;
        else
            return std::nullopt;
        // Letters are turned into digits whatever the base, so this is what refuses "1f" in
        // decimal.
        if (digit >= base)
            return std::nullopt;
        // Tests for overflow before multiplying, since quint64 would wrap silently. In decimal
        // with magnitude 1844674407370955161, digit 5 gives exactly the maximum and passes; digit
        // 6 lowers the quotient to 1844674407370955160 and is refused.
        if (magnitude > (std::numeric_limits<quint64>::max() - digit) / base)
            return std::nullopt;
        magnitude = magnitude * base + digit;
    }
    constexpr quint64 signedMax = quint64(std::numeric_limits<qint64>::max());
    if (negative) {
        if (magnitude > signedMax + 1)
            return std::nullopt;
        // The magnitude 2^63 doesn't fit in a qint64, so it can't be converted and negated like
        // the others; the minimum is returned directly.
        if (magnitude == signedMax + 1)
            return QVariant(std::numeric_limits<qint64>::min());
        return QVariant(-qint64(magnitude));
    }
    if (magnitude <= signedMax)
        return QVariant(qint64(magnitude));
    return QVariant(magnitude);
}

// Handles the sign and the special names itself and leaves only plain decimal text to from_chars.
// Empty, malformed and out-of-range input gives nullopt.
std::optional<double> parseReal(QStringView text)
{
    const QStringView s = trimXml(text);
    QStringView body = s;
    bool negative = false;
    if (!body.isEmpty() && (body.front() == u'+' || body.front() == u'-')) {
        negative = body.front() == u'-';
        body = body.mid(1);
    }
    // A sign before "nan" is accepted and dropped.
    if (body.compare(u"nan", Qt::CaseInsensitive) == 0)
        return std::numeric_limits<double>::quiet_NaN();
    if (body.compare(u"inf", Qt::CaseInsensitive) == 0 || body.compare(u"infinity", Qt::CaseInsensitive) == 0)
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    // from_chars takes no '+' and is locale-free, which is why it is used here.
    std::string ascii;
    ascii.reserve(size_t(s.size()));
    if (negative)
        ascii.push_back('-');
    // The filter also makes the narrowing to char lossless, and keeps from_chars from seeing
    // spellings of its own such as "nan(1)".
    for (QChar c : body) {
        const char16_t u = c.unicode();
        const bool allowed = (u >= u'0' && u <= u'9') || u == u'.' || u == u'e' || u == u'E' || u == u'+' || u == u'-';
        if (!allowed)
            return std::nullopt;
        ascii.push_back(char(u));
    }
    // One sign has already been taken off. Without this test "+-5" would reach from_chars as "-5"
    // and be accepted.
    if (body.isEmpty() || body.front() == u'+' || body.front() == u'-')
        return std::nullopt;
    double value = 0;
    const char* end = ascii.data() + ascii.size();
    const auto [ptr, ec] = std::from_chars(ascii.data(), end, value, std::chars_format::general);
    // Both tests are needed: "1.5.2" converts without error but stops early, while "1e999" is
    // consumed whole and reports that it is out of range.
    if (ec != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

std::optional<QDateTime> parseDate(QStringView text)
{
    // YYYY-MM-DDTHH:MM:SS[.fraction]Z; the fraction is dropped (second precision).
    const QStringView s = trimXml(text);
    // The shortest form, "2024-01-02T03:04:05Z", has 20 characters. This check must come first
    // because the fixed positions read below rely on that length.
    if (s.size() < 20 || s.back() != u'Z')
        return std::nullopt;
    // Reads a run of ASCII digits, giving -1 at the first other character. Real fields can't be
    // negative, so -1 serves as the error mark.
    auto number = [&](qsizetype pos, qsizetype len) -> int {
        int n = 0;
        for (qsizetype i = pos; i < pos + len; ++i) {
            const char16_t u = s[i].unicode();
            if (u < u'0' || u > u'9')
                return -1;
            n = n * 10 + (u - u'0');
        }
        return n;
    };
    if (s[4] != u'-' || s[7] != u'-' || s[10] != u'T' || s[13] != u':' || s[16] != u':')
        return std::nullopt;
    if (s.size() > 20) {
        if (s[19] != u'.' || s.size() == 21 || number(20, s.size() - 21) < 0)
            return std::nullopt;
    }
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0)
        return std::nullopt;
    // The digits may still name no real moment: 30 February or second 60 is caught by the validity
    // test.
    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC);
}

std::optional<QByteArray> decodeBase64(QStringView text)
{
    // Encoded data is usually broken over indented lines, so white space is dropped first; the
    // length checks below count only what remains.
    QByteArray compact;
    compact.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u' ' || u == u'\t' || u == u'\n' || u == u'\r' || u == u'\f' || u == u'\v')
            continue;
        const bool alphabet = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')
            || u == u'+' || u == u'/' || u == u'=';
        if (!alphabet)
            return std::nullopt;
        compact.append(char(u));
    }
    // Padding only at the very end, and only where it completes a quantum.
    qsizetype padding = 0;
    while (padding < compact.size() && compact[compact.size() - 1 - padding] == '=')
        ++padding;
    const qsizetype body = compact.size() - padding;
    if (padding > 2 || compact.left(body).contains('='))
        return std::nullopt;
    // Padding may be left out altogether, but if present it must fill the last group of four:
    // "QQ==" and "QQ" pass, "QQ=" fails. A remainder of 1 is refused because one character carries
    // 6 bits, less than a byte.
    if (padding > 0 ? compact.size() % 4 != 0 : compact.size() % 4 == 1)
        return std::nullopt;
    auto decoded = QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return decoded.decoded;
}

// ---------------------------------------------------------------- reading

enum class Kind { Plist, Array, Dict, Key, String, Integer, Real, Date, Data, True, False };

// Names match exactly and with case, so <Dict> is unknown. The caller decides what an unknown name
// means.
std::optional<Kind> kindOf(QStringView name)
{
    static const struct {
        const char16_t* name;
        Kind kind;
    } table[] = {
        {u"plist", Kind::Plist}, {u"array", Kind::Array}, {u"dict", Kind::Dict}, {u"key", Kind::Key},
        {u"string", Kind::String}, {u"integer", Kind::Integer}, {u"real", Kind::Real}, {u"date", Kind::Date},
        {u"data", Kind::Data}, {u"true", Kind::True}, {u"false", Kind::False},
    };
    for (const auto& entry : table)
        if (name == QStringView(entry.name))
            return entry.kind;
    return std::nullopt;
}

// Kinds whose characters are collected in Frame::text. True and False are left out, so they may
// contain white space but no other text.
bool holdsText(Kind k)
{
    return k == Kind::Key || k == Kind::String || k == Kind::Integer || k == Kind::Real || k == Kind::Date
        || k == Kind::Data;
}

// Kinds that may not contain another element.
bool isLeaf(Kind k)
{
    return holdsText(k) || k == Kind::True || k == Kind::False;
}

// One open element and what it has gathered so far. Which of the fields below are in use depends
// on `kind`; `name` is kept for error messages.
struct Frame {
    Frame(Kind k, const QString& n) : kind(k), name(n) {}
    Kind kind;
    QString name;
    QString text;        // leaves
    QVariantList items;  // array
    QVariantMap map;     // dict
    QString key;         // dict: key waiting for its value
    // A separate flag, because an empty key is legal and `key` alone couldn't tell it from no key.
    bool hasKey = false;
    QVariant value;      // plist: its one value
};

// Iterative on purpose: an explicit stack bounded by kMaxDepth, so no input can
// exhaust the call stack.
class Reader {
public:
    // With namespaces off, a prefixed name needs no declaration and stays in one piece, so
    // <x:dict> is simply an unknown element.
    explicit Reader(const QByteArray& bytes) : xml_(bytes) { xml_.setNamespaceProcessing(false); }

    // The result is held back until the input ends, so a document that goes wrong after </plist>
    // is refused as a whole. A Reader serves for one run: its stack and depth are not reset after
    // a failure.
    QVariant run(QString* error)
    {
        QVariant result;
        bool done = false;
        while (!xml_.atEnd()) {
            switch (xml_.readNext()) {
            case QXmlStreamReader::DTD:
                // Internal entities are the only way to make a document expand;
                // no property list needs them.
                if (!xml_.entityDeclarations().isEmpty())
                    return fail(error, QStringLiteral("entity declarations are not allowed"));
                break;
            case QXmlStreamReader::EntityReference:
                return fail(error, QStringLiteral("unresolved entity &%1;").arg(xml_.name()));
            case QXmlStreamReader::StartElement:
                if (!startElement(error))
                    return {};
                break;
            case QXmlStreamReader::Characters:
                if (!characters(error))
                    return {};
                break;
            case QXmlStreamReader::EndElement:
                if (!endElement(error, &result, &done))
                    return {};
                break;
            default:
                break;  // comments, processing instructions, document start and end
            }
        }
        // Malformed XML makes readNext return an invalid token, which falls to the default branch,
        // and atEnd then ends the loop. The parser's own error is picked up here, before `done` is
        // looked at.
        if (xml_.hasError())
            return fail(error, xml_.errorString());
        if (!done)
            return fail(error, QStringLiteral("incomplete document"));
        return result;
    }

private:
    // Returns an invalid QVariant so that run() can return the call directly; the bool methods
    // ignore it and return false themselves.
    QVariant fail(QString* error, const QString& why)
    {
        setError(error, QStringLiteral("line %1: %2").arg(xml_.lineNumber()).arg(why));
        return {};
    }

    // Checks that an element may stand where it does, then pushes a frame for it. Because
    // misplaced elements never get onto the stack, endElement can rely on the parent's kind
    // without checking again.
    bool startElement(QString* error)
    {
        const QString name = xml_.qualifiedName().toString();
        const std::optional<Kind> kind = kindOf(name);
        if (stack_.empty()) {
            // An unknown name leaves `kind` empty, which also compares unequal to Plist, so both
            // wrong and unknown roots end here.
            if (kind != Kind::Plist) {
                fail(error, QStringLiteral("the root element must be <plist>, not <%1>").arg(name));
                return false;
            }
            stack_.emplace_back(Kind::Plist, name);
            return true;
        }
        Frame& top = stack_.back();
        if (isLeaf(top.kind)) {
            fail(error, QStringLiteral("element <%1> inside <%2>").arg(name, top.name));
            return false;
        }
        if (!kind) {
            fail(error, QStringLiteral("unknown element <%1>").arg(name));
            return false;
        }
        if (*kind == Kind::Plist) {
            fail(error, QStringLiteral("nested <plist>"));
            return false;
        }
        // In a dict, keys and values must alternate, and `hasKey` tells whose turn it is: a second
        // key in a row is refused here, and a value without a key in the next branch.
        if (*kind == Kind::Key) {
            if (top.kind != Kind::Dict) {
                fail(error, QStringLiteral("<key> outside a <dict>"));
                return false;
            }
            if (top.hasKey) {
                fail(error, QStringLiteral("key %1 has no value").arg(quote(top.key)));
                return false;
            }
        } else if (top.kind == Kind::Dict && !top.hasKey) {
            fail(error, QStringLiteral("<%1> in a <dict> without a key").arg(name));
            return false;
        } else if (top.kind == Kind::Plist && top.value.isValid()) {
            fail(error, QStringLiteral("more than one value in <plist>"));
            return false;
        }
        if (*kind == Kind::Array || *kind == Kind::Dict) {
            // Only arrays and dicts count, so a string inside the 256th level is fine while a
            // 257th container is refused. endElement takes the level off again.
            if (++depth_ > kMaxDepth) {
                fail(error, QStringLiteral("nesting deeper than %1 levels").arg(kMaxDepth));
                return false;
            }
        }
        stack_.emplace_back(*kind, name);
        return true;
    }

    bool characters(QString* error)
    {
        if (!stack_.empty() && holdsText(stack_.back().kind)) {
            // Appends rather than assigns, because the parser may deliver one element's text in
            // several pieces, for example around a CDATA section.
            stack_.back().text += xml_.text();
            return true;
        }
        // Indentation between elements is ignored; other text there is an error.
        if (xml_.isWhitespace())
            return true;
        if (stack_.empty())
            fail(error, QStringLiteral("text outside the root element"));
        else
            fail(error, QStringLiteral("text %1 inside <%2>").arg(quote(xml_.text()), stack_.back().name));
        return false;
    }

    bool endElement(QString* error, QVariant* result, bool* done)
    {
        // The parser reports an end tag only for an element that was opened, so the stack isn't
        // empty. The frame is moved out before the pop, which destroys the original.
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        QVariant value;
        switch (frame.kind) {
        case Kind::Plist:
            // A valid `value` is the only sign that something was inside, which works because
            // finished elements give valid variants, even an empty string or array.
            if (!frame.value.isValid()) {
                fail(error, QStringLiteral("empty <plist>"));
                return false;
            }
            *result = std::move(frame.value);
            *done = true;
            return true;
        case Kind::Key:
            // startElement lets a key in only under a dict, so the frame now on top is that dict.
            // The text isn't trimmed: white space is part of the key, as it is for strings.
            stack_.back().key = std::move(frame.text);
            stack_.back().hasKey = true;
            return true;
        case Kind::String:
            value = std::move(frame.text);
            break;
        case Kind::Integer:
            if (auto v = parseInteger(frame.text)) {
                value = *v;
                break;
            }
            fail(error, QStringLiteral("invalid <integer> %1").arg(quote(frame.text)));
            return false;
        case Kind::Real:
            if (auto v = parseReal(frame.text)) {
                value = *v;
                break;
            }
            fail(error, QStringLiteral("invalid <real> %1").arg(quote(frame.text)));
            return false;
        case Kind::Date:
            if (auto v = parseDate(frame.text)) {
                value = *v;
                break;
            }
            fail(error, QStringLiteral("invalid <date> %1").arg(quote(frame.text)));
            return false;
        case Kind::Data:
            if (auto v = decodeBase64(frame.text)) {
                value = *v;
                break;
            }
            fail(error, QStringLiteral("invalid base64 in <data>"));
            return false;
        case Kind::True:
            value = true;
            break;
        case Kind::False:
            value = false;
            break;
        case Kind::Array:
            --depth_;
            value = std::move(frame.items);
            break;
        case Kind::Dict:
            --depth_;
            // Catches a last key with nothing after it, as in <dict><key>a</key></dict>, which no
            // later start tag would reveal.
            if (frame.hasKey) {
                fail(error, QStringLiteral("key %1 has no value").arg(quote(frame.key)));
                return false;
            }
            value = std::move(frame.map);
            break;
        }
        // There is always a parent here: only <plist> can be the root, and it has returned above.
        Frame& parent = stack_.back();
        switch (parent.kind) {
        case Kind::Array:
            parent.items.append(std::move(value));
            break;
        case Kind::Dict:
            parent.map.insert(parent.key, std::move(value));  // a repeated key: the last one wins
            parent.key.clear();
            // Makes the dict expect a key next.
            parent.hasKey = false;
            break;
        default:
            // Leaves never get children and a key takes none either, so the parent can only be the
            // <plist>.
            parent.value = std::move(value);
            break;
        }
        return true;
    }

    QXmlStreamReader xml_;
    std::vector<Frame> stack_;
    int depth_ = 0;
};

// ---------------------------------------------------------------- writing

class Writer {
public:
    // Grows as the value is walked and is left half written after a failure, so it may be used
    // only when write() returned true.
    QByteArray out;
    QString error;

    // Appends one value and, through writeArray and writeDict, what it contains. `indent` is the
    // number of tabs, `depth` the number of containers around the value. On false the reason is in
    // `error`.
    bool write(const QVariant& v, int indent, int depth)
    {
        const QMetaType type = v.metaType();
        // Record and RecordList get their type numbers at run time, so they can't be case labels
        // and are compared before the switch. A Record is written as a plain dict.
        if (type == QMetaType::fromType<Record>())
            return writeDict(v.value<Record>().toMap(), indent, depth);
        if (type == QMetaType::fromType<RecordList>()) {
            QVariantList list;
            for (const Record& r : v.value<RecordList>())
                list.append(r.toMap());
            return writeArray(list, indent, depth);
        }
        switch (type.id()) {
        case QMetaType::QString:
            return writeText("string", v.toString(), indent);
        case QMetaType::Bool:
            line(indent, v.toBool() ? "<true/>" : "<false/>");
            return true;
        case QMetaType::Int:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::SChar:
            line(indent, "<integer>" + QByteArray::number(v.toLongLong()) + "</integer>");
            return true;
        // Unsigned types go through toULongLong so that values above 2^63-1 keep their magnitude;
        // parseInteger reads those back as quint64.
        case QMetaType::UInt:
        case QMetaType::ULong:
        case QMetaType::ULongLong:
        case QMetaType::UShort:
        case QMetaType::UChar:
            line(indent, "<integer>" + QByteArray::number(v.toULongLong()) + "</integer>");
            return true;
        // Kept apart from Double so that the text is made at float precision.
        case QMetaType::Float:
            line(indent, "<real>" + realText(v.value<float>()) + "</real>");
            return true;
        case QMetaType::Double:
            line(indent, "<real>" + realText(v.toDouble()) + "</real>");
            return true;
        case QMetaType::QDateTime:
            return writeDate(v.toDateTime(), indent);
        case QMetaType::QByteArray:
            writeData(v.toByteArray(), indent);
            return true;
        case QMetaType::QVariantList:
            return writeArray(v.toList(), indent, depth);
        case QMetaType::QStringList: {
            QVariantList list;
            for (const QString& s : v.toStringList())
                list.append(s);
            return writeArray(list, indent, depth);
        }
        case QMetaType::QVariantMap:
            return writeDict(v.toMap(), indent, depth);
        // Types not listed are refused rather than turned into strings, so a QDate or a
        // QVariantHash fails the whole write.
        default:
            return fail(v.isValid() ? QStringLiteral("a property list cannot hold a %1").arg(QString::fromLatin1(type.name()))
                                    : QStringLiteral("a property list cannot hold an invalid value"));
        }
    }

private:
    bool fail(const QString& why)
    {
        // Keeps the first reason, the one nearest to the cause.
        if (error.isEmpty())
            error = why;
        return false;
    }

    void line(int indent, const QByteArray& text)
    {
        out.append(QByteArray(indent, '\t'));
        out.append(text);
        out.append('\n');
    }

    template <typename T>
    static QByteArray realText(T value)
    {
        // These spellings are fixed here and are ones parseReal accepts, sign included.
        if (std::isnan(value))
            return "nan";
        if (std::isinf(value))
            return value > 0 ? "+infinity" : "-infinity";
        // Shortest text that reads back to the same value of this very type, so a
        // float 0.7 is "0.7" rather than its widened double.
        char buffer[64];
        // The longest shortest form of a double, such as -1.7976931348623157e+308, has 24
        // characters, so the buffer can't run out.
        const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
        Q_ASSERT(ec == std::errc());
        return QByteArray(buffer, ptr - buffer);
    }

    // Escapes markup and refuses characters XML 1.0 cannot carry (they would make
    // a document nobody can read back).
    bool escape(const QString& s, QByteArray* escaped)
    {
        QString text;
        text.reserve(s.size());
        for (qsizetype i = 0; i < s.size(); ++i) {
            const char16_t u = s[i].unicode();
            switch (u) {
            case u'&': text += QStringLiteral("&amp;"); continue;
            case u'<': text += QStringLiteral("&lt;"); continue;
            case u'>': text += QStringLiteral("&gt;"); continue;
            case u'\r': text += QStringLiteral("&#13;"); continue;  // a raw CR would read back as LF
            default: break;
            }
            // A character outside the basic plane takes two units. Both are copied and `i` moves
            // past the second, so a low surrogate that reaches the test further down has no
            // partner.
            if (QChar::isHighSurrogate(u)) {
                if (i + 1 < s.size() && QChar::isLowSurrogate(s[i + 1].unicode())) {
                    text += s[i];
                    text += s[++i];
                    continue;
                }
                return fail(QStringLiteral("string holds an unpaired surrogate"));
            }
            // Tab and line feed are the control characters allowed raw; carriage return was
            // handled above. A bell character is reported as U+0007.
            if ((u < 0x20 && u != u'\t' && u != u'\n') || QChar::isLowSurrogate(u) || u == 0xFFFE || u == 0xFFFF)
                return fail(QStringLiteral("string holds character U+%1, which XML cannot carry")
                                .arg(uint(u), 4, 16, QLatin1Char('0')));
            text += s[i];
        }
        *escaped = text.toUtf8();
        return true;
    }

    bool writeText(const char* tag, const QString& s, int indent)
    {
        QByteArray escaped;
        if (!escape(s, &escaped))
            return false;
        line(indent, QByteArray("<") + tag + '>' + escaped + "</" + tag + '>');
        return true;
    }

    bool writeDate(const QDateTime& dt, int indent)
    {
        if (!dt.isValid())
            return fail(QStringLiteral("a property list cannot hold an invalid date"));
        // The year is checked after the conversion, since changing to UTC can move it: 23:30 on 31
        // December 9999 at UTC-1 falls in year 10000 and is refused. parseDate reads exactly four
        // year digits.
        const QDateTime utc = dt.toUTC();
        const int year = utc.date().year();
        if (year < 1 || year > 9999)
            return fail(QStringLiteral("date year %1 is outside 1 to 9999").arg(year));
        line(indent, "<date>" + utc.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toLatin1() + "Z</date>");
        return true;
    }

    void writeData(const QByteArray& bytes, int indent)
    {
        if (bytes.isEmpty()) {
            line(indent, "<data></data>");
            return;
        }
        // Lines of the customary width: 76 columns less the indentation (a tab counts 8).
        const qsizetype lineLength = std::max<qsizetype>(16, 76 - 8 * indent) / 4 * 4;
        // At indent 1 a line holds 68 characters and at indent 3 it holds 52; from indent 8 on,
        // the minimum of 16 applies. The tabs and breaks do no harm, as decodeBase64 skips them.
        const QByteArray encoded = bytes.toBase64();
        line(indent, "<data>");
        for (qsizetype at = 0; at < encoded.size(); at += lineLength)
            line(indent, encoded.mid(at, lineLength));
        line(indent, "</data>");
    }

    // `depth` counts the containers around this one.
    bool enter(int depth)
    {
        // The outermost container has depth 0, so 256 levels pass, the same number the reader
        // accepts.
        if (depth < kMaxDepth)
            return true;
        return fail(QStringLiteral("nesting deeper than %1 levels (does a record contain itself?)").arg(kMaxDepth));
    }

    bool writeArray(const QVariantList& list, int indent, int depth)
    {
        // Must come before the recursion, as this is what stops a value that contains itself.
        if (!enter(depth))
            return false;
        if (list.isEmpty()) {
            line(indent, "<array/>");
            return true;
        }
        line(indent, "<array>");
        for (const QVariant& item : list)
            if (!write(item, indent + 1, depth + 1))
                return false;
        line(indent, "</array>");
        return true;
    }

    bool writeDict(const QVariantMap& map, int indent, int depth)
    {
        if (!enter(depth))
            return false;
        if (map.isEmpty()) {
            line(indent, "<dict/>");
            return true;
        }
        line(indent, "<dict>");
        // QVariantMap iterates in key order, so equal maps give equal text whatever the order of
        // insertion.
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            // Keys are escaped like strings, so a key with a character XML can't carry fails the
            // whole write.
            if (!writeText("key", it.key(), indent + 1) || !write(it.value(), indent + 1, depth + 1))
                return false;
        }
        line(indent, "</dict>");
        return true;
    }
};

}  // namespace

QVariant parse(const QByteArray& xml, QString* error)
{
    // Tested first to give a clear message in place of an XML syntax error on binary data.
    if (xml.startsWith("bplist")) {
        setError(error, QStringLiteral("binary property lists are not supported"));
        return {};
    }
    if (xml.isEmpty()) {
        setError(error, QStringLiteral("empty document"));
        return {};
    }
    Reader reader(xml);
    return reader.run(error);
}

QByteArray serialize(const QVariant& value, QString* error)
{
    Writer writer;
    writer.out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                 "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                 "<plist version=\"1.0\">\n";
    // The top value starts at indent 0, level with <plist>. On failure the partial text is dropped
    // and an empty array returned; success is never empty because the header is always there.
    if (!writer.write(value, 0, 0)) {
        setError(error, writer.error);
        return {};
    }
    writer.out.append("</plist>\n");
    return writer.out;
}

QVariant readFile(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        setError(error, QStringLiteral("cannot open %1: %2").arg(path, file.errorString()));
        return {};
    }
    // Refuses a file that is plainly too large before any of it is read into memory.
    if (file.size() > kMaxFileSize) {
        setError(error, QStringLiteral("%1 is larger than 256 MiB").arg(path));
        return {};
    }
    // Read one byte past the limit: the size may not be known in advance (or may grow).
    const QByteArray bytes = file.read(kMaxFileSize + 1);
    if (bytes.size() > kMaxFileSize) {
        setError(error, QStringLiteral("%1 is larger than 256 MiB").arg(path));
        return {};
    }
    // A failed read can still return the bytes it got, so this separates an I/O error from a
    // document that is really incomplete.
    if (file.error() != QFileDevice::NoError) {
        setError(error, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        return {};
    }
    // A local string, so that the path can be put in front of the parser's message and `error` may
    // be null.
    QString why;
    QVariant value = parse(bytes, &why);
    if (!value.isValid())
        setError(error, QStringLiteral("%1: %2").arg(path, why));
    return value;
}

bool writeFile(const QString& path, const QVariant& value, QString* error)
{
    QString why;
    // The whole document is built in memory before the disk is touched, so a value that can't be
    // written leaves an existing file as it was.
    const QByteArray bytes = serialize(value, &why);
    if (bytes.isEmpty()) {
        setError(error, why);
        return false;
    }
    // A temporary file renamed over the old one: a link at the name is replaced, not followed.
    if (!fsutil::replaceFile(path, bytes)) {
        setError(error, QStringLiteral("cannot write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    return true;
}

}  // namespace plist
