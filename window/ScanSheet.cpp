/*
 * Builds the scan dialog, reports what the user does through a single callback with a numeric tag,
 * and estimates how long a scan takes. The widgets are public: the window fills the labels and
 * reads the settings itself when a tag arrives. The buttons only report, so starting the scan or
 * closing the sheet is left to the callback.
 */
#include "window/ScanSheet.h"

#include <algorithm>
#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QThread>
#include <QVBoxLayout>

ScanSheet::ScanSheet(QWidget* window, std::function<void(int)> action) : QDialog(window)
{
    setObjectName(QStringLiteral("scanSheet"));
    setWindowTitle(QStringLiteral("SectorSift"));
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("<b>SectorSift: map the media of a damaged disk</b>"), this);
    layout->addWidget(title);
    myDiskInfo = new QLabel(this);
    myDiskInfo->setObjectName(QStringLiteral("myDiskInfo"));
    myDiskInfo->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(myDiskInfo);

    auto* form = new QFormLayout;
    auto* sliderRow = new QHBoxLayout;
    myResolutionSlider = new QSlider(Qt::Horizontal, this);
    myResolutionSlider->setObjectName(QStringLiteral("myResolutionSlider"));
    // Four steps, with 0 the finest. The slider shows no number of its own; the label beside it is
    // left empty here for the window to fill.
    myResolutionSlider->setRange(0, 3);
    myResolutionSlider->setPageStep(1);
    myResolutionSlider->setTickPosition(QSlider::TicksBelow);
    myResolutionSlider->setTickInterval(1);
    myScanResolution = new QLabel(this);
    myScanResolution->setObjectName(QStringLiteral("myScanResolution"));
    myScanResolution->setMinimumWidth(60);
    sliderRow->addWidget(new QLabel(QStringLiteral("Fine"), this));
    sliderRow->addWidget(myResolutionSlider, 1);
    sliderRow->addWidget(new QLabel(QStringLiteral("Coarse"), this));
    sliderRow->addWidget(myScanResolution);
    form->addRow(QStringLiteral("Scan resolution:"), sliderRow);
    mySlicesAtATime = new QSpinBox(this);
    mySlicesAtATime->setObjectName(QStringLiteral("mySlicesAtATime"));
    mySlicesAtATime->setRange(1, 16);
    // One slice per core, up to six windows at a time.
    mySlicesAtATime->setValue(std::clamp(QThread::idealThreadCount(), 1, 6));
    form->addRow(QStringLiteral("Slices at a time:"), mySlicesAtATime);
    layout->addLayout(form);

    mySliceInfo = new QLabel(this);
    mySliceInfo->setObjectName(QStringLiteral("mySliceInfo"));
    mySliceInfo->setMinimumHeight(40);
    layout->addWidget(mySliceInfo);
    // What one picture of the map stands for in recording time, at a profile the user picks.
    myDeepScanBitrate = new QPushButton(QStringLiteral("Determine the image / time equivalence"), this);
    myDeepScanBitrate->setObjectName(QStringLiteral("myDeepScanBitrate"));
    myDeepScanBitrate->setFlat(true);
    layout->addWidget(myDeepScanBitrate);
    myStopAfterSliceOption = new QCheckBox(QStringLiteral("Stop after each slice"), this);
    myStopAfterSliceOption->setObjectName(QStringLiteral("myStopAfterSliceOption"));
    layout->addWidget(myStopAfterSliceOption);
    auto* rangeRow = new QHBoxLayout;
    myRangeKey = new QPushButton(QStringLiteral("Slices..."), this);
    myRangeKey->setObjectName(QStringLiteral("myRangeKey"));
    myRangeKey->setFlat(true);
    myDeepScanModifiers = new QLineEdit(this);
    myDeepScanModifiers->setObjectName(QStringLiteral("myDeepScanModifiers"));
    myDeepScanModifiers->setPlaceholderText(QStringLiteral("first slice[,last slice]"));
    // Hidden at first; the "Slices..." button reports tag 303 and does not show the field by
    // itself.
    myDeepScanModifiers->hide();
    rangeRow->addWidget(myRangeKey);
    rangeRow->addWidget(myDeepScanModifiers, 1);
    layout->addLayout(rangeRow);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    myCancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    myCancelButton->setObjectName(QStringLiteral("myCancelButton"));
    myStartButton = new QPushButton(QStringLiteral("Start"), this);
    myStartButton->setObjectName(QStringLiteral("myStartButton"));
    myStartButton->setDefault(true);
    buttons->addWidget(myCancelButton);
    buttons->addWidget(myStartButton);
    layout->addLayout(buttons);

    // Each lambda keeps its own copy of the callback, so the caller's object may go away, but
    // whatever it refers to must live as long as the sheet. An empty callback would throw at the
    // first click.
    connect(myCancelButton, &QPushButton::clicked, this, [action] { action(301); });
    connect(myStartButton, &QPushButton::clicked, this, [action] { action(302); });
    connect(myRangeKey, &QPushButton::clicked, this, [action] { action(303); });
    connect(myDeepScanBitrate, &QPushButton::clicked, this, [action] { action(305); });
    connect(myResolutionSlider, &QSlider::valueChanged, this, [action] { action(304); });
    // Shares the slider's tag, so the handler of 304 cannot tell which of the two moved and should
    // read both. Connected after the initial values are set, neither fires during construction.
    connect(mySlicesAtATime, &QSpinBox::valueChanged, this, [action] { action(304); });
    // Escape is the cancel button.
    connect(this, &QDialog::rejected, this, [action] { action(301); });
}

QString ScanSheet::durationEstimate(int slices, int atATime)
{
    // A 40 MB slice read from a card at 20 MB/s and diagnosed: about five seconds.
    constexpr int kSecondsPerSlice = 5;
    // Rounds up, since a partly filled round takes as long as a full one: 10 slices at 4 a time
    // give (10 + 4 - 1) / 4 = 3 rounds, or 15 seconds. A negative slice count becomes 0, and fewer
    // than one at a time becomes 1, which also avoids a division by zero.
    const int rounds = (std::max(slices, 0) + std::max(atATime, 1) - 1) / std::max(atATime, 1);
    const int seconds = rounds * kSecondsPerSlice;
    // Long scans are rounded to the nearest hour. The first value to get here is 10000 seconds,
    // which gives 11800 / 3600 = 3, so the plural is always right.
    if (seconds > 9999)
        return QStringLiteral("%1 hours").arg((seconds + 1800) / 3600);
    // Minutes are rounded up, with one as the least: 65 seconds give 2, and no slices at all still
    // give "1 minute". The longest scan told in minutes, 9995 seconds, gives 167.
    const int minutes = std::max(1, (seconds + 59) / 60);
    return minutes == 1 ? QStringLiteral("1 minute") : QStringLiteral("%1 minutes").arg(minutes);
}
