/*
 * Proves media by running ffmpeg on a copied stretch of the damaged file. scan() removes the old
 * sample.mov and starts the movie creation, in which a derived parser's addFrames() may call
 * convert(). convert() writes the copy, runs the converter and leaves sample.mov in the repair
 * folder. The two share only that file: scan() judges by its existence and its picture, not by a
 * returned value.
 */
#include "codecs/MPEGTranscodingParser.h"

#include "platform/foundation/Defaults.h"
#include "platform/foundation/FileSystem.h"
#include "platform/foundation/Log.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

const QString kConverted = QStringLiteral("sample.mov");
constexpr int kCopyChunk = 1 << 20;

}  // namespace

QString MPEGTranscodingParser::converterProgram()
{
    const QString configured = defaults::stringForKey(DefaultsKey::FFmpegPath);
    // A configured path that is not an executable file gives an empty result; PATH is searched
    // only when nothing is configured.
    if (!configured.isEmpty())
        return QFileInfo(configured).isExecutable() && QFileInfo(configured).isFile() ? configured : QString();
    return QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
}

QString MPEGTranscodingParser::inRepairFolder(const QString& name) const
{
    // Only fixed names of this parser's own are ever joined here.
    return myRepairFolder_.isEmpty() ? QString() : fsutil::join(myRepairFolder_, name);
}

QVariantMap MPEGTranscodingParser::scan(float location)
{
    startPercentage_ = location;
    adjustScanToLength(settings_.scanLength);
    const QString converted = inRepairFolder(kConverted);
    // A movie of an earlier scan never answers for this one.
    if (!converted.isEmpty())
        QFile::remove(converted);
    // The result is not used, since the movie that counts is the converted one looked for below.
    createMovieWithFrame(frameToTry());
    if (converted.isEmpty() || !QFileInfo::exists(converted))
        return noMediaFound();
    const std::optional<QImage> picture = myAnalyzer_->getPreviewSafely(converted);
    // A picture that could not be had counts as one of no width.
    if (!picture || picture->width() == 0)
        return mediaFound(settings_.label);
    // The frame size becomes known only here, from the converted picture.
    vFrameSize_ = QSizeF(picture->size());
    return mediaFoundWithPreview(settings_.label, picture);
}

bool MPEGTranscodingParser::convert(SampleRun& run, const QString& copyName, quint64 offset, quint64 length,
                                    const QString& videoCodec, const QString& audioCodec)
{
    const QString copy = inRepairFolder(copyName);
    const QString converted = inRepairFolder(kConverted);
    // Without a repair folder both paths are empty and there is nowhere to write.
    if (copy.isEmpty())
        return false;
    {
        // Written whole or not at all: a converter never reads half a copy.
        QSaveFile out(copy);
        if (!out.open(QIODevice::WriteOnly))
            return false;
        QByteArray chunk;
        for (quint64 done = 0; done < length;) {
            // The last chunk is cut to what remains: 2.5 MiB are copied as 1048576, 1048576 and
            // 524288 bytes.
            const int n = int(std::min<quint64>(kCopyChunk, length - done));
            chunk.resize(n);
            readBufferInFile(run.fd, offset + done, chunk.data(), n);
            // Leaving before commit() makes QSaveFile drop what was written, so no partial copy
            // appears under the final name.
            if (out.write(chunk) != n)
                return false;
            done += quint64(n);
        }
        if (!out.commit())
            return false;
    }
    // ffmpeg gets no option to overwrite, so an output left by an earlier conversion has to be
    // gone before it starts.
    QFile::remove(converted);

    const QString program = converterProgram();
    SubprocessSpec launch;
    launch.program = program;
    launch.arguments = {QStringLiteral("-i"), copy,           QStringLiteral("-vcodec"), videoCodec,
                        QStringLiteral("-acodec"), audioCodec, QStringLiteral("-f"),      QStringLiteral("mov"),
                        converted};
    launch.workingDirectory = myRepairFolder_;
    QString error;
    const SubprocessPtr child =
        program.isEmpty() ? nullptr
                          : myAnalyzer_->runTask(launch, QStringLiteral("converting a sample"), converterTimeLimitMs(),
                                                 [this] { myAnalyzer_->reportProgress(50); }, &error);
    if (!child) {
        qCWarning(kestrovaLog, "The converter ffmpeg could not be started: %s",
                  qPrintable(program.isEmpty() ? QStringLiteral("not found") : error));
        // The finding tells the user why there is no picture, as scan() itself only sees that
        // sample.mov is missing.
        myAnalyzer_->addFinding(QStringLiteral("Converter missing!"),
                                myAnalyzer_->buildPageWithRecipe(QStringLiteral("ConverterMissing")), 4);
        return false;
    }
    if (child->crashed()) {
        // Ended at the limit (or it died): whatever it left is judged like any movie.
        qCWarning(kestrovaLog, "The converter ffmpeg did not finish within %d ms: ended", converterTimeLimitMs());
        trace("Converter ended after %d ms\n", converterTimeLimitMs());
    }
    // True says that the converter ran, not that its movie is usable; scan() finds that out from
    // the file.
    return true;
}
