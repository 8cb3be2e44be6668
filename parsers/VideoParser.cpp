#include "VideoParser.h"

#include "FileSystem.h"
#include "Movie.h"

#include <QFile>
#include <QHash>
#include <QMutex>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

VideoParser::VideoParser(ParserHost* analyzer)
    : myAnalyzer_(analyzer)
{
    myGoodFile_ = analyzer->goodFile();
    myRepairFolder_ = analyzer->repairFolder();
}

VideoParser::~VideoParser()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int VideoParser::brokenFileDescriptor()
{
    if (fd_ < 0)
        fd_ = fsutil::openRegular(myAnalyzer_->brokenFile());
    return fd_;
}

// ---------------------------------------------------------------- scan window

void VideoParser::adjustScanToLength(int length)
{
    brokenFileSize_ = fsutil::fileSize(myAnalyzer_->brokenFile()).value_or(0);
    // An empty file has no window to speak of: it is all of it.
    percentage_ = brokenFileSize_ == 0 ? 100.0f
                                       : float(double(startPercentage_) + double(length) * 100.0 / double(brokenFileSize_));
    if (percentage_ > 100) {
        if (startPercentage_ > 80)
            startPercentage_ = startPercentage_ - (percentage_ - 100);
        percentage_ = 100;
        if (startPercentage_ < 0)
            startPercentage_ = 0;
    }
}

// ---------------------------------------------------------------- good file

bool VideoParser::validateHintFile(const QString& codecList)
{
    if (myGoodFile_.isEmpty())
        return false;
    const std::unique_ptr<movie::Movie> good = movie::Movie::open(QFile::encodeName(myGoodFile_).toStdString());
    if (!good)
        return false;
    const movie::Track* video = good->indTrackType(1, movie::fourcc("vide"));
    if (!video)
        return false;
    const movie::SampleDescription description = video->firstSampleDescription();
    if (description.empty())
        return false;
    const QString codec = QString::fromLatin1(movie::fourccText(description.codecType()).c_str());
    if (!codecList.split(QLatin1Char('|')).contains(codec))
        return false;
    vImageDesc_ = QByteArray(reinterpret_cast<const char*>(description.bytes().data()), qsizetype(description.bytes().size()));
    compressor_ = description.codecType();
    wwidth_ = description.width();
    hheight_ = description.height();
    return true;
}

// ---------------------------------------------------------------- scans and results

QVariantMap VideoParser::scan(float)
{
    return {};
}

QVariantMap VideoParser::scanTestAllSizes(float location, bool)
{
    isSecondPass_ = false;
    return scan(location);
}

QVariantMap VideoParser::noMediaFound()
{
    return {{ParsedStatus, int(NoMedia)}};
}

QVariantMap VideoParser::result(int status, const QString& label, const QString& extraKey, const QVariant& extra) const
{
    QVariantMap r{{ParsedStatus, status}};
    if (label.isNull())
        return r;
    r.insert(ParsedDescription, label);
    if (!extraKey.isEmpty()) {
        if (!extra.isValid())
            return r;
        r.insert(extraKey, extra);
    }
    r.insert(ParsedSize, vFrameSize_);
    r.insert(FindingFlagKey, specificFlags_);
    return r;
}

QVariantMap VideoParser::mediaFound(const QString& label)
{
    return result(MediaFound, label, {}, {});
}

QVariantMap VideoParser::mediaFoundButNotCodec(const QString& label, const QString& codec)
{
    return result(CodecMissing, label, ParsedCodec, codec.isNull() ? QVariant() : QVariant(codec));
}

QVariantMap VideoParser::mediaFoundWithPreview(const QString& label, const std::optional<QImage>& image)
{
    return result(MediaWithPreview, label, ParsedImage, image ? QVariant::fromValue(*image) : QVariant());
}

// ---------------------------------------------------------------- reading

bool VideoParser::cacheHolds(quint64 address, int length) const
{
    return cacheFilled_ && address >= bufferPos_ && address - bufferPos_ < quint64(kCacheSize - length);
}

void VideoParser::readLongInFile(int fd, quint64 address, quint32* value)
{
    if (!cacheHolds(address, 3)) {
        const ssize_t got = std::max<ssize_t>(::pread(fd, buffer_.data(), kCacheSize, off_t(address)), 0);
        std::memset(buffer_.data() + got, 0, size_t(kCacheSize - got));
        bufferPos_ = address;
        cacheFilled_ = true;
    }
    const unsigned char* p = buffer_.data() + (address - bufferPos_);
    *value = (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

void VideoParser::readBufferInFile(int fd, quint64 address, void* bytes, int length)
{
    if (length <= 0)
        return;
    if (length < kCacheSize && cacheHolds(address, length)) {
        std::memcpy(bytes, buffer_.data() + (address - bufferPos_), size_t(length));
        return;
    }
    const ssize_t got = std::max<ssize_t>(::pread(fd, bytes, size_t(length), off_t(address)), 0);
    if (got < length)
        std::memset(static_cast<char*>(bytes) + got, 0, size_t(length - got));
}

bool VideoParser::findPattern(quint32 pattern, quint32 mask, int fd, quint64 address, int length,
                              quint64* firstMatch)
{
    if (length == 0 || length > kCacheSize || length < -kCacheSize)
        return false;
    quint64 start = address;
    if (length < 0) {
        if (quint64(-qint64(length)) > address)
            return false;
        start = address + qint64(length);
    }
    *firstMatch = start;
    const int n = std::abs(length);
    unsigned char window[kCacheSize];
    readBufferInFile(fd, start, window, n);
    quint32 w = 0;
    for (int i = 0; i < n; ++i) {
        w = (w << 8) | window[i];
        if (i < 3)
            continue;
        // 00 00 02 09: a 2-byte access unit delimiter after its length, a sync point
        // whatever is searched for.
        if (w == 0x209 || (w & mask) == pattern) {
            *firstMatch = start + quint64(i - 3);
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- registry

namespace parserRegistry {

namespace {
QMutex registryLock;
QHash<QString, Entry>& entries()
{
    static QHash<QString, Entry> table;
    return table;
}
}  // namespace

void add(const QString& name, Factory create, int optimalChunkSize)
{
    QMutexLocker lock(&registryLock);
    entries().insert(name, Entry{create, optimalChunkSize});
}

std::optional<Entry> find(const QString& name)
{
    QMutexLocker lock(&registryLock);
    const auto it = entries().constFind(name);
    if (it == entries().constEnd())
        return std::nullopt;
    return *it;
}

std::unique_ptr<VideoParser> create(const QString& name, ParserHost* analyzer)
{
    const std::optional<Entry> entry = find(name);
    return entry && entry->create ? entry->create(analyzer) : nullptr;
}

}  // namespace parserRegistry
