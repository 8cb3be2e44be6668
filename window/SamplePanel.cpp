/*
 * Lets the user describe a sample either as one range or as several segments, and packs the typed
 * texts into a request without parsing or checking them. Edits and mode switches are announced by
 * one signal, so a listener can call request again and refresh the info label. The spin box sends
 * its value separately and does not write the segment count field itself.
 */
#include "window/SamplePanel.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

SamplePanel::SamplePanel(QWidget* window) : QDialog(window, Qt::Tool)
{
    setObjectName(QStringLiteral("myExtractWindow"));
    setWindowTitle(QStringLiteral("Extract a Sample"));
    mode_ = new QButtonGroup(this);
    mode_->setObjectName(QStringLiteral("myExtractMode"));
    auto* range = new QRadioButton(QStringLiteral("A range of"), this);
    auto* segments = new QRadioButton(QStringLiteral("Segments:"), this);
    // These ids are what mode() returns and what goes into the request: 0 for the range, 1 for the
    // segments.
    mode_->addButton(range, 0);
    mode_->addButton(segments, 1);
    range->setChecked(true);
    const auto lineEdit = [this](const char* name, const QString& text) {
        auto* e = new QLineEdit(text, this);
        e->setObjectName(QString::fromLatin1(name));
        return e;
    };
    length = lineEdit("myExtractLength", QStringLiteral("10"));
    offset = lineEdit("myExtractOffset", QStringLiteral("0"));
    count = lineEdit("myExtractSegmentNum", QStringLiteral("10"));
    segmentLength = lineEdit("myExtractSegmentLength", QStringLiteral("1"));
    stepper = new QSpinBox(this);
    stepper->setObjectName(QStringLiteral("myExtractSegmentStepper"));
    stepper->setRange(0, 100000);
    // Initial values are set before the signals are connected, so building the panel announces no
    // change.
    stepper->setValue(10);
    info = new QLabel(this);
    info->setObjectName(QStringLiteral("myExtractInfoText"));
    info->setWordWrap(true);
    // Plain text keeps characters such as "<" in a message from being read as markup.
    info->setTextFormat(Qt::PlainText);
    extractButton = new QPushButton(QStringLiteral("Extract"), this);
    extractButton->setObjectName(QStringLiteral("myExtractButton"));

    auto* rangeRow = new QHBoxLayout;
    rangeRow->addWidget(range);
    rangeRow->addWidget(length);
    rangeRow->addWidget(new QLabel(QStringLiteral("MB from byte"), this));
    rangeRow->addWidget(offset);
    auto* segmentRow = new QHBoxLayout;
    segmentRow->addWidget(segments);
    segmentRow->addWidget(count);
    segmentRow->addWidget(stepper);
    segmentRow->addWidget(new QLabel(QStringLiteral("of"), this));
    segmentRow->addWidget(segmentLength);
    segmentRow->addWidget(new QLabel(QStringLiteral("MB"), this));
    auto* column = new QVBoxLayout(this);
    column->addLayout(rangeRow);
    column->addLayout(segmentRow);
    column->addWidget(info);
    column->addWidget(extractButton, 0, Qt::AlignRight);

    for (QLineEdit* e : {length, offset, count, segmentLength})
        connect(e, &QLineEdit::textChanged, this, &SamplePanel::changed);
    // Switching modes toggles two buttons, one off and one on; reacting to the second alone gives
    // one changed signal per switch.
    connect(mode_, &QButtonGroup::idToggled, this, [this](int, bool on) {
        if (on)
            emit changed();
    });
    connect(stepper, &QSpinBox::valueChanged, this, &SamplePanel::stepped);
    connect(extractButton, &QPushButton::clicked, this, &SamplePanel::extractClicked);
}

int SamplePanel::mode() const
{
    return mode_->checkedId();
}

sampleplan::Request SamplePanel::request(bool wholeFile) const
{
    sampleplan::Request r;
    // A whole-file request forces the range mode whichever button is checked. The texts are still
    // copied, so the reader must look at wholeFile before using them.
    r.mode = wholeFile ? 0 : mode();
    r.offset = offset->text();
    r.length = length->text();
    r.segments = count->text();
    r.segmentLength = segmentLength->text();
    r.wholeFile = wholeFile;
    return r;
}
